// Where a window goes to be centred on its parent, or on the screen without one, kept on
// the screen. Pixels, screen coordinates.
#pragma once

#include "platform/ui/ui_types.h"

namespace traymon {

// The window's new top-left corner: centred in the reference rectangle (the parent's, or
// the screen's when there is no parent), but at most screen size - window size and at
// least 0 on each axis.
void CenterPosition(const wxui::Rect& window, const wxui::Rect* parent, const wxui::Rect& screen, int& x, int& y);

// Moves the dialog there without resizing it.
void CenterWindow(wxui::DialogWindow& window, const wxui::Rect* parent);

}  // namespace traymon
