// The world of the database request tests: a real registry of databases in a fresh state
// root and temporary folder, client connections over fake sockets, and builders of the
// request and reply bytes, so every reply is compared byte for byte.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/registry_key.h"
#include "core/vardata.h"
#include "server/protocol.h"
#include "server/quorlan_receiver.h"
#include "server/quorlan_server.h"
#include "server/server_registry.h"
#include "tests/server/fake_socket.h"
#include "tests/support/temp_dir.h"

namespace dbtest {

using Bytes = std::vector<u8>;

inline void Put32(Bytes& b, u32 v) {
    for (int i = 0; i < 4; ++i) b.push_back(u8(v >> (8 * i)));
}
inline void Put64(Bytes& b, u64 v) {
    for (int i = 0; i < 8; ++i) b.push_back(u8(v >> (8 * i)));
}
inline u32 Get32(const Bytes& b, size_t at) {
    return u32(b[at]) | u32(b[at + 1]) << 8 | u32(b[at + 2]) << 16 | u32(b[at + 3]) << 24;
}
// A narrow packed string block (text shorter than 32 bytes).
inline void PutName(Bytes& b, const std::string& s) {
    b.push_back(u8(s.size() << 3));
    b.insert(b.end(), s.begin(), s.end());
    b.push_back(0);
}
inline Bytes Header(u32 id, u8 code, u32 handle) {
    Bytes b;
    Put32(b, id);
    b.push_back(code);
    Put32(b, handle);
    return b;
}
inline Bytes Reply(u32 id, u8 code, const Bytes& payload = {}) {
    Bytes b;
    Put32(b, id);
    b.push_back(u8(code + 1));
    b.push_back(0);
    b.insert(b.end(), payload.begin(), payload.end());
    return b;
}
inline Bytes Error(u32 id, u8 code, u32 hr) {
    Bytes b;
    Put32(b, id);
    b.push_back(u8(code + 1));
    b.push_back(1);
    Put32(b, hr);
    return b;
}
inline Bytes NewTrace(u32 id, u32 server, const std::string& name, u8 writer, u32 flags = 0x100, u64 lifespan = 0) {
    Bytes b = Header(id, 7, server);
    Put32(b, flags);
    if (flags & 0x04) Put64(b, lifespan);
    PutName(b, name);
    b.push_back(writer);
    return b;
}
inline Bytes HandleAndCreated(u32 trace, u8 created) {
    Bytes b;
    Put32(b, trace);
    b.push_back(created);
    b.push_back(1);
    return b;
}

inline constexpr u32 E_INVALID = 0x80070057;

// One client connection: a fake socket and the receiver the publisher made for it.
struct Conn {
    FakeSocket socket;
    QuorlanSocketReceiver* receiver = nullptr;
    u32 server = 0;

    std::vector<Bytes> send(const Bytes& message) {
        SerialBuffer m = MakeMessage(message);
        receiver->Receive(&m);
        return socket.take();
    }
    // The one reply of a request (a marker when there were none or several).
    Bytes ask(const Bytes& message) {
        auto r = send(message);
        return r.size() == 1 ? r[0] : Bytes{0xEE, u8(r.size())};
    }
    // The peer goes, as when its socket closes.
    void gone() {
        if (!receiver) return;
        receiver->Status(NUVRA_STATUS_GONE, 0, 0);
        receiver->Release();
        receiver = nullptr;
    }
};

// A real registry of databases behind a publisher, in a fresh state root and temporary
// folder, with connections of type C (a Conn or one built on it); every connection goes
// and the registry is released at the end.
template <class C>
class PublisherFixture : public ::testing::Test {
protected:
    void SetUp() override {
        auto r = std::make_unique<ServerRegistry>([this] { released = true; }, ServerPeriods{60000, 60000});
        registry = r.get();
        publisher = new QuorlanPublisher(std::move(r));
        publisher->AddRef();
        folder = dir.path() + "/db";
    }
    void TearDown() override {
        for (auto& c : conns) c->gone();
        publisher->Release();
        EXPECT_TRUE(released);
    }
    C& connect() {
        conns.push_back(std::make_unique<C>());
        C& c = *conns.back();
        INuvraSocketReceiver* r = nullptr;
        EXPECT_EQ(publisher->CreateReceiver(&c.socket, &r), S_OK);
        c.receiver = static_cast<QuorlanSocketReceiver*>(r);
        return c;
    }
    // OPENDATABASE of a path (a medium narrow string block).
    static Bytes openRequest(const std::string& path, u8 readOnly = 0) {
        Bytes b;
        Put32(b, 0x21);
        b.push_back(1);
        b.push_back(u8(path.size() << 4 | 4));
        b.push_back(u8(path.size() >> 4));
        b.insert(b.end(), path.begin(), path.end());
        b.push_back(0);
        b.push_back(readOnly);
        return b;
    }

    wxtest::ScopedStateRoot root;
    wxtest::TempDir dir;
    std::string folder;
    bool released = false;
    ServerRegistry* registry = nullptr;
    QuorlanPublisher* publisher = nullptr;
    std::vector<std::unique_ptr<C>> conns;
};

// Opens the fixture's folder (or another path) on a new connection, whose handle it keeps;
// with the server object of the folder and the text of its operation log.
template <class C>
class OpeningFixture : public PublisherFixture<C> {
protected:
    // Every entry of the operation log is kept.
    void SetUp() override {
        RegistryKey key(HKEY_LOCAL_MACHINE, "SOFTWARE\\Velmora\\Quorlan\\IELogger", true);
        key.setValue("Priority", VarData("1"));
        PublisherFixture<C>::SetUp();
    }
    C& opened(const std::string& path = "") {
        C& c = this->connect();
        Bytes r = c.ask(this->openRequest(path.empty() ? this->folder : path));
        EXPECT_EQ(r.size(), 10u);
        EXPECT_EQ(r[5], 0) << "open refused";
        c.server = Get32(r, 6);
        return c;
    }
    QuorlanServer* server() {
        return this->registry->FindServer(std::u16string(this->folder.begin(), this->folder.end()).c_str());
    }
    std::string logText() { return wxtest::readFile(this->folder + "/IELog.html"); }
};

class DatabaseServer : public OpeningFixture<Conn> {};

}  // namespace dbtest
