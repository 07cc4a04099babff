// qcli: command-line client of the database server, through the networking layer.
//
//   qcli [--machine NAME] [--instance NAME] [--type NAME] [--timeout MS] COMMAND...
//
// Commands run in order on one connection (server handles belong to the connection):
//   ping              PING_REQUEST
//   open FOLDER       OPENDATABASE_REQUEST, writable
//   open-ro FOLDER    OPENDATABASE_REQUEST, read-only
//   close HANDLE      CLOSEDATABASE_REQUEST; HANDLE is a number or "last" (the last open)
//   raw HEX           the message given in hex bytes, as it is
//   wait MS           print whatever arrives within MS milliseconds
//   list              the services in the machine's directory (needs no connection)
//   newtrace NAME     NEWTRACE_REQUEST on the last open database, as a reader
//   newtrace-w NAME   the same as the writer
//   write COUNT       appends COUNT numeric records to the last trace (its writer), 100 per
//                     WRITE_REQUEST, continuing from GETINITIALPAGE
//   metablocks        ENUMERATEMETABLOCKS_REQUEST of the last trace, one line per metablock
//   page KEY NUMBER   GETPAGEBYINDEX_REQUEST: the page bytes in hex
//   dump              every page of every metablock of the last trace, in hex
//   release           RELEASETRACE_REQUEST of the last trace
//   flush             FLUSHFILES_REQUEST (no reply)
//   compact MOVES     COMPACT_REQUEST
//   dbdelete          DBDELETE_REQUEST (the files go when the database closes)
//   follow NAME [MS]  follows the trace NAME of the last open database live (a permanent
//                     subscription, every MS ms, 1000 by default), printing each record as
//                     it arrives, until interrupted
// Every message received is printed as "reply: " and its bytes in hex; a request that gets
// no answer within the time-out prints "no reply". Exit status 0, 1 when the service cannot
// be reached or the connection ends, 2 for a bad command line.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tools/quorlan_client.h"
#include "tools/trace_follow.h"

using namespace quorlan_client;

namespace {

int usage(const char* why) {
    std::fprintf(stderr, "qcli: %s\n", why);
    std::fprintf(stderr,
                 "usage: qcli [--machine NAME] [--instance NAME] [--type NAME] [--timeout MS] "
                 "ping | open FOLDER | open-ro FOLDER | close HANDLE|last | raw HEX | wait MS | list | newtrace NAME | "
                 "newtrace-w NAME | write COUNT | metablocks | page KEY NUMBER | dump | release | flush | compact MOVES | "
                 "dbdelete | follow NAME [MS] ...\n");
    return 2;
}

bool parseNumber(const std::string& s, u32& out) {
    if (s.empty()) return false;
    char* end = nullptr;
    unsigned long long v = std::strtoull(s.c_str(), &end, 0);
    if (*end || v > 0xFFFFFFFFull || s[0] == '-') return false;
    out = static_cast<u32>(v);
    return true;
}

void printHr(const char* what, HRESULT hr) {
    std::fprintf(stderr, "qcli: %s failed (0x%08X)\n", what, static_cast<unsigned>(hr));
}


struct Command {
    std::string name, arg, arg2;
};

struct TraceState {
    u32 handle = 0;
    PageWriter writer;
    bool writerStarted = false;
    i64 nextTime = 0;
};

bool IsTraceCommand(const std::string& n) {
    return n == "newtrace" || n == "newtrace-w" || n == "write" || n == "metablocks" || n == "page" || n == "dump" ||
           n == "release" || n == "flush" || n == "compact" || n == "dbdelete";
}

// One exchange; prints the failure and gives false when the reply is missing or an error.
bool Ask(Client& client, const Bytes& request, Bytes& reply, i32 timeout, const char* what) {
    HRESULT hr = client.Exchange(request, reply, timeout);
    if (FAILED(hr)) {
        printHr(what, hr);
        return false;
    }
    ReplyHeader h;
    if (!ParseReplyHeader(reply, h)) {
        std::fprintf(stderr, "qcli: %s: short reply\n", what);
        return false;
    }
    if (h.status != 0) {
        u32 word = 0;
        ReplyWord(reply, word);
        std::printf("error: 0x%08X\n", static_cast<unsigned>(word));
        return false;
    }
    return true;
}

bool PrintPage(Client& client, u32 server, u32 trace, u32 key, u32 number, i32 timeout) {
    Bytes reply, page;
    if (!Ask(client, GetPageByIndexRequest(client.NextId(), server, trace, key, number), reply, timeout, "GETPAGEBYINDEX"))
        return false;
    if (!ParsePage(reply, page)) return false;
    std::printf("page %u %u %zu: %s\n", key, number, page.size(), ToHex(page).c_str());
    return true;
}

int RunTraceCommand(Client& client, const Command& c, u32 server, TraceState& t, i32 timeout) {
    Bytes reply;
    u32 n = 0;
    if (c.name == "newtrace" || c.name == "newtrace-w") {
        std::u16string name;
        if (!Utf8ToUtf16(c.arg, name)) return usage("trace name is not UTF-8");
        if (!Ask(client, NewTraceRequest(client.NextId(), server, name, c.name == "newtrace-w"), reply, timeout,
                 "NEWTRACE"))
            return 1;
        u8 created = 0;
        ParseNewTraceReply(reply, t.handle, created);
        t.writerStarted = false;
        std::printf("trace: %u created: %s\n", t.handle, created == 0xFF ? "yes" : "no");
    } else if (c.name == "write") {
        parseNumber(c.arg, n);
        if (!t.writerStarted) {
            if (!Ask(client, TraceRequest(client.NextId(), 31, server, t.handle), reply, timeout, "GETINITIALPAGE"))
                return 1;
            InitialPage page;
            ParseInitialPage(reply, page);
            t.writer.Start(page);
            t.writerStarted = true;
        }
        if (t.nextTime == 0) t.nextTime = 133000000000000000;  // 2022-06 in FILETIME units
        u32 done = 0;
        while (done < n) {
            std::vector<std::pair<i64, double>> records;
            for (u32 k = 0; k < 100 && done < n; ++k, ++done) {
                records.emplace_back(t.nextTime, static_cast<double>(done));
                t.nextTime += 10000000;  // one second apart
            }
            if (!Ask(client, TraceRequest(client.NextId(), 27, server, t.handle, t.writer.Append(records)), reply,
                     timeout, "WRITE"))
                return 1;
        }
        std::printf("written: %u\n", done);
    } else if (c.name == "metablocks" || c.name == "dump") {
        if (!Ask(client, TraceRequest(client.NextId(), 21, server, t.handle), reply, timeout, "ENUMERATEMETABLOCKS"))
            return 1;
        std::vector<MetablockInfo> list;
        if (!ParseMetablocks(reply, list)) {
            std::fprintf(stderr, "qcli: malformed metablock list\n");
            return 1;
        }
        for (const auto& m : list) {
            if (c.name == "metablocks") {
                std::printf("metablock %u pages %u-%u first %lld last %lld%s\n", m.key, m.lowest, m.highest,
                            static_cast<long long>(m.first), static_cast<long long>(m.last),
                            (m.flags & 0x20) ? " current" : "");
                continue;
            }
            for (const auto& p : m.pages)
                if (!PrintPage(client, server, t.handle, m.key, p.number, timeout)) return 1;
        }
    } else if (c.name == "page") {
        u32 key = 0, number = 0;
        parseNumber(c.arg, key);
        parseNumber(c.arg2, number);
        if (!PrintPage(client, server, t.handle, key, number, timeout)) return 1;
    } else if (c.name == "release") {
        if (!Ask(client, ReleaseTraceRequest(client.NextId(), server, t.handle), reply, timeout, "RELEASETRACE")) return 1;
        std::printf("released: %u\n", t.handle);
    } else if (c.name == "flush") {
        // No reply comes; a ping behind it shows the flush has run.
        Bytes ping;
        client.Exchange(ServerRequest(client.NextId(), 60, server), ping, 1);
        if (!Ask(client, PingRequest(client.NextId()), reply, timeout, "PING")) return 1;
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
}  // namespace

int main(int argc, char** argv) {
    signal(SIGPIPE, SIG_IGN);
    std::string machine;
    std::u16string instance = u"Quorlan", type = u"QUORLAN";
    i32 timeout = 10000;
    std::vector<std::string> args(argv + 1, argv + argc);
    size_t i = 0;
    for (; i < args.size() && args[i].rfind("--", 0) == 0; ++i) {
        const std::string& opt = args[i];
        if (i + 1 >= args.size()) return usage("option without a value");
        const std::string& value = args[++i];
        u32 n;
        if (opt == "--machine") {
            machine = value;
        } else if (opt == "--instance") {
            if (!Utf8ToUtf16(value, instance)) return usage("instance is not UTF-8");
        } else if (opt == "--type") {
            if (!Utf8ToUtf16(value, type)) return usage("type is not UTF-8");
        } else if (opt == "--timeout") {
            if (!parseNumber(value, n) || n > 0x7FFFFFFF) return usage("bad time-out");
            timeout = static_cast<i32>(n);
        } else {
            return usage(("unknown option " + opt).c_str());
        }
    }
    if (i >= args.size()) return usage("no command");

    // Check the whole command line before anything is sent.
    std::vector<Command> commands;
    bool needsConnection = false;
    for (; i < args.size(); ++i) {
        Command c{args[i], "", ""};
        bool takesArg = c.name == "open" || c.name == "open-ro" || c.name == "close" || c.name == "raw" ||
                        c.name == "wait" || c.name == "newtrace" || c.name == "newtrace-w" || c.name == "write" ||
                        c.name == "page" || c.name == "compact" || c.name == "follow";
        const bool bare = c.name == "ping" || c.name == "list" || c.name == "metablocks" || c.name == "dump" ||
                          c.name == "release" || c.name == "flush" || c.name == "dbdelete";
        if (!takesArg && !bare) return usage(("unknown command " + c.name).c_str());
        if (takesArg) {
            if (i + 1 >= args.size()) return usage((c.name + " needs an argument").c_str());
            c.arg = args[++i];
        }
        u32 n;
        Bytes bytes;
        if (c.name == "page") {
            if (i + 1 >= args.size()) return usage("page needs a metablock key and a page number");
            c.arg2 = args[++i];
            if (!parseNumber(c.arg, n) || !parseNumber(c.arg2, n)) return usage("bad page address");
        }
        if ((c.name == "write" || c.name == "compact") && !parseNumber(c.arg, n)) return usage("bad number");
        if (c.name == "raw" && !FromHex(c.arg, bytes)) return usage("raw needs whole hex bytes");
        if (c.name == "wait" && (!parseNumber(c.arg, n) || n > 0x7FFFFFFF)) return usage("bad wait");
        if (c.name == "close" && c.arg != "last" && !parseNumber(c.arg, n)) return usage("bad handle");
        if (c.name == "follow" && i + 1 < args.size() && parseNumber(args[i + 1], n)) c.arg2 = args[++i];
        if (c.name != "list") needsConnection = true;
        commands.push_back(c);
    }

    StartNuvraSockets();
    int status = 0;
    {
        Client client;
        if (needsConnection) {
            HRESULT hr = client.Connect(machine, instance, type);
            if (FAILED(hr)) {
                printHr("connecting to the service", hr);
                StopNuvraSockets();
                return 1;
            }
        }
        u32 lastHandle = 0;
        TraceState trace;
        for (const auto& c : commands) {
            if (c.name == "follow") {
                status = FollowCommand(client, lastHandle, c.arg, c.arg2, timeout);
                break;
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
                    printHr("listing the directory", hr);
                    status = 1;
                    break;
                }
                for (const auto& e : entries)
                    std::printf("service: %s %s %s %s %u\n", e.instance.c_str(), e.type.c_str(), e.product.c_str(),
                                e.version.c_str(), e.port);
                continue;
            }
            Bytes request, reply;
            if (c.name == "ping") {
                request = PingRequest(client.NextId());
            } else if (c.name == "open" || c.name == "open-ro") {
                std::u16string folder;
                if (!Utf8ToUtf16(c.arg, folder)) {
                    status = usage("folder is not UTF-8");
                    break;
                }
                request = OpenDatabaseRequest(client.NextId(), folder, c.name == "open-ro");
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
            if (hr == NUVRA_E_TIMEOUT) {
                std::printf("no reply\n");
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
            if ((c.name == "open" || c.name == "open-ro") && ParseReplyHeader(reply, h) && h.status == 0 &&
                ReplyWord(reply, word)) {
                lastHandle = word;
                std::printf("handle: %u\n", word);
            }
            std::fflush(stdout);  // a reader on a pipe sees each reply as it comes
        }
        std::fflush(stdout);
    }
    StopNuvraSockets();
    return status;
}
