// ServerRegistry: the process-wide list of open databases.
//
// Every connection that opens a folder goes through it, so all connections of one folder
// share one QuorlanServer. Folders are keyed by their canonical path, compared exactly:
// two spellings of one folder are one database, two folders that differ only in letter
// case are two. It hands out the u32 server handles clients name a database by; handles
// only increase, so a closed database's handle is not soon given to another. Each new
// server is registered with the control environment; a server it refuses is not opened.
//
// Lock order: the registry lock, then a server lock.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "server/database_host.h"
#include "server/quorlan_server.h"

class ServerRegistry final : public DatabaseHost {
public:
    // onRelease runs in the destructor: the service body waits for it at shutdown.
    explicit ServerRegistry(std::function<void()> onRelease = {}, ServerPeriods periods = ServerPeriods::FromEnvironment());
    // Listed servers are not closed here.
    ~ServerRegistry() override;

    // The server of the folder with one more open, or null for a folder that is not an
    // absolute path, cannot be converted to a file name without loss, does not open or is
    // refused by the control environment.
    QuorlanServer* OpenServer(const wchar16* folder, u8 readOnly) override;
    // One open less; a server that is not listed is left alone.
    void CloseServer(QuorlanServer* server) override;
    u32 ServerHandle(QuorlanServer* server) override;
    void DropQSR(QuorlanServer* server, QuorlanSocketReceiver* receiver) override;
    void ProcessMessage(QuorlanServer* server, SerialBuffer& message, QuorlanSocketReceiver* receiver) override;

    // The listed server of a folder, or null.
    QuorlanServer* FindServer(const wchar16* folder);
    size_t Count();

private:
    QuorlanServer* findByKey(const std::string& key);

    std::mutex lock_;
    // Canonical folder to its server.
    std::map<std::string, QuorlanServer*> servers_;
    u32 lastHandle_ = 0;
    std::function<void()> onRelease_;
    ServerPeriods periods_;
};
