// libclockshare.so as programs load it: its clock functions and factories, and nothing of
// its private copies of the lower layers.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <string>

namespace {

TEST(ClockshareLibrary, ExportsTheClockFunctionsAndFactoriesOnly) {
    const std::string path = std::string(WX_BIN_DIR) + "/../lib/libclockshare.so";
    void* lib = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib, nullptr) << dlerror();
    for (const char* name :
         {"GetSynchedTime", "SetSynchedTime", "GetResynchChange", "SetResynchChange", "SetResynch",
          "GetResynchFromTimeService", "SetTimeServiceRunning", "IsTimeServiceRunning", "TellTimeServiceToResynch",
          "SetNewArguments", "NewNuvraTimeClient", "NewNuvraTimeServer"})
        EXPECT_NE(dlsym(lib, name), nullptr) << name;
    // The library's own networking layer and service host stay inside it: a program's
    // copies are never mixed with the library's.
    for (const char* name : {"_Z17StartNuvraSocketsv", "_Z20MakeKernelObjectNamePKc", "_ZN8timesync16ProcessClockAreaEv"})
        EXPECT_EQ(dlsym(lib, name), nullptr) << name;
    // Kept loaded, as a program keeps it: its never-destroyed statics stay reachable.
}

}  // namespace
