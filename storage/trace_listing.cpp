// The catalogue's listings of the trace-name tree, written straight into a reply after its
// header.
//
// Trace list (TRACENAMES): u32 n, then per trace u32 0 and its URL as a packed string in
// buffer form; nothing at all when there is no trace.
//
// Browse entry (SETCURRENTFOLDER, SETCURRENTFOLDERTOLEAF), little-endian, packed:
//   u32 entry length   bytes of the entry after this field (64 + the name's size)
//   u32 60             size of the record
//   record, 60 bytes:
//     0  u32 flags      0x183 branch, 0x8B leaf; 0x1 a name follows the record (0x10 and
//                       0x1000 would announce two more strings; this server sets neither)
//     4  u32 0          name slot (the name travels after the record)
//     8  10 bytes       the node's prefix in UTF-16, zero terminated and padded to 5 units
//     18 u16 kind       2 branch, 1 leaf
//     20 u16 type       the node's NodeType
//     22 u32 0, 28 zero bytes, u32 0, 2 zero bytes
//   the name as a message string (flag 0x1)
// A listing is u32 count, then count entries.
#include <cstring>

#include "core/packed_string.h"
#include "core/serial_buffer.h"
#include "storage/chunk.h"
#include "storage/db.h"
#include "storage/name_tree.h"
#include "storage/tree_iterator.h"

namespace quorlan {

namespace {

constexpr u32 BROWSE_RECORD_SIZE = 60;
constexpr u32 FLAG_NAME = 0x1;
constexpr u32 FLAG_SECOND = 0x10;
constexpr u32 FLAG_THIRD = 0x1000;

void appendU32(SerialBuffer& out, u32 v) {
    u8 b[4];
    le::put32(b, v);
    out.Append(b, 4);
}

// Patches the entry length when the entry is done, also when an append threw on the way:
// the reply then holds a well-formed, shorter entry.
class EntryLengthGuard {
public:
    EntryLengthGuard(SerialBuffer& reply, u32 start) : reply_(reply), start_(start) {}
    ~EntryLengthGuard() {
        const u32 length = reply_.Size() - start_ - 4;
        if (length == 0) {
            reply_.Rewind(4);
            return;
        }
        u8 b[4];
        le::put32(b, length);
        reply_.WriteAt(start_, b, 4);
    }
    EntryLengthGuard(const EntryLengthGuard&) = delete;
    EntryLengthGuard& operator=(const EntryLengthGuard&) = delete;

private:
    SerialBuffer& reply_;
    u32 start_;
};

// Releases the iterator when the listing is done or an append threw.
struct IteratorHold {
    IIterator<Node>* it;
    ~IteratorHold() {
        if (it) it->Release();
    }
};

void writeEntry(Node& node, bool fullUrl, SerialBuffer& reply) {
    BrowseRecord record;
    node.getInfo(record, fullUrl);
    TDB::writeBrowseRecord(record, reply);
}

}  // namespace

void TDB::writeBrowseRecord(BrowseRecord& r, SerialBuffer& reply) {
    const u32 start = reply.Size();
    appendU32(reply, 0);
    {
        EntryLengthGuard guard(reply, start);
        appendU32(reply, BROWSE_RECORD_SIZE);
        u8 record[BROWSE_RECORD_SIZE] = {};
        le::put32(record + 0, r.flags);
        for (int i = 0; i < 5; ++i) le::put16(record + 8 + 2 * i, static_cast<u16>(r.prefix[i]));
        le::put16(record + 18, r.kind);
        le::put16(record + 20, r.type);
        reply.Append(record, BROWSE_RECORD_SIZE);
        if (r.flags & FLAG_NAME) WriteMessageString(reply, r.name);
        // The second and third strings have no field in this record type; their flags are
        // never set here, and an empty message string keeps the entry readable if one were.
        if (r.flags & FLAG_SECOND) WriteMessageString(reply, u"");
        if (r.flags & FLAG_THIRD) WriteMessageString(reply, u"");
    }
    r.name = WString();
}

u32 TDB::EnumerateTraceNames(SerialBuffer& reply) {
    const u32 n = static_cast<u32>(threadsByKey_.size());
    if (n == 0 || !root_) return n;
    appendU32(reply, n);
    IteratorHold leaves{root_->createLeafIterator()};
    while (Node* leaf = leaves.it->Next()) {
        appendU32(reply, 0);
        const WString url = leaf->getUrl();
        PackedString(url.c_str()).writeToBuffer(reply);
    }
    return n;
}

HRESULT TDB::SetCurrentFolder(const wchar16* url, SerialBuffer& reply) {
    Node* node = findNode(url);
    if (!node) {
        appendU32(reply, 0);
        return S_OK;
    }
    appendU32(reply, node->childCount());
    IteratorHold children{node->createChildIterator()};
    while (Node* child = children.it->Next()) writeEntry(*child, false, reply);
    return S_OK;
}

HRESULT TDB::SetCurrentFolderToLeaf(const wchar16* url, SerialBuffer& reply) {
    Node* node = findNode(url);
    if (!node) {
        appendU32(reply, 0);
        return S_OK;
    }
    if (node->isLeaf()) {
        appendU32(reply, 1);
        writeEntry(*node, true, reply);
        return S_OK;
    }
    IteratorHold leaves{node->createLeafIterator()};
    appendU32(reply, leaves.it->Count());
    while (Node* leaf = leaves.it->Next()) writeEntry(*leaf, true, reply);
    return S_OK;
}

}  // namespace quorlan
