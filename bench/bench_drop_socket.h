// A connection for benchmarks that drive the server in process: every send succeeds and
// goes nowhere, so what is measured is the work behind a reply, not its transport.
#pragma once

#include "platform/msglink/nuvra.h"

namespace wxbench {

class DropSocket final : public INuvraSocket {
public:
    HRESULT QueryInterface(const GUID&, void** out) override {
        *out = nullptr;
        return E_NOINTERFACE;
    }
    u32 AddRef() override { return 1; }
    u32 Release() override { return 1; }
    HRESULT Send(SerialBuffer*, i32) override { return S_OK; }
    HRESULT Reserved4() override { return E_NOTIMPL; }
    HRESULT Receive(SerialBuffer*, i32) override { return E_NOTIMPL; }
    HRESULT Reserved6() override { return E_NOTIMPL; }
    HRESULT Reserved7() override { return E_NOTIMPL; }
    HRESULT Close() override { return S_OK; }
};

}  // namespace wxbench
