// What the desktop programs' rules and the toolkit adapter share, free of any toolkit:
// rectangles, the warning questions, menu and dialog templates (the programs' resources,
// held as data), and the narrow views through which the rules drive the windows.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace wxui {

// Screen or window coordinates in pixels; w and h are sizes.
struct Rect {
    int x = 0, y = 0, w = 0, h = 0;
    bool operator==(const Rect&) const = default;
};

// ---- Questions ----

enum class Buttons { YesNo, YesNoCancel };
enum class Answer { Yes, No, Cancel };

// A modal question with the warning icon.
class Prompter {
public:
    virtual ~Prompter() = default;
    virtual Answer Ask(const std::string& text, const std::string& title, Buttons buttons) = 0;
};

// ---- Menus ----

// A popup menu as a flat list: a Submenu entry opens a submenu whose entries follow until
// its EndSubmenu. Command ids are the program's; Separator and the submenu markers have id 0.
enum class MenuKind { Command, Separator, Submenu, EndSubmenu };
struct MenuEntry {
    MenuKind kind = MenuKind::Command;
    int id = 0;
    std::string text;  // with '&' before the mnemonic letter, as stored
};
struct MenuTemplate {
    std::string title;
    std::vector<MenuEntry> entries;
};

// ---- Dialogs ----

// Dialog templates, sizes and positions in dialog units (a quarter of the average character
// width horizontally, an eighth of the character height vertically).
// A NumberEdit takes digits only; an UpDown steps the NumberEdit just before it (its
// buddy) within low..high and may leave it empty; an IpAddress has four fields of 0..255.
enum class ControlKind {
    PushButton, DefPushButton, CheckBox, Label, Edit, NumberEdit, TabControl, GroupBox, UpDown, IpAddress
};
struct ControlTemplate {
    ControlKind kind = ControlKind::Label;
    int id = -1;  // -1: a static text nobody addresses
    std::string text;
    int x = 0, y = 0, w = 0, h = 0;
    int low = 0, high = 0;  // the range of an UpDown
};
struct DialogTemplate {
    int resourceId = 0;
    std::string title;  // empty for a child page
    int w = 0, h = 0;
    std::vector<ControlTemplate> controls;
};

// Window messages the dialog rules use, with their original numbers.
constexpr uint32_t WM_DESTROY = 0x0002;
constexpr uint32_t WM_INITDIALOG = 0x0110;
// The tab control's notification that the selection changed.
constexpr int TCN_SELCHANGE = -551;

// A child page shown inside a tab control's display area.
class PageWindow {
public:
    virtual ~PageWindow() = default;
    virtual void Show(bool visible) = 0;
    // Moves the page, keeping its own size, without repainting (owner coordinates).
    virtual void Move(int x, int y) = 0;
    virtual Rect Geometry() const = 0;
    // Destroys the window; its PageEvents hear OnPageDestroyed during the call.
    virtual void Destroy() = 0;
};

// Told by a page window about its own life.
class PageEvents {
public:
    virtual ~PageEvents() = default;
    // The page exists (its dialog procedure got WM_INITDIALOG).
    virtual void OnPageCreated(PageWindow* page) = 0;
    // The page window is being destroyed; the receiver may delete itself.
    virtual void OnPageDestroyed() = 0;
};

// A tab control: tabs with a text and a parameter each, a selection, a display area.
class TabView {
public:
    virtual ~TabView() = default;
    virtual int GetItemCount() const = 0;
    // false when there is no such tab.
    virtual bool GetItemParam(int index, void** param) const = 0;
    // Inserts at index; the new tab's index, or -1.
    virtual int InsertItem(int index, const std::string& text, void* param) = 0;
    // The selected tab, -1 when none.
    virtual int GetCurSel() const = 0;
    virtual Rect ClientRect() const = 0;
    // A client rectangle turned into the display area the pages use.
    virtual Rect AdjustToDisplay(const Rect& client) const = 0;
    // A rectangle of the control's client coordinates in its owner dialog's coordinates.
    virtual Rect MapToOwner(const Rect& r) const = 0;
};

// A dialog window built from a template.
class DialogWindow {
public:
    virtual ~DialogWindow() = default;
    virtual Rect WindowRect() const = 0;
    // The screen's rectangle.
    virtual Rect ScreenRect() const = 0;
    // Moves the window without resizing it (screen coordinates).
    virtual void MoveTo(int x, int y) = 0;
    // The tab control with this id, null when the dialog has none.
    virtual TabView* TabControl(int controlId) = 0;
    // Creates the child page of a page template; null when there is no such resource.
    virtual PageWindow* CreatePage(int resourceId, PageEvents* events) = 0;
    // Shows the dialog and brings it to the front.
    virtual void ShowInFront() = 0;
    // Destroys the dialog: its DialogEvents hear OnDestroy first, then the pages go.
    virtual void Destroy() = 0;
};

// What a dialog window reports to the rules behind it.
class DialogEvents {
public:
    virtual ~DialogEvents() = default;
    virtual void OnInitDialog(DialogWindow& dialog) = 0;
    virtual void OnCommand(int id) = 0;
    virtual void OnNotify(int controlId, int code) = 0;
    virtual void OnDestroy() = 0;
};

}  // namespace wxui
