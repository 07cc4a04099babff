// TRACESTATISTICS and DBSTATISTICS: figures about the traces and the database, answered as
// dictionary tables after the 6-byte reply header. Both run under the server lock and
// change nothing.
//
// TraceStatisticsResponse, one row per request row (same order, same row label):
//   "Logging"          ANSI "yes" when a connection holds the trace as its writer, else "no"
//   "# of Metablocks"  double
//   "# of Pages"       double, pages of every metablock (a page removed while the next one
//                      was being allocated still counts)
//   "First Time"       type 4, the smallest first time of the metablocks (FILETIME, 0 unset)
//   "Last Time"        type 4, the largest last time
//   "Lifespan (days)"  double (lifespan / 8.64e11), or Unicode "Perpetual" for lifespan 0
// A row whose URL names no trace reports "no", 0, 0, 0, 0, "Perpetual".
//
// DBStatistics, row 0: "FreePages" (free page slots), "PageSize" 4096, "QuorlanVersion"
// Unicode "Quorlan 4.5", "NumTraces", "Size" (page files x 1048832 bytes), all doubles but
// the version.
#include <cstdio>

#include "core/serial_buffer.h"
#include "core/vardata.h"
#include "core/vardata_table.h"
#include "server/protocol.h"
#include "server/quorlan_receiver.h"
#include "server/quorlan_server.h"
#include "server/request_table.h"
#include "server/server_trace.h"
#include "storage/db.h"
#include "storage/metablock.h"
#include "storage/name_tree.h"
#include "storage/page_file.h"
#include "storage/page_manager.h"
#include "storage/thread.h"

using namespace quorlan;

namespace {

// FILETIME units (100 ns) in a day.
constexpr double FILETIME_PER_DAY = 8.64e11;
constexpr int VERSION_MAJOR = 4;
constexpr int VERSION_MINOR = 5;

VarData Time64(i64 t) {
    VarData v;
    v.SetTime64(static_cast<u64>(t));
    return v;
}

}  // namespace

ServerTrace* QuorlanServer::serverTraceOf(const Thread* stored) const {
    if (!stored) return nullptr;
    for (const auto& [handle, trace] : traces_)
        if (trace->thread() == stored) return trace;
    return nullptr;
}

void QuorlanServer::sendTable(const VarDataTable& table, const char* name, SerialBuffer& message,
                              SerialBuffer& reply, QuorlanSocketReceiver* receiver) {
    if (!table.GetData().SerializeToBuffer(reply, false)) {
        SendErrorReply(message, receiver, E_OUTOFMEMORY);
        char text[128];
        std::snprintf(text, sizeof text,
                      "ProcessMessage: error, %s, the reply table could not be written", name);
        logError(text);
        return;
    }
    if (receiver) receiver->Send(&reply);
    logExecuted(name);
}

void QuorlanServer::traceStatistics(SerialBuffer& message, SerialBuffer& reply,
                                    QuorlanSocketReceiver* receiver) {
    logCalled("TRACESTATISTICS_REQUEST");
    VarDataTable request;
    if (!ReadRequestTable(message, "TraceStatisticsRequest", request)) {
        SendInvalidArgError(message, receiver);
        logError("ProcessMessage: error, TRACESTATISTICS_REQUEST, VDTCheckFormat failed");
        return;
    }
    VarDataTable answer(AString("TraceStatisticsResponse"));
    for (const char* column :
         {"Logging", "# of Metablocks", "# of Pages", "First Time", "Last Time", "Lifespan (days)"})
        answer.AddColumn(column);
    const u32 rows = request.RowCount();
    for (u32 r = 0; r < rows; ++r) {
        std::u16string url;
        Thread* trace = nullptr;
        if (CellText(request.GetValueByName(r, "Traces"), url)) {
            Node* node = tdb_->findNode(url.c_str());
            if (node && node->isLeaf()) trace = node->getThread();
        }
        double metablocks = 0, pages = 0;
        i64 first = 0, last = 0;
        bool logging = false;
        VarData lifespan(u"Perpetual");
        if (trace) {
            for (const Metablock* m : trace->metablocks()) {
                pages += static_cast<double>(m->pages().size()) + m->transientPageCount();
                if (first == 0 || m->firstTime() < first) first = m->firstTime();
                if (last == 0 || m->lastTime() > last) last = m->lastTime();
            }
            metablocks = static_cast<double>(trace->metablockCount());
            const ServerTrace* open = serverTraceOf(trace);
            logging = open && open->hasWriter();
            if (trace->dbPoint().lifespan != 0)
                lifespan =
                    VarData(static_cast<double>(trace->dbPoint().lifespan) / FILETIME_PER_DAY);
        }
        answer.SetRowLabel(r, request.GetRowLabel(r));
        answer.SetValueByName(r, "Logging", VarData(logging ? "yes" : "no"));
        answer.SetValueByName(r, "# of Metablocks", VarData(metablocks));
        answer.SetValueByName(r, "# of Pages", VarData(pages));
        answer.SetValueByName(r, "First Time", Time64(first));
        answer.SetValueByName(r, "Last Time", Time64(last));
        answer.SetValueByName(r, "Lifespan (days)", lifespan);
    }
    sendTable(answer, "TRACESTATISTICS_REQUEST", message, reply, receiver);
}

void QuorlanServer::dbStatistics(SerialBuffer& message, SerialBuffer& reply,
                                 QuorlanSocketReceiver* receiver) {
    logCalled("DBSTATISTICS_REQUEST");
    const PageManager* pages = tdb_->pageManager();
    const double freePages = pages ? static_cast<double>(pages->freePageCount()) : 0.0;
    const double pageFiles = pages ? static_cast<double>(pages->pageFileCount()) : 0.0;
    char version[32];
    std::snprintf(version, sizeof version, "Quorlan %d.%d", VERSION_MAJOR, VERSION_MINOR);
    const std::u16string wideVersion(version, version + std::char_traits<char>::length(version));
    VarDataTable answer(AString("DBStatistics"));
    answer.SetValueByName(0, "FreePages", VarData(freePages));
    answer.SetValueByName(0, "PageSize", VarData(static_cast<double>(PAGE_SIZE)));
    answer.SetValueByName(0, "QuorlanVersion", VarData(wideVersion.c_str()));
    answer.SetValueByName(0, "NumTraces",
                          VarData(static_cast<double>(tdb_->threadsByKey().size())));
    answer.SetValueByName(0, "Size", VarData(pageFiles * static_cast<double>(PAGE_FILE_LENGTH)));
    sendTable(answer, "DBSTATISTICS_REQUEST", message, reply, receiver);
}
