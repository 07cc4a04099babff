/*
 * Plays the logger's end of the serial line on a background thread, which gathers bytes from the
 * pseudo-terminal into lines and answers one line before taking the next. Run collects, Handle
 * logs the line and either stores a setting or builds a reply, and Send writes it out. Settings,
 * faults and the command log are shared with the controlling thread under one mutex. The
 * descriptors need no lock: they are set before the thread starts and closed after it is joined.
 */
#include "netsetup/logger_sim.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace netsetup {

LoggerSimulator::LoggerSimulator() {
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    char name[128] = {};
    // The slave side can be opened only after grantpt and unlockpt have succeeded, so the order of
    // these calls matters.
    if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0 ||
        ::ptsname_r(master_, name, sizeof name) != 0) {
        // The text is made before close, which could change errno. Setting master_ back to -1
        // makes ok() false; no thread is started.
        error_ = std::string("cannot make a pseudo-terminal: ") + std::strerror(errno);
        if (master_ >= 0) ::close(master_);
        master_ = -1;
        return;
    }
    path_ = name;
    // The terminal keeps its default (cooked) line settings: the transport must make it raw.
    slave_ = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    ::fcntl(master_, F_SETFL, ::fcntl(master_, F_GETFL) | O_NONBLOCK);
    // Must exist before the thread starts, because Run polls it from its first pass.
    wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    thread_ = std::thread([this] { Run(); });
}

LoggerSimulator::~LoggerSimulator() {
    // The thread has to be joined first, or Run could poll descriptors that are already closed.
    Stop();
    if (slave_ >= 0) ::close(slave_);
    if (master_ >= 0) ::close(master_);
    if (wake_ >= 0) ::close(wake_);
}

void LoggerSimulator::Stop() {
    // Makes a second call harmless, such as the destructor's after an explicit Stop, and covers a
    // constructor that failed before starting the thread.
    if (!thread_.joinable()) return;
    // An eventfd takes an 8-byte count and stays readable until it is read, so a wake sent while
    // the thread is busy with a line is still seen at its next poll.
    const uint64_t one = 1;
    if (::write(wake_, &one, sizeof one) < 0) {
    }
    thread_.join();
}

void LoggerSimulator::SetFault(Fault fault, const std::string& header) {
    std::lock_guard<std::mutex> g(lock_);
    // None removes the entry instead of storing it, so the header falls back to the fault set for
    // all replies: with Garbage under "", clearing ":OPT:IP" still leaves garbage for that query.
    if (fault == Fault::None)
        faults_.erase(header);
    else
        faults_[header] = fault;
}

void LoggerSimulator::SetLfOnly(bool lfOnly) {
    std::lock_guard<std::mutex> g(lock_);
    lfOnly_ = lfOnly;
}

void LoggerSimulator::SetIgnoreSettings(bool ignore) {
    std::lock_guard<std::mutex> g(lock_);
    ignoreSettings_ = ignore;
}

void LoggerSimulator::SetSlowByteMs(int ms) {
    std::lock_guard<std::mutex> g(lock_);
    slowByteMs_ = ms;
}

LoggerSimulator::Settings LoggerSimulator::settings() const {
    std::lock_guard<std::mutex> g(lock_);
    return settings_;
}

void LoggerSimulator::SetSettings(const Settings& s) {
    std::lock_guard<std::mutex> g(lock_);
    settings_ = s;
}

std::vector<std::string> LoggerSimulator::commands() const {
    std::lock_guard<std::mutex> g(lock_);
    return commands_;
}

// The caller must hold lock_. An entry for the header itself wins over the one under the empty
// header.
LoggerSimulator::Fault LoggerSimulator::FaultFor(const std::string& header) const {
    auto it = faults_.find(header);
    if (it != faults_.end()) return it->second;
    it = faults_.find("");
    return it != faults_.end() ? it->second : Fault::None;
}

void LoggerSimulator::Run() {
    // Kept across reads, so a command that arrives in two pieces is joined.
    std::string line;
    for (;;) {
        pollfd fds[2] = {{master_, POLLIN, 0}, {wake_, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        // Tested before the input, so a stop wins over commands still waiting.
        if (fds[1].revents & POLLIN) return;
        char buf[256];
        const ssize_t n = ::read(master_, buf, sizeof buf);
        if (n <= 0) continue;
        for (ssize_t i = 0; i < n; ++i) {
            if (buf[i] == '\n') {
                // Accepts LF alone as well as CR LF; only the one CR before the LF is dropped.
                if (!line.empty() && line.back() == '\r') line.pop_back();
                Handle(line);
                line.clear();
            } else if (line.size() < 4096) {
                // Past 4096 characters the rest of a line is discarded up to its LF, which bounds
                // the memory used.
                line += buf[i];
            }
        }
    }
}

void LoggerSimulator::Send(const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(master_, bytes.data() + done, bytes.size() - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
        } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
            // The master is non-blocking, so a full terminal buffer gives EAGAIN; wait up to 100
            // ms for room, then try the remaining bytes again.
            pollfd pfd{master_, POLLOUT, 0};
            ::poll(&pfd, 1, 100);
        } else {
            return;
        }
    }
}

void LoggerSimulator::Handle(const std::string& line) {
    std::unique_lock<std::mutex> g(lock_);
    commands_.push_back(line);
    if (line.empty()) return;
    if (line.back() == '?') {
        const std::string header = line.substr(0, line.size() - 1);
        const std::string* value = nullptr;
        if (header == ":OPT:IP") value = &settings_.ip;
        else if (header == ":OPT:SUBN") value = &settings_.subnet;
        else if (header == ":OPT:PORT") value = &settings_.port;
        else if (header == ":INFO:MAC") value = &settings_.mac;
        else if (header == ":OPT:ID") value = &settings_.id;
        else if (header == ":INFO:VER:MAIN") value = &settings_.mainVersion;
        else if (header == ":INFO:VER:SUB") value = &settings_.subVersion;
        if (value == nullptr) return;  // an unknown query gets no answer
        const std::string end = lfOnly_ ? "\n" : "\r\n";
        // Copies the value while the lock is held, since value points into settings_ and
        // SetSettings may change it once the lock is released.
        const std::string reply = header + " " + *value + end;
        const Fault fault = FaultFor(header);
        const int slowMs = slowByteMs_;
        // Released before sending because a slow answer sleeps after each byte: ":OPT:PORT
        // 5000\r\n" is 16 bytes, at least 320 ms at the default 20 ms, and the setters would be
        // blocked all that time.
        g.unlock();
        switch (fault) {
            case Fault::None: Send(reply); break;
            case Fault::NoAnswer: break;
            // Has a proper line end, so the reader gets a whole line and fails on its header
            // rather than on the time-out.
            case Fault::Garbage: Send("#ERR 12\x01\x7f" + end); break;
            // Half of ":OPT:ID 0\r\n" (11 bytes) is the 5 bytes ":OPT:"; with no LF the reader
            // waits until its time-out.
            case Fault::ShortAnswer: Send(reply.substr(0, reply.size() / 2)); break;
            case Fault::LongAnswer: Send(header + " " + std::string(80, '9') + end); break;
            case Fault::SlowAnswer:
                for (char c : reply) {
                    Send(std::string(1, c));
                    std::this_thread::sleep_for(std::chrono::milliseconds(slowMs));
                }
                break;
        }
        return;
    }
    // A setting: header, one blank, value; no reply.
    const std::size_t blank = line.find(' ');
    // The lock is still held on this path, so the assignments below need no further locking.
    if (blank == std::string::npos || ignoreSettings_) return;
    const std::string header = line.substr(0, blank), value = line.substr(blank + 1);
    if (header == ":OPT:IP") settings_.ip = value;
    else if (header == ":OPT:SUBN") settings_.subnet = value;
    else if (header == ":OPT:PORT") settings_.port = value;
    else if (header == ":OPT:ID") settings_.id = value;
}

}  // namespace netsetup
