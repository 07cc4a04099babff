// A listening TCP socket with an accepting thread of the layer.
#pragma once

#include <netinet/in.h>

#include <functional>
#include <thread>

#include "platform/os/wintypes.h"

namespace msglink {

class Listener {
public:
    // Called on the accepting thread with each accepted socket, which it then owns.
    using AcceptHandler = std::function<void(int fd)>;

    Listener() = default;
    ~Listener();
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    // Binds addr:port (port 0 picks a free one) and starts accepting. NUVRA_E_LISTEN when
    // the address cannot be bound.
    HRESULT start(in_addr addr, u16 port, AcceptHandler onAccept);
    // Stops accepting and waits for the accepting thread. Not from that thread.
    void stop();
    u16 port() const { return port_; }

private:
    int fd_ = -1;
    u16 port_ = 0;
    std::thread thread_;
};

}  // namespace msglink
