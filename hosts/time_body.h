// The service body of clockhost: one time server and one time client of libclockshare.so
// for as long as the service WxTimeSync runs.
#pragma once

#include <string>
#include <vector>

#include "platform/os/kernel_objects.h"

// Always 1. Stops at once, without a message, when the service directory does not run
// within about 5 s, when another instance runs, or when the interval is 0 or negative; with
// "Wendrax Time Synchronization was not loaded." when the time server cannot be advertised.
int TimeServiceBody(int argc, char** argv, wxos::HANDLE* stopEvent, void* instance);

// argv[1] to argv[argc-1] joined by single blanks; "" when there are none.
std::string JoinArguments(int argc, char** argv);

// The tokens of the time service: the start arguments after the command (also stored in
// "TimeService Arguments"), or, without any, the stored value (created empty when missing).
// No tokens when the key cannot be opened.
std::vector<std::string> TimeServiceTokens(int argc, char** argv);
