// The requests on the trace-name tree: TRACENAMES, SETCURRENTFOLDER and
// SETCURRENTFOLDERTOLEAF answer with listings the catalogue writes into the reply;
// RENAMETRACES and DELETETRACES take a dictionary table and answer with the bare header.
// A trace that any connection holds open (it has a server trace) is in use: it is neither
// renamed nor deleted. Catalogue changes are durable before the reply leaves.
#include <cstdio>
#include <vector>

#include "core/packed_string.h"
#include "core/serial_buffer.h"
#include "core/vardata_table.h"
#include "server/protocol.h"
#include "server/quorlan_receiver.h"
#include "server/quorlan_server.h"
#include "server/request_table.h"
#include "server/server_trace.h"
#include "storage/db.h"
#include "storage/name_tree.h"
#include "storage/tree_iterator.h"

using namespace quorlan;

void QuorlanServer::traceNames(SerialBuffer& message, SerialBuffer& reply,
                               QuorlanSocketReceiver* receiver) {
    logCalled("TRACENAMES_REQUEST");
    if (tdb_->EnumerateTraceNames(reply) == 0) {
        SendErrorReply(message, receiver, QUORLAN_E_NO_TRACES);
        logError("ProcessMessage: error, TRACENAMES_REQUEST, EnumerateTraceNames failed");
        return;
    }
    if (receiver) receiver->Send(&reply);
    logExecuted("TRACENAMES_REQUEST");
}

void QuorlanServer::setCurrentFolder(SerialBuffer& message, SerialBuffer& reply,
                                     QuorlanSocketReceiver* receiver, bool toLeaf) {
    const char* name = toLeaf ? "SETCURRENTFOLDERTOLEAF_REQUEST" : "SETCURRENTFOLDER_REQUEST";
    logCalled(name);
    // A message that ends before the string carries the empty URL.
    WString url;
    if (message.Size() > SERVER_REQUEST_SIZE) {
        const u8* cursor = message.Data() + SERVER_REQUEST_SIZE;
        try {
            url = ReadMessageString(cursor, message.Data() + message.Size());
        } catch (const std::exception&) {
            SendInvalidArgError(message, receiver);
            char text[128];
            std::snprintf(text, sizeof text,
                          "ProcessMessage: error, %s, the folder URL could not be read", name);
            logError(text);
            return;
        }
    }
    if (toLeaf)
        tdb_->SetCurrentFolderToLeaf(url.c_str(), reply);
    else
        tdb_->SetCurrentFolder(url.c_str(), reply);
    if (receiver) receiver->Send(&reply);
    logExecuted(name);
}

bool QuorlanServer::inUseAtOrBelow(Node* node) {
    if (!node) return false;
    IIterator<Node>* leaves = node->createLeafIterator();
    bool inUse = false;
    while (Node* leaf = leaves->Next()) {
        if (serverTraceOf(leaf->getThread())) {
            inUse = true;
            break;
        }
    }
    leaves->Release();
    return inUse || (node->isLeaf() && serverTraceOf(node->getThread()));
}

void QuorlanServer::renameTraces(SerialBuffer& message, SerialBuffer& reply,
                                 QuorlanSocketReceiver* receiver) {
    logCalled("RENAMETRACES_REQUEST");
    VarDataTable table;
    if (!ReadRequestTable(message, "RenameTraces", table)) {
        SendInvalidArgError(message, receiver);
        logError("ProcessMessage: error, RENAMETRACES_REQUEST, VDTCheckFormat failed");
        return;
    }
    HRESULT result = S_OK;
    const u32 rows = table.RowCount();
    for (u32 r = 0; r < rows && result >= 0; ++r) {
        std::u16string search, replace;
        const bool texts = CellText(table.GetValueByName(r, "Search"), search) &&
                           CellText(table.GetValueByName(r, "Replace"), replace);
        if (!texts) {
            result = E_FAIL;  // a name that is not text names no trace
            break;
        }
        if (inUseAtOrBelow(tdb_->findNode(search.c_str()))) {
            result = QUORLAN_E_INUSE;
            break;
        }
        // The catalogue is on disk again before renameThreads reports success.
        result = tdb_->renameThreads(search.c_str(), replace.c_str());
    }
    if (result < 0) {
        SendErrorReply(message, receiver, result);
        logError("ProcessMessage: error, RENAMETRACES_REQUEST, result failed");
        return;
    }
    if (receiver) receiver->Send(&reply);
    logExecuted("RENAMETRACES_REQUEST");
}

// Deletes the leaves below node that no connection holds, one by one, and then the node
// and, when it is left without traces, the machine node above it. IN_USE when an open
// trace stopped the walk (the leaves met before it stay deleted). The root is never
// destroyed: deleting it deletes everything below it.
HRESULT QuorlanServer::deleteBranch(Node* node) {
    IIterator<Node>* leaves = node->createLeafIterator();
    HRESULT result = S_OK;
    while (Node* leaf = leaves->Next()) {
        if (serverTraceOf(leaf->getThread())) {
            result = QUORLAN_E_INUSE;
            break;
        }
        tdb_->deleteThread(leaf);
    }
    leaves->Release();
    if (result < 0) return result;
    if (node->isLeaf() && serverTraceOf(node->getThread())) return QUORLAN_E_INUSE;
    Node* machine = node->getType() == NT_MACHINE ? nullptr : node->findAncestor(NT_MACHINE);
    tdb_->deleteThread(node);
    if (machine) {
        std::vector<Node*> left;
        machine->collectLeaves(left);
        if (left.empty()) tdb_->deleteThread(machine);
    }
    return S_OK;
}

void QuorlanServer::deleteTraces(SerialBuffer& message, SerialBuffer& reply,
                                 QuorlanSocketReceiver* receiver) {
    logCalled("DELETETRACES_REQUEST");
    VarDataTable table;
    if (!ReadRequestTable(message, "DeleteTracesByURL", table)) {
        SendInvalidArgError(message, receiver);
        logError("ProcessMessage: error, DELETETRACES_REQUEST, VDTCheckFormat failed");
        return;
    }
    if (tdb_->isReadOnly()) {
        // Nothing deleted here could reach the disk.
        SendInvalidArgError(message, receiver);
        logError("ProcessMessage: error, DELETETRACES_REQUEST, the database is read-only");
        return;
    }
    HRESULT result = S_OK;
    bool changed = false;
    const u32 rows = table.RowCount();
    for (u32 r = 0; r < rows && result >= 0; ++r) {
        std::u16string url;
        if (!CellText(table.GetValueByName(r, "URLs"), url)) continue;
        Node* node = tdb_->findNode(url.c_str());
        if (!node) continue;
        changed = true;
        result = deleteBranch(node);
        tdb_->setDirty(3);
    }
    // What was deleted is on disk before the reply says so, also when a row failed.
    if (changed && !tdb_->commitCatalogue() && result >= 0) result = E_FAIL;
    if (result < 0) {
        SendErrorReply(message, receiver, result);
        logError("ProcessMessage: error, DELETETRACES_REQUEST, result failed");
        return;
    }
    if (receiver) receiver->Send(&reply);
    logExecuted("DELETETRACES_REQUEST");
}
