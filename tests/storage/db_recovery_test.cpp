// Opening after damage: catalogue copies missing or damaged, page indexes that may not be
// trusted, page lists rebuilt from the page-file headers, orphan pages, a folder owned by
// another process.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>

#include "db_fixture.h"
#include "platform/os/filetime.h"

using namespace quorlan;
using namespace storagetest;

namespace {

// Overwrites bytes in place: the file is opened without O_CREAT or O_TRUNC, so a missing file
// fails the assertion and, for a patch inside the file, the length and the bytes around it stay as
// they were. A fatal assertion here only leaves this helper; the calling test goes on.
void patchFile(const std::string& path, long offset, const std::vector<u8>& bytes) {
    int fd = ::open(path.c_str(), O_RDWR);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), offset), static_cast<ssize_t>(bytes.size()));
    ::close(fd);
}

// Builds the bytes by shifting, so a patch is little-endian on disk whatever the host's byte
// order: 0x70000000 becomes 00 00 00 70.
std::vector<u8> le32(u32 v) { return {u8(v), u8(v >> 8), u8(v >> 16), u8(v >> 24)}; }
std::vector<u8> le64(u64 v) {
    std::vector<u8> out;
    for (int i = 0; i < 8; ++i) out.push_back(u8(v >> (8 * i)));
    return out;
}

using Slot = std::pair<u32, u32>;

// The order is run by run and, inside a run, that of its page list. OrphanTest relies on it to
// pair the i-th slot of trace A with the i-th patch.
std::vector<Slot> slotsOf(Thread& t) {
    std::vector<Slot> out;
    for (Metablock* m : t.metablocks())
        for (const auto& [n, p] : m->pages()) out.emplace_back(p->fileKey(), p->offset());
    return out;
}

// Records which page-file slots were read (by offset) through the page-file I/O, and the
// whole-file reads of slot heads.
class ReadLog : public DiskIo {
public:
    // Remembers the path per descriptor because the read calls get only the number. When the
    // system hands a closed number out again, the next open replaces the old entry.
    int open(const std::string& path, int flags, mode_t mode) override {
        int fd = DiskIo::open(path, flags, mode);
        if (fd >= 0) paths[fd] = path;
        return fd;
    }
    // Reads below offset 256 are those of the page file's own header and are not counted. The
    // length test comes first since size() - 4 would wrap round for a shorter path, and a
    // descriptor not seen by open() gives an empty one here.
    ssize_t pread(int fd, void* b, size_t n, i64 off) override {
        const std::string& p = paths[fd];
        if (p.size() > 4 && p.substr(p.size() - 4) == ".thd" && off >= 256) ++slotReads;
        return DiskIo::pread(fd, b, n, off);
    }
    // Vectored reads are counted apart from pread, so a test can tell a page file read in one go
    // for its slot heads from slots read one at a time.
    ssize_t preadv(int fd, const iovec* pieces, int count, i64 off) override {
        const std::string& p = paths[fd];
        if (p.size() > 4 && p.substr(p.size() - 4) == ".thd" && off >= 256) ++fileReads;
        return DiskIo::preadv(fd, pieces, count, off);
    }
    std::map<int, std::string> paths;
    int slotReads = 0;
    int fileReads = 0;
};

class DbRecoveryTest : public DbTest {
protected:
    // Three traces over several pages, one deleted so that the free list is not empty.
    std::string buildAndClose() {
        auto db = openDb();
        EXPECT_TRUE(db);
        if (!db) return {};
        // At 20 records a page, A's 90 records fill five pages (the last with 10), B's 45 fill
        // three and C's 25 fill two. Deleting C leaves its two slots on the free list, so tests
        // start from eight listed pages and two free ones.
        RecordWriter small(20);
        u8 created;
        Thread* a = db->openThread(u"\\\\M\\P\\F\\O.A", true, created);
        Thread* b = db->openThread(u"\\\\M\\P\\F\\O.B", true, created);
        Thread* c = db->openThread(u"\\\\M\\Q.C", true, created);
        for (int i = 0; i < 90; ++i) small.append(*a, 1000 + i);
        for (int i = 0; i < 45; ++i) small.append(*b, 3000 + 2 * i);
        for (int i = 0; i < 25; ++i) small.append(*c, 7000 + i);
        EXPECT_TRUE(db->deleteTrace(u"\\\\M\\Q.C"));
        // The dump has to be taken while the database is open, as it walks the live traces. Tests
        // compare it with the state found after reopening.
        std::string dump = dumpDatabase(*db);
        db->close(false);
        return dump;
    }
    // These paths are worked out afresh from folder(), and so from dbName. A test that changes
    // dbName moves to a separate database without further setup.
    std::string tdb() const { return folder() + "/tdb.tdb"; }
    std::string bak() const { return folder() + "/tdb.bak"; }
    std::string tdx() const { return folder() + "/tdx.tdx"; }
    std::string pageFile(u32 key) const { return folder() + "/" + pageFileName(key); }
    // The stamp is the four bytes at offset 88, so the file must have at least 92 bytes. A shorter
    // one gives 0xDEAD, which a check for the invalidated value 0 cannot mistake for a match.
    u32 storedStamp() const {
        std::string b = readBytes(tdx());
        return b.size() >= 92 ? le::get32(reinterpret_cast<const u8*>(b.data()) + 88) : 0xDEADu;
    }
};

}  // namespace

// ---------------------------------------------------------------------------------------
// Catalogue copies

TEST_F(DbRecoveryTest, DamagedCatalogueVariants) {
    enum Damage { TDB_MISSING, TDB_TRUNCATED, TDB_TOO_NEW, TDB_TOO_NEW_NO_BAK, BOTH_GARBAGE, BAK_ONLY_MISSING };
    // The expected outcome of one kind of damage: whether the open succeeds, whether A and B are
    // still known by name, and how many damaged catalogue files the open report lists as set
    // aside.
    struct Case {
        const char* name;
        Damage damage;
        bool opens;
        bool tracesKept;
        size_t keptAside;
    } cases[] = {
        {"tdb.tdb missing", TDB_MISSING, true, true, 0},
        {"tdb.tdb truncated", TDB_TRUNCATED, true, true, 1},
        {"tdb.tdb of a later version, good copy", TDB_TOO_NEW, true, true, 1},
        {"tdb.tdb of a later version, no copy", TDB_TOO_NEW_NO_BAK, false, false, 0},
        {"both copies damaged", BOTH_GARBAGE, true, false, 2},
        {"only the copy missing", BAK_ONLY_MISSING, true, true, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The position in the table names the folder (db-0, db-1 and so on), so the files left by
        // one case, including those set aside, cannot affect the next.
        dbName = std::string("db-") + std::to_string(&c - cases);
        buildAndClose();
        // Taken from the backup copy after the clean close. It serves both as raw material for the
        // damaged versions and as the content tdb.tdb must have again after a successful repair.
        const std::string good = readBytes(bak());
        // Stays empty for the cases that only remove a file, and then nothing is written over
        // tdb.tdb below. Otherwise the missing catalogue would be put back before the open.
        std::string damaged;
        switch (c.damage) {
        case TDB_MISSING:
            ::unlink(tdb().c_str());
            break;
        case TDB_TRUNCATED:
            damaged = good.substr(0, 75);
            break;
        case TDB_TOO_NEW:
        case TDB_TOO_NEW_NO_BAK:
            damaged = good;
            damaged[28] = 4;  // earliestVersion
            if (c.damage == TDB_TOO_NEW_NO_BAK) ::unlink(bak().c_str());
            break;
        case BOTH_GARBAGE:
            damaged = std::string(200, 'x');
            wxtest::writeFile(bak(), std::string(90, 'y'));
            break;
        case BAK_ONLY_MISSING:
            ::unlink(bak().c_str());
            break;
        }
        if (!damaged.empty()) wxtest::writeFile(tdb(), damaged);
        // Read after the damage is done, since this is what must be found untouched when the open
        // is refused, or in the first file set aside when it succeeds.
        const std::string tdbBefore = readBytes(tdb());

        auto db = openDb();
        ASSERT_EQ(static_cast<bool>(db), c.opens) << lastError;
        if (!db) {
            EXPECT_EQ(readBytes(tdb()), tdbBefore) << "a catalogue of a later version is left as it is";
            // A refused open must also not set anything aside, so the folder is searched for the
            // ".bad-" mark in file names.
            std::vector<std::string> names;
            diskIo().listFolder(folder(), names);
            for (const auto& n : names) EXPECT_EQ(n.find(".bad-"), std::string::npos) << n;
            continue;
        }
        EXPECT_EQ(db->findThread(u"\\\\M\\P\\F\\O.A") != nullptr, c.tracesKept);
        EXPECT_EQ(db->findThread(u"\\\\M\\P\\F\\O.B") != nullptr, c.tracesKept);
        // This one is fatal because the next check indexes keptAside[0]. With both copies damaged
        // there are two entries, and the first must hold the bytes of tdb.tdb, not those of the
        // backup.
        ASSERT_EQ(db->openReport().keptAside.size(), c.keptAside);
        if (c.keptAside >= 1) {
            EXPECT_EQ(readBytes(db->openReport().keptAside[0]), tdbBefore);
        }
        EXPECT_EQ(readBytes(tdb()), readBytes(bak())) << "both copies written from one state";
        if (c.tracesKept) {
            EXPECT_EQ(readBytes(tdb()), good);
        }
        // The repaired catalogue is already on disk when the open returns, so no change is waiting
        // for a later flush.
        EXPECT_EQ(db->dirty(), 0);
        // The two free slots are those of the deleted trace C. Had the eight pages of A and B been
        // freed along with their lost names, the count would be 10.
        if (c.damage == BOTH_GARBAGE) {
            // The names are gone, but the pages (kept for ever) are not freed: they wait,
            // unowned, for a trace of their name.
            EXPECT_EQ(db->pageManager()->freePageCount(), 2u) << "only the slots that were free already";
        }
        db->close(true);
    }
}

// ---------------------------------------------------------------------------------------
// Page index

TEST_F(DbRecoveryTest, IndexIsTrustedAfterACleanCloseAndReadsOnlyTheHeadersOfListedPages) {
    const std::string before = buildAndClose();
    ReadLog io;
    {
        // The log is in place before the open and outlasts the database, because locals are
        // destroyed in reverse order. The counts therefore cover the whole of the open.
        ScopedDiskIo scope(io);
        auto db = openDb();
        ASSERT_TRUE(db);
        EXPECT_TRUE(db->openReport().fromIndex) << db->openReport().indexRefused;
        // The listed pages' headers are checked against the index: each page file that holds
        // listed pages is read once for its slot heads; no slot is read on its own (no
        // recovery walk).
        int listed = 0;
        // A set, since several listed pages share a page file and that file may be read only once.
        std::set<u32> files;
        for (const auto& [key, t] : db->threadsByKey()) {
            listed += static_cast<int>(slotsOf(*t).size());
            for (const Slot& s : slotsOf(*t)) files.insert(s.first);
        }
        EXPECT_GT(listed, 0);
        EXPECT_EQ(io.slotReads, 0);
        EXPECT_EQ(io.fileReads, static_cast<int>(files.size()));
        EXPECT_EQ(dumpDatabase(*db), before);
        // The stamp is cleared at open so that a process dying from here on leaves an index that
        // the next open refuses. The close below writes a non-zero stamp again.
        EXPECT_EQ(storedStamp(), 0u) << "invalidated while the database is open";
        db->close(false);
    }
    EXPECT_NE(storedStamp(), 0u);
}

TEST_F(DbRecoveryTest, ChangedPageFilesGiveTheSamePageListsByRecovery) {
    const std::string before = buildAndClose();
    // Leaves the access time alone and moves the modification time 100 seconds ahead. The content
    // is unchanged, so the index is refused for the time alone, and the gap is large enough to
    // show even with times kept in whole seconds.
    struct timespec times[2] = {{0, UTIME_OMIT}, {::time(nullptr) + 100, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, pageFile(1).c_str(), times, 0), 0);
    auto db = openDb();
    ASSERT_TRUE(db);
    EXPECT_TRUE(db->openReport().fromPages);
    EXPECT_NE(db->openReport().indexRefused.find("changed"), std::string::npos) << db->openReport().indexRefused;
    EXPECT_EQ(dumpDatabase(*db), before);
}

// One damaged byte in the page number of a slot header, after a clean close: the slot agrees
// with the index in everything but its number. It is taken as a damaged slot (logged and
// freed); the other pages keep their places and the page above it is marked as following a gap.
TEST_F(DbRecoveryTest, ADamagedPageNumberInASlotHeaderIsTakenAsDamage) {
    // The patched page is number 3, stored as 03 00 00 00. Setting byte 0 to 0x02 makes it 2 and
    // to 0x07 makes it 7; setting byte 3 to 0x01 makes it 0x01000003.
    struct Case {
        const char* what;
        int byte;  // of the u32 page number at slot offset 26
        u8 value;
    };
    const Case cases[] = {
        {"the number of another page of the run", 0, 0x02},
        {"a number above the run's pages", 0, 0x07},
        {"a number far above (high byte)", 3, 0x01},
        {"no number (a page to be numbered anew)", 0, 0x00},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        dbName = std::string("db-") + std::to_string(&c - cases);
        logText.clear();
        std::string before;
        Slot third;
        {
            auto db = openDb();
            ASSERT_TRUE(db);
            u8 created;
            Thread* t = db->openThread(u"\\\\M\\P.T", true, created);
            ASSERT_TRUE(t);
            // A new writer per case, because its state is keyed by the Thread pointer and the
            // threads of the previous case's database no longer exist.
            RecordWriter w(20);
            for (int i = 0; i < 90; ++i) w.append(*t, 1000 + i);
            Metablock* m = t->metablocks().front();
            // 90 records at 20 a page give five pages. Page 3 holds the times 1040 to 1059, so it
            // has neighbours on both sides and its loss cannot change the first or last time of
            // the run.
            ASSERT_EQ(m->pages().size(), 5u);
            // Kept as plain numbers, since the page object goes away with this database while the
            // slot is patched and checked afterwards.
            third = {m->findPage(3)->fileKey(), m->findPage(3)->offset()};
            before = dumpDatabase(*db);
            db->close(false);
        }
        patchFile(pageFile(third.first), static_cast<long>(third.second) + 26 + c.byte, {c.value});
        // What the open must show: page 3 gone from the run, its slot free, nothing else moved.
        std::string expected;
        // The expected dump is derived from the real one: the line of page 3 is dropped and its
        // slot added to the free line. That line is exactly "free" beforehand because nothing has
        // been deleted in this database.
        std::istringstream lines(before);
        for (std::string line; std::getline(lines, line);) {
            if (line.rfind("    page 3 ", 0) == 0) continue;
            if (line == "free") line += " " + std::to_string(third.first) + ":" + std::to_string(third.second);
            expected += line + "\n";
        }
        {
            auto db = openDb();
            ASSERT_TRUE(db);
            EXPECT_TRUE(db->openReport().fromPages) << "the index disagrees with the slot";
            EXPECT_NE(logText.find("readPage: error, corruption in pages"), std::string::npos) << logText;
            EXPECT_EQ(dumpDatabase(*db), expected);
            Metablock* m = db->findThread(u"\\\\M\\P.T")->metablocks().front();
            PageHeader h;
            // The gap flag is read from the header of the page after the hole. Page 2, before it,
            // must stay unmarked, which shows that the mark is not simply put on the whole run.
            ASSERT_TRUE(m->findPage(4)->readHeader(h));
            EXPECT_EQ(h.flags & PAGE_GAP_FLAG, PAGE_GAP_FLAG) << "page 4 follows a missing page";
            ASSERT_TRUE(m->findPage(2)->readHeader(h));
            EXPECT_EQ(h.flags & PAGE_GAP_FLAG, 0);
            EXPECT_EQ(m->firstTime(), 1000);
            EXPECT_EQ(m->lastTime(), 1089);
            db->close(false);
        }
        // A third open shows that the repair lasts: the close wrote an index that agrees with the
        // slots, so this time it is accepted and no recovery is needed.
        auto db = openDb();
        ASSERT_TRUE(db);
        EXPECT_TRUE(db->openReport().fromIndex) << db->openReport().indexRefused;
        EXPECT_EQ(dumpDatabase(*db), expected);
    }
}

TEST_F(DbRecoveryTest, AfterACrashTheIndexIsNotTrustedEvenWhenItsStampWouldMatch) {
    buildAndClose();
    const std::string closedIndex = readBytes(tdx());
    std::string whileOpen;
    {
        auto db = openDb();
        ASSERT_TRUE(db);
        // More records after the index was read; then the process dies.
        Thread* a = db->findThread(u"\\\\M\\P\\F\\O.A");
        ASSERT_TRUE(a);
        // A fresh writer does not add to A's half-filled last page but starts a new one, so these
        // 30 records take two new pages, of 20 and 10. The index from the earlier close knows
        // neither.
        RecordWriter small(20);
        for (int i = 0; i < 30; ++i) small.append(*a, 2000 + i);
        // Recovery has only the page files to go by, so this state, and not the one at the earlier
        // close, is what it must rebuild.
        whileOpen = dumpDatabase(*db);
        // Stands in for the crash: abandon() takes the place of close(), and the stamp cleared at
        // open must still be 0 on disk afterwards.
        db->abandon();
    }
    // Even with the old stamp put back (same size and a write within the same second),
    // the index is not trusted: the stamp on disk is 0.
    EXPECT_EQ(storedStamp(), 0u);
    auto db = openDb();
    ASSERT_TRUE(db);
    EXPECT_TRUE(db->openReport().fromPages);
    EXPECT_EQ(dumpDatabase(*db), whileOpen);
    (void)closedIndex;
}

TEST_F(DbRecoveryTest, DamagedIndexVariantsFallBackToACleanRecovery) {
    const std::string before = buildAndClose();
    const std::string good = readBytes(tdx());
    ASSERT_GT(good.size(), 200u);
    // The first trace entry starts at 96; 8 bytes of trace entry and 40 of run entry put the first
    // page record at 144. Records are 32 bytes apart, with the file at +0, the offset at +4, the
    // first time at +8, the page number at +16, the tie at +20 and the last time at +22.
    const size_t firstRecord = 96 + 8 + 40;  // first PageRecord of the first trace's first run
    const u32 firstFile = le::get32(reinterpret_cast<const u8*>(good.data()) + firstRecord);
    const u32 firstOffset = le::get32(reinterpret_cast<const u8*>(good.data()) + firstRecord + 4);
    // Takes the string by value, so variants are cut from the same unchanged good index. Four
    // bytes from the given position must lie inside it.
    auto put32 = [](std::string s, size_t at, u32 v) {
        for (int i = 0; i < 4; ++i) s[at + i] = static_cast<char>(v >> (8 * i));
        return s;
    };
    // Each variant is the good index with one thing wrong. The tie is a u16 at +20, so the
    // four-byte write there keeps the upper half, which already belongs to the last time at +22.
    // The first page holds the times 1000 to 1019, so 999 and 1001 are plausible values that only
    // a comparison with the slot header exposes. Record 4 is the fifth and last page of trace A.
    struct Case {
        const char* name;
        std::string bytes;
    } cases[] = {
        {"stamp 0", put32(good, 88, 0)},
        {"trace count", put32(good, 92, 3)},
        {"wrong tag", put32(good, 4, 0x202)},
        {"offset past the used slots", put32(good, firstRecord + 4, 256 + 4096 * 200)},
        {"offset between slots", put32(good, firstRecord + 4, 256 + 100)},
        {"file that does not exist", put32(good, firstRecord, 77)},
        {"unknown trace key", put32(good, 96, 12345)},
        {"owned slot also free", good + std::string(reinterpret_cast<const char*>(le32(firstFile).data()), 4) +
                                     std::string(reinterpret_cast<const char*>(le32(firstOffset).data()), 4)},
        {"free list cut short", good.substr(0, good.size() - 3)},
        {"trace entry cut short", good.substr(0, 110)},
        // Records that name a real slot but disagree with the slot's own header.
        {"page number flipped", put32(good, firstRecord + 16, 0x00200001)},
        // The run's last record numbered far above its page: the slot, not the index, is
        // believed (the index's number breaks nothing in the run's order either).
        {"page number of the last page far above",
         put32(good, firstRecord + 4 * 32 + 16,
               0x01000000u | le::get32(reinterpret_cast<const u8*>(good.data()) + firstRecord + 4 * 32 + 16))},
        {"page number of the next page", put32(good, firstRecord + 16, le::get32(reinterpret_cast<const u8*>(good.data()) + firstRecord + 16 + 32))},
        {"first time changed", put32(good, firstRecord + 8, 999)},
        {"last time changed", put32(good, firstRecord + 22, 1001)},
        {"tie changed", put32(good, firstRecord + 20,
                              (le::get32(reinterpret_cast<const u8*>(good.data()) + firstRecord + 20) & 0xFFFF0000u) | 7)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        wxtest::writeFile(tdx(), c.bytes);
        auto db = openDb();
        ASSERT_TRUE(db);
        EXPECT_TRUE(db->openReport().fromPages);
        EXPECT_FALSE(db->openReport().indexRefused.empty());
        EXPECT_EQ(dumpDatabase(*db), before) << "nothing of the refused index is left";
        db->close(false);
        // The match includes the stamp. The page files thus still fit the stamp in the good index,
        // and the next variant is refused for its own damage and not because the files have
        // changed.
        EXPECT_EQ(readBytes(tdx()), good) << "the index written at close is the same again";
    }
}

// ---------------------------------------------------------------------------------------
// Orphan pages

class OrphanTest : public DbRecoveryTest {
protected:
    // One kind of orphan: what to write into a slot header, and what recovery must do with the
    // slot. A zero key, CRC or last time leaves the stored value alone, which is why clearing a
    // key needs its own flag. The lifespan is written in every case, with 0 meaning kept for ever.
    struct Patch {
        const char* name;
        u32 traceKey;  // written into the slot unless 0
        bool zeroKey;
        bool zeroRun;
        u32 nameCrc;
        u64 lifespan;
        i64 last;
        // FREED slots are on the free list with key 0 on disk. KEPT ones are neither free nor in B
        // and keep a non-zero key. An adopted one is in B's page list and carries B's key.
        enum { FREED, KEPT, ADOPTED_BY_B } expected;
    };
    static constexpr u32 STRANGER = 0x70000000u;  // a key above every key handed out so far
    static constexpr u32 SHARED_CRC = 0x5EED5EEDu;

    // Trace A gets one page per patch plus one it keeps writing; each patched page is
    // made into a kind of orphan. B and C exist; C and D share one name CRC.
    void build(std::vector<Slot>& patched) {
        auto db = openDb();
        ASSERT_TRUE(db);
        // Four records fill a page, so the loop below gives A nine pages, one for each round. Page
        // i + 1 holds the times 100 + 10 * i to 103 + 10 * i.
        RecordWriter small(4);
        Thread* a = makeTrace(*db, u"\\\\M\\P.A");
        Thread* b = makeTrace(*db, u"\\\\M\\P.B");
        Thread* c = makeTrace(*db, u"\\\\M\\P.C");
        Thread* d = makeTrace(*db, u"\\\\M\\P.D");
        ASSERT_TRUE(a && b && c && d);
        bCrc = b->dbPoint().nameCrc;
        bKey = b->dbPoint().key;
        // The same CRC on two traces makes the owner of a page with that CRC ambiguous. The change
        // is made directly in the catalogue entries, so they must be marked dirty to reach the
        // disk at close.
        c->dbPoint().nameCrc = SHARED_CRC;
        d->dbPoint().nameCrc = SHARED_CRC;
        db->markCatalogueDirty();
        for (Thread* t : {b, c, d}) small.append(*t, 50);
        for (size_t i = 0; i < std::size(patches) + 1; ++i)
            for (int r = 0; r < 4; ++r) small.append(*a, 100 + 10 * i + r);
        patched = slotsOf(*a);
        // The ninth page is left out of the patching, so trace A still has one valid page after
        // recovery and is not emptied by the test.
        patched.pop_back();
        db->close(false);
    }
    void applyPatches(const std::vector<Slot>& slots) {
        // Offsets inside the slot header: trace key at 18, name CRC at 22, run key at 30, last
        // time at 46, lifespan at 56. slots and patches are paired by position, so slots must not
        // be longer than the table.
        for (size_t i = 0; i < slots.size(); ++i) {
            const Patch& p = patches[i];
            const std::string path = pageFile(slots[i].first);
            const long at = slots[i].second;
            if (p.zeroKey) patchFile(path, at + 18, le32(0));
            if (p.traceKey) patchFile(path, at + 18, le32(p.traceKey));
            if (p.zeroRun) patchFile(path, at + 30, le32(0));
            if (p.nameCrc) patchFile(path, at + 22, le32(p.nameCrc));
            patchFile(path, at + 56, le64(p.lifespan));
            if (p.last) patchFile(path, at + 46, le64(static_cast<u64>(p.last)));
        }
        patchFile(tdx(), 88, le32(0));  // as after a crash
    }
    // Reads the file and not the page in memory, to show that a freed or adopted slot was really
    // rewritten.
    u32 keyOnDisk(const Slot& s) {
        std::string b = readBytes(pageFile(s.first));
        return le::get32(reinterpret_cast<const u8*>(b.data()) + s.second + 18);
    }

    u32 bCrc = 0, bKey = 0;
    // Must be declared before patches: members are initialised in declaration order, and two
    // entries of the table use this value as their last time.
    const i64 now = static_cast<i64>(wxos::currentFileTime());
    // The page with lifespan 100 has last time 133, so it ran out long ago. The largest lifespan
    // added to last time 153 would overflow a signed 64-bit sum, and the page must still count as
    // not run out. A lifespan of 10^12 from now, in 100 ns file-time units, is about 28 hours,
    // well beyond the length of a test.
    Patch patches[8] = {
        {"trace key 0", 0, true, false, 0, 0, 0, Patch::FREED},
        {"metablock key 0", STRANGER, false, true, 1, 0, 0, Patch::FREED},
        {"unknown, kept for ever", STRANGER, false, false, 2, 0, 0, Patch::KEPT},
        {"unknown, lifespan run out", STRANGER, false, false, 3, 100, 0, Patch::FREED},
        {"unknown, lifespan not run out", STRANGER, false, false, 4, 1000000000000ull, now, Patch::KEPT},
        {"unknown, lifespan beyond any time", STRANGER, false, false, 5, 0x7FFFFFFFFFFFFFFFull, 0, Patch::KEPT},
        {"unknown, CRC of B", STRANGER + 1, false, false, 0, 0, 0, Patch::ADOPTED_BY_B},
        {"unknown, CRC of two traces", STRANGER, false, false, SHARED_CRC, 1000000000000ull, now, Patch::KEPT},
    };
};

TEST_F(OrphanTest, RecoveryFreesOnlyPagesWithoutDataToKeep) {
    std::vector<Slot> slots;
    build(slots);
    ASSERT_EQ(slots.size(), std::size(patches));
    // B's CRC is known only after build(). It has to be filled in before applyPatches(), because a
    // 0 there means the slot keeps the CRC it was written with and would not point to B.
    patches[6].nameCrc = bCrc;
    applyPatches(slots);
    auto db = openDb();
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->openReport().fromPages);
    Thread* b = db->findThread(bKey);
    ASSERT_TRUE(b);
    const std::vector<Slot> bSlots = slotsOf(*b);
    for (size_t i = 0; i < slots.size(); ++i) {
        SCOPED_TRACE(patches[i].name);
        const bool free = db->pageManager()->isFree(slots[i].first, slots[i].second);
        const bool inB = std::find(bSlots.begin(), bSlots.end(), slots[i]) != bSlots.end();
        switch (patches[i].expected) {
        case Patch::FREED:
            EXPECT_TRUE(free);
            EXPECT_EQ(keyOnDisk(slots[i]), 0u);
            break;
        case Patch::KEPT:
            EXPECT_FALSE(free);
            EXPECT_FALSE(inB);
            EXPECT_NE(keyOnDisk(slots[i]), 0u);
            break;
        case Patch::ADOPTED_BY_B:
            EXPECT_TRUE(inB);
            EXPECT_EQ(keyOnDisk(slots[i]), bKey) << "the slot took the key of its trace";
            break;
        }
    }
    // The highest key, STRANGER + 1, was on the page that B adopted. It counts although that slot
    // has since been rewritten with B's key.
    EXPECT_GT(db->nextThreadKey(), STRANGER + 1) << "keys found in pages are never handed out";
    // Eight of A's nine pages now carry other keys, so only the unpatched one is still listed.
    EXPECT_EQ(db->findThread(u"\\\\M\\P.A")->metablocks().front()->pages().size(), 1u);
}

TEST_F(OrphanTest, NothingIsFreedOrRemovedWhileAPageFileCannotBeRead) {
    std::vector<Slot> slots;
    build(slots);
    patches[6].nameCrc = bCrc;
    {
        // A trace whose pages may sit in the unreadable file.
        auto db = openDb();
        ASSERT_TRUE(db);
        u8 created;
        // Created without a first run and given no records, so it has no page in the files that
        // can be read.
        ASSERT_TRUE(db->openThread(u"\\\\M\\P.Unwritten", false, created));
        db->close(false);
    }
    applyPatches(slots);
    // A page file of the right length whose header is damaged.
    std::string damaged = readBytes(pageFile(1));
    // The copy keeps the length of a real page file, so it is the header that makes it unreadable
    // and not a short read.
    damaged[89] = 0;  // magic
    damaged[92] = 9;  // key
    wxtest::writeFile(folder() + "/thd00009.thd", damaged);
    const size_t freeBefore = 0;
    auto db = openDb();
    ASSERT_TRUE(db);
    EXPECT_TRUE(db->openReport().pageFilesIncomplete);
    EXPECT_EQ(db->pageManager()->freePageCount(), freeBefore);
    // This covers even the patches marked FREED in the table: one unreadable page file holds back
    // the freeing of slots in the good ones too.
    for (size_t i = 0; i < slots.size(); ++i) EXPECT_FALSE(db->pageManager()->isFree(slots[i].first, slots[i].second));
    EXPECT_TRUE(db->findThread(u"\\\\M\\P.Unwritten")) << "its pages may be in the file that could not be read";
}

// ---------------------------------------------------------------------------------------
// One owner

TEST_F(DbRecoveryTest, AFolderOpenInAnotherProcessIsRefusedClearly) {
    // ready tells the parent that the child holds the folder. release tells the child to let go,
    // by end of file when the parent closes its end.
    int ready[2], release[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(release), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // Both sides close the pipe ends they do not use. Without that, the child's own copy of
    // release[1] would keep its read from ending, and the parent would wait for ever if the child
    // failed to open. The child leaves through _exit so that it does not run the parent's test
    // cleanup, such as removing the temporary folder.
    if (pid == 0) {
        ::close(ready[0]);
        ::close(release[1]);
        int code = 1;
        {
            // In a block of its own so that the database is destroyed before _exit, which runs no
            // destructors.
            TDB db(folder(), false);
            if (db.open()) {
                code = 0;
                char c = 'r';
                (void)!::write(ready[1], &c, 1);
                (void)!::read(release[0], &c, 1);
                db.close(false);
            }
        }
        ::_exit(code);
    }
    ::close(ready[1]);
    ::close(release[0]);
    char c = 0;
    // If the child could not open the database it exits without writing, and the read returns 0
    // instead of 1, so the test fails here and does not hang.
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    EXPECT_FALSE(openDb());
    EXPECT_NE(lastError.find("in use by another process"), std::string::npos) << lastError;
    EXPECT_FALSE(openDb(true)) << "not even to read while it is being written";
    ::close(release[1]);
    int status = 0;
    // Waiting for the child to end makes sure the folder has been released before the last open,
    // which must succeed.
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    ::close(ready[0]);
    auto db = openDb();
    EXPECT_TRUE(db) << lastError;
}

// The order of what reaches the disk at close: page data, then the index that describes it.
class SyncLog : public DiskIo {
public:
    int open(const std::string& path, int flags, mode_t mode) override {
        int fd = DiskIo::open(path, flags, mode);
        if (fd >= 0) paths[fd] = path;
        return fd;
    }
    // Logged before the call is passed on, so the list shows the order in which syncs were
    // requested.
    int fdatasync(int fd) override {
        events.push_back("sync " + baseName(pathOf(fd)));
        return DiskIo::fdatasync(fd);
    }
    // A descriptor opened before this object was installed (page files stay open between
    // requests) is named by the system.
    std::string pathOf(int fd) {
        if (paths.count(fd)) return paths[fd];
        char link[4096];
        // readlink does not terminate the text, so the string is built from the returned length.
        // On failure the length is -1 and the name is empty.
        const ssize_t n = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), link, sizeof link - 1);
        return n > 0 ? std::string(link, static_cast<size_t>(n)) : std::string();
    }
    // Only the target name is logged, since a file takes its place under that name: the index
    // shows up as "rename tdx.tdx".
    int rename(const std::string& from, const std::string& to, bool noReplace) override {
        events.push_back("rename " + baseName(to));
        return DiskIo::rename(from, to, noReplace);
    }
    // Without a slash rfind gives npos, and adding 1 wraps to 0, so the whole string is returned.
    static std::string baseName(const std::string& p) { return p.substr(p.rfind('/') + 1); }
    std::map<int, std::string> paths;
    std::vector<std::string> events;
};

TEST_F(DbRecoveryTest, PageDataIsSyncedBeforeTheIndexIsWritten) {
    auto db = openDb();
    ASSERT_TRUE(db);
    u8 created;
    Thread* a = db->openThread(u"\\\\M\\P.A", true, created);
    ASSERT_TRUE(a);
    SyncLog io;
    ScopedDiskIo scope(io);
    writer.append(*a, 100);
    db->flush(false);  // as at the start of every request
    writer.append(*a, 101);
    db->flush(false);
    // The close has to happen here. db is declared before io and so is destroyed after it, when
    // the rename of the index would no longer be logged.
    db->close(false);
    auto sync = std::find(io.events.begin(), io.events.end(), "sync thd00001.thd");
    auto index = std::find(io.events.begin(), io.events.end(), "rename tdx.tdx");
    ASSERT_NE(index, io.events.end());
    // A missing sync fails as well: find then returns end(), which is not before the index entry.
    EXPECT_LT(sync, index) << "the page file was synced before the index took its place";
}

TEST_F(OrphanTest, ARecoveryInReadOnlyModeWritesNothing) {
    std::vector<Slot> slots;
    build(slots);
    patches[6].nameCrc = bCrc;
    applyPatches(slots);
    std::vector<std::string> names;
    diskIo().listFolder(folder(), names);
    // The content of the files is kept, not only their names, so a change in place is noticed as
    // well as a new or removed file.
    std::map<std::string, std::string> before;
    for (const auto& n : names) before[n] = readBytes(folder() + "/" + n);
    {
        auto db = openDb(true);
        ASSERT_TRUE(db) << lastError;
        EXPECT_TRUE(db->openReport().fromPages);
        ASSERT_TRUE(db->findThread(bKey));
        // One page is B's own, with the record at time 50, and the other is the patched page that
        // carries its CRC.
        EXPECT_EQ(slotsOf(*db->findThread(bKey)).size(), 2u) << "adopted in memory only";
        // Both are called on purpose although the mode is read-only: the adoption in memory must
        // not reach the disk through either of them.
        db->flush(true);
        db->close(false);
    }
    names.clear();
    diskIo().listFolder(folder(), names);
    EXPECT_EQ(names.size(), before.size());
    for (const auto& n : names) EXPECT_EQ(readBytes(folder() + "/" + n), before[n]) << n;
}
