/*
 * Fetches the argument text from the registry, cuts it into tokens and reads them as an optional
 * leading interval followed by server names.
 */
#include "timesync/time_arguments.h"

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "core/servicehost.h"

namespace timesync {

namespace {

// The value atoi gives, without its undefined behaviour on overflow.
int LeadingNumber(const std::string& token) {
    errno = 0;
    // Reading stops where the number ends and no digits give 0, so "30s" is 30 and "alpha" is 0.
    const long v = std::strtol(token.c_str(), nullptr, 10);
    if (v > INT_MAX) return INT_MAX;
    if (v < INT_MIN) return INT_MIN;
    return static_cast<int>(v);
}

}  // namespace

TimeServiceArguments ParseTimeServiceArguments(const std::vector<std::string>& tokens) {
    TimeServiceArguments out;
    if (tokens.empty()) return out;
    const int first = LeadingNumber(tokens[0]);
    // A negative number is an interval too, which ReloadArguments raises to 1; a first token "0"
    // stays in the list as a server.
    if (first != 0) {
        out.interval = first;
        out.servers.assign(tokens.begin() + 1, tokens.end());
    } else {
        out.servers = tokens;
    }
    return out;
}

std::vector<std::string> SplitArguments(const std::string& text) {
    std::vector<std::string> tokens;
    int count = 0;
    char** list = nullptr;
    SplitCommandLine(text.c_str(), &count, &list);
    for (int i = 0; i < count; ++i) tokens.emplace_back(list[i]);
    FreeCommandLine(list);
    return tokens;
}

bool ReadTimeServiceArguments(std::string* text) {
    wxos::HKEY key = nullptr;
    if (OpenSoftwareSubkey("Velmora", "Wendrax", "4.0", &key, 0x2001F) != 0) return false;
    char* value = nullptr;
    const bool found = ReadRegistryString(key, TIME_ARGUMENTS_VALUE, &value) == 1;
    wxos::RegCloseKey(key);
    // Copied before the buffer is freed; without a value *text keeps what it held.
    if (found) *text = value;
    std::free(value);
    return found;
}

}  // namespace timesync
