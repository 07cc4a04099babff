// qcli's commands on the trace-name tree and the database's figures:
//
//   names               TRACENAMES: every trace URL, one a line
//   ls FOLDER           SETCURRENTFOLDER: the children of FOLDER (kind, role, name)
//   tree FOLDER         SETCURRENTFOLDERTOLEAF: every trace at or below FOLDER
//   rename OLD NEW      RENAMETRACES of one row
//   delete NAME...      DELETETRACES, one row per name (takes the rest of the command line)
//   stats [NAME...]     TRACESTATISTICS of the names, of every trace without names (takes
//                       the rest of the command line)
//   dbstats             DBSTATISTICS
//   archive DEST [...]  ARCHIVE of every trace into DEST (tools/archive_command.h)
// Tables print as aligned columns. A refusal prints "error: 0x........" and fails the command.
#pragma once

#include <string>
#include <vector>

#include "tools/quorlan_client.h"

class VarData;

namespace quorlan_client {

// Request builders (the dictionary tables in the full wire form).
Bytes TraceNamesRequest(u32 id, u32 serverHandle);
Bytes SetCurrentFolderRequest(u32 id, u32 serverHandle, const std::u16string& url, bool toLeaf);
Bytes RenameTracesRequest(u32 id, u32 serverHandle,
                          const std::vector<std::pair<std::u16string, std::u16string>>& rows);
Bytes DeleteTracesRequest(u32 id, u32 serverHandle, const std::vector<std::u16string>& urls);
Bytes TraceStatisticsRequest(u32 id, u32 serverHandle, const std::vector<std::u16string>& urls);
Bytes DbStatisticsRequest(u32 id, u32 serverHandle);

// Reply readers; false for a reply that is malformed or runs short.
bool ParseTraceNames(const Bytes& reply, std::vector<std::u16string>& urls);
struct BrowseEntry {
    u32 flags = 0;
    std::u16string prefix;
    u16 kind = 0;  // 1 trace, 2 branch
    u16 type = 0;  // the node's role
    std::u16string name;
};
bool ParseBrowseEntries(const Bytes& reply, std::vector<BrowseEntry>& entries);
// A reply table as text: row 0 the column names (the row label column first, named
// `labelName`), then one row of cell texts per data row.
bool ParseTableText(const Bytes& reply, const std::string& labelName,
                    std::vector<std::vector<std::string>>& rows);

// A cell as text: texts as they are, numbers in the shortest exact form, a FILETIME (type 4)
// as UTC "YYYY-MM-DD HH:MM:SS", 0 as "-".
std::string CellString(const VarData& cell);
// Rows as columns padded to the widest cell, two spaces apart, no trailing blanks.
std::string AlignColumns(const std::vector<std::vector<std::string>>& rows);
std::string Utf16ToUtf8(const std::u16string& s);
// The role of a node type: "machine", "process", "folder", "object", "object folder",
// "trace", or the number.
std::string NodeRole(u16 type);

// Whether name is one of these commands, and how it takes its arguments.
bool IsNameCommand(const std::string& name);
// Takes the command's arguments from args[i + 1 ...], advancing i past them; false (with the
// reason) for a missing argument.
bool TakeNameCommandArgs(const std::string& name, const std::vector<std::string>& args, size_t& i,
                         std::vector<std::string>& out, std::string& why);
// Runs one command on the database of serverHandle; 0, or 1 when it failed.
int RunNameCommand(Client& client, const std::string& name, const std::vector<std::string>& args,
                   u32 serverHandle, i32 timeoutMs);

}  // namespace quorlan_client
