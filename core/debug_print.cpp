/*
 * Formats a message on the stack, shortens it if needed and passes it to the debugger output.
 */
#include "core/debug_print.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "platform/os/debug_output.h"

void DebugPrint(const char* format, ...) {
    if (!format) return;
    char buf[DEBUG_PRINT_BUFFER];
    va_list args;
    va_start(args, format);
    int n = std::vsnprintf(buf, sizeof buf, format, args);
    va_end(args);
    if (n < 0) return;  // an encoding error: nothing sensible to show
    // The four bytes copied include the terminator, which lands on the buffer's last byte.
    if (n >= DEBUG_PRINT_BUFFER) std::memcpy(buf + DEBUG_PRINT_BUFFER - 4, "...", 4);
    wxos::OutputDebugStringA(buf);
}
