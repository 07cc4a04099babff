#include "server/server_registry.h"

#include "core/serial_buffer.h"
#include "platform/ctrlhost/ctrlhost.h"
#include "server/database_folder.h"

using namespace quorlan;

namespace {

// Folder key of a client's text, or false when it names no usable folder.
bool KeyOf(const wchar16* folder, std::string& fileName, std::string& key) {
    if (!folder) return false;
    if (!FolderToFileName(std::u16string(folder), fileName)) return false;
    return CanonicalFolder(fileName, key);
}

}  // namespace

ServerRegistry::ServerRegistry(std::function<void()> onRelease, ServerPeriods periods)
    : onRelease_(std::move(onRelease)), periods_(periods) {}

ServerRegistry::~ServerRegistry() {
    if (onRelease_) onRelease_();
}

QuorlanServer* ServerRegistry::findByKey(const std::string& key) {
    auto it = servers_.find(key);
    return it == servers_.end() ? nullptr : it->second;
}

QuorlanServer* ServerRegistry::FindServer(const wchar16* folder) {
    std::string fileName, key;
    if (!KeyOf(folder, fileName, key)) return nullptr;
    std::lock_guard<std::mutex> guard(lock_);
    return findByKey(key);
}

size_t ServerRegistry::Count() {
    std::lock_guard<std::mutex> guard(lock_);
    return servers_.size();
}

QuorlanServer* ServerRegistry::OpenServer(const wchar16* folder, u8 readOnly) {
    std::string fileName, key;
    if (!KeyOf(folder, fileName, key)) return nullptr;
    std::lock_guard<std::mutex> guard(lock_);
    if (QuorlanServer* found = findByKey(key)) {
        found->open(readOnly);
        return found;
    }
    u32 handle = ++lastHandle_;
    if (handle == 0) handle = ++lastHandle_;
    // The files are reached through the canonical folder; the client's text stays for the log.
    auto* server = new QuorlanServer(std::u16string(folder), key, this, handle, periods_);
    if (server->open(readOnly) == 0) return nullptr;  // the server destroyed itself
    // The control environment does not call back into the server from inside the
    // registration, so holding the server lock across it cannot deadlock.
    bool locked = false;
    try {
        server->Lock();
        locked = true;
        IHostReceiver* receiver = nullptr;
        const HRESULT hr = RegisterControlEnv(folder, u"Quorlan", u"2.0", server, &receiver);
        if (FAILED(hr)) {
            server->Unlock();
            if (receiver) receiver->Release();
            server->close();  // the last open: tears the server down and frees the folder
            return nullptr;
        }
        server->SetReceiver(receiver);
        QuorlanServer::FirstOpenStep("registered");
        server->Unlock();
        locked = false;
        servers_[key] = server;
    } catch (...) {
        // Whatever failed (an allocation in the registration or the listing) leaves the
        // folder free: the server is torn down, its registration ended with it.
        if (locked) server->Unlock();
        servers_.erase(key);
        server->close();
        throw;
    }
    return server;
}

void ServerRegistry::CloseServer(QuorlanServer* server) {
    std::lock_guard<std::mutex> guard(lock_);
    for (auto it = servers_.begin(); it != servers_.end(); ++it) {
        if (it->second != server) continue;
        if (server->close() < 1) servers_.erase(it);
        return;
    }
}

u32 ServerRegistry::ServerHandle(QuorlanServer* server) { return server ? server->Handle() : 0; }

void ServerRegistry::DropQSR(QuorlanServer* server, QuorlanSocketReceiver* receiver) { server->DropQSR(receiver); }

void ServerRegistry::ProcessMessage(QuorlanServer* server, SerialBuffer& message, QuorlanSocketReceiver* receiver) {
    server->Lock();
    try {
        server->ProcessMessage(message, receiver);
    } catch (...) {
        server->Unlock();
        throw;
    }
    server->Unlock();
}
