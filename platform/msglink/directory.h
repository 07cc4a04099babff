// The service directory of a machine, and the calls that reach it.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/msglink/directory_wire.h"

namespace msglink {

class DirectoryServer {
public:
    DirectoryServer();
    ~DirectoryServer();  // stop()
    DirectoryServer(const DirectoryServer&) = delete;
    DirectoryServer& operator=(const DirectoryServer&) = delete;

    // Listens on the listen address at port (DirectoryPort() when 0). NUVRA_E_LISTEN when
    // the port is taken.
    HRESULT start(u16 port = 0);
    // Stops accepting and closes every connection; their advertisements go with them.
    void stop();
    u16 port() const;

    struct State;

private:
    std::shared_ptr<State> state_;
};

// One request to the directory of machine and its reply.
HRESULT DirectoryCall(const std::string& machine, const Bytes& request, DirectoryReply& reply);

// Advertises the entry in this machine's directory. On success *keep is the connection
// that holds the advertisement: closing it withdraws it. A directory that does not listen
// is tried again for graceMs before NUVRA_E_NODIRECTORY.
HRESULT DirectoryAdvertise(const ServiceEntry& entry, std::shared_ptr<Link>* keep, i32 graceMs = 0);

// Address and port of (instance, type) on machine.
HRESULT DirectoryLookup(const std::string& machine, const std::string& instance, const std::string& type,
                        in_addr* addr, u16* port);

HRESULT DirectoryList(const std::string& machine, std::vector<ServiceEntry>& entries);

}  // namespace msglink
