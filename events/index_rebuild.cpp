// Rebuilding the three index chains from the record files alone.
//
// The record files are the one authority. Every record in use is read once; events and
// sets keep the cookie their record carries, so every handle a client holds stays valid.
// Only an exact duplicate (same grain, same cookie: what a crash between writing a record
// and indexing it can leave) is renumbered, in its record and its entry. Resets and
// acknowledgements carry no identity and get fresh cookies above those of their grain.
// The entries are gathered and sorted in memory, then written as chains of 3250-entry
// files, so the cost grows as n log n with the number of records.
#include <algorithm>
#include <cstdio>

#include "events/ale_folder.h"
#include "events/quorlan_events.h"
#include "platform/os/filetime.h"

namespace {

constexpr const char* MODULE = "events";

struct Gathered {
    AleIndexEntry entry;
    bool reset = false;
    bool acked = false;
};

wchar16* dup(const char16_t* s) {
    const size_t n = std::char_traits<char16_t>::length(s);
    wchar16* out = new wchar16[n + 1];
    std::copy(s, s + n + 1, out);
    return out;
}

void systemEvent(AleEntry& e, FILETIME time, const char16_t* message) {
    e = AleEntry{};
    e.flags = 0x103CE1;
    e.time = time;
    e.priority = 0;
    e.text80 = dup(u"Quorlan");
    e.text400 = dup(u"Quorlan");
    e.text800 = dup(u"Quorlan");
    e.areaCount = 1;
    e.areas = new wchar16*[1];
    e.areas[0] = dup(u"Quorlan");
    e.message = dup(message);
}

}  // namespace

bool QuorlanEvents::reCreateIndexFiles() {
    std::lock_guard<std::recursive_mutex> g(storeLock_);
    log(__LINE__, "reCreateIndexFiles: called");
    const FILETIME started = wxos::currentFileTime();
    releaseIndex();
    indexSuspect_ = false;
    if (!readOnly_)
        for (const ale::FolderFile& f : ale::FindStoreFiles(dir_, ale::FileKind::Index))
            ::unlink((dir_ + "/" + f.name).c_str());
    rootArea_.Reset();
    for (u32 k = 1; k <= 20; ++k) counters_[k] = 0;

    const auto records = ale::FindStoreFiles(dir_, ale::FileKind::Record);
    if (records.empty()) {
        log(__LINE__, "reCreateIndexFiles: error, hSearch was invalid");
        return false;
    }
    u32 maxFile = 0;
    for (const auto& f : records) maxFile = std::max(maxFile, ale::ParseStoreName(f.name)->number);
    char text[64];
    std::snprintf(text, sizeof text, "reCreateIndexFiles: Maxfile = %u", maxFile);
    log(__LINE__, text);

    std::vector<Gathered> ids;         // events and sets, with their record cookies
    std::vector<AleIndexEntry> later;  // resets and acknowledgements, cookies to come
    for (const auto& rf : records) {
        const u32 n = ale::ParseStoreName(rf.name)->number;
        if (n > 0xFFFF) continue;
        AleFile file(log_);
        if (!file.initialize(dir_, u16(n), readOnly_ != 0)) continue;
        file.scanRecords(0x107F, [&](u32 index, AleEntry& e, bool textsRead) {
            if (!AleRecordIsIndexable(e, textsRead)) {
                log(__LINE__, "reCreateIndexFiles: encountered corruption in event flags");
                return;
            }
            const bool isAlarm = (e.flags & ALE_F_ALARM) != 0;
            for (u32 a = 0; a < e.areaCount; ++a) RegisterArea(e.areas[a], true);
            AleIndexEntry ie;
            ie.time = e.time;
            ie.cookie = u16(e.handle & 0xFFFF);
            ie.fileNumber = u16(n);
            ie.record = index;
            if (!isAlarm) {
                ie.code = ALE_EVT;
                ids.push_back({ie});
                return;
            }
            const bool reset = (e.flags & ALE_F_RESET_TIME) != 0;
            const bool acked = (e.flags & ALE_F_ACK_TIME) != 0;
            ie.code = ALE_AL_SET;
            ids.push_back({ie, reset, acked});
            const bool counted = !(reset && acked);
            if (counted) UpdateAreas(ALE_AL_SET, e);
            if (reset) {
                AleIndexEntry r = ie;
                r.code = ALE_AL_RESET;
                r.time = e.resetTime;
                later.push_back(r);
                if (counted) UpdateAreas(ALE_AL_RESET, e);
            }
            if (acked) {
                AleIndexEntry r = ie;
                r.code = ALE_AL_ACKED;
                r.time = e.ackTime;
                later.push_back(r);
                if (counted) UpdateAreas(ALE_AL_ACKED, e);
            }
        });
        if (n == maxFile && !readOnly_ && !file.isFull()) {
            // The rebuild leaves its own two events in the last record file.
            AleEntry sys;
            systemEvent(sys, started, u"Corruption detected in alarms and events index files. Rebuilding index files.");
            for (int k = 0; k < 2; ++k) {
                RegisterArea(sys.areas[0], true);
                const i32 r = file.addEvent(sys);
                if (r >= 0) {
                    AleIndexEntry ie;
                    ie.time = sys.time;
                    ie.code = ALE_EVT;
                    ie.fileNumber = u16(n);
                    ie.record = u32(r);
                    ids.push_back({ie});
                }
                ReleaseAleEntry(sys);
                if (k == 0)
                    systemEvent(sys, wxos::currentFileTime(), u"Rebuilding of alarms and events index files complete.");
            }
        }
    }

    // Identities in (grain, cookie) order; a duplicate gets the next cookie free in its grain.
    std::sort(ids.begin(), ids.end(), [](const Gathered& a, const Gathered& b) {
        return a.entry.handle() != b.entry.handle()
                   ? a.entry.handle() < b.entry.handle()
                   : std::tie(a.entry.fileNumber, a.entry.record) < std::tie(b.entry.fileNumber, b.entry.record);
    });
    struct Renumber {
        size_t at;
        u16 cookie;
    };
    std::vector<Renumber> renumber;
    std::vector<bool> dropped(ids.size(), false);
    for (size_t i = 0; i < ids.size();) {
        size_t j = i;
        const u64 grain = CoarseTime(ids[i].entry.time);
        while (j < ids.size() && CoarseTime(ids[j].entry.time) == grain) ++j;
        u32 next = u32(ids[j - 1].entry.cookie) + 1;
        for (size_t k = i + 1; k < j; ++k) {
            if (ids[k].entry.cookie != ids[k - 1].entry.cookie) continue;
            if (next > 0xFFFF) dropped[k] = true;
            else renumber.push_back({k, u16(next++)});
        }
        i = j;
    }
    if (!renumber.empty()) {
        std::sort(renumber.begin(), renumber.end(), [&](const Renumber& a, const Renumber& b) {
            return ids[a.at].entry.fileNumber < ids[b.at].entry.fileNumber;
        });
        std::unique_ptr<AleFile> file;
        for (const Renumber& r : renumber) {
            AleIndexEntry& e = ids[r.at].entry;
            if (!file || file->fileNumber() != e.fileNumber) {
                file = std::make_unique<AleFile>(log_);
                if (!file->initialize(dir_, e.fileNumber, readOnly_ != 0)) file.reset();
            }
            // A store that may not write cannot renumber the record, so leaves it out.
            if (readOnly_ || !file || !file->modifyAleFileCookie(e.time, e.cookie, r.cookie, e.record)) {
                dropped[r.at] = true;
                continue;
            }
            e.cookie = r.cookie;
        }
    }
    std::vector<AleIndexEntry> all, active, unacked;
    all.reserve(ids.size() + later.size());
    for (size_t i = 0; i < ids.size(); ++i) {
        if (dropped[i]) continue;
        all.push_back(ids[i].entry);
        if (ids[i].entry.code == ALE_AL_SET) {
            if (!ids[i].reset) active.push_back(ids[i].entry);
            if (!ids[i].acked) unacked.push_back(ids[i].entry);
        }
    }
    auto byHandle = [](const AleIndexEntry& a, const AleIndexEntry& b) { return a.handle() < b.handle(); };
    std::sort(active.begin(), active.end(), byHandle);
    std::sort(unacked.begin(), unacked.end(), byHandle);

    // Resets and acknowledgements: by full time within their grain, cookies above the
    // grain's identities.
    std::sort(later.begin(), later.end(), [](const AleIndexEntry& a, const AleIndexEntry& b) {
        return std::tie(a.time, a.code, a.fileNumber, a.record) < std::tie(b.time, b.code, b.fileNumber, b.record);
    });
    std::sort(all.begin(), all.end(), byHandle);
    std::vector<bool> laterDropped(later.size(), false);
    for (size_t i = 0; i < later.size();) {
        const u64 grain = CoarseTime(later[i].time);
        // The greatest identity cookie of the grain: the last entry below the next grain.
        auto it = std::lower_bound(all.begin(), all.end(), grain + 0x10000,
                                   [](const AleIndexEntry& e, u64 h) { return e.handle() < h; });
        u32 next = (it != all.begin() && CoarseTime(std::prev(it)->time) == grain) ? u32(std::prev(it)->cookie) + 1 : 0;
        for (; i < later.size() && CoarseTime(later[i].time) == grain; ++i) {
            if (next > 0xFFFF) {
                log(__LINE__, "reCreateIndexFiles: error, no cookie left in the grain of a transition");
                laterDropped[i] = true;
                continue;
            }
            later[i].cookie = u16(next++);
        }
    }
    for (size_t i = 0; i < later.size(); ++i)
        if (!laterDropped[i]) all.push_back(later[i]);
    std::sort(all.begin(), all.end(), byHandle);

    bool ok = true;
    const struct {
        std::vector<AleIndexEntry>* entries;
        u16 type;
        const char* fail;
    } chains[] = {{&all, IFT_IDX, "reCreateIndexFiles: error, aifTmpSet splitFile with IFT_IDX was less than zero"},
                  {&active, IFT_SET, "reCreateIndexFiles: error, aifTmpActive splitFile with IFT_SET was less than zero"},
                  {&unacked, IFT_ACK,
                   "reCreateIndexFiles: error, aifTmpUnacked splitFile with IFT_ACK was less than zero"}};
    for (const auto& c : chains) {
        std::vector<std::unique_ptr<AleIndexFile>> memory;
        if (AleIndexFile::splitFile(dir_, *c.entries, 0, c.type, log_, readOnly_ ? &memory : nullptr) < 0) {
            log(__LINE__, c.fail);
            ok = false;
        }
        // A store that may not write keeps its rebuilt index in memory.
        AleChain* chain = chainOf(c.type);
        for (auto& f : memory) {
            chain->current = f.get();
            chain->counter = f->number() + 1u;
            chain->files[f->chainKey()] = std::move(f);
        }
    }
    log(__LINE__, "reCreateIndexFiles: executed");
    return ok;
}
