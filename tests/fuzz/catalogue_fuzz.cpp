// Fuzz entry point of the catalogue reader ("tdb.tdb" and "tdb.bak").
//
// Input: the bytes of a catalogue file. It is read as an open reads it. Every record the
// reader hands over must be placeable in a trace-name tree, and must write back and read
// again to the same record, with every metablock identity in its current form (version 7
// and its page counter: a second read marks nothing dirty). The same bytes then open a
// database writable, and the catalogue that open writes must read back clean. A crash, a
// hang, or a record that changes on the way back is a finding.
#include <cstdint>
#include <cstring>
#include <map>
#include <set>
#include <string>

#include "storage/catalogue_file.h"
#include "storage/db.h"
#include "storage/page_file.h"
#include "storage/metablock.h"
#include "storage/name_tree.h"
#include "storage/thread.h"
#include "storage/trace_catalogue.h"
#include "storage/trace_url.h"
#include "tests/fuzz/storage_fuzz_folder.h"

namespace {

using storagefuzz::require;

class CountingCatalogue : public quorlan::TraceCatalogue {
public:
    int dirtyMarks = 0;
    int deallocateOldPages(bool) override { return 0; }
    quorlan::Thread* findThread(u32) override { return nullptr; }
    bool readPage(quorlan::PageFile&, u32) override { return false; }
    void markCatalogueDirty() override { ++dirtyMarks; }
    bool renameThread(quorlan::Thread&, const wchar16*) override { return false; }
};

void requireSameRecord(const quorlan::DBPoint& a, const quorlan::DBPoint& b) {
    require(a.name == b.name && a.nameCrc == b.nameCrc && a.key == b.key &&
            a.nextMetablockKey == b.nextMetablockKey && a.flags == b.flags);
    if (a.flags & quorlan::DBPOINT_FLAG_LIFESPAN) require(a.lifespan == b.lifespan);
    if (a.flags & quorlan::DBPOINT_FLAG_ATTRIBUTE) require(a.attribute == b.attribute);
    require(!a.lastValue == !b.lastValue);
    if (a.lastValue) {
        const quorlan::LogEntry &x = *a.lastValue, &y = *b.lastValue;
        require(x.type == y.type && x.quality == y.quality && x.auxWord == y.auxWord && x.time == y.time);
        if (x.type == quorlan::LOG_TYPE_TRUE || x.type == quorlan::LOG_TYPE_FALSE) require(x.logical == y.logical);
        if (x.type == quorlan::LOG_TYPE_NUMERIC) require(std::memcmp(x.numeric, y.numeric, 8) == 0);
    }
}

// Writes the record back as a trace would (its identities as metablocks) and reads it again.
void roundTrip(const quorlan::DBPoint& record) {
    auto copy = std::make_unique<quorlan::DBPoint>();
    copy->name = record.name;
    copy->nameCrc = record.nameCrc;
    copy->key = record.key;
    copy->nextMetablockKey = record.nextMetablockKey;
    copy->flags = record.flags;
    copy->lifespan = record.lifespan;
    copy->attribute = record.attribute;
    if (record.lastValue) copy->lastValue = std::make_unique<quorlan::LogEntry>(*record.lastValue);
    quorlan::Thread trace(nullptr, nullptr, std::move(copy));
    // Metablocks are kept by key and by GUID; an index that repeats a GUID lists fewer runs.
    std::set<quorlan::Guid> guids;
    bool distinct = true;
    if (record.metablockIndex) {
        for (const auto& [key, id] : *record.metablockIndex) {
            distinct = distinct && guids.insert(id.guid).second;
            trace.addMetablock(std::make_unique<quorlan::Metablock>(nullptr, static_cast<i32>(key), id));
        }
    }
    const std::vector<u8> bytes = trace.encodeDBPoint();
    CountingCatalogue cat;
    auto back = quorlan::Thread::decodeDBPoint(bytes.data(), static_cast<u32>(bytes.size()), &cat);
    require(back != nullptr);
    require(cat.dirtyMarks == 0);  // every identity was written with its page counter
    quorlan::DBPoint expected;
    expected.name = record.name;
    expected.nameCrc = record.nameCrc;
    expected.key = record.key;
    expected.nextMetablockKey = record.nextMetablockKey;
    expected.flags = record.flags;
    expected.lifespan = record.lifespan;
    expected.attribute = record.attribute;
    if (record.lastValue) {
        expected.lastValue = std::make_unique<quorlan::LogEntry>(*record.lastValue);
        expected.lastValue->hasTime = 1;  // the writer always stores the time
        if (expected.lastValue->type == quorlan::LOG_TYPE_NUMERIC_OLD)
            expected.lastValue->type = quorlan::LOG_TYPE_NUMERIC;
    }
    requireSameRecord(expected, *back);
    require(back->metablockIndex != nullptr);
    if (distinct) {
        const size_t n = record.metablockIndex ? record.metablockIndex->size() : 0;
        require(back->metablockIndex->size() == n);
        for (const auto& [key, id] : *back->metablockIndex) {
            const quorlan::MetablockIdentity& was = record.metablockIndex->at(key);
            require(id.version == quorlan::METABLOCK_IDENTITY_VERSION && id.guid == was.guid &&
                    id.archived == was.archived && id.pageCounter == was.pageCounter);
        }
    }
}

// The same bytes as "tdb.tdb" of a database folder whose page file holds pages of the seed
// catalogue's traces, opened writable: whatever the open corrected, the catalogue it writes
// must read back without any correction, listing exactly the traces the open kept.
void openAndRewrite(const uint8_t* data, size_t size) {
    static const std::string built = storagefuzz::fuzzFolder();
    static const std::string pages = storagefuzz::readAll(built + "/" + quorlan::pageFileName(1));
    static const std::string folder = storagefuzz::scratchFolder("wx-catalogue-open");
    quorlan::ScopedDiskIo unsynced(storagefuzz::unsyncedIo());
    std::vector<std::string> names;
    quorlan::diskIo().listFolder(folder, names);
    for (const std::string& n : names) ::unlink((folder + "/" + n).c_str());
    storagefuzz::writeAll(folder + "/tdb.tdb", data, size);
    storagefuzz::writeAll(folder + "/" + quorlan::pageFileName(1), pages.data(), pages.size());
    std::map<u32, std::u16string> kept;
    {
        quorlan::TDB db(folder, false);
        if (db.open() != 1) return;  // refused for its version
        for (const auto& [key, trace] : db.threadsByKey()) kept[key] = trace->dbPoint().name;
        db.close(false);
    }
    for (const char* copy : {"/tdb.tdb", "/tdb.bak"}) {
        CountingCatalogue cat;
        quorlan::CatalogueFile file(folder, true, &cat, {});
        std::map<u32, std::u16string> listed;
        require(file.readTdbFile(folder + copy, [&](std::unique_ptr<quorlan::DBPoint>& record) {
            require(listed.emplace(record->key, record->name).second);
            return true;
        }) == 1);
        require(file.dirty == 0 && cat.dirtyMarks == 0);
        require(listed == kept);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > (1u << 20)) return 0;
    static const std::string folder = storagefuzz::scratchFolder("wx-catalogue-fuzz");
    const std::string path = folder + "/tdb.tdb";
    storagefuzz::writeAll(path, data, size);
    CountingCatalogue cat;
    quorlan::CatalogueFile file(folder, true, &cat, {});
    quorlan::RootNode root;
    u32 records = 0;
    const int r = file.readTdbFile(path, [&](std::unique_ptr<quorlan::DBPoint>& record) {
        require(record->key != 0 && !record->name.empty());
        ++records;
        roundTrip(*record);
        quorlan::Node* node = root.findOrCreateNode(record->name.c_str());
        (void)quorlan::lastPathElement(record->name.c_str());
        return node != nullptr && node->isLeaf() && !node->getThread();
    });
    require(r >= -1 && r <= 1);
    require(records <= file.threadCount);
    openAndRewrite(data, size);
    return 0;
}
