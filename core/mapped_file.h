// MappedFile: a read-write mapping of a whole file, used by the sorted index files of the
// events store, which work on their entries in place.
//
// The file is opened read-write (created when missing) and held exclusively: a second
// MappedFile on the same path, in this process or another, fails to map while the first
// one holds it. A file shorter than the mapping size grows to it with its new bytes zero;
// the space is allocated for real before mapping, so a full disk fails map() instead of
// killing the process with SIGBUS on the first write into a hole. The file never shrinks.
//
// Invariant: mapped() is true exactly when the file is open and the view is set.
#pragma once

#include <cstddef>

#include "platform/os/wintypes.h"

class MappedFile {
public:
    MappedFile() = default;
    ~MappedFile();
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;

    // The view, or null: size 0, no path, or the file could not be opened, grown or mapped
    // (the reason is in wxos::GetLastError()). An existing view is returned as it is.
    void* map();
    // Releases view and file; mapped() is false afterwards.
    void unmap();
    // Unmaps, replaces the path (a copy; null allowed) and stores the size; does not map.
    void setPath(const char* path, u32 sizeLow, u32 sizeHigh);
    // Unmaps, stores the new size and maps again.
    void* remap(u32 sizeLow, u32 sizeHigh);

    bool mapped() const { return mapped_; }
    u64 size() const { return size_; }
    const char* path() const { return path_; }
    void* view() const { return view_; }

private:
    char* path_ = nullptr;  // owned copy (strdup), or null
    u64 size_ = 0;          // bytes of the mapping
    int file_ = -1;         // open descriptor, holding an exclusive flock, or -1
    void* view_ = nullptr;  // mapped address, or null
    bool mapped_ = false;
};
