/*
 * Works out the limits, port and addresses of the layer at the moment a caller asks for them. A
 * limit goes through up to three steps: a nonzero override held in a process-wide atomic wins,
 * then a valid number from the environment, then a built-in default. Environment values are mostly
 * parsed again on each call, while the two buffer limits keep theirs in a cache until it is reset.
 * Machine names are resolved here too, and the answer for the local machine follows the listen
 * address.
 */
#include "platform/msglink/settings.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "platform/os/nocase.h"

namespace msglink {
namespace {

// Zero in these atomics means no override, which is how a setter called with 0 hands the choice
// back to the later steps.
std::atomic<u32> g_frameLimit{0};
std::atomic<i32> g_deadPeerMs{0};
std::atomic<u32> g_connectionBuffer{0};
std::atomic<u64> g_totalBuffer{0};
std::atomic<u64> g_outgoing{0};

// A decimal number in 1..max, else fallback.
long envNumber(const char* name, long max, long fallback) {
    const char* v = std::getenv(name);
    if (!v || !*v) return fallback;
    char* end = nullptr;
    long n = std::strtol(v, &end, 10);
    // Text after the digits, as in "64k", gives the fallback. So does a number too large for long,
    // because strtol then returns LONG_MAX, which is above max.
    if (*end != '\0' || n < 1 || n > max) return fallback;
    return n;
}

// An environment number read once: -1 until read, then the number or 0 when unset or not valid.
long cachedEnvNumber(std::atomic<long>& cache, const char* name, long max) {
    long v = cache.load(std::memory_order_relaxed);
    // Threads racing here may each read the environment and store what they found. An unset
    // variable is cached as 0, so it is not looked up again either.
    if (v < 0) {
        v = envNumber(name, max, 0);
        cache.store(v, std::memory_order_relaxed);
    }
    return v;
}

std::atomic<long> g_connectionBufferEnv{-1};
std::atomic<long> g_totalBufferEnv{-1};

bool parseAddress(const std::string& text, in_addr* out) { return inet_pton(AF_INET, text.c_str(), out) == 1; }

std::string trim(const std::string& s) {
    size_t b = s.find_first_not_of(" \t");
    if (b == std::string::npos) return {};
    size_t e = s.find_last_not_of(" \t");
    return s.substr(b, e - b + 1);
}

}  // namespace

u16 DirectoryPort() { return static_cast<u16>(envNumber("NUVRA_DIRECTORY_PORT", 65535, DEFAULT_DIRECTORY_PORT)); }

in_addr ListenAddress() {
    in_addr a{};
    const char* v = std::getenv("NUVRA_LISTEN_ADDR");
    if (!v || !parseAddress(trim(v), &a)) a.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

u32 FrameLimit() {
    u32 v = g_frameLimit.load();
    return v ? v : DEFAULT_FRAME_LIMIT;
}
void SetFrameLimit(u32 bytes) { g_frameLimit.store(bytes); }

i32 DeadPeerLimitMs() {
    i32 v = g_deadPeerMs.load();
    if (v > 0) return v;
    return static_cast<i32>(envNumber("NUVRA_DEAD_PEER_MS", 24L * 3600 * 1000, DEFAULT_DEAD_PEER_MS));
}
void SetDeadPeerLimitMs(i32 ms) { g_deadPeerMs.store(ms > 0 ? ms : 0); }

u32 ConnectionBufferLimit() {
    u32 v = g_connectionBuffer.load();
    if (v) return v;
    const long env = cachedEnvNumber(g_connectionBufferEnv, "NUVRA_CONNECTION_BUFFER_BYTES", 0xFFFFFFFFL);
    // Without a number from the environment this asks FrameLimit() on each call, so a later
    // SetFrameLimit moves this limit too.
    return env > 0 ? static_cast<u32>(env) : FrameLimit();
}
void SetConnectionBufferLimit(u32 bytes) { g_connectionBuffer.store(bytes); }

u64 TotalBufferLimit() {
    u64 v = g_totalBuffer.load();
    if (v) return v;
    const long env = cachedEnvNumber(g_totalBufferEnv, "NUVRA_TOTAL_BUFFER_BYTES", 1L << 48);
    return env > 0 ? static_cast<u64>(env) : DEFAULT_TOTAL_BUFFER;
}
void SetTotalBufferLimit(u64 bytes) { g_totalBuffer.store(bytes); }

void ReloadBufferSettings() {
    g_connectionBufferEnv.store(-1);
    g_totalBufferEnv.store(-1);
}

u64 OutgoingLimit() {
    u64 v = g_outgoing.load();
    if (v) return v;
    const long fallback = static_cast<long>(DEFAULT_OUTGOING_LIMIT);
    return static_cast<u64>(envNumber("NUVRA_OUTGOING_BYTES", 1L << 48, fallback));
}
void SetOutgoingLimit(u64 bytes) { g_outgoing.store(bytes); }

bool ResolveMachine(const std::string& rawName, in_addr* out) {
    std::string name = trim(rawName);
    char host[256] = {};
    bool own = gethostname(host, sizeof host - 1) == 0 && host[0] && nocase::equal(name.c_str(), host);
    if (name.empty() || name == "." || nocase::equal(name.c_str(), "localhost") || own) {
        in_addr listen = ListenAddress();
        // A wildcard can be listened on but names no single destination to connect to.
        if (listen.s_addr == htonl(INADDR_ANY)) listen.s_addr = htonl(INADDR_LOOPBACK);
        *out = listen;
        return true;
    }
    if (const char* hosts = std::getenv("NUVRA_HOSTS")) {
        std::string list = hosts;
        size_t pos = 0;
        while (pos <= list.size()) {
            size_t comma = list.find(',', pos);
            if (comma == std::string::npos) comma = list.size();
            std::string item = list.substr(pos, comma - pos);
            size_t eq = item.find('=');
            // The first matching name decides: if its address does not parse, the lookup fails
            // without trying the resolver.
            if (eq != std::string::npos && nocase::equal(trim(item.substr(0, eq)).c_str(), name.c_str()))
                return parseAddress(trim(item.substr(eq + 1)), out);
            pos = comma + 1;
        }
    }
    if (parseAddress(name, out)) return true;
    addrinfo hints{};
    // Asking for IPv4 only is what makes the cast to sockaddr_in below valid.
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    if (getaddrinfo(name.c_str(), nullptr, &hints, &res) != 0 || !res) return false;
    *out = reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr;
    freeaddrinfo(res);
    return true;
}

}  // namespace msglink
