// Reference counting of the receivers and publishers that tests and benchmarks hand to the
// networking layer.
#pragma once

#include <atomic>

#include "platform/os/unknown.h"

namespace nettest {

// An object the layer owns: one reference on creation, deleted by its last Release. It
// answers no interface query.
template <class Self, class Interface>
class HeapObject : public Interface {
public:
    HRESULT QueryInterface(const GUID&, void** out) override {
        *out = nullptr;
        return E_NOINTERFACE;
    }
    u32 AddRef() override { return ++refs_; }
    u32 Release() override {
        u32 left = --refs_;
        if (!left) delete static_cast<Self*>(this);
        return left;
    }

private:
    std::atomic<u32> refs_{1};
};

// An object on the caller's stack that outlives the layer's use of it; its count is never
// seen to reach zero.
template <class Interface>
class StackObject : public Interface {
public:
    HRESULT QueryInterface(const GUID&, void** out) override {
        *out = nullptr;
        return E_NOINTERFACE;
    }
    u32 AddRef() override { return 2; }
    u32 Release() override { return 1; }
};

}  // namespace nettest
