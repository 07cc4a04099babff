// A fresh folder with a store on it, a clock that the test drives, and helpers that read
// the chains back.
#pragma once

#include <gtest/gtest.h>

#include <dirent.h>

#include <atomic>
#include <map>
#include <memory>
#include <vector>

#include "events/quorlan_events.h"
#include "events/store_check.h"
#include "platform/os/filetime.h"
#include "tests/events/ale_test_util.h"

namespace aletest {

// The low 16 bits are zero, so adding multiples of 0x10000 leaves them zero.
constexpr u64 T0 = 0x01DA000012340000ull;

struct Walked {
    u8 code;
    AleHandle entryHandle;   // the index entry's own handle
    AleHandle recordHandle;  // the alarm's or event's
    u32 flags;
    bool operator==(const Walked& o) const {
        return code == o.code && entryHandle == o.entryHandle && recordHandle == o.recordHandle && flags == o.flags;
    }
};

class StoreTest : public ::testing::Test {
public:
    void SetUp() override {
        // The clock starts 0x7000000000 units of 100 ns, about 13.4 hours, after T0, so entries
        // that tests stamp shortly after T0 lie in its past.
        now_ = T0 + 0x7000000000ull;
        // Each reading moves the clock on by 0x10000, about 6.5 ms. The atomic add gives
        // concurrent readers different times.
        wxos::SetFileTimeSourceForTesting([this] { return now_.fetch_add(0x10000); });
    }
    void TearDown() override {
        // The store goes before its clock, and the clock before the fixture, because the time
        // source captures this.
        close();
        wxos::SetFileTimeSourceForTesting({});
    }
    // Closes the previous store first, so references from an earlier call dangle. An empty path
    // means the fixture's own folder. A failed initialize is recorded, but the test goes on.
    QuorlanEvents& open(bool readOnly = false, const std::string& where = "") {
        close();
        store_ = std::make_unique<QuorlanEvents>();
        EXPECT_TRUE(store_->initialize(where.empty() ? dir_.path() : where, readOnly));
        return *store_;
    }
    void close() {
        if (store_) store_->destroy(false);
        store_.reset();
    }
    HRESULT event(u64 t, std::initializer_list<std::u16string> areas = {u"A"}, AleHandle* handle = nullptr) {
        Entry x;
        Entry::event(x, t, areas);
        x.text(ALE_F_MESSAGE, u"event");
        const HRESULT hr = store_->logEvent(ALE_EVT, x.e, nullptr, false);
        // Read after logEvent and written whatever the result, so check the HRESULT before using
        // the handle.
        if (handle) *handle = x.e.handle;
        return hr;
    }
    HRESULT set(u64 t, u32 priority, AleHandle* handle, std::initializer_list<std::u16string> areas = {u"A"}) {
        Entry x;
        Entry::alarm(x, t, priority, areas);
        x.text(ALE_F_TEXT80, u"tag");
        const HRESULT hr = store_->logEvent(ALE_AL_SET, x.e, nullptr, false);
        if (handle) *handle = x.e.handle;
        return hr;
    }
    // Identifies the alarm by handle alone; the flags name the fields filled in here.
    HRESULT reset(AleHandle h, u64 t) {
        Entry x;
        x.flags(ALE_F_HANDLE | ALE_F_ALARM | ALE_F_RESET_TIME);
        x.e.handle = h;
        x.e.resetTime = t;
        return store_->logEvent(ALE_AL_RESET, x.e, nullptr, false);
    }
    HRESULT ack(AleHandle h, u64 t) {
        Entry x;
        x.flags(ALE_F_HANDLE | ALE_F_ALARM | ALE_F_ACK_TIME);
        x.e.handle = h;
        x.e.ackTime = t;
        return store_->logEvent(ALE_AL_ACKED, x.e, nullptr, false);
    }
    std::vector<Walked> walk(bool backwards = false) {
        std::vector<Walked> out;
        AleCursor cursor;
        // Handles are unsigned, so these are the two ends of their range: 0 to go up, all ones to
        // go down.
        cursor.entryHandle = backwards ? ~u64(0) : 0;
        AleEntry e;
        u8 code = 0;
        // Any result but S_OK ends the walk, so an error looks like a shorter list.
        while (store_->GetNextEvent(e, cursor, code, backwards) == S_OK) {
            out.push_back({code, cursor.entryHandle, e.handle, e.flags});
            // The values kept are copied out before the entry is released.
            ReleaseAleEntry(e);
        }
        return out;
    }
    static u32 chainCount(AleChain& c) {
        u32 n = 0;
        for (auto& [k, f] : c.files) n += f->count();
        return n;
    }
    // Every file of the folder with its bytes.
    static std::map<std::string, std::string> snapshot(const std::string& dir) {
        std::map<std::string, std::string> out;
        DIR* d = ::opendir(dir.c_str());
        // A folder that cannot be opened gives an empty map.
        while (dirent* e = d ? ::readdir(d) : nullptr) {
            const std::string n = e->d_name;
            if (n != "." && n != "..") out[n] = wxtest::readFile(dir + "/" + n);
        }
        if (d) ::closedir(d);
        return out;
    }
    // Writes back the files in the map only; files created since the snapshot stay.
    static void restore(const std::string& dir, const std::map<std::string, std::string>& files) {
        for (const auto& [n, b] : files) wxtest::writeFile(dir + "/" + n, b);
    }
    void expectConsistent() {
        const auto problems = ale::CheckStoreInvariants(*store_);
        for (const auto& p : problems) ADD_FAILURE() << p;
    }

    // Declared before store_, so it is destroyed after it.
    wxtest::TempDir dir_;
    std::unique_ptr<QuorlanEvents> store_;
    std::atomic<u64> now_{0};
};

}  // namespace aletest
