/*
 * Starts programs, waits for them with a time limit, and reads back the message boxes that the
 * programs logged. Spawn and WaitChild are the two halves of running a child, and RunProgram joins
 * them and adds the kill when time runs out. A pid from Spawn must be waited for once: after
 * WaitChild has returned its status the child is reaped and the pid may be given to another
 * process. The message box reader is separate and works on the log file alone.
 */
#include "tests/e2e/process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <sstream>
#include <thread>

#include "platform/os/message_box.h"
#include "tests/support/temp_dir.h"

extern char** environ;

namespace wxtest {

// args[0] is used as a path without a search through PATH, so callers pass a full path. Returns -1
// when the program cannot be started.
pid_t Spawn(const std::vector<std::string>& argv, const std::string& outputFile) {
    std::vector<char*> args;
    // posix_spawn takes non-const pointers but does not write through them; they point into argv,
    // which lives until the call is over.
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (!outputFile.empty()) {
        // The actions run in the order added: descriptor 1 is opened first, then 2 becomes its
        // copy, so both streams share one file in the order written. O_APPEND keeps what the file
        // already holds.
        posix_spawn_file_actions_addopen(&actions, 1, outputFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
    }
    // The child starts with SIGINT and SIGTERM at their defaults and nothing blocked, even
    // when the test runner was started with them ignored.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t defaults, none;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGTERM);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setsigmask(&attr, &none);
    // The signal set and mask above take effect only with these two flags.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    pid_t pid = -1;
    // posix_spawn returns the error number instead of setting errno, and pid has no defined value
    // after a failure.
    if (posix_spawn(&pid, args[0], &actions, &attr, args.data(), environ) != 0) pid = -1;
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

// Polls every 10 ms and looks at least once, even with a timeout of 0. A child killed by SIGKILL
// gives 128 + 9 = 137; a pid that cannot be waited for gives -1 at once.
int WaitChild(pid_t pid, int timeoutMs) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        int status = 0;
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid) {
            if (WIFEXITED(status)) return WEXITSTATUS(status);
            if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
            return -1;
        }
        if (r < 0) return -1;
        if (std::chrono::steady_clock::now() > end) return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

int RunProgram(const std::vector<std::string>& argv, const std::string& outputFile) {
    pid_t pid = Spawn(argv, outputFile);
    if (pid < 0) return -1;
    int rc = WaitChild(pid, 60000);
    if (rc < 0) {
        // The second wait reaps the killed child; the result stays -1.
        kill(pid, SIGKILL);
        WaitChild(pid, 5000);
    }
    return rc;
}

namespace {

// Undoes the log's escaping: "\\", "\n", "\t", "\r" and "\xHH".
std::string Unescape(const std::string& s) {
    std::string r;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\\' && i + 1 < s.size()) {
            char c = s[++i];
            // Both hex digits must be there: "\x41" gives "A", while a cut-off "\x4" falls through
            // and gives "x4".
            if (c == 'x' && i + 2 < s.size()) {
                r += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
                i += 2;
                continue;
            }
            r += c == 'n' ? '\n' : c == 'r' ? '\r' : c == 't' ? '\t' : c;
        } else {
            r += s[i];
        }
    }
    return r;
}

}  // namespace

std::vector<MessageBoxRecord> MessageBoxes() {
    std::vector<MessageBoxRecord> boxes;
    std::istringstream in(readFile(wxos::MessageBoxLogPath()));
    std::string line;
    while (std::getline(in, line)) {
        // pid, flags, caption, text
        size_t pos = 0;
        std::string fields[3];
        for (std::string& f : fields) {
            // Tabs inside a field are escaped in the log, so a raw tab always separates.
            // Unescaping has to wait until the line is split.
            size_t tab = line.find('\t', pos);
            if (tab == std::string::npos) break;
            f = line.substr(pos, tab - pos);
            pos = tab + 1;
        }
        boxes.push_back({Unescape(fields[2]), Unescape(line.substr(pos))});
    }
    return boxes;
}

}  // namespace wxtest
