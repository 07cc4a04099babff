/*
 * Joins the form window to the logger exchanges. A click or menu choice arrives through the
 * window's command callback in Command, which handles Exit and About itself and passes other ids
 * to view_. The view was given session_ and this object, so field access comes back through the
 * LansetForm overrides and failures through ShowMessage. All of it runs synchronously inside
 * Command.
 */
#include "netsetup/netsetup_window.h"

#include <QApplication>
#include <QDialog>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <cstdio>

#include "netsetup/netsetup_resources.h"
#include "platform/loggerlink/loggerlink.h"

namespace netsetup {

// Members are built in the order the class declares them: view_ takes session_, so session_ has to
// stay declared before it. The callback is set last, when the view that Command uses exists.
NetsetupWindow::NetsetupWindow(LoggerTransport& transport, bool interactive, Language language, int timeoutMs)
    : interactive_(interactive),
      language_(language),
      window_(std::make_unique<wxui::QtFormWindow>(kWindowTitle, MainMenu(), MainForm())),
      session_(transport, *this, timeoutMs),
      view_(session_, *this) {
    window_->command = [this](int id) { Command(id); };
}

NetsetupWindow::~NetsetupWindow() = default;

void NetsetupWindow::Command(int id) {
    if (id == ID_APP_EXIT) {
        window_->close();
        return;
    }
    // Exit and About return before the wait cursor is set, so an open about box keeps the normal
    // cursor.
    if (id == ID_APP_ABOUT) {
        ShowAbout();
        return;
    }
    // The exchange runs here on the window's thread; the cursor says the window waits.
    QApplication::setOverrideCursor(Qt::WaitCursor);
    view_.OnButton(id);
    QApplication::restoreOverrideCursor();
}

void NetsetupWindow::SetText(int id, const std::string& text) { window_->SetText(id, text); }

std::string NetsetupWindow::GetText(int id) { return window_->GetText(id); }

// An id without an address control counts as blank, the same as an empty one.
bool NetsetupWindow::IsAddressBlank(int id) {
    wxui::QtIpAddressEdit* ip = window_->ipAddress(id);
    return ip == nullptr || ip->IsBlank();
}

std::array<int, 4> NetsetupWindow::GetAddress(int id) {
    wxui::QtIpAddressEdit* ip = window_->ipAddress(id);
    return ip != nullptr ? ip->Fields() : std::array<int, 4>{};
}

void NetsetupWindow::ShowMessage(int stringId) {
    const std::string text = LoadString(stringId, language_);
    // The detailed cause, with path and system error, goes to stderr only; the box keeps the
    // general text.
    if (stringId == IDS_CANT_OPEN_DEVICE && !LoggerLinkLastError().empty())
        std::fprintf(stderr, "netsetup: %s\n", LoggerLinkLastError().c_str());
    QMessageBox box(QMessageBox::Critical, kAppTitle, QString::fromStdString(text), QMessageBox::Ok, window_.get());
    if (interactive_) {
        box.exec();
        return;
    }
    shown_.push_back(text);
    // Shown without exec, so nothing waits; the events must run before the grab so that the box is
    // laid out and painted.
    box.show();
    QApplication::processEvents();
    lastBox_ = box.grab();
    box.hide();
}

void NetsetupWindow::ShowAbout() {
    QDialog about(window_.get());
    about.setWindowTitle(kAboutTitle);
    auto* text = new QLabel(kAboutText, &about);
    text->setGeometry(60, 24, 200, 20);
    auto* ok = new QPushButton("OK", &about);
    ok->setDefault(true);
    ok->setGeometry(100, 64, 80, 26);
    QObject::connect(ok, &QPushButton::clicked, &about, &QDialog::accept);
    about.setFixedSize(280, 100);
    if (interactive_) about.exec();
}

}  // namespace netsetup
