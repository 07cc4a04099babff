// netsetup: reads a data logger's network settings (IP address, subnet mask, port, MAC
// address), its device ID and firmware versions over its USB serial device, and writes the
// first four back. The device is $NETSETUP_DEVICE, else the first /dev/ttyACM*.
#include <QApplication>
#include <QGuiApplication>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "netsetup/netsetup_window.h"
#include "platform/ui/qt_app.h"

int main(int argc, char** argv) {
    if (argc > 1) {
        const bool help = std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0;
        std::fprintf(help ? stdout : stderr,
                     "%susage: netsetup\n"
                     "  The logger's device is $NETSETUP_DEVICE, else the first /dev/ttyACM*;\n"
                     "  messages in Japanese when the locale (LC_ALL, LC_MESSAGES, LANG) is ja.\n",
                     help ? "" : ("netsetup: unknown argument '" + std::string(argv[1]) + "'\n").c_str());
        return help ? 0 : 2;
    }
    std::string why;
    if (!wxui::HaveDisplay(why)) {
        std::fprintf(stderr, "netsetup: %s\n", why.c_str());
        return 1;
    }
    // An unreachable display would end the toolkit at once; the minimal platform lets the
    // program notice it and say so.
    if (std::getenv("QT_QPA_PLATFORM") == nullptr)
        setenv("QT_QPA_PLATFORM", std::getenv("WAYLAND_DISPLAY") ? "wayland;xcb;minimal" : "xcb;minimal", 1);
    QApplication app(argc, argv);
    if (QGuiApplication::platformName() == "minimal") {
        std::fprintf(stderr, "netsetup: the display cannot be reached\n");
        return 1;
    }
    netsetup::SystemLoggerTransport transport;
    netsetup::NetsetupWindow window(transport, true);
    window.window().show();
    return QApplication::exec();
}
