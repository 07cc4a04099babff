/*
 * Computes a centred corner from the rectangles' sizes, then moves the dialog to it.
 */
#include "traymon/center_window.h"

#include <algorithm>

namespace traymon {

void CenterPosition(const wxui::Rect& window, const wxui::Rect* parent, const wxui::Rect& screen, int& x, int& y) {
    const wxui::Rect& ref = parent != nullptr ? *parent : screen;
    x = (ref.w - window.w) / 2;
    y = (ref.h - window.h) / 2;
    // The lower bound comes last so it wins for oversized windows: width 2000 on 1920 gives -40,
    // then -80, then 0.
    x = std::max(0, std::min(x, screen.w - window.w));
    y = std::max(0, std::min(y, screen.h - window.h));
}

void CenterWindow(wxui::DialogWindow& window, const wxui::Rect* parent) {
    int x = 0, y = 0;
    CenterPosition(window.WindowRect(), parent, window.ScreenRect(), x, y);
    window.MoveTo(x, y);
}

}  // namespace traymon
