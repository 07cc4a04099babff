// ARCHIVE, ARCHIVECONTINUE and ARCHIVESTOP: copying the pages of chosen traces in a time
// window from this database into another one, step by step under the client's control.
//
// A run's state is its request table (Archive: "Traces" per row; "StartTime", "EndTime"
// (type 4 FILETIME, 0 open), "Destination", "Destructive", "MaxPages" in row 0) with the
// doubles "DestHandle", "CurrentTrace", "MBKey", "Page", "Complete" and "Total" added to
// row 0. The run holds one open of the destination until ARCHIVESTOP.
//
// Locks: the registry lock comes before any server lock, so every call into the registry
// (opening and closing the destination) is made with this server's lock released; this
// server cannot go away meanwhile, the requesting connection holds it open. Two server
// locks are taken in address order, so two runs in opposite directions between the same
// two databases never wait for each other in a circle.
#include <cstdio>
#include <vector>

#include "core/serial_buffer.h"
#include "core/vardata.h"
#include "core/vardata_table.h"
#include "platform/os/kernel_objects.h"
#include "platform/os/nocase.h"
#include "server/database_host.h"
#include "server/protocol.h"
#include "server/quorlan_receiver.h"
#include "server/quorlan_server.h"
#include "server/request_table.h"
#include "server/server_registry.h"
#include "server/server_trace.h"
#include "storage/db.h"
#include "storage/metablock.h"
#include "storage/name_tree.h"
#include "storage/page.h"
#include "storage/thread.h"

using namespace quorlan;

namespace {

constexpr const char* MODULE_NAME = "quorlanserver";

// A cell that holds no readable time gives 0, which inWindow takes as an open bound.
u64 cellTime(const VarData& cell) {
    u64 t = 0;
    if (!cell.GetTime64(t)) t = 0;
    return t;
}

// Tests for overlap, with both bounds exclusive. For a window of 100 to 200, a page spanning 50 to
// 101 is in, but one ending at exactly 100 or beginning at exactly 200 is out.
bool inWindow(const Page& p, i64 start, i64 end) {
    return (start == 0 || p.last() > start) && (end == 0 || p.first() < end);
}

}  // namespace

// Runs one step of one trace, with the locks of both servers held by archiveContinue. metablockKey
// and page are the cursor: they go in as the place to resume and come back as the place reached.
// The early returns leave examined and copied as they were.
HRESULT QuorlanServer::Archive(QuorlanSocketReceiver*, QuorlanServer* destination,
                               const std::u16string& name, u64 start, u64 end, u8 destructive,
                               u32& metablockKey, u32& page, u32 maxPages, u32& examined,
                               u32& copied) {
    if (!destination || !destination->Catalogue()) {
        Log(1, MODULE_NAME, __LINE__, "Archive: error, unable to open the database");
        return QUORLAN_E_NO_DESTINATION;
    }
    destination->Catalogue()->flush(false);
    // Looked up before any open, so an unknown name ends here with a cleared cursor and neither
    // database is asked to open it.
    if (!tdb_->findThread(name.c_str())) {
        metablockKey = 0;
        page = 0;
        Log(1, MODULE_NAME, __LINE__,
            "Archive: error, thread did not exist in database, so it was not created");
        return QUORLAN_E_NO_TRACES;
    }
    // The run's own opens carry no connection: a client that writes the trace keeps its
    // writer role when they are released.
    ServerTrace* source = nullptr;
    ServerTrace* target = nullptr;
    u32 sourceHandle = 0, targetHandle = 0;
    u8 created = 0;
    HRESULT result = OpenServerTrace(name, nullptr, 0, source, sourceHandle, created, 0);
    if (result == S_OK) {
        // The target is opened only once the source is open, and each release sits inside the
        // success branch of its own open, so a failed open is never released.
        result = destination->OpenServerTrace(name, nullptr, 0, target, targetHandle, created, 0);
        if (result == S_OK) {
            result =
                source->Archive(*target, static_cast<i64>(start), static_cast<i64>(end),
                                destructive != 0, metablockKey, page, maxPages, examined, copied);
            destination->ReleaseServerTrace(targetHandle, nullptr, 0);
        }
        ReleaseServerTrace(sourceHandle, nullptr, 0);
    }
    // Reached after a failed open or copy too, so both catalogues are marked whatever the result.
    tdb_->setDirty(3);
    destination->Catalogue()->setDirty(3);
    Log(1, MODULE_NAME, __LINE__, "Archive: executed");
    return result;
}

// Prepares a run without copying anything: it counts the pages in the window, opens the
// destination, stores the state under a new handle and answers with that handle and the count. It
// is entered with this server's lock held and returns with it held, though it lets go of it in
// between.
void QuorlanServer::archive(SerialBuffer& message, SerialBuffer& reply,
                            QuorlanSocketReceiver* receiver) {
    logCalled("ARCHIVE_REQUEST");
    VarDataTable table;
    if (!ReadRequestTable(message, "Archive", table)) {
        SendInvalidArgError(message, receiver);
        logError("ProcessMessage: error, ARCHIVE_REQUEST, VDTCheckFormat failed");
        return;
    }
    const i64 start = static_cast<i64>(cellTime(table.GetValueByName(0, "StartTime")));
    const i64 end = static_cast<i64>(cellTime(table.GetValueByName(0, "EndTime")));
    // A budget below one page could never make progress.
    if (CellToU32(table.GetValueByName(0, "MaxPages")) == 0) {
        SendInvalidArgError(message, receiver);
        logError("ProcessMessage: error, ARCHIVE_REQUEST, MaxPages was below one");
        return;
    }
    // The total is what the client measures progress against. Rows without text, and names that
    // are not a leaf with a trace, add nothing to it and do not refuse the request.
    u32 total = 0;
    for (u32 r = 0; r < table.RowCount(); ++r) {
        std::u16string url;
        if (!CellText(table.GetValueByName(r, "Traces"), url)) continue;
        Node* node = tdb_->findNode(url.c_str());
        Thread* trace = node && node->isLeaf() ? node->getThread() : nullptr;
        if (!trace) continue;
        for (const Metablock* m : trace->metablocks())
            for (const auto& [number, p] : m->pages())
                if (inWindow(*p, start, end)) ++total;
    }
    std::u16string destination;
    // The folder comparison refuses the plain case before anything is opened. The identifier
    // comparison further down catches the same database reached by a different path.
    if (!CellText(table.GetValueByName(0, "Destination"), destination) ||
        nocase::equal(destination.c_str(), folder_.c_str())) {
        SendErrorReply(message, receiver, QUORLAN_E_SAME_DATABASE);
        logError(
            "ProcessMessage: error, ARCHIVE_REQUEST, tried to open to and from the same database");
        return;
    }
    // Copied while this server's lock is still held, so the comparison below needs the
    // destination's lock alone and two server locks are never held together here.
    const Guid ownGuid = tdb_->dbGuid();
    Unlock();
    QuorlanServer* dest = registry_->OpenServer(destination.c_str(), 0);
    bool same = false;
    if (dest) {
        dest->Lock();
        same = dest == this || (dest->Catalogue() && dest->Catalogue()->dbGuid() == ownGuid);
        dest->Unlock();
        if (same) registry_->CloseServer(dest);  // the refused run keeps nothing open
    }
    // Taken again before the outcome is examined, so the error replies and the map updates below
    // all run under the lock.
    Lock();
    if (!dest) {
        SendInvalidArgError(message, receiver);
        logError("ProcessMessage: error, ARCHIVE_REQUEST, destination server was invalid");
        return;
    }
    if (same) {
        SendErrorReply(message, receiver, QUORLAN_E_SAME_DATABASE);
        logError(
            "ProcessMessage: error, ARCHIVE_REQUEST, tried to open to and from the same database");
        return;
    }
    // Zeros in the cursor cells mean the first trace from its beginning. The numbers are kept as
    // doubles, which hold every 32-bit value exactly, and archiveContinue reads them back with
    // CellToU32.
    table.SetValueByName(0, "DestHandle", VarData(static_cast<double>(dest->Handle())));
    table.SetValueByName(0, "CurrentTrace", VarData(0.0));
    table.SetValueByName(0, "MBKey", VarData(0.0));
    table.SetValueByName(0, "Page", VarData(0.0));
    table.SetValueByName(0, "Complete", VarData(0.0));
    table.SetValueByName(0, "Total", VarData(static_cast<double>(total)));
    // The three maps share this handle as their key and must be filled and erased together: the
    // later requests find the run through the destinations, and the clean-up of a connection finds
    // it through the owners.
    const u32 handle = nextArchiveHandle_++;
    archives_[handle] = table;
    archiveDestinations_[handle] = dest;
    archiveOwners_[handle] = receiver;
    VarDataTable answer(AString("ArchiveResponse"));
    answer.SetValueByName(0, "ArchiveHandle", VarData(static_cast<double>(handle)));
    answer.SetValueByName(0, "Total", VarData(static_cast<double>(total)));
    sendTable(answer, "ARCHIVE_REQUEST", message, reply, receiver);
}

// Called with this server's lock held. True means both locks are now held and the caller must
// unlock the destination; false means the run has gone and only this server's lock is held.
bool QuorlanServer::lockDestination(u32 archiveHandle, QuorlanServer* destination) {
    if (this < destination) {
        destination->Lock();
        return true;
    }
    // A wait of zero never blocks, so trying the locks in the wrong order cannot deadlock. Success
    // spares the release and retake below.
    if (wxos::WaitForSingleObject(destination->serverLock_, 0) == wxos::WAIT_OBJECT_0) return true;
    // Out of order: let go of this lock and take both, lower address first. The reference
    // keeps the destination's object while another connection may stop the run.
    destination->AddRef();
    Unlock();
    destination->Lock();
    Lock();
    // The run may have been stopped while this lock was free, so the handle is looked up again and
    // must still lead to the same destination.
    const auto it = archiveDestinations_.find(archiveHandle);
    const bool running = it != archiveDestinations_.end() && it->second == destination;
    if (!running) destination->Unlock();
    // Comes after the unlock, because this reference may be the last thing keeping the
    // destination's object alive once the run has gone.
    destination->Release();
    return running;
}

// Advances a run by one request: it restores the cursor from the stored table, steps through the
// traces until pages are copied, an error occurs or the rows run out, then saves the cursor and
// reports progress.
void QuorlanServer::archiveContinue(SerialBuffer& message, SerialBuffer& reply,
                                    QuorlanSocketReceiver* receiver) {
    logCalled("ARCHIVECONTINUE_REQUEST");
    VarDataTable request;
    if (!ReadRequestTable(message, "ArchiveContinue", request)) {
        SendInvalidArgError(message, receiver);
        logError("ProcessMessage: error, ARCHIVECONTINUE_REQUEST, VDTCheckFormat failed");
        return;
    }
    const u32 handle = CellToU32(request.GetValueByName(0, "ArchiveHandle"));
    auto dest = archiveDestinations_.find(handle);
    if (dest == archiveDestinations_.end() || !lockDestination(handle, dest->second)) {
        SendInvalidArgError(message, receiver);
        logError("ProcessMessage: error, ARCHIVECONTINUE_REQUEST, iterator was at map's end");
        return;
    }
    // Looked up afresh instead of through dest, because lockDestination may have released this
    // server's lock and the maps may have changed meanwhile.
    QuorlanServer* destination = archiveDestinations_[handle];
    // A reference into the map, so the cells set below change the stored run itself. It stays
    // valid because this server's lock is held from here to the end.
    VarDataTable& state = archives_[handle];
    const u64 start = cellTime(state.GetValueByName(0, "StartTime"));
    const u64 end = cellTime(state.GetValueByName(0, "EndTime"));
    const u8 destructive = state.GetValueByName(0, "Destructive").ToBool() ? 1 : 0;
    const u32 maxPages = CellToU32(state.GetValueByName(0, "MaxPages"));
    u32 key = CellToU32(state.GetValueByName(0, "MBKey"));
    u32 page = CellToU32(state.GetValueByName(0, "Page"));
    u32 current = CellToU32(state.GetValueByName(0, "CurrentTrace"));
    u32 examined = 0, copied = 0;
    std::u16string description;
    HRESULT result = S_OK;
    // Traces that yield no copies are passed over within the same request. If rows 0 and 1 finish
    // with nothing copied and row 2 copies pages, one request moves from 0 to 2 and the answer
    // describes row 2.
    while (current < state.RowCount() && copied == 0) {
        std::u16string url;
        CellText(state.GetValueByName(current, "Traces"), url);
        description = url;
        const u32 keyBefore = key, pageBefore = page, examinedBefore = examined;
        result = Archive(receiver, destination, url, start, end, destructive, key, page, maxPages,
                         examined, copied);
        if (result < 0) break;
        // A step that moved nothing on ends the trace, so a request always ends.
        if (key != 0 && key == keyBefore && page == pageBefore && examined == examinedBefore &&
            copied == 0)
            key = 0;
        // Key 0 marks the end of a trace, and clearing the page makes the next one start at its
        // beginning. Any other key leaves current alone: with key 7 and page 3, the next request
        // resumes this same trace there.
        if (key == 0) {
            page = 0;
            ++current;
        }
    }
    destination->Unlock();
    // Returns before the cursor is saved, so the run stays registered and a later request starts
    // from the last stored position.
    if (result < 0) {
        SendErrorReply(message, receiver, result);
        logError("ProcessMessage: error, ARCHIVECONTINUE_REQUEST, result failed");
        return;
    }
    // Progress counts pages examined, not pages copied: 40 stored and 25 examined now gives 65.
    // Once every row is done the loop is skipped, so a further request repeats the same figure
    // with an empty description.
    const double complete = state.GetValueByName(0, "Complete").ToDouble() + examined;
    state.SetValueByName(0, "MBKey", VarData(static_cast<double>(key)));
    state.SetValueByName(0, "Page", VarData(static_cast<double>(page)));
    state.SetValueByName(0, "CurrentTrace", VarData(static_cast<double>(current)));
    state.SetValueByName(0, "Complete", VarData(complete));
    VarDataTable answer(AString("ProgressBar"));
    answer.SetValueByName(0, "Description", VarData(description.c_str()));
    answer.SetValueByName(0, "Complete", VarData(complete));
    answer.SetValueByName(0, "Total", state.GetValueByName(0, "Total"));
    sendTable(answer, "ARCHIVECONTINUE_REQUEST", message, reply, receiver);
}

void QuorlanServer::archiveStop(SerialBuffer& message, SerialBuffer& reply,
                                QuorlanSocketReceiver* receiver) {
    logCalled("ARCHIVESTOP_REQUEST");
    VarDataTable request;
    if (!ReadRequestTable(message, "ArchiveStop", request)) {
        SendInvalidArgError(message, receiver);
        logError("ProcessMessage: error, ARCHIVESTOP_REQUEST, VDTCheckFormat failed");
        return;
    }
    const u32 handle = CellToU32(request.GetValueByName(0, "ArchiveHandle"));
    auto dest = archiveDestinations_.find(handle);
    if (dest == archiveDestinations_.end()) {
        SendInvalidArgError(message, receiver);
        logError("ProcessMessage: error, ARCHIVESTOP_REQUEST, iterator was at map's end");
        return;
    }
    // The pointer is copied out first, since erasing the entry invalidates the iterator.
    QuorlanServer* destination = dest->second;
    archiveDestinations_.erase(dest);
    archives_.erase(handle);
    archiveOwners_.erase(handle);
    // The run is already out of all three maps, so no other request can find it while its
    // destination is being closed.
    Unlock();
    registry_->CloseServer(destination);
    Lock();
    if (receiver) receiver->Send(&reply);
    logExecuted("ARCHIVESTOP_REQUEST");
}

// Ends the runs a connection started. Unlike the request handlers it takes the lock itself, so it
// must be entered without it. Destinations are gathered under the lock and closed after it is
// released.
void QuorlanServer::closeArchivesOf(QuorlanSocketReceiver* receiver) {
    std::vector<QuorlanServer*> destinations;
    Lock();
    for (auto it = archiveOwners_.begin(); it != archiveOwners_.end();) {
        if (it->second != receiver) {
            ++it;
            continue;
        }
        // One entry per run, without removing duplicates: two runs into the same database opened
        // it twice and must close it twice.
        destinations.push_back(archiveDestinations_[it->first]);
        archiveDestinations_.erase(it->first);
        archives_.erase(it->first);
        // The owner entry goes last, because the two erasures before it still read the handle from
        // it.
        it = archiveOwners_.erase(it);
    }
    Unlock();
    for (QuorlanServer* destination : destinations) registry_->CloseServer(destination);
}
