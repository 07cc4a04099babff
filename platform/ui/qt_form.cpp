/*
 * Turns a flat menu template and a dialog template into a fixed-size main window. The constructor
 * builds the menu bar and then the form, wires commands and push buttons to the command callback
 * with their template ids, and records them in two maps that the lookups and text accessors read.
 * The callback is tested at the moment of a click, so it may be set after construction.
 */
#include "platform/ui/qt_form.h"

#include <QAction>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QPushButton>
#include <vector>

namespace wxui {

QtFormWindow::QtFormWindow(const std::string& title, const MenuTemplate& menu, const DialogTemplate& form)
    : QMainWindow(nullptr, Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                               Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint) {
    setWindowTitle(QString::fromStdString(title));
    // The submenus open at this point, innermost last; empty means the level of the menu bar. For
    // Submenu, Command 5, EndSubmenu, Command 6, command 5 lands in the first menu and command 6
    // is dropped, because the bar level takes menus alone.
    std::vector<QMenu*> stack;
    for (const MenuEntry& e : menu.entries) {
        switch (e.kind) {
            case MenuKind::Submenu:
                stack.push_back(stack.empty() ? menuBar()->addMenu(QString::fromStdString(e.text))
                                              : stack.back()->addMenu(QString::fromStdString(e.text)));
                break;
            case MenuKind::EndSubmenu:
                if (!stack.empty()) stack.pop_back();
                break;
            case MenuKind::Separator:
                if (!stack.empty()) stack.back()->addSeparator();
                break;
            case MenuKind::Command: {
                if (stack.empty()) break;
                QAction* a = stack.back()->addAction(QString::fromStdString(e.text));
                const int id = e.id;
                a->setData(id);
                connect(a, &QAction::triggered, this, [this, id] {
                    if (command) command(id);
                });
                actions_[id] = a;
                break;
            }
        }
    }
    auto* page = new QWidget(this);
    int unitX = 6, unitY = 13;
    DialogUnits(*page, unitX, unitY);
    page->setFixedSize(DluToPx(form.w, 4, unitX), DluToPx(form.h, 8, unitY));
    QWidget* previous = nullptr;
    for (const ControlTemplate& c : form.controls) {
        QWidget* w = MakeControl(page, c, unitX, unitY, previous);
        // Skipped before previous moves on, so the next MakeControl call is given the last control
        // that was really made.
        if (w == nullptr) continue;
        previous = w;
        if (auto* b = qobject_cast<QPushButton*>(w)) {
            const int id = c.id;
            connect(b, &QPushButton::clicked, this, [this, id] {
                if (command) command(id);
            });
        }
        // Negative ids mark texts nobody addresses. Of two controls with one id, the later
        // replaces the earlier in the map.
        if (c.id >= 0) controls_[c.id] = w;
    }
    setCentralWidget(page);
    // Neither resizable nor to be maximised.
    adjustSize();
    // Taken once the menu bar and the fixed-size page are in place, since the hint depends on
    // both.
    setFixedSize(sizeHint());
}

QWidget* QtFormWindow::control(int id) const {
    auto it = controls_.find(id);
    return it == controls_.end() ? nullptr : it->second;
}

QAction* QtFormWindow::menuAction(int id) const {
    auto it = actions_.find(id);
    return it == actions_.end() ? nullptr : it->second;
}

std::string QtFormWindow::GetText(int id) const {
    QWidget* w = control(id);
    // qobject_cast of null is null, so an unknown id falls through both tests to the empty text.
    if (auto* l = qobject_cast<QLabel*>(w)) return l->text().toStdString();
    if (auto* e = qobject_cast<QLineEdit*>(w)) return e->text().toStdString();
    return "";
}

void QtFormWindow::SetText(int id, const std::string& text) {
    QWidget* w = control(id);
    if (auto* l = qobject_cast<QLabel*>(w)) l->setText(QString::fromStdString(text));
    if (auto* e = qobject_cast<QLineEdit*>(w)) e->setText(QString::fromStdString(text));
}

QtIpAddressEdit* QtFormWindow::ipAddress(int id) const { return qobject_cast<QtIpAddressEdit*>(control(id)); }

}  // namespace wxui
