// Loopback helpers of the tests and benchmarks of the networking layer.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <string>

#include "platform/os/wintypes.h"

namespace nettest {

// A port that was free a moment ago on 127.0.0.1. It is taken below the kernel's range of
// ephemeral ports (32768 and up by default), so the client connections of tests running at
// the same time cannot be handed it before whoever asked binds it; each test process starts
// at its own place in the range.
inline u16 FreePort() {
    static std::atomic<unsigned> next{static_cast<unsigned>(::getpid()) * 7919u};
    for (int tries = 0; tries < 4000; ++tries) {
        const u16 port = static_cast<u16>(20000 + next++ % 12000);
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        if (fd < 0) break;
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        sa.sin_port = htons(port);
        const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
        ::close(fd);
        if (free) return port;
    }
    // Every port of the range is in use: let the kernel choose one.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    ::close(fd);
    return ntohs(sa.sin_port);
}

// A private directory port for this test process.
inline u16 UsePrivateDirectoryPort() {
    u16 port = FreePort();
    setenv("NUVRA_DIRECTORY_PORT", std::to_string(port).c_str(), 1);
    return port;
}

inline in_addr Loopback() {
    in_addr a{};
    a.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

// A plain TCP connection to the port on 127.0.0.1, or -1.
inline int ConnectRaw(u16 port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return -1;
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr = Loopback();
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace nettest
