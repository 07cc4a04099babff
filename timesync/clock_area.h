// SharedClockArea: the agreed time of the machine, 21 bytes of named shared memory
// (NuvraSTimeSharedArea), little-endian, packed; read by any process, written only by the
// time client that holds the area's writer role.
//
//   offset size field
//   0      8    synched time     u64 FILETIME, advanced by the time client every 10 ms tick
//   8      8    last step        i64, 100 ns units of the most recent step (+ = forward)
//   16     4    resynch counter  u32, +1 at every step; readers see its low 16 bits
//   20     1    running          u8, 1 while a time client runs, else 0
//
// A new area is all zeros. Each field is read and written as one aligned atomic access (the
// map starts on a page), so no reader ever sees half of one write and half of another.
// The bytes outlive the writer: after a time client stops, running is 0 and the time stays
// at its last value; a time client killed outright leaves running at 1, so "a time client
// runs" is the running byte together with a live writer role.
#pragma once

#include <atomic>
#include <memory>

#include "platform/os/wintypes.h"
#include "timesync/shared_memory.h"

namespace timesync {

constexpr u32 CLOCK_AREA_SIZE = 21;
constexpr u32 AREA_TIME_OFFSET = 0;
constexpr u32 AREA_STEP_OFFSET = 8;
constexpr u32 AREA_RESYNCH_OFFSET = 16;
constexpr u32 AREA_RUNNING_OFFSET = 20;

constexpr const char* CLOCK_AREA_NAME = "NuvraSTimeSharedArea";
constexpr const char* RESYNC_EVENT_NAME = "WxTimeSyncResync";
constexpr const char* NEWARGS_EVENT_NAME = "WxTimeSyncNewArgs";

// Typed access to the fields of one attached area.
class ClockArea {
public:
    // Attaches the area of the current state root; throws nuvra::SharedMemory::SharedMemoryError.
    explicit ClockArea(const char* name = CLOCK_AREA_NAME);

    u64 Time() const { return Load<u64>(AREA_TIME_OFFSET); }
    i64 Step() const { return static_cast<i64>(Load<u64>(AREA_STEP_OFFSET)); }
    u32 Resynch() const { return Load<u32>(AREA_RESYNCH_OFFSET); }
    u8 RunningByte() const { return Load<u8>(AREA_RUNNING_OFFSET); }
    // The running byte is 1 and a writer holds the role (one system call).
    bool ClientRuns() const { return RunningByte() == 1 && memory_.WriterActive(); }

    // Writers: do nothing unless this object holds the writer role.
    void SetTime(u64 t) { Store<u64>(AREA_TIME_OFFSET, t); }
    void SetStep(i64 step) { Store<u64>(AREA_STEP_OFFSET, static_cast<u64>(step)); }
    // +1 on the counter (one writer, so load and store need no read-modify-write); the low
    // 16 bits of the new value.
    u16 BumpResynch();
    void SetRunning(bool running) { Store<u8>(AREA_RUNNING_OFFSET, running ? 1 : 0); }

    bool TakeWriterRole() { return memory_.TakeWriterRole(); }
    void DropWriterRole() { memory_.DropWriterRole(); }
    bool IsWriter() const { return memory_.WriterView() != nullptr; }
    nuvra::SharedMemory& memory() { return memory_; }

private:
    template <class T>
    T Load(u32 offset) const {
        // The view is read-only memory; a relaxed atomic load only reads it.
        T& field = *reinterpret_cast<T*>(const_cast<u8*>(memory_.Data()) + offset);
        return std::atomic_ref<T>(field).load(std::memory_order_acquire);
    }
    template <class T>
    void Store(u32 offset, T value) {
        u8* w = memory_.WriterView();
        if (w == nullptr) return;
        std::atomic_ref<T>(*reinterpret_cast<T*>(w + offset)).store(value, std::memory_order_release);
    }

    nuvra::SharedMemory memory_;
};

// The area of this process, attached on first use in the state root of that moment; null
// when it cannot be attached (every reader then sees zeros, every writer does nothing).
ClockArea* ProcessClockArea();
// Tests that switch state roots: the next ProcessClockArea attaches afresh.
void ReattachProcessClockAreaForTest();

// The filter of the exported time read. A value more than 0xF0000000 units (402.653184 s)
// from the last one returned in this process is taken as a half-written or wild value: the
// reader waits 1 ms at a time for the next value the writer stores and returns that one
// untested. The wait is bounded: with no time client running it ends at once, and with
// one it ends after MAX_WAITS; the stored value is then returned (a real step of the clock
// looks the same and must not hang the reader).
class SynchedTimeFilter {
public:
    static constexpr i64 WINDOW = 0xF0000000ll;
    static constexpr int MAX_WAITS = 50;

    template <class Read, class Runs, class Sleep>
    u64 Get(Read read, Runs clientRuns, Sleep sleep1ms) {
        const u64 first = read();
        if (!has_.load(std::memory_order_acquire)) {
            Remember(first);
            return first;
        }
        const u64 last = last_.load(std::memory_order_relaxed);
        const i64 s = static_cast<i64>(first), l = static_cast<i64>(last);
        // Signed comparison of the raw values, as the area's FILETIMEs fit in i64.
        if (s >= l - WINDOW && s <= l + WINDOW) {
            last_.store(first, std::memory_order_relaxed);
            return first;
        }
        u64 v = first;
        if (clientRuns()) {
            for (int i = 0; i < MAX_WAITS && v == first; ++i) {
                sleep1ms();
                v = read();
            }
        }
        Remember(v);
        return v;
    }
    void Forget() { has_.store(false, std::memory_order_release); }

private:
    void Remember(u64 v) {
        last_.store(v, std::memory_order_relaxed);
        has_.store(true, std::memory_order_release);
    }
    std::atomic<u64> last_{0};
    std::atomic<bool> has_{false};
};

}  // namespace timesync
