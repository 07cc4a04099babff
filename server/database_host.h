// What a client connection needs of the open databases. The registry of open databases
// implements it; until it exists, NoDatabaseHost refuses every folder.
#pragma once

#include <functional>

#include "platform/os/wintypes.h"

class QuorlanServer;  // one open database folder
class QuorlanSocketReceiver;
class SerialBuffer;

class DatabaseHost {
public:
    // The destructor of the registry is what the service body waits for at shutdown.
    virtual ~DatabaseHost() = default;

    // The server of the folder with one more open, or null when the folder cannot be opened.
    virtual QuorlanServer* OpenServer(const wchar16* folder, u8 readOnly) = 0;
    // Takes back one open; the server may be gone afterwards.
    virtual void CloseServer(QuorlanServer* server) = 0;
    // The 32-bit handle by which clients name the server.
    virtual u32 ServerHandle(QuorlanServer* server) = 0;
    // The connection let go of the server: forget what it held there.
    virtual void DropQSR(QuorlanServer* server, QuorlanSocketReceiver* receiver) = 0;
    // Waits without limit for the server's lock, hands it the message and releases the lock,
    // also when the processing throws.
    virtual void ProcessMessage(QuorlanServer* server, SerialBuffer& message, QuorlanSocketReceiver* receiver) = 0;
};

// No database can be opened; the release callback runs when the host is destroyed.
class NoDatabaseHost final : public DatabaseHost {
public:
    explicit NoDatabaseHost(std::function<void()> onRelease = {}) : onRelease_(std::move(onRelease)) {}
    ~NoDatabaseHost() override {
        if (onRelease_) onRelease_();
    }
    QuorlanServer* OpenServer(const wchar16*, u8) override { return nullptr; }
    void CloseServer(QuorlanServer*) override {}
    u32 ServerHandle(QuorlanServer*) override { return 0; }
    void DropQSR(QuorlanServer*, QuorlanSocketReceiver*) override {}
    void ProcessMessage(QuorlanServer*, SerialBuffer&, QuorlanSocketReceiver*) override {}

private:
    std::function<void()> onRelease_;
};
