// Opening catalogues that need correcting: identities of the older form, damaged records,
// names that are not trace URLs; and the log entry of a page freed because no slot is left.
#include <set>

#include "db_fixture.h"

using namespace quorlan;
using namespace storagetest;

namespace {

class DbCatalogueTest : public DbTest {
protected:
    std::string tdb() const { return folder() + "/tdb.tdb"; }
    std::string bak() const { return folder() + "/tdb.bak"; }
    // Every copy kept aside so far.
    std::set<std::string> keptAside() const {
        std::vector<std::string> names;
        diskIo().listFolder(folder(), names);
        std::set<std::string> out;
        for (const std::string& n : names)
            if (n.find(".bad-") != std::string::npos) out.insert(n);
        return out;
    }
    void writeBoth(const std::string& bytes) {
        wxtest::writeFile(tdb(), bytes);
        wxtest::writeFile(bak(), bytes);
    }
    // The offsets at which the records of a catalogue image begin.
    static std::vector<size_t> recordStarts(const std::string& image) {
        std::vector<size_t> out;
        for (size_t at = 60; at + 16 <= image.size();) {
            out.push_back(at);
            at += le::get32(reinterpret_cast<const u8*>(image.data()) + at + 8);
        }
        return out;
    }
};

}  // namespace

// The 19-byte identity of older files (version 3, no page counter) still reads, and is
// written back in the 23-byte form: version 7 and the counter after the archive flag.
TEST_F(DbCatalogueTest, AnOldFormIdentityIsWrittenBackInTheCurrentForm) {
    {
        auto db = openDb();
        ASSERT_TRUE(db);
        Thread* t = makeTrace(*db, u"\\\\M\\P.A");
        ASSERT_TRUE(t);
        for (int i = 0; i < 150; ++i) writer.append(*t, 1000 + i);
        db->markCatalogueDirty();  // as the server does once the run has its first time
        db->close(false);
    }
    const std::string current = readBytes(tdb());
    // One record, its metablock index last: u32 1, u32 key 1, the 23-byte identity.
    ASSERT_EQ(recordStarts(current).size(), 1u);
    const size_t id = current.size() - 23;
    ASSERT_EQ(le::get32(reinterpret_cast<const u8*>(current.data()) + id - 8), 1u)
        << [&] {
               std::string h;
               for (unsigned char ch : current.substr(60)) h += "0123456789abcdef"[ch >> 4], h += "0123456789abcdef"[ch & 15], h += ' ';
               return h;
           }();
    ASSERT_EQ(le::get16(reinterpret_cast<const u8*>(current.data()) + id), 7u);
    std::string old = current.substr(0, current.size() - 4);  // without the counter
    old[id] = 3;
    const u32 oldLength = static_cast<u32>(old.size() - 60);
    for (int i = 0; i < 4; ++i) old[60 + 8 + i] = static_cast<char>(oldLength >> (8 * i));
    writeBoth(old);

    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        auto db = openDb();
        ASSERT_TRUE(db) << lastError;
        Thread* t = db->findThread(u"\\\\M\\P.A");
        ASSERT_TRUE(t) << "the trace is still listed";
        EXPECT_EQ(t->metablockCount(), 1u);
        db->close(false);
        const std::string now = readBytes(tdb());
        ASSERT_EQ(now.size(), current.size()) << "the record grew by the counter";
        EXPECT_EQ(now.substr(0, id), current.substr(0, id));
        EXPECT_EQ(le::get16(reinterpret_cast<const u8*>(now.data()) + id), 7u);
        EXPECT_EQ(now.substr(id + 2, 17), old.substr(id + 2, 17)) << "GUID and archive flag kept";
        EXPECT_EQ(readBytes(bak()), now);
        EXPECT_EQ(keptAside().size(), 1u) << "only the first open had anything to correct";
    }
}

// A record whose magic or tag is damaged but whose length lies inside the file costs that
// trace only, even when both copies carry the damage; the damaged copy is kept aside.
TEST_F(DbCatalogueTest, ADamagedRecordLosesOnlyItsTrace) {
    {
        auto db = openDb();
        ASSERT_TRUE(db);
        for (const char16_t* name : {u"\\\\M\\P.A", u"\\\\M\\P.B", u"\\\\M\\P.C"}) {
            Thread* t = makeTrace(*db, name);
            ASSERT_TRUE(t);
            for (int i = 0; i < 10; ++i) writer.append(*t, 1000 + i);
        }
        db->close(false);
    }
    const std::string good = readBytes(tdb());
    const std::vector<size_t> starts = recordStarts(good);
    ASSERT_EQ(starts.size(), 3u);
    struct Case {
        const char* what;
        size_t record;
        size_t byte;  // within the record
        const char16_t* lost;
    };
    const Case cases[] = {
        {"magic of the first record", 0, 0, u"\\\\M\\P.A"},
        {"tag of the second record", 1, 4, u"\\\\M\\P.B"},
        {"magic of the last record", 2, 3, u"\\\\M\\P.C"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string damaged = good;
        damaged[starts[c.record] + c.byte] ^= 0x5A;
        writeBoth(damaged);
        const std::set<std::string> before = keptAside();
        auto db = openDb();
        ASSERT_TRUE(db) << lastError;
        EXPECT_EQ(db->threadsByKey().size(), 2u);
        for (const char16_t* name : {u"\\\\M\\P.A", u"\\\\M\\P.B", u"\\\\M\\P.C"})
            EXPECT_EQ(db->findThread(name) == nullptr, name == c.lost);
        ASSERT_EQ(db->openReport().keptAside.size(), 1u) << "the copy read is kept before it is rewritten";
        EXPECT_EQ(readBytes(db->openReport().keptAside[0]), damaged);
        EXPECT_EQ(keptAside().size(), before.size() + 1);
        EXPECT_NE(logText.find("LOSS readTdbFile: the damaged trace record at offset"), std::string::npos);
        // The catalogue written lists the other two.
        EXPECT_EQ(recordStarts(readBytes(tdb())).size(), 2u);
        EXPECT_EQ(readBytes(bak()), readBytes(tdb()));
        db->close(false);
        wxtest::writeFile(tdb(), good);  // the next case starts whole again
        wxtest::writeFile(bak(), good);
    }
}

// Dotted machine names are trace names; a record whose name is not a trace URL is logged
// and the copy holding it kept aside before the catalogue is rewritten without it.
TEST_F(DbCatalogueTest, DottedMachineNamesAreTracesAndUnparsableNamesAreNotDroppedSilently) {
    {
        auto db = openDb();
        ASSERT_TRUE(db);
        for (const char16_t* name : {u"\\\\10.0.0.1\\P.A", u"\\\\Mx0x1\\P.A", u"\\\\M\\P.B"}) {
            Thread* t = makeTrace(*db, name);
            ASSERT_TRUE(t) << "a dotted machine name is accepted for a new trace";
            for (int i = 0; i < 5; ++i) writer.append(*t, 1000 + i);
        }
        db->close(false);
    }
    auto db = openDb();
    ASSERT_TRUE(db);
    EXPECT_TRUE(db->findThread(u"\\\\10.0.0.1\\p.a"));
    EXPECT_TRUE(db->openReport().keptAside.empty());
    db->close(false);

    // The second trace's name (in its packed UTF-8 form) becomes one that does not parse.
    std::string image = readBytes(tdb());
    const size_t at = image.find("Mx0x1");
    ASSERT_NE(at, std::string::npos);
    image[at] = '\\';  // "\\\x0x1\P.A": three backslashes name nothing
    writeBoth(image);
    db = openDb();
    ASSERT_TRUE(db);
    EXPECT_EQ(db->threadsByKey().size(), 2u);
    EXPECT_TRUE(db->findThread(u"\\\\10.0.0.1\\P.A"));
    EXPECT_TRUE(db->findThread(u"\\\\M\\P.B"));
    EXPECT_NE(logText.find("LOSS readTdbFile: the record of trace key "), std::string::npos) << logText;
    EXPECT_NE(logText.find("is not a trace URL; it is dropped"), std::string::npos) << logText;
    ASSERT_EQ(db->openReport().keptAside.size(), 1u);
    EXPECT_EQ(readBytes(db->openReport().keptAside[0]), image);
    db->close(false);
}

// A page freed by the forced pass (no free slot, no page file can be added) is logged at a
// priority the operation log writes by default, with its trace, number and time range.
TEST_F(DbCatalogueTest, APageFreedBecauseNoSlotIsLeftIsLogged) {
    struct Entry {
        int level;
        std::string module, text;
    };
    std::vector<Entry> entries;
    auto db = std::make_unique<TDB>(folder(), false, [&](int level, const char* module, int, const char* text) {
        entries.push_back({level, module, text});
    });
    ASSERT_EQ(db->open(), 1);
    Thread* t = makeTrace(*db, u"\\\\Plant\\Line1.Flow");
    ASSERT_TRUE(t);
    FaultyDiskIo io;
    io.failNext(FaultyDiskIo::FALLOCATE, ENOSPC, 0, 1000);  // no second page file
    ScopedDiskIo scoped(io);
    RecordWriter onePerPage(1);
    const i64 t0 = 133000000000000000LL;  // 2022-06-18 04:26:40 UTC
    for (int i = 0; i < 256; ++i) onePerPage.append(*t, t0 + i * 10000000LL);
    auto forced = [&] {
        std::vector<Entry> out;
        for (const Entry& e : entries)
            if (e.text.find("deallocateOldestPage") != std::string::npos) out.push_back(e);
        return out;
    };
    EXPECT_TRUE(forced().empty()) << "nothing is freed while slots are left";
    onePerPage.append(*t, t0 + 256 * 10000000LL);
    onePerPage.append(*t, t0 + 257 * 10000000LL);
    const std::vector<Entry> logged = forced();
    ASSERT_EQ(logged.size(), 2u);
    EXPECT_GE(logged[0].level, 5) << "above the default threshold of the operation log";
    EXPECT_EQ(logged[0].module, "db");
    EXPECT_EQ(logged[0].text,
              "deallocateOldestPage: no page slot is free and no page file can be added: page 1 of metablock 1 "
              "of the trace \\\\Plant\\Line1.Flow (records from 2022-06-18 04:26:40 to 2022-06-18 04:26:40 UTC) "
              "is freed for new data; its records are lost");
    EXPECT_NE(logged[1].text.find("page 2 of metablock 1"), std::string::npos) << logged[1].text;
    EXPECT_NE(logged[1].text.find("from 2022-06-18 04:26:41 to 2022-06-18 04:26:41 UTC"), std::string::npos)
        << logged[1].text;
    db->close(false);
}

// A record repeated in a copy (same key, same name) names no second trace; the copy is
// rewritten without the repeat, and kept aside first.
TEST_F(DbCatalogueTest, ARepeatedRecordIsWrittenOutOfTheCatalogue) {
    {
        auto db = openDb();
        ASSERT_TRUE(db);
        for (const char16_t* name : {u"\\\\M\\P.A", u"\\\\M\\P.B"}) {
            Thread* t = makeTrace(*db, name);
            ASSERT_TRUE(t);
            for (int i = 0; i < 10; ++i) writer.append(*t, 1000 + i);
        }
        db->close(false);
    }
    const std::string good = readBytes(tdb());
    const std::vector<size_t> starts = recordStarts(good);
    ASSERT_EQ(starts.size(), 2u);
    std::string repeated = good + good.substr(starts[0], starts[1] - starts[0]);
    repeated[36] = 3;  // threadCount
    writeBoth(repeated);
    auto db = openDb();
    ASSERT_TRUE(db) << lastError;
    EXPECT_EQ(db->threadsByKey().size(), 2u);
    ASSERT_EQ(db->openReport().keptAside.size(), 1u);
    EXPECT_EQ(readBytes(db->openReport().keptAside[0]), repeated);
    EXPECT_EQ(recordStarts(readBytes(tdb())).size(), 2u);
    EXPECT_EQ(readBytes(tdb())[36], 2) << "threadCount";
    EXPECT_EQ(readBytes(bak()), readBytes(tdb()));
    db->close(false);
    db = openDb();
    ASSERT_TRUE(db);
    EXPECT_EQ(db->openReport().keptAside.size(), 0u) << "nothing left to correct";
    db->close(false);
}
