// The logger tool's main window on the Qt adapter: the form, its buttons wired to the
// exchanges, the menu's Exit and About, and the failure messages as message boxes with the
// stop icon, in the user's language.
#pragma once

#include <QPixmap>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "netsetup/lanset_view.h"
#include "netsetup/logger_session.h"
#include "netsetup/logger_strings.h"
#include "platform/ui/qt_form.h"

namespace netsetup {

class NetsetupWindow final : public LansetForm, public MessageSink {
public:
    // interactive: message boxes wait for the user; otherwise each is kept as shown (for
    // tests and pictures) and the exchange goes on at once.
    NetsetupWindow(LoggerTransport& transport, bool interactive, Language language = UserLanguage(),
                   int timeoutMs = kTransportTimeoutMs);
    ~NetsetupWindow() override;

    wxui::QtFormWindow& window() { return *window_; }
    // Runs a button or a menu command as a click does.
    void Command(int id);

    // LansetForm
    void SetText(int id, const std::string& text) override;
    std::string GetText(int id) override;
    bool IsAddressBlank(int id) override;
    std::array<int, 4> GetAddress(int id) override;

    // MessageSink
    void ShowMessage(int stringId) override;

    // The texts of the boxes shown without waiting, and a picture of the last one.
    const std::vector<std::string>& shownMessages() const { return shown_; }
    QPixmap lastBox() const { return lastBox_; }

private:
    void ShowAbout();

    bool interactive_;
    Language language_;
    std::unique_ptr<wxui::QtFormWindow> window_;
    LoggerSession session_;
    LansetView view_;
    std::vector<std::string> shown_;
    QPixmap lastBox_;
};

}  // namespace netsetup
