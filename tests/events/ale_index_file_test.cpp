/*
 * Checks index files byte by byte on disk, in temporary folders. Entries are kept in the order of
 * their handles, a coarse time with a cookie in the low 16 bits, and the tests either place them
 * by position with insertAt or let findInsertionPoint or logEvent choose the place and the cookie.
 * logEvent also needs record files, which FakeHost supplies; its index_ is pointed back at the
 * index once that is initialized. Reopening, damaging and rereading the files shows what the
 * format accepts.
 */
#include <gtest/gtest.h>

#include <map>
#include <memory>

#include "events/ale_index_file.h"
#include "tests/events/ale_test_util.h"

namespace {

using aletest::Bytes;
using aletest::Entry;
using aletest::LE32;

// The low 16 bits are zero, so T0 starts a grain: T0 + n stays in it up to n = 0xFFFF, T0 +
// 0x10000 starts the next, and T0 | n is the handle with cookie n.
constexpr u64 T0 = 0x01DA000012340000ull;

// The store side of an index file: record files of a folder, found by number.
class FakeHost : public AleIndexHost {
public:
    explicit FakeHost(std::string dir) : dir_(std::move(dir)) {}
    // Makes record file 0 on the first request and hands out the same one afterwards. Nothing
    // enters the map when initialize fails, so a later call tries again.
    AleFile* getWritableAleFile(u16& number) override {
        if (!files_.count(0)) {
            auto f = std::make_unique<AleFile>();
            if (!f->initialize(dir_, 0)) return nullptr;
            files_[0] = std::move(f);
        }
        number = 0;
        return files_[0].get();
    }
    AleFile* findAleFile(u16 number) override {
        auto it = files_.find(number);
        return it == files_.end() ? nullptr : it->second.get();
    }
    // find gives a position or a negative number, so 0 is a hit and the test has to be >= 0.
    bool findAleEntry(AleHandle handle, u16& number, u32& record) override {
        return index_ && index_->find(handle, &number, &record) >= 0;
    }
    void RemoveEventNoCookie(u64 time, u16 number, u32 record, u8 code) override {
        if (index_) index_->removeEventNoCookie(time, number, record, code);
    }
    AleIndexFile* index_ = nullptr;

private:
    std::string dir_;
    std::map<u16, std::unique_ptr<AleFile>> files_;
};

AleIndexEntry Ie(u64 time, u8 code, u16 cookie, u16 file = 0, u32 record = 0) {
    AleIndexEntry e;
    e.time = time;
    e.code = code;
    e.cookie = cookie;
    e.fileNumber = file;
    e.record = record;
    return e;
}

// The packed form of one entry on disk: 8 + 1 + 2 + 2 + 4 = 17 bytes, with no padding.
std::string EntryBytes(u64 time, u8 code, u16 cookie, u16 file, u32 record) {
    return Bytes().u64v(time).u8v(code).u16v(cookie).u16v(file).u32v(record).b;
}

TEST(AleIndexFile, FirstEventOfANewFileIsLaidOutByteForByte) {
    wxtest::TempDir dir;
    FakeHost host(dir.path());
    AleIndexFile idx;
    ASSERT_TRUE(idx.initialize(dir.path(), IFT_IDX, 0, 0, 0));
    host.index_ = &idx;
    Entry x;
    Entry::event(x, T0 + 5);
    AleIndexEntry out;
    ASSERT_EQ(idx.logEvent(host, ALE_EVT, x.e, nullptr, false, &out, false), S_OK);
    EXPECT_EQ(x.e.handle, T0);  // cookie 0: the handle is the coarse time
    EXPECT_TRUE(x.e.flags & ALE_F_HANDLE);
    idx.closeIfUntouched();
    const std::string bytes = wxtest::readFile(dir.file("AleIdx00000.adx"));
    // A new file has room for 3500 entries from the start: 55 + 3500 * 17 = 59555.
    ASSERT_EQ(bytes.size(), 59555u);
    // Offsets the damage cases further down rely on: type at 8, number at 10, first and last time
    // at 12 and 20, count at 28, entry size at 32, header size at 36, chain time at 40. The fields
    // and the zeros add up to 55 bytes.
    const std::string header = Bytes()
                                   .u16v(3)
                                   .u16v(2)
                                   .u32v(0xACE00ACE)
                                   .u16v(1)
                                   .u16v(0)
                                   .u64v(T0 + 5)
                                   .u64v(T0 + 5)
                                   .u32v(1)
                                   .u32v(17)
                                   .u32v(55)
                                   .u64v(0)
                                   .u16v(0)
                                   .zeros(5)
                                   .b;
    EXPECT_EQ(aletest::Hex(bytes.substr(0, 55)), aletest::Hex(header));
    EXPECT_EQ(aletest::Hex(bytes.substr(55, 17)), aletest::Hex(EntryBytes(T0 + 5, 1, 0, 0, 0)));
    EXPECT_EQ(bytes.find_first_not_of('\0', 72), std::string::npos);
}

TEST(AleIndexFile, CookiesNumberTheTransitionsOfOneGrain) {
    struct Case {
        const char* name;
        // Time and cookie of the entry that came before this file in the chain. With T0 + 3 and 7,
        // T0 + 9 falls in the same grain and goes on with 8, while T0 + 0x10000 opens a new grain
        // and starts at 0.
        u64 chainTime;
        u16 chainCookie;
        std::vector<u64> times;
        std::vector<u16> cookies;  // in logging order
    };
    const Case cases[] = {
        {"one grain", 0, 0, {T0, T0 + 1, T0 + 0xFFFF}, {0, 1, 2}},
        {"out of order inside a grain", 0, 0, {T0 + 9, T0 + 1}, {0, 1}},
        {"an earlier grain after a later one", 0, 0, {T0 + 0x20000, T0, T0 + 1}, {0, 0, 1}},
        {"after the chain's last entry", T0 + 3, 7, {T0 + 9, T0 + 10, T0 + 0x10000}, {8, 9, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        wxtest::TempDir dir;
        AleIndexFile idx;
        ASSERT_TRUE(idx.initialize(dir.path(), IFT_IDX, 1, c.chainTime, c.chainCookie));
        for (size_t i = 0; i < c.times.size(); ++i) {
            // A cookie no case expects, so the check below shows that findInsertionPoint wrote its
            // own into e.
            AleIndexEntry e = Ie(c.times[i], ALE_EVT, 0xEEEE);
            const i64 pos = idx.findInsertionPoint(e);
            ASSERT_GE(pos, 0);
            EXPECT_EQ(e.cookie, c.cookies[i]) << i;
            ASSERT_TRUE(idx.insertAt(u32(pos), e));
        }
        AleIndexEntry prev;
        for (u32 p = 0; p < idx.count(); ++p) {
            AleIndexEntry e;
            ASSERT_TRUE(idx.getEvent(p, e));
            // Strictly ascending, so no two entries share a handle. Within a grain the times may
            // still descend: T0 + 9 gets cookie 0 and T0 + 1, arriving later, gets 1 and sits
            // behind it.
            if (p > 0) {
                EXPECT_LT(prev.handle(), e.handle());
            }
            prev = e;
        }
    }
}

TEST(AleIndexFile, AGrainWithoutAFreeCookieRefusesTheTransition) {
    wxtest::TempDir dir;
    AleIndexFile idx;
    ASSERT_TRUE(idx.initialize(dir.path(), IFT_TMP, 0, 0, 0));
    // Takes the highest 16-bit cookie, so T0 + 1 in the same grain has no number left.
    AleIndexEntry last = Ie(T0, ALE_EVT, 0xFFFF);
    ASSERT_TRUE(idx.insertAt(0, last));
    AleIndexEntry e = Ie(T0 + 1, ALE_EVT, 0);
    EXPECT_EQ(idx.findInsertionPoint(e), -1);
}

TEST(AleIndexFile, AFullFileRefusesUnforcedAndGrowsByAHundredWhenForced) {
    wxtest::TempDir dir;
    FakeHost host(dir.path());
    AleIndexFile idx;
    ASSERT_TRUE(idx.initialize(dir.path(), IFT_IDX, 0, 0, 0));
    host.index_ = &idx;
    // One grain per entry, so cookie 0 serves them all and the handles stay distinct while the
    // 3500 slots fill up.
    for (u32 i = 0; i < 3500; ++i) ASSERT_TRUE(idx.insertAt(i, Ie(T0 + u64(i) * 0x10000, ALE_EVT, 0, 9, i)));
    const std::string before = wxtest::readFile(dir.file("AleIdx00000.adx"));
    Entry x;
    Entry::event(x, T0 + 3500ull * 0x10000);
    EXPECT_EQ(idx.logEvent(host, ALE_EVT, x.e, nullptr, false, nullptr, false), ALE_E_BUFFER_FULL);
    EXPECT_EQ(wxtest::readFile(dir.file("AleIdx00000.adx")), before);
    EXPECT_FALSE(aletest::Exists(dir.file("Ale00000.ale")));  // no record was written either
    // The last argument forces the entry in: 100 more slots are added, 3600 in all, of which 3501
    // are used.
    EXPECT_EQ(idx.logEvent(host, ALE_EVT, x.e, nullptr, false, nullptr, true), S_OK);
    EXPECT_EQ(idx.count(), 3501u);
    EXPECT_EQ(aletest::FileSize(dir.file("AleIdx00000.adx")), 55 + 3600 * 17);

    // A temporary file grows by 3500.
    AleIndexFile tmp;
    ASSERT_TRUE(tmp.initialize(dir.path(), IFT_TMP, 0, 0, 0));
    for (u32 i = 0; i < 3501; ++i) ASSERT_TRUE(tmp.insertAt(i, Ie(T0 + u64(i) * 0x10000, ALE_EVT, 0)));
    EXPECT_EQ(aletest::FileSize(dir.file("Aletmp00000.adx")), 55 + 7000 * 17);
}

TEST(AleIndexFile, SearchesByHandleAndTime) {
    wxtest::TempDir dir;
    AleIndexFile idx;
    ASSERT_TRUE(idx.initialize(dir.path(), IFT_IDX, 0, 0, 0));
    // The handles are T0, T0 | 1, T0 + 0x10000 and T0 + 0x50000. The second entry is earlier in
    // time than the first, which is allowed because the cookie decides inside a grain.
    const AleIndexEntry entries[] = {Ie(T0 + 5, ALE_EVT, 0, 1, 10), Ie(T0 + 2, ALE_AL_SET, 1, 1, 11),
                                     Ie(T0 + 0x10003, ALE_AL_RESET, 0, 1, 11), Ie(T0 + 0x50000, ALE_EVT, 0, 2, 0)};
    for (u32 i = 0; i < 4; ++i) ASSERT_TRUE(idx.insertAt(i, entries[i]));
    struct Find {
        AleHandle handle;
        i64 pos;
    };
    for (const Find& f : {Find{T0, 0}, Find{T0 | 1, 1}, Find{T0 | 2, -1}, Find{(T0 + 0x10000) | 0, 2},
                          Find{T0 + 0x50000, 3}, Find{T0 - 0x10000, -1}, Find{T0 + 0x60000, -1}}) {
        u16 file = 0;
        u32 record = 0;
        EXPECT_EQ(idx.find(f.handle, &file, &record), f.pos) << std::hex << f.handle;
        if (f.pos >= 0) {
            EXPECT_EQ(file, entries[f.pos].fileNumber);
            EXPECT_EQ(record, entries[f.pos].record);
        }
    }
    struct ByTime {
        u64 time;
        bool coarse;
        i64 pos;
    };
    // T0 + 0x10004 passes entry 2 at T0 + 0x10003 and lands on 3. A time before the first entry
    // gives -1, not position 0, and so does one after the last.
    for (const ByTime& b : {ByTime{T0 + 3, true, 0}, ByTime{T0 + 3, false, 0}, ByTime{T0 + 5, false, 0},
                            ByTime{T0 + 0x20000, true, 3}, ByTime{T0 + 0x10004, false, 3},
                            ByTime{T0 + 0x60000, true, -1}, ByTime{T0 - 1, false, -1}})
        EXPECT_EQ(idx.findByTime(b.time, b.coarse), b.pos) << std::hex << b.time << " " << b.coarse;
    EXPECT_EQ(idx.lastCookie(), 0);
    // Unmapped between uses, mapped again by the next one with the contents intact.
    idx.closeIfUntouched();
    EXPECT_FALSE(idx.mapped());
    EXPECT_EQ(idx.find(T0 | 1), 1);
    EXPECT_TRUE(idx.mapped());
    AleIndexFile empty;
    ASSERT_TRUE(empty.initialize(dir.path(), IFT_ACK, 0, 0, 0));
    EXPECT_EQ(empty.lastCookie(), 0xFFFF);
}

TEST(AleIndexFile, RemovingEntriesKeepsTheTimeRange) {
    wxtest::TempDir dir;
    AleIndexFile idx;
    ASSERT_TRUE(idx.initialize(dir.path(), IFT_SET, 0, 0, 0));
    for (u32 i = 0; i < 3; ++i) ASSERT_TRUE(idx.insertAt(i, Ie(T0 + u64(i) * 0x10000, ALE_AL_SET, 0)));
    EXPECT_FALSE(idx.removeEntry(3));
    ASSERT_TRUE(idx.removeEntry(0));
    EXPECT_EQ(idx.firstTime(), T0 + 0x10000);
    // The removal above moved the rest down by one, so position 1 is now the entry of T0 + 0x20000
    // and the last time falls back to T0 + 0x10000.
    ASSERT_TRUE(idx.removeEntry(1));
    EXPECT_EQ(idx.lastTime(), T0 + 0x10000);
    ASSERT_TRUE(idx.removeEntry(0));
    EXPECT_EQ(idx.firstTime(), 0u);
    EXPECT_EQ(idx.lastTime(), 0u);
    EXPECT_EQ(idx.count(), 0u);
}

TEST(AleIndexFile, OpeningRefusesFilesThatAreNotSound) {
    struct Case {
        const char* name;
        void (*damage)(std::string&);
        u16 openType;
        u16 openNumber;
    };
    const Case cases[] = {
        {"magic", [](std::string& b) { b[4] = 0; }, IFT_IDX, 2},
        {"reader version 4", [](std::string& b) { b[2] = 4; }, IFT_IDX, 2},
        {"type in the header differs", [](std::string& b) { b[8] = 2; }, IFT_IDX, 2},
        {"number differs", [](std::string& b) { b[10] = 3; }, IFT_IDX, 2},
        {"count past the end", [](std::string& b) { b.replace(28, 4, Bytes().u32v(4000).b); }, IFT_IDX, 2},
        {"entry size", [](std::string& b) { b[32] = 18; }, IFT_IDX, 2},
        {"header size", [](std::string& b) { b[36] = 54; }, IFT_IDX, 2},
        {"zero length", [](std::string& b) { b.clear(); }, IFT_IDX, 2},
        {"entries out of order",
         [](std::string& b) { b.replace(55, 17, EntryBytes(T0 + 0x90000, 1, 0, 0, 0)); }, IFT_IDX, 2},
        {"first time of another grain", [](std::string& b) { b.replace(12, 8, Bytes().u64v(T0 + 0x10000).b); },
         IFT_IDX, 2},
        {"chain time after the first entry", [](std::string& b) { b.replace(40, 8, Bytes().u64v(T0 + 0x80000).b); },
         IFT_IDX, 2},
        {"bad log code", [](std::string& b) { b[55 + 8] = 9; }, IFT_IDX, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        wxtest::TempDir dir;
        {
            AleIndexFile made;
            ASSERT_TRUE(made.initialize(dir.path(), IFT_IDX, 2, 0, 0));
            ASSERT_TRUE(made.insertAt(0, Ie(T0 + 1, ALE_EVT, 0)));
            ASSERT_TRUE(made.insertAt(1, Ie(T0 + 0x20000, ALE_EVT, 0)));
        }
        std::string bytes = wxtest::readFile(dir.file("AleIdx00002.adx"));
        c.damage(bytes);
        wxtest::writeFile(dir.file("AleIdx00002.adx"), bytes);
        AleIndexFile f;
        EXPECT_FALSE(f.initialize(dir.path(), c.openType, c.openNumber, false));
        EXPECT_EQ(wxtest::readFile(dir.file("AleIdx00002.adx")), bytes);  // not grown, not changed
    }
}

TEST(AleIndexFile, SameGrainArrivalsOutOfOrderReopenSound) {
    wxtest::TempDir dir;
    {
        AleIndexFile idx;
        ASSERT_TRUE(idx.initialize(dir.path(), IFT_IDX, 0, 0, 0));
        for (u64 t : {T0 + 9, T0 + 1, T0 + 0x10005, T0 + 0x10002}) {
            AleIndexEntry e = Ie(t, ALE_EVT, 0);
            const i64 pos = idx.findInsertionPoint(e);
            ASSERT_TRUE(idx.insertAt(u32(pos), e));
        }
        // The range is the least and greatest time, not the times of the first and last entry: T0
        // + 9 is at position 0 and T0 + 0x10002 at position 3. A check on opening can therefore
        // compare no finer than grains.
        EXPECT_EQ(idx.firstTime(), T0 + 1);
        EXPECT_EQ(idx.lastTime(), T0 + 0x10005);
    }
    AleIndexFile again;
    EXPECT_TRUE(again.initialize(dir.path(), IFT_IDX, 0, false));
    AleIndexFile ro;
    again.closeIfUntouched();
    EXPECT_TRUE(ro.initialize(dir.path(), IFT_IDX, 0, true));
    EXPECT_EQ(ro.count(), 4u);
}

TEST(AleIndexFile, SplitMakesChainedFilesOf3250) {
    wxtest::TempDir dir;
    std::vector<AleIndexEntry> entries;
    // Two entries to a grain, with cookies 0 and 1. Entry 3249 is the second of grain 1624 and
    // entry 3250 the first of grain 1625, so the split falls between two grains.
    for (u32 i = 0; i < 3251; ++i) entries.push_back(Ie(T0 + u64(i / 2) * 0x10000 + 7, ALE_EVT, u16(i % 2), 0, i));
    EXPECT_EQ(AleIndexFile::splitFile(dir.path(), {}, 0, IFT_IDX, {}), 0);
    EXPECT_FALSE(aletest::Exists(dir.file("AleIdx00000.adx")));
    ASSERT_EQ(AleIndexFile::splitFile(dir.path(), entries, 0, IFT_IDX, {}), 2);
    AleIndexFile a, b;
    ASSERT_TRUE(a.initialize(dir.path(), IFT_IDX, 0, false));
    ASSERT_TRUE(b.initialize(dir.path(), IFT_IDX, 1, false));
    EXPECT_EQ(a.count(), 3250u);
    EXPECT_EQ(b.count(), 1u);
    EXPECT_EQ(a.chainKey(), 0u);
    // The second file remembers the last entry of the first, which lets cookies go on across
    // files.
    EXPECT_EQ(b.header().chainTime, entries[3249].time);
    EXPECT_EQ(b.header().chainCookie, entries[3249].cookie);
    EXPECT_EQ(b.chainKey(), entries[3249].handle());
    // Full size of 3500 slots even for a single entry; the split size of 3250 leaves 250 free in
    // the first file.
    EXPECT_EQ(aletest::FileSize(dir.file("AleIdx00001.adx")), 59555);
    AleIndexEntry e;
    ASSERT_TRUE(b.getEvent(0, e));
    EXPECT_EQ(e.record, 3250u);
}

}  // namespace
