// qcli: command-line client of the database server, through the networking layer.
//
//   qcli [--machine NAME] [--instance NAME] [--type NAME] [--timeout MS] COMMAND...
//   qcli --help | help [COMMAND]
//
// Commands run in order on one connection (server handles belong to the connection); the
// table kCommands below is what "qcli help" prints. Every message received by a raw
// exchange is printed as "reply: " and its bytes in hex; a request that gets no answer
// within the time-out prints "no reply". Refusals are printed with the result code's name
// and meaning. Exit status 0; 1 when the service cannot be reached, the connection ends or
// the server refuses a request; 2 for a bad command line.
#include <arpa/inet.h>
#include <signal.h>
#include <time.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/msglink/settings.h"
#include "tools/alarm_commands.h"
#include "tools/alarm_query.h"
#include "tools/client_text.h"
#include "tools/name_commands.h"
#include "tools/quorlan_client.h"
#include "tools/trace_follow.h"

using namespace quorlan_client;

namespace {

// One row of the help text. args is an empty string, never null, for a command without arguments:
// the printing code looks at args[0]. In what, single blanks are the places where a line may
// break.
struct CommandHelp {
    const char* name;
    const char* args;
    const char* what;
};

// Only the help output reads this table. Which words are accepted is decided in main and in the
// IsNameCommand family, so a new command needs an entry here and a branch there.
const CommandHelp kCommands[] = {
    {"ping", "", "PING the server; prints the reply"},
    {"list", "", "the services in the machine's directory (needs no connection)"},
    {"wait-ready", "[SECONDS]", "wait (default 10 s) until the server answers through the directory; exit 1 if not"},
    {"open", "FOLDER", "open (and create) the database in FOLDER for writing; a relative FOLDER is taken from the "
                       "current folder; prints its handle"},
    {"open-ro", "FOLDER", "the same, read-only"},
    {"close", "HANDLE|last", "close a database (\"last\": the last one opened)"},
    {"newtrace", "NAME", "open the trace NAME of the last database as a reader (see \"help names\")"},
    {"newtrace-w", "NAME", "open (and create) the trace NAME as its writer"},
    {"write", "COUNT [--start TIME] [--step MS] [--values PATTERN]",
     "append COUNT numeric records to the last trace (as its writer): from TIME (ISO 8601 UTC such as "
     "2024-05-01T12:00:00Z, or \"now\"; by default now, or after the trace's last record when that is later), "
     "STEP ms apart "
     "(default 1000), values by PATTERN: count (0, 1, 2 ...; the default), const:V, sine:PERIOD, step:A:B:N"},
    {"values", "NAME", "open the trace NAME as a reader and print its records: time (ISO 8601 UTC), quality, value"},
    {"read", "", "print the records of the last trace, as values does"},
    {"metablocks", "", "the metablocks of the last trace: key, pages, first and last time (raw and ISO 8601 UTC)"},
    {"page", "KEY NUMBER", "the bytes of one page of the last trace in hex"},
    {"dump", "", "every page of every metablock of the last trace in hex"},
    {"release", "", "release the last trace"},
    {"flush", "", "write the last database's files now"},
    {"alarm-areas", "",
     "flush the last database, then print its alarm area tree with its counters (active and unacknowledged "
     "alarms of each area and below) and the priority counters, as its files hold them (same machine only)"},
    {"compact", "MOVES", "compact the last database, moving at most MOVES pages"},
    {"dbdelete", "", "mark the last database for deletion (its files go when it closes)"},
    {"names", "", "every trace name of the last database, one a line"},
    {"ls", "FOLDER", "the children of FOLDER in the trace-name tree (kind, role, name)"},
    {"tree", "FOLDER", "every trace at or below FOLDER"},
    {"rename", "OLD NEW", "rename the trace OLD to NEW"},
    {"delete", "NAME...", "delete the traces named (takes the rest of the command line)"},
    {"stats", "[NAME...]", "the statistics table of the traces named, of every trace without names (takes the rest "
                           "of the command line)"},
    {"dbstats", "", "the statistics table of the last database"},
    {"archive", "DEST [--from T] [--to T] [--destructive] [--budget N]",
     "archive every trace of the last database into the database folder DEST, N pages a step, with progress"},
    {"follow", "NAME [MS]", "follow the trace NAME of the last database live (a permanent subscription, every MS ms, "
                            "1000 by default): each record as it arrives, until interrupted"},
    {"alarm-log", "AREA PRIORITY MESSAGE [--count N] [--event] [--ack-notice]",
     "log N alarms (1 by default; events with --event) in the area of the last database, set now, with the "
     "message; they stay set until this connection ends, which resets them"},
    {"alarm-ack", "HANDLE", "acknowledge the alarm of HANDLE (as alarm-follow prints it) by logging its "
                            "acknowledgement"},
    {"alarm-follow", "[--area PATTERN] [--for MS]",
     "print every alarm and event transition of the last database as it comes (time in ISO 8601 UTC, area, "
     "priority, state, handle, texts), in the areas matching PATTERN (* ? # [set]); until interrupted or MS ms"},
    {"alarm-query", "[--from T] [--to T] [--newest]",
     "the alarms and events stored in the last database between the times T (ISO 8601 UTC; by default from "
     "the first to the last), oldest first or with --newest newest first: one transition a line (time, "
     "state, priority, area, handle, tag, message), then \"end: N transitions\""},
    {"raw", "HEX", "send the message given in hex bytes as it is; prints the reply"},
    {"wait", "MS", "print whatever arrives within MS milliseconds"},
    {"help", "[COMMAND]", "this text, or the text of one command (\"help names\": the trace-name form)"},
};

// Printed by the general help, by "help names" and after the help of the commands that open a
// trace.
const char kNamesText[] =
    "Trace names have the form \\\\Machine\\Process\\Folder\\Object.Value: two backslashes and a machine name,\n"
    "then levels separated by backslashes, the last part after a dot (the value of an object). Shorter\n"
    "forms such as \\\\Plant\\Line1.Flow name a trace too; a name without the two leading backslashes,\n"
    "or one that ends at a level that has traces below it, is refused (QUORLAN_E_TRACENOTOPENED).\n"
    "Names compare ignoring case. In a shell, quote them: '\\\\Plant\\Line1.Flow'.\n";

void PrintHelp(std::FILE* to) {
    std::fprintf(to,
                 "usage: qcli [--machine NAME] [--instance NAME] [--type NAME] [--timeout MS] COMMAND...\n"
                 "       qcli --help | help [COMMAND]\n\n"
                 "The commands run in order on one connection to the database server, found through the\n"
                 "service directory of the machine (default this one).\n\n"
                 "Options:\n"
                 "  --machine NAME    the machine whose directory is asked (a name from NUVRA_HOSTS, an address)\n"
                 "  --instance NAME   the service's instance name (default Quorlan)\n"
                 "  --type NAME       the service's type name (default QUORLAN)\n"
                 "  --timeout MS      how long each request waits for its reply (default 10000)\n\n"
                 "Commands:\n");
    for (const CommandHelp& c : kCommands) {
        std::string left = std::string(c.name) + (c.args[0] != 0 ? " " : "") + c.args;
        // The text in a column of its own, wrapped at blanks; a long left side stands alone.
        std::vector<std::string> lines;
        std::string line;
        // Words are gathered until the next one would pass 72 characters: a line of 68 and a word
        // of 4 make 68 + 1 + 4 = 73, so the word starts a new line. A word longer than that stands
        // alone, since an empty line always takes it.
        for (const char* w = c.what; *w != 0;) {
            const char* blank = std::strchr(w, ' ');
            std::string word(w, blank != nullptr ? static_cast<size_t>(blank - w) : std::strlen(w));
            if (!line.empty() && line.size() + 1 + word.size() > 72) {
                lines.push_back(line);
                line.clear();
            }
            line += (line.empty() ? "" : " ") + word;
            w = blank != nullptr ? blank + 1 : w + word.size();
        }
        if (!line.empty()) lines.push_back(line);
        size_t k = 0;
        // k counts the text lines already printed. A left side of up to 22 characters shares its
        // line with the first one; a longer one leaves k at 0, so the whole text goes below it.
        if (left.size() > 22) {
            std::fprintf(to, "  %s\n", left.c_str());
        } else {
            std::fprintf(to, "  %-22s %s\n", left.c_str(), lines.empty() ? "" : lines[0].c_str());
            k = 1;
        }
        for (; k < lines.size(); ++k) std::fprintf(to, "  %-22s %s\n", "", lines[k].c_str());
    }
    std::fprintf(to,
                 "\n%s\n"
                 "Exit status: 0 every command done; 1 the service cannot be reached, the connection ended or\n"
                 "the server refused a request; 2 a bad command line.\n\n"
                 "Environment: NUVRA_DIRECTORY_PORT (the directory's port, default 27100), NUVRA_LISTEN_ADDR\n"
                 "(this machine's address, default 127.0.0.1), NUVRA_HOSTS (NAME=ADDR,... for --machine).\n",
                 kNamesText);
}

int HelpCommand(const std::string& topic) {
    if (topic.empty()) {
        PrintHelp(stdout);
        return 0;
    }
    // Comes before the search of the table, so this topic shows the form of trace names and not
    // the entry of the names command.
    if (topic == "names") {
        std::fputs(kNamesText, stdout);
        return 0;
    }
    for (const CommandHelp& c : kCommands) {
        if (topic == c.name) {
            std::printf("qcli %s%s%s\n  %s\n", c.name, c.args[0] != 0 ? " " : "", c.args, c.what);
            if (topic == "newtrace" || topic == "newtrace-w" || topic == "values") std::printf("\n%s", kNamesText);
            return 0;
        }
    }
    std::fprintf(stderr, "qcli: no command %s; \"qcli help\" lists them\n", topic.c_str());
    return 2;
}

int usage(const std::string& why) {
    std::fprintf(stderr, "qcli: %s\n", why.c_str());
    std::fprintf(stderr, "usage: qcli [OPTIONS] COMMAND...; \"qcli --help\" lists the options and commands\n");
    return 2;
}

// Base 0 accepts decimal, 0x hexadecimal and, with a leading zero, octal: 010 is 8. out is written
// only on success, so a variable that already holds a default keeps it when the text is no number.
bool parseNumber(const std::string& s, u32& out) {
    if (s.empty()) return false;
    char* end = nullptr;
    unsigned long long v = std::strtoull(s.c_str(), &end, 0);
    // strtoull would take -1 and wrap it, hence the check of the sign. A number too large for it
    // comes back as its greatest value and fails the range check.
    if (*end || v > 0xFFFFFFFFull || s[0] == '-') return false;
    out = static_cast<u32>(v);
    return true;
}

// Where the directory of the machine is asked, for failures that name it.
std::string DirectoryAddress(const std::string& machine) {
    in_addr a{};
    if (!msglink::ResolveMachine(machine, &a)) return "machine " + machine + " (not known)";
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &a, text, sizeof text);
    return std::string(text) + ":" + std::to_string(msglink::DirectoryPort());
}

// For messages only: each unit outside ASCII becomes a question mark, and a surrogate pair becomes
// two. The names used for connecting stay in UTF-16 and do not pass through here.
std::string Utf8(const std::u16string& s) {
    std::string out;
    for (char16_t c : s) out += c < 0x80 ? static_cast<char>(c) : '?';
    return out;
}

void printHr(const char* what, HRESULT hr) {
    std::fprintf(stderr, "qcli: %s failed: %s\n", what, DescribeResult(static_cast<u32>(hr)).c_str());
}

// One command as checked by main, kept until the whole line has passed. Numbers stay as text in
// arg and arg2 and are parsed again when the command runs; those second calls ignore the result
// because the same text was already accepted.
struct Command {
    std::string name, arg, arg2;
    std::vector<std::string> more;  // the words of a name-tree, statistics or archive command
    // write
    bool hasStart = false;
    i64 start = 0;
    u32 stepMs = 1000;
    ValuePattern pattern;
    AlarmQueryArgs alarmQuery;
};

// The single current trace of the run. It lives in main across commands, so write, read or dump
// act on the trace opened last, and opening another replaces it.
struct TraceState {
    u32 handle = 0;
    bool open = false;
    PageWriter writer;
    bool writerStarted = false;
    // The time for the next record; 0 until the first write after opening the trace.
    i64 nextTime = 0;
    i64 lastTime = 0;  // the trace's last record when the writer started
    u64 written = 0;   // records written in this run, for the value pattern
};

// Everything listed goes to RunTraceCommand, including flush, compact and dbdelete, which act on
// the database and need no open trace.
bool IsTraceCommand(const std::string& n) {
    return n == "newtrace" || n == "newtrace-w" || n == "write" || n == "metablocks" || n == "page" || n == "dump" ||
           n == "release" || n == "flush" || n == "compact" || n == "dbdelete" || n == "values" || n == "read";
}

// One exchange; prints the failure and gives false when the reply is missing or an error.
bool Ask(Client& client, const Bytes& request, Bytes& reply, i32 timeout, const char* what) {
    return AskServer(client, request, reply, timeout, what, ResultText::Described);
}

// The key and number address one page of the trace. When this gives false the reason is already on
// stderr, so callers only return.
bool FetchPage(Client& client, u32 server, u32 trace, u32 key, u32 number, i32 timeout, Bytes& page) {
    Bytes reply;
    if (!Ask(client, GetPageByIndexRequest(client.NextId(), server, trace, key, number), reply, timeout, "GETPAGEBYINDEX"))
        return false;
    if (!ParsePage(reply, page)) {
        std::fprintf(stderr, "qcli: malformed page reply\n");
        return false;
    }
    return true;
}

bool Metablocks(Client& client, u32 server, u32 trace, i32 timeout, std::vector<MetablockInfo>& list) {
    Bytes reply;
    if (!Ask(client, TraceRequest(client.NextId(), 21, server, trace), reply, timeout, "ENUMERATEMETABLOCKS"))
        return false;
    if (!ParseMetablocks(reply, list)) {
        std::fprintf(stderr, "qcli: malformed metablock list\n");
        return false;
    }
    return true;
}

bool OpenTrace(Client& client, const std::string& nameText, bool writer, u32 server, TraceState& t, i32 timeout) {
    std::u16string name;
    Utf8ToUtf16(nameText, name);  // checked with the command line
    Bytes reply;
    if (!Ask(client, NewTraceRequest(client.NextId(), server, name, writer), reply, timeout, "NEWTRACE")) {
        std::fprintf(stderr, "qcli: the trace %s was not opened; \"qcli help names\" gives the name form\n",
                     nameText.c_str());
        return false;
    }
    u8 created = 0;
    ParseNewTraceReply(reply, t.handle, created);
    t.open = true;
    // The new trace needs its own initial page and start time. Clearing these two makes the next
    // write fetch them; lastTime is set again at the same point.
    t.writerStarted = false;
    t.nextTime = 0;
    std::printf("trace: %u created: %s\n", t.handle, created == 0xFF ? "yes" : "no");
    return true;
}

// Walks the metablocks and their pages in the order the server lists them and fetches each page
// with its own request, so records printed before a failed fetch have already gone out.
bool PrintRecords(Client& client, u32 server, const TraceState& t, i32 timeout) {
    std::vector<MetablockInfo> list;
    if (!Metablocks(client, server, t.handle, timeout, list)) return false;
    u64 count = 0;
    for (const auto& m : list) {
        for (const auto& p : m.pages) {
            Bytes page;
            if (!FetchPage(client, server, t.handle, m.key, p.number, timeout, page)) return false;
            std::vector<Record> records;
            const bool whole = DecodePageRecords(page, records);
            for (const Record& r : records) std::printf("%s\n", FormatRecord(r).c_str());
            count += records.size();
            // Records decoded before the break are printed and counted all the same; this is a
            // warning and does not fail the command.
            if (!whole) std::fprintf(stderr, "qcli: page %u %u: records run past the page\n", m.key, p.number);
        }
    }
    std::printf("records: %llu\n", static_cast<unsigned long long>(count));
    return true;
}

// FLUSHFILES has no reply; the PING behind it comes back once the flush has run.
bool Flush(Client& client, u32 server, i32 timeout) {
    constexpr u8 FLUSHFILES = 60;
    Bytes none, reply;
    // The result is not used: no reply is due, and the wait of 1 ms runs out in the normal case. A
    // broken connection shows in the PING that follows.
    client.Exchange(ServerRequest(client.NextId(), FLUSHFILES, server), none, 1);
    return Ask(client, PingRequest(client.NextId()), reply, timeout, "PING");
}

// The client protocol has no request for the area counters; the store writes them to
// "areas.dat" (replaced whole) at every flush, so a flush and then the file give them.
int AlarmAreasCommand(Client& client, u32 server, const std::string& folder, i32 timeout) {
    if (folder.empty()) {
        std::fprintf(stderr, "qcli: alarm-areas needs a database: open FOLDER first\n");
        return 1;
    }
    // The flush has to come first, or the file would still show the counters of an earlier flush.
    if (!Flush(client, server, timeout)) return 1;
    const std::string path = folder + "/areas.dat";
    // The client opens the server's file itself, which is why folder must be a path valid on this
    // machine.
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) {
        std::fprintf(stderr, "qcli: %s cannot be read: %s\n", path.c_str(), std::strerror(errno));
        return 1;
    }
    std::string bytes;
    char chunk[4096];
    for (size_t n; (n = std::fread(chunk, 1, sizeof chunk, f)) > 0;) bytes.append(chunk, n);
    std::fclose(f);
    std::string text;
    const bool whole = FormatAreasFile(bytes, text);
    // What could be formatted is printed even when the file is incomplete; the error and status 1
    // come after it.
    std::fputs(text.c_str(), stdout);
    if (!whole) {
        std::fprintf(stderr, "qcli: %s is damaged or ends early\n", path.c_str());
        return 1;
    }
    return 0;
}

// Runs one command of IsTraceCommand and gives the exit status; main stops at the first that is
// not 0. server is the database opened last, 0 if none was.
int RunTraceCommand(Client& client, const Command& c, u32 server, TraceState& t, i32 timeout) {
    Bytes reply;
    u32 n = 0;
    // The commands exempted here either open a trace themselves or work on the database.
    if (c.name != "newtrace" && c.name != "newtrace-w" && c.name != "values" && c.name != "flush" &&
        c.name != "compact" && c.name != "dbdelete" && !t.open) {
        std::fprintf(stderr, "qcli: %s needs a trace: newtrace or newtrace-w first\n", c.name.c_str());
        return 1;
    }
    if (c.name == "newtrace" || c.name == "newtrace-w") {
        if (!OpenTrace(client, c.arg, c.name == "newtrace-w", server, t, timeout)) return 1;
    } else if (c.name == "values") {
        // The trace stays open and current afterwards, as a reader, so a following read prints it
        // again.
        if (!OpenTrace(client, c.arg, false, server, t, timeout)) return 1;
        if (!PrintRecords(client, server, t, timeout)) return 1;
    } else if (c.name == "read") {
        if (!PrintRecords(client, server, t, timeout)) return 1;
    } else if (c.name == "write") {
        parseNumber(c.arg, n);
        // Done once per opened trace: the writer starts from the server's initial page and is then
        // kept from one WRITE to the next, so a second write command goes on without asking again.
        if (!t.writerStarted) {
            if (!Ask(client, TraceRequest(client.NextId(), 31, server, t.handle), reply, timeout, "GETINITIALPAGE"))
                return 1;
            InitialPage page;
            ParseInitialPage(reply, page);
            t.writer.Start(page);
            t.writerStarted = true;
            // Bit 0 of the flags marks lastTime as usable. 0 stands for no record, and the
            // comparisons below skip it.
            t.lastTime = (page.flags & 0x01) != 0 ? page.lastTime : 0;
        }
        // Widened before the multiplication: the default of 1000 ms gives 10000000 units, but from
        // 429497 ms on the product no longer fits in 32 bits.
        const i64 step = static_cast<i64>(c.stepMs) * 10000;  // FILETIME units
        // An explicit start wins over the running time, and an earlier one only draws a warning.
        // The records are sent all the same.
        if (c.hasStart) {
            t.nextTime = c.start;
            if (t.lastTime != 0 && c.start <= t.lastTime)
                std::fprintf(stderr, "qcli: warning: the trace's last record is at %s; these go before it\n",
                             IsoTime(t.lastTime).c_str());
        } else if (t.nextTime == 0) {
            // Now, or after the trace's last record when that lies later (an earlier run
            // that wrote into the future).
            t.nextTime = FileTimeNow();
            // With a last record at 12:00:05, now at 12:00:00 and a step of 1 s, writing starts at
            // 12:00:06. When nextTime is already set, neither branch runs and the write goes on
            // one step after the previous one.
            if (t.lastTime != 0 && t.nextTime <= t.lastTime) t.nextTime = t.lastTime + step;
        }
        const i64 first = t.nextTime;
        u32 done = 0;
        while (done < n) {
            std::vector<std::pair<i64, double>> records;
            // At most 100 records go into one WRITE: a count of 250 is sent as 100, 100 and 50.
            // done moves with k, so it stops the inner loop as well as the outer.
            for (u32 k = 0; k < 100 && done < n; ++k, ++done) {
                // written is not reset by a new trace, so the pattern runs on through all write
                // commands of the run: after 3 records, count goes on with 3.
                records.emplace_back(t.nextTime, c.pattern.at(t.written++));
                t.nextTime += step;
            }
            // Append turns the batch into the body of the request, and the next batch is built
            // only after this one was accepted. After a refusal no further batch is sent.
            if (!Ask(client, TraceRequest(client.NextId(), 27, server, t.handle, t.writer.Append(records)), reply,
                     timeout, "WRITE"))
                return 1;
        }
        // With no records there is no last time to show: nextTime - step would lie before first.
        if (done == 0) {
            std::printf("written: 0\n");
        } else {
            // nextTime is one step past the last record: 3 records from 12:00:00 at 1 s leave it
            // at 12:00:03, and the range printed ends at 12:00:02.
            std::printf("written: %u from %s to %s\n", done, IsoTime(first).c_str(),
                        IsoTime(t.nextTime - step).c_str());
        }
    } else if (c.name == "metablocks" || c.name == "dump") {
        std::vector<MetablockInfo> list;
        if (!Metablocks(client, server, t.handle, timeout, list)) return 1;
        for (const auto& m : list) {
            if (c.name == "metablocks") {
                std::printf("metablock %u pages %u-%u first %lld (%s) last %lld (%s)%s\n", m.key, m.lowest, m.highest,
                            static_cast<long long>(m.first), IsoTime(m.first).c_str(),
                            static_cast<long long>(m.last), IsoTime(m.last).c_str(),
                            (m.flags & 0x20) ? " current" : "");
                continue;
            }
            for (const auto& p : m.pages) {
                Bytes page;
                if (!FetchPage(client, server, t.handle, m.key, p.number, timeout, page)) return 1;
                std::printf("page %u %u %zu: %s\n", m.key, p.number, page.size(), ToHex(page).c_str());
            }
        }
    } else if (c.name == "page") {
        u32 key = 0, number = 0;
        parseNumber(c.arg, key);
        parseNumber(c.arg2, number);
        Bytes page;
        if (!FetchPage(client, server, t.handle, key, number, timeout, page)) return 1;
        std::printf("page %u %u %zu: %s\n", key, number, page.size(), ToHex(page).c_str());
    } else if (c.name == "release") {
        if (!Ask(client, ReleaseTraceRequest(client.NextId(), server, t.handle), reply, timeout, "RELEASETRACE")) return 1;
        std::printf("released: %u\n", t.handle);
        t.open = false;
    } else if (c.name == "flush") {
        if (!Flush(client, server, timeout)) return 1;
        std::printf("flushed\n");
    } else if (c.name == "compact") {
        parseNumber(c.arg, n);
        if (!Ask(client, CompactRequest(client.NextId(), server, n), reply, timeout, "COMPACT")) return 1;
        u32 moved = 0;
        ReplyWord(reply, moved);
        std::printf("moved: %u\n", moved);
    } else if (c.name == "dbdelete") {
        if (!Ask(client, ServerRequest(client.NextId(), 129, server), reply, timeout, "DBDELETE")) return 1;
        std::printf("marked for deletion\n");
    }
    return 0;
}

// Waits until the server answers a PING through the directory; the last failure when it
// does not within the time.
HRESULT WaitReady(const std::string& machine, const std::u16string& instance, const std::u16string& type,
                  u32 seconds) {
    // The monotonic clock keeps a change of the system time from shortening or stretching the
    // wait.
    timespec start{};
    ::clock_gettime(CLOCK_MONOTONIC, &start);
    HRESULT last = S_OK;
    while (true) {
        // A fresh client each round, so a connection that failed half way is not carried into the
        // next try.
        Client probe;
        last = probe.Connect(machine, instance, type);
        if (SUCCEEDED(last)) {
            Bytes reply;
            // A connection alone is not enough: the server counts as ready only after it answers,
            // within 2 s.
            last = probe.Exchange(PingRequest(probe.NextId()), reply, 2000);
            if (SUCCEEDED(last)) return S_OK;
        }
        timespec now{};
        ::clock_gettime(CLOCK_MONOTONIC, &now);
        // The nanosecond part may be negative and the sum is still right: from 5.9 s to 7.1 s
        // gives 2 - 0.8 = 1.2.
        const double passed = static_cast<double>(now.tv_sec - start.tv_sec) + (now.tv_nsec - start.tv_nsec) / 1e9;
        // Checked after the attempt, so even 0 seconds makes one try, and the last try may run
        // past the limit.
        if (passed >= seconds) return last;
        timespec pause{0, 50 * 1000 * 1000};
        ::nanosleep(&pause, nullptr);
    }
}

}  // namespace

// Works in two passes. The first turns the arguments into commands and leaves with 2 on a mistake,
// before the network is touched; the second runs them in order over one client that connects when
// first needed. The current database and trace live in local variables here and pass from command
// to command, which is why open must come before the commands that use them.
int main(int argc, char** argv) {
    // Writing to a connection or pipe the other side has closed then fails with an error code; by
    // default the signal would end the process without a message.
    signal(SIGPIPE, SIG_IGN);
    // Line by line, so replies and refusals keep their order when both streams go to one file.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    std::string machine;
    std::u16string instance = u"Quorlan", type = u"QUORLAN";
    i32 timeout = 10000;
    std::vector<std::string> args(argv + 1, argv + argc);
    if (!args.empty() && (args[0] == "--help" || args[0] == "-h" || args[0] == "help"))
        return HelpCommand(args.size() > 1 && args[0] == "help" ? args[1] : "");
    size_t i = 0;
    // Options end at the first word without the two dashes; later ones belong to a command, such
    // as write's --start.
    for (; i < args.size() && args[i].rfind("--", 0) == 0; ++i) {
        const std::string& opt = args[i];
        if (opt == "--help") return HelpCommand("");
        if (opt != "--machine" && opt != "--instance" && opt != "--type" && opt != "--timeout")
            return usage("unknown option " + opt);
        if (i + 1 >= args.size()) return usage(opt + " needs a value");
        const std::string& value = args[++i];
        u32 n;
        if (opt == "--machine") {
            machine = value;
        } else if (opt == "--instance") {
            if (!Utf8ToUtf16(value, instance)) return usage("instance is not UTF-8");
        } else if (opt == "--type") {
            if (!Utf8ToUtf16(value, type)) return usage("type is not UTF-8");
        } else {
            // The time-out is passed on as a signed 32-bit number, so greater values are refused
            // here.
            if (!parseNumber(value, n) || n > 0x7FFFFFFF) return usage("bad time-out");
            timeout = static_cast<i32>(n);
        }
    }
    if (i >= args.size()) return usage("no command");

    // Check the whole command line before anything is sent.
    std::vector<Command> commands;
    // Each branch leaves i on the last word it used, and the ++i here moves to the next command. A
    // word not taken as an argument is read as a command.
    for (; i < args.size(); ++i) {
        Command c;
        c.name = args[i];
        // Ends the program at once, even after other commands; those have only been checked and
        // none has run.
        if (c.name == "help") return HelpCommand(i + 1 < args.size() ? args[i + 1] : "");
        if (IsNameCommand(c.name)) {
            std::string why;
            if (!TakeNameCommandArgs(c.name, args, i, c.more, why)) return usage(why);
            commands.push_back(c);
            continue;
        }
        if (IsAlarmCommand(c.name)) {
            std::string why;
            if (!TakeAlarmCommandArgs(c.name, args, i, c.more, why)) return usage(why);
            commands.push_back(c);
            continue;
        }
        if (IsAlarmQueryCommand(c.name)) {
            std::string why;
            if (!TakeAlarmQueryArgs(args, i, c.alarmQuery, why)) return usage(why);
            commands.push_back(c);
            continue;
        }
        bool takesArg = c.name == "open" || c.name == "open-ro" || c.name == "close" || c.name == "raw" ||
                        c.name == "wait" || c.name == "newtrace" || c.name == "newtrace-w" || c.name == "write" ||
                        c.name == "page" || c.name == "compact" || c.name == "values" || c.name == "follow";
        const bool bare = c.name == "ping" || c.name == "list" || c.name == "metablocks" || c.name == "dump" ||
                          c.name == "release" || c.name == "flush" || c.name == "dbdelete" || c.name == "read" ||
                          c.name == "wait-ready" || c.name == "alarm-areas";
        if (!takesArg && !bare) return usage("unknown command " + c.name);
        if (takesArg) {
            if (i + 1 >= args.size()) return usage(c.name + " needs an argument");
            c.arg = args[++i];
        }
        u32 n;
        Bytes bytes;
        // The general code above took the key; the page number is the second word. Numbers are
        // only tested here, n being overwritten by each test.
        if (c.name == "page") {
            if (i + 1 >= args.size()) return usage("page needs a metablock key and a page number");
            c.arg2 = args[++i];
            if (!parseNumber(c.arg, n) || !parseNumber(c.arg2, n)) return usage("bad page address");
        }
        if ((c.name == "write" || c.name == "compact") && !parseNumber(c.arg, n)) return usage("bad number");
        if (c.name == "write") {
            // Write takes every following word that begins with two dashes, each with a value, in
            // whatever order. A repeated option overwrites the earlier one.
            while (i + 1 < args.size() && args[i + 1].rfind("--", 0) == 0) {
                const std::string opt = args[++i];
                if (i + 1 >= args.size()) return usage("write " + opt + " needs a value");
                const std::string value = args[++i];
                if (opt == "--start") {
                    if (!ParseIsoTime(value, c.start))
                        return usage("bad time " + value + " (ISO 8601 UTC such as 2024-05-01T12:00:00Z, or now)");
                    c.hasStart = true;
                } else if (opt == "--step") {
                    // A step of 0 would give all records the same time.
                    if (!parseNumber(value, c.stepMs) || c.stepMs == 0) return usage("bad step " + value);
                } else if (opt == "--values") {
                    if (!ParseValuePattern(value, c.pattern))
                        return usage("bad value pattern " + value + " (count, const:V, sine:PERIOD, step:A:B:N)");
                } else {
                    return usage("unknown write option " + opt);
                }
            }
        }
        if (c.name == "wait-ready") {
            c.arg = "10";
            // The next word is taken only if it is a number: in "wait-ready 30 ping" 30 is the
            // limit, in "wait-ready ping" the limit stays 10 and ping is the next command.
            if (i + 1 < args.size() && parseNumber(args[i + 1], n)) c.arg = args[++i];
        }
        // The converted text is thrown away. For a trace name this check is what lets OpenTrace
        // convert it again later without looking at the result.
        std::u16string text;
        if ((c.name == "newtrace" || c.name == "newtrace-w" || c.name == "values" || c.name == "open" ||
             c.name == "open-ro") &&
            !Utf8ToUtf16(c.arg, text))
            return usage(c.name + ": the argument is not UTF-8");
        if ((c.name == "open" || c.name == "open-ro") && c.arg.empty()) return usage(c.name + " needs a folder");
        if (c.name == "raw" && !FromHex(c.arg, bytes)) return usage("raw needs whole hex bytes");
        if (c.name == "wait" && (!parseNumber(c.arg, n) || n > 0x7FFFFFFF)) return usage("bad wait");
        if (c.name == "close" && c.arg != "last" && !parseNumber(c.arg, n)) return usage("bad handle");
        if (c.name == "follow" && i + 1 < args.size() && parseNumber(args[i + 1], n)) c.arg2 = args[++i];
        commands.push_back(c);
    }

    StartNuvraSockets();
    int status = 0;
    {
        // The inner block ends before StopNuvraSockets, so the client is destroyed while the
        // sockets layer still runs.
        Client client;
        bool connected = false;
        // Set only by a successful open, and stays 0 until then. Commands on the last database use
        // it, and so does "close last".
        u32 lastHandle = 0;
        std::string lastFolder;  // of the last database opened
        TraceState trace;
        for (const auto& c : commands) {
            // Handled before the connection is made: WaitReady uses clients of its own, and the
            // connection for later commands is opened only once the server answers.
            if (c.name == "wait-ready") {
                u32 seconds = 10;
                parseNumber(c.arg, seconds);
                HRESULT hr = WaitReady(machine, instance, type, seconds);
                if (FAILED(hr)) {
                    std::fprintf(stderr, "qcli: %s/%s did not answer within %u s through the directory at %s: %s\n",
                                 Utf8(instance).c_str(), Utf8(type).c_str(), seconds, DirectoryAddress(machine).c_str(),
                                 DescribeResult(static_cast<u32>(hr)).c_str());
                    status = 1;
                    break;
                }
                std::printf("ready\n");
                std::fflush(stdout);
                continue;
            }
            // Connects at the first command that needs it and keeps the connection for the rest,
            // since handles belong to it. list goes without.
            if (c.name != "list" && !connected) {
                HRESULT hr = client.Connect(machine, instance, type);
                if (FAILED(hr)) {
                    std::fprintf(stderr, "qcli: connecting to %s/%s through the directory at %s failed: %s\n",
                                 Utf8(instance).c_str(), Utf8(type).c_str(), DirectoryAddress(machine).c_str(),
                                 DescribeResult(static_cast<u32>(hr)).c_str());
                    status = 1;
                    break;
                }
                connected = true;
            }
            if (IsNameCommand(c.name)) {
                status = RunNameCommand(client, c.name, c.more, lastHandle, timeout);
                std::fflush(stdout);
                if (status != 0) break;
                continue;
            }
            if (c.name == "follow") {
                // Following ends the run with the status it returns; commands after it on the line
                // are not reached.
                status = FollowCommand(client, lastHandle, c.arg, c.arg2, timeout);
                break;
            }
            if (c.name == "alarm-areas") {
                status = AlarmAreasCommand(client, lastHandle, lastFolder, timeout);
                std::fflush(stdout);
                if (status != 0) break;
                continue;
            }
            if (IsAlarmCommand(c.name)) {
                status = RunAlarmCommand(client, c.name, c.more, lastHandle, timeout);
                std::fflush(stdout);
                if (status != 0 || c.name == "alarm-follow") break;
                continue;
            }
            if (IsAlarmQueryCommand(c.name)) {
                status = RunAlarmQuery(client, lastHandle, c.alarmQuery, timeout, stdout);
                if (status != 0) break;
                continue;
            }
            if (IsTraceCommand(c.name)) {
                status = RunTraceCommand(client, c, lastHandle, trace, timeout);
                std::fflush(stdout);
                if (status != 0) break;
                continue;
            }
            if (c.name == "list") {
                std::vector<msglink::ServiceEntry> entries;
                HRESULT hr = ListServices(machine, entries);
                if (FAILED(hr)) {
                    std::fprintf(stderr, "qcli: listing the directory at %s failed: %s\n",
                                 DirectoryAddress(machine).c_str(), DescribeResult(static_cast<u32>(hr)).c_str());
                    status = 1;
                    break;
                }
                if (entries.empty()) std::printf("no services in the directory at %s\n", DirectoryAddress(machine).c_str());
                for (const auto& e : entries)
                    std::printf("service: %s %s %s %s %u\n", e.instance.c_str(), e.type.c_str(), e.product.c_str(),
                                e.version.c_str(), e.port);
                continue;
            }
            // From here on come the commands that make one request and print the raw reply: ping,
            // open, close and raw; wait only listens.
            Bytes request, reply;
            std::string folderText;
            if (c.name == "ping") {
                request = PingRequest(client.NextId());
            } else if (c.name == "open" || c.name == "open-ro") {
                // The server takes the folder as it comes: a relative one is made whole here,
                // against this process's current folder.
                std::error_code ec;
                // The error_code form reports failure without throwing; if the path cannot be made
                // absolute, the text is sent as typed.
                std::filesystem::path folder = std::filesystem::absolute(c.arg, ec);
                folderText = ec ? c.arg : folder.lexically_normal().string();
                // Normalising keeps a trailing slash, so it is cut here: /data/db/ becomes
                // /data/db, while the root / keeps its only character. alarm-areas later appends
                // its file name to this text.
                if (folderText.size() > 1 && folderText.back() == '/') folderText.pop_back();
                std::u16string wide;
                Utf8ToUtf16(folderText, wide);
                request = OpenDatabaseRequest(client.NextId(), wide, c.name == "open-ro");
            } else if (c.name == "close") {
                u32 h = lastHandle;
                if (c.arg != "last") parseNumber(c.arg, h);
                request = CloseDatabaseRequest(client.NextId(), h);
            } else if (c.name == "raw") {
                FromHex(c.arg, request);
            }
            HRESULT hr;
            if (c.name == "wait") {
                u32 ms = 0;
                parseNumber(c.arg, ms);
                hr = client.Next(reply, static_cast<i32>(ms));
            } else {
                hr = client.Exchange(request, reply, timeout);
            }
            // A time-out does not stop the run, since a raw message or a wait may rightly bring
            // nothing. For an open it counts as a failure.
            if (hr == NUVRA_E_TIMEOUT) {
                std::printf("no reply\n");
                if (c.name == "open" || c.name == "open-ro") status = 1;
                continue;
            }
            if (FAILED(hr)) {
                printHr("the exchange", hr);
                status = 1;
                break;
            }
            std::printf("reply: %s\n", ToHex(reply).c_str());
            ReplyHeader h;
            u32 word;
            // The word after the header holds the handle on success and the result code on a
            // refusal, so the status must be tested before it is used.
            if ((c.name == "open" || c.name == "open-ro") && ParseReplyHeader(reply, h) && ReplyWord(reply, word)) {
                if (h.status == 0) {
                    // Both are replaced together and only on success, so a refused open leaves the
                    // previous database as the last one.
                    lastHandle = word;
                    lastFolder = folderText;
                    std::printf("handle: %u\n", word);
                } else {
                    // Refused: the run fails, also when nothing follows.
                    std::fprintf(stderr, "qcli: %s %s refused: %s\n", c.name.c_str(), folderText.c_str(),
                                 DescribeResult(word).c_str());
                    status = 1;
                }
            } else if (ParseReplyHeader(reply, h) && h.status != 0 && ReplyWord(reply, word)) {
                std::fprintf(stderr, "qcli: %s refused: %s\n", c.name.c_str(), DescribeResult(word).c_str());
            }
            std::fflush(stdout);  // a reader on a pipe sees each reply as it comes
        }
        std::fflush(stdout);
    }
    StopNuvraSockets();
    return status;
}
