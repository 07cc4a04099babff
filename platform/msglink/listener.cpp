/*
 * Binds a TCP socket and runs one thread that hands each accepted connection to the caller's
 * handler. The socket already listens when start() succeeds, so the port can be published at once.
 * stop() ends the loop by shutting the socket down.
 */
#include "platform/msglink/listener.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "platform/msglink/link.h"
#include "platform/msglink/nuvra.h"
#include "platform/os/debug_output.h"

namespace msglink {

Listener::~Listener() { stop(); }

HRESULT Listener::start(in_addr addr, u16 port, AcceptHandler onAccept) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return NUVRA_E_LISTEN;
    // A fixed port (the directory's) can be taken again at once after a restart.
    if (port != 0) {
        int one = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    }
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr = addr;
    socklen_t len = sizeof sa;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, 128) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
        ::close(fd);
        return NUVRA_E_LISTEN;
    }
    fd_ = fd;
    // getsockname has overwritten sa, so a request for port 0 yields the port the system picked.
    port_ = ntohs(sa.sin_port);
    // Counted before the thread exists, so WaitForThreads cannot miss one just starting.
    ThreadStarted();
    try {
        thread_ = std::thread([fd, onAccept = std::move(onAccept)] {
            for (;;) {
                int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
                if (c >= 0) {
                    try {
                        onAccept(c);
                    } catch (...) {
                        wxos::OutputDebugStringA("msglink: accepting a connection failed\n");
                    }
                    continue;
                }
                if (errno == EINTR || errno == ECONNABORTED || errno == EMFILE || errno == ENFILE ||
                    errno == ENOBUFS || errno == ENOMEM) {
                    // When descriptors or memory run out, accept4 would fail again at once; the 10
                    // ms pause keeps the loop from spinning.
                    if (errno != EINTR && errno != ECONNABORTED) ::usleep(10000);
                    continue;
                }
                break;  // the socket was shut down by stop()
            }
            ThreadEnded();
        });
    } catch (...) {
        ThreadEnded();
        ::close(fd_);
        fd_ = -1;
        return NUVRA_E_LISTEN;
    }
    return S_OK;
}

void Listener::stop() {
    if (fd_ < 0) return;
    ::shutdown(fd_, SHUT_RDWR);
    // Joining before the close keeps the descriptor number from being reused while the thread may
    // still call accept4 on it.
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
    fd_ = -1;
}

}  // namespace msglink
