/*
 * Routes diagnostic text to a sink, standard error, a log file or nowhere. OutputDebugStringA
 * tries the installed sink first, then a destination cached in the shared State together with the
 * state root and environment value it was read for; a change in either makes it read the setting
 * again. An environment variable that is set keeps the registry from being consulted. The lock is
 * not held while the setting is read or while text goes to the file or standard error.
 */
#include "platform/os/debug_output.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "platform/os/nocase.h"
#include "platform/os/registry.h"
#include "platform/os/state_root.h"

namespace wxos {
namespace {

enum class Destination { STDERR, FILE, NONE };

struct State {
    std::mutex lock;
    std::function<void(const std::string&)> sink;
    bool known = false;
    std::string root;    // state root the destination was read for
    std::string envVar;  // $WENDRAX_DEBUG_OUTPUT it was read with ("\x01" when unset)
    Destination destination = Destination::STDERR;
};

// Never destroyed: usable during static teardown.
State& state() {
    static auto* s = new State;
    return *s;
}

// Set while this thread reads the registry for the setting: a damaged store reports itself
// through OutputDebugStringA, which must not read the registry again.
thread_local bool t_resolving = false;

Destination parse(const char* text) {
    if (nocase::equal(text, "file")) return Destination::FILE;
    if (nocase::equal(text, "none")) return Destination::NONE;
    return Destination::STDERR;
}

Destination readRegistrySetting() {
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Velmora\\Wendrax\\Debug", 0, KEY_QUERY_VALUE, &key) != 0)
        return Destination::STDERR;
    char text[32] = {};
    // One byte is held back, so the zeroed buffer stays terminated even when 31 bytes arrive
    // without a terminator.
    u32 size = sizeof text - 1;
    u32 type = 0;
    Destination d = Destination::STDERR;
    if (RegQueryValueExA(key, "Output", nullptr, &type, reinterpret_cast<u8*>(text), &size) == 0 && type == REG_SZ)
        d = parse(text);
    RegCloseKey(key);
    return d;
}

// write may accept only part of the text: with 10 bytes to go and 4 taken, text advances by 4 and
// the loop writes the other 6. An interrupted call is retried; another error drops the rest.
void writeWhole(int fd, const char* text, std::size_t n) {
    while (n > 0) {
        ssize_t w = ::write(fd, text, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            return;
        }
        text += w;
        n -= static_cast<std::size_t>(w);
    }
}

}  // namespace

std::string DebugOutputFilePath() { return StatePath("log") + "/debug_output.log"; }

void OutputDebugStringA(const char* text) {
    if (!text) return;
    State& s = state();
    if (t_resolving) {
        std::fputs(text, stderr);
        return;
    }
    std::string root = StateRoot();
    const char* env = std::getenv("WENDRAX_DEBUG_OUTPUT");
    // Unset must compare differently from set but empty: the first leads to the registry, the
    // second goes to parse.
    std::string envVar = env ? env : "\x01";
    bool needRead;
    {
        std::lock_guard<std::mutex> guard(s.lock);
        if (s.sink) {
            // Runs with the lock held, so sink calls never overlap; a sink must not call
            // OutputDebugStringA, which would lock the same non-recursive mutex again.
            s.sink(text);
            return;
        }
        needRead = !s.known || s.root != root || s.envVar != envVar;
    }
    Destination d = Destination::STDERR;
    // Threads arriving together may each read the setting; the last one to store its result wins.
    if (needRead) {
        if (env) {
            d = parse(env);
        } else {
            t_resolving = true;
            d = readRegistrySetting();
            t_resolving = false;
        }
        std::lock_guard<std::mutex> guard(s.lock);
        s.known = true;
        s.root = root;
        s.envVar = envVar;
        s.destination = d;
    } else {
        std::lock_guard<std::mutex> guard(s.lock);
        d = s.destination;
    }
    switch (d) {
        case Destination::NONE: return;
        case Destination::STDERR: std::fputs(text, stderr); return;
        case Destination::FILE: {
            std::string path = StatePath("log", true) + "/debug_output.log";
            int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
            if (fd < 0) {
                std::fputs(text, stderr);  // the text is not lost when the file cannot be opened
                return;
            }
            writeWhole(fd, text, std::char_traits<char>::length(text));
            ::close(fd);
            return;
        }
    }
}

void SetDebugOutputSink(std::function<void(const std::string&)> sink) {
    State& s = state();
    std::lock_guard<std::mutex> guard(s.lock);
    s.sink = std::move(sink);
}

void ReloadDebugOutputSetting() {
    State& s = state();
    std::lock_guard<std::mutex> guard(s.lock);
    // Clearing the flag is enough: the next output without a sink then replaces root, variable and
    // destination together.
    s.known = false;
}

}  // namespace wxos
