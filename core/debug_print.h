// DebugPrint: printf-style diagnostics to the debugger output.
//
// Each call formats into a 1024-byte buffer of its own, so texts of concurrent callers never
// mix; a text that does not fit is cut to its first 1020 characters followed by "...".
#pragma once

constexpr int DEBUG_PRINT_BUFFER = 1024;

void DebugPrint(const char* format, ...) __attribute__((format(printf, 1, 2)));
