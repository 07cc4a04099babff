/*
 * Builds the popup menu once, then attaches it to a system tray icon when there is one to attach
 * to. Icon and tip are stored before that decision, so they can be read back headless too. Chosen
 * actions go out through command, and item states come in through itemStates each time the menu is
 * about to show.
 */
#include "platform/ui/qt_tray.h"

#include <QAction>
#include <QIcon>
#include <QMenu>
#include <QPainter>
#include <QSystemTrayIcon>
#include <vector>

namespace wxui {

QtTray::QtTray(const MenuTemplate& menu, bool headless) : headless_(headless), menu_(std::make_unique<QMenu>()) {
    menu_->setTitle(QString::fromStdString(menu.title));
    // The root menu stays at the bottom of the stack, so back() is valid throughout and a surplus
    // EndSubmenu is ignored.
    std::vector<QMenu*> stack{menu_.get()};
    for (const MenuEntry& e : menu.entries) {
        QMenu* current = stack.back();
        switch (e.kind) {
            case MenuKind::Separator: current->addSeparator(); break;
            case MenuKind::Submenu: stack.push_back(current->addMenu(QString::fromStdString(e.text))); break;
            case MenuKind::EndSubmenu:
                if (stack.size() > 1) stack.pop_back();
                break;
            case MenuKind::Command: {
                QAction* a = current->addAction(QString::fromStdString(e.text));
                a->setData(e.id);
                const int id = e.id;
                QObject::connect(a, &QAction::triggered, [this, id] {
                    if (command) command(id);
                });
                actions_[e.id] = a;
                break;
            }
        }
    }
    // The lambdas capture this; the menu belongs to this object and dies with it, so they do not
    // outlive the tray.
    QObject::connect(menu_.get(), &QMenu::aboutToShow, [this] { PrepareMenu(); });
}

// Defined here because the header merely forward-declares the pointed-to Qt classes. Members go in
// reverse order, so the tray icon is gone before the menu it refers to.
QtTray::~QtTray() = default;

QAction* QtTray::action(int id) const {
    auto it = actions_.find(id);
    return it == actions_.end() ? nullptr : it->second;
}

void QtTray::PrepareMenu() {
    // Without a callback the actions keep their present states, as do actions whose id the
    // returned map leaves out.
    if (!itemStates) return;
    for (const auto& [id, enabled] : itemStates())
        if (QAction* a = action(id)) a->setEnabled(enabled);
}

bool QtTray::Add(const QPixmap& icon, const std::string& tip) {
    icon_ = icon;
    tip_ = tip;
    if (headless_) return true;
    if (!QSystemTrayIcon::isSystemTrayAvailable()) return false;
    tray_ = std::make_unique<QSystemTrayIcon>(QIcon(icon));
    tray_->setToolTip(QString::fromStdString(tip));
    // Many notification areas open the context menu on any click; the menu's states are
    // computed as it is about to show, whichever click opened it.
    tray_->setContextMenu(menu_.get());
    tray_->show();
    return true;
}

void QtTray::SetIcon(const QPixmap& icon) {
    icon_ = icon;
    if (tray_) tray_->setIcon(QIcon(icon));
}

void QtTray::Remove() {
    if (tray_) tray_->hide();
    tray_.reset();
}

QPixmap LampIcon(int mask, int size) {
    QPixmap pixmap(size, size);
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    const qreal w = size / 3.0;
    for (int i = 0; i < 3; ++i) {
        // The bit tested moves from 4 to 1 as i goes from left to right: mask 5 lights lamps 0 and
        // 2 and leaves the middle one red.
        const bool lit = mask >= 0 && (mask & (4 >> i)) != 0;
        QColor fill = mask < 0 ? QColor(150, 150, 150) : lit ? QColor(40, 200, 60) : QColor(150, 30, 30);
        p.setPen(QPen(QColor(30, 30, 30), size / 16.0));
        p.setBrush(fill);
        const qreal inset = w * 0.12;
        p.drawRoundedRect(QRectF(i * w + inset, size * 0.12, w - 2 * inset, size * 0.76), w * 0.3, w * 0.3);
    }
    return pixmap;
}

}  // namespace wxui
