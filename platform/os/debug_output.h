// The debugger output: diagnostics of every layer end here.
//
// Where the text goes, first match wins:
//   1. a sink installed by SetDebugOutputSink (tests capture the text this way);
//   2. $WENDRAX_DEBUG_OUTPUT;
//   3. the REG_SZ value "Output" of HKEY_LOCAL_MACHINE\SOFTWARE\Velmora\Wendrax\Debug;
//   4. standard error.
// The setting is one of "stderr", "file" (appended to <state root>/log/debug_output.log)
// and "none" (dropped), compared ignoring case; anything else means standard error. It is
// read at the first output and again whenever the state root or the variable changes; a
// changed registry value is seen by processes started afterwards (or after
// ReloadDebugOutputSetting).
//
// Each call's text is written with one write, so lines of several processes sharing the
// file do not interleave. The text is written as given: no line feed is added.
#pragma once

#include <functional>
#include <string>

namespace wxos {

void OutputDebugStringA(const char* text);

// Replaces the sink (an empty function restores the configured destination). For tests.
void SetDebugOutputSink(std::function<void(const std::string&)> sink);

// Forgets the cached setting, so the next output reads it again.
void ReloadDebugOutputSetting();

// <state root>/log/debug_output.log
std::string DebugOutputFilePath();

}  // namespace wxos
