// One trace of a fake catalogue served by a ServerTrace, with a writer's and a reader's
// connection over fake sockets, and the request and reply bytes the trace tests build.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "platform/os/filetime.h"
#include "server/protocol.h"
#include "server/quorlan_receiver.h"
#include "server/server_trace.h"
#include "storage/page_manager.h"
#include "storage/thread.h"
#include "tests/server/fake_socket.h"
#include "tests/storage/storage_fixtures.h"
#include "tests/support/temp_dir.h"

namespace servertest {

using namespace quorlan;
using storagetest::Bytes;

constexpr u32 ID = 0x11223344;
constexpr u32 SERVER_HANDLE = 0x0A0B0C0D;
constexpr u32 TRACE_HANDLE = 0x00000007;
constexpr u32 TRACE_KEY = 5;
// Seven UTF-16 units. The trace tests write its packed header by hand as 7 << 3, so a name of
// another length needs those headers changed as well.
inline const std::u16string NAME = u"\\\\M\\P.T";

// [id][code][server handle][trace handle] and the payload.
inline std::vector<u8> Request(u8 code, const std::vector<u8>& payload = {}) {
    // The fixed part takes 4 + 1 + 4 + 4 = 13 bytes, so a payload starts at offset 13 of the
    // message.
    Bytes b;
    b.u32_(ID).u8_(code).u32_(SERVER_HANDLE).u32_(TRACE_HANDLE).raw(payload.data(), payload.size());
    return b.v;
}

// A success reply has six bytes before its payload: the id, code + 1 and a zero status byte. Tests
// that index into a reply count from there, so reply[6] is the first payload byte.
inline std::vector<u8> Ok(u8 code, const std::vector<u8>& payload = {}) {
    return Bytes().u32_(ID).u8_(static_cast<u8>(code + 1)).u8_(0).raw(payload.data(), payload.size()).v;
}

inline std::vector<u8> Error(u8 code, HRESULT result) {
    return Bytes().u32_(ID).u8_(static_cast<u8>(code + 1)).u8_(1).u32_(static_cast<u32>(result)).v;
}

// One page write of a WRITE opcode stream: [u16 offset][u16 length][bytes].
inline Bytes& PageWrite(Bytes& b, u16 offset, const std::vector<u8>& data) {
    return b.u16_(offset).u16_(static_cast<u16>(data.size())).raw(data.data(), data.size());
}

// The catalogue, page manager, thread and trace are joined by raw pointers, so the declaration
// order matters: destruction runs backwards from the trace to the directory that holds the page
// files.
class ServerTraceFixture : public ::testing::Test {
protected:
    void SetUp() override {
        pm = std::make_unique<PageManager>(dir.path(), &cat, false);
        ASSERT_TRUE(pm->open());
        auto point = std::make_unique<DBPoint>();
        point->name = NAME;
        point->key = TRACE_KEY;
        thread = std::make_unique<Thread>(&cat, pm.get(), std::move(point));
        cat.threads[TRACE_KEY] = thread.get();
        ASSERT_TRUE(thread->open(true));  // metablock 1 held apart, page 1 started

        publisher = new QuorlanPublisher(std::make_unique<NoDatabaseHost>());
        publisher->AddRef();
        writer = connect(writerSocket);
        reader = connect(readerSocket);
        trace = std::make_unique<ServerTrace>(
            thread.get(), NAME, [this](int, const char* text) { logged.emplace_back(text); });
    }
    void TearDown() override {
        // The trace goes first, while a receiver it may still hold as its writer is alive. Each
        // receiver is then told that its connection is gone before its reference is released. A
        // test that released one itself sets the pointer to null, and the loop skips it.
        trace.reset();
        for (QuorlanSocketReceiver* r : {writer, reader}) {
            if (!r) continue;
            r->Status(NUVRA_STATUS_GONE, 0, 0);
            r->Release();
        }
        if (publisher) publisher->Release();
        // A clock fixed by one test must not reach the next one.
        wxos::SetFileTimeSourceForTesting({});
    }
    QuorlanSocketReceiver* connect(FakeSocket& socket) {
        INuvraSocketReceiver* r = nullptr;
        EXPECT_EQ(publisher->CreateReceiver(&socket, &r), S_OK);
        return static_cast<QuorlanSocketReceiver*>(r);
    }
    FakeSocket& socketOf(QuorlanSocketReceiver* r) { return r == writer ? writerSocket : readerSocket; }
    bool loggedText(const std::string& text) const {
        return std::find(logged.begin(), logged.end(), text) != logged.end();
    }

    wxtest::TempDir dir;
    storagetest::FakeCatalogue cat;
    std::unique_ptr<PageManager> pm;
    std::unique_ptr<Thread> thread;
    QuorlanPublisher* publisher = nullptr;
    FakeSocket writerSocket, readerSocket;
    QuorlanSocketReceiver* writer = nullptr;
    QuorlanSocketReceiver* reader = nullptr;
    std::unique_ptr<ServerTrace> trace;
    std::vector<std::string> logged;
};

}  // namespace servertest
