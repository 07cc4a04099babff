// Child processes for the end-to-end tests.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

#include "tests/support/wait_until.h"

namespace wxtest {

// Starts a program with these arguments (argv[0] is the program) and this process's
// environment, SIGINT and SIGTERM at their defaults; its standard output and error go to
// the file given (or are inherited).
pid_t Spawn(const std::vector<std::string>& argv, const std::string& outputFile = "");
// Waits up to timeoutMs for the child; its exit status (WEXITSTATUS, 128 + signal), or -1
// when it is still running after the time.
int WaitChild(pid_t pid, int timeoutMs);
// Runs to the end (60 s at most) and returns the exit status.
int RunProgram(const std::vector<std::string>& argv, const std::string& outputFile = "");

// The message boxes written to the current state root's log, in order, unescaped.
struct MessageBoxRecord {
    std::string title, text;
};
std::vector<MessageBoxRecord> MessageBoxes();

}  // namespace wxtest
