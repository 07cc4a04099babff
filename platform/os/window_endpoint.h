// Hidden windows: the endpoint through which a service program that runs in the foreground
// ("-win95", "-console") is told to end. A window has a class and a title, a window
// procedure, and a message queue that belongs to the thread that created it; other threads
// of the process and other processes post messages to it, and the creating thread takes
// them with GetMessageA and hands them to the procedure with DispatchMessageA.
//
// Endpoint on disk, below <state root>/windows/:
//   <pid>.<id>.info   "wendrax-window 1\n", the escaped class name and the escaped title
//                     (escaping of registry_values.h), each on a line; the creating process
//                     holds an OFD lock on byte 0 for the window's life, so a window whose
//                     process died is seen to be gone (and its files are removed by the
//                     next FindWindowA that meets them).
//   <pid>.<id>.sock   Unix stream socket (mode 0600; a peer must be root or the window's own
//                     user). A post is one 24-byte record: u32 WINDOW_POST_MAGIC, u32
//                     message, u64 wParam, i64 lParam, little-endian.
// A window handle is (pid << 32) | id; 0 is no window.
//
// Failures set the thread's last error: 87 bad argument, 1400 no such window (or its
// process is gone), 1410 class registered twice, 1411 no such class.
#pragma once

#include "platform/os/wintypes.h"

namespace wxos {

using HWND = u64;
using LRESULT = i64;
using WNDPROC = LRESULT (*)(HWND window, u32 message, u64 wParam, i64 lParam);

struct WNDCLASSA {
    u32 style = 0;
    WNDPROC lpfnWndProc = nullptr;
    const char* lpszClassName = nullptr;
};

struct MSG {
    HWND hwnd = 0;
    u32 message = 0;
    u64 wParam = 0;
    i64 lParam = 0;
};

constexpr u32 WM_CREATE = 0x0001;
constexpr u32 WM_DESTROY = 0x0002;
constexpr u32 WM_CLOSE = 0x0010;
constexpr u32 WM_QUIT = 0x0012;
constexpr u32 WM_USER = 0x0400;

constexpr u32 WINDOW_POST_MAGIC = 0x57505857;  // "WXPW"

// Registers a class for this process (names compare ignoring case).
bool RegisterClassA(const WNDCLASSA* windowClass);

// Creates a window of a registered class owned by the calling thread: publishes the
// endpoint, then calls the procedure with WM_CREATE before returning (a result of -1 undoes
// the window: 0 is returned). An endpoint that cannot be published fails the call before
// the procedure sees anything. The procedure learns the handle from its first argument.
HWND CreateWindowA(const char* className, const char* title);

// Calls the procedure with WM_DESTROY, then removes the window and its endpoint.
bool DestroyWindow(HWND window);

// A window of any process of the state root whose class and title equal these, ignoring
// case (null matches any); 0 when there is none (last error 1400).
HWND FindWindowA(const char* className, const char* title);

// Queues the message for the window's thread, in this process or another; false with 1400
// when the window or its process is gone.
bool PostMessageA(HWND window, u32 message, u64 wParam, i64 lParam);

// Waits for the next message of the calling thread's windows: 1 with a message, 0 when
// WM_QUIT was taken (msg->wParam holds the exit code), -1 on bad arguments. filter must be
// 0 (every window of the thread) and the range 0, 0.
i32 GetMessageA(MSG* msg, HWND filter, u32 filterMin, u32 filterMax);
bool TranslateMessage(const MSG* msg);
// Calls the window's procedure; 0 for a message of no window of this process.
LRESULT DispatchMessageA(const MSG* msg);
// WM_QUIT for the calling thread, taken after every message already queued.
void PostQuitMessage(i32 exitCode);
LRESULT DefWindowProcA(HWND window, u32 message, u64 wParam, i64 lParam);

// From now on SIGTERM and SIGINT post WM_DESTROY to this window of the calling process, so
// that ending the program by signal takes the same road as an "-endtask".
bool MapTerminationSignalsToWindow(HWND window);

}  // namespace wxos
