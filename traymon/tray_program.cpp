/*
 * Runs the tray program from its window to its exit code, and asks another instance to end.
 * RunTray sets up the window, the icons, the mutex, the notification icon and the timer in that
 * order, and each way out gives back what was set up by then. EndOtherInstance posts the request
 * first and then waits for the mutex.
 */
#include "traymon/tray_program.h"

#include <strings.h>

#include "traymon/tray_resources.h"

namespace traymon {

bool IsEndTaskCommand(const std::string& commandLine) { return strcasecmp(commandLine.c_str(), "-endtask") == 0; }

EndTaskResult EndOtherInstance(EndTaskHost& host, unsigned timeoutMs) {
    if (!host.PostDestroyToInstance()) return EndTaskResult::NoInstance;
    // The instance holds its mutex for its whole life: owning it means it has ended.
    return host.WaitForInstanceMutex(timeoutMs) ? EndTaskResult::Ended : EndTaskResult::TimedOut;
}

namespace {

std::string WithReason(TrayHost& host, std::string text) {
    // A reason is appended after a colon; without one the text stays as it is. Call this right
    // after the failing step, since LastFailure speaks of the last failure.
    const std::string reason = host.LastFailure();
    return reason.empty() ? text : text + ": " + reason;
}

}  // namespace

int RunTray(TrayHost& host) {
    if (!host.CreateWindow()) {
        host.ReportError(WithReason(host, "cannot create the window \"" + std::string(kTrayName) + "\""));
        return 1;
    }
    host.LoadIcons();
    switch (host.CreateInstanceMutex()) {
        case MutexResult::Created: break;
        // The mutex belongs to the other instance, so this way out does not release it.
        case MutexResult::AlreadyExists:
            // Another instance runs: leave silently.
            host.DestroyIcons();
            host.DestroyWindow();
            return 0;
        case MutexResult::Failed:
            host.ReportError(
                WithReason(host, "cannot create the single-instance mutex \"" + std::string(kTrayName) + "\""));
            host.DestroyIcons();
            host.DestroyWindow();
            return 1;
    }
    const bool added = host.AddIcon(kIconStart, kTrayTip);
    host.StartTimer(kPollTimerId, kPollPeriodMs);
    // Stays 1 when the icon could not be added. The timer runs in either case, so both branches
    // share the clean-up below.
    int exitCode = 1;
    if (added) {
        exitCode = host.RunMessageLoop();
        host.DeleteIcon();
    } else {
        host.ReportError("no system tray available (no desktop session with a notification area)");
    }
    host.KillTimer(kPollTimerId);
    host.ReleaseInstanceMutex();
    host.DestroyIcons();
    host.DestroyWindow();
    return exitCode;
}

}  // namespace traymon
