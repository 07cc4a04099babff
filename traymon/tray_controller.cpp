/*
 * Turns service queries into the tray icon and the menu's item states, and menu commands into
 * start and stop requests. The poll, the menu and the commands each query the services afresh; the
 * only state kept is the last icon code shown and the settings flag, which is changed from outside
 * through SettingsOpen(). Start and stop commands end in StartNamedService or StopNamedService,
 * which choose between the service manager and a command line by platform. Neither reports a
 * result, so a change becomes visible at a later poll.
 */
#include "traymon/tray_controller.h"

#include <cstring>

#include "core/platform_helpers.h"
#include "core/servicehost.h"
#include "traymon/tray_resources.h"

namespace traymon {

namespace {

const char* NameOf(int index) {
    switch (index) {
        case kPelvane: return kPelvaneServiceName;
        case kTimeSync: return kTimeSyncServiceName;
        case kQuorlan: return kQuorlanServiceName;
        case kDorvik: return kDorvikServiceName;
        default: return kQuorlan5ServiceName;
    }
}

const char* KernelName(int index) { return ServiceKernelObjectName(static_cast<ServiceIndex>(index)).c_str(); }

}  // namespace

// Compares the whole name, case included. For a name without a row, both callers run no program.
const char* ProgramOfService(const char* serviceName) {
    struct Row {
        const char* service;
        const char* program;
    };
    static const Row rows[] = {{kPelvaneServiceName, "dirhost"},
                               {kTimeSyncServiceName, "clockhost"},
                               {kQuorlanServiceName, "histbase"},
                               {kQuorlan5ServiceName, "histbase5"}};
    for (const Row& r : rows)
        if (std::strcmp(r.service, serviceName) == 0) return r.program;
    return nullptr;
}

TrayController::TrayController(TrayServices& services, TrayWindow& window, wxui::Prompter& prompter)
    : services_(services), window_(window), prompter_(prompter) {}

// Asks with requireRunning false, whereas StartNamedService asks with true. A service that is
// neither stopped nor fully running is therefore not stopped here, yet still gets a start request.
bool TrayController::IsServiceStopped(const char* serviceName, const char* kernelObjectName) {
    return !services_.IsServiceRunningEx(serviceName, kernelObjectName, false);
}

bool TrayController::Stopped(int index) { return IsServiceStopped(NameOf(index), KernelName(index)); }

// Each service has its own bit, so every combination gives a different code from 0 to 7. With
// kPelvane and kQuorlan running and kTimeSync stopped, the code is 4 + 1 = 5 and OnTimer shows
// icon 112 + 5 = 117. kQuorlan5 does not count.
int TrayController::StateCode() {
    int code = 0;
    if (!Stopped(kPelvane)) code += 4;
    if (!Stopped(kTimeSync)) code += 2;
    if (!Stopped(kQuorlan)) code += 1;
    return code;
}

int TrayController::OnTimer(int timerId) {
    if (timerId != kPollTimerId) return 1;
    const int code = StateCode();
    // shown_ is needed because lastCode_ starts at 0, which is also the code for all three
    // stopped. Without it, the start icon 111 would stay instead of changing to 112 in that case.
    if (shown_ && code == lastCode_) return 1;
    window_.ModifyIcon(kIconState0 + code);
    lastCode_ = code;
    shown_ = true;
    return 1;
}

MenuStates TrayController::MenuItemStates() {
    const bool pelvane = !Stopped(kPelvane);
    const bool timeSync = !Stopped(kTimeSync);
    // The Quorlan group: either of the two database services.
    const bool quorlan = !Stopped(kQuorlan) || !Stopped(kQuorlan5);
    // Start all and Stop all can both be enabled: with only kPelvane running, there is something
    // left to start and something to stop. For the Quorlan pair, one running service is enough to
    // enable Stop and disable Start.
    return MenuStates{
        {ID_OPTIONS, false},
        {ID_STARTALL, !(pelvane && timeSync && quorlan)},
        {ID_STOPALL, pelvane || timeSync || quorlan},
        {ID_PELVANE_START, !pelvane},
        {ID_PELVANE_STOP, pelvane},
        {ID_TIMESYNC_START, !timeSync},
        {ID_TIMESYNC_STOP, timeSync},
        {ID_QUORLAN_START, !quorlan},
        {ID_QUORLAN_STOP, quorlan},
        {ID_QUIT, true},
    };
}

void TrayController::StartNamedService(const char* serviceName, const char* kernelObjectName) {
    if (services_.IsServiceRunningEx(serviceName, kernelObjectName, true)) return;
    if (services_.PlatformId() == VER_PLATFORM_WIN32_NT) {
        services_.StartService(serviceName);
        return;
    }
    if (const char* program = ProgramOfService(serviceName)) services_.RunCommandLine(program, "-win95");
}

void TrayController::StopNamedService(const char* serviceName, const char* kernelObjectName) {
    if (IsServiceStopped(serviceName, kernelObjectName)) return;
    // A console-mode instance ends through its window; a service through the manager.
    services_.PostDestroyToWindow(serviceName);
    // Reached even when a window was found above, so under a service manager both the message and
    // the stop control are sent.
    if (services_.PlatformId() == VER_PLATFORM_WIN32_NT) {
        services_.ControlStop(serviceName);
        return;
    }
    if (const char* program = ProgramOfService(serviceName)) services_.RunCommandLine(program, "-endtask");
}

void TrayController::StartAll() {
    for (int index : {kPelvane, kTimeSync, kQuorlan, kQuorlan5}) StartNamedService(NameOf(index), KernelName(index));
}

void TrayController::StopAll() {
    // The reverse of StartAll's order. Each request goes out without waiting for the previous
    // service to end. A new service has to be added to both lists.
    for (int index : {kQuorlan5, kQuorlan, kTimeSync, kPelvane}) StopNamedService(NameOf(index), KernelName(index));
}

void TrayController::Quit() {
    // The host question comes first and settles the matter: on Yes the program quits and leaves
    // the services as they are, without asking about them.
    if (services_.IsHostApplicationRunning()) {
        if (prompter_.Ask(kHostRunningText, kWarningTitle, wxui::Buttons::YesNo) == wxui::Answer::Yes)
            window_.PostQuit(0);
        return;
    }
    // The question leaves KVQuorlan5Service out, as the icon does.
    if (Stopped(kQuorlan) && Stopped(kTimeSync) && Stopped(kPelvane)) {
        window_.PostQuit(0);
        return;
    }
    switch (prompter_.Ask(kServicesRunningText, kWarningTitle, wxui::Buttons::YesNoCancel)) {
        case wxui::Answer::Yes:
            // Stops kQuorlan5 too, although its state plays no part in whether the question is
            // asked. The requests go out before the quit is posted, and nothing waits for the
            // services to end.
            StopAll();
            window_.PostQuit(0);
            break;
        case wxui::Answer::No: window_.PostQuit(0); break;
        case wxui::Answer::Cancel: break;
    }
}

void TrayController::OnCommand(int id) {
    auto start = [this](int index) { StartNamedService(NameOf(index), KernelName(index)); };
    auto stop = [this](int index) { StopNamedService(NameOf(index), KernelName(index)); };
    switch (id) {
        case ID_PELVANE_START: start(kPelvane); break;
        case ID_PELVANE_STOP: stop(kPelvane); break;
        case ID_TIMESYNC_START: start(kTimeSync); break;
        case ID_TIMESYNC_STOP: stop(kTimeSync); break;
        case ID_QUORLAN_START:
            start(kQuorlan);
            start(kQuorlan5);
            break;
        case ID_QUORLAN_STOP:
            stop(kQuorlan);
            stop(kQuorlan5);
            break;
        case ID_STARTALL: StartAll(); break;
        case ID_STOPALL: StopAll(); break;
        case ID_QUIT: Quit(); break;
        case ID_OPTIONS:
            // The flag keeps the dialog single: while it is set, the command raises the open
            // dialog instead of creating a second one.
            if (settingsOpen_)
                window_.RaiseSettings();
            else
                window_.OpenSettings();
            break;
        default: break;
    }
}

}  // namespace traymon
