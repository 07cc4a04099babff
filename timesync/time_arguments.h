// "TimeService Arguments": the time service's poll interval and server machines, one REG_SZ
// value under HKEY_LOCAL_MACHINE\Software\Velmora\Wendrax\4.0, blank-separated tokens.
#pragma once

#include <string>
#include <vector>

namespace timesync {

constexpr const char* TIME_ARGUMENTS_VALUE = "TimeService Arguments";

struct TimeServiceArguments {
    int interval = 60;  // seconds
    std::vector<std::string> servers;
};

// No tokens: 60 s and no servers. A first token whose leading decimal number is nonzero:
// that interval and the other tokens. Otherwise 60 s and every token a server.
TimeServiceArguments ParseTimeServiceArguments(const std::vector<std::string>& tokens);
// The blank-separated tokens of a text.
std::vector<std::string> SplitArguments(const std::string& text);
// The value's text: false when the key or the value is missing.
bool ReadTimeServiceArguments(std::string* text);

}  // namespace timesync
