// Fixtures of the link tests: a listener that hands out accepted sockets, and a recorder of
// what a reader thread delivers.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "platform/msglink/link.h"
#include "platform/msglink/listener.h"
#include "tests/platform/msglink/test_net.h"

namespace msglink {

// A listener that hands out the accepted sockets.
class Acceptor {
public:
    Acceptor() {
        EXPECT_EQ(listener_.start(nettest::Loopback(), 0,
                                  [this](int fd) {
                                      std::lock_guard<std::mutex> g(lock_);
                                      fds_.push_back(fd);
                                      cv_.notify_all();
                                  }),
                  S_OK);
    }
    u16 port() const { return listener_.port(); }
    int next() {
        std::unique_lock<std::mutex> g(lock_);
        cv_.wait_for(g, std::chrono::seconds(10), [this] { return !fds_.empty(); });
        if (fds_.empty()) return -1;
        int fd = fds_.front();
        fds_.erase(fds_.begin());
        return fd;
    }

private:
    Listener listener_;
    std::mutex lock_;
    std::condition_variable cv_;
    std::vector<int> fds_;
};

// What a reader thread saw. Going out of scope, it ends the connection it watches and waits
// until the reader thread has let go of its handlers, so no handler runs on a dead object.
struct Recorder {
    std::mutex lock;
    std::condition_variable cv;
    std::vector<Bytes> frames;
    int goneCalls = 0;
    bool frameAfterGone = false;
    HRESULT why = 1;

    // Shared by the handlers; its end (with the last handler) is what the destructor awaits.
    struct Token {
        std::promise<void> done;
        ~Token() { done.set_value(); }
    };
    std::weak_ptr<Link> watched;
    std::future<void> handlersGone;

    ~Recorder() {
        if (!handlersGone.valid()) return;
        if (auto l = watched.lock()) l->close();
        handlersGone.wait_for(std::chrono::seconds(20));
    }

    void attach(Link& link) {
        auto token = std::make_shared<Token>();
        handlersGone = token->done.get_future();
        watched = link.shared_from_this();
        link.startReader(
            [this, token](std::span<const u8> f) {
                std::lock_guard<std::mutex> g(lock);
                if (goneCalls) frameAfterGone = true;
                frames.emplace_back(f.begin(), f.end());
                cv.notify_all();
            },
            [this, token](HRESULT w) {
                std::lock_guard<std::mutex> g(lock);
                ++goneCalls;
                why = w;
                cv.notify_all();
            });
    }
    bool waitGone() {
        std::unique_lock<std::mutex> g(lock);
        return cv.wait_for(g, std::chrono::seconds(20), [this] { return goneCalls > 0; });
    }
    bool waitFrames(size_t n) {
        std::unique_lock<std::mutex> g(lock);
        return cv.wait_for(g, std::chrono::seconds(20), [&] { return frames.size() >= n; });
    }
};

struct Pair {
    Acceptor acceptor;
    std::shared_ptr<Link> client;
    std::shared_ptr<Link> server;
    Pair() {
        EXPECT_EQ(Link::connect(nettest::Loopback(), acceptor.port(), 5000, &client), S_OK);
        int fd = acceptor.next();
        EXPECT_GE(fd, 0);
        server = Link::adopt(fd);
    }
};

inline Bytes pattern(size_t n, u8 seed) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = u8(seed + i * 7);
    return b;
}

}  // namespace msglink
