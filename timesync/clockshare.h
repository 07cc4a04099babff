// libclockshare.so: the agreed time of the installation for every process of the machine.
//
// The time client (inside clockhost) keeps the shared clock area up to date every 10 ms;
// any program reads it through the functions below, without a lock and without a system
// call, and can ask the time client to poll its servers now or to re-read its arguments.
//
// A reader learns that the clock was stepped by watching GetResynchFromTimeService change
// and reads the size of the step from GetResynchChange.
//
// Only the process that runs the time client writes the area: the Set functions do nothing
// anywhere else. Until a time client has run in the state root, readers see zeros.
#pragma once

#include "platform/os/unknown.h"
#include "platform/os/wintypes.h"

// {4F6A2D10-7B3C-4E85-9C21-5D8E0A1B2C01}
inline constexpr GUID IID_INuvraTimeClient = {0x4F6A2D10, 0x7B3C, 0x4E85, {0x9C, 0x21, 0x5D, 0x8E, 0x0A, 0x1B, 0x2C, 0x01}};
// {4F6A2D10-7B3C-4E85-9C21-5D8E0A1B2C02}
inline constexpr GUID IID_INuvraTimeServer = {0x4F6A2D10, 0x7B3C, 0x4E85, {0x9C, 0x21, 0x5D, 0x8E, 0x0A, 0x1B, 0x2C, 0x02}};

// The time client: releasing the last reference stops it.
class INuvraTimeClient : public IUnknown {
protected:
    ~INuvraTimeClient() = default;
};

// The time server: releasing the last reference withdraws it from the directory.
class INuvraTimeServer : public IUnknown {
protected:
    ~INuvraTimeServer() = default;
};

extern "C" {

// The synched time, FILETIME (100 ns since 1601-01-01 UTC), filtered against wild values.
u64 GetSynchedTime();
void SetSynchedTime(u64 time);
// The most recent step, 100 ns units, positive when the clock went forward.
i64 GetResynchChange();
void SetResynchChange(i64 step);
// +1 on the resynch counter; the low 16 bits of its new value.
u16 SetResynch();
// The low 16 bits of the resynch counter.
u16 GetResynchFromTimeService();
void SetTimeServiceRunning(i32 running);
// 1 while a time client runs in the state root, else 0.
int IsTimeServiceRunning();
// Wake the time client: poll now, or re-read "TimeService Arguments". Nothing happens when
// no time client runs.
void TellTimeServiceToResynch();
void SetNewArguments();

// A time client polling the servers (machine names, copied) every intervalSeconds. S_OK;
// E_OUTOFMEMORY; E_INVALIDARG for a bad argument; E_FAIL when the shared clock area cannot
// be attached; E_ACCESSDENIED when another time client already writes the area.
HRESULT NewNuvraTimeClient(int intervalSeconds, char** serverNames, int serverCount, unsigned char reservedFlag,
                           INuvraTimeClient** out);
// A time server advertised on the networking layer as instance "TimeSync1", type
// "TimeSync". The layer's negative result when the advertisement fails.
HRESULT NewNuvraTimeServer(INuvraTimeServer** out);

}  // extern "C"
