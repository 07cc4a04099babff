// A recording stand-in for the service host's operating system: every call is written to
// a log as one line, results are chosen by the test, and the message loop is an in-process
// queue.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "core/servicehost_platform.h"
#include "platform/os/last_error.h"

// The host under test calls these overrides, which note the call and answer from the public
// fields. Window messages travel from PostMessage through queue_ to GetMessage, and
// DispatchMessage hands them to the procedure given to RegisterWindowClass. lock_ covers the log,
// boxes, lines, statuses and the queue; the fields a test chooses are read without it, so set them
// before other threads start.
class FakeServicePlatform : public wxsvc::ServiceHostPlatform {
public:
    struct Box {
        std::string text, title;
        u32 flags;
    };

    // Chosen by the test.
    u32 platformId = 2;
    u32 major = 5, minor = 1;
    bool productSuite = false, terminalSuite = false;
    bool dispatcherWorks = false;   // StartServiceCtrlDispatcher succeeds and runs ServiceMain
    std::vector<std::string> dispatcherArgs{"Svc"};
    // The keys are the names passed to fails(), which may differ from the method's:
    // "RegisterHandler" stands for RegisterServiceCtrlHandler. A key that matches none has no
    // effect.
    std::map<std::string, u32> failures;  // operation name -> last error it fails with
    std::set<std::string> heldMutexes;    // names that exist (held by "another process")
    std::set<std::string> deniedMutexes;  // names that exist but may not be opened
    // StartService and ControlService leave this alone, so a test that expects a stopped service
    // must set it itself.
    u32 queriedState = wxsvc::SERVICE_RUNNING;
    bool windowExists = false;

    // Seen by the test.
    std::vector<std::string> log;
    std::vector<Box> boxes;
    std::vector<std::string> lines;  // the program's terminal, "out: " or "err: " and the line
    std::vector<std::string> startArgs;
    std::vector<wxsvc::ServiceStatus> statuses;
    std::atomic<wxsvc::ControlHandlerFunction> handler{nullptr};  // called from the test's own threads
    u32 slept = 0;

    u32 PlatformId() override { return platformId; }
    void Version(u32& ma, u32& mi) override { ma = major; mi = minor; }
    bool ProductSuiteIsTerminalServer() override { return productSuite; }
    bool VerifyTerminalSuite() override { return terminalSuite; }
    bool ModuleFileName(std::string& path) override {
        if (fails("ModuleFileName")) return false;
        path = "/opt/wx/bin/dirhost";
        return true;
    }
    // Adds up the time without waiting, so loops that poll with pauses finish at once.
    void Sleep(u32 ms) override { slept += ms; }
    void ConsoleLine(const std::string& text, bool toError) override {
        std::lock_guard<std::mutex> g(lock_);
        lines.push_back((toError ? "err: " : "out: ") + text);
    }
    void MessageBox(const std::string& text, const std::string& title, u32 flags) override {
        std::lock_guard<std::mutex> g(lock_);
        boxes.push_back({text, title, flags});
        // Appended directly because lock_ is already held; record() would lock the same
        // non-recursive mutex again.
        log.push_back("box " + title);
    }
    bool RegisterServiceProcess() override { record("RegisterServiceProcess"); return true; }

    // By default this fails the way it does for a program not started by the service manager. When
    // it works, ServiceMain runs on the calling thread and the call returns after it.
    bool StartServiceCtrlDispatcher(const char* name, wxsvc::ServiceMainFunction main) override {
        record(std::string("Dispatcher ") + name);
        if (!dispatcherWorks) {
            wxos::SetLastError(wxsvc::ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
            return false;
        }
        std::vector<char*> argv;
        // The pointers lead into dispatcherArgs, which must not change while ServiceMain runs.
        for (auto& a : dispatcherArgs) argv.push_back(a.data());
        argv.push_back(nullptr);  // as the service manager hands it, argv[argc] is null
        main(static_cast<int>(argv.size() - 1), argv.data());
        return true;
    }
    wxsvc::StatusHandle RegisterServiceCtrlHandler(const char* name, wxsvc::ControlHandlerFunction h) override {
        record(std::string("RegisterHandler ") + name);
        if (fails("RegisterHandler")) return nullptr;
        handler = h;
        // Any non-null pointer will do as the handle, since SetServiceStatus ignores it.
        return this;
    }
    bool SetServiceStatus(wxsvc::StatusHandle, const wxsvc::ServiceStatus& s) override {
        std::lock_guard<std::mutex> g(lock_);
        statuses.push_back(s);
        return true;
    }
    wxsvc::ScHandle OpenSCManager(u32 access) override {
        record("OpenSCManager " + std::to_string(access));
        return fails("OpenSCManager") ? nullptr : handle();
    }
    wxsvc::ScHandle CreateService(wxsvc::ScHandle, const char* name, const char* display, u32, u32 type,
                                  u32 startType, u32 errorControl, const char* path, const char*) override {
        record(std::string("CreateService ") + name + " '" + display + "' type " + std::to_string(type) +
               " start " + std::to_string(startType) + " error " + std::to_string(errorControl) + " " + path);
        return fails("CreateService") ? nullptr : handle();
    }
    wxsvc::ScHandle OpenService(wxsvc::ScHandle, const char* name, u32 access) override {
        record(std::string("OpenService ") + name + " " + std::to_string(access));
        return fails("OpenService") ? nullptr : handle();
    }
    bool DeleteService(wxsvc::ScHandle) override {
        record("DeleteService");
        return !fails("DeleteService");
    }
    bool StartService(wxsvc::ScHandle, const std::vector<std::string>& args) override {
        std::string line = "StartService";
        for (auto& a : args) line += " " + a;
        record(line);
        startArgs = args;
        return !fails("StartService");
    }
    bool ControlService(wxsvc::ScHandle, u32 control, wxsvc::ServiceStatus*) override {
        record("ControlService " + std::to_string(control));
        return !fails("ControlService");
    }
    bool QueryServiceStatus(wxsvc::ScHandle, wxsvc::ServiceStatus* s) override {
        record("QueryServiceStatus");
        if (fails("QueryServiceStatus")) return false;
        // Only the state is filled in; the other fields keep what the caller had in them.
        s->currentState = queriedState;
        return true;
    }
    // Clearing the error here exposes a host that closes its handles before reading the code: it
    // would report 0 instead of the failure.
    void CloseServiceHandle(wxsvc::ScHandle) override {
        // Closing must not disturb the error a failure message reports.
        wxos::SetLastError(0);
        // Counts service handles only; mutexes are seen through the log.
        ++closed;
    }

    wxsvc::MutexHandle CreateMutex(const char* name, const void* sd) override {
        record(std::string("CreateMutex ") + name + (sd != nullptr ? " open" : " default"));
        if (fails("CreateMutex")) return nullptr;
        // The lookup must come before the insert, or the first creation would already report
        // ALREADY_EXISTS. An existing name still yields a handle, as on Windows, so the caller has
        // to look at the last error.
        wxos::SetLastError(heldMutexes.count(name) != 0 ? winerr::ALREADY_EXISTS : 0);
        heldMutexes.insert(name);
        return handle();
    }
    wxsvc::MutexHandle OpenMutex(const char* name) override {
        record(std::string("OpenMutex ") + name);
        // Tested first, so a name in both sets is reported as denied.
        if (deniedMutexes.count(name) != 0) {
            wxos::SetLastError(winerr::ACCESS_DENIED);
            return nullptr;
        }
        if (heldMutexes.count(name) == 0) {
            wxos::SetLastError(winerr::FILE_NOT_FOUND);
            return nullptr;
        }
        return handle();
    }
    // The name stays in heldMutexes, so creating it again later reports ALREADY_EXISTS.
    void CloseMutex(wxsvc::MutexHandle) override { record("CloseMutex"); }

    bool RegisterWindowClass(const char* name, wxsvc::WindowProcedure proc) override {
        record(std::string("RegisterClass ") + name);
        if (fails("RegisterClass")) return false;
        proc_ = proc;
        return true;
    }
    // Needs RegisterWindowClass first, as proc_ is null until then. WM_CREATE arrives before the
    // handle is returned, so the procedure runs while the caller does not know its window yet.
    wxsvc::WindowHandle CreateWindow(const char* cls, const char* title) override {
        record(std::string("CreateWindow ") + cls + " " + title);
        if (fails("CreateWindow")) return 0;
        proc_(77, wxsvc::WM_CREATE, 0, 0);
        if (fails("CreateWindowAfterCreate")) return 0;  // a window undone after WM_CREATE
        return 77;
    }
    // A copy of the log, safe to take from another thread.
    std::vector<std::string> Log() {
        std::lock_guard<std::mutex> g(lock_);
        return log;
    }
    bool MapTerminationSignals(wxsvc::WindowHandle w) override {
        record("MapTerminationSignals " + std::to_string(w));
        return true;
    }
    bool GetMessage(wxsvc::WindowMessage& m) override {
        std::unique_lock<std::mutex> g(lock_);
        // Waits until there is a message or a quit. Queued messages are handed out first even
        // after the quit, so nothing posted earlier is lost.
        cv_.wait(g, [this] { return !queue_.empty() || quit_; });
        if (!queue_.empty()) {
            m = queue_.front();
            queue_.pop_front();
            return true;
        }
        m = wxsvc::WindowMessage{0, wxsvc::WM_QUIT, 0, 0};
        return false;
    }
    // Runs without lock_, so the procedure is free to post messages or quit from inside.
    void DispatchMessage(const wxsvc::WindowMessage& m) override { proc_(m.window, m.message, m.wParam, m.lParam); }
    // The exit code is not kept; WM_QUIT carries 0. Nothing resets quit_, so one object serves one
    // message loop.
    void PostQuitMessage(int) override {
        std::lock_guard<std::mutex> g(lock_);
        quit_ = true;
        cv_.notify_all();
    }
    void RemoveWindow(wxsvc::WindowHandle window) override { record("RemoveWindow " + std::to_string(window)); }
    wxsvc::WindowHandle FindWindow(const char* cls, const char* title) override {
        record(std::string("FindWindow ") + cls + " " + title);
        // Differs from the 77 of CreateWindow, so the log tells a found window from the host's
        // own.
        return windowExists ? 99 : 0;
    }
    bool PostMessage(wxsvc::WindowHandle w, u32 msg, u64 wp, i64 lp) override {
        std::lock_guard<std::mutex> g(lock_);
        log.push_back("PostMessage " + std::to_string(w) + " " + std::to_string(msg));
        // Messages for any window land in this one queue, including those for a window that was
        // only found.
        queue_.push_back({w, msg, wp, lp});
        cv_.notify_all();
        return true;
    }

    int closed = 0;

private:
    bool fails(const std::string& op) {
        auto it = failures.find(op);
        if (it == failures.end()) return false;
        // Sets the chosen code just before the caller returns its failure. The entry stays in the
        // map, so the operation fails on every call.
        wxos::SetLastError(it->second);
        return true;
    }
    void record(const std::string& line) {
        std::lock_guard<std::mutex> g(lock_);
        log.push_back(line);
    }
    // Gives distinct non-null addresses that are never read through; after 64 handles they repeat.
    void* handle() { return &handles_[next_++ % 64]; }

    std::mutex lock_;
    std::condition_variable cv_;
    std::deque<wxsvc::WindowMessage> queue_;
    bool quit_ = false;
    wxsvc::WindowProcedure proc_ = nullptr;
    char handles_[64] = {};
    int next_ = 0;
};
