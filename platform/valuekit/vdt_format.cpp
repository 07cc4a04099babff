/*
 * Checks that a table has the shape one of six named requests needs. A count of registrations
 * gates the check, so nothing fits while it is zero. The lock covers just the count; the list of
 * formats is built once and only read afterwards.
 */
#include "platform/valuekit/vdt_format.h"

#include <algorithm>
#include <cstring>
#include <mutex>

namespace {

struct Format {
    const char* name;
    std::vector<const char*> columns;
};

const std::vector<Format>& quorlanFormats() {
    // Built on first use and never freed, so the reference stays valid even while the process
    // shuts down.
    static const auto* f = new std::vector<Format>{
        {"RenameTraces", {"Search", "Replace"}},
        {"DeleteTracesByURL", {"URLs"}},
        {"TraceStatisticsRequest", {"Traces"}},
        {"Archive", {"Traces", "StartTime", "EndTime", "Destination", "Destructive", "MaxPages"}},
        {"ArchiveContinue", {"ArchiveHandle"}},
        {"ArchiveStop", {"ArchiveHandle"}},
    };
    return *f;
}

std::mutex g_lock;
int g_registered = 0;

}  // namespace

HRESULT VDTRegisterQuorlanFormats() {
    std::lock_guard<std::mutex> g(g_lock);
    ++g_registered;
    return S_OK;
}

HRESULT VDTUnregisterQuorlanFormats() {
    std::lock_guard<std::mutex> g(g_lock);
    // A surplus withdrawal leaves the count at zero, so the next registration still takes effect.
    if (g_registered == 0) return S_FALSE;
    --g_registered;
    return S_OK;
}

u8 VDTCheckFormat(const char* formatName, const VarDataTable* table) {
    if (!formatName || !table) return 0;
    {
        std::lock_guard<std::mutex> g(g_lock);
        if (g_registered == 0) return 0;
    }
    const Format* format = nullptr;
    for (const auto& f : quorlanFormats())
        if (std::strcmp(f.name, formatName) == 0) format = &f;
    if (!format) return 0;
    std::string name;
    std::vector<std::string> columns;
    if (!ValuekitTableShape(table, &name, &columns) || name != format->name) return 0;
    for (const char* c : format->columns)
        if (std::find(columns.begin(), columns.end(), c) == columns.end()) return 0;
    return 1;
}
