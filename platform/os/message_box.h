// Message boxes. A service has no display, so a box is written, not shown: its caption and
// text go to standard error, and one record is appended to <state root>/log/messagebox.log:
//   <pid> TAB <flags as 8 hex digits> TAB <caption> TAB <text> LF
// where caption and text escape '\' as "\\", line feed as "\n", tab as "\t" and other
// control bytes as "\xHH", so each box is one line. Records of several processes do not
// interleave (each is one append).
//
// Nobody can press a button, so the answer is the box's way out: IDOK for an OK box,
// otherwise the button that declines (IDCANCEL, IDNO for a Yes/No box, IDABORT).
#pragma once

#include <string>

#include "platform/os/window_endpoint.h"
#include "platform/os/wintypes.h"

namespace wxos {

constexpr u32 MB_OK = 0x0;
constexpr u32 MB_OKCANCEL = 0x1;
constexpr u32 MB_ABORTRETRYIGNORE = 0x2;
constexpr u32 MB_YESNOCANCEL = 0x3;
constexpr u32 MB_YESNO = 0x4;
constexpr u32 MB_RETRYCANCEL = 0x5;
constexpr u32 MB_ICONERROR = 0x10;
constexpr u32 MB_ICONQUESTION = 0x20;
constexpr u32 MB_ICONWARNING = 0x30;
constexpr u32 MB_ICONINFORMATION = 0x40;
constexpr u32 MB_SYSTEMMODAL = 0x1000;
constexpr u32 MB_SETFOREGROUND = 0x10000;

constexpr i32 IDOK = 1;
constexpr i32 IDCANCEL = 2;
constexpr i32 IDABORT = 3;
constexpr i32 IDNO = 7;

// owner is ignored; text and caption may be null (shown as empty).
i32 MessageBoxA(HWND owner, const char* text, const char* caption, u32 type);

// <state root>/log/messagebox.log
std::string MessageBoxLogPath();

}  // namespace wxos
