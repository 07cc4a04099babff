// AreaBrowser: the host's walk through the alarm areas of one database and the members of
// each, handed out by QuorlanServer::NewBrowser.
//
// Listing of a folder, one entry per Next:
//   active, unacked, ack                                   every area
//   priority01.active-priority10.active, priority01.unacked-priority10.unacked, update,
//   message, tagname, areaname, priority, process          the root only
//   then each sub-area, in the order of the children map (segment folded to lower case)
// The browser keeps the server alive while the host holds it. Once the database has
// closed its calls answer QUORLAN_E_NOTOPENED_NONWRITER (0x8ABC0005), as do a missing
// item, an unknown folder and the end of a listing.
#pragma once

#include <atomic>
#include <optional>
#include <string>

#include "platform/ctrlhost/realtime.h"

class QuorlanServer;

class AreaBrowser final : public INuvraBrowser {
public:
    // Holds no reference yet: the first AddRef takes one on the server.
    explicit AreaBrowser(QuorlanServer* server);
    AreaBrowser(const AreaBrowser&) = delete;
    AreaBrowser& operator=(const AreaBrowser&) = delete;

    HRESULT QueryInterface(const GUID& iid, void** out) override;
    u32 AddRef() override;
    u32 Release() override;
    HRESULT SetCurrentFolder(const wchar16* item) override;
    HRESULT Reserved4() override { return E_NOTIMPL; }
    HRESULT Next(u32 flags, BrowseItem* item) override;

private:
    ~AreaBrowser() = default;

    std::atomic<u32> refs_{0};
    QuorlanServer* server_;
    // The current folder by its path below the root ("" the root), looked up at each
    // call: areas are found again by name, never held across calls.
    std::optional<std::u16string> current_;
    u32 index_ = 0;
    // Folded key of the last sub-area listed; none listed yet while unset.
    std::optional<std::u16string> lastChild_;
};
