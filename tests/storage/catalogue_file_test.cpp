// The catalogue files: ctDBMain and ctDBPoint bytes against hand-built images, the read
// rules (versions, corrections, damaged records), and rewrites that fail part-way.
#include <gtest/gtest.h>

#include <filesystem>

#include "core/crc32.h"
#include "core/stdio_file.h"
#include "platform/os/filetime.h"
#include "storage/catalogue_file.h"
#include "storage/page_manager.h"
#include "storage/thread.h"
#include "storage_fixtures.h"
#include "tests/support/temp_dir.h"

using namespace quorlan;
using namespace storagetest;
namespace fs = std::filesystem;

namespace {

// A fixed clock makes the first thread key predictable: divided by 1000000000 it gives 133000000,
// to which the key's constant is added.
constexpr FILETIME NOW = 133000000000000000ull;

// Sixteen different bytes, 0xA0 to 0xAF, so a swapped or shifted byte shows in a comparison.
Guid testGuid() {
    Guid g;
    for (int i = 0; i < 16; ++i) g[i] = static_cast<u8>(0xA0 + i);
    return g;
}

// Replaces the clock and the GUID source for its lifetime. The destructor puts empty sources back
// so that tests running later in the same process do not inherit the fixed ones.
struct Injected {
    Injected() {
        wxos::SetFileTimeSourceForTesting([] { return NOW; });
        SetGuidSourceForTesting(testGuid);
    }
    ~Injected() {
        wxos::SetFileTimeSourceForTesting({});
        SetGuidSourceForTesting({});
    }
};

// ctDBMain as written, with the given fields.
Bytes dbMain(u32 threadCount, u32 nextKey, u32 presence = 0x7F, u16 version = 3, u16 earliest = 2, u32 extra = 0) {
    // The 16-byte frame, the presence word and all seven fields add up to exactly 60 bytes, so the
    // padding is empty when presence is 0x7F and extra is 0.
    Bytes b;
    b.chunk(0x101, 60 + extra).u32_(presence);
    // A field whose bit is clear takes no room, and the ones after it move up. With 0x7E the image
    // has 58 bytes of content and 2 of padding.
    if (presence & 0x01) b.u16_(version);
    if (presence & 0x02) b.u16_(4).str("3.00");
    if (presence & 0x04) b.u16_(earliest);
    if (presence & 0x08) b.u16_(4).str("2.00");
    if (presence & 0x10) b.u32_(threadCount);
    if (presence & 0x20) b.u32_(nextKey);
    if (presence & 0x40) b.raw(testGuid().data(), 16);
    b.zeros(60 + extra - b.v.size());
    return b;
}

// A ctDBPoint: name "\\M\P.Tn" (narrow), key, next metablock key 2, no lifespan, one
// metablock identity.
Bytes dbPoint(u32 key, char n, u32 extraBytes = 0) {
    // The body is built first because the frame in front of it carries the total length. Without
    // extra bytes it is 53 long and the record 69.
    Bytes body;
    body.u16_(0x41D);  // name, key, next, flags, index
    const char name[] = {'\\', '\\', 'M', '\\', 'P', '.', 'T', n};
    // A narrow string is a header byte holding the length shifted left by three, here 0x40, then
    // the characters and a zero byte.
    body.u8_(8 << 3).raw(name, 8).u8_(0);
    body.u32_(key).u32_(2).u16_(0);
    // One index entry: its key 1, then an identity whose presence word 7 announces the GUID, the
    // archived byte and the page counter 3.
    body.u32_(1).u32_(1).u16_(7).raw(testGuid().data(), 16).u8_(0).u32_(3);
    // Extra bytes lie inside the record's stated length, as fields unknown to the reader would.
    body.zeros(extraBytes);
    Bytes b;
    b.chunk(0x110, static_cast<u32>(16 + body.v.size())).raw(body.v.data(), body.v.size());
    return b;
}

class CatalogueTest : public ::testing::Test {
protected:
    CatalogueFile make(bool readOnly = false) {
        // Messages at or above the loss priority get a "LOSS " prefix, so a test can check the
        // priority by searching the text. The lambda holds this, so the catalogue must not outlive
        // the fixture.
        return CatalogueFile(dir.path(), readOnly, &cat, [this](int p, const char* t) {
            logText += (p >= LOSS_LOG_PRIORITY ? "LOSS " : "") + std::string(t) + "\n";
        });
    }
    // Reads path, collecting the keys offered and taking the first of every name.
    int read(CatalogueFile& c, const std::string& path) {
        // The reader offers each record by reference. Returning true means that it was moved out;
        // returning false leaves it with the reader, as for a name already taken.
        return c.readTdbFile(path, [this](std::unique_ptr<DBPoint>& r) {
            for (const auto& t : taken)
                if (t->name == r->name) return false;
            taken.push_back(std::move(r));
            return true;
        });
    }

    // Declared first, so the fixed clock and GUID are in place before the other members are built
    // and stay until those are destroyed.
    Injected injected;
    wxtest::TempDir dir;
    FakeCatalogue cat;
    std::string logText;
    // Grows over successive reads. A test that reads again must clear it first, or the names of
    // the earlier read are refused as duplicates.
    std::vector<std::unique_ptr<DBPoint>> taken;
};

}  // namespace

TEST_F(CatalogueTest, EmptyCatalogueIsExactlyTheMainChunk) {
    CatalogueFile c = make();
    ASSERT_TRUE(c.writeEmptyTdbFile(c.tdbPath));
    // 133000000 + 0x56B63B40 = 1587783296, which fits in 32 bits.
    const u32 key = static_cast<u32>(NOW / 1000000000ull) + 0x56B63B40u;
    EXPECT_EQ(c.nextThreadKey, key);
    EXPECT_EQ(wxtest::readFile(c.tdbPath), dbMain(0, key).s());
    EXPECT_FALSE(fs::exists(c.tdbPath + ".tmp"));
    // 0xA949C4C0 + 0x56B63B40 is exactly 2^32, so the 32-bit sum is 0 and 1 is used in its place.
    EXPECT_EQ(initialThreadKey(0xA949C4C0ull * 1000000000ull), 1u)
        << "the key that wraps to 0 is not handed out";
}

// The results are 1 for a catalogue that was read, 0 for one that is unusable, and -1 for one
// refused because of its versions. Next key and dirty state are compared only for result 1.
TEST_F(CatalogueTest, MainChunkVariants) {
    struct Case {
        const char* what;
        Bytes image;
        int result;
        u32 nextKey;
        bool dirty;
    };
    // The main chunk is 68 bytes here, so its record is found only if the reader goes by the
    // stated length and not by a fixed 60.
    Bytes longer = dbMain(1, 50, 0x7F, 3, 2, 8);
    Bytes p1 = dbPoint(20, 'a');
    longer.raw(p1.v.data(), p1.v.size());
    // The stored next key 1 is below key 20 of the record, so it is corrected to 20 + 1 and the
    // catalogue becomes dirty.
    Bytes corrected = dbMain(1, 1);
    corrected.raw(p1.v.data(), p1.v.size());
    // Seven records with the keys 1 to 7 under a stored next key of 5: the next key must become 8,
    // or keys 5 to 7 would be handed out twice.
    Bytes sevenOfFive = dbMain(7, 5);
    for (char n = 'a'; n < 'h'; ++n) {
        Bytes p = dbPoint(static_cast<u32>(n - 'a' + 1), n);
        sevenOfFive.raw(p.v.data(), p.v.size());
    }
    // The versions decide together: version 5 is read when its earliest compatible version is 3,
    // while version 3 is refused when that field says 4.
    Case cases[] = {
        {"no fileVersion field", dbMain(0, 5, 0x7E), -1, 5, false},
        {"earliest version 4", dbMain(0, 5, 0x7F, 3, 4), -1, 5, false},
        {"earliest 3, version 5", dbMain(0, 5, 0x7F, 5, 3), 1, 5, false},
        {"version 1", dbMain(0, 5, 0x7F, 1, 1), -1, 5, false},
        {"longer main chunk", longer, 1, 50, false},
        {"next key below a key read", corrected, 1, 21, true},
        {"next key 5 for 7 traces", sevenOfFive, 1, 8, true},
        {"count 0xFFFFFFFF", dbMain(0xFFFFFFFFu, 5), 0, 5, false},
        {"chunk longer than the file", Bytes(dbMain(0, 5)).u32_(0), 1, 5, false},
        {"another tag at the start", dbMain(0, 5), 0, 5, false},
    };
    // Offset 4 of the frame holds the tag and offset 8 the length. The indexes 8 and 9 refer to
    // the last two rows, so they must follow if rows are added or moved.
    le::put32(&cases[9].image.v[4], 0x110);
    // The last case: a main chunk claiming more than the file holds.
    le::put32(&cases[8].image.v[8], 4000);
    // The image has only 64 bytes against the claimed 4000, so the expected result becomes 0 in
    // place of the row's 1.
    cases[8].result = 0;
    for (Case& c : cases) {
        taken.clear();
        wxtest::writeFile(dir.file("tdb.tdb"), c.image.s());
        CatalogueFile cf = make();
        // A value that no case expects, so a match afterwards proves that the key came from the
        // file.
        cf.nextThreadKey = 999;
        EXPECT_EQ(read(cf, cf.tdbPath), c.result) << c.what;
        if (c.result == 1) {
            EXPECT_EQ(cf.nextThreadKey, c.nextKey) << c.what;
            EXPECT_EQ(cf.dirty != 0, c.dirty) << c.what;
        }
        if (std::string(c.what) == "longer main chunk") {
            ASSERT_EQ(taken.size(), 1u);
            EXPECT_EQ(taken[0]->key, 20u);
        }
        EXPECT_EQ(wxtest::readFile(dir.file("tdb.tdb")), c.image.s()) << c.what << ": reading writes nothing";
    }
}

TEST_F(CatalogueTest, DamagedRecords) {
    // Every damaged record whose length lies inside the file is passed by its length: only
    // that trace is lost and the records after it are read. A length beyond the file cannot
    // be passed and ends the read; the traces read before it stay.
    Bytes good = dbPoint(1, 'a');
    Bytes badInside = dbPoint(2, 'b');
    // Offset 18 is the name's header byte, after the 16-byte frame and the 2-byte presence word.
    // The frame stays intact and only the content is damaged.
    badInside.v[18] = 0xFF;  // an invalid string header
    Bytes badMagic = dbPoint(3, 'c');
    // Offset 0 belongs to the frame's magic, while the length at offset 8 stays valid, so the
    // record can still be passed.
    badMagic.v[0] = 0;
    Bytes badTag = dbPoint(4, 'e');
    // Changes the tag from 0x110 to 0x111, which is a known tag but not that of a trace record.
    badTag.v[4] = 0x11;
    Bytes duplicate = dbPoint(5, 'a');
    Bytes after = dbPoint(6, 'f');
    Bytes unpassable = dbPoint(7, 'd');
    // More than the whole file holds, so there is no place at which the reader could go on.
    le::put32(&unpassable.v[8], 5000);
    struct Case {
        const char* what;
        std::vector<Bytes*> records;
        int result;
    };
    const Case cases[] = {
        {"damaged records, then one that cannot be passed",
         {&good, &badInside, &badMagic, &badTag, &duplicate, &after, &unpassable}, 0},
        {"damaged records only", {&good, &badMagic, &badTag, &badInside, &duplicate, &after}, 1},
        {"a damaged first record", {&badMagic, &after}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The next key 100 lies above every key used here, so a dirty catalogue can only come from
        // the losses and not from a key correction.
        Bytes image = dbMain(static_cast<u32>(c.records.size()), 100);
        for (Bytes* b : c.records) image.raw(b->v.data(), b->v.size());
        wxtest::writeFile(dir.file("tdb.tdb"), image.s());
        taken.clear();
        logText.clear();
        CatalogueFile cf = make();
        EXPECT_EQ(read(cf, cf.tdbPath), c.result);
        std::vector<u32> keys;
        for (const auto& t : taken) keys.push_back(t->key);
        // A list that begins with the good record yields keys 1 and 6. The one that begins with a
        // damaged record yields only 6.
        const std::vector<u32> expected = c.records.front() == &good ? std::vector<u32>{1, 6} : std::vector<u32>{6};
        EXPECT_EQ(keys, expected) << "the duplicate name was not taken";
        EXPECT_EQ(cf.dirty, 3) << "a catalogue read with losses is rewritten (and kept aside first)";
        // The first loss comes right after the 60-byte main chunk, or after the good record too:
        // 60 + 69 = 129.
        const size_t skippedAt = c.records.front() == &good ? 60 + good.v.size() : 60;
        EXPECT_NE(logText.find("LOSS readTdbFile: the damaged trace record at offset " + std::to_string(skippedAt) +
                               " of " + cf.tdbPath + " was skipped"),
                  std::string::npos)
            << logText;
    }
    // Key 0xFFFFFFFF would leave no key to hand out above it: such a record is damaged, and
    // the next key never wraps below the keys read.
    Bytes image = dbMain(2, 3);
    // If this record were accepted, the next key would be 0xFFFFFFFF + 1, which wraps to 0. It is
    // skipped, so key 6 alone decides and the stored 3 is corrected to 7.
    Bytes top = dbPoint(0xFFFFFFFFu, 'g');
    image.raw(top.v.data(), top.v.size()).raw(after.v.data(), after.v.size());
    wxtest::writeFile(dir.file("tdb.tdb"), image.s());
    taken.clear();
    CatalogueFile cf = make();
    EXPECT_EQ(read(cf, cf.tdbPath), 1);
    ASSERT_EQ(taken.size(), 1u);
    EXPECT_EQ(taken[0]->key, 6u);
    EXPECT_EQ(cf.nextThreadKey, 7u);
    EXPECT_EQ(cf.dirty, 3);
}

TEST_F(CatalogueTest, MissingOrEmptyCatalogue) {
    // The directory is still empty, so a read-only catalogue meets a missing file; further down a
    // writable one meets a file of zero bytes. Both give 0, which means unusable and not a version
    // refusal.
    CatalogueFile ro = make(true);
    EXPECT_EQ(read(ro, ro.tdbPath), 0);
    wxtest::writeFile(dir.file("tdb.tdb"), "");
    CatalogueFile c = make();
    EXPECT_EQ(read(c, c.tdbPath), 0);
    EXPECT_NE(logText.find("openTdbFile: search conducted because of invalid TDB or empty TDB"), std::string::npos);
}

namespace {

class RecordTest : public ::testing::Test {
protected:
    void SetUp() override {
        pm = std::make_unique<PageManager>(dir.path(), &cat, false);
        ASSERT_TRUE(pm->open());
    }
    Injected injected;
    wxtest::TempDir dir;
    FakeCatalogue cat;
    // Declared last, so it is destroyed before the catalogue and the directory it was given.
    std::unique_ptr<PageManager> pm;
};

}  // namespace

TEST_F(RecordTest, RecordBytes) {
    auto point = std::make_unique<DBPoint>();
    point->name = u"\\\\M\\P.T";
    point->nameCrc = Crc32OfWideString(point->name.c_str());
    point->key = 0x10;
    point->nextMetablockKey = 3;
    // The two flags together give the 6 in the expected flags word. Each announces an optional
    // value, and both values differ in every byte position that could reveal a wrong order or
    // width.
    point->flags = DBPOINT_FLAG_LIFESPAN | DBPOINT_FLAG_ATTRIBUTE;
    point->lifespan = 864000000000ull;
    point->attribute = 0x0102030405060708ull;
    Thread t(&cat, pm.get(), std::move(point));
    // The eight bytes of the double 1.0 in little-endian order.
    const u8 num[8] = {0, 0, 0, 0, 0, 0, 0xF0, 0x3F};
    t.setLogEntry(1, 0xC0, 5000, 0xDEADBEEF, 0, num);
    MetablockIdentity id;
    id.assign(testGuid(), 0, 4);
    t.addMetablock(std::make_unique<Metablock>(pm.get(), 2, id));

    Bytes body;
    // Compared with the 0x41D of dbPoint this adds 0x02 for the name's CRC, 0x20 for the lifespan,
    // 0x40 for the attribute and 0x100 for the last value.
    body.u16_(0x57F);
    // The name is UTF-16 in memory, but these characters all fit in one byte each and are stored
    // as a narrow string of 7.
    body.u8_(7 << 3).str("\\\\M\\P.T").u8_(0);
    body.u32_(t.dbPoint().nameCrc).u32_(0x10).u32_(3).u16_(6).u64_(864000000000ull).u64_(0x0102030405060708ull);
    // The last value is a chunk of its own inside the record: 16 bytes of frame, 2 of presence, 1
    // of quality, 4 for the extra word, 8 for the time and 8 for the number make 39.
    body.chunk(0x111, 39).u16_(0x09).u8_(0xC0).u32_(0xDEADBEEF).i64_(5000).raw(num, 8);
    body.u32_(1).u32_(2).u16_(7).raw(testGuid().data(), 16).u8_(0).u32_(4);
    Bytes expected;
    expected.chunk(0x110, static_cast<u32>(16 + body.v.size())).raw(body.v.data(), body.v.size());
    EXPECT_EQ(t.encodeDBPoint(), expected.v);

    auto back = Thread::decodeDBPoint(expected.v.data(), static_cast<u32>(expected.v.size()), &cat);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->name, u"\\\\M\\P.T");
    EXPECT_EQ(back->key, 0x10u);
    EXPECT_EQ(back->lifespan, 864000000000ull);
    EXPECT_EQ(back->attribute, 0x0102030405060708ull);
    ASSERT_TRUE(back->lastValue);
    EXPECT_EQ(back->lastValue->type, LOG_TYPE_NUMERIC);
    EXPECT_EQ(back->lastValue->hasTime, 1);
    EXPECT_EQ(back->lastValue->time, 5000);
    ASSERT_TRUE(back->metablockIndex);
    EXPECT_EQ(back->metablockIndex->at(2).pageCounter, 4u);
    // An identity that has its page counter gives no reason to rewrite the catalogue; ReaderRules
    // covers one without it.
    EXPECT_EQ(cat.dirtyMarks, 0);
}

// The type byte itself is not stored. The presence word implies it, and a logical value is stored
// purely as the choice between the bits 0x02 and 0x04. So 0x68 comes back as 0x58, and 0x44, which
// has no bit of its own, comes back as 0.
TEST_F(RecordTest, LastValueForms) {
    struct Case {
        int kind;
        u8 logical;
        u8 storedType;  // type set before writing
        u16 presence;
        u32 length;
        u8 readType;
    };
    const Case cases[] = {
        {0, 1, 0x20, 0x03, 31, 0x20}, {0, 0, 0x30, 0x05, 31, 0x30}, {1, 0, 0x58, 0x09, 39, 0x58},
        {1, 0, 0x68, 0x09, 39, 0x58}, {2, 0, 0x80, 0x11, 31, 0x80}, {2, 0, 0x44, 0x01, 31, 0x00},
    };
    for (const Case& c : cases) {
        auto point = std::make_unique<DBPoint>();
        point->name = u"\\\\M\\P.T";
        point->key = 1;
        Thread t(&cat, pm.get(), std::move(point));
        const u8 num[8] = {1, 2, 3, 4, 5, 6, 7, 8};
        t.setLogEntry(c.kind, 7, 9, 11, c.logical, num);
        // Overrides the type that setLogEntry chose, because the writer goes by this byte and not
        // by the kind: the last row has the same kind as the one before it but stores no value
        // bit.
        t.dbPoint().lastValue->type = c.storedType;
        std::vector<u8> bytes = t.encodeDBPoint();
        // Name block (1 + 7 + 1) and key, next key, flags follow the presence word.
        const size_t at = 18 + 9 + 10;
        // Relative to the nested frame, the tag is at 4, the length at 8 and the presence word at
        // 16. The length is 31 without a number and 39 with its 8 bytes.
        EXPECT_EQ(le::get32(&bytes[at + 4]), 0x111u);
        EXPECT_EQ(le::get32(&bytes[at + 8]), c.length);
        EXPECT_EQ(le::get16(&bytes[at + 16]), c.presence);
        auto back = Thread::decodeDBPoint(bytes.data(), static_cast<u32>(bytes.size()), &cat);
        ASSERT_TRUE(back);
        EXPECT_EQ(back->lastValue->type, c.readType);
        EXPECT_EQ(back->lastValue->logical, c.readType == 0x20 ? 1 : 0);
        EXPECT_EQ(back->lastValue->quality, 7);
        EXPECT_EQ(back->lastValue->auxWord, 11u);
    }
}

TEST_F(RecordTest, ReaderRules) {
    // A record with bytes appended by a later version is read, and the next one follows.
    Bytes two = dbPoint(5, 'x', 12);
    Bytes next = dbPoint(6, 'y');
    two.raw(next.v.data(), next.v.size());
    wxtest::writeFile(dir.file("r"), two.s());
    {
        StdioFile f(dir.file("r").c_str(), "rb");
        // The first record has 12 unknown bytes at its end. The reader has to leave the file at
        // the stated end of the record, or the next call would start in the middle of them.
        auto a = Thread::deserializeDBPoint(f, &cat);
        ASSERT_TRUE(a);
        EXPECT_EQ(a->key, 5u);
        auto b = Thread::deserializeDBPoint(f, &cat);
        ASSERT_TRUE(b);
        EXPECT_EQ(b->key, 6u);
        // At the end of the file the result is null and not an empty record.
        EXPECT_FALSE(Thread::deserializeDBPoint(f, &cat));
    }
    // Two identities under one key: the second wins; one without a page counter marks the
    // catalogue dirty.
    Bytes body;
    // Key, next key and index only: a record without a name still decodes.
    body.u16_(0x40C).u32_(9).u32_(3);
    // Both identities have key 1. The first has a zero GUID and the counter 5; the second has
    // presence word 3, so it ends after the archived byte and its counter must read as 0, not as
    // the 5 left by the first.
    body.u32_(2).u32_(1).u16_(7).zeros(16).u8_(0).u32_(5).u32_(1).u16_(3).raw(testGuid().data(), 16).u8_(1);
    Bytes rec;
    rec.chunk(0x110, static_cast<u32>(16 + body.v.size())).raw(body.v.data(), body.v.size());
    auto d = Thread::decodeDBPoint(rec.v.data(), static_cast<u32>(rec.v.size()), &cat);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->metablockIndex->size(), 1u);
    EXPECT_EQ(d->metablockIndex->at(1).guid, testGuid());
    EXPECT_EQ(d->metablockIndex->at(1).archived, 1);
    EXPECT_EQ(d->metablockIndex->at(1).pageCounter, 0u);
    EXPECT_EQ(cat.dirtyMarks, 1);
    // Fields that run past the record are refused, never read from the next record.
    struct Bad {
        const char* what;
        size_t cut;
    };
    // The record ends with a 16-byte GUID and the archived byte, so cutting 10 or 3 bytes removes
    // that byte and the last 9 or 2 bytes of the GUID.
    for (Bad b : {Bad{"index cut", 10}, Bad{"counter cut", 3}}) {
        std::vector<u8> cut(rec.v.begin(), rec.v.end() - static_cast<long>(b.cut));
        // The stated length is made to match the shortened buffer, so only the check of the fields
        // inside the record can refuse it.
        le::put32(&cut[8], static_cast<u32>(cut.size()));
        EXPECT_FALSE(Thread::decodeDBPoint(cut.data(), static_cast<u32>(cut.size()), &cat)) << b.what;
    }
    Bytes huge;
    // 22 bytes are the frame, the presence word and the count, which leaves nothing for even one
    // of the 0x7FFFFFFF entries claimed.
    huge.chunk(0x110, 22).u16_(0x400).u32_(0x7FFFFFFF);
    EXPECT_FALSE(Thread::decodeDBPoint(huge.v.data(), 22, &cat)) << "an index count beyond the record";
}

TEST_F(CatalogueTest, FailedRewriteLeavesTheOldCopiesAndTheDirtyBits) {
    CatalogueFile c = make();
    PageManager pm(dir.path(), &cat, false);
    pm.open();
    auto point = std::make_unique<DBPoint>();
    point->name = u"\\\\M\\P.T";
    point->key = 1;
    Thread t(&cat, &pm, std::move(point));
    // The map only points to the traces, so they must outlive each write.
    std::map<u32, Thread*> threads{{1, &t}};
    // Bit 1 stands for tdb.tdb and bit 2 for tdb.bak. A bit is cleared only when its own file has
    // been written.
    c.dirty = 3;
    ASSERT_TRUE(c.writeTdbFiles(threads));
    EXPECT_EQ(c.dirty, 0);
    const std::string before = wxtest::readFile(c.tdbPath);
    EXPECT_EQ(wxtest::readFile(c.bakPath), before);

    // Changes the record's bytes, so a file still equal to the earlier content cannot have been
    // rewritten.
    t.dbPoint().attribute = 5;
    t.dbPoint().flags = DBPOINT_FLAG_ATTRIBUTE;
    // Each fault hits the rewrite of tdb.tdb (the first file written) unless said otherwise.
    struct Case {
        const char* what;
        std::function<void(FaultyDiskIo&)> arm;
        u16 dirtyAfter;
    };
    // In the last row the extra argument 1 lets one write through, so tdb.tdb succeeds and tdb.bak
    // fails, which leaves only bit 2. In the other rows the first file fails and the backup is not
    // attempted, so both bits stay.
    const Case cases[] = {
        {"EIO writing tdb.tdb", [](FaultyDiskIo& d) { d.failNext(FaultyDiskIo::PWRITE, EIO); }, 3},
        {"ENOSPC writing tdb.tdb", [](FaultyDiskIo& d) { d.failNext(FaultyDiskIo::PWRITE, ENOSPC); }, 3},
        {"short write of tdb.tdb", [](FaultyDiskIo& d) { d.shortWrite(30, ENOSPC); }, 3},
        {"sync of tdb.tdb", [](FaultyDiskIo& d) { d.failNext(FaultyDiskIo::FSYNC, EIO); }, 3},
        {"rename of tdb.tdb", [](FaultyDiskIo& d) { d.failNext(FaultyDiskIo::RENAME, EIO); }, 3},
        {"open of tdb.tdb", [](FaultyDiskIo& d) { d.failNext(FaultyDiskIo::OPEN, EACCES); }, 3},
        {"ENOSPC writing tdb.bak", [](FaultyDiskIo& d) { d.failNext(FaultyDiskIo::PWRITE, ENOSPC, 1); }, 2},
    };
    for (const Case& cs : cases) {
        // Both copies hold the old state before each case.
        wxtest::writeFile(c.tdbPath, before);
        wxtest::writeFile(c.bakPath, before);
        FaultyDiskIo dio;
        cs.arm(dio);
        {
            // The faulty layer is active for the write alone; the checks below use the real files.
            ScopedDiskIo scoped(dio);
            c.dirty = 3;
            EXPECT_FALSE(c.writeTdbFiles(threads)) << cs.what;
        }
        // Proves that the armed fault was really hit; otherwise a row could pass without testing
        // anything.
        EXPECT_GE(dio.failures(), 1) << cs.what;
        EXPECT_EQ(c.dirty, cs.dirtyAfter) << cs.what;
        EXPECT_NE(logText.find("writeTdbFile: error, could not write " + dir.path()), std::string::npos) << cs.what;
        // Emptied so that the next row cannot pass on this row's message.
        logText.clear();
        // The new content goes to a temporary file that is renamed at the end. After a failure it
        // must be gone, whichever step failed.
        EXPECT_FALSE(fs::exists(c.tdbPath + ".tmp")) << cs.what;
        EXPECT_FALSE(fs::exists(c.bakPath + ".tmp")) << cs.what;
        const std::string tdb = wxtest::readFile(c.tdbPath), bak = wxtest::readFile(c.bakPath);
        if (cs.dirtyAfter == 3) {
            EXPECT_EQ(tdb, before) << cs.what;
        } else {
            EXPECT_NE(tdb, before) << cs.what;
        }
        EXPECT_EQ(bak, before) << cs.what << ": the second copy is never damaged";
        // The copy left opens.
        CatalogueFile r = make();
        taken.clear();
        EXPECT_EQ(read(r, r.bakPath), 1) << cs.what;
    }
}

TEST_F(CatalogueTest, BothCopiesHoldTheMainChunkAndTheRecordsInKeyOrder) {
    CatalogueFile c = make();
    PageManager pm(dir.path(), &cat, false);
    pm.open();
    std::vector<std::unique_ptr<Thread>> traces;
    std::map<u32, Thread*> threads;
    // The larger key is inserted first, so records in order of creation would not match the
    // expected image.
    for (u32 key : {0x30u, 7u}) {
        auto point = std::make_unique<DBPoint>();
        const char16_t last = key == 7 ? u'a' : u'b';
        point->name = std::u16string(u"\\\\M\\P.T") + last;
        point->key = key;
        point->nextMetablockKey = 2;
        traces.push_back(std::make_unique<Thread>(&cat, &pm, std::move(point)));
        MetablockIdentity id;
        id.assign(testGuid(), 0, 3);
        // Metablock key 1, page counter 3 and next key 2 are the values that dbPoint writes, so
        // its images can serve as the expected records.
        traces.back()->addMetablock(std::make_unique<Metablock>(&pm, 1, id));
        threads[key] = traces.back().get();
    }
    c.dirty = 3;
    ASSERT_TRUE(c.writeTdbFiles(threads));
    // This catalogue has not read a file, so the next key in the image is the one derived from the
    // fixed clock.
    const u32 key = static_cast<u32>(NOW / 1000000000ull) + 0x56B63B40u;
    Bytes expected = dbMain(2, key);
    Bytes a = dbPoint(7, 'a'), b = dbPoint(0x30, 'b');
    expected.raw(a.v.data(), a.v.size()).raw(b.v.data(), b.v.size());
    EXPECT_EQ(wxtest::readFile(c.tdbPath), expected.s());
    EXPECT_EQ(wxtest::readFile(c.bakPath), expected.s());
    EXPECT_EQ(c.dirty, 0);
    // And the copy reads back as it was written.
    CatalogueFile r = make();
    // Set to a different value, so that the check below shows the key was taken from the file.
    r.nextThreadKey = 1;
    ASSERT_EQ(read(r, r.bakPath), 1);
    EXPECT_EQ(r.nextThreadKey, key);
    EXPECT_EQ(r.dbGuid, testGuid());
    EXPECT_EQ(r.dirty, 0);
    ASSERT_EQ(taken.size(), 2u);
    EXPECT_EQ(taken[0]->key, 7u);
    EXPECT_EQ(taken[1]->name, u"\\\\M\\P.Tb");
    ASSERT_TRUE(taken[1]->metablockIndex);
    EXPECT_EQ(taken[1]->metablockIndex->at(1).pageCounter, 3u);
}

namespace {

// Fails the reads of the file whose path ends in suffix after `skip` reads went through.
class FailingReads : public FileIo {
public:
    std::string suffix;
    // Counts down only for reads of the matching file, because the path is tested first; other
    // files do not use it up. Once it has run out, each further matching read fails.
    int skip = 0;
    int failures = 0;
    std::size_t read(const char* path, std::FILE* s, void* out, std::size_t n) override {
        const std::string p(path);
        if (p.size() >= suffix.size() && p.compare(p.size() - suffix.size(), suffix.size(), suffix) == 0 &&
            skip-- <= 0) {
            ++failures;
            // Zero bytes alone would look like the end of the file; errno marks it as an error.
            errno = EIO;
            return 0;
        }
        return FileIo::read(path, s, out, n);
    }
};

}  // namespace

TEST_F(CatalogueTest, ReadFailuresGiveNoUsableCatalogueAndChangeNothing) {
    Bytes image = dbMain(2, 100);
    Bytes a = dbPoint(1, 'a'), b = dbPoint(2, 'b');
    image.raw(a.v.data(), a.v.size()).raw(b.v.data(), b.v.size());
    struct Case {
        const char* what;
        int skip;
        size_t taken;
    };
    // Two reads per chunk: its frame, then the rest.
    const Case cases[] = {{"main chunk", 0, 0}, {"first record", 2, 0}, {"rest of the second record", 5, 1}};
    for (const Case& c : cases) {
        wxtest::writeFile(dir.file("tdb.tdb"), image.s());
        wxtest::writeFile(dir.file("tdb.bak"), image.s());
        taken.clear();
        FailingReads io;
        io.suffix = "tdb.tdb";
        io.skip = c.skip;
        FileIo* old = SetFileIo(&io);
        CatalogueFile cf = make();
        const int r = read(cf, cf.tdbPath);
        // Restored before the checks, because io is a local object and the later reads must not go
        // through it.
        SetFileIo(old);
        EXPECT_EQ(r, 0) << c.what;
        // Exactly one failure: the reader gives up at the first one and neither retries nor goes
        // on to the next record.
        EXPECT_EQ(io.failures, 1) << c.what;
        EXPECT_EQ(taken.size(), c.taken) << c.what << ": the traces read before the failure stay";
        EXPECT_EQ(wxtest::readFile(dir.file("tdb.tdb")), image.s()) << c.what;
        // Without this the backup's traces would be refused as duplicates of those taken from the
        // first file.
        taken.clear();
        EXPECT_EQ(read(cf, cf.bakPath), 1) << c.what << ": the second copy reads";
        EXPECT_EQ(taken.size(), 2u) << c.what;
    }
}

TEST_F(CatalogueTest, MissingBackupIsWrittenEvenWhenNotDirty) {
    CatalogueFile c = make();
    // Only the main file is marked, and no backup exists yet. The write must still create one, so
    // that there are two copies from the first write on.
    c.dirty = DIRTY_TDB;
    ASSERT_TRUE(c.writeTdbFiles({}));
    EXPECT_EQ(c.dirty, 0);
    EXPECT_EQ(wxtest::readFile(c.bakPath), wxtest::readFile(c.tdbPath));
    EXPECT_NE(logText.find("writeTdbFile: checked to make sure the backup file existed even if they were not dirty"),
              std::string::npos);
}
