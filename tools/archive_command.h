// qcli's archive command: copies every trace of the open database into another folder.
//
//   archive DEST [--from T] [--to T] [--destructive] [--budget N]
//
// T is a FILETIME count or a UTC time "YYYY-MM-DD HH:MM:SS" (or with "T" between); N the
// pages one ARCHIVECONTINUE may copy (default 64). The run goes on until every page in the
// window was worked through, then is stopped. On a terminal a progress bar shows pages done
// of the total and the rate; otherwise one "progress: DONE/TOTAL" line per step.
#pragma once

#include <string>
#include <vector>

#include "tools/quorlan_client.h"

namespace quorlan_client {

struct ArchiveOptions {
    std::u16string destination;
    u64 from = 0;  // FILETIME, 0 = open
    u64 to = 0;
    bool destructive = false;
    u32 budget = 64;
};

// The ARCHIVE request: the Archive table with the traces one a row and the run's
// parameters in row 0.
Bytes ArchiveRequest(u32 id, u32 serverHandle, const std::vector<std::u16string>& traces,
                     const ArchiveOptions& o);
// ARCHIVECONTINUE and ARCHIVESTOP of a run.
Bytes ArchiveHandleRequest(u32 id, u8 code, u32 serverHandle, u32 archiveHandle);

// "133000000000000000" or "2022-06-18 04:26:40" to FILETIME; false for other text.
bool ParseFileTime(const std::string& text, u64& out);
// Takes "DEST [options]" from args[i + 1 ...], advancing i past them.
bool TakeArchiveArgs(const std::vector<std::string>& args, size_t& i, std::vector<std::string>& out,
                     std::string& why);
bool ParseArchiveOptions(const std::vector<std::string>& args, ArchiveOptions& o, std::string& why);
// Runs the command; 0, or 1 when a request failed.
int RunArchiveCommand(Client& client, const std::vector<std::string>& args, u32 serverHandle,
                      i32 timeoutMs);

}  // namespace quorlan_client
