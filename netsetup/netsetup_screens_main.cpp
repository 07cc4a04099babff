// netsetup_screens <folder>: renders the logger tool's window against the simulated logger
// on Qt's offscreen platform: empty, after reading everything, and after each failure
// message (the box beside the window), as PNG files in the folder.
#include <QApplication>
#include <QLineEdit>
#include <QPainter>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "netsetup/logger_sim.h"
#include "netsetup/netsetup_window.h"

namespace {

// Prints the path on stdout only once the file is written; a failed write goes to stderr and comes
// back as false.
bool Save(const QPixmap& p, const std::string& path) {
    if (!p.save(QString::fromStdString(path), "PNG")) {
        std::fprintf(stderr, "netsetup_screens: cannot write %s\n", path.c_str());
        return false;
    }
    std::printf("%s\n", path.c_str());
    return true;
}

// Handles the events still queued, such as layout and repaint, before the grab, so that the
// picture shows the window's present state.
QPixmap WindowShot(netsetup::NetsetupWindow& w) {
    QApplication::processEvents();
    return w.window().grab();
}

// The window with the last message box beside it.
QPixmap WithBox(netsetup::NetsetupWindow& w) {
    const QPixmap window = WindowShot(w), box = w.lastBox();
    // The extra 16 pixels are the gap between the pictures: a window 600 wide and a box 300 wide
    // give 916, with the box starting at x = 616.
    QPixmap all(window.width() + box.width() + 16, std::max(window.height(), box.height()));
    all.fill(QColor(200, 200, 200));
    QPainter p(&all);
    p.drawPixmap(0, 0, window);
    p.drawPixmap(window.width() + 16, (window.height() - box.height()) / 2, box);
    return all;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: netsetup_screens <output folder>\n");
        return 2;
    }
    const std::string out = argv[1];
    // Must come before QApplication, which picks its platform plugin when constructed. The last
    // argument 0 keeps a platform already set in the environment.
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    QApplication app(argc, argv);
    netsetup::LoggerSimulator sim;
    if (!sim.ok()) {
        std::fprintf(stderr, "netsetup_screens: %s\n", sim.error().c_str());
        return 1;
    }
    // Here the last argument is 1, so the simulator's path replaces any device the user has set.
    setenv("NETSETUP_DEVICE", sim.devicePath().c_str(), 1);
    netsetup::SystemLoggerTransport transport;
    // Gathers the results with &=, so a picture that cannot be written does not keep the later
    // ones from being tried; the exit code is 1 if one failed.
    bool ok = true;
    {
        netsetup::NetsetupWindow w(transport, false, netsetup::Language::English, 500);
        w.window().show();
        ok &= Save(WindowShot(w), out + "/netsetup-empty.png");
        // Command returns only after the button's handler has, so the picture below shows the
        // state after all three.
        for (int id : {netsetup::IDC_READ_LAN, netsetup::IDC_READ_ID, netsetup::IDC_READ_VERSION}) w.Command(id);
        ok &= Save(WindowShot(w), out + "/netsetup-after-read.png");
    }
    {
        // A new window, so that nothing read in the block above shows in the error pictures.
        netsetup::NetsetupWindow w(transport, false, netsetup::Language::English, 500);
        w.window().show();
        sim.SetFault(netsetup::LoggerSimulator::Fault::Garbage, ":OPT:PORT");
        w.Command(netsetup::IDC_READ_LAN);
        ok &= Save(WithBox(w), out + "/netsetup-read-error.png");
        // The fault is cleared before the next step, so that the second box comes from the ignored
        // setting and not from the garbled answer.
        sim.SetFault(netsetup::LoggerSimulator::Fault::None, ":OPT:PORT");
        sim.SetIgnoreSettings(true);
        qobject_cast<QLineEdit*>(w.window().control(netsetup::IDC_PORT_NEW))->setText("81");
        w.Command(netsetup::IDC_APPLY_PORT);
        ok &= Save(WithBox(w), out + "/netsetup-write-error.png");
        sim.SetIgnoreSettings(false);
    }
    {
        // The path is changed for the last block only, as the simulator is no longer needed after
        // it.
        setenv("NETSETUP_DEVICE", "/nonexistent/ttyACM0", 1);
        netsetup::NetsetupWindow w(transport, false, netsetup::Language::English, 500);
        w.window().show();
        w.Command(netsetup::IDC_READ_LAN);
        ok &= Save(WithBox(w), out + "/netsetup-cant-open.png");
    }
    return ok ? 0 : 1;
}
