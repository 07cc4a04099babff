// The tray program on this system: the hidden window as an endpoint of the platform layer
// (served by a thread of its own, since the toolkit owns the main thread's loop), the
// single-instance mutex of the kernel-object layer, and the notification icon, its menu,
// the poll timer and the settings dialog through the Qt adapter.
//
// Headless (no notification area is used): the icon, its tip and the menu exist only in
// the program, and every icon shown is appended to a trace file as "icon <number>\n", so
// the poll can be watched where there is no desktop.
#pragma once

#include <cstdio>
#include <memory>
#include <string>
#include <thread>

#include "platform/os/kernel_objects.h"
#include "platform/os/window_endpoint.h"
#include "platform/ui/qt_app.h"
#include "platform/ui/qt_dialog.h"
#include "platform/ui/qt_tray.h"
#include "traymon/settings_dialog.h"
#include "traymon/tray_controller.h"
#include "traymon/tray_program.h"

namespace traymon {

// The icon of a resource number: 111 at start, 112 + state code.
QPixmap TrayIconPixmap(int iconId, int size = 16);

class SystemTrayHost final : public TrayHost, public TrayWindow {
public:
    // tracePath: the trace file of the headless mode ("" for none).
    SystemTrayHost(wxui::QtApp& app, TrayServices& services, bool headless, const std::string& tracePath);
    ~SystemTrayHost() override;

    // TrayHost
    bool CreateWindow() override;
    void DestroyWindow() override;
    MutexResult CreateInstanceMutex() override;
    void ReleaseInstanceMutex() override;
    void LoadIcons() override;
    void DestroyIcons() override;
    bool AddIcon(int iconId, const std::string& tip) override;
    void DeleteIcon() override;
    void StartTimer(int timerId, int periodMs) override;
    void KillTimer(int timerId) override;
    int RunMessageLoop() override;
    void ReportError(const std::string& text) override;
    std::string LastFailure() override { return failure_; }
    // False when the trace file asked for cannot be written (TraceError says why).
    bool traceOk() const { return traceError_.empty(); }
    const std::string& traceError() const { return traceError_; }

    // TrayWindow
    void ModifyIcon(int iconId) override;
    void PostQuit(int exitCode) override;
    void OpenSettings() override;
    void RaiseSettings() override;

    TrayController& controller() { return controller_; }
    wxui::QtTray& tray() { return tray_; }
    wxui::QtDialog* settings() const { return dialog_.get(); }

private:
    static wxos::LRESULT WindowProc(wxos::HWND window, u32 message, u64 wParam, i64 lParam);
    void Trace(const std::string& line);

    wxui::QtApp& app_;
    std::unique_ptr<wxui::Prompter> prompter_;
    TrayController controller_;
    wxui::QtTray tray_;
    wxui::QtPeriodicTimer timer_;
    std::map<int, QPixmap> icons_;
    std::FILE* trace_ = nullptr;
    std::string traceError_;
    std::string failure_;
    wxos::HANDLE mutex_ = nullptr;
    std::thread endpoint_;
    wxos::HWND window_ = 0;
    std::unique_ptr<SettingsDialog> settingsProc_;
    std::unique_ptr<wxui::QtDialog> dialog_;
};

}  // namespace traymon
