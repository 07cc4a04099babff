// What the page manager, the metablocks and the stored traces need of the database's trace
// catalogue (TDB). The catalogue implements it; tests use a small fake.
#pragma once

#include "platform/os/wintypes.h"

namespace quorlan {

class PageFile;
class Thread;

class TraceCatalogue {
public:
    virtual ~TraceCatalogue() = default;

    // The ageing passes of page allocation. Without force every trace with a lifespan frees
    // its expired pages and the result is 0; with force the pass stops at the first freed
    // page (or frees the oldest page of the database) and gives 1 when one was freed.
    virtual int deallocateOldPages(bool force) = 0;
    // The trace with this key, or null.
    virtual Thread* findThread(u32 traceKey) = 0;
    // Recovery of one used slot of a page file.
    virtual bool readPage(PageFile& file, u32 offset) = 0;
    // The same with the slot's 4096 bytes already read (recovery reads each file once).
    virtual bool readSlot(PageFile& file, u32 offset, const u8* /*slot*/) { return readPage(file, offset); }
    // Both catalogue copies must be rewritten (dirty bits 1 and 2).
    virtual void markCatalogueDirty() = 0;
    // Renames the trace in the trace-name tree; false when refused.
    virtual bool renameThread(Thread& thread, const wchar16* newName) = 0;
    // The trace now has a lifespan (its flag is never cleared again): the ageing passes look
    // at such traces only.
    virtual void lifespanSet(Thread&) {}
};

}  // namespace quorlan
