// The world of the real-time item tests: one open database in a fresh state root, the
// fake host of its control-environment registration, and alarms logged into its store.
#pragma once

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>

#include "core/vardata.h"
#include "events/quorlan_events.h"
#include "platform/ctrlhost/fake_host.h"
#include "server/quorlan_server.h"
#include "server/server_registry.h"
#include "tests/events/ale_test_util.h"
#include "tests/support/temp_dir.h"

namespace rttest {

inline std::u16string Wide(const std::string& s) { return std::u16string(s.begin(), s.end()); }

// Reads a pushed value as the host would: its type, its number or logical, its text.
inline void DecodeValue(const VarData* v, ctrlhost::RecordingHostReceiver::Push& push) {
    push.type = v->TypeCode();
    if (push.type == VD_UNICODE) {
        const wchar16* text = v->GetUnicodeText();
        push.text = text ? text : u"";
    } else if (push.type == VD_BOOL) {
        push.number = v->GetBool() ? 1 : 0;
    } else {
        push.number = v->ToDouble();
    }
}

class RealTimeWorld : public ::testing::Test {
protected:
    void SetUp() override {
        folder = dir.path() + "/db";
        wfolder = Wide(folder);
        open();
    }
    void TearDown() override { close(); }

    void open() {
        server = registry.OpenServer(wfolder.c_str(), 0);
        ASSERT_NE(server, nullptr);
        host = std::make_unique<ctrlhost::FakeHost>(wfolder, DecodeValue);
        ASSERT_TRUE(host->attached());
    }
    void close() {
        host.reset();
        if (server) registry.CloseServer(server);
        server = nullptr;
    }
    QuorlanEvents& store() { return *server->Events(); }

    // Sets an alarm; its handle.
    AleHandle set(u64 time, u32 priority, std::initializer_list<std::u16string> areas,
                  const std::u16string& message = u"") {
        aletest::Entry x;
        aletest::Entry::alarm(x, time, priority, areas);
        if (!message.empty()) x.text(ALE_F_MESSAGE, message);
        AleEntry out;
        EXPECT_EQ(store().logEvent(ALE_AL_SET, x.e, &out, true), S_OK);
        const AleHandle h = out.handle;
        ReleaseAleEntry(out);
        return h;
    }
    void transition(u8 code, AleHandle h, u64 time) {
        AleEntry e;
        e.flags = ALE_F_HANDLE | ALE_F_ALARM | (code == ALE_AL_RESET ? ALE_F_RESET_TIME : ALE_F_ACK_TIME);
        e.handle = h;
        (code == ALE_AL_RESET ? e.resetTime : e.ackTime) = time;
        EXPECT_EQ(store().logEvent(code, e, nullptr, false), S_OK);
    }
    double last(u32 clientHandle) {
        auto v = host->LastValue(clientHandle);
        EXPECT_TRUE(v.has_value()) << "nothing pushed to " << clientHandle;
        return v ? v->number : -1;
    }

    wxtest::ScopedStateRoot root;
    wxtest::TempDir dir;
    std::string folder;
    std::u16string wfolder;
    ServerRegistry registry{{}, ServerPeriods{60000, 60000}};
    QuorlanServer* server = nullptr;
    std::unique_ptr<ctrlhost::FakeHost> host;
};

// Alarm times: whole milliseconds of a day in 2026 as FILETIME.
constexpr u64 T0 = 134100000000000000ull;
constexpr u64 MS = 10000;

}  // namespace rttest
