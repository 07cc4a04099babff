// Named table formats of the dynamic-value library: the request tables of the database
// server's dictionary requests, registered at service start and checked per request.
//
// A table fits a format when its name (element (0,0)) is the format's name and its row 0
// names every column of the format (more columns may follow, in any order). Names compare
// byte for byte.
//
//   format                  columns
//   RenameTraces            Search, Replace
//   DeleteTracesByURL       URLs
//   TraceStatisticsRequest  Traces
//   Archive                 Traces, StartTime, EndTime, Destination, Destructive, MaxPages
//   ArchiveContinue         ArchiveHandle
//   ArchiveStop             ArchiveHandle
#pragma once

#include <string>
#include <vector>

#include "platform/os/wintypes.h"

class VarDataTable;

// Results are not relied on; calls nest (each registration needs its withdrawal).
HRESULT VDTRegisterQuorlanFormats();
HRESULT VDTUnregisterQuorlanFormats();

// Nonzero when the table fits the registered format of that name; 0 for an unknown or
// unregistered format, a null name or a null table.
u8 VDTCheckFormat(const char* formatName, const VarDataTable* table);

// The shape of a table: its name and the names in row 0 after it, empty where an element
// is not narrow text. false when the table has no row 0. Supplied by the table's owner.
bool ValuekitTableShape(const VarDataTable* table, std::string* name, std::vector<std::string>* columns);
