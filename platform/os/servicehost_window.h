// Hidden-window endpoints of console-mode services and the message-box log, as the service
// host needs them.
//
// A window is a datagram socket <state root>/windows/<class>#<title>#<pid> (lower case:
// class and title are found ignoring case), mode 0600, bound while the window exists.
// FindWindow connects to find a live one; PostMessage sends one 24-byte message
// {u32 message, u32 zero, u64 wParam, i64 lParam}. The message loop reads the socket of the
// window of the process. While a window exists, SIGTERM and SIGINT post WM_DESTROY to it.
//
// Message boxes cannot be shown by a service: the text goes to standard error and, as one
// line "pid<TAB>title<TAB>flags<TAB>text" with tab, line break, carriage return and
// backslash escaped, to <state root>/log/msgbox.log.
#pragma once

#include <string>

#include "platform/os/wintypes.h"

namespace wxos::svchost {

using WindowProcedure = i64 (*)(u64 window, u32 message, u64 wParam, i64 lParam);

struct Message {
    u64 window = 0;
    u32 message = 0;
    u64 wParam = 0;
    i64 lParam = 0;
};

// One window class per name and process (1410 when registered twice).
bool RegisterWindowClass(const std::string& className, WindowProcedure procedure);
// The window of this process (one); calls the procedure with WM_CREATE (1) before it
// returns. 0 on failure (1407 unknown class, 1400 this process has its window already).
u64 CreateWindowEndpoint(const std::string& className, const std::string& title);
bool GetMessage(Message& message);
void DispatchMessage(const Message& message);
void PostQuitMessage(int exitCode);
u64 FindWindow(const std::string& className, const std::string& title);
bool PostMessage(u64 window, u32 message, u64 wParam, i64 lParam);

void LogMessageBox(const std::string& text, const std::string& title, u32 flags);

}  // namespace wxos::svchost
