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
