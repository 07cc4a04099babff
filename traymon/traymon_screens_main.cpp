// traymon_screens <folder>: renders the tray menu in two service states, the nine icons and
// each page of the settings dialog to PNG files in the folder, on whatever Qt platform is
// chosen (the offscreen one by default). The services are a fixed stand-in: nothing is
// started or probed.
#include <QAction>
#include <QApplication>
#include <QMenu>
#include <QPainter>
#include <QTabBar>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/servicehost.h"
#include "platform/ui/qt_app.h"
#include "traymon/tray_resources.h"
#include "traymon/tray_system_host.h"

namespace {

// Services that run as the mask says (bit 2 WxPelvane, bit 1 WxTimeSync, bit 0
// WxQuorlanServer); nothing is started or stopped.
class StandInServices final : public traymon::TrayServices {
public:
    int mask = 0;
    bool IsServiceRunningEx(const char* name, const char*, bool) override {
        const std::string n = name;
        return (n == kPelvaneServiceName && (mask & 4)) || (n == kTimeSyncServiceName && (mask & 2)) ||
               (n == kQuorlanServiceName && (mask & 1));
    }
    u32 PlatformId() override { return 2; }
    void StartService(const char*) override {}
    void ControlStop(const char*) override {}
    void PostDestroyToWindow(const char*) override {}
    void RunCommandLine(const char*, const char*) override {}
    bool IsHostApplicationRunning() override { return false; }
};

bool Save(const QPixmap& p, const std::string& path) {
    if (!p.save(QString::fromStdString(path), "PNG")) {
        std::fprintf(stderr, "traymon_screens: cannot write %s\n", path.c_str());
        return false;
    }
    std::printf("%s\n", path.c_str());
    return true;
}

// The menu as it pops up, with the submenu of one group opened beside it.
QPixmap MenuShot(wxui::QtTray& tray, int submenuIndex) {
    QMenu* menu = tray.menu();
    menu->popup(QPoint(10, 10));
    QApplication::processEvents();
    QPixmap main = menu->grab();
    QAction* group = menu->actions().at(submenuIndex);
    menu->setActiveAction(group);
    QMenu* sub = group->menu();
    sub->popup(QPoint(10 + main.width(), 10 + menu->actionGeometry(group).top()));
    QApplication::processEvents();
    QPixmap side = sub->grab();
    const int top = menu->actionGeometry(group).top();
    QPixmap all(main.width() + side.width(), std::max(main.height(), top + side.height()));
    all.fill(QColor(235, 235, 235));
    QPainter p(&all);
    p.drawPixmap(0, 0, main);
    p.drawPixmap(main.width(), top, side);
    p.end();
    sub->hide();
    menu->hide();
    return all;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2 || std::string(argv[1]) == "--help") {
        std::fprintf(argc == 2 ? stdout : stderr, "usage: traymon_screens <output folder>\n");
        return argc == 2 ? 0 : 2;
    }
    const std::string out = argv[1];
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    wxui::QtApp app(argc, argv);
    StandInServices services;
    traymon::SystemTrayHost host(app, services, true, "");
    wxui::QtTray& tray = host.tray();
    host.LoadIcons();
    tray.Add(traymon::TrayIconPixmap(traymon::kIconStart), traymon::kTrayTip);
    bool ok = true;

    // Nothing runs: every Start is enabled, "S&top all services" is not.
    services.mask = 0;
    ok &= Save(MenuShot(tray, 2), out + "/traymon-menu-none-running.png");
    // WxPelvane and WxQuorlanServer run (state code 5).
    services.mask = 5;
    ok &= Save(MenuShot(tray, 4), out + "/traymon-menu-pelvane-quorlan.png");

    // The nine icons, 111 then 112..119, at 32 pixels.
    QPixmap strip(9 * 40, 40);
    strip.fill(Qt::white);
    {
        QPainter p(&strip);
        for (int i = 0; i < 9; ++i) p.drawPixmap(i * 40 + 4, 4, traymon::TrayIconPixmap(traymon::kIconStart + i, 32));
    }
    ok &= Save(strip, out + "/traymon-icons.png");

    host.controller().OnCommand(traymon::ID_OPTIONS);
    wxui::QtDialog* dialog = host.settings();
    const char* names[] = {"network", "realtime", "historical"};
    for (int tab = 0; tab < 3 && dialog != nullptr; ++tab) {
        auto* tabs = dynamic_cast<wxui::QtTabControl*>(dialog->control(traymon::IDC_TAB));
        if (tabs == nullptr) break;
        tabs->bar()->setCurrentIndex(tab);  // as a click on the tab does
        QApplication::processEvents();
        ok &= Save(dialog->widget()->grab(), out + "/traymon-settings-" + names[tab] + ".png");
    }
    return ok ? 0 : 1;
}
