#include "platform/os/debug_output.h"

#include <cstdio>
#include <mutex>

namespace wxos {
namespace {
std::mutex& sinkLock() {
    static std::mutex* m = new std::mutex;  // never destroyed: usable during static teardown
    return *m;
}
std::function<void(const std::string&)>& sink() {
    static auto* s = new std::function<void(const std::string&)>;
    return *s;
}
}  // namespace

void OutputDebugStringA(const char* text) {
    if (!text) return;
    std::lock_guard<std::mutex> guard(sinkLock());
    if (sink()) {
        sink()(text);
    } else {
        std::fputs(text, stderr);
    }
}

void SetDebugOutputSink(std::function<void(const std::string&)> s) {
    std::lock_guard<std::mutex> guard(sinkLock());
    sink() = std::move(s);
}

}  // namespace wxos
