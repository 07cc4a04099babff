#include "timesync/clock_area.h"

#include <mutex>

#include <string>

#include "core/servicehost.h"
#include "platform/os/debug_output.h"

namespace timesync {

ClockArea::ClockArea(const char* name) : memory_(CLOCK_AREA_SIZE, MakeKernelObjectName(name).c_str()) {}

u16 ClockArea::BumpResynch() {
    if (!IsWriter()) return static_cast<u16>(Resynch() & 0xFFFFu);
    const u32 next = Resynch() + 1;
    Store<u32>(AREA_RESYNCH_OFFSET, next);
    return static_cast<u16>(next & 0xFFFFu);
}

namespace {
std::mutex gAreaLock;
std::atomic<ClockArea*> gArea{nullptr};
}  // namespace

ClockArea* ProcessClockArea() {
    // Attached once, like a library's process attach; never detached before exit, so a
    // reader on another thread never sees it go. A failed attach is retried on later calls.
    std::mutex& lock = gAreaLock;
    std::atomic<ClockArea*>& area = gArea;
    ClockArea* a = area.load(std::memory_order_acquire);
    if (a != nullptr) return a;
    std::lock_guard<std::mutex> g(lock);
    a = area.load(std::memory_order_relaxed);
    if (a == nullptr) {
        try {
            a = new ClockArea();
            area.store(a, std::memory_order_release);
        } catch (const nuvra::SharedMemory::SharedMemoryError& e) {
            // Said once: readers then see zeros and the factories refuse to make anything.
            static std::atomic<bool> told{false};
            if (!told.exchange(true)) {
                const std::string text = "clockshare: the shared clock area cannot be attached (error " +
                                         std::to_string(e.code) + ")\n";
                wxos::OutputDebugStringA(text.c_str());
            }
            return nullptr;
        }
    }
    return a;
}

void ReattachProcessClockAreaForTest() {
    std::lock_guard<std::mutex> g(gAreaLock);
    gArea.store(nullptr, std::memory_order_release);  // the old one stays mapped for late readers
}

}  // namespace timesync
