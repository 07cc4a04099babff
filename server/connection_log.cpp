/*
 * Builds the line whole, so prefix, text and newline go out in one call; text must not be null.
 */
#include "server/connection_log.h"

#include <string>

#include "platform/os/debug_output.h"

void DebugConnectionLog::Write(const char* text) {
    std::string line = "quorlan: ";
    line += text;
    line += '\n';
    wxos::OutputDebugStringA(line.c_str());
}
