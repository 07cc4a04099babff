/*
 * Looks up the current platform object on each call and provides the default console output.
 */
#include "core/servicehost_platform.h"

#include <atomic>
#include <cstdio>

namespace wxsvc {

namespace {
std::atomic<ServiceHostPlatform*> gPlatform{nullptr};
}

ServiceHostPlatform& Platform() {
    ServiceHostPlatform* p = gPlatform.load();
    return p != nullptr ? *p : SystemPlatform();
}

// Stores only the pointer and never deletes it, so the object must outlive its use.
void SetPlatform(ServiceHostPlatform* platform) { gPlatform.store(platform); }

void ServiceHostPlatform::ConsoleLine(const std::string& text, bool toError) {
    std::FILE* to = toError ? stderr : stdout;
    std::fputs((text + "\n").c_str(), to);
    // Without this, a line to redirected stdout could sit in the buffer.
    std::fflush(to);
}

}  // namespace wxsvc
