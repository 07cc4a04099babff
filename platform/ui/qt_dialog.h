// Dialogs built from dialog templates: a modeless top-level dialog with its push buttons,
// tab controls and child pages, driving a DialogEvents (the dialog's procedure) and giving
// it the DialogWindow, TabView and PageWindow views. Dialog units become pixels by the
// dialog font: a quarter of its average character width, an eighth of its height.
#pragma once

#include <QDialog>
#include <QWidget>
#include <functional>
#include <map>
#include <vector>

#include "platform/ui/ui_types.h"

class QTabBar;

namespace wxui {

class QtDialog;

// The top-level window of a QtDialog.
class QtDialogWidget : public QDialog {
    Q_OBJECT
public:
    explicit QtDialogWidget(QtDialog& owner);

protected:
    // The close box and Escape are the Cancel button.
    void closeEvent(QCloseEvent* event) override;
    void reject() override;

private:
    QtDialog& owner_;
};

class QtTabControl final : public QWidget, public TabView {
    Q_OBJECT
public:
    QtTabControl(QWidget* parent, int controlId, std::function<void(int, int)> notify);
    int GetItemCount() const override;
    bool GetItemParam(int index, void** param) const override;
    int InsertItem(int index, const std::string& text, void* param) override;
    int GetCurSel() const override;
    Rect ClientRect() const override;
    Rect AdjustToDisplay(const Rect& client) const override;
    Rect MapToOwner(const Rect& r) const override;

    QTabBar* bar() const { return bar_; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    QTabBar* bar_;
    std::vector<void*> params_;
};

class QtPage final : public QWidget, public PageWindow {
    Q_OBJECT
public:
    QtPage(QWidget* parent, const DialogTemplate& page, PageEvents* events, int unitX, int unitY);
    ~QtPage() override;
    void Show(bool visible) override;
    void Move(int x, int y) override;
    Rect Geometry() const override;
    void Destroy() override;

private:
    PageEvents* events_;
};

class QtDialog final : public DialogWindow {
public:
    // pages: the templates CreatePage may be asked for. gone is called (from the event
    // loop) once the dialog's widgets have been deleted after Destroy.
    QtDialog(const DialogTemplate& dialog, std::vector<DialogTemplate> pages, DialogEvents& events,
             std::function<void()> gone = {});
    ~QtDialog() override;

    // Builds the widgets, lets the procedure initialise (OnInitDialog), and shows.
    void Create();

    Rect WindowRect() const override;
    Rect ScreenRect() const override;
    void MoveTo(int x, int y) override;
    TabView* TabControl(int controlId) override;
    PageWindow* CreatePage(int resourceId, PageEvents* events) override;
    void ShowInFront() override;
    void Destroy() override;

    // Null once destroyed.
    QtDialogWidget* widget() const { return widget_; }
    // The control of an id (push buttons, check boxes, edits, the tab control).
    QWidget* control(int id) const;
    QtPage* page(int resourceId) const;
    void Command(int id) { events_.OnCommand(id); }

private:
    friend class QtDialogWidget;
    DialogTemplate template_;
    std::vector<DialogTemplate> pages_;
    DialogEvents& events_;
    std::function<void()> gone_;
    QtDialogWidget* widget_ = nullptr;
    std::map<int, QWidget*> controls_;
    std::map<int, QtPage*> pageWidgets_;
    int unitX_ = 6, unitY_ = 13;  // pixels per 4 horizontal and per 8 vertical dialog units
    bool destroying_ = false;
};

}  // namespace wxui
