// The exported functions on the shared clock area of this process.
#include <time.h>

#include "core/servicehost.h"
#include "platform/os/kernel_objects.h"
#include "timesync/clock_area.h"
#include "timesync/clockshare.h"

namespace {

// One filter for the whole process: a value accepted on one thread becomes the reference for reads
// on the others.
timesync::SynchedTimeFilter& Filter() {
    static timesync::SynchedTimeFilter filter;
    return filter;
}

// Opens the event without creating it. The client's events are auto-reset, so several signals sent
// before it wakes count as one.
void Signal(const char* name) {
    wxos::HANDLE event = wxos::OpenEventA(wxos::EVENT_MODIFY_STATE, false, MakeKernelObjectName(name).c_str());
    if (event == nullptr) return;  // no time client runs
    wxos::SetEvent(event);
    wxos::CloseHandle(event);
}

}  // namespace

extern "C" {

u64 GetSynchedTime() {
    timesync::ClockArea* area = timesync::ProcessClockArea();
    if (area == nullptr) return 0;
    // ClientRuns, which costs a system call, is asked only when the value lies outside the
    // filter's window. A reader then sleeps at most 50 times 1 ms.
    return Filter().Get([area] { return area->Time(); }, [area] { return area->ClientRuns(); },
                        [] {
                            timespec ms{0, 1000000};
                            ::nanosleep(&ms, nullptr);
                        });
}

void SetSynchedTime(u64 time) {
    if (timesync::ClockArea* area = timesync::ProcessClockArea()) area->SetTime(time);
}

i64 GetResynchChange() {
    timesync::ClockArea* area = timesync::ProcessClockArea();
    return area != nullptr ? area->Step() : 0;
}

void SetResynchChange(i64 step) {
    if (timesync::ClockArea* area = timesync::ProcessClockArea()) area->SetStep(step);
}

u16 SetResynch() {
    timesync::ClockArea* area = timesync::ProcessClockArea();
    return area != nullptr ? area->BumpResynch() : 0;
}

u16 GetResynchFromTimeService() {
    timesync::ClockArea* area = timesync::ProcessClockArea();
    // The low half wraps: 0x1FFFF reads as 0xFFFF and the next step as 0. Callers should compare
    // for a change, not for a larger value.
    return area != nullptr ? static_cast<u16>(area->Resynch() & 0xFFFFu) : 0;
}

void SetTimeServiceRunning(i32 running) {
    // Any nonzero argument is stored as 1, the one value ClientRuns accepts.
    if (timesync::ClockArea* area = timesync::ProcessClockArea()) area->SetRunning(running != 0);
}

int IsTimeServiceRunning() {
    timesync::ClockArea* area = timesync::ProcessClockArea();
    return area != nullptr && area->ClientRuns() ? 1 : 0;
}

void TellTimeServiceToResynch() { Signal(timesync::RESYNC_EVENT_NAME); }

void SetNewArguments() { Signal(timesync::NEWARGS_EVENT_NAME); }

}  // extern "C"
