// A networking-layer socket that records what is sent on it, so the server's replies can be
// compared byte for byte without a network.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "core/serial_buffer.h"
#include "platform/msglink/nuvra.h"

class FakeSocket final : public INuvraSocket {
public:
    std::mutex lock;
    std::vector<std::vector<u8>> sent;
    std::atomic<u32> refs{1};
    // Messages above this many bytes are refused as the networking layer refuses a frame
    // over its limit (0: no limit).
    u32 frameLimit = 0;
    // Called as each message is sent, before it is recorded (what the peer could know then).
    std::function<void()> onSend;

    HRESULT QueryInterface(const GUID&, void** out) override {
        *out = nullptr;
        return E_NOINTERFACE;
    }
    u32 AddRef() override { return ++refs; }
    u32 Release() override { return --refs; }  // lives on the test's stack
    HRESULT Send(SerialBuffer* m, i32) override {
        std::lock_guard<std::mutex> g(lock);
        if (frameLimit && m->Size() > frameLimit) return NUVRA_E_TOOBIG;
        if (onSend) onSend();
        sent.emplace_back(m->Data(), m->Data() + m->Size());
        return S_OK;
    }
    HRESULT Reserved4() override { return E_NOTIMPL; }
    HRESULT Receive(SerialBuffer*, i32) override { return E_NOTIMPL; }
    HRESULT Reserved6() override { return E_NOTIMPL; }
    HRESULT Reserved7() override { return E_NOTIMPL; }
    HRESULT Close() override { return S_OK; }

    std::vector<std::vector<u8>> take() {
        std::lock_guard<std::mutex> g(lock);
        auto out = std::move(sent);
        sent.clear();
        return out;
    }
};

inline SerialBuffer MakeMessage(const std::vector<u8>& bytes) {
    SerialBuffer b;
    b.Append(bytes.data(), static_cast<u32>(bytes.size()));
    return b;
}
