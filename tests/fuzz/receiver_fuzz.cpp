// libFuzzer target: QuorlanSocketReceiver::Receive on arbitrary messages.
//
// The input is a series of messages, each a u8 length and that many bytes (a last message
// may be cut short). They go to one connection whose databases are fakes: every absolute
// folder opens, so the handle checks, CLOSEDATABASE and the routing are reached. Every reply
// must have a whole reply header, and an error reply must be exactly 10 bytes.
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include "core/serial_buffer.h"
#include "platform/os/debug_output.h"
#include "server/quorlan_receiver.h"

// The fuzzer keeps diagnostics quiet.
void wxos::OutputDebugStringA(const char*) {}

namespace {

class CheckingSocket final : public INuvraSocket {
public:
    HRESULT QueryInterface(const GUID&, void** out) override {
        *out = nullptr;
        return E_NOINTERFACE;
    }
    u32 AddRef() override { return ++refs; }
    u32 Release() override { return --refs; }
    HRESULT Send(SerialBuffer* m, i32) override {
        if (m->Size() < 6) std::abort();
        if (m->Data()[5] == 1 && m->Size() != 10) std::abort();
        return S_OK;
    }
    HRESULT Reserved4() override { return E_NOTIMPL; }
    HRESULT Receive(SerialBuffer*, i32) override { return E_NOTIMPL; }
    HRESULT Reserved6() override { return E_NOTIMPL; }
    HRESULT Reserved7() override { return E_NOTIMPL; }
    HRESULT Close() override { return S_OK; }
    u32 refs = 1;
};

struct FakeDatabases final : DatabaseHost {
    struct Db {
        u32 handle;
        int opens = 0;
    };
    std::map<std::u16string, Db> dbs;
    u32 next = 1;
    QuorlanServer* OpenServer(const wchar16* folder, u8) override {
        if (!folder || folder[0] != u'/') return nullptr;
        auto [it, added] = dbs.try_emplace(folder, Db{next});
        if (added) ++next;
        ++it->second.opens;
        return reinterpret_cast<QuorlanServer*>(&it->second);
    }
    void CloseServer(QuorlanServer* s) override {
        if (--reinterpret_cast<Db*>(s)->opens < 0) std::abort();  // more closes than opens
    }
    u32 ServerHandle(QuorlanServer* s) override { return reinterpret_cast<Db*>(s)->handle; }
    void DropQSR(QuorlanServer*, QuorlanSocketReceiver*) override {}
    void ProcessMessage(QuorlanServer* s, SerialBuffer& m, QuorlanSocketReceiver* r) override {
        if (reinterpret_cast<Db*>(s)->opens <= 0 || m.Size() < 9) std::abort();
        SerialBuffer reply;
        reply.Append(m.Data(), 4);
        const u8 tail[] = {u8(m.Data()[4] + 1), 0};
        reply.Append(tail, 2);
        r->Send(&reply);
    }
};

class QuietLog final : public ConnectionLog {
public:
    void Write(const char*) override {}
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const u8* data, size_t size) {
    auto host = std::make_unique<FakeDatabases>();
    FakeDatabases* databases = host.get();
    auto* publisher = new QuorlanPublisher(std::move(host), std::make_unique<QuietLog>());
    publisher->AddRef();
    CheckingSocket socket;
    INuvraSocketReceiver* receiver = nullptr;
    publisher->CreateReceiver(&socket, &receiver);
    size_t pos = 0;
    while (pos < size) {
        size_t n = data[pos++];
        if (n > size - pos) n = size - pos;
        SerialBuffer message;
        message.Append(data + pos, static_cast<u32>(n));
        pos += n;
        receiver->Receive(&message);
    }
    receiver->Status(NUVRA_STATUS_GONE, 0, 0);
    for (const auto& [folder, db] : databases->dbs)
        if (db.opens != 0) std::abort();  // the vanished connection closed every open once
    receiver->Release();
    publisher->Release();
    if (socket.refs != 1) std::abort();
    return 0;
}
