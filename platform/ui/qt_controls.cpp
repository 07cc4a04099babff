/*
 * Builds Qt widgets from dialog templates, scaling positions from dialog units to pixels.
 * DialogUnits measures the font, and MakeControl places a control with the result through DluToPx.
 * A page also hands in the control made just before, which an up-down control takes as its buddy.
 * The address and up-down controls are put together from plain Qt edits, labels and buttons, and
 * Qt parents own the widgets.
 */
#include "platform/ui/qt_controls.h"

#include <QCheckBox>
#include <QFontMetrics>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpressionValidator>
#include <QToolButton>
#include <QVBoxLayout>
#include <algorithm>

namespace wxui {

// Adding half the divisor rounds to the nearest pixel for non-negative input: 7 units at 6 pixels
// per 4 units are 10.5, and (42 + 2) / 4 gives 11.
int DluToPx(int units, int perUnits, int pixels) { return (units * pixels + perUnits / 2) / perUnits; }

void DialogUnits(const QWidget& widget, int& unitX, int& unitY) {
    // The width of 52 letters divided by 26 is twice their average, so adding 1 and halving rounds
    // it: a width of 390 gives 15, then 16 / 2 = 8.
    const QFontMetrics fm(widget.font());
    // The average width of the Latin letters, as dialog units are defined.
    unitX = (fm.horizontalAdvance("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz") / 26 + 1) / 2;
    unitY = fm.height();
}

QWidget* MakeControl(QWidget* parent, const ControlTemplate& c, int unitX, int unitY, QWidget* previous) {
    const QString text = QString::fromStdString(c.text);
    QWidget* w = nullptr;
    switch (c.kind) {
        case ControlKind::PushButton:
        case ControlKind::DefPushButton: {
            auto* b = new QPushButton(text, parent);
            // Inside a QDialog a push button is auto-default unless told otherwise, and would take
            // Enter when focused; this leaves Enter to the template's default button.
            b->setAutoDefault(false);
            b->setDefault(c.kind == ControlKind::DefPushButton);
            w = b;
            break;
        }
        case ControlKind::CheckBox: w = new QCheckBox(text, parent); break;
        case ControlKind::Label: w = new QLabel(text, parent); break;
        case ControlKind::Edit: w = new QLineEdit(text, parent); break;
        case ControlKind::NumberEdit: {
            // Digits only: counts of seconds, milliseconds, points; port numbers and IDs.
            auto* e = new QLineEdit(text, parent);
            // Nine digits at most keep the number within 32 bits (up to 999999999); an empty field
            // is accepted too.
            e->setValidator(new QRegularExpressionValidator(QRegularExpression("[0-9]{0,9}"), e));
            w = e;
            break;
        }
        case ControlKind::GroupBox: {
            auto* g = new QGroupBox(text, parent);
            g->lower();  // behind the controls drawn inside it
            w = g;
            break;
        }
        case ControlKind::UpDown: {
            // Null when the control before is not a line edit; the arrows then do nothing.
            auto* buddy = qobject_cast<QLineEdit*>(previous);
            w = new QtUpDown(parent, buddy, c.low, c.high);
            break;
        }
        case ControlKind::IpAddress: w = new QtIpAddressEdit(parent); break;
        case ControlKind::TabControl: return nullptr;  // made by the dialog
    }
    w->setGeometry(DluToPx(c.x, 4, unitX), DluToPx(c.y, 8, unitY), DluToPx(c.w, 4, unitX), DluToPx(c.h, 8, unitY));
    if (c.kind == ControlKind::GroupBox) w->lower();
    if (c.id >= 0) w->setProperty("controlId", c.id);
    return w;
}

QtIpAddressEdit::QtIpAddressEdit(QWidget* parent) : QWidget(parent) {
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(1);
    // Matches 0 to 255 without leading zeros, so 256 and 07 are not accepted; the final question
    // mark allows an empty field.
    const QRegularExpression byte("(25[0-5]|2[0-4][0-9]|1[0-9][0-9]|[1-9]?[0-9])?");
    for (std::size_t i = 0; i < fields_.size(); ++i) {
        if (i > 0) row->addWidget(new QLabel(".", this));
        auto* f = new QLineEdit(this);
        f->setValidator(new QRegularExpressionValidator(byte, f));
        f->setAlignment(Qt::AlignCenter);
        fields_[i] = f;
        row->addWidget(f);
    }
}

bool QtIpAddressEdit::IsBlank() const {
    return std::all_of(fields_.begin(), fields_.end(), [](QLineEdit* f) { return f->text().isEmpty(); });
}

std::array<int, 4> QtIpAddressEdit::Fields() const {
    std::array<int, 4> v{};
    // toInt gives 0 for empty text, so only IsBlank tells an untouched control from 0.0.0.0.
    for (std::size_t i = 0; i < fields_.size(); ++i) v[i] = fields_[i]->text().toInt();
    return v;
}

void QtIpAddressEdit::SetFields(const std::array<int, 4>& fields) {
    // setText is not held to the validator, so callers must pass values of 0 to 255.
    for (std::size_t i = 0; i < fields_.size(); ++i) fields_[i]->setText(QString::number(fields[i]));
}

QtUpDown::QtUpDown(QWidget* parent, QLineEdit* buddy, int low, int high)
    : QWidget(parent), buddy_(buddy), low_(low), high_(high) {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    auto* up = new QToolButton(this);
    up->setArrowType(Qt::UpArrow);
    auto* down = new QToolButton(this);
    down->setArrowType(Qt::DownArrow);
    for (QToolButton* b : {up, down}) {
        b->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
        // Holding an arrow down repeats its clicked signal, one step each time.
        b->setAutoRepeat(true);
        column->addWidget(b);
    }
    connect(up, &QToolButton::clicked, this, [this] { Step(1); });
    connect(down, &QToolButton::clicked, this, [this] { Step(-1); });
    if (buddy_ != nullptr) buddy_->installEventFilter(this);
}

void QtUpDown::Step(int by) {
    if (buddy_ == nullptr) return;
    const QString t = buddy_->text();
    // An empty buddy becomes low itself, whatever the direction. Otherwise the sum is clamped,
    // which also pulls a typed number into the range: with high 100, a typed 500 stepped down is
    // 499 and becomes 100. The clamp needs low <= high.
    long v = t.isEmpty() ? low_ : t.toLong();
    v = std::clamp<long>(v + (t.isEmpty() ? 0 : by), low_, high_);
    // Plain digits, no group separators: the value is sent as typed.
    buddy_->setText(QString::number(v));
}

bool QtUpDown::eventFilter(QObject* watched, QEvent* event) {
    if (watched == buddy_ && event->type() == QEvent::KeyPress) {
        const int key = static_cast<QKeyEvent*>(event)->key();
        if (key == Qt::Key_Up || key == Qt::Key_Down) {
            Step(key == Qt::Key_Up ? 1 : -1);
            // Returning true keeps the arrow key from reaching the edit; other keys go on to it as
            // usual.
            return true;
        }
    }
    return QWidget::eventFilter(watched, event);
}

}  // namespace wxui

#if defined(__SANITIZE_ADDRESS__)
// The font configuration library keeps caches it never frees; they are not ours to find.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }
#endif

#if defined(__SANITIZE_THREAD__)
// The toolkit's libraries are not built for the race detector: the synchronisation inside
// them (its thread pool, its shared strings) is invisible to it, so it would report their
// own work as races.
extern "C" const char* __tsan_default_suppressions() {
    // The race detector's runtime finds this function by its exact name and reads one pattern per
    // line, so the C linkage and the newlines must stay.
    return "race:libQt6Core.so\nrace:libQt6Gui.so\nrace:libQt6Widgets.so\nrace:libfontconfig.so\n";
}
#endif
