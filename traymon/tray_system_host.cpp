/*
 * Turns the tray controller's requests into platform and Qt calls, and passes menu choices and
 * timer ticks back to the controller. The hidden window lives on an endpoint thread with its own
 * message loop, which CreateWindow starts and DestroyWindow ends and joins. A WM_DESTROY from
 * outside crosses to the UI thread through PostToUi, with gHost and gLeaving as the state both
 * sides share. LoadIcons has to run before AddIcon or ModifyIcon, which look their pixmaps up by
 * number.
 */
#include "traymon/tray_system_host.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <future>

#include "core/platform_helpers.h"
#include "platform/os/last_error.h"
#include "platform/ui/qt_prompter.h"
#include "traymon/center_window.h"
#include "traymon/tray_resources.h"

namespace traymon {

namespace {

// The system's text of a Windows error number, without its line end.
std::string Reason(u32 code) {
    std::string text;
    // Code 0 gives an empty text, and a code the system has no text for still gives something to
    // show, such as "error 1234".
    if (code == 0 || !wxos::FormatSystemMessage(code, text)) return code == 0 ? "" : "error " + std::to_string(code);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text;
}

// The private message that ends the endpoint thread's loop.
constexpr u32 kLeaveMessage = wxos::WM_USER + 1;

// WindowProc is static and gets no object, so it finds the host here.
std::atomic<SystemTrayHost*> gHost{nullptr};
// Tells a WM_DESTROY caused by our own teardown from one sent from outside; only the latter may
// quit the program.
std::atomic<bool> gLeaving{false};

}  // namespace

QPixmap TrayIconPixmap(int iconId, int size) {
    // With 111 as the start icon and 112 as state 0, icon 117 becomes lamp state 5, and 111
    // becomes -1.
    return wxui::LampIcon(iconId == kIconStart ? -1 : iconId - kIconState0, size);
}

SystemTrayHost::SystemTrayHost(wxui::QtApp& app, TrayServices& services, bool headless, const std::string& tracePath)
    : app_(app),
      prompter_(headless ? std::unique_ptr<wxui::Prompter>(new wxui::DecliningPrompter)
                         : std::unique_ptr<wxui::Prompter>(new wxui::QtPrompter)),
      controller_(services, *this, *prompter_),
      tray_(TrayMenu(), headless) {
    if (!tracePath.empty()) {
        trace_ = std::fopen(tracePath.c_str(), "a");
        // Construction goes on without a trace; the caller learns of the failure through
        // traceOk().
        if (trace_ == nullptr) traceError_ = tracePath + ": " + std::strerror(errno);
    }
    tray_.itemStates = [this] { return controller_.MenuItemStates(); };
    tray_.command = [this](int id) { controller_.OnCommand(id); };
}

SystemTrayHost::~SystemTrayHost() {
    // The dialog was built on *settingsProc_, so it goes first.
    dialog_.reset();
    settingsProc_.reset();
    DestroyWindow();
    if (trace_ != nullptr) std::fclose(trace_);
}

void SystemTrayHost::Trace(const std::string& line) {
    if (trace_ == nullptr) return;
    std::fputs((line + "\n").c_str(), trace_);
    // Flushed per line so that a reader following the file sees each icon as it is shown.
    std::fflush(trace_);
}

wxos::LRESULT SystemTrayHost::WindowProc(wxos::HWND window, u32 message, u64 wParam, i64 lParam) {
    if (message == wxos::WM_DESTROY) {
        // Another instance's "-endtask", or SIGTERM / SIGINT: quit the program.
        SystemTrayHost* host = gHost.load();
        if (!gLeaving.load() && host != nullptr) wxui::QtApp::PostToUi([host] { host->PostQuit(0); });
        return 0;
    }
    if (message == kLeaveMessage) {
        // The quit message goes to the calling thread's queue, so this has to run on the endpoint
        // thread; hence DestroyWindow posts kLeaveMessage instead of quitting the loop directly.
        wxos::PostQuitMessage(0);
        return 0;
    }
    return wxos::DefWindowProcA(window, message, wParam, lParam);
}

bool SystemTrayHost::CreateWindow() {
    gHost.store(this);
    gLeaving.store(false);
    std::promise<wxos::HWND> made;
    std::future<wxos::HWND> window = made.get_future();
    u32 error = 0;
    endpoint_ = std::thread([&made, &error] {
        // The window belongs to this thread: its messages arrive on this thread's queue.
        // The class is registered once per process, however many windows it makes.
        static const bool registered = [] {
            wxos::WNDCLASSA wc;
            wc.lpfnWndProc = &SystemTrayHost::WindowProc;
            wc.lpszClassName = kTrayName;
            return wxos::RegisterClassA(&wc);
        }();
        wxos::HWND w = registered ? wxos::CreateWindowA(kTrayName, kTrayName) : 0;
        if (w != 0)
            wxos::MapTerminationSignalsToWindow(w);
        else
            error = wxos::GetLastError();
        // Wakes CreateWindow, which waits in get(). The error is stored before this, so it can be
        // read there once the handle arrives.
        made.set_value(w);
        if (w == 0) return;
        wxos::MSG msg;
        while (wxos::GetMessageA(&msg, 0, 0, 0) > 0) wxos::DispatchMessageA(&msg);
        // Set before DestroyWindow, whose WM_DESTROY would otherwise be taken for an outside
        // request to quit.
        gLeaving.store(true);
        wxos::DestroyWindow(w);
    });
    window_ = window.get();
    if (window_ == 0) {
        // The thread has already left without entering its loop; joining it also makes a later
        // DestroyWindow return at once.
        endpoint_.join();
        failure_ = Reason(error);
        return false;
    }
    return true;
}

void SystemTrayHost::DestroyWindow() {
    // Makes a repeated call harmless, such as the destructor's after an explicit one.
    if (!endpoint_.joinable()) return;
    if (window_ != 0) wxos::PostMessageA(window_, kLeaveMessage, 0, 0);
    endpoint_.join();
    window_ = 0;
    gHost.store(nullptr);
}

MutexResult SystemTrayHost::CreateInstanceMutex() {
    wxos::SECURITY_ATTRIBUTES sa;
    sa.lpSecurityDescriptor = GetOpenSecurityDescriptor();
    mutex_ = wxos::CreateMutexA(&sa, true, kTrayName);
    if (mutex_ == nullptr) {
        failure_ = Reason(wxos::GetLastError());
        return MutexResult::Failed;
    }
    // Creation yields a valid handle even when the mutex already exists, so the last error
    // decides, and it must be read before another call changes it.
    if (wxos::GetLastError() == winerr::ALREADY_EXISTS) {  // another instance holds it
        wxos::CloseHandle(mutex_);
        mutex_ = nullptr;
        return MutexResult::AlreadyExists;
    }
    return MutexResult::Created;
}

void SystemTrayHost::ReleaseInstanceMutex() {
    if (mutex_ == nullptr) return;
    wxos::ReleaseMutex(mutex_);
    wxos::CloseHandle(mutex_);
    mutex_ = nullptr;
}

void SystemTrayHost::LoadIcons() {
    icons_[kIconStart] = TrayIconPixmap(kIconStart);
    // Eight state codes, 0 to 7, one for each combination of three services.
    for (int code = 0; code < 8; ++code) icons_[kIconState0 + code] = TrayIconPixmap(kIconState0 + code);
}

void SystemTrayHost::DestroyIcons() { icons_.clear(); }

bool SystemTrayHost::AddIcon(int iconId, const std::string& tip) {
    // An unloaded number would insert an empty pixmap here rather than fail.
    if (!tray_.Add(icons_[iconId], tip)) return false;
    Trace("icon " + std::to_string(iconId));
    return true;
}

void SystemTrayHost::ModifyIcon(int iconId) {
    tray_.SetIcon(icons_[iconId]);
    Trace("icon " + std::to_string(iconId));
}

void SystemTrayHost::DeleteIcon() { tray_.Remove(); }

void SystemTrayHost::StartTimer(int timerId, int periodMs) {
    timer_.Start(periodMs, [this, timerId] { controller_.OnTimer(timerId); });
}

// The id is ignored because the host has a single timer.
void SystemTrayHost::KillTimer(int) { timer_.Stop(); }

int SystemTrayHost::RunMessageLoop() { return app_.Run(); }

void SystemTrayHost::ReportError(const std::string& text) { std::fprintf(stderr, "traymon: %s\n", text.c_str()); }

void SystemTrayHost::PostQuit(int exitCode) { app_.Quit(exitCode); }

void SystemTrayHost::OpenSettings() {
    settingsProc_ = std::make_unique<SettingsDialog>(controller_.SettingsOpen());
    dialog_ = std::make_unique<wxui::QtDialog>(SettingsDialogTemplate(), SettingsPageTemplates(), *settingsProc_, [this] {
        // Called from inside the dialog's own clean-up: free it afterwards.
        wxui::QtApp::PostToUi([this] {
            dialog_.reset();
            settingsProc_.reset();
        });
    });
    dialog_->Create();
}

void SystemTrayHost::RaiseSettings() {
    // There is no dialog before the first OpenSettings, nor after the posted clean-up has run.
    if (!dialog_) return;
    CenterWindow(*dialog_, nullptr);
    dialog_->ShowInFront();
}

}  // namespace traymon
