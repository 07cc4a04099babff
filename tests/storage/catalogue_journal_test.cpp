// The catalogue journal "tdb.jnl": its bytes against hand-built images, its reader on torn
// and damaged files, and a database's replay of it after a crash (abandon), after a fold
// that did not get to remove it, and in a read-only open.
#include <gtest/gtest.h>
#include <zlib.h>

#include <filesystem>
#include <set>
#include <string>

#include "db_fixture.h"
#include "storage/catalogue_journal.h"
#include "tests/support/temp_dir.h"

namespace storagetest {
namespace {

// Uses zlib directly, so the hand-built images don't rest on the checksum the journal code
// computes for itself. `from` must not exceed the size, or the unsigned subtraction wraps.
u32 zlibCrc(const std::vector<u8>& bytes, size_t from = 0) {
    return static_cast<u32>(crc32(0, bytes.data() + from, static_cast<uInt>(bytes.size() - from)));
}

// The name CRC of a trace: CRC-32 of its UTF-16LE characters.
u32 nameCrc(const std::string& ascii) {
    // Right for ASCII only, since the high byte of each unit is written as zero: "AB" is summed as
    // 41 00 42 00.
    std::vector<u8> le;
    for (char c : ascii) le.insert(le.end(), {static_cast<u8>(c), 0});
    return zlibCrc(le);
}

Bytes journalHeader() {
    // 4 + 2 + 2 + 8 = 16 bytes, which is why the first entry begins at offset 16 in the cases
    // below.
    Bytes b;
    b.str("TJNL").u16_(1).u16_(16).zeros(8);
    return b;
}

// [n][crc][body]
Bytes frame(const Bytes& body) {
    // The length counts the body alone, not the 8 bytes of length and CRC before it. The CRC
    // covers the body alone too, so it says nothing about a damaged length.
    Bytes b;
    b.u32_(static_cast<u32>(body.v.size())).u32_(zlibCrc(body.v)).raw(body.v.data(), body.v.size());
    return b;
}

// CREATE of a new trace without lifespan or attribute: its ctDBPoint as "tdb.tdb" holds it
// (name narrow, CRC, key, next metablock key 1, flags 0, no metablocks).
Bytes createBody(const std::string& name, u32 key) {
    // The name length sits in the upper five bits of one byte, so this builds names of at most 31
    // characters. The 7 characters of \\M\P.A give 7 << 3 = 56.
    Bytes rec;
    rec.u16_(0x41F).u8_(static_cast<u8>(name.size() << 3)).str(name.c_str()).u8_(0);
    rec.u32_(nameCrc(name)).u32_(key).u32_(1).u16_(0).u32_(0);
    Bytes body;
    // The chunk length counts 16 bytes on top of the record. A 7-character name makes a record of
    // 29 bytes, hence a length of 45.
    body.u8_(1).chunk(0x110, static_cast<u32>(16 + rec.v.size())).raw(rec.v.data(), rec.v.size());
    return body;
}

// The count is in UTF-16 units, not bytes, and no terminator follows. A 7-character name gives a
// body of 1 + 4 + 2 + 14 = 21 bytes.
Bytes renameBody(u32 key, const std::string& name) {
    Bytes body;
    body.u8_(2).u32_(key).u16_(static_cast<u16>(name.size()));
    for (char c : name) body.u16_(static_cast<u16>(c));
    return body;
}

// The key alone identifies the trace, so the entry holds good whatever name the trace had by then.
Bytes deleteBody(u32 key) {
    Bytes body;
    body.u8_(3).u32_(key);
    return body;
}

// Takes the left side by value, so a chain of + grows a copy and the frames it is built from can
// be used again in other images.
Bytes operator+(Bytes a, const Bytes& b) {
    a.raw(b.v.data(), b.v.size());
    return a;
}

class JournalTest : public DbTest {
protected:
    std::string journal() const { return folder() + "/tdb.jnl"; }
    // Narrows each UTF-16 unit to a char, so it suits ASCII names only. Two traces under one name
    // would show as a single element; tests that care about that also check the number of threads
    // or look a key up.
    std::set<std::string> names(TDB& db) {
        std::set<std::string> out;
        for (const auto& [key, t] : db.threadsByKey()) out.insert(std::string(t->dbPoint().name.begin(), t->dbPoint().name.end()));
        return out;
    }
    void writeJournal(const std::vector<u8>& bytes) {
        wxtest::writeFile(journal(), std::string(bytes.begin(), bytes.end()));
    }
};

TEST_F(JournalTest, CreateRenameAndDeleteAppendTheseBytes) {
    auto db = openDb();
    ASSERT_TRUE(db);
    EXPECT_FALSE(fileExists(journal())) << "an open that changes nothing makes no journal";
    u8 created = 0;
    Thread* a = db->openThread(u"\\\\M\\P.A", false, created);
    ASSERT_TRUE(a);
    const u32 keyA = a->dbPoint().key;
    Thread* b = db->openThread(u"\\\\M\\P.B", false, created);
    ASSERT_TRUE(b);
    const u32 keyB = b->dbPoint().key;
    ASSERT_EQ(db->renameThreads(u"\\\\M\\P.A", u"\\\\M\\P.C"), S_OK);
    ASSERT_TRUE(db->deleteTrace(u"\\\\M\\P.B"));
    const std::string catalogue = readBytes(folder() + "/tdb.tdb");
    // Leaves the journal in place as a crash would; a clean close would remove it before its bytes
    // could be compared.
    db->abandon();

    // The entries must stand in the order of the calls above. The keys are the ones the database
    // gave out, so the image doesn't depend on how it numbers traces.
    Bytes expected = journalHeader();
    for (const Bytes& body : {createBody("\\\\M\\P.A", keyA), createBody("\\\\M\\P.B", keyB),
                              renameBody(keyA, "\\\\M\\P.C"), deleteBody(keyB)}) {
        Bytes f = frame(body);
        expected.raw(f.v.data(), f.v.size());
    }
    const std::string written = readBytes(journal());
    ASSERT_EQ(written.size(), 64u * 1024) << "written ahead in steps of 64 KiB";
    EXPECT_EQ(written.substr(0, expected.v.size()), expected.s());
    // The space written ahead has to be zero, because the reader takes a zero length with only
    // zeros after it as the regular end of the entries.
    EXPECT_EQ(written.substr(expected.v.size()), std::string(written.size() - expected.v.size(), '\0'));
    EXPECT_EQ(readBytes(folder() + "/tdb.tdb"), catalogue) << "no change rewrote the catalogue";
}

TEST_F(JournalTest, AnImageBuiltByHandIsReplayedAtOpen) {
    u32 keyA = 0, keyB = 0;
    {
        auto db = openDb();
        ASSERT_TRUE(db);
        u8 created;
        Thread* a = db->openThread(u"\\\\M\\P.A", true, created);
        Thread* b = db->openThread(u"\\\\M\\Q.B", true, created);
        ASSERT_TRUE(a && b);
        writer.append(*a, 100);
        writer.append(*b, 100);
        keyA = a->dbPoint().key;
        keyB = b->dbPoint().key;
        // A clean close leaves A and B in the catalogue and no journal, so whatever differs at the
        // next open comes from the image written below.
        db->close(false);
    }
    // A trace made (it has no pages yet, and stays), A renamed, B deleted.
    const u32 keyC = 0xF0000000u;
    writeJournal((journalHeader() + frame(createBody("\\\\M\\P.C", keyC)) + frame(renameBody(keyA, "\\\\M\\P.Z")) +
                  frame(deleteBody(keyB)))
                     .v);
    auto db = openDb();
    ASSERT_TRUE(db);
    EXPECT_EQ(names(*db), (std::set<std::string>{"\\\\M\\P.C", "\\\\M\\P.Z"}));
    ASSERT_TRUE(db->findThread(keyA));
    EXPECT_EQ(db->findThread(keyA)->dbPoint().name, u"\\\\M\\P.Z");
    EXPECT_EQ(db->nextThreadKey(), keyC + 1) << "a key of the journal is not handed out again";
    ASSERT_TRUE(db->findThread(keyC));
    EXPECT_EQ(db->findThread(keyC)->metablockCount(), 0u);
    // Q.B was the only trace under \\M\Q, so deleting it during replay must take its branch away
    // as well.
    EXPECT_EQ(db->findNode(u"\\\\M\\Q\\"), nullptr) << "no branch is left without traces";
    EXPECT_EQ(db->openReport().journalEntries, 3u);
    EXPECT_FALSE(fileExists(journal())) << "a writable open folds it into both copies";
    db->close(false);
    // With the journal gone, this open has only the catalogue to read, which proves that the
    // replayed changes reached the disk and not just memory.
    auto again = openDb();
    ASSERT_TRUE(again);
    EXPECT_EQ(names(*again), (std::set<std::string>{"\\\\M\\P.C", "\\\\M\\P.Z"}));
}

TEST_F(JournalTest, TheReaderKeepsWholeEntriesAndDropsATornTail) {
    const Bytes c = frame(createBody("\\\\M\\P.A", 7));
    const Bytes r = frame(renameBody(7, "\\\\M\\P.B"));
    const std::vector<u8> whole = (journalHeader() + c + r).v;
    Bytes badCrcLast;
    badCrcLast.raw(whole.data(), whole.size());
    // Damages the last byte of the RENAME. Nothing whole follows it, so the reader treats it like
    // an unfinished append: torn, not damaged, and the good length ends before it.
    badCrcLast.v.back() ^= 0x01;
    Bytes badCrcMiddle;
    badCrcMiddle.raw(whole.data(), whole.size());
    // The header takes 16 bytes and the frame head 8, so this is byte 12 of the body. The length
    // stays intact, which lets the reader step over the entry and still keep the RENAME.
    badCrcMiddle.v[16 + 20] ^= 0x01;  // inside the CREATE body
    Bytes badHeader;
    badHeader.raw(whole.data(), whole.size());
    badHeader.v[0] = 'X';
    Bytes unknownKind = journalHeader();
    // Its CRC is right and only the kind is foreign, so it is counted as damaged and stepped over,
    // and the RENAME after it is kept.
    const Bytes odd = frame(Bytes().u8_(9).u32_(7));
    unknownKind.raw(odd.v.data(), odd.v.size()).raw(r.v.data(), r.v.size());
    struct Case {
        const char* what;
        std::vector<u8> image;
        // False only for a header with wrong bytes. One cut off after 7 bytes still counts as
        // valid, but torn, with a good length of 0.
        bool headerValid;
        // Entries are kept on their own merit: the RENAME of key 7 survives even where the CREATE
        // of key 7 is damaged.
        size_t entries;
        // Counts what cannot be explained by an append cut short: a bad entry with a whole one
        // after it, an unknown kind, or a zeroed length with more data behind it.
        u32 damaged;
        // Set when the file ends in part of an append, even if zeros written ahead follow that
        // part. Zeros alone after the last entry are not a torn tail.
        bool torn;
        // The offset up to which the reader could step from entry to entry, including damaged ones
        // it skipped. A zeroed length stops it there, although the frame behind it is whole.
        u64 goodLength;
    } cases[] = {
        {"whole", whole, true, 2, 0, false, whole.size()},
        {"cut inside the last body", std::vector<u8>(whole.begin(), whole.end() - 3), true, 1, 0, true, 16 + c.v.size()},
        {"cut inside the last frame head", std::vector<u8>(whole.begin(), whole.begin() + 16 + long(c.v.size()) + 5), true, 1,
         0, true, 16 + c.v.size()},
        {"last entry fails its CRC", badCrcLast.v, true, 1, 0, true, 16 + c.v.size()},
        {"zeros after the last entry (space written ahead)", (journalHeader() + c + Bytes().zeros(40)).v, true, 1, 0,
         false, 16 + c.v.size()},
        {"torn inside space written ahead", (journalHeader() + c + Bytes().raw(r.v.data(), 9).zeros(40)).v, true, 1, 0,
         true, 16 + c.v.size()},
        {"a length zeroed with entries after it", (journalHeader() + c + Bytes().zeros(8) + r).v, true, 1, 1, false,
         16 + c.v.size()},
        {"a damaged entry before a whole one", badCrcMiddle.v, true, 1, 1, false, whole.size()},
        {"an entry of a kind not known", unknownKind.v, true, 1, 1, false, unknownKind.v.size()},
        {"header only", journalHeader().v, true, 0, 0, false, 16},
        {"cut inside the header", std::vector<u8>(whole.begin(), whole.begin() + 7), true, 0, 0, true, 0},
        {"damaged header", badHeader.v, false, 0, 0, false, 0},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        // A fresh catalogue and scan for each case, so no count carries over from the one before.
        FakeCatalogue cat;
        JournalScan scan;
        scanJournal(k.image.data(), k.image.size(), &cat, scan);
        EXPECT_EQ(scan.headerValid, k.headerValid);
        EXPECT_EQ(scan.entries.size(), k.entries);
        EXPECT_EQ(scan.damagedEntries, k.damaged);
        EXPECT_EQ(scan.tornTail(), k.torn);
        EXPECT_EQ(scan.goodLength, k.goodLength);
    }
}

TEST_F(JournalTest, ATornTailIsDroppedAndADamagedJournalKeptAside) {
    {
        auto db = openDb();
        ASSERT_TRUE(db);
        u8 created;
        ASSERT_TRUE(db->openThread(u"\\\\M\\P.A", true, created));
        ASSERT_TRUE(db->openThread(u"\\\\M\\P.B", true, created));
        db->abandon();
    }
    // The second append cut short: its last bytes never reached the disk, so B was never
    // acknowledged.
    std::string image = readBytes(journal());
    {
        // The file is padded with zeros, so its size doesn't tell where the last entry ends; the
        // reader's good length does.
        FakeCatalogue cat;
        JournalScan scan;
        scanJournal(reinterpret_cast<const u8*>(image.data()), image.size(), &cat, scan);
        ASSERT_EQ(scan.entries.size(), 2u);
        // Sixteen bytes are fewer than a CREATE body has, so the frame head of B survives and
        // announces a body that no longer matches its CRC.
        for (u64 i = scan.goodLength - 16; i < scan.goodLength; ++i) image[i] = 0;
    }
    wxtest::writeFile(journal(), image);
    {
        auto db = openDb();
        ASSERT_TRUE(db);
        EXPECT_EQ(names(*db), (std::set<std::string>{"\\\\M\\P.A"}));
        EXPECT_TRUE(db->openReport().journalTorn);
        EXPECT_EQ(logText.find("LOSS"), std::string::npos) << "an unacknowledged append is no loss: " << logText;
        u8 created;
        ASSERT_TRUE(db->openThread(u"\\\\M\\P.C", true, created));
        db->abandon();
    }
    image = readBytes(journal());
    // The previous open folded A into the catalogue, so this journal holds only C. Spoiling its
    // header therefore costs an acknowledged trace, which must be logged as a loss, while A stays.
    image[0] = 'X';
    wxtest::writeFile(journal(), image);
    logText.clear();
    auto db = openDb();
    ASSERT_TRUE(db);
    EXPECT_EQ(names(*db), (std::set<std::string>{"\\\\M\\P.A"}));
    EXPECT_NE(logText.find("LOSS"), std::string::npos) << logText;
    bool keptAside = false;
    // Compares the start of the name only, since what follows "bad-" is left open here.
    for (const auto& e : std::filesystem::directory_iterator(folder()))
        keptAside = keptAside || e.path().filename().string().rfind("tdb.jnl.bad-", 0) == 0;
    EXPECT_TRUE(keptAside);
    EXPECT_FALSE(fileExists(journal()));
}

TEST_F(JournalTest, ACrashKeepsEveryAcknowledgedChangeAndACleanCloseLeavesNoJournal) {
    u32 keyA = 0, keyC = 0;
    {
        auto db = openDb();
        ASSERT_TRUE(db);
        u8 created;
        Thread* a = db->openThread(u"\\\\M\\P\\F\\O.A", true, created);
        ASSERT_TRUE(a);
        keyA = a->dbPoint().key;
        writer.append(*a, 100);
        ASSERT_TRUE(db->openThread(u"\\\\M\\P\\F\\O.B", true, created));
        Thread* c = db->openThread(u"\\\\M\\Q.C", true, created);
        ASSERT_TRUE(c);
        keyC = c->dbPoint().key;
        // The trailing backslash names a branch, so both traces below it move; the deletion that
        // follows has to use the new path.
        ASSERT_EQ(db->renameThreads(u"\\\\M\\P\\F\\", u"\\\\M\\P\\G\\"), S_OK);
        ASSERT_TRUE(db->deleteTrace(u"\\\\M\\P\\G\\O.B"));
        // Puts the record of A on disk before the abandon, so that its last time of 100 can be
        // read back after the replay.
        ASSERT_TRUE(db->syncPages());
        EXPECT_TRUE(fileExists(journal()));
        db->abandon();
    }
    {
        auto db = openDb();
        ASSERT_TRUE(db);
        EXPECT_EQ(names(*db), (std::set<std::string>{"\\\\M\\P\\G\\O.A", "\\\\M\\Q.C"}));
        ASSERT_TRUE(db->findThread(keyA));
        EXPECT_EQ(db->findThread(keyA)->dbPoint().name, u"\\\\M\\P\\G\\O.A");
        EXPECT_EQ(db->findThread(keyA)->lastTime(), 100) << "its pages found their owner";
        EXPECT_EQ(db->findThread(u"\\\\M\\Q.C")->dbPoint().key, keyC);
        EXPECT_FALSE(fileExists(journal())) << "folded at open";
        u8 created;
        Thread* d = db->openThread(u"\\\\M\\Q.D", true, created);
        ASSERT_TRUE(d);
        writer.append(*d, 100);
        EXPECT_TRUE(fileExists(journal()));
        db->close(false);
    }
    EXPECT_FALSE(fileExists(journal())) << "a clean close leaves no journal";
    auto db = openDb();
    ASSERT_TRUE(db);
    EXPECT_TRUE(db->openReport().fromIndex);
    EXPECT_EQ(names(*db), (std::set<std::string>{"\\\\M\\P\\G\\O.A", "\\\\M\\Q.C", "\\\\M\\Q.D"}));
}

TEST_F(JournalTest, AJournalLeftBehindByAFoldIsReplayedWithoutEffect) {
    std::string left;
    std::set<std::string> expected;
    {
        auto db = openDb();
        ASSERT_TRUE(db);
        u8 created;
        // A name given up and taken by a later trace, and a trace renamed twice.
        ASSERT_TRUE(db->openThread(u"\\\\M\\P.A", true, created));
        // P.N and P.B each belong to two traces in turn. Replayed over the finished catalogue, the
        // older entries meet names that a later trace already holds.
        ASSERT_EQ(db->renameThreads(u"\\\\M\\P.A", u"\\\\M\\P.N"), S_OK);
        ASSERT_EQ(db->renameThreads(u"\\\\M\\P.N", u"\\\\M\\P.X"), S_OK);
        ASSERT_TRUE(db->openThread(u"\\\\M\\P.N", true, created));
        ASSERT_TRUE(db->openThread(u"\\\\M\\P.B", true, created));
        ASSERT_TRUE(db->deleteTrace(u"\\\\M\\P.B"));
        ASSERT_TRUE(db->openThread(u"\\\\M\\P.B", true, created));
        // Set after the CREATE entry of this P.B was appended, so replaying that entry must not
        // put the lifespan back to none.
        TraceInfo info;
        info.flags = TraceInfo::LIFESPAN;
        info.lifespan = 864000000000ull;
        ASSERT_EQ(db->findThread(u"\\\\M\\P.B")->setInfo(info), S_OK);
        // Taken before the flush, which moves the changes into the catalogue and removes the file.
        left = readBytes(journal());
        expected = names(*db);
        db->flush(true);
        EXPECT_FALSE(fileExists(journal()));
        db->abandon();
    }
    wxtest::writeFile(journal(), left);  // as if the process died before removing it
    auto db = openDb();
    ASSERT_TRUE(db);
    EXPECT_EQ(names(*db), expected);
    EXPECT_EQ(db->findThread(u"\\\\M\\P.B")->dbPoint().lifespan, 864000000000ull) << "newer fields are kept";
    EXPECT_EQ(logText.find("LOSS"), std::string::npos) << logText;
}

TEST_F(JournalTest, AReadOnlyOpenReplaysInMemoryAndChangesNoFile) {
    {
        auto db = openDb();
        ASSERT_TRUE(db);
        u8 created;
        ASSERT_TRUE(db->openThread(u"\\\\M\\P.A", true, created));
        ASSERT_TRUE(db->openThread(u"\\\\M\\P.B", true, created));
        db->abandon();
    }
    const std::string jnl = readBytes(journal()), tdb = readBytes(folder() + "/tdb.tdb"),
                      bak = readBytes(folder() + "/tdb.bak");
    {
        auto db = openDb(true);
        ASSERT_TRUE(db) << lastError;
        EXPECT_EQ(names(*db), (std::set<std::string>{"\\\\M\\P.A", "\\\\M\\P.B"}));
        // Flush and close are called on purpose: on a writable database they would fold the
        // journal, here they must leave all three files byte for byte as they were.
        db->flush(true);
        db->close(false);
    }
    EXPECT_EQ(readBytes(journal()), jnl);
    EXPECT_EQ(readBytes(folder() + "/tdb.tdb"), tdb);
    EXPECT_EQ(readBytes(folder() + "/tdb.bak"), bak);
    // Switched to writable, it appends after what it read.
    {
        // A and B exist only in the journal at this point, so an append that overwrote or
        // restarted it would lose them at the final open.
        auto db = openDb(true);
        ASSERT_TRUE(db);
        ASSERT_TRUE(db->setReadOnly(false));
        u8 created;
        ASSERT_TRUE(db->openThread(u"\\\\M\\P.C", true, created));
        db->abandon();
    }
    auto db = openDb();
    ASSERT_TRUE(db);
    EXPECT_EQ(names(*db), (std::set<std::string>{"\\\\M\\P.A", "\\\\M\\P.B", "\\\\M\\P.C"}));
}

TEST_F(JournalTest, ABatchIsOneSyncedAppendAndAJournalFailureFallsBackToTheCatalogue) {
    auto db = openDb();
    ASSERT_TRUE(db);
    {
        FaultyDiskIo io;
        // Declared after `io` and so destroyed before it, which ends the redirection while the
        // object it refers to still exists.
        ScopedDiskIo scope(io);
        db->beginCatalogueBatch();
        u8 created;
        // The pair i % 26 and i / 26 differs for each i, so the 50 names are distinct: 0 gives
        // TAa, 27 gives TBb, 49 gives TXb.
        for (int i = 0; i < 50; ++i) {
            std::u16string url = u"\\\\M\\P.T" + std::u16string(1, static_cast<char16_t>(u'A' + i % 26)) +
                                 std::u16string(1, static_cast<char16_t>(u'a' + i / 26));
            ASSERT_TRUE(db->openThread(url.c_str(), true, created));
        }
        EXPECT_EQ(io.calls(FaultyDiskIo::FDATASYNC), 0);
        EXPECT_TRUE(db->endCatalogueBatch());
        EXPECT_EQ(io.calls(FaultyDiskIo::FDATASYNC), 1) << "one durable write for the whole batch";
        EXPECT_EQ(io.calls(FaultyDiskIo::RENAME), 0) << "no catalogue copy was rewritten";
    }
    {
        // The journal cannot be written: both catalogue copies take the change instead.
        FaultyDiskIo io;
        io.failNext(FaultyDiskIo::PWRITE, EIO);
        ScopedDiskIo scope(io);
        u8 created;
        ASSERT_TRUE(db->openThread(u"\\\\M\\P.Fallback", true, created));
        // One rename for each catalogue copy, tdb.tdb and tdb.bak.
        EXPECT_EQ(io.calls(FaultyDiskIo::RENAME), 2);
        EXPECT_FALSE(fileExists(journal())) << "the copies hold everything it held";
    }
    db->abandon();
    auto again = openDb();
    ASSERT_TRUE(again);
    // The 50 traces of the batch and the fallback one; the batch was only in the journal until the
    // fallback wrote the copies.
    EXPECT_EQ(again->threadsByKey().size(), 51u);
    EXPECT_TRUE(again->findThread(u"\\\\M\\P.Fallback"));
}

}  // namespace
}  // namespace storagetest

namespace storagetest {
namespace {

// Every name the catalogue holds fits a journal entry whole: a longer one is refused before
// anything changes, never cut short.
TEST_F(JournalTest, ANameLongerThanAnEntryTakesIsRefused) {
    auto db = openDb();
    ASSERT_TRUE(db);
    // The prefix \\M\P. adds 6 units, so this name is 6 over the limit, and `longest` below is cut
    // to exactly the limit.
    const std::u16string longName = u"\\\\M\\P." + std::u16string(JOURNAL_MAX_NAME_UNITS, u'A');
    const std::u16string longest = longName.substr(0, JOURNAL_MAX_NAME_UNITS);
    u8 created;
    EXPECT_EQ(db->openThread(longName.c_str(), true, created), nullptr);
    Thread* t = db->openThread(longest.c_str(), true, created);
    ASSERT_TRUE(t) << "the longest name is taken";
    writer.append(*t, 100);
    // Dropping one unit and adding two makes a name one unit over the limit, so the rename is
    // tested right at the edge.
    EXPECT_EQ(db->renameThreads(longest.c_str(), (longest.substr(0, longest.size() - 1) + u"BB").c_str()), E_INVALIDARG);
    EXPECT_EQ(t->dbPoint().name, longest);
    ASSERT_TRUE(db->syncPages());
    db->abandon();
    auto again = openDb();
    ASSERT_TRUE(again);
    ASSERT_TRUE(again->findThread(longest.c_str()));
    // The refused open and the refused rename left no trace behind, in the catalogue or in the
    // journal.
    EXPECT_EQ(again->threadsByKey().size(), 1u);
}

}  // namespace
}  // namespace storagetest

namespace storagetest {
namespace {

// A journal that exists but cannot be read may hold acknowledged traces: the open fails with
// the reason and removes nothing, and opens normally once the disk reads again.
TEST_F(JournalTest, AnUnreadableJournalFailsTheOpenAndIsKept) {
    {
        auto db = openDb();
        ASSERT_TRUE(db);
        u8 created;
        Thread* t = db->openThread(u"\\\\M\\P.A", true, created);
        ASSERT_TRUE(t);
        writer.append(*t, 100);
        ASSERT_TRUE(db->syncPages());
        db->abandon();
    }
    const std::string jnl = readBytes(journal());
    {
        FaultyDiskIo io;
        // The failure is injected only now, with the database already abandoned, so it strikes
        // during the open. The message checked below names tdb.jnl and so shows which read it hit.
        io.failNext(FaultyDiskIo::PREAD, EIO);
        ScopedDiskIo scope(io);
        EXPECT_FALSE(openDb());
        EXPECT_NE(lastError.find("tdb.jnl cannot be read"), std::string::npos) << lastError;
    }
    EXPECT_EQ(readBytes(journal()), jnl);
    // The faulty disk went out of scope with the block above, so this open reads the same
    // untouched journal normally.
    auto db = openDb();
    ASSERT_TRUE(db);
    EXPECT_TRUE(db->findThread(u"\\\\M\\P.A"));
}

}  // namespace
}  // namespace storagetest
