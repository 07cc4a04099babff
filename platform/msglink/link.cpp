#include "platform/msglink/link.h"

#include <fcntl.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <map>
#include <thread>

#include "platform/msglink/frame_assembler.h"
#include "platform/msglink/nuvra.h"
#include "platform/msglink/settings.h"
#include "platform/os/debug_output.h"

namespace msglink {
namespace {

// Blocked sends look at the closed flag at least this often.
constexpr i32 POLL_SLICE_MS = 500;
// Reads take up to this much at once, so a small frame (header and body) and whatever
// follows it come in one system call and are handed on from where they were read.
constexpr size_t STAGE_SIZE = 16u << 10;

// Reader threads are detached and may still be ending while the process exits, after the
// static destructors ran; the bookkeeping they touch is therefore never destroyed.
std::mutex g_threadLock;
std::condition_variable& g_threadsDone = *new std::condition_variable;
int g_threads = 0;

std::mutex g_linkLock;
std::map<Link*, std::weak_ptr<Link>>& g_links = *new std::map<Link*, std::weak_ptr<Link>>;

void putLe32(u8* p, u32 v) {
    p[0] = u8(v);
    p[1] = u8(v >> 8);
    p[2] = u8(v >> 16);
    p[3] = u8(v >> 24);
}

void tuneSocket(int fd) {
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
    // A peer machine that vanished without a word still ends the connection.
    unsigned userTimeout = static_cast<unsigned>(DeadPeerLimitMs());
    setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &userTimeout, sizeof userTimeout);
}

// Milliseconds left until deadline (-1 = none), capped to one poll slice.
int pollWait(i64 deadlineMs) {
    if (deadlineMs < 0) return POLL_SLICE_MS;
    i64 left = deadlineMs - NowMs();
    if (left < 0) left = 0;
    return static_cast<int>(left < POLL_SLICE_MS ? left : POLL_SLICE_MS);
}

void debug(const char* what) {
    char line[256];
    std::snprintf(line, sizeof line, "msglink: %s\n", what);
    wxos::OutputDebugStringA(line);
}

}  // namespace

i64 NowMs() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

void ThreadStarted() {
    std::lock_guard<std::mutex> g(g_threadLock);
    ++g_threads;
}

void ThreadEnded() {
    std::lock_guard<std::mutex> g(g_threadLock);
    if (--g_threads == 0) g_threadsDone.notify_all();
}

bool WaitForThreads(i32 timeoutMs) {
    std::unique_lock<std::mutex> g(g_threadLock);
    return g_threadsDone.wait_for(g, std::chrono::milliseconds(timeoutMs), [] { return g_threads == 0; });
}

void CloseAllLinks() {
    std::vector<std::shared_ptr<Link>> live;
    {
        std::lock_guard<std::mutex> g(g_linkLock);
        for (auto& [raw, weak] : g_links)
            if (auto l = weak.lock()) live.push_back(std::move(l));
    }
    for (auto& l : live) l->close();
}

Link::Link(int fd) : fd_(fd) {}

Link::~Link() { ::close(fd_); }

std::shared_ptr<Link> Link::adopt(int fd) {
    tuneSocket(fd);
    return std::shared_ptr<Link>(new Link(fd));
}

HRESULT Link::connect(in_addr addr, u16 port, i32 timeoutMs, std::shared_ptr<Link>* out) {
    *out = nullptr;
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return NUVRA_E_CONNECT;
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr = addr;
    int r = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    if (r != 0 && errno == EINPROGRESS) {
        pollfd p{fd, POLLOUT, 0};
        r = ::poll(&p, 1, timeoutMs < 0 ? DIRECTORY_TIMEOUT_MS : timeoutMs);
        int err = 0;
        socklen_t len = sizeof err;
        if (r == 1 && getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0)
            r = 0;
        else
            r = -1;
    }
    if (r != 0) {
        ::close(fd);
        return NUVRA_E_CONNECT;
    }
    int flags = fcntl(fd, F_GETFL);
    fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    *out = adopt(fd);
    return S_OK;
}

void Link::close() {
    if (!closed_.exchange(true)) ::shutdown(fd_, SHUT_RDWR);
}

bool Link::peerHasEnded() const {
    if (closed_.load()) return true;
    pollfd pf{fd_, POLLRDHUP, 0};
    return ::poll(&pf, 1, 0) > 0 && (pf.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

bool SameMachine(in_addr peer, in_addr local) {
    return (ntohl(peer.s_addr) >> 24) == 127 || peer.s_addr == local.s_addr;
}

bool Link::peerIsThisMachine() const {
    sockaddr_in peer{}, local{};
    socklen_t peerLen = sizeof peer, localLen = sizeof local;
    if (getpeername(fd_, reinterpret_cast<sockaddr*>(&peer), &peerLen) != 0 ||
        peer.sin_family != AF_INET ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &localLen) != 0)
        return false;
    return SameMachine(peer.sin_addr, local.sin_addr);
}

void Link::startReader(FrameHandler onFrame, GoneHandler onGone, StartHandler onStart) {
    hasReader_.store(true);
    auto self = shared_from_this();
    {
        std::lock_guard<std::mutex> g(g_linkLock);
        g_links[this] = self;
    }
    ThreadStarted();
    try {
        std::thread([self, f = std::move(onFrame), g = onGone, s = std::move(onStart)]() mutable {
            self->readerLoop(f, g, s);
            f = nullptr;  // the handlers' captures go before the thread counts as ended
            g = nullptr;
            s = nullptr;
            {
                std::lock_guard<std::mutex> lock(g_linkLock);
                g_links.erase(self.get());
            }
            self.reset();
            ThreadEnded();
        }).detach();
    } catch (...) {
        // No thread: the connection cannot be served. Report it gone at once.
        {
            std::lock_guard<std::mutex> lock(g_linkLock);
            g_links.erase(this);
        }
        close();
        ThreadEnded();
        debug("could not start a reader thread; connection closed");
        try {
            onGone(NUVRA_E_CLOSED);
        } catch (...) {
        }
    }
}

bool Link::setReceiveTimeout(int ms) {
    if (ms == receiveTimeoutMs_) return true;
    timeval tv{ms / 1000, (ms % 1000) * 1000};
    if (setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) return false;
    receiveTimeoutMs_ = ms;
    return true;
}

long Link::readSome(u8* p, size_t n, i64 deadlineMs) {
    for (;;) {
        // A wait with a limit sleeps in the read itself, under the socket's receive time-out
        // of one slice (kept from one read to the next, so it is rarely set), and looks at
        // the deadline when a slice passes without data. Without a limit the read blocks.
        int flags = 0;
        bool waitInRecv = true;
        if (deadlineMs >= 0) {
            const int w = pollWait(deadlineMs);
            if (w == 0)
                flags = MSG_DONTWAIT;  // no time left: only what is there already
            else
                waitInRecv = setReceiveTimeout(w);
        } else {
            waitInRecv = setReceiveTimeout(0);
        }
        if (!waitInRecv) {
            // The time-out could not be set: wait in poll, then take what is there.
            pollfd pf{fd_, POLLIN, 0};
            int r = ::poll(&pf, 1, pollWait(deadlineMs));
            if (r < 0 && errno != EINTR) return -1;
            if (r <= 0) {
                if (deadlineMs >= 0 && NowMs() >= deadlineMs) return -2;
                continue;
            }
            flags = MSG_DONTWAIT;
        }
        ssize_t got = ::recv(fd_, p, n, flags);
        if (got > 0) return got;
        if (got == 0) return 0;
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
        if (deadlineMs >= 0 && NowMs() >= deadlineMs) return -2;
        if (!waitInRecv) continue;
        // A slice passed without data, or the descriptor does not block: wait in poll for
        // once, so that neither turns into a busy loop.
        pollfd pf{fd_, POLLIN, 0};
        if (::poll(&pf, 1, pollWait(deadlineMs)) < 0 && errno != EINTR) return -1;
    }
}

void Link::readerLoop(FrameHandler& onFrame, GoneHandler& onGone, StartHandler& onStart) {
    HRESULT why = S_OK;
    bool started = true;
    if (onStart) {
        try {
            started = onStart();
        } catch (...) {
            started = false;
            debug("a connection start handler failed");
        }
    }
    if (!started) {
        close();
        why = NUVRA_E_CLOSED;
    }
    auto deliver = [&onFrame](std::span<const u8> frame) {
        try {
            onFrame(frame);
        } catch (const std::exception& e) {
            debug(e.what());
        } catch (...) {
            debug("a message handler failed");
        }
    };
    auto refused = [](HRESULT hr) {
        debug(hr == NUVRA_E_TOOBIG ? "frame above the frame limit; connection closed"
              : hr == E_OUTOFMEMORY ? "no memory for a frame; connection closed"
                                    : "unfinished frames above the buffer limit; connection closed");
    };
    FrameAssembler incoming;
    // Read bytes not yet handed on: [pos, end) of stage. Whole frames in it go to onFrame
    // in place; a frame that is only begun there moves into the assembler, and the rest of
    // its body is read straight into the assembler's storage.
    std::unique_ptr<u8[]> stage;
    size_t pos = 0, end = 0;
    while (started) {
        if (pos == end) {
            u8* p = nullptr;
            size_t n = 0;
            HRESULT hr = S_OK;
            const bool direct = incoming.awaitingBody();
            if (direct) {
                hr = incoming.space(&p, &n);
            } else {
                try {
                    if (!stage) stage.reset(new u8[STAGE_SIZE]);
                } catch (const std::bad_alloc&) {
                    hr = E_OUTOFMEMORY;
                }
                p = stage.get();
                n = STAGE_SIZE;
            }
            long r = FAILED(hr) ? -1 : readSome(p, n, incoming.deadline());
            if (r == -2) {
                why = NUVRA_E_DEADPEER;
                debug("a frame did not complete within the dead-peer limit; connection closed");
                break;
            }
            if (r <= 0) {
                why = FAILED(hr) ? hr : incoming.started() ? NUVRA_E_TRUNCATED : S_OK;
                break;
            }
            if (direct) {
                hr = incoming.arrived(size_t(r));
                if (FAILED(hr)) {
                    why = hr;
                    refused(hr);
                    break;
                }
                if (incoming.complete()) {
                    deliver(incoming.frame());
                    incoming.clear();
                }
                continue;
            }
            pos = 0;
            end = size_t(r);
        }
        std::span<const u8> frame;
        HRESULT hr = incoming.whole(stage.get() + pos, end - pos, &frame);
        if (hr == S_OK) {
            pos += 4 + frame.size();
            deliver(frame);
            continue;
        }
        size_t used = 0;
        if (SUCCEEDED(hr)) hr = incoming.take(stage.get() + pos, end - pos, &used);
        if (FAILED(hr)) {
            why = hr;
            refused(hr);
            break;
        }
        pos += used;
        if (incoming.complete()) {
            deliver(incoming.frame());
            incoming.clear();
        }
    }
    incoming.clear();
    if (closed_.load() && why == S_OK) why = NUVRA_E_CLOSED;
    close();
    try {
        onGone(why);
    } catch (...) {
        debug("a connection-gone handler failed");
    }
}

ssize_t Link::sendRest(const u8* header, const u8* data, size_t size, size_t sent) {
    iovec iov[2];
    int count = 0;
    if (sent < 4) {
        iov[count++] = {const_cast<u8*>(header) + sent, 4 - sent};
        if (size) iov[count++] = {const_cast<u8*>(data), size};
    } else {
        iov[count++] = {const_cast<u8*>(data) + (sent - 4), size - (sent - 4)};
    }
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = static_cast<size_t>(count);
    return ::sendmsg(fd_, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
}

HRESULT Link::send(const u8* data, size_t size, i32 timeoutMs) {
    if (size > FrameLimit()) return NUVRA_E_TOOBIG;
    std::unique_lock<std::mutex> guard(sendLock_);
    if (closed_.load()) return NUVRA_E_CLOSED;
    u8 header[4];
    putLe32(header, static_cast<u32>(size));
    const size_t total = 4 + size;
    size_t sent = 0;
    const i64 start = NowMs();
    // Which limit comes first is worked out only when the frame has to wait: one that goes
    // at once needs neither.
    bool callerFirst = false;
    i64 deadline = -1;
    auto settleDeadline = [&] {
        if (deadline >= 0) return;
        const i64 peerDeadline = start + DeadPeerLimitMs();
        const i64 callerDeadline = timeoutMs < 0 ? -1 : start + timeoutMs;
        callerFirst = callerDeadline >= 0 && callerDeadline < peerDeadline;
        deadline = callerFirst ? callerDeadline : peerDeadline;
    };
    // Frames posted before this one go first; the writer thread wakes us when they went
    // (or the connection ended), at the latest one poll slice after.
    while (!outgoing_.empty() && !closed_.load()) {
        settleDeadline();
        if (NowMs() >= deadline) {
            if (callerFirst) return NUVRA_E_TIMEOUT;
            close();
            debug("peer took no data within the dead-peer limit; connection closed");
            return NUVRA_E_DEADPEER;
        }
        drained_.wait_for(guard, std::chrono::milliseconds(pollWait(deadline)));
    }
    if (closed_.load()) return NUVRA_E_CLOSED;
    while (sent < total) {
        ssize_t r = sendRest(header, data, size, sent);
        if (r > 0) {
            sent += size_t(r);
            continue;
        }
        if (r < 0 && errno == EINTR) continue;
        if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (closed_.load()) return NUVRA_E_CLOSED;
            settleDeadline();
            if (NowMs() >= deadline) {
                if (callerFirst && sent == 0) return NUVRA_E_TIMEOUT;
                close();
                debug(callerFirst ? "send timed out inside a frame; connection closed"
                                  : "peer took no data within the dead-peer limit; connection closed");
                return callerFirst ? NUVRA_E_TIMEOUT : NUVRA_E_DEADPEER;
            }
            pollfd pf{fd_, POLLOUT, 0};
            ::poll(&pf, 1, pollWait(deadline));
            continue;
        }
        // The kernel's own limit on unacknowledged data (TCP_USER_TIMEOUT) gives ETIMEDOUT.
        bool dead = r < 0 && errno == ETIMEDOUT;
        close();
        return dead ? NUVRA_E_DEADPEER : NUVRA_E_CLOSED;
    }
    return S_OK;
}

HRESULT Link::post(const u8* data, size_t size) {
    if (size > FrameLimit()) return NUVRA_E_TOOBIG;
    std::lock_guard<std::mutex> guard(sendLock_);
    if (closed_.load()) return NUVRA_E_CLOSED;
    u8 header[4];
    putLe32(header, static_cast<u32>(size));
    const size_t total = 4 + size;
    size_t sent = 0;
    // Nothing waits: write what the socket takes now.
    while (outgoing_.empty() && sent < total) {
        ssize_t r = sendRest(header, data, size, sent);
        if (r > 0) {
            sent += size_t(r);
            continue;
        }
        if (r < 0 && errno == EINTR) continue;
        if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        bool dead = r < 0 && errno == ETIMEDOUT;
        close();
        return dead ? NUVRA_E_DEADPEER : NUVRA_E_CLOSED;
    }
    if (sent == total) return S_OK;
    const u64 rest = total - sent;
    if (outgoingBytes_ > 0 && outgoingBytes_ + rest > OutgoingLimit()) {
        // What waited goes now; the writer thread finds the queue empty and ends.
        close();
        dropOutgoing();
        debug("a peer left more than the outgoing limit waiting; connection closed");
        return NUVRA_E_OVERLIMIT;
    }
    const bool first = outgoing_.empty();
    try {
        Bytes tail(rest);
        size_t at = 0;
        if (sent < 4) {
            std::memcpy(tail.data(), header + sent, 4 - sent);
            at = 4 - sent;
        }
        const size_t from = sent < 4 ? 0 : sent - 4;
        if (size > from) std::memcpy(tail.data() + at, data + from, size - from);
        outgoing_.push_back(std::move(tail));
    } catch (const std::bad_alloc&) {
        close();
        dropOutgoing();
        debug("no memory for an outgoing frame; connection closed");
        return E_OUTOFMEMORY;
    }
    outgoingBytes_ += rest;
    if (!first) return S_OK;  // the writer thread runs already
    headWritten_ = 0;
    headSinceMs_ = NowMs();
    ThreadStarted();
    try {
        std::thread([self = shared_from_this()]() mutable {
            self->drainOutgoing();
            self.reset();  // the link goes before the thread counts as ended
            ThreadEnded();
        }).detach();
    } catch (...) {
        ThreadEnded();
        dropOutgoing();
        close();
        debug("could not start a writer thread; connection closed");
        return E_OUTOFMEMORY;
    }
    return S_OK;
}

u64 Link::waitingBytes() {
    std::lock_guard<std::mutex> guard(sendLock_);
    return outgoingBytes_;
}

void Link::drainOutgoing() {
    std::unique_lock<std::mutex> guard(sendLock_);
    while (!outgoing_.empty() && !closed_.load()) {
        const Bytes& head = outgoing_.front();
        ssize_t r = ::send(fd_, head.data() + headWritten_, head.size() - headWritten_, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (r > 0) {
            headWritten_ += size_t(r);
            outgoingBytes_ -= u64(r);
            if (headWritten_ == head.size()) {
                outgoing_.pop_front();
                headWritten_ = 0;
                headSinceMs_ = NowMs();
            }
            continue;
        }
        if (r < 0 && errno == EINTR) continue;
        if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            const i64 deadline = headSinceMs_ + DeadPeerLimitMs();
            if (NowMs() >= deadline) {
                close();
                debug("peer took no data within the dead-peer limit; connection closed");
                break;
            }
            // Others may post meanwhile; they only append.
            guard.unlock();
            pollfd pf{fd_, POLLOUT, 0};
            ::poll(&pf, 1, pollWait(deadline));
            guard.lock();
            continue;
        }
        close();
        break;
    }
    dropOutgoing();
    drained_.notify_all();
}

void Link::dropOutgoing() {
    outgoing_.clear();
    headWritten_ = 0;
    outgoingBytes_ = 0;
}

HRESULT Link::receive(Bytes& frame, i32 timeoutMs) {
    return receive(
        [&frame](std::span<const u8> body) -> HRESULT {
            try {
                frame.assign(body.begin(), body.end());
            } catch (const std::bad_alloc&) {
                return E_OUTOFMEMORY;
            }
            return S_OK;
        },
        timeoutMs);
}

HRESULT Link::receive(const FrameSink& sink, i32 timeoutMs) {
    std::lock_guard<std::mutex> guard(receiveLock_);
    if (hasReader_.load()) return NUVRA_E_PROTOCOL;
    if (closed_.load()) return NUVRA_E_CLOSED;
    const i64 callerDeadline = timeoutMs < 0 ? -1 : NowMs() + timeoutMs;
    auto fail = [this](HRESULT hr) {
        rx_.clear();
        stagePos_ = stageEnd_ = 0;
        close();
        return hr;
    };
    // As the reader loop: whole frames are handed on from the stage, begun ones gather in
    // rx_; bytes of the next frame stay in the stage for the next call.
    for (;;) {
        if (stagePos_ < stageEnd_) {
            std::span<const u8> body;
            HRESULT hr = rx_.whole(stage_.get() + stagePos_, stageEnd_ - stagePos_, &body);
            if (hr == S_OK) {
                stagePos_ += 4 + body.size();
                return sink(body);
            }
            size_t used = 0;
            if (SUCCEEDED(hr)) hr = rx_.take(stage_.get() + stagePos_, stageEnd_ - stagePos_, &used);
            if (FAILED(hr)) return fail(hr);
            stagePos_ += used;
        }
        if (rx_.complete()) break;
        const i64 frameDeadline = rx_.deadline();
        const bool frameFirst = frameDeadline >= 0 && (callerDeadline < 0 || frameDeadline <= callerDeadline);
        u8* p = nullptr;
        size_t n = 0;
        HRESULT hr = S_OK;
        const bool direct = rx_.awaitingBody();
        if (direct) {
            hr = rx_.space(&p, &n);
        } else {
            try {
                if (!stage_) stage_.reset(new u8[STAGE_SIZE]);
            } catch (const std::bad_alloc&) {
                hr = E_OUTOFMEMORY;
            }
            p = stage_.get();
            n = STAGE_SIZE;
        }
        long r = FAILED(hr) ? -1 : readSome(p, n, frameFirst ? frameDeadline : callerDeadline);
        if (r == -2 && !frameFirst) return NUVRA_E_TIMEOUT;  // what arrived stays for the next call
        if (r == -2) {
            hr = NUVRA_E_DEADPEER;
        } else if (r <= 0) {
            hr = FAILED(hr) ? hr : rx_.started() ? NUVRA_E_TRUNCATED : NUVRA_E_CLOSED;
        } else if (direct) {
            hr = rx_.arrived(size_t(r));
        } else {
            stagePos_ = 0;
            stageEnd_ = size_t(r);
        }
        if (FAILED(hr)) return fail(hr);
    }
    HRESULT hr = sink(rx_.frame());
    rx_.clear();
    return hr;
}

}  // namespace msglink
