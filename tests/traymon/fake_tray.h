// Fakes of what the tray rules stand on: services whose states a test sets and whose
// start and stop calls are recorded in order, the tray window, and a prompter with a
// scripted answer that records the questions.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "core/servicehost.h"
#include "traymon/tray_controller.h"

namespace traymon::testing {

// Service manager states of the fake services.
constexpr u32 kStopped = wxsvc::SERVICE_STOPPED;
constexpr u32 kStartPending = wxsvc::SERVICE_START_PENDING;
constexpr u32 kRunning = wxsvc::SERVICE_RUNNING;

class FakeServices final : public TrayServices {
public:
    // A service whose mutex can be opened runs; one whose mutex may not be opened (access
    // denied) is answered by its service manager state.
    struct State {
        bool mutex = false;
        bool accessDenied = false;
        u32 managerState = kStopped;
    };
    std::map<std::string, State> states;
    u32 platform = 2;
    bool hostRunning = false;
    std::vector<std::string> calls;  // "start X", "stop X", "destroy X", "run prog arg"
    int probes = 0;

    void SetRunning(const std::string& name, bool running) { states[name].mutex = running; }

    bool IsServiceRunningEx(const char* name, const char* kernelObjectName, bool requireRunning) override {
        ++probes;
        // The kernel-object name must be the one made from the service name.
        if (MakeKernelObjectName(name) != AString(kernelObjectName)) return false;
        const State& s = states[name];
        if (s.mutex) return true;
        if (!s.accessDenied) return false;
        return requireRunning ? s.managerState == kRunning : s.managerState != kStopped;
    }
    u32 PlatformId() override { return platform; }
    void StartService(const char* name) override { calls.push_back(std::string("start ") + name); }
    void ControlStop(const char* name) override { calls.push_back(std::string("stop ") + name); }
    void PostDestroyToWindow(const char* name) override { calls.push_back(std::string("destroy ") + name); }
    void RunCommandLine(const char* program, const char* argument) override {
        calls.push_back(std::string("run ") + program + " " + argument);
    }
    bool IsHostApplicationRunning() override { return hostRunning; }
};

class FakeWindow final : public TrayWindow {
public:
    std::vector<int> icons;
    std::vector<int> quits;
    int opened = 0, raised = 0;
    void ModifyIcon(int iconId) override { icons.push_back(iconId); }
    void PostQuit(int exitCode) override { quits.push_back(exitCode); }
    void OpenSettings() override { ++opened; }
    void RaiseSettings() override { ++raised; }
};

class FakePrompter final : public wxui::Prompter {
public:
    struct Question {
        std::string text, title;
        wxui::Buttons buttons;
    };
    wxui::Answer answer = wxui::Answer::No;
    std::vector<Question> asked;
    wxui::Answer Ask(const std::string& text, const std::string& title, wxui::Buttons buttons) override {
        asked.push_back({text, title, buttons});
        return answer;
    }
};

}  // namespace traymon::testing
