/*
 * Examines a database folder and reports what is damaged or merely worth knowing. surveyFolder
 * locks the folder and runs the Examiner's steps in a fixed order: catalogue copies with their
 * journal, page files, the slots against the catalogue, the page index against the slots, and last
 * the storage engine's own open. The steps share one FolderReport, and later ones use the trace
 * tables and slot lists that earlier ones filled. The print functions only read that report, and
 * runAdmin picks one by command and turns the outcome into an exit code.
 */
#include "tools/db_survey.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <iterator>
#include <ostream>
#include <set>
#include <sstream>
#include <tuple>

#include "core/little_endian.h"
#include "platform/os/nocase.h"
#include "platform/os/utf8.h"
#include "storage/catalogue_file.h"
#include "storage/catalogue_journal.h"
#include "storage/chunk.h"
#include "storage/db.h"
#include "storage/disk_io.h"
#include "storage/folder_lock.h"
#include "storage/name_tree.h"
#include "storage/page_file.h"
#include "storage/page_manager.h"

namespace dbadmin {

using namespace quorlan;

namespace {

// The name must be longer than the tail, so a file called just ".thd" does not count as a page
// file.
bool endsWithNoCase(const std::string& s, const char* tail) {
    const std::size_t n = std::char_traits<char>::length(tail);
    return s.size() > n && nocase::equal(s.substr(s.size() - n).c_str(), tail);
}

std::string joinPath(const std::string& dir, const std::string& name) {
    return dir + "/" + name;
}

std::string slotName(const PageFileInfo& f, const SlotInfo& s) {
    return f.name + " slot " + std::to_string(s.index) + " (offset " + std::to_string(s.offset) +
           ")";
}

std::string traceName(const DBPoint& p) {
    return "trace " + std::to_string(p.key) + " " + toUtf8(p.name);
}

// The first three fields are stored little-endian and are turned round for printing, while the
// last eight bytes are printed in stored order. Bytes 78 56 34 12 at the start come out as
// 12345678.
std::string guidText(const Guid& g) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x",
                  le::get32(g.data()), le::get16(g.data() + 4), le::get16(g.data() + 6), g[8], g[9],
                  g[10], g[11], g[12], g[13], g[14], g[15]);
    return buf;
}

// A lifespan holds only when its flag is set and the value is not 0; otherwise the trace is kept
// for ever. 864000000000 is a day in 100 ns units, so 6048000000000 prints as "7 days".
std::string lifespanText(const DBPoint& p) {
    if (!(p.flags & DBPOINT_FLAG_LIFESPAN) || p.lifespan == 0) return "for ever";
    const double days = static_cast<double>(p.lifespan) / 864000000000.0;
    std::ostringstream s;
    s.precision(4);
    s << days << " days";
    return s.str();
}

// Collects the findings of one folder. traces_ and crcs_ hold bare pointers to the records of
// r_.catalogue, so those records must stay in place once checkCatalogue has returned.
class Examiner {
public:
    Examiner(FolderReport& r) : r_(r) {}

    void damage(const std::string& text) { r_.findings.push_back({Severity::Damage, text}); }
    void note(const std::string& text) { r_.findings.push_back({Severity::Note, text}); }

    // Fills copy from one catalogue file. A missing file, or a folder of that name, leaves it at
    // present = false. The reader hands over records one by one and each is kept, so a file that
    // breaks off in the middle still yields those before the break.
    void readCopy(CatalogueCopy& copy, const std::string& name) {
        copy.name = name;
        const std::string path = joinPath(r_.dir, name);
        DiskStat st;
        copy.present = diskIo().stat(path, st) == 0 && !st.isDirectory;
        if (!copy.present) return;
        CatalogueFile file(r_.dir, true, nullptr, {});
        copy.result = file.readTdbFile(path, [&](std::unique_ptr<DBPoint>& record) {
            copy.records.push_back(std::move(record));
            return true;
        });
        copy.fileVersion = file.fileVersion;
        copy.earliestVersion = file.earliestVersion;
        copy.listed = file.threadCount;
        copy.nextThreadKey = file.nextThreadKey;
    }

    // What is wrong with one copy; empty when it reads whole.
    static std::string copyProblem(const CatalogueCopy& c) {
        // The order of the tests matters: a missing file has no result to judge, and a file of a
        // later version must not be called damaged because its records were not read. Last comes
        // the count: 7 records where the header lists 10 gives "7 of its 10".
        if (!c.present) return c.name + " is missing";
        if (c.result < 0)
            return c.name + " is of a later version (file version " +
                   std::to_string(c.fileVersion) + ", readable from version " +
                   std::to_string(c.earliestVersion) + "); this version cannot read it";
        if (c.result == 0 && c.records.empty() && c.listed == 0)
            return c.name + " is empty or its header is damaged";
        if (c.result == 0 || c.records.size() < c.listed)
            return c.name + " is damaged: " + std::to_string(c.records.size()) + " of its " +
                   std::to_string(c.listed) + " trace records could be read";
        return {};
    }

    // Chooses the catalogue the rest of the survey works with and fills traces_ and crcs_. It must
    // run first, as without those tables each owned slot would look like one without a trace.
    void checkCatalogue() {
        readCopy(r_.tdb, "tdb.tdb");
        readCopy(r_.bak, "tdb.bak");
        // Both copies are judged here, before applyJournal moves the records out of the chosen one
        // and leaves it empty.
        const std::string tdbProblem = copyProblem(r_.tdb);
        const std::string bakProblem = copyProblem(r_.bak);
        // The open reads "tdb.tdb" and turns to "tdb.bak" only when the first gives nothing.
        if (r_.tdb.result == 1) {
            r_.catalogue = &r_.tdb;
        } else if (r_.bak.result == 1) {
            // A whole tdb.bak goes before a partly read tdb.tdb; the two branches below settle for
            // the records of a broken copy when neither is whole.
            r_.catalogue = &r_.bak;
        } else if (!r_.tdb.records.empty()) {
            r_.catalogue = &r_.tdb;
        } else if (!r_.bak.records.empty()) {
            r_.catalogue = &r_.bak;
        }
        if (!tdbProblem.empty()) {
            std::string text = tdbProblem;
            if (r_.catalogue == &r_.bak)
                text += "; tdb.bak is readable and the next writable open restores it";
            damage(text);
        }
        if (!bakProblem.empty()) {
            std::string text = bakProblem;
            if (r_.catalogue == &r_.tdb && r_.tdb.result == 1) text += "; tdb.tdb is readable";
            damage(text);
        }
        // With no catalogue the trace tables stay empty and the journal is not looked at, since
        // its entries are changes to a catalogue. If both files are absent, the two "is missing"
        // findings above already say so.
        if (!r_.catalogue) {
            if (r_.tdb.present || r_.bak.present)
                damage("no copy of the catalogue can be read: every trace name is lost");
            return;
        }
        // Two whole copies that differ lose nothing, which makes this a note. The comparison has
        // to come before the journal is applied, as that step empties one of them.
        if (r_.tdb.result == 1 && r_.bak.result == 1 && !sameTraces(r_.tdb, r_.bak))
            note(
                "tdb.tdb and tdb.bak list different traces (a rewrite of both copies was "
                "interrupted); the open reads tdb.tdb, and tdb.bak follows with the next change "
                "of the catalogue");

        // From here on r_.catalogue may point to the view with the journal applied instead of to a
        // file's copy.
        applyJournal();

        // Place every trace in a name tree as the open does.
        RootNode root;
        std::set<Node*> placed;
        std::map<u32, const DBPoint*> seenKeys;
        for (const auto& rec : r_.catalogue->records) {
            const DBPoint& p = *rec;
            // The first record of a key is kept and later ones are reported and skipped, so
            // traces_ has one trace for a key.
            if (seenKeys.count(p.key)) {
                damage(traceName(p) + ": the key is listed twice in " + r_.catalogue->name +
                       " (also by " + toUtf8(seenKeys[p.key]->name) + ")");
                continue;
            }
            seenKeys[p.key] = &p;
            Node* node = root.findOrCreateNode(p.name.c_str());
            if (!node || !node->isLeaf()) {
                damage(traceName(p) +
                       ": the name is not a trace URL; the next open drops the trace");
                continue;
            }
            // The tree gives back the node it already has when a name comes a second time, so a
            // failed insert means that two traces share one name.
            if (!placed.insert(node).second) {
                damage(traceName(p) +
                       ": another trace has the same name (ignoring case); only one of them can be "
                       "reached");
                continue;
            }
            traces_[p.key] = &p;
            // Gathered as a list because two names can have the same CRC; checkSlots uses the CRC
            // to find an owner only when the list has one entry.
            crcs_[p.nameCrc].push_back(&p);
        }
    }

    // The changes of "tdb.jnl" over the catalogue, by the rules of the open's replay: each
    // entry sets one key's state, and a name held by another trace is passed over.
    void applyJournal() {
        // The catalogue must have been chosen already: r_.catalogue is used below without a test
        // for null.
        JournalScan scan;
        const int r = readJournal(r_.dir, nullptr, scan);
        r_.journalPresent = scan.present;
        if (!scan.present) return;
        // Without a valid header no entry can be relied on, so the catalogue stays as the file
        // gave it.
        if (r != 0 || !scan.headerValid) {
            damage(std::string(JOURNAL_NAME) + (r != 0 ? " cannot be read" : " has a damaged header") +
                   ": the traces created, renamed or deleted since the catalogue was last written are lost "
                   "at the next open");
            return;
        }
        // Damaged entries are counted and reported, and the entries that could be read are still
        // applied below.
        if (scan.damagedEntries)
            damage(std::to_string(scan.damagedEntries) + " entries of " + JOURNAL_NAME +
                   " are damaged; the changes they held are lost at the next open");
        // A torn tail is a note, unlike a damaged entry, because the change it held was never
        // confirmed to anyone.
        if (scan.tornTail())
            note(std::string(JOURNAL_NAME) +
                 " ends inside an entry: an append cut short by a crash, never acknowledged; the next open "
                 "drops it");
        // The view lives in the report, so the pointer set at the end stays valid after this
        // method returns.
        CatalogueCopy& view = r_.withJournal;
        view = CatalogueCopy{};
        view.name = r_.catalogue->name + " with " + JOURNAL_NAME;
        view.present = true;
        view.result = r_.catalogue->result;
        view.fileVersion = r_.catalogue->fileVersion;
        view.earliestVersion = r_.catalogue->earliestVersion;
        view.nextThreadKey = r_.catalogue->nextThreadKey;
        // The records move into the view; the copy itself was judged above.
        auto& source = const_cast<CatalogueCopy*>(r_.catalogue)->records;
        // Ordered by key, which also puts the view's records in ascending key order. When a key
        // occurs twice the first record stays.
        std::map<u32, std::unique_ptr<DBPoint>> byKey;
        for (auto& rec : source)
            if (!byKey.count(rec->key)) byKey.emplace(rec->key, std::move(rec));
        // The moved-from pointers are null, and a later loop over this copy would dereference
        // them.
        source.clear();
        // Lowers A to Z only and leaves other letters alone: "Pump" and "PUMP" fold to the same
        // key, while two spellings that differ in an accented capital stay apart.
        auto fold = [](const std::u16string& n) {
            std::u16string f = n;
            for (char16_t& c : f)
                if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
            return f;
        };
        std::map<std::u16string, u32> byName;
        for (const auto& [key, rec] : byKey) byName.emplace(fold(rec->name), key);
        auto rename = [&](u32 key, const std::u16string& name) {
            auto held = byName.find(fold(name));
            // A name held by another trace is left alone. When the holder is the trace itself the
            // rename goes on, so "pump" can become "Pump".
            if (held != byName.end() && held->second != key) return;
            DBPoint& p = *byKey[key];
            // The old name goes out before the new one goes in. In a rename that changes only the
            // case both fold to the same key, and the other order would delete the entry just
            // made.
            byName.erase(fold(p.name));
            p.name = name;
            byName[fold(name)] = key;
        };
        u32 created = 0, renamed = 0, deleted = 0;
        for (JournalEntry& e : scan.entries) {
            // Keeps the next key above those the journal mentions, deleted ones included: an entry
            // for key 10 makes it 11. After 0xFFFFFFFF it goes to 1, because 0 in a page header
            // marks a slot without an owner.
            if (e.key >= view.nextThreadKey) view.nextThreadKey = e.key + 1 == 0 ? 1 : e.key + 1;
            const bool held = byKey.count(e.key) != 0;
            if (e.kind == JOURNAL_CREATE) {
                // The three counters count the entries read, also those that change nothing
                // because the name is taken or the key is unknown.
                ++created;
                if (held) {
                    // A create for a key that exists only sets its name, so an entry whose trace
                    // is already in the catalogue does no harm.
                    rename(e.key, e.record->name);
                } else if (!byName.count(fold(e.record->name))) {
                    // The name has to be entered before the next line moves the record away.
                    byName[fold(e.record->name)] = e.key;
                    byKey.emplace(e.key, std::move(e.record));
                }
            } else if (e.kind == JOURNAL_RENAME) {
                ++renamed;
                if (held) rename(e.key, e.name);
            } else if (e.kind == JOURNAL_DELETE) {
                ++deleted;
                if (held) {
                    // Done first, because the name is read from the record that the next line
                    // destroys.
                    byName.erase(fold(byKey[e.key]->name));
                    byKey.erase(e.key);
                }
            }
        }
        for (auto& [key, rec] : byKey) view.records.push_back(std::move(rec));
        // Set to the number of records so that the view does not look like a copy with records
        // missing.
        view.listed = static_cast<u32>(view.records.size());
        r_.catalogue = &view;
        note(std::string(JOURNAL_NAME) + " holds " + std::to_string(scan.entries.size()) +
             " change(s) made since the catalogue was last written (" + std::to_string(created) + " created, " +
             std::to_string(renamed) + " renamed, " + std::to_string(deleted) +
             " deleted); they are shown applied, as the next open applies them, and the next writable open "
             "writes them into both copies");
    }

    // Copies an open kept aside before it rewrote a catalogue it had to correct: the traces
    // they list that the catalogue no longer does were lost at that open.
    void checkKeptAside() {
        // Needs traces_ and so runs after checkCatalogue. Names are sorted because a folder
        // listing has no promised order and the report should come out the same on a second run.
        std::vector<std::string> names;
        diskIo().listFolder(r_.dir, names);
        std::sort(names.begin(), names.end());
        for (const std::string& n : names) {
            if (n.rfind("tdb.tdb.bad-", 0) != 0 && n.rfind("tdb.bak.bad-", 0) != 0) continue;
            CatalogueCopy copy;
            readCopy(copy, n);
            std::vector<std::string> lost;
            for (const auto& rec : copy.records) {
                // Compared by key, so a trace that was renamed since does not count as lost.
                if (traces_.count(rec->key)) continue;
                // A fresh tree for each name tests its form alone; in a shared tree, names met
                // earlier could affect the result.
                RootNode root;
                Node* node = root.findOrCreateNode(rec->name.c_str());
                lost.push_back(traceName(*rec) + (node && node->isLeaf() ? "" : " (not a trace URL)"));
            }
            std::string text = n + " is a catalogue copy kept aside by an open that corrected it";
            // The test also keeps the unsigned difference from wrapping when more records than
            // listed were read.
            if (copy.records.size() < copy.listed)
                text += "; " + std::to_string(copy.listed - copy.records.size()) + " of its " +
                        std::to_string(copy.listed) + " trace records were damaged";
            for (std::size_t i = 0; i < lost.size(); ++i)
                text += (i == 0 ? "; not in the catalogue now: " : ", ") + lost[i];
            note(text);
        }
    }

    // Compares position by position, so the same traces in another order count as different. Only
    // key and name are compared; lifespans and metablocks may differ.
    static bool sameTraces(const CatalogueCopy& a, const CatalogueCopy& b) {
        if (a.records.size() != b.records.size()) return false;
        for (std::size_t i = 0; i < a.records.size(); ++i) {
            if (a.records[i]->key != b.records[i]->key || a.records[i]->name != b.records[i]->name)
                return false;
        }
        return true;
    }

    // Reads the slots in use and sorts them into unwritten, damaged, free and owned. Each slot
    // read adds one entry, a failed read too, so slots[i] is slot i; slotAt depends on that.
    void readSlots(PageFile& file, PageFileInfo& info) {
        if (!file.ensureOpen()) {
            damage(info.name +
                   ": cannot be read; the next open frees nothing and deletes no trace");
            return;
        }
        std::vector<u8> buf(PAGE_SIZE);
        for (u32 i = 0; i < info.pagesUsed; ++i) {
            SlotInfo s;
            s.index = i;
            s.offset = file.firstPageOffset() + i * file.pageSize();
            if (!file.readPage(buf.data(), s.offset, PAGE_SIZE)) {
                s.state = SlotInfo::Damaged;
                info.slots.push_back(s);
                continue;
            }
            // The length field has 32 bits in the page but 16 in SlotInfo. Clamping turns a
            // damaged 70000 into 65535, where plain narrowing would give 4464 and could pass for a
            // real length.
            s.chunkLength = static_cast<u16>(std::min<u32>(le::get32(buf.data() + 8), 0xFFFF));
            if (std::all_of(buf.begin(), buf.begin() + PAGE_RECORDS_OFFSET,
                            [](u8 b) { return b == 0; })) {
                // Tested before the validity check, so that a slot handed out but never written is
                // not reported as damaged.
                s.state = SlotInfo::Unwritten;
            } else if (!isValidPageChunk(buf.data())) {
                s.state = SlotInfo::Damaged;
            } else {
                s.header = PageHeader::decode(buf.data() + CHUNK_HEADER_SIZE);
                // A valid page is free when either key is 0; it takes both to name an owner.
                s.state = (s.header.traceKey == 0 || s.header.metablockKey == 0) ? SlotInfo::Free
                                                                                 : SlotInfo::Owned;
                walkRecords(buf, s);
            }
            info.slots.push_back(s);
        }
        file.close();
    }

    // Adds up record lengths to find where the records end. With records of 23 and 15 bytes
    // recordEnd is PAGE_RECORDS_OFFSET + 38. When the walk stops at a bad record, recordEnd is the
    // end of the last good one and recordsDamaged is set.
    static void walkRecords(const std::vector<u8>& buf, SlotInfo& s) {
        u32 off = PAGE_RECORDS_OFFSET;
        for (u16 i = 0; i < s.header.recordCount; ++i) {
            if (off + RECORD_HEADER_SIZE > PAGE_SIZE) {
                s.recordsDamaged = true;
                break;
            }
            const u16 len = le::get16(buf.data() + off + RECORD_LENGTH_OFFSET);
            // A length below the header size could keep the walk on the same bytes, and one past
            // the page would count data that is not there.
            if (len < RECORD_HEADER_SIZE || off + len > PAGE_SIZE) {
                s.recordsDamaged = true;
                break;
            }
            off += len;
        }
        s.recordEnd = static_cast<u16>(off);
    }

    void checkPageFiles() {
        std::vector<std::string> names;
        diskIo().listFolder(r_.dir, names);
        // The order decides which of two files with the same key counts as the first, so it must
        // not depend on the folder listing.
        std::sort(names.begin(), names.end());
        std::map<u32, std::string> keys;
        for (const std::string& name : names) {
            if (endsWithNoCase(name, ".cor")) {
                r_.setAside.push_back(name);
                note(name + " was set aside as damaged by an earlier open; its pages are not read");
                continue;
            }
            if (!endsWithNoCase(name, ".thd")) continue;
            DiskStat st;
            if (diskIo().stat(joinPath(r_.dir, name), st) != 0 || st.isDirectory) continue;
            PageFileInfo info;
            info.name = name;
            info.size = st.size;
            // Judged by size before the file is opened, so that an unfinished creation gets a note
            // and not the wrong-length finding below.
            if (st.size <= 255) {
                note(name + " (" + std::to_string(st.size) +
                     " bytes) is left over from a page file creation that never finished; the next "
                     "writable open "
                     "deletes it");
                r_.pageFiles.push_back(std::move(info));
                continue;
            }
            PageFile file(r_.dir, name, true, 0);
            // The file goes into the report even when it cannot be used, but without slots, so the
            // checks over slots pass it by and printPages can still name it.
            info.usable = file.open();
            if (!info.usable) {
                if (st.size != PAGE_FILE_LENGTH)
                    damage(name + " has the wrong length " + std::to_string(st.size) +
                           " (a page file has " + std::to_string(PAGE_FILE_LENGTH) +
                           " bytes); the next writable open sets it aside and its pages are lost");
                else
                    damage(name +
                           " has a damaged header or one of a later version; it is not used and "
                           "its pages "
                           "are not read");
                r_.pageFiles.push_back(std::move(info));
                continue;
            }
            info.fileKey = file.fileKey();
            info.pagesUsed = file.pagesUsed();
            if (keys.count(info.fileKey)) {
                damage(name + " has the file key " + std::to_string(info.fileKey) + " of " +
                       keys[info.fileKey] + "; only the first is used");
                // Cleared so that fileByKey finds the first file of this key and not this one.
                info.usable = false;
                r_.pageFiles.push_back(std::move(info));
                continue;
            }
            keys[info.fileKey] = name;
            readSlots(file, info);
            r_.pageFiles.push_back(std::move(info));
        }
    }

    // Holds each owned slot against the catalogue and against the other slots. It needs the trace
    // tables from checkCatalogue and the slots from checkPageFiles, and fills pagesOf_ for the
    // last loop.
    void checkSlots() {
        std::map<std::tuple<u32, u32, u32>, std::string> numbers;  // (trace, metablock, page)
        std::map<std::pair<u32, u32>, u32> unlisted;               // (trace, metablock) -> pages
        // Filled in a pass of its own over the page files, since the pages of one metablock can
        // lie in several files and the highest number is not known until the last was seen.
        std::map<std::pair<u32, u32>, u32> livePage;  // (trace, metablock) -> highest page
        for (const PageFileInfo& f : r_.pageFiles)
            for (const SlotInfo& s : f.slots)
                if (s.state == SlotInfo::Owned) {
                    u32& top = livePage[{s.header.traceKey, s.header.metablockKey}];
                    top = std::max(top, s.header.pageNumber);
                }
        for (const PageFileInfo& f : r_.pageFiles) {
            u32 unwritten = 0;
            for (const SlotInfo& s : f.slots) {
                if (s.state == SlotInfo::Unwritten) ++unwritten;
                if (s.state == SlotInfo::Damaged)
                    damage(slotName(f, s) +
                           ": the page header is damaged; the next recovery frees the slot and its "
                           "records are lost");
                // Free, unwritten and damaged slots have no header that could be held against a
                // trace.
                if (s.state != SlotInfo::Owned) continue;
                const PageHeader& h = s.header;
                const std::string where = slotName(f, s);
                if (h.first < 0 || h.last < 0 || h.last < h.first)
                    damage(where +
                           ": its first and last times are out of order; recovery leaves the slot "
                           "unused");
                if (s.recordsDamaged)
                    damage(where + ": its " + std::to_string(h.recordCount) +
                           " records run past the page");
                else if (s.recordEnd != s.chunkLength) {
                    // Example: the length says 110 and the count leads to 133. On the highest page
                    // of its metablock this is one 23-byte record whose length update never came,
                    // and a note. On a lower page, or with the records ending below the length, it
                    // is damage.
                    const std::string text =
                        where + ": its record count " + std::to_string(h.recordCount) +
                        " ends the records at " + std::to_string(s.recordEnd) +
                        " but its used length is " + std::to_string(s.chunkLength);
                    // A writer stores the record, then the count, then the length, so only
                    // the page being written can be caught between the two.
                    if (s.recordEnd > s.chunkLength &&
                        h.pageNumber == livePage[{h.traceKey, h.metablockKey}])
                        note(text + " (an append was cut short; the record does not count)");
                    else
                        damage(text);
                }
                auto owner = traces_.find(h.traceKey);
                if (owner == traces_.end()) {
                    // An unknown key can still be matched through the CRC of the trace name, but
                    // only if a single trace has that CRC; with two candidates the owner would be
                    // a guess.
                    auto byCrc = crcs_.find(h.nameCrc);
                    if (byCrc != crcs_.end() && byCrc->second.size() == 1)
                        note(where + ": trace key " + std::to_string(h.traceKey) +
                             " is not in the catalogue, but the "
                             "name CRC is that of " +
                             traceName(*byCrc->second.front()) +
                             ", which the next recovery gives it to");
                    else
                        damage(where + ": belongs to trace key " + std::to_string(h.traceKey) +
                               ", which the catalogue does not list; its records have no owner");
                    // What follows needs the owner's record, so a slot without one ends here and
                    // is not counted in pagesOf_.
                    continue;
                }
                const DBPoint& p = *owner->second;
                // A CRC of 0 in the catalogue switches this comparison off.
                if (p.nameCrc != 0 && h.nameCrc != p.nameCrc)
                    damage(where + ": carries the name CRC " + std::to_string(h.nameCrc) + " but " +
                           traceName(p) + " has " + std::to_string(p.nameCrc));
                if (!p.metablockIndex || !p.metablockIndex->count(h.metablockKey))
                    ++unlisted[{h.traceKey, h.metablockKey}];
                auto key = std::make_tuple(h.traceKey, h.metablockKey, h.pageNumber);
                // emplace leaves the first place of a page number in the map, so the finding can
                // name both slots.
                auto [it, fresh] = numbers.emplace(key, where);
                if (!fresh)
                    damage(where + ": page " + std::to_string(h.pageNumber) + " of metablock " +
                           std::to_string(h.metablockKey) + " of " + traceName(p) + " is also in " +
                           it->second);
                ++pagesOf_[h.traceKey];
            }
            if (unwritten)
                note(f.name + ": " + std::to_string(unwritten) +
                     " slots were handed out but never written; the next recovery frees them");
        }
        // Counted per metablock first and reported once here, so a metablock with 500 such pages
        // gives one note. The lookup in traces_ finds its trace, because only slots with a known
        // owner were counted.
        for (const auto& [key, count] : unlisted)
            note(traceName(*traces_[key.first]) + ": " + std::to_string(count) +
                 " pages of metablock " + std::to_string(key.second) +
                 ", which the catalogue does not list yet (recovery enters it)");
        for (const auto& [key, p] : traces_) {
            if (!pagesOf_.count(key))
                note(traceName(*p) + " has no page in any page file; the next open removes it");
        }
    }

    // Skips unusable files, so an index entry for one of them is treated as pointing to no slot.
    const PageFileInfo* fileByKey(u32 key) const {
        for (const PageFileInfo& f : r_.pageFiles)
            if (f.usable && f.fileKey == key) return &f;
        return nullptr;
    }

    // Turns a file offset into a slot: PAGE_FILE_HEADER_AREA + 2 * PAGE_SIZE is slot 2. An offset
    // inside the header area, between two slots or past the last one in use gives null.
    static const SlotInfo* slotAt(const PageFileInfo& f, u32 offset) {
        if (offset < PAGE_FILE_HEADER_AREA || (offset - PAGE_FILE_HEADER_AREA) % PAGE_SIZE)
            return nullptr;
        const u32 i = (offset - PAGE_FILE_HEADER_AREA) / PAGE_SIZE;
        return i < f.slots.size() ? &f.slots[i] : nullptr;
    }

    // Decides whether the page index would be used. Its problems are notes, because the page lists
    // can be rebuilt from the page files; a disagreement becomes damage only once the index is
    // trusted.
    void checkIndex() {
        IndexInfo& x = r_.index;
        std::ifstream in(joinPath(r_.dir, "tdx.tdx"), std::ios::binary);
        x.present = static_cast<bool>(in);
        if (!x.present) {
            note("there is no tdx.tdx; the next open rebuilds the page lists from the page files");
            return;
        }
        std::vector<u8> bytes((std::istreambuf_iterator<char>(in)),
                              std::istreambuf_iterator<char>());
        x.decoded = decodeTdx(bytes.data(), bytes.size(), x.image, x.why);
        x.stamp = x.image.dbStamp;
        x.stampNow = PageManager(r_.dir, nullptr, true).dbStamp();
        if (!x.decoded) {
            note("tdx.tdx cannot be read (" + x.why +
                 "); the next open rebuilds the page lists from the page files");
            return;
        }
        // The tests run from cheap to costly and the first that fails supplies the reason. An
        // empty why at the end means that the index is accepted.
        if (x.stamp == 0) {
            x.why = "it was invalidated by a writable open that did not close";
        } else if (x.stamp != x.stampNow) {
            x.why = "the page files changed after it was written";
        } else if (x.image.traces.size() != traces_.size()) {
            x.why = "it lists " + std::to_string(x.image.traces.size()) +
                    " traces and the catalogue " + std::to_string(traces_.size());
        } else {
            x.why = validateIndex();
        }
        if (!x.why.empty()) {
            note("tdx.tdx is not trusted: " + x.why +
                 "; the next open rebuilds the page lists from the page files");
            return;
        }
        x.trusted = true;
        // Called only for an index that passed validateIndex, which proved that the slots it names
        // exist; the comparison uses them without a null test.
        compareIndexWithSlots();
    }

    // What makes the open refuse the index: a trace it does not know, a slot that does not
    // exist or one listed twice. Empty when none.
    std::string validateIndex() const {
        // Shared by the page lists and the free list, so a slot that is in both is refused as
        // listed twice.
        std::set<std::pair<u32, u32>> seen;
        auto slotProblem = [&](u32 fileKey, u32 offset) -> std::string {
            const PageFileInfo* f = fileByKey(fileKey);
            if (!f || !slotAt(*f, offset))
                return "it lists the slot at offset " + std::to_string(offset) +
                       " of page file key " + std::to_string(fileKey) + ", which does not exist";
            if (!seen.insert({fileKey, offset}).second)
                return "it lists the slot at offset " + std::to_string(offset) +
                       " of page file key " + std::to_string(fileKey) + " twice";
            return {};
        };
        for (const TdxTrace& t : r_.index.image.traces) {
            if (!traces_.count(t.key))
                return "it lists trace key " + std::to_string(t.key) + ", which has no trace";
            for (const TdxMetablock& m : t.metablocks)
                for (const TdxPageRecord& pr : m.pages) {
                    // A record without a file key or offset names no slot and is passed over.
                    if (pr.fileKey == 0 || pr.offset == 0) continue;
                    std::string why = slotProblem(pr.fileKey, pr.offset);
                    if (!why.empty()) return why;
                    // The open checks every record against the header of its slot.
                    const PageFileInfo* f = fileByKey(pr.fileKey);
                    const SlotInfo* s = slotAt(*f, pr.offset);
                    const PageHeader& h = s->header;
                    const bool agrees = s->state == SlotInfo::Owned && h.traceKey == t.key &&
                                        h.metablockKey == static_cast<u32>(m.metablockKey) &&
                                        h.pageNumber == pr.pageNumber && h.first == pr.first &&
                                        h.firstTie == pr.firstTie && h.last == pr.last;
                    if (!agrees)
                        return "it gives " + slotName(*f, *s) + " to page " + std::to_string(pr.pageNumber) +
                               " of metablock " + std::to_string(m.metablockKey) + " of trace key " +
                               std::to_string(t.key) + ", but the slot's header says otherwise";
                }
        }
        for (const TdxFreeRecord& fr : r_.index.image.freeList) {
            // The free list goes through the same slot test, but what the slot holds is not looked
            // at here; compareIndexWithSlots does that.
            if (fr.fileKey == 0) continue;
            std::string why = slotProblem(fr.fileKey, fr.offset);
            if (!why.empty()) return why;
        }
        return {};
    }

    // A trusted index is used instead of the page headers, so where the two disagree the
    // next open loses pages or hands out a slot that holds data.
    void compareIndexWithSlots() {
        // The pointers refer to slots inside r_.pageFiles, which no longer changes at this point,
        // so comparing addresses is enough to tell slots apart.
        std::set<const SlotInfo*> listed;
        for (const TdxTrace& t : r_.index.image.traces) {
            for (const TdxMetablock& m : t.metablocks)
                for (const TdxPageRecord& pr : m.pages) {
                    if (pr.fileKey == 0 || pr.offset == 0) continue;
                    const PageFileInfo* f = fileByKey(pr.fileKey);
                    const SlotInfo* s = slotAt(*f, pr.offset);
                    listed.insert(s);
                    const bool agrees =
                        s->state == SlotInfo::Owned && s->header.traceKey == t.key &&
                        s->header.metablockKey == static_cast<u32>(m.metablockKey) &&
                        s->header.pageNumber == pr.pageNumber;
                    if (!agrees)
                        damage(slotName(*f, *s) + ": tdx.tdx gives it to page " +
                               std::to_string(pr.pageNumber) + " of metablock " +
                               std::to_string(m.metablockKey) + " of " +
                               traceName(*traces_[t.key]) + ", but its header says otherwise");
                }
        }
        for (const TdxFreeRecord& fr : r_.index.image.freeList) {
            if (fr.fileKey == 0) continue;
            const PageFileInfo* f = fileByKey(fr.fileKey);
            const SlotInfo* s = slotAt(*f, fr.offset);
            listed.insert(s);
            // An owned slot on the free list is damage although its data is still whole, as the
            // next allocation may be given that slot.
            if (s->state == SlotInfo::Owned)
                damage(slotName(*f, *s) + ": tdx.tdx lists it as free, but it holds page " +
                       std::to_string(s->header.pageNumber) + " of trace key " +
                       std::to_string(s->header.traceKey) +
                       "; the next page allocation overwrites it");
        }
        // The reverse direction: a slot that holds a page but occurs in neither list would not be
        // missed by the loops above.
        for (const PageFileInfo& f : r_.pageFiles)
            for (const SlotInfo& s : f.slots)
                if (s.state == SlotInfo::Owned && !listed.count(&s))
                    damage(slotName(f, s) + ": holds page " + std::to_string(s.header.pageNumber) +
                           " of trace key " + std::to_string(s.header.traceKey) +
                           ", which tdx.tdx does not list; the next open loses it");
    }

    // The engine's own read-only open: what a server would find. It writes nothing.
    void checkEngineOpen() {
        // A failed open becomes a damage finding, so "check" then returns 1 even if the steps
        // before found nothing.
        EngineView& e = r_.engine;
        TDB db(r_.dir, true);
        if (!db.open()) {
            e.error = db.lastError();
            damage("the storage engine cannot open the folder: " + e.error);
            return;
        }
        e.opened = true;
        // Both values are taken while the database is open, before close ends the view.
        e.traces = db.threadsByKey().size();
        e.fromIndex = db.openReport().fromIndex;
        db.close(false);
    }

    FolderReport& r_;
    std::map<u32, const DBPoint*> traces_;
    std::map<u32, std::vector<const DBPoint*>> crcs_;
    std::map<u32, u32> pagesOf_;
};

}  // namespace

// Notes alone do not make a folder damaged.
bool FolderReport::damaged() const {
    return std::any_of(findings.begin(), findings.end(),
                       [](const Finding& f) { return f.severity == Severity::Damage; });
}

// The pointers lead into this report and are good while its pageFiles stay unchanged. Slots come
// in the order of the sorted file names, then by slot number, which need not be the order of page
// numbers.
std::vector<std::pair<const PageFileInfo*, const SlotInfo*>> FolderReport::slotsOf(
    u32 traceKey) const {
    std::vector<std::pair<const PageFileInfo*, const SlotInfo*>> out;
    for (const PageFileInfo& f : pageFiles)
        for (const SlotInfo& s : f.slots)
            if (s.state == SlotInfo::Owned && s.header.traceKey == traceKey)
                out.emplace_back(&f, &s);
    return out;
}

// Returns false only when the folder cannot be surveyed; a damaged database gives true, with the
// damage in report.findings. On false, report may be partly filled and error says why.
bool surveyFolder(const std::string& dirIn, FolderReport& report, std::string& error) {
    std::string dir = dirIn;
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    // A relative path is put behind the working directory: "data/db/" started in /srv becomes
    // "/srv/data/db". If getcwd fails, the path stays relative.
    if (!dir.empty() && dir[0] != '/') {
        char cwd[4096];
        if (getcwd(cwd, sizeof cwd)) dir = std::string(cwd) + "/" + dir;
    }
    report = FolderReport{};
    report.dir = dir;
    DiskStat st;
    if (diskIo().stat(dir, st) != 0) {
        error = "cannot open the database folder " + dir + ": it does not exist";
        return false;
    }
    if (!st.isDirectory) {
        error = dir + " is not a folder";
        return false;
    }
    // Declared before the Examiner and held to the end of the function, so the steps run under the
    // same lock.
    FolderLock lock;
    if (!lock.acquire(dir, true)) {
        error = "cannot examine " + dir + ": " + lock.error();
        return false;
    }
    Examiner x(report);
    // The order is fixed: the catalogue fills the trace tables that the kept-aside copies and the
    // slots are compared with, and the page files supply the slots that the slot and index checks
    // need.
    x.checkCatalogue();
    x.checkKeptAside();
    x.checkPageFiles();
    // Can be told only after the page files were listed, since a folder that lost both catalogue
    // copies but still has page files is a damaged database and gets surveyed.
    if (!report.tdb.present && !report.bak.present && report.pageFiles.empty()) {
        error = dir + " is not a database folder (it has no tdb.tdb, tdb.bak or page file)";
        return false;
    }
    x.checkSlots();
    x.checkIndex();
    x.checkEngineOpen();
    return true;
}

// Like a negative time in general, one before 1970 needs the rest made positive: half a second
// before the epoch gives secs 0 and rest -5000000, corrected to -1 and 5000000, and prints as
// 23:59:59.500. 0 means no time and prints as "-".
std::string formatFileTime(i64 ft) {
    if (ft == 0) return "-";
    constexpr i64 UNIX_EPOCH = 116444736000000000LL;
    const i64 units = ft - UNIX_EPOCH;
    i64 secs = units / 10000000;
    i64 rest = units % 10000000;
    if (rest < 0) {
        rest += 10000000;
        --secs;
    }
    std::time_t t = static_cast<std::time_t>(secs);
    std::tm tm{};
    if (!gmtime_r(&t, &tm)) return std::to_string(ft);
    char buf[48];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d.%03d UTC", tm.tm_year + 1900,
                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                  static_cast<int>(rest / 10000));
    return buf;
}

std::string toUtf8(const std::u16string& s) { return wxos::Utf16ToUtf8Shown(s); }

namespace {

void printCatalogueLine(const FolderReport& r, std::ostream& out) {
    if (!r.catalogue) {
        out << "catalogue: none readable\n";
        return;
    }
    const CatalogueCopy& c = *r.catalogue;
    out << "catalogue " << c.name << ": version " << c.fileVersion << ", " << c.records.size()
        << " traces, next key " << c.nextThreadKey << "\n";
}

// Totals over a set of pages that may come in any order.
struct PageSummary {
    u32 pages = 0;
    u32 records = 0;
    i64 first = 0;
    i64 last = 0;
    u32 lowest = 0;
    u32 highest = 0;
    void add(const SlotInfo& s) {
        // The zeros the fields start with are not real values, so the first page is taken as it
        // is; otherwise 0 would stay the lowest. This is why pages is raised after the four
        // comparisons.
        if (pages == 0 || s.header.first < first) first = s.header.first;
        if (pages == 0 || s.header.last > last) last = s.header.last;
        if (pages == 0 || s.header.pageNumber < lowest) lowest = s.header.pageNumber;
        if (pages == 0 || s.header.pageNumber > highest) highest = s.header.pageNumber;
        ++pages;
        records += s.header.recordCount;
    }
};

}  // namespace

void printTraces(const FolderReport& r, std::ostream& out) {
    printCatalogueLine(r, out);
    if (!r.catalogue) return;
    for (const auto& rec : r.catalogue->records) {
        PageSummary sum;
        // Scans the slots of the whole folder again for each trace. A trace without pages keeps
        // the zeros of the summary, and its times print as "-".
        for (const auto& [f, s] : r.slotsOf(rec->key)) sum.add(*s);
        out << "trace " << rec->key << " " << toUtf8(rec->name) << "  lifespan "
            << lifespanText(*rec) << "  metablocks "
            << (rec->metablockIndex ? rec->metablockIndex->size() : 0) << "  pages " << sum.pages
            << "  records " << sum.records << "  first " << formatFileTime(sum.first) << "  last "
            << formatFileTime(sum.last) << "\n";
    }
}

void printMetablocks(const FolderReport& r, std::ostream& out) {
    printCatalogueLine(r, out);
    if (!r.catalogue) return;
    for (const auto& rec : r.catalogue->records) {
        out << "trace " << rec->key << " " << toUtf8(rec->name) << "\n";
        std::map<u32, PageSummary> found;
        for (const auto& [f, s] : r.slotsOf(rec->key)) found[s->header.metablockKey].add(*s);
        // The union of the metablocks that the catalogue lists and those found in page headers, so
        // that one known to a single side is shown as well, in key order.
        std::set<u32> keys;
        if (rec->metablockIndex)
            for (const auto& [key, identity] : *rec->metablockIndex) keys.insert(key);
        for (const auto& [key, sum] : found) keys.insert(key);
        for (u32 key : keys) {
            out << "  metablock " << key;
            if (rec->metablockIndex && rec->metablockIndex->count(key)) {
                const MetablockIdentity& id = rec->metablockIndex->at(key);
                out << "  guid " << guidText(id.guid) << "  counter " << id.pageCounter
                    << (id.archived ? "  archived" : "");
            } else {
                out << "  (not in the catalogue)";
            }
            auto it = found.find(key);
            // A metablock from the catalogue without a slot has no entry in found, and there is no
            // range to print.
            if (it == found.end()) {
                out << "  no pages\n";
                continue;
            }
            const PageSummary& s = it->second;
            out << "  pages " << s.pages << " (numbers " << s.lowest << "-" << s.highest
                << ")  records " << s.records << "  first " << formatFileTime(s.first) << "  last "
                << formatFileTime(s.last) << "\n";
        }
    }
}

void printPages(const FolderReport& r, std::ostream& out) {
    for (const PageFileInfo& f : r.pageFiles) {
        // Such a file has no slots in the report, so its size is what can be shown.
        if (!f.usable) {
            out << f.name << ": not usable (" << f.size << " bytes)\n";
            continue;
        }
        out << f.name << ": file key " << f.fileKey << ", " << f.pagesUsed << " of "
            << PAGES_PER_FILE << " slots used\n";
        for (const SlotInfo& s : f.slots) {
            out << "  slot " << s.index << " offset " << s.offset << ": ";
            switch (s.state) {
                case SlotInfo::Free:
                    out << "free\n";
                    break;
                case SlotInfo::Unwritten:
                    out << "never written\n";
                    break;
                case SlotInfo::Damaged:
                    out << "damaged\n";
                    break;
                case SlotInfo::Owned:
                    out << "trace " << s.header.traceKey << " metablock " << s.header.metablockKey
                        << " page " << s.header.pageNumber << "  records " << s.header.recordCount
                        << "  length " << s.chunkLength << "  first "
                        << formatFileTime(s.header.first) << "  last "
                        << formatFileTime(s.header.last)
                        << ((s.header.flags & PAGE_GAP_FLAG) ? "  gap before" : "") << "\n";
                    break;
            }
        }
    }
    for (const std::string& name : r.setAside) out << name << ": set aside as damaged\n";
}

// Prints the findings in the order the steps made them and counts both kinds; the last line gives
// the verdict from the damage count alone.
void printCheck(const FolderReport& r, std::ostream& out) {
    std::size_t damage = 0;
    std::size_t notes = 0;
    for (const Finding& f : r.findings) {
        if (f.severity == Severity::Damage) {
            ++damage;
            out << "DAMAGE: " << f.text << "\n";
        } else {
            ++notes;
            out << "note: " << f.text << "\n";
        }
    }
    // If the engine could not open the folder, that is already among the findings as damage, so
    // nothing more is printed here.
    if (r.engine.opened) {
        out << "the storage engine opens it with " << r.engine.traces << " traces, page lists "
            << (r.engine.fromIndex ? "from tdx.tdx" : "rebuilt from the page files");
        out << "\n";
    }
    out << r.dir << ": " << damage << " damage findings, " << notes << " notes; "
        << (damage ? "the database is damaged" : "no damage found") << "\n";
}

namespace {

const char* const USAGE =
    "usage: tdbadmin COMMAND FOLDER\n"
    "Examines a database folder without changing it.\n"
    "  traces      lists the traces of the catalogue with their pages\n"
    "  metablocks  lists the metablocks of every trace\n"
    "  pages       lists every page file slot by slot\n"
    "  check       checks the folder; exit code 1 when it is damaged\n";

}  // namespace

// Returns 0 on success, 1 only for "check" on a damaged folder, and 2 for wrong arguments or a
// folder that cannot be surveyed. The listing commands return 0 even when the survey found damage.
int runAdmin(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
    if (args.size() == 1 && (args[0] == "-h" || args[0] == "--help" || args[0] == "help")) {
        out << USAGE;
        return 0;
    }
    if (args.size() != 2) {
        err << USAGE;
        return 2;
    }
    const std::string& command = args[0];
    // Checked before the survey, so a mistyped command fails at once without locking or reading
    // the folder.
    if (command != "traces" && command != "metablocks" && command != "pages" &&
        command != "check") {
        err << "tdbadmin: unknown command \"" << command << "\"\n" << USAGE;
        return 2;
    }
    FolderReport report;
    std::string error;
    if (!surveyFolder(args[1], report, error)) {
        err << "tdbadmin: " << error << "\n";
        return 2;
    }
    if (command == "traces") printTraces(report, out);
    if (command == "metablocks") printMetablocks(report, out);
    if (command == "pages") printPages(report, out);
    if (command == "check") {
        printCheck(report, out);
        return report.damaged() ? 1 : 0;
    }
    return 0;
}

}  // namespace dbadmin
