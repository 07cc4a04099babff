// logger_sim: a simulated data logger on a pseudo-terminal, for trying the logger tool
// without the device. Prints the terminal's path (give it to the tool as NETSETUP_DEVICE)
// and answers until SIGINT or SIGTERM.
//
//   logger_sim [--fault=none|silent|garbage|short|slow|long[:HEADER]]... [--lf-only] [--slow-ms=N]
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "netsetup/logger_sim.h"

namespace {

const char* const kUsage =
    "usage: logger_sim [--fault=KIND[:HEADER]]... [--lf-only] [--slow-ms=N]\n"
    "  KIND: none, silent (no answer), garbage, short (cut before its line end),\n"
    "        slow (byte by byte), long (an overlong line); HEADER limits it to one query,\n"
    "        for example --fault=garbage::OPT:PORT\n";

// Splits at the first colon only, so the header keeps its own: "garbage::OPT:PORT" gives the kind
// "garbage" and the header ":OPT:PORT". Without a colon the header is empty and the fault covers
// all replies. An unknown kind returns false and leaves the simulator unchanged.
bool ParseFault(const std::string& text, netsetup::LoggerSimulator& sim) {
    using F = netsetup::LoggerSimulator::Fault;
    const std::size_t colon = text.find(':');
    const std::string kind = text.substr(0, colon);
    const std::string header = colon == std::string::npos ? "" : text.substr(colon + 1);
    const struct {
        const char* name;
        F fault;
    } kinds[] = {{"none", F::None},         {"silent", F::NoAnswer}, {"garbage", F::Garbage},
                 {"short", F::ShortAnswer}, {"slow", F::SlowAnswer}, {"long", F::LongAnswer}};
    for (const auto& k : kinds) {
        if (kind == k.name) {
            sim.SetFault(k.fault, header);
            return true;
        }
    }
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    // Threads inherit the signal mask of their creator. With both signals blocked everywhere, they
    // stay pending for sigwait below instead of ending the process by their default action.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);  // before the simulator's thread starts

    netsetup::LoggerSimulator sim;
    if (!sim.ok()) {
        std::fprintf(stderr, "logger_sim: %s\n", sim.error().c_str());
        return 1;
    }
    // The simulator is already running here, but its path is printed only after the last option is
    // accepted. A later fault for the same header replaces an earlier one.
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--help") {
            std::fputs(kUsage, stdout);
            return 0;
        }
        // A kind that ParseFault rejects falls through to the bad-argument message and exit code
        // 2.
        if (a.rfind("--fault=", 0) == 0 && ParseFault(a.substr(8), sim)) continue;
        if (a == "--lf-only") {
            sim.SetLfOnly(true);
            continue;
        }
        if (a.rfind("--slow-ms=", 0) == 0) {
            char* end = nullptr;
            const long ms = std::strtol(a.c_str() + 10, &end, 10);
            // The first test refuses an empty number and the second refuses trailing text, so "20"
            // passes while "" and "20ms" do not. The upper limit also keeps the cast within int.
            if (end != a.c_str() + 10 && *end == '\0' && ms >= 0 && ms <= 10000) {
                sim.SetSlowByteMs(static_cast<int>(ms));
                continue;
            }
        }
        std::fprintf(stderr, "logger_sim: bad argument '%s'\n%s", a.c_str(), kUsage);
        return 2;
    }
    std::printf("%s\n", sim.devicePath().c_str());
    // Output to a pipe is buffered, so without this a script would not get the path while sigwait
    // blocks.
    std::fflush(stdout);
    int sig = 0;
    sigwait(&set, &sig);
    sim.Stop();
    return 0;
}
