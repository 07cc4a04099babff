// What the command-line client prints for people: result codes with their names and
// meanings, times in ISO 8601 UTC, and the records of a trace's pages decoded.
#pragma once

#include <string>
#include <vector>

#include "platform/os/wintypes.h"
#include "tools/quorlan_client.h"

namespace quorlan_client {

// "0x8ABC0020 QUORLAN_E_TRACENOTOPENED: the trace could not be opened ..."; a code the
// table does not know is "0x........ (no known name)".
std::string DescribeResult(u32 code);

// How AskServer prints a result code: the bare code ("0x8ABC0020"), or with its name and
// meaning as DescribeResult gives them.
enum class ResultText { Code, Described };
// One request and the wait for its reply; false, with the reason printed (a failed exchange
// or a short reply on stderr, an error reply's result as "error: ..." on stdout), unless a
// successful reply came.
bool AskServer(Client& client, const Bytes& request, Bytes& reply, i32 timeoutMs, const char* what,
               ResultText text);

// A FILETIME (100 ns units since 1601-01-01 UTC) as "2024-05-01T12:00:00.000Z"; "-" for 0.
std::string IsoTime(i64 fileTime);
// "YYYY-MM-DDThh:mm:ss[.fff]Z" (a blank in place of "T", and no "Z", are taken as well:
// the time is UTC either way), or "now"; false for anything else.
bool ParseIsoTime(const std::string& text, i64& fileTime);
// The current time as a FILETIME.
i64 FileTimeNow();

// One record of a page: the header form every record has, and its value when the type
// has one.
struct Record {
    u8 type = 0;     // 0x58 (or 0x68) numeric, 0x20 logical true, 0x30 logical false, 0x80 no value
    u8 quality = 0;  // the writer's quality byte
    i64 time = 0;
    u16 length = 0;
    double number = 0;  // numeric records
};

// The records of a page as GETPAGEBYINDEX gives it (slot bytes from the start), by the
// record count of its header and each record's own length; false when they run past the
// bytes (the records before that are kept).
bool DecodePageRecords(const std::vector<u8>& page, std::vector<Record>& out);

// "2024-05-01T12:00:00.000Z  quality 0xC0 good  value 3.5".
std::string FormatRecord(const Record& r);

// The value patterns of "write": "count" (0, 1, 2, ...), "const:V", "sine:PERIOD" (one
// period over PERIOD records, amplitude 1) and "step:A:B:N" (A for N records, then B for
// N, and so on). False for anything else.
struct ValuePattern {
    enum Kind { Count, Constant, Sine, Step } kind = Count;
    double a = 0, b = 0;
    u32 n = 1;
    double at(u64 index) const;
};
bool ParseValuePattern(const std::string& text, ValuePattern& out);

// The area tree and the priority counters of an events store's "areas.dat", one line an
// area ("(root)" or its full name, e.g. "\Plant\X": active and unacknowledged alarms of it and
// below it) in the file's order, then one line a priority band ("priority01: active 2,
// unacknowledged 3"). False, with what was read, when the bytes are damaged or end early.
bool FormatAreasFile(const std::string& bytes, std::string& out);

}  // namespace quorlan_client
