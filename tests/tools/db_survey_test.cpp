/*
 * Exercises the read-only examination of a database folder, and its command line, on folders in
 * known states. Folder collects traces and slots, writes catalogue and page files from them, and
 * can then derive a matching page index; patch and the damage functions spoil chosen bytes
 * afterwards. surveyFolder fills a report whose findings carry a severity, while run goes through
 * the commands and their exit codes. The later tests let the storage engine itself write the
 * folder, closed properly or abandoned.
 */
#include "tools/db_survey.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <dirent.h>
#include <algorithm>
#include <functional>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "core/crc32.h"
#include "storage/catalogue_file.h"
#include "storage/chunk.h"
#include "storage/folder_lock.h"
#include "storage/metablock.h"
#include "storage/page_manager.h"
#include "tests/storage/db_fixture.h"
#include "tests/storage/storage_fixtures.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace quorlan;
using namespace dbadmin;
using storagetest::Bytes;

constexpr i64 T0 = 133000000000000000LL;  // a FILETIME in 2022

// What write() puts into one page slot. With trace key, metablock key and page number all 0 the
// slot is counted in the file header but its bytes stay zero, like a slot handed out and never
// used. Page numbers start again at 1 in each metablock.
struct SlotPlan {
    u32 traceKey;
    u32 metablockKey;
    u32 pageNumber;
    u16 records;
    i64 first;
    i64 last;
};

// A database folder built byte by byte: catalogue copies written by the catalogue code,
// page files from fixtures, slot heads and records from the test.
class Folder {
public:
    // A catalogue entry to be; metablocks holds the keys of its metablocks.
    struct Trace {
        u32 key;
        std::u16string name;
        std::vector<u32> metablocks;
    };

    // Nothing reaches the disk before write(), and dir must exist by then.
    explicit Folder(const std::string& dir) : dir_(dir) {}

    // One metablock with key 1 unless told otherwise. The keys must ascend, since write() takes
    // the last one as the highest. The order of the calls is the order of the traces in
    // cleanIndex(), so traces[0] there is the first one added.
    void addTrace(u32 key, const std::u16string& name, std::vector<u32> metablocks = {1}) {
        traces_.push_back({key, name, std::move(metablocks)});
    }
    // The name CRC that a page header carries beside the trace key. A key that no trace has gets a
    // fixed number instead, so a slot of an unknown trace can be written too.
    u32 crcOf(u32 key) const {
        for (const Trace& t : traces_)
            if (t.key == key) return Crc32OfWideString(t.name.c_str());
        return 0x12345678;
    }
    // A page file of fileKey whose slots are given in order.
    void addPageFile(u32 fileKey, const std::vector<SlotPlan>& slots) { files_[fileKey] = slots; }

    void write() {
        // threads owns the objects and byKey only points at them, so threads has to live until
        // writeTdbFiles has returned.
        std::vector<std::unique_ptr<Thread>> threads;
        std::map<u32, Thread*> byKey;
        for (const Trace& t : traces_) {
            auto point = std::make_unique<DBPoint>();
            point->name = t.name;
            point->key = t.key;
            point->nameCrc = Crc32OfWideString(t.name.c_str());
            // The next free key: metablocks {1, 2} give 3, and a trace without any gives 1.
            point->nextMetablockKey = 1 + (t.metablocks.empty() ? 0 : t.metablocks.back());
            auto thread = std::make_unique<Thread>(nullptr, nullptr, std::move(point));
            for (u32 m : t.metablocks) {
                MetablockIdentity id;
                // A guid that can be told by eye: byte 0 is the trace key and byte 1 the metablock
                // key. Metablock 1 of trace 10 is printed as 0000010a-..., and metablock 2 of
                // trace 11 as 0000020b-..., because the first group is read low byte first.
                Guid g{};
                g[0] = static_cast<u8>(t.key);
                g[1] = static_cast<u8>(m);
                id.assign(g, 0, 0);
                thread->addMetablock(std::make_unique<Metablock>(nullptr, static_cast<i32>(m), id));
            }
            // The pointer is taken before the move; the object itself stays where it is when its
            // owner goes into the vector.
            byKey[t.key] = thread.get();
            threads.push_back(std::move(thread));
        }
        CatalogueFile c(dir_, false, nullptr, {});
        // Both flags, so that tdb.tdb and its second copy tdb.bak are both written. Tests that
        // want the copies to differ replace one of them afterwards.
        c.dirty = DIRTY_TDB | DIRTY_BAK;
        // A failed ASSERT leaves only this function, not the test that called it.
        ASSERT_TRUE(c.writeTdbFiles(byKey));
        for (const auto& [fileKey, slots] : files_) {
            std::vector<u8> file =
                storagetest::pageFileHeaderFixture(fileKey, static_cast<u16>(slots.size()));
            // Brings the file to its full length with zeros. Slots that the loop below skips, and
            // those past the end of the plan, therefore read as never written.
            file.resize(PAGE_FILE_LENGTH, 0);
            for (std::size_t i = 0; i < slots.size(); ++i) {
                const SlotPlan& s = slots[i];
                // Slots lie back to back behind the file header area: slot 0 at 256, slot 1 at
                // 4352, slot 2 at 8448.
                u8* slot = file.data() + PAGE_FILE_HEADER_AREA + i * PAGE_SIZE;
                if (s.traceKey == 0 && s.metablockKey == 0 && s.pageNumber == 0)
                    continue;  // never written
                // The used length counts from the start of the slot. Records begin at 64 and take
                // 20 bytes here, so 3 records give 124 and 1 gives 84, the numbers the expected
                // messages quote.
                const u16 length = static_cast<u16>(PAGE_RECORDS_OFFSET + 20 * s.records);
                auto head = storagetest::slotHeadFixture(length, 0, s.traceKey, crcOf(s.traceKey),
                                                         s.pageNumber, s.metablockKey, s.records,
                                                         s.first, 0, s.last, 0, 0);
                std::copy(head.begin(), head.end(), slot);
                for (u16 r = 0; r < s.records; ++r) {
                    // Each record gets another second argument, 1 for the first, so the records of
                    // a page are not all alike.
                    auto rec = storagetest::recordFixture(20, static_cast<u8>(r + 1));
                    std::copy(rec.begin(), rec.end(), slot + PAGE_RECORDS_OFFSET + 20 * r);
                }
            }
            wxtest::writeFile(dir_ + "/" + pageFileName(fileKey),
                              std::string(file.begin(), file.end()));
        }
    }

    // The page index as the engine writes it at close: every owned slot listed under its
    // trace, every other slot free, with the stamp of the page files as they are now.
    TdxImage cleanIndex() const {
        TdxImage image;
        // The stamp is read from the page files on disk, so write() has to come first; a page file
        // changed after this call would leave the index stale.
        image.dbStamp = PageManager(dir_, nullptr, true).dbStamp();
        for (const Trace& t : traces_) {
            TdxTrace tt;
            tt.key = t.key;
            for (u32 m : t.metablocks) {
                TdxMetablock mb;
                mb.metablockKey = static_cast<i32>(m);
                for (const auto& [fileKey, slots] : files_)
                    for (std::size_t i = 0; i < slots.size(); ++i)
                        if (slots[i].traceKey == t.key && slots[i].metablockKey == m) {
                            // Repeats what the slot's header says: place, page number and both
                            // times. The examination compares these one by one, so a healthy index
                            // must agree in each.
                            TdxPageRecord pr;
                            pr.fileKey = fileKey;
                            pr.offset = static_cast<u32>(PAGE_FILE_HEADER_AREA + i * PAGE_SIZE);
                            pr.pageNumber = slots[i].pageNumber;
                            pr.first = slots[i].first;
                            pr.last = slots[i].last;
                            mb.pages.push_back(pr);
                        }
                // A metablock without pages is left out, but its trace stays in the list below.
                // The number of traces in the index has to match the catalogue, or the index is
                // not trusted.
                if (!mb.pages.empty()) tt.metablocks.push_back(mb);
            }
            image.traces.push_back(tt);
        }
        // Slots with trace key 0 form the free list. Only slots named in the plan are listed; the
        // unused rest of the file is not.
        for (const auto& [fileKey, slots] : files_)
            for (std::size_t i = 0; i < slots.size(); ++i)
                if (slots[i].traceKey == 0)
                    image.freeList.push_back(
                        {fileKey, static_cast<u32>(PAGE_FILE_HEADER_AREA + i * PAGE_SIZE)});
        return image;
    }
    // Takes the image from the caller instead of building it, so a test can change a clean one
    // before it is stored.
    void writeIndex(const TdxImage& image) const {
        auto bytes = encodeTdx(image);
        wxtest::writeFile(dir_ + "/tdx.tdx", std::string(bytes.begin(), bytes.end()));
    }

private:
    std::string dir_;
    std::vector<Trace> traces_;
    std::map<u32, std::vector<SlotPlan>> files_;
};

// Two traces with pages in one file, a free slot and a slot never written.
void buildStandard(Folder& f) {
    // Trace 10 owns slots 0 and 2, with 3 + 1 = 4 records; trace 11 owns slots 1 and 3, with 2 + 4
    // = 6, the second of them in its metablock 2. The damage cases and the expected listings rely
    // on this order of slots.
    f.addTrace(10, u"\\\\M\\P\\F\\O.V");
    f.addTrace(11, u"\\\\M\\P\\W", {1, 2});
    f.addPageFile(1, {
                         {10, 1, 1, 3, T0, T0 + 100},
                         {11, 1, 1, 2, T0 + 10, T0 + 20},
                         {10, 1, 2, 1, T0 + 200, T0 + 300},
                         {11, 2, 1, 4, T0 + 30, T0 + 40},
                     });
    f.write();
}

// File names with their contents, so comparing two snapshots also shows files that came or went. A
// folder that cannot be opened gives an empty map.
std::map<std::string, std::string> snapshot(const std::string& dir) {
    std::map<std::string, std::string> out;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d)) {
            std::string n = e->d_name;
            if (n != "." && n != "..") out[n] = wxtest::readFile(dir + "/" + n);
        }
        closedir(d);
    }
    return out;
}

// The findings of one severity, a line for each. Searching this and not the whole report makes a
// test fail when the right text comes with the wrong severity.
std::string joined(const FolderReport& r, Severity severity) {
    std::string out;
    for (const Finding& f : r.findings)
        if (f.severity == severity) out += f.text + "\n";
    return out;
}

// Runs the tool with its two streams kept apart. out and err are replaced on each call, so a
// failure message shows the latest command alone.
int run(const std::vector<std::string>& args, std::string& out, std::string& err) {
    std::ostringstream o, e;
    int rc = runAdmin(args, o, e);
    out = o.str();
    err = e.str();
    return rc;
}

// Overwrites bytes in place and keeps the length. A patch that would reach past the end fails and
// writes nothing, where it would otherwise run over the string.
void patch(const std::string& path, std::size_t offset, const std::vector<u8>& bytes) {
    std::string data = wxtest::readFile(path);
    ASSERT_LE(offset + bytes.size(), data.size());
    std::copy(bytes.begin(), bytes.end(), data.begin() + static_cast<std::ptrdiff_t>(offset));
    wxtest::writeFile(path, data);
}

// The same sum as in Folder::write(): 256 + i * 4096, so slot 9 starts at 37120.
std::size_t slotOffset(u32 i) {
    return PAGE_FILE_HEADER_AREA + i * PAGE_SIZE;
}

TEST(DbSurvey, ListsTracesMetablocksAndPagesOfAHealthyFolder) {
    wxtest::TempDir dir;
    Folder f(dir.path());
    buildStandard(f);
    std::string out, err;
    // The listing commands sum up the page files: pages and records per trace come from the slot
    // headers, here 2 pages with 3 + 1 records for trace 10.
    ASSERT_EQ(run({"traces", dir.path()}, out, err), 0) << err;
    EXPECT_NE(out.find("catalogue tdb.tdb: version 3, 2 traces"), std::string::npos) << out;
    EXPECT_NE(
        out.find("trace 10 \\\\M\\P\\F\\O.V  lifespan for ever  metablocks 1  pages 2  records 4"),
        std::string::npos)
        << out;
    EXPECT_NE(out.find("trace 11 \\\\M\\P\\W  lifespan for ever  metablocks 2  pages 2  records 6"),
              std::string::npos)
        << out;

    ASSERT_EQ(run({"metablocks", dir.path()}, out, err), 0) << err;
    EXPECT_NE(out.find("  metablock 1  guid 0000010a-0000-0000-0000-000000000000  counter 0  pages "
                       "2 (numbers 1-2)"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("  metablock 2  guid 0000020b"), std::string::npos) << out;

    ASSERT_EQ(run({"pages", dir.path()}, out, err), 0) << err;
    EXPECT_NE(out.find("thd00001.thd: file key 1, 4 of 256 slots used"), std::string::npos) << out;
    EXPECT_NE(out.find("  slot 2 offset 8448: trace 10 metablock 1 page 2  records 1  length 84"),
              std::string::npos)
        << out;

    // A missing index costs nothing but time, since the page lists can be rebuilt from the page
    // files. It is therefore a note, and the exit code stays 0.
    ASSERT_EQ(run({"check", dir.path()}, out, err), 0) << out;
    EXPECT_NE(out.find("0 damage findings"), std::string::npos) << out;
    EXPECT_NE(out.find("note: there is no tdx.tdx"), std::string::npos) << out;
    EXPECT_NE(
        out.find(
            "the storage engine opens it with 2 traces, page lists rebuilt from the page files"),
        std::string::npos)
        << out;
}

TEST(DbSurvey, FormatsTimesAndNames) {
    EXPECT_EQ(formatFileTime(0), "-");
    EXPECT_EQ(formatFileTime(116444736000000000LL), "1970-01-01 00:00:00.000 UTC");
    // One day is 864000000000 units, and 12345678 units are 1.2345678 seconds. The fraction is cut
    // to .234, not rounded to .235.
    EXPECT_EQ(formatFileTime(116444736000000000LL + 864000000000LL + 12345678),
              "1970-01-02 00:00:01.234 UTC");
    // Two and three byte forms: U+00E9 becomes C3 A9 and U+20AC becomes E2 82 AC.
    EXPECT_EQ(toUtf8(u"a\u00e9\u20ac"), "a\xC3\xA9\xE2\x82\xAC");
    // A surrogate pair has to be joined first: D83D DE00 is U+1F600, four bytes in UTF-8.
    EXPECT_EQ(toUtf8(u"\xD83D\xDE00"), "\xF0\x9F\x98\x80");
    // Half a pair is no character and turns into U+FFFD, so the output remains valid UTF-8.
    EXPECT_EQ(toUtf8(std::u16string(1, u'\xD800')), "\xEF\xBF\xBD");
}

// Each case damages a healthy folder one way; the check must name the damage, exit 1, and
// leave every file as it was.
TEST(DbSurvey, CheckNamesEachKindOfDamageAndChangesNothing) {
    // expected is searched among the damage findings alone, so a case fails if its damage is
    // reported as a mere note.
    struct Case {
        const char* what;
        std::function<void(const std::string& dir)> damage;
        const char* expected;  // part of a damage finding
    };
    const std::string thd = "/thd00001.thd";
    const Case cases[] = {
        {"tdb.tdb missing", [](const std::string& d) { unlink((d + "/tdb.tdb").c_str()); },
         "tdb.tdb is missing; tdb.bak is readable and the next writable open restores it"},
        {"tdb.tdb truncated",
         [](const std::string& d) { truncate((d + "/tdb.tdb").c_str(), DBMAIN_LENGTH + 10); },
         "tdb.tdb is damaged: 0 of its 2 trace records could be read; tdb.bak is readable"},
        {"tdb.bak empty", [](const std::string& d) { wxtest::writeFile(d + "/tdb.bak", ""); },
         "tdb.bak is empty or its header is damaged; tdb.tdb is readable"},
        {"both copies damaged",
         [](const std::string& d) {
             // Neither copy is left to fall back on, unlike the cases above, where the message
             // says that the other one is readable.
             wxtest::writeFile(d + "/tdb.tdb", "garbage");
             wxtest::writeFile(d + "/tdb.bak", "");
         },
         "no copy of the catalogue can be read"},
        {"both copies missing",
         [](const std::string& d) {
             unlink((d + "/tdb.tdb").c_str());
             unlink((d + "/tdb.bak").c_str());
         },
         "the storage engine cannot open the folder: no usable catalogue"},
        {"catalogue of a later version",
         [](const std::string& d) {
             // Changes only the version needed to read the file. Its own version stays 3, which is
             // why the message names both 3 and 4. With tdb.bak gone, this copy alone decides.
             patch(d + "/tdb.tdb", 28, {4, 0});
             unlink((d + "/tdb.bak").c_str());
         },
         "tdb.tdb is of a later version (file version 3, readable from version 4)"},
        {"page file cut short",
         [thd](const std::string& d) { truncate((d + thd).c_str(), 300000); },
         "thd00001.thd has the wrong length 300000"},
        {"page file header damaged",
         [thd](const std::string& d) {
             // Within the 256 bytes of the file header, ahead of slot 0.
             patch(d + thd, 88, {0, 0, 0, 0});
         },
         "thd00001.thd has a damaged header"},
        {"slot chunk damaged",
         [thd](const std::string& d) {
             // The first bytes of the slot, where its chunk header begins. Slot 1 holds page 1 of
             // trace 11.
             patch(d + thd, slotOffset(1), {1, 2, 3, 4});
         },
         "thd00001.thd slot 1 (offset 4352): the page header is damaged"},
        {"page of an unknown trace",
         [thd](const std::string& d) {
             // Trace key (at 18) and name CRC (at 22) are overwritten together. Had the CRC stayed
             // that of a known name, the page would be assigned by name and reported as a note
             // only.
             patch(d + thd, slotOffset(2) + 18, {99, 0, 0, 0, 9, 9, 9, 9});
         },
         "slot 2 (offset 8448): belongs to trace key 99, which the catalogue does not list"},
        {"page number twice",
         [thd](const std::string& d) {
             // The page number is at 26. Slot 2 was page 2 of trace 10 and now claims to be page
             // 1, which slot 0 already is.
             patch(d + thd, slotOffset(2) + 26, {1, 0, 0, 0});
         },
         "slot 2 (offset 8448): page 1 of metablock 1 of trace 10 \\\\M\\P\\F\\O.V is also in "
         "thd00001.thd slot 0"},
        {"records past the page",
         [thd](const std::string& d) {
             // The second record starts 20 bytes into the records, and its length is at byte 5 of
             // it. F0 0F is 4080; from 84 that ends at 4164, beyond the 4096 of the page.
             patch(d + thd, slotOffset(0) + PAGE_RECORDS_OFFSET + 20 + 5, {0xF0, 0x0F});
         },
         "slot 0 (offset 256): its 3 records run past the page"},
        {"record count and length disagree",
         [thd](const std::string& d) {
             // The count is at 34. With 2 instead of 3 the records end at 64 + 40 = 104, short of
             // the used length 124. The opposite case, a length that falls short of the counted
             // records, is what an interrupted append leaves and only a note.
             patch(d + thd, slotOffset(0) + 34, {2, 0});
         },
         "slot 0 (offset 256): its record count 2 ends the records at 104 but its used length is "
         "124"},
        {"times out of order",
         [thd](const std::string& d) {
             // The last time of the page is at 46. Slot 1 starts at T0 + 10, so T0 - 1 puts its
             // end before its start.
             u8 t[8];
             le::put64(t, static_cast<u64>(T0 - 1));
             patch(d + thd, slotOffset(1) + 46, std::vector<u8>(t, t + 8));
         },
         "slot 1 (offset 4352): its first and last times are out of order"},
        {"name CRC of another trace",
         [thd](const std::string& d) {
             // The key still names trace 11, but the CRC no longer fits its name. 1, 2, 3, 4 read
             // low byte first is 0x04030201, or 67305985.
             patch(d + thd, slotOffset(1) + 22, {1, 2, 3, 4});
         },
         "slot 1 (offset 4352): carries the name CRC 67305985"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        wxtest::TempDir dir;
        Folder f(dir.path());
        buildStandard(f);
        c.damage(dir.path());
        // Taken after the damage was done, so it holds the damaged state that the five looks below
        // must leave as it is.
        const auto before = snapshot(dir.path());
        FolderReport report;
        std::string error;
        // Damage is a result and not a failure: surveyFolder returns true and the report says what
        // is wrong. error is for folders that cannot be examined.
        ASSERT_TRUE(surveyFolder(dir.path(), report, error)) << error;
        EXPECT_TRUE(report.damaged());
        EXPECT_NE(joined(report, Severity::Damage).find(c.expected), std::string::npos)
            << joined(report, Severity::Damage);
        std::string out, err;
        // The three listings end with 0 on a damaged folder too and show what can be read. Only
        // check turns damage into exit code 1.
        for (const char* command : {"traces", "metablocks", "pages"})
            EXPECT_EQ(run({command, dir.path()}, out, err), 0) << command << err;
        EXPECT_EQ(run({"check", dir.path()}, out, err), 1);
        EXPECT_NE(out.find("DAMAGE: "), std::string::npos);
        EXPECT_NE(out.find("the database is damaged"), std::string::npos) << out;
        auto after = snapshot(dir.path());
        after.erase(FolderLock::FILE_NAME);  // never made by a read-only look
        EXPECT_EQ(after, before);
    }
}

// What a crash or an unfinished operation leaves behind, and the next open repairs, is a
// note and not damage.
TEST(DbSurvey, LeftoversOfACrashAreNotesOnly) {
    wxtest::TempDir dir;
    Folder f(dir.path());
    f.addTrace(10, u"\\\\M\\P\\V");
    f.addTrace(12, u"\\\\M\\P\\New");  // created, then the process died before its first page
    f.addPageFile(1, {
                         {10, 1, 1, 3, T0, T0 + 100},
                         {0, 0, 0, 0, 0, 0},                 // handed out, never written
                         {10, 2, 1, 2, T0 + 200, T0 + 300},  // a metablock the catalogue lacks yet
                     });
    f.write();
    // The live page's second record and count were stored, its new length was not.
    patch(dir.path() + "/thd00001.thd", slotOffset(2) + 8, {84, 0, 0, 0});
    f.writeIndex([&] {
        TdxImage image = f.cleanIndex();
        image.dbStamp = 0;  // invalidated by the writable open
        return image;
    }());
    // A page file of 100 zero bytes, far short of the full length and without a header.
    wxtest::writeFile(dir.file("thd00002.thd"), std::string(100, '\0'));
    wxtest::writeFile(dir.file("thd00003.cor"), "x");
    {
        // The second copy as it was before trace 12 was made: the kill came between the two.
        wxtest::TempDir older;
        // A second Folder of its own, because Folder::write() always writes both catalogue copies
        // from one list. Its tdb.bak lists trace 10 only, while the folder under test keeps a
        // tdb.tdb with both traces.
        Folder o(older.path());
        o.addTrace(10, u"\\\\M\\P\\V");
        o.write();
        wxtest::writeFile(dir.file("tdb.bak"), wxtest::readFile(older.file("tdb.bak")));
    }

    FolderReport report;
    std::string error;
    ASSERT_TRUE(surveyFolder(dir.path(), report, error)) << error;
    EXPECT_FALSE(report.damaged()) << joined(report, Severity::Damage);
    const std::string notes = joined(report, Severity::Note);
    // All these leftovers are in one folder together, so this also shows that none of them hides
    // another or turns it into damage.
    for (const char* expected : {
             "thd00001.thd: 1 slots were handed out but never written",
             "slot 2 (offset 8448): its record count 2 ends the records at 104 but its used length "
             "is 84 (an "
             "append was cut short",
             "trace 10 \\\\M\\P\\V: 1 pages of metablock 2, which the catalogue does not list yet",
             "trace 12 \\\\M\\P\\New has no page in any page file; the next open removes it",
             "tdx.tdx is not trusted: it was invalidated by a writable open that did not close",
             "thd00002.thd (100 bytes) is left over from a page file creation that never finished",
             "thd00003.cor was set aside as damaged",
             "tdb.tdb and tdb.bak list different traces",
         })
        EXPECT_NE(notes.find(expected), std::string::npos) << expected << "\n" << notes;
    // Stamp 0 marks the index as invalidated. Trusting it would pass over what was written after
    // that open.
    EXPECT_FALSE(report.index.trusted);
}

TEST(DbSurvey, PagesOfARenumberedTraceAreFoundByName) {
    wxtest::TempDir dir;
    Folder f(dir.path());
    f.addTrace(10, u"\\\\M\\P\\V");
    f.addPageFile(1, {{10, 1, 1, 3, T0, T0 + 100}});
    f.write();
    // The page still carries the trace's old key, but the CRC of its name.
    patch(dir.path() + "/thd00001.thd", slotOffset(0) + 18, {7, 0, 0, 0});
    FolderReport report;
    std::string error;
    ASSERT_TRUE(surveyFolder(dir.path(), report, error)) << error;
    EXPECT_FALSE(report.damaged()) << joined(report, Severity::Damage);
    EXPECT_NE(joined(report, Severity::Note)
                  .find("trace key 7 is not in the catalogue, but the name CRC is that of "
                        "trace 10 \\\\M\\P\\V"),
              std::string::npos);
}

TEST(DbSurvey, CatalogueNamesThatCannotBeReached) {
    wxtest::TempDir dir;
    Folder f(dir.path());
    f.addTrace(10, u"\\\\M\\P\\V");
    // Differs from trace 10 in case only. Names are compared without regard to case, so a lookup
    // could reach only one of the two.
    f.addTrace(11, u"\\\\m\\p\\v");
    // The apostrophe keeps the name from being parsed as a trace URL.
    f.addTrace(12, u"\\\\M\\P\\V'x");
    f.addTrace(13, u"\\\\10.0.0.1\\P\\V");  // a dotted machine name is a trace URL
    // Every trace gets a page, so none of them also draws the note about traces without pages.
    // Each page has a single record and so one time for first and last.
    f.addPageFile(1, {{10, 1, 1, 1, T0, T0}, {11, 1, 1, 1, T0, T0}, {12, 1, 1, 1, T0, T0}, {13, 1, 1, 1, T0, T0}});
    f.write();
    FolderReport report;
    std::string error;
    ASSERT_TRUE(surveyFolder(dir.path(), report, error)) << error;
    const std::string damage = joined(report, Severity::Damage);
    EXPECT_NE(damage.find("trace 11 \\\\m\\p\\v: another trace has the same name"),
              std::string::npos)
        << damage;
    EXPECT_NE(damage.find("trace 12 \\\\M\\P\\V'x: the name is not a trace URL"), std::string::npos)
        << damage;
    // The dotted machine name must draw no damage finding at all.
    EXPECT_EQ(damage.find("trace 13"), std::string::npos) << damage;
}

// After an open dropped a record it could not use, the record survives only in the copy
// kept aside; the check names it.
TEST(DbSurvey, TracesLostAtAnOpenAreNamedFromTheCopyKeptAside) {
    wxtest::TempDir dir;
    Folder f(dir.path());
    f.addTrace(10, u"\\\\M\\P\\V");
    f.addTrace(12, u"\\\\M\\P\\V'x");
    f.addPageFile(1, {{10, 1, 1, 1, T0, T0}, {12, 1, 1, 1, T0, T0}});
    f.write();
    {
        // A writable open of the real engine. It cannot take the name with the apostrophe, drops
        // trace 12 from the catalogue and first puts the old file aside, which keptAside reports.
        TDB db(dir.path(), false);
        ASSERT_EQ(db.open(), 1) << db.lastError();
        ASSERT_EQ(db.openReport().keptAside.size(), 1u);
        // Closed before the survey, since a folder that is open for writing is not examined.
        db.close(false);
    }
    FolderReport report;
    std::string error;
    ASSERT_TRUE(surveyFolder(dir.path(), report, error)) << error;
    const std::string notes = joined(report, Severity::Note);
    // The name of trace 12 has to come from the copy put aside, as the current catalogue no longer
    // holds it.
    EXPECT_NE(notes.find(" is a catalogue copy kept aside by an open that corrected it; not in the catalogue now: "
                         "trace 12 \\\\M\\P\\V'x (not a trace URL)"),
              std::string::npos)
        << notes;
    EXPECT_NE(notes.find("tdb.tdb.bad-"), std::string::npos) << notes;
}

// A trusted index replaces the page headers at the next open, so wherever the two disagree
// pages are lost or a slot that holds data is handed out again.
TEST(DbSurvey, TrustedIndexIsComparedWithThePageHeaders) {
    // change alters an index that is right in all points, so each case differs from a healthy one
    // in a single respect.
    struct Case {
        const char* what;
        std::function<void(TdxImage&)> change;
        const char* expected;  // empty: trusted and clean; "note:" prefix: not trusted
    };
    // In traces[0], trace 10, pages[0] is slot 0 and pages[1] is slot 2; the free list holds slot
    // 3 alone. A page given to the wrong place makes the index untrusted, which does no harm
    // because the headers are used instead. A page missing from an index that is otherwise
    // believed is damage.
    const Case cases[] = {
        {"as written at close", [](TdxImage&) {}, ""},
        {"a page listed under another number",
         [](TdxImage& x) { x.traces[0].metablocks[0].pages[1].pageNumber = 5; },
         "note:it gives thd00001.thd slot 2 (offset 8448) to page 5 of metablock 1 of trace key 10, "
         "but the slot's header says otherwise"},
        {"a page listed with other times",
         [](TdxImage& x) { x.traces[0].metablocks[0].pages[0].last += 1; },
         "note:it gives thd00001.thd slot 0 (offset 256) to page 1 of metablock 1 of trace key 10, "
         "but the slot's header says otherwise"},
        {"a page left out", [](TdxImage& x) { x.traces[0].metablocks[0].pages.pop_back(); },
         "slot 2 (offset 8448): holds page 2 of trace key 10, which tdx.tdx does not list; the "
         "next open loses it"},
        {"a used slot listed as free",
         [](TdxImage& x) {
             // Page 2 of trace 10 leaves the page list and its slot, at offset 8448 of file 1,
             // joins the free list. The index stays trusted, and so the slot could be handed out
             // over live data.
             x.traces[0].metablocks[0].pages.pop_back();
             x.freeList.push_back({1, 8448});
         },
         "slot 2 (offset 8448): tdx.tdx lists it as free, but it holds page 2 of trace key 10"},
        {"a slot beyond the used ones",
         [](TdxImage& x) {
             // The file has four slots in use, 0 to 3; slot 9 at 256 + 9 * 4096 = 37120 is not one
             // of them.
             x.freeList.push_back({1, static_cast<u32>(slotOffset(9))});
         },
         "note:it lists the slot at offset 37120 of page file key 1, which does not exist"},
        {"a slot listed twice", [](TdxImage& x) { x.freeList.push_back(x.freeList.back()); },
         "note:it lists the slot at offset 12544 of page file key 1 twice"},
        {"a stale stamp", [](TdxImage& x) { x.dbStamp ^= 1; },
         "note:the page files changed after it was written"},
        {"a trace count of another catalogue", [](TdxImage& x) { x.traces.pop_back(); },
         "note:it lists 1 traces and the catalogue 2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        wxtest::TempDir dir;
        Folder f(dir.path());
        f.addTrace(10, u"\\\\M\\P\\F\\O.V");
        f.addTrace(11, u"\\\\M\\P\\W");
        f.addPageFile(1, {
                             {10, 1, 1, 3, T0, T0 + 100},
                             {11, 1, 1, 2, T0 + 10, T0 + 20},
                             {10, 1, 2, 1, T0 + 200, T0 + 300},
                             {0, 0, 0, 0, 0, 0},
                         });
        f.write();
        // After write(), since the stamp comes from the files on disk. Changing the image touches
        // no page file, so the stamp stays right except in the case that alters it.
        TdxImage image = f.cleanIndex();
        c.change(image);
        f.writeIndex(image);
        FolderReport report;
        std::string error;
        ASSERT_TRUE(surveyFolder(dir.path(), report, error)) << error;
        const std::string expected = c.expected;
        if (expected.empty()) {
            // The clean index is the control: without it, an examination that rejected each index
            // would pass all the "note:" cases.
            EXPECT_TRUE(report.index.trusted) << report.index.why;
            EXPECT_FALSE(report.damaged()) << joined(report, Severity::Damage);
        } else if (expected.rfind("note:", 0) == 0) {
            EXPECT_FALSE(report.index.trusted);
            // Drops the five characters of "note:", which only steer this test and are not in the
            // message.
            EXPECT_NE(report.index.why.find(expected.substr(5)), std::string::npos)
                << report.index.why;
        } else {
            EXPECT_TRUE(report.index.trusted);
            EXPECT_NE(joined(report, Severity::Damage).find(expected), std::string::npos)
                << joined(report, Severity::Damage);
        }
    }
}

// Whatever the files hold, the examination ends with a report: bytes of every file of a
// healthy folder (with an index) are overwritten at random, and all four commands run.
TEST(DbSurvey, RandomDamageNeverStopsTheExamination) {
    // A fixed seed, so a failing round comes back the same on the next run.
    std::mt19937 rng(4242);
    const char* names[] = {"tdb.tdb", "tdb.bak", "thd00001.thd", "tdx.tdx"};
    for (int round = 0; round < 16; ++round) {
        wxtest::TempDir dir;
        Folder f(dir.path());
        buildStandard(f);
        // Written before the damage, so the index is one of the files that get overwritten.
        f.writeIndex(f.cleanIndex());
        for (const char* name : names) {
            std::string data = wxtest::readFile(dir.file(name));
            // Mostly the heads of files and slots, where the structure is.
            for (int k = 0; k < 12 && !data.empty(); ++k) {
                // About half the bytes land in the first 400, the rest within five page sizes, and
                // never beyond the file. The index and the catalogue can be far shorter than that.
                const std::size_t limit =
                    std::min<std::size_t>(data.size(), rng() % 2 ? 400 : 5 * PAGE_SIZE);
                data[rng() % limit] = static_cast<char>(rng());
            }
            // One file in five is also cut, to any length from 0 to its present size.
            if (rng() % 5 == 0) data.resize(rng() % (data.size() + 1));
            wxtest::writeFile(dir.file(name), data);
        }
        std::string out, err;
        for (const char* command : {"traces", "metablocks", "pages", "check"}) {
            const int rc = run({command, dir.path()}, out, err);
            // Exit code 1 may come from check alone. A 2 would mean that the folder was refused,
            // which spoiled contents must not cause.
            EXPECT_TRUE(rc == 0 || (rc == 1 && std::string(command) == "check"))
                << command << " " << rc << err;
        }
    }
}

TEST(DbSurvey, CommandLineErrors) {
    wxtest::TempDir dir;
    std::string out, err;
    // Bad calls end with 2 and explain themselves on the error stream; asking for help is no
    // error, ends with 0 and uses the normal output.
    EXPECT_EQ(run({}, out, err), 2);
    EXPECT_NE(err.find("usage: tdbadmin COMMAND FOLDER"), std::string::npos);
    EXPECT_EQ(run({"--help"}, out, err), 0);
    EXPECT_NE(out.find("usage"), std::string::npos);
    EXPECT_EQ(run({"repair", dir.path()}, out, err), 2);
    EXPECT_NE(err.find("unknown command \"repair\""), std::string::npos);
    EXPECT_EQ(run({"check", dir.file("none")}, out, err), 2);
    EXPECT_NE(err.find("it does not exist"), std::string::npos) << err;
    wxtest::writeFile(dir.file("plain"), "x");
    EXPECT_EQ(run({"check", dir.file("plain")}, out, err), 2);
    EXPECT_NE(err.find("is not a folder"), std::string::npos) << err;
    // The folder exists but holds only the file "plain", so nothing marks it as a database. This
    // is told apart from a database whose catalogue is lost, which is damage and exit code 1.
    EXPECT_EQ(run({"check", dir.path()}, out, err), 2);
    EXPECT_NE(err.find("is not a database folder"), std::string::npos) << err;
}

TEST(DbSurvey, RefusesAFolderThatIsOpenForWriting) {
    wxtest::TempDir dir;
    Folder f(dir.path());
    buildStandard(f);
    FolderLock writer;
    // The lock that a writing engine takes, held here without an engine, so the refusal can come
    // from the lock alone.
    ASSERT_TRUE(writer.acquire(dir.path(), false)) << writer.error();
    std::string out, err;
    EXPECT_EQ(run({"check", dir.path()}, out, err), 2);
    EXPECT_NE(err.find("cannot examine " + dir.path()), std::string::npos) << err;
    writer.release();
    // The same folder is accepted once the lock is gone.
    EXPECT_EQ(run({"check", dir.path()}, out, err), 0) << out << err;
}

// Folders as the storage engine leaves them: after a clean close, while open, and after the
// process died without closing.
TEST(DbSurvey, FoldersWrittenByTheEngine) {
    wxtest::TempDir dir;
    const std::string folder = dir.file("db");
    storagetest::RecordWriter writer(40);
    {
        // The inner block ends the life of db before the folder is surveyed.
        TDB db(folder, false);
        ASSERT_EQ(db.open(), 1) << db.lastError();
        u8 created = 0;
        Thread* a = db.openThread(u"\\\\M\\P\\F\\O.A", true, created);
        Thread* b = db.openThread(u"\\\\M\\P\\B", true, created);
        ASSERT_TRUE(a && b);
        // The times rise by one unit per record. Trace A gets enough records to fill several
        // pages, B stays within one.
        for (int i = 0; i < 100; ++i) writer.append(*a, T0 + i);
        for (int i = 0; i < 5; ++i) writer.append(*b, T0 + i);

        std::string out, err;
        // Still inside the block, with the engine holding the folder: exit code 2, not a report on
        // files that may change meanwhile.
        EXPECT_EQ(run({"check", folder}, out, err), 2) << "an open database is not examined";
        EXPECT_NE(err.find("cannot examine"), std::string::npos) << err;
        db.close(false);
    }
    FolderReport report;
    std::string error;
    ASSERT_TRUE(surveyFolder(folder, report, error)) << error;
    EXPECT_FALSE(report.damaged()) << joined(report, Severity::Damage);
    // A clean close leaves an index whose stamp fits the page files. The survey trusts it, and the
    // trial open of the engine takes its page lists from it too.
    EXPECT_TRUE(report.index.trusted) << report.index.why;
    EXPECT_TRUE(report.engine.opened) << report.engine.error;
    EXPECT_TRUE(report.engine.fromIndex);
    EXPECT_EQ(report.engine.traces, 2u);
    std::string out, err;
    ASSERT_EQ(run({"traces", folder}, out, err), 0) << err;
    EXPECT_NE(out.find("\\\\M\\P\\F\\O.A  lifespan for ever  metablocks 1  pages 3  records 100"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("\\\\M\\P\\B  lifespan for ever  metablocks 1  pages 1  records 5"),
              std::string::npos)
        << out;

    {
        TDB db(folder, false);
        ASSERT_EQ(db.open(), 1) << db.lastError();
        Thread* b = db.findThread(u"\\\\M\\P\\B");
        ASSERT_TRUE(b);
        MetablockIdentity id;
        id.assign(newGuid(), 0, 0);
        // A new run of the trace: its records go into a metablock with an identity of its own, the
        // second one of B.
        b->newMetablock(id);
        writer.append(*b, T0 + 1000);
        // The flush brings the new page to disk, so that abandon loses the clean close but not the
        // record.
        db.flush(true);
        db.abandon();  // the process dies without closing
    }
    ASSERT_TRUE(surveyFolder(folder, report, error)) << error;
    EXPECT_FALSE(report.damaged()) << joined(report, Severity::Damage);
    // The second writable open invalidated the index and never got to write a new one, so the
    // pages are now found through their headers.
    EXPECT_FALSE(report.index.trusted);
    EXPECT_NE(report.index.why.find("invalidated by a writable open"), std::string::npos)
        << report.index.why;
    ASSERT_EQ(run({"traces", folder}, out, err), 0) << err;
    // The new run's identity reaches the catalogue only with a later change of it; its page
    // is found all the same, and recovery enters the run.
    EXPECT_NE(out.find("\\\\M\\P\\B  lifespan for ever  metablocks 1  pages 2  records 6"),
              std::string::npos)
        << out;
    // The page of the new run names metablock 2, still unknown to the catalogue. That is expected
    // after a kill and must remain a note.
    EXPECT_NE(joined(report, Severity::Note)
                  .find("1 pages of metablock 2, which the catalogue does not list yet"),
              std::string::npos);
}

}  // namespace

namespace {

// A folder whose latest changes are only in the catalogue journal (the server was killed):
// the tool shows them applied, as the next open applies them, finds no damage in the pages of
// the traces the journal made, and leaves every file as it was.
TEST(DbSurvey, AFolderWithACatalogueJournalIsShownAsTheNextOpenSeesIt) {
    wxtest::TempDir dir;
    const std::string folder = dir.path() + "/db";
    {
        // An engine-made folder, because the journal has to be the one the engine writes.
        TDB db(folder, false);
        ASSERT_EQ(db.open(), 1) << db.lastError();
        storagetest::RecordWriter writer;
        u8 created;
        for (const char16_t* name : {u"\\\\M\\P.A", u"\\\\M\\P.B", u"\\\\M\\P.C"}) {
            Thread* t = db.openThread(name, true, created);
            ASSERT_TRUE(t);
            writer.append(*t, T0);
        }
        db.flush(true);  // A, B and C in both copies
        // From here on the changes are one rename, one deletion and one creation, the three that
        // check has to count. None of them is flushed to the catalogue files.
        ASSERT_EQ(db.renameThreads(u"\\\\M\\P.A", u"\\\\M\\P.Z"), S_OK);
        ASSERT_TRUE(db.deleteTrace(u"\\\\M\\P.B"));
        Thread* d = db.openThread(u"\\\\M\\Q.D", true, created);
        ASSERT_TRUE(d);
        writer.append(*d, T0);
        // Puts the page of the new trace on disk without writing the catalogue. Its trace is then
        // known from the journal alone, and a tool that ignored the journal would take the page
        // for one of an unknown trace.
        ASSERT_TRUE(db.syncPages());
        db.abandon();
    }
    // Read after abandon and before the first look, as the state that must still be there at the
    // end.
    const std::string journal = wxtest::readFile(folder + "/tdb.jnl");
    const std::string tdb = wxtest::readFile(folder + "/tdb.tdb");
    std::string out, err;
    ASSERT_EQ(run({"traces", folder}, out, err), 0) << err;
    // Three traces again: A, B and C, less the deleted B, plus the new D, with A now called Z.
    EXPECT_NE(out.find("catalogue tdb.tdb with tdb.jnl: version 3, 3 traces"), std::string::npos) << out;
    // The space after each name ends it, so a longer name that begins the same would not match.
    for (const char* name : {"\\\\M\\P.Z ", "\\\\M\\P.C ", "\\\\M\\Q.D "}) EXPECT_NE(out.find(name), std::string::npos) << out;
    EXPECT_EQ(out.find("\\\\M\\P.B "), std::string::npos) << out;
    ASSERT_EQ(run({"check", folder}, out, err), 0) << out;
    EXPECT_NE(out.find("tdb.jnl holds 3 change(s) made since the catalogue was last written (1 created, 1 renamed, "
                       "1 deleted)"),
              std::string::npos)
        << out;
    EXPECT_EQ(wxtest::readFile(folder + "/tdb.jnl"), journal);
    EXPECT_EQ(wxtest::readFile(folder + "/tdb.tdb"), tdb);
}

}  // namespace
