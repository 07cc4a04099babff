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

using namespace quorlan_client;

namespace {

int usage(const char* why) {
    std::fprintf(stderr, "qcli: %s\n", why);
    std::fprintf(stderr,
                 "usage: qcli [--machine NAME] [--instance NAME] [--type NAME] [--timeout MS] "
                 "ping | open FOLDER | open-ro FOLDER | close HANDLE|last | raw HEX | wait MS | list ...\n");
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
    struct Command {
        std::string name, arg;
    };
    std::vector<Command> commands;
    bool needsConnection = false;
    for (; i < args.size(); ++i) {
        Command c{args[i], ""};
        bool takesArg = c.name == "open" || c.name == "open-ro" || c.name == "close" || c.name == "raw" ||
                        c.name == "wait";
        if (!takesArg && c.name != "ping" && c.name != "list") return usage(("unknown command " + c.name).c_str());
        if (takesArg) {
            if (i + 1 >= args.size()) return usage((c.name + " needs an argument").c_str());
            c.arg = args[++i];
        }
        u32 n;
        Bytes bytes;
        if (c.name == "raw" && !FromHex(c.arg, bytes)) return usage("raw needs whole hex bytes");
        if (c.name == "wait" && (!parseNumber(c.arg, n) || n > 0x7FFFFFFF)) return usage("bad wait");
        if (c.name == "close" && c.arg != "last" && !parseNumber(c.arg, n)) return usage("bad handle");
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
        for (const auto& c : commands) {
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
