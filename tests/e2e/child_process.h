// A program of the build started as a child process, with its standard output readable
// line by line. The child is killed (SIGKILL) when the object goes and still runs.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace e2e {

class ChildProcess {
public:
    // program is a file name in WX_BIN_DIR; env entries are set in the child only.
    ChildProcess(const std::string& program, const std::vector<std::string>& args,
                 const std::map<std::string, std::string>& env = {});
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    int pid() const { return pid_; }
    // The next line of standard output (without the line break); false at its end or when
    // nothing arrives within timeoutMs.
    bool readLine(std::string& line, int timeoutMs);
    // Reads lines until one equals want; false when it does not come.
    bool waitForLine(const std::string& want, int timeoutMs);
    // Every line until the end of output (the child exiting), within timeoutMs.
    std::vector<std::string> readAll(int timeoutMs);
    void signal(int sig);
    // The exit status (or 128 + signal), -1 when the child has not ended within timeoutMs.
    int wait(int timeoutMs);

private:
    int pid_ = -1;
    int out_ = -1;
    std::string pending_;
    bool ended_ = false;
    int status_ = -1;
};

}  // namespace e2e
