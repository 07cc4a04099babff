// The catalogue side of TDB that concerns the journal "tdb.jnl": making structural changes
// durable, folding the journal into the catalogue copies, and replaying it at open.
#include <string>

#include "platform/os/utf8.h"
#include "storage/db.h"
#include "storage/disk_io.h"
#include "storage/thread.h"

namespace quorlan {

namespace {

u32 keyAfter(u32 key) { return key + 1 == 0 ? 1 : key + 1; }

std::string utf8(const std::u16string& s) { return wxos::Utf16ToUtf8Shown(s); }

}  // namespace

bool TDB::commitCatalogue() {
    if (pending_.empty()) {
        if (!(catalogue_.dirty & (DIRTY_TDB | DIRTY_BAK))) return true;
        return foldCatalogue();
    }
    if (readOnly_ || !open_) return false;
    const int r = journal_.append(pending_);
    if (r == 0) {
        pending_.clear();
        return true;
    }
    logText("commitCatalogue: the journal " + journal_.path() + " could not be written (" + errorText(r) +
            "); both catalogue copies are rewritten instead");
    return foldCatalogue();
}

bool TDB::foldCatalogue() {
    if (readOnly_ || !pageManager_) return false;
    if ((catalogue_.dirty & (DIRTY_TDB | DIRTY_BAK)) && !catalogue_.writeTdbFiles(threadsByKey_)) return false;
    // Both copies now hold every change: the journal has nothing left to tell.
    pending_.clear();
    if (journal_.present()) {
        const int r = journal_.remove();
        if (r != 0) logText("foldCatalogue: the journal " + journal_.path() + " could not be removed: " + errorText(r));
    }
    return true;
}

bool TDB::endCatalogueBatch() {
    if (batchDepth_ > 0) --batchDepth_;
    if (batchDepth_ > 0 || !writeThrough_) return true;
    return commitCatalogue();
}

// ---------------------------------------------------------------------------------------
// Replay at open, between the catalogue read and the page lists: a trace created since the
// last fold must exist before recovery looks for the owners of its pages.

bool TDB::replayJournal() {
    JournalScan scan;
    const int r = readJournal(catalogue_.dir, this, scan);
    journal_.adopt(scan);
    if (!scan.present) return true;
    // An unreadable journal may hold acknowledged changes: the open stops rather than fold
    // without them (which would remove it).
    if (r != 0) return fail("the catalogue journal " + journal_.path() + " cannot be read: " + errorText(r));
    // Whatever it holds, the next fold writes both copies and removes it.
    catalogue_.markDirty();
    if (!scan.headerValid) {
        log(LOSS_LOG_PRIORITY, "db", __LINE__,
            ("open: the journal " + journal_.path() + " has a damaged header; its changes are not applied").c_str());
        if (!readOnly_ && !keepAside(journal_.path())) return fail("the damaged catalogue journal cannot be kept aside");
        return true;
    }
    for (JournalEntry& e : scan.entries) applyJournalEntry(e);
    report_.journalEntries = static_cast<u32>(scan.entries.size());
    report_.journalDamaged = scan.damagedEntries;
    report_.journalTorn = scan.tornTail();
    if (scan.damagedEntries) {
        log(LOSS_LOG_PRIORITY, "db", __LINE__,
            ("open: " + std::to_string(scan.damagedEntries) + " damaged entr" +
             (scan.damagedEntries == 1 ? "y" : "ies") + " of the journal " + journal_.path() + " passed over")
                .c_str());
        if (!readOnly_ && !keepAside(journal_.path())) return fail("the damaged catalogue journal cannot be kept aside");
    }
    logText("open: the journal replayed " + std::to_string(scan.entries.size()) + " change(s) over the catalogue" +
            (scan.tornTail() ? "; an append cut short by a crash (never acknowledged) was dropped" : ""));
    return true;
}

void TDB::applyJournalEntry(JournalEntry& e) {
    // Keys are never handed out twice, also those of traces deleted since.
    if (e.key >= catalogue_.nextThreadKey) catalogue_.nextThreadKey = keyAfter(e.key);
    Thread* held = findThread(e.key);
    switch (e.kind) {
        case JOURNAL_CREATE:
            if (held) {
                // Already in the catalogue (a fold that did not get to remove the journal):
                // only its name follows the journal; its other fields are newer there.
                moveTrace(*held, e.record->name);
                return;
            }
            if (root_->findNode(e.record->name.c_str(), true)) return;  // the name went to a later trace
            enterRecord(e.record);
            return;
        case JOURNAL_RENAME:
            if (held) moveTrace(*held, e.name);
            return;
        case JOURNAL_DELETE:
            if (held) {
                Node* leaf = leafOf(*held);
                if (!leaf) return;
                Node* parent = leaf->getParent();
                deleteThread(leaf);
                pruneEmptyBranches(parent);
            }
            return;
        default:
            return;
    }
}

Node* TDB::leafOf(Thread& thread) {
    Node* leaf = root_->findNode(thread.dbPoint().name.c_str(), true);
    return leaf && leaf->isLeaf() && leaf->getThread() == &thread ? leaf : nullptr;
}

// Branch nodes exist only above traces: one left without any goes, as at the next open.
void TDB::pruneEmptyBranches(Node* node) {
    while (node && node != root_.get() && !node->isLeaf() && node->childCount() == 0) {
        Node* parent = node->getParent();
        delete node;
        node = parent;
    }
}

// Gives the trace the name, moving its leaf in the tree; false (nothing changes) when the
// name is its own already, is held by another node, or names no trace.
bool TDB::moveTrace(Thread& thread, const std::u16string& newName) {
    const std::u16string oldName = thread.dbPoint().name;
    if (oldName == newName) return false;
    Node* leaf = leafOf(thread);
    if (!leaf) return false;
    Node* target = root_->findNode(newName.c_str(), true);
    if (target && target != leaf) return false;
    Node* parent = leaf->getParent();
    Thread* moving = static_cast<LeafNode*>(leaf)->releaseThread();
    delete leaf;
    pruneEmptyBranches(parent);
    Node* placed = root_->findOrCreateNode(newName.c_str());
    std::u16string name = newName;
    if (!placed || !placed->isLeaf() || placed->getThread()) {
        log(LOSS_LOG_PRIORITY, "db", __LINE__,
            ("open: the journal renames trace key " + std::to_string(thread.dbPoint().key) + " to " + utf8(newName) +
             ", which names no trace; it keeps the name " + utf8(oldName))
                .c_str());
        placed = root_->findOrCreateNode(oldName.c_str());
        name = oldName;
        if (!placed || !placed->isLeaf() || placed->getThread()) {
            // Its old place was its own a moment ago; should it still be refused, the trace
            // cannot stay reachable and goes as at any open that cannot place a record.
            threadsByKey_.erase(thread.dbPoint().key);
            lifespanKeys_.erase(thread.dbPoint().key);
            delete moving;
            return false;
        }
    }
    static_cast<LeafNode*>(placed)->setThread(moving);
    moving->setName(name);
    return name == newName;
}

}  // namespace quorlan
