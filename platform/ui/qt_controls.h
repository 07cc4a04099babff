// The controls of dialog templates as Qt widgets, shared by dialogs and forms.
#pragma once

#include <QWidget>
#include <array>

#include "platform/ui/ui_types.h"

class QLineEdit;

namespace wxui {

// Dialog units to pixels: unitX pixels per 4 horizontal units, unitY per 8 vertical ones.
int DluToPx(int units, int perUnits, int pixels);
// The pixels per 4 horizontal and per 8 vertical dialog units of a widget's font.
void DialogUnits(const QWidget& widget, int& unitX, int& unitY);

// Makes one control of a template inside parent; previous is the control made just before
// (the buddy of an UpDown). Null for a tab control, which its owner makes. The control's
// id is in its "controlId" property.
QWidget* MakeControl(QWidget* parent, const ControlTemplate& c, int unitX, int unitY, QWidget* previous);

// Four fields of 0..255 with points between them.
class QtIpAddressEdit final : public QWidget {
    Q_OBJECT
public:
    explicit QtIpAddressEdit(QWidget* parent);
    // All four fields empty.
    bool IsBlank() const;
    // The fields, an empty one as 0.
    std::array<int, 4> Fields() const;
    void SetFields(const std::array<int, 4>& fields);
    QLineEdit* field(int i) const { return fields_[static_cast<std::size_t>(i)]; }

private:
    std::array<QLineEdit*, 4> fields_{};
};

// Steps its buddy edit's number within low..high with its arrows or the arrow keys; an
// empty buddy steps from low.
class QtUpDown final : public QWidget {
    Q_OBJECT
public:
    QtUpDown(QWidget* parent, QLineEdit* buddy, int low, int high);
    void Step(int by);
    int low() const { return low_; }
    int high() const { return high_; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QLineEdit* buddy_;
    int low_, high_;
};

}  // namespace wxui
