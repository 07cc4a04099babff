/*
 * Forks and execs a program with its standard output on a pipe, then serves that output as lines
 * and collects the exit status. Bytes read from the pipe gather in pending_ until a line break
 * completes a line; waitForLine and readAll both draw on readLine, so a line taken by one is gone
 * for the others. Once wait has reaped the child, ended_ stops further signals and status_ answers
 * later waits.
 */
#include "tests/e2e/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <thread>

namespace e2e {
namespace {
long long nowMs() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}
}  // namespace

ChildProcess::ChildProcess(const std::string& program, const std::vector<std::string>& args,
                           const std::map<std::string, std::string>& env) {
    int fds[2];
    // Close-on-exec keeps both pipe ends out of exec'd programs; the dup2 copy on descriptor 1
    // lacks the flag and stays open.
    if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    std::string path = std::string(WX_BIN_DIR) + "/" + program;
    // Everything the child needs is built before fork: the parent has threads, so the
    // child may only call async-signal-safe functions until exec.
    std::vector<std::string> envStrings;
    for (char** e = environ; *e; ++e) {
        std::string entry = *e;
        std::string key = entry.substr(0, entry.find('='));
        if (!env.count(key)) envStrings.push_back(entry);
    }
    for (const auto& [k, v] : env) envStrings.push_back(k + "=" + v);
    std::vector<char*> envp, argv;
    // These pointers aim into the strings, so envStrings must not change before execve.
    for (auto& s : envStrings) envp.push_back(s.data());
    envp.push_back(nullptr);
    argv.push_back(path.data());
    std::vector<std::string> argCopies = args;
    for (auto& a : argCopies) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
        dup2(fds[1], 1);
        execve(path.c_str(), argv.data(), envp.data());
        _exit(127);
    }
    // With the parent's write end left open, read would never report the end of output.
    close(fds[1]);
    out_ = fds[0];
}

ChildProcess::~ChildProcess() {
    if (pid_ > 0 && !ended_) {
        kill(pid_, SIGKILL);
        wait(10000);
    }
    if (out_ >= 0) close(out_);
}

bool ChildProcess::readLine(std::string& line, int timeoutMs) {
    long long deadline = nowMs() + timeoutMs;
    for (;;) {
        // Buffered lines come before the deadline check, so a timeout of 0 can still return one.
        size_t nl = pending_.find('\n');
        if (nl != std::string::npos) {
            line = pending_.substr(0, nl);
            pending_.erase(0, nl + 1);
            return true;
        }
        long long left = deadline - nowMs();
        if (left <= 0 || out_ < 0) return false;
        pollfd p{out_, POLLIN, 0};
        if (poll(&p, 1, int(left)) <= 0) continue;
        char buf[4096];
        ssize_t n = read(out_, buf, sizeof buf);
        if (n <= 0) {
            close(out_);
            out_ = -1;
            // A last line without a break is delivered once; later calls return false because out_
            // is -1.
            if (!pending_.empty()) {
                line = pending_;
                pending_.clear();
                return true;
            }
            return false;
        }
        pending_.append(buf, size_t(n));
    }
}

bool ChildProcess::waitForLine(const std::string& want, int timeoutMs) {
    long long deadline = nowMs() + timeoutMs;
    std::string line;
    while (readLine(line, int(std::max(0LL, deadline - nowMs()))))
        if (line == want) return true;
    return false;
}

std::vector<std::string> ChildProcess::readAll(int timeoutMs) {
    long long deadline = nowMs() + timeoutMs;
    std::vector<std::string> lines;
    std::string line;
    while (readLine(line, int(std::max(0LL, deadline - nowMs())))) lines.push_back(line);
    return lines;
}

void ChildProcess::signal(int sig) {
    // After reaping, the system may give the pid to another process.
    if (pid_ > 0 && !ended_) kill(pid_, sig);
}

int ChildProcess::wait(int timeoutMs) {
    if (ended_) return status_;
    long long deadline = nowMs() + timeoutMs;
    for (;;) {
        int st = 0;
        pid_t r = waitpid(pid_, &st, WNOHANG);
        if (r == pid_) {
            ended_ = true;
            // A child killed by SIGKILL (9) yields 137.
            status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
            return status_;
        }
        if (nowMs() >= deadline) return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

}  // namespace e2e
