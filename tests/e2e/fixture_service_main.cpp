// A service program whose body records what it was given and how it ended, for the
// life-cycle tests of the service host. Files under <state root>/fixture/:
//   args     the body's argv, one per line, written once the body runs
//   stopped  written when the body saw its stop event
//   second   written when the single-instance mutex was held by another instance
#include <cstdio>
#include <fstream>
#include <string>

#include "core/servicehost.h"
#include "platform/os/state_root.h"

namespace {

// Written aside and renamed into place, so a test that sees the file sees all of it.
void Write(const char* name, const std::string& text) {
    const std::string path = wxos::StatePath("fixture", true) + "/" + name;
    {
        std::ofstream out(path + ".part", std::ios::trunc);
        out << text;
    }
    std::rename((path + ".part").c_str(), path.c_str());
}

int FixtureBody(int argc, char** argv, wxos::HANDLE* stopEvent, void*) {
    if (!AcquireSingleInstanceMutex()) {
        ReportServiceStatus(wxsvc::SERVICE_STOP_PENDING, 0, 0, 0, 0);
        Write("second", "1\n");
        return 1;
    }
    std::string args;
    for (int i = 0; i < argc; ++i) args += std::string(argv[i]) + "\n";
    ReportServiceStatus(wxsvc::SERVICE_RUNNING, 0, 0, 0, 0);
    Write("args", args);
    if (stopEvent != nullptr && *stopEvent != nullptr && wxos::WaitForSingleObject(*stopEvent, wxos::INFINITE) == wxos::WAIT_OBJECT_0) Write("stopped", "1\n");
    ReleaseSingleInstanceMutex();
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string line = JoinProgramArguments(argc, argv);
    return ServiceHostMain(nullptr, nullptr, line.c_str(), 0, "WxFixture", MakeKernelObjectName("WxFixture").c_str(),
                           "Wendrax Fixture", nullptr, FixtureBody);
}
