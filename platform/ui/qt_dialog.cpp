/*
 * Turns a dialog template into a Qt window with tabs and pages, and reports clicks, tab changes
 * and lifetime to the program's event interfaces. Create builds the controls, lets the program
 * initialise them and then shows the window; pages are made later on request as children of the
 * same window. Closing is only a request, passed on as command 2, and the window goes when Destroy
 * is called. Destroy reports the end at once but deletes the widgets from the event loop; the
 * destroying_ flag keeps that report single and stops further close requests.
 */
#include "platform/ui/qt_dialog.h"

#include "platform/ui/qt_controls.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMetaObject>
#include <QPainter>
#include <QPushButton>
#include <QRegularExpressionValidator>
#include <QScreen>
#include <QStyleOptionTabWidgetFrame>
#include <QTabBar>
#include <QVariant>

namespace wxui {

namespace {

int Px(int units, int perUnits, int pixels) { return DluToPx(units, perUnits, pixels); }

Rect FromQRect(const QRect& r) { return Rect{r.x(), r.y(), r.width(), r.height()}; }

}  // namespace

// ---- dialog widget

QtDialogWidget::QtDialogWidget(QtDialog& owner) : QDialog(nullptr), owner_(owner) {}

// Ignoring the event keeps Qt from closing the window; whoever handles command 2 decides whether
// to call Destroy.
void QtDialogWidget::closeEvent(QCloseEvent* event) {
    event->ignore();
    if (!owner_.destroying_) owner_.Command(2);
}

// QDialog calls this for Escape. The base version is not called, since it would hide the dialog
// without asking the program.
void QtDialogWidget::reject() {
    if (!owner_.destroying_) owner_.Command(2);
}

// ---- tab control

QtTabControl::QtTabControl(QWidget* parent, int controlId, std::function<void(int, int)> notify)
    : QWidget(parent), bar_(new QTabBar(this)) {
    bar_->setDrawBase(false);
    setProperty("controlId", controlId);
    connect(bar_, &QTabBar::currentChanged, this, [controlId, notify](int) {
        if (notify) notify(controlId, TCN_SELCHANGE);
    });
}

int QtTabControl::GetItemCount() const { return bar_->count(); }

// param must not be null; it is left untouched when the index is out of range.
bool QtTabControl::GetItemParam(int index, void** param) const {
    if (index < 0 || index >= static_cast<int>(params_.size())) return false;
    *param = params_[static_cast<std::size_t>(index)];
    return true;
}

int QtTabControl::InsertItem(int index, const std::string& text, void* param) {
    // An index outside the range appends: with two tabs, 5 or -1 becomes 2.
    if (index < 0 || index > bar_->count()) index = bar_->count();
    // Inserting selects the first tab; that is no user's selection change.
    const bool blocked = bar_->blockSignals(true);
    const int at = bar_->insertTab(index, QString::fromStdString(text));
    bar_->blockSignals(blocked);
    // params_ runs parallel to the tabs, so the entry goes in at the position Qt reports.
    params_.insert(params_.begin() + at, param);
    // No layout manages the bar, so it must be resized by hand as tabs are added.
    bar_->resize(bar_->sizeHint().width(), bar_->sizeHint().height());
    update();
    return at;
}

int QtTabControl::GetCurSel() const { return bar_->currentIndex(); }

Rect QtTabControl::ClientRect() const { return Rect{0, 0, width(), height()}; }

Rect QtTabControl::AdjustToDisplay(const Rect& client) const {
    // Below the tabs, inside the frame.
    const int top = bar_->sizeHint().height() + 2;
    const int margin = 4;
    // With a bar 24 high, top is 26, and a client area of 200 by 100 yields a display area at 4,
    // 26 of 192 by 70.
    return Rect{client.x + margin, client.y + top, client.w - 2 * margin, client.h - top - margin};
}

Rect QtTabControl::MapToOwner(const Rect& r) const {
    // Pages are children of the dialog, not of this control, so they need coordinates of the
    // parent.
    const QPoint p = mapToParent(QPoint(r.x, r.y));
    return Rect{p.x(), p.y(), r.w, r.h};
}

void QtTabControl::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    QStyleOptionTabWidgetFrame frame;
    frame.initFrom(this);
    // The frame starts one pixel above the bar's lower edge, so the two overlap without a gap.
    const int top = bar_->sizeHint().height() - 1;
    frame.rect = QRect(0, top, width(), height() - top);
    frame.tabBarSize = bar_->sizeHint();
    frame.shape = QTabBar::RoundedNorth;
    style()->drawPrimitive(QStyle::PE_FrameTabWidget, &frame, &painter, this);
}

void QtTabControl::resizeEvent(QResizeEvent*) { bar_->resize(bar_->sizeHint()); }

// ---- page

QtPage::QtPage(QWidget* parent, const DialogTemplate& page, PageEvents* events, int unitX, int unitY)
    : QWidget(parent), events_(events) {
    setProperty("resourceId", page.resourceId);
    resize(Px(page.w, 4, unitX), Px(page.h, 8, unitY));
    QWidget* previous = nullptr;
    // Template order matters: an up-down control takes the control listed directly before it as
    // its buddy.
    for (const ControlTemplate& c : page.controls) previous = MakeControl(this, c, unitX, unitY, previous);
    // The controls exist by now, but CreatePage has not yet recorded the page, so QtDialog::page()
    // cannot find it during this call.
    if (events_ != nullptr) events_->OnPageCreated(this);
}

QtPage::~QtPage() {
    if (PageEvents* e = events_) {
        // Cleared before the call so that the page reports its end only once. The child controls
        // are still alive here; the base class deletes them afterwards.
        events_ = nullptr;
        e->OnPageDestroyed();
    }
}

void QtPage::Show(bool visible) {
    setVisible(visible);
    // Pages may share the same area, so the shown one must come in front of its siblings and the
    // tab control.
    if (visible) raise();
}

void QtPage::Move(int x, int y) {
    setUpdatesEnabled(false);
    move(x, y);
    setUpdatesEnabled(true);
}

Rect QtPage::Geometry() const { return FromQRect(geometry()); }

// The page must live on the heap, and the caller's pointer is dead after this.
void QtPage::Destroy() { delete this; }

// ---- dialog

QtDialog::QtDialog(const DialogTemplate& dialog, std::vector<DialogTemplate> pages, DialogEvents& events,
                   std::function<void()> gone)
    : template_(dialog), pages_(std::move(pages)), events_(events), gone_(std::move(gone)) {}

// Deletes at once instead of through the event loop, and does not call gone_. If Destroy already
// ran, OnDestroy is not repeated, and its queued deletion is dropped because the widget it was
// posted to is gone.
QtDialog::~QtDialog() {
    if (widget_ != nullptr) {
        if (!destroying_) {
            destroying_ = true;
            events_.OnDestroy();
        }
        delete widget_;
        widget_ = nullptr;
    }
}

void QtDialog::Create() {
    widget_ = new QtDialogWidget(*this);
    widget_->setWindowTitle(QString::fromStdString(template_.title));
    // Must come before any size is computed, as all scaling here and in CreatePage uses these
    // units.
    DialogUnits(*widget_, unitX_, unitY_);
    widget_->setFixedSize(Px(template_.w, 4, unitX_), Px(template_.h, 8, unitY_));
    for (const ControlTemplate& c : template_.controls) {
        QWidget* w = nullptr;
        if (c.kind == ControlKind::TabControl) {
            auto* tab = new QtTabControl(widget_, c.id, [this](int id, int code) { events_.OnNotify(id, code); });
            tab->setGeometry(Px(c.x, 4, unitX_), Px(c.y, 8, unitY_), Px(c.w, 4, unitX_), Px(c.h, 8, unitY_));
            w = tab;
        } else {
            w = MakeControl(widget_, c, unitX_, unitY_, nullptr);
            if (auto* b = qobject_cast<QPushButton*>(w)) {
                const int id = c.id;
                QObject::connect(b, &QPushButton::clicked, [this, id] { events_.OnCommand(id); });
            }
        }
        // Controls with a negative id cannot be looked up; of two with the same id, the later one
        // is kept.
        if (w != nullptr && c.id >= 0) controls_[c.id] = w;
    }
    // Runs before the window is shown, so the program can fill controls and create pages unseen.
    events_.OnInitDialog(*this);
    widget_->show();
}

Rect QtDialog::WindowRect() const { return widget_ ? FromQRect(widget_->frameGeometry()) : Rect{}; }

Rect QtDialog::ScreenRect() const {
    QScreen* s = QGuiApplication::primaryScreen();
    return s ? FromQRect(s->geometry()) : Rect{0, 0, 800, 600};
}

void QtDialog::MoveTo(int x, int y) {
    if (widget_) widget_->move(x, y);
}

TabView* QtDialog::TabControl(int controlId) {
    auto it = controls_.find(controlId);
    // Null for an unknown id and also for a control that is not a tab control.
    return it == controls_.end() ? nullptr : dynamic_cast<QtTabControl*>(it->second);
}

PageWindow* QtDialog::CreatePage(int resourceId, PageEvents* events) {
    for (const DialogTemplate& t : pages_) {
        if (t.resourceId != resourceId) continue;
        auto* page = new QtPage(widget_, t, events, unitX_, unitY_);
        pageWidgets_[resourceId] = page;
        // Removes the entry when the page goes, whether by its own Destroy or with the dialog, so
        // page() does not hand out a dead widget.
        QObject::connect(page, &QObject::destroyed, [this, resourceId] { pageWidgets_.erase(resourceId); });
        return page;
    }
    return nullptr;
}

void QtDialog::ShowInFront() {
    if (!widget_) return;
    widget_->show();
    widget_->raise();
    widget_->activateWindow();
}

void QtDialog::Destroy() {
    if (widget_ == nullptr || destroying_) return;
    // Set before OnDestroy, so a handler that calls Destroy again returns at the check above.
    destroying_ = true;
    events_.OnDestroy();
    widget_->hide();
    // The widgets go from the event loop: this call may come from one of their own
    // signals (a button's click), which must return into a live object.
    QMetaObject::invokeMethod(
        widget_,
        [this] {
            delete widget_;  // its pages go with it and tell their items
            widget_ = nullptr;
            // These raw pointers died with the window; the page map empties itself through the
            // pages' destroyed signals.
            controls_.clear();
            // Called last, when widgets and lookups are already cleared.
            if (gone_) gone_();
        },
        Qt::QueuedConnection);
}

QWidget* QtDialog::control(int id) const {
    auto it = controls_.find(id);
    return it == controls_.end() ? nullptr : it->second;
}

QtPage* QtDialog::page(int resourceId) const {
    auto it = pageWidgets_.find(resourceId);
    return it == pageWidgets_.end() ? nullptr : it->second;
}

}  // namespace wxui
