// A simulated data logger on a pseudo-terminal: it answers the logger's ASCII command lines
// from its settings, takes new settings, and can be told to misbehave (no answer, a line of
// garbage, a short answer cut off before its line end, a slow answer dribbled byte by byte,
// an overlong line). The transport opens its device path as it would a real logger's tty.
//
// Replies are the query's header, one blank, the value and CR LF (LF alone with lfOnly).
#pragma once

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace netsetup {

class LoggerSimulator {
public:
    enum class Fault { None, NoAnswer, Garbage, ShortAnswer, SlowAnswer, LongAnswer };

    struct Settings {
        std::string ip = "192,168,1,10";
        std::string subnet = "255,255,255,0";
        std::string port = "5000";
        std::string mac = "\"00-80-AA-11-22-33\"";  // with its double quotes, as sent
        std::string id = "0";
        std::string mainVersion = "1.10";
        std::string subVersion = "1.02";
    };

    LoggerSimulator();
    ~LoggerSimulator();
    LoggerSimulator(const LoggerSimulator&) = delete;
    LoggerSimulator& operator=(const LoggerSimulator&) = delete;

    // False when no pseudo-terminal could be made (error says why).
    bool ok() const { return master_ >= 0; }
    const std::string& error() const { return error_; }
    // The terminal device the transport opens.
    const std::string& devicePath() const { return path_; }

    // The fault of every later reply to queries with this header (":OPT:PORT"), or of all
    // replies when header is empty; Fault::None clears it.
    void SetFault(Fault fault, const std::string& header = "");
    void SetLfOnly(bool lfOnly);
    // A logger that takes setting commands but keeps its old values.
    void SetIgnoreSettings(bool ignore);
    // Pause between the bytes of a slow answer, in milliseconds.
    void SetSlowByteMs(int ms);

    Settings settings() const;
    void SetSettings(const Settings& s);
    // Every command line received, without its line end, in order.
    std::vector<std::string> commands() const;

    // Reads and answers until Stop; started by the constructor.
    void Stop();

private:
    void Run();
    void Handle(const std::string& line);
    void Send(const std::string& bytes);
    Fault FaultFor(const std::string& header) const;

    int master_ = -1;
    int slave_ = -1;  // held open so the terminal stays up between the transport's opens
    int wake_ = -1;
    std::string path_, error_;
    mutable std::mutex lock_;
    Settings settings_;
    std::map<std::string, Fault> faults_;
    bool lfOnly_ = false;
    bool ignoreSettings_ = false;
    int slowByteMs_ = 20;
    std::vector<std::string> commands_;
    std::thread thread_;
};

}  // namespace netsetup
