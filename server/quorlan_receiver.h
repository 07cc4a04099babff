// The boundary between the networking layer and the database server.
//
// QuorlanPublisher is the acceptor that the service advertises; the layer asks it for one
// QuorlanSocketReceiver per accepted connection. The receiver answers OPENDATABASE,
// CLOSEDATABASE and PING itself and routes every other request to the server of the
// database named by the server handle at offset 5, which the connection must have opened.
// Every reply and push of the server leaves through QuorlanSocketReceiver::Send.
//
// Threading: the layer calls Receive and Status of one connection one at a time, so the
// list of opened databases has no lock. Send may come from any thread, also after the
// connection is gone; the send lock guards the socket field alone.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <set>

#include "platform/msglink/nuvra.h"
#include "server/connection_log.h"
#include "server/database_host.h"

class QuorlanPublisher final : public INuvraPublisher {
public:
    // Owns the database host (the registry of open databases): it is destroyed with the
    // publisher, when the service body and every connection have let go. Count starts at 0.
    explicit QuorlanPublisher(std::unique_ptr<DatabaseHost> host, std::unique_ptr<ConnectionLog> log = nullptr);

    HRESULT QueryInterface(const GUID& iid, void** out) override;
    u32 AddRef() override;
    u32 Release() override;
    HRESULT CreateReceiver(INuvraSocket* socket, INuvraSocketReceiver** receiver) override;
    HRESULT Reserved() override { return 0; }

    DatabaseHost& Host() { return *host_; }
    ConnectionLog& Log() { return *log_; }

private:
    ~QuorlanPublisher();
    std::atomic<u32> refs_{0};
    std::unique_ptr<DatabaseHost> host_;
    std::unique_ptr<ConnectionLog> log_;
};

class QuorlanSocketReceiver final : public INuvraSocketReceiver {
public:
    QuorlanSocketReceiver(QuorlanPublisher* publisher, INuvraSocket* socket);

    HRESULT QueryInterface(const GUID& iid, void** out) override;
    u32 AddRef() override;
    u32 Release() override;
    // One incoming message; the result carries no meaning. Every request that has a reply
    // is answered exactly once: when its handling throws before its reply left, an error
    // reply goes (E_OUTOFMEMORY for an allocation failure, else E_FAIL). Nothing escapes.
    HRESULT Receive(SerialBuffer* message) override;
    // Acts on NUVRA_STATUS_GONE only (returns 0); 1 for every other status.
    HRESULT Status(u32 status, HRESULT error, u64 when) override;
    void Reserved() override {}

    // Sends one finished reply or push; dropped silently once the connection is gone. A
    // message over the networking layer's frame limit is replaced by its 10-byte error form
    // with E_OUTOFMEMORY. The buffer stays the caller's.
    void Send(SerialBuffer* reply);
    // The 10-byte error reply with E_INVALIDARG for this request, built in its buffer.
    void SendInvalidArgReply(SerialBuffer* request);

private:
    ~QuorlanSocketReceiver();
    void dispatch(SerialBuffer& message);
    void openDatabase(SerialBuffer& message);
    void closeDatabase(SerialBuffer& message);
    // The entry of the opened databases that carries this handle, or null.
    QuorlanServer* findOpened(u32 handle);
    void releaseAll();

    std::atomic<u32> refs_{0};
    QuorlanPublisher* publisher_;
    // One entry per successful OPENDATABASE of this connection.
    std::multiset<QuorlanServer*> servers_;
    std::mutex sendLock_;
    INuvraSocket* socket_;  // guarded by sendLock_; null once the connection is gone
};
