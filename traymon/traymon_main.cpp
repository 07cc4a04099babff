// traymon: shows in the notification area which of the installation's services run, and
// starts and stops them. "traymon -endtask" ends the running instance.
//
// WENDRAX_TRAYMON_TRACE=<file> runs it without a notification area (on Qt's offscreen
// platform unless another is chosen), appending every icon it shows to the file.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/servicehost.h"
#include "platform/ui/qt_app.h"
#include "traymon/tray_program.h"
#include "traymon/tray_services.h"
#include "traymon/tray_system_host.h"

namespace {

const char* const kUsage =
    "usage: traymon [-endtask]\n"
    "  Shows which Wendrax services run (WxPelvane, WxTimeSync, WxQuorlanServer) as a\n"
    "  notification-area icon whose menu starts and stops them. One instance per state root.\n"
    "  -endtask   end the running instance and wait until it has ended\n"
    "Environment: WENDRAX_ROOT (state root), WENDRAX_TRAYMON_TRACE (run headless, tracing\n"
    "the icons shown to that file).\n";

}  // namespace

int main(int argc, char** argv) {
    const std::string line = JoinProgramArguments(argc, argv);
    if (line == "--help" || line == "-h") {
        std::fputs(kUsage, stdout);
        return 0;
    }
    if (traymon::IsEndTaskCommand(line)) {
        traymon::SystemEndTaskHost host;
        switch (traymon::EndOtherInstance(host)) {
            case traymon::EndTaskResult::NoInstance:
            case traymon::EndTaskResult::Ended: return 0;
            case traymon::EndTaskResult::TimedOut:
                std::fprintf(stderr, "traymon: the running instance did not end within %u s\n",
                             traymon::kEndTaskWaitMs / 1000);
                return 1;
        }
    }
    if (!line.empty()) {
        std::fprintf(stderr, "traymon: unknown argument '%s'\n%s", line.c_str(), kUsage);
        return 2;
    }

    const char* trace = std::getenv("WENDRAX_TRAYMON_TRACE");
    const bool headless = trace != nullptr && *trace != '\0';
    if (headless) {
        setenv("QT_QPA_PLATFORM", "offscreen", 0);
    } else {
        std::string why;
        if (!wxui::HaveDisplay(why)) {
            std::fprintf(stderr, "traymon: no system tray available: %s\n", why.c_str());
            return 1;
        }
        // A display that cannot be reached would end the toolkit at once: fall back to
        // the offscreen platform, where the missing notification area is reported.
        if (std::getenv("QT_QPA_PLATFORM") == nullptr)
            setenv("QT_QPA_PLATFORM", std::getenv("WAYLAND_DISPLAY") ? "wayland;xcb;offscreen" : "xcb;offscreen", 1);
    }
    wxui::QtApp app(argc, argv);
    traymon::SystemTrayServices services(traymon::OwnProgramFolder());
    traymon::SystemTrayHost host(app, services, headless, headless ? trace : "");
    if (!host.traceOk()) {
        std::fprintf(stderr, "traymon: cannot write the trace file %s\n", host.traceError().c_str());
        return 1;
    }
    return traymon::RunTray(host);
}
