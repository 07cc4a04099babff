// The debugger output: diagnostics of every layer end here. By default the text goes to
// standard error; tests can capture it.
#pragma once

#include <functional>
#include <string>

namespace wxos {

void OutputDebugStringA(const char* text);

// Replaces the sink (an empty function restores standard error). For tests.
void SetDebugOutputSink(std::function<void(const std::string&)> sink);

}  // namespace wxos
