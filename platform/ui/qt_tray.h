// The notification-area icon with its tip and its popup menu, built from a menu template.
// Without a notification area (headless) the same icon, tip and menu live here alone, so
// tests, screenshots and a trace can still drive and read them.
#pragma once

#include <QPixmap>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "platform/ui/ui_types.h"

class QAction;
class QMenu;
class QSystemTrayIcon;

namespace wxui {

class QtTray {
public:
    QtTray(const MenuTemplate& menu, bool headless);
    ~QtTray();
    QtTray(const QtTray&) = delete;
    QtTray& operator=(const QtTray&) = delete;

    // Asked just before the menu shows: the enabled state of each command id.
    std::function<std::map<int, bool>()> itemStates;
    // A chosen command.
    std::function<void(int id)> command;

    // Shows the icon with its tip; false when there is no notification area to show it in.
    bool Add(const QPixmap& icon, const std::string& tip);
    void SetIcon(const QPixmap& icon);
    void Remove();

    bool headless() const { return headless_; }
    QMenu* menu() const { return menu_.get(); }
    // The menu's action of a command id; null when there is none.
    QAction* action(int id) const;
    // What the menu does just before it shows (the states are asked for again).
    void PrepareMenu();
    QPixmap icon() const { return icon_; }
    std::string tip() const { return tip_; }

private:
    bool headless_;
    std::unique_ptr<QMenu> menu_;
    std::unique_ptr<QSystemTrayIcon> tray_;
    std::map<int, QAction*> actions_;
    QPixmap icon_;
    std::string tip_;
};

// A 16-pixel (or size) icon of three lamps, lit for the set bits of mask (bit 2 the left
// lamp, bit 0 the right); mask < 0 draws them all unlit and grey, the icon shown before
// anything is known.
QPixmap LampIcon(int mask, int size = 16);

}  // namespace wxui
