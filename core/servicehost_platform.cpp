#include "core/servicehost_platform.h"

#include <atomic>

namespace wxsvc {

namespace {
std::atomic<ServiceHostPlatform*> gPlatform{nullptr};
}

ServiceHostPlatform& Platform() {
    ServiceHostPlatform* p = gPlatform.load();
    return p != nullptr ? *p : SystemPlatform();
}

void SetPlatform(ServiceHostPlatform* platform) { gPlatform.store(platform); }

}  // namespace wxsvc
