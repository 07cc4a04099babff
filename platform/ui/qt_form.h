// A fixed-size main window: a menu bar from a menu template (each top-level Submenu entry
// a menu of the bar) over a form built from a dialog template. Buttons and menu commands
// report their ids; the form's texts are read and set by control id.
#pragma once

#include <QMainWindow>
#include <functional>
#include <map>
#include <string>

#include "platform/ui/qt_controls.h"
#include "platform/ui/ui_types.h"

namespace wxui {

class QtFormWindow final : public QMainWindow {
    Q_OBJECT
public:
    QtFormWindow(const std::string& title, const MenuTemplate& menu, const DialogTemplate& form);

    // A push button or a menu command.
    std::function<void(int id)> command;

    QWidget* control(int id) const;
    QAction* menuAction(int id) const;
    // The text of a static text or an edit; "" for another control.
    std::string GetText(int id) const;
    void SetText(int id, const std::string& text);
    QtIpAddressEdit* ipAddress(int id) const;

private:
    std::map<int, QWidget*> controls_;
    std::map<int, QAction*> actions_;
};

}  // namespace wxui
