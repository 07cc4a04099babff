/*
 * Drives an archive run on the server from the client, step by step, and shows its progress.
 * RunArchiveCommand asks for the trace names, sends them all with the options in ARCHIVE, and gets
 * back a handle and a total of pages. It then repeats ARCHIVECONTINUE with that handle until the
 * total is reached or a step makes no progress, and closes with ARCHIVESTOP. Requests carry one
 * table after a short header, and replies are read from row 0 by column name. Options are parsed
 * twice, first to reject bad ones and later to use them.
 */
#include "tools/archive_command.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "core/serial_buffer.h"
#include "core/vardata.h"
#include "core/vardata_table.h"
#include "core/vardata_wire.h"
#include "tools/client_text.h"
#include "tools/name_commands.h"

namespace quorlan_client {

namespace {

constexpr u8 ARCHIVE = 127;
constexpr u8 ARCHIVECONTINUE = 135;
constexpr u8 ARCHIVESTOP = 141;

// Nine bytes, numbers lowest byte first: id 0x01020304 goes out as 04 03 02 01, then the code,
// then the server handle.
Bytes header(u32 id, u8 code, u32 server) {
    Bytes b;
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<u8>(id >> (8 * i)));
    b.push_back(code);
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<u8>(server >> (8 * i)));
    return b;
}

Bytes withTable(Bytes request, const VarDataTable& table) {
    SerialBuffer buffer;
    table.GetData().SerializeToBuffer(buffer, false);
    request.insert(request.end(), buffer.Data(), buffer.Data() + buffer.Size());
    return request;
}

VarData time64(u64 t) {
    VarData v;
    v.SetTime64(t);
    return v;
}

// Row 0 of a reply table, by column name; false for an error reply or a malformed table.
bool replyRow(const Bytes& reply, VarDataTable& table) {
    ReplyHeader h;
    if (!ParseReplyHeader(reply, h) || h.status != 0) return false;
    try {
        u32 consumed = 0;
        // The table begins after the 6 bytes of the reply header. The subtraction relies on
        // ParseReplyHeader having refused anything shorter.
        table = VarDataTable(DeserializeVarData(
            reply.data() + 6, static_cast<u32>(reply.size() - 6), consumed, false));
    } catch (...) {
        return false;
    }
    // A table without rows is refused, so callers can read row 0 without checking.
    return table.RowCount() >= 1;
}

bool ask(Client& client, const Bytes& request, Bytes& reply, i32 timeoutMs, const char* what) {
    return AskServer(client, request, reply, timeoutMs, what, ResultText::Code);
}

}  // namespace

// The Traces column runs down the table, one trace a row, while the other five columns are filled
// in row 0 only. Three traces give three rows with the options in the first; with no traces, row 0
// still carries the options.
Bytes ArchiveRequest(u32 id, u32 serverHandle, const std::vector<std::u16string>& traces,
                     const ArchiveOptions& o) {
    VarDataTable t(AString("Archive"));
    for (const char* column :
         {"Traces", "StartTime", "EndTime", "Destination", "Destructive", "MaxPages"})
        t.AddColumn(column);
    for (u32 r = 0; r < traces.size(); ++r)
        t.SetValueByName(r, "Traces", VarData(traces[r].c_str()));
    t.SetValueByName(0, "StartTime", time64(o.from));
    t.SetValueByName(0, "EndTime", time64(o.to));
    t.SetValueByName(0, "Destination", VarData(o.destination.c_str()));
    VarData destructive;
    destructive.SetBool(o.destructive);
    t.SetValueByName(0, "Destructive", destructive);
    // Numbers travel as doubles, which hold every u32 exactly, so neither the budget nor an
    // archive handle loses digits.
    t.SetValueByName(0, "MaxPages", VarData(static_cast<double>(o.budget)));
    return withTable(header(id, ARCHIVE, serverHandle), t);
}

Bytes ArchiveHandleRequest(u32 id, u8 code, u32 serverHandle, u32 archiveHandle) {
    // Any code but ARCHIVESTOP gets the ArchiveContinue name, so this function fits just these two
    // requests.
    VarDataTable t(AString(code == ARCHIVESTOP ? "ArchiveStop" : "ArchiveContinue"));
    t.SetValueByName(0, "ArchiveHandle", VarData(static_cast<double>(archiveHandle)));
    return withTable(header(id, code, serverHandle), t);
}

// Takes either a plain FILETIME number or a UTC date and time such as 2024-05-01 12:00:00; out is
// written only on success.
bool ParseFileTime(const std::string& text, u64& out) {
    if (text.empty()) return false;
    if (text.find_first_not_of("0123456789") == std::string::npos) {
        errno = 0;
        char* end = nullptr;
        const unsigned long long v = std::strtoull(text.c_str(), &end, 10);
        // errno was cleared first because strtoull reports a number beyond 64 bits only through
        // it.
        if (errno != 0 || *end) return false;
        out = v;
        return true;
    }
    std::tm tm{};
    const char* rest = strptime(text.c_str(), "%Y-%m-%d", &tm);
    // The date must be followed by a space or a T, so a date alone is refused.
    if (!rest || (*rest != ' ' && *rest != 'T')) return false;
    rest = strptime(rest + 1, "%H:%M:%S", &tm);
    // Nothing may follow the seconds: a trailing Z or a fraction is refused.
    if (!rest || *rest) return false;
    // timegm reads the fields as UTC, so the result does not depend on the local time zone.
    const std::time_t unixSeconds = timegm(&tm);
    // FILETIME counts from 1601, which is 11644473600 seconds before 1970. An earlier date would
    // turn negative and wrap in the unsigned result.
    if (unixSeconds < -11644473600ll) return false;
    // Seconds become units of 100 ns: 1970-01-01 00:00:00 gives 116444736000000000.
    out = (static_cast<u64>(unixSeconds + 11644473600ll)) * 10000000ull;
    return true;
}

bool TakeArchiveArgs(const std::vector<std::string>& args, size_t& i, std::vector<std::string>& out,
                     std::string& why) {
    out.clear();
    if (i + 1 >= args.size()) {
        why = "archive needs a destination folder";
        return false;
    }
    // The first argument is the destination whatever it looks like, even if it begins with "--".
    out.push_back(args[++i]);
    while (i + 1 < args.size() && args[i + 1].rfind("--", 0) == 0) {
        const std::string& opt = args[++i];
        out.push_back(opt);
        if (opt == "--destructive") continue;
        if (opt != "--from" && opt != "--to" && opt != "--budget") {
            why = "archive: unknown option " + opt;
            return false;
        }
        if (i + 1 >= args.size()) {
            why = "archive: " + opt + " needs a value";
            return false;
        }
        out.push_back(args[++i]);
    }
    // These options are thrown away; parsing them here only refuses a bad value while the
    // arguments are still being read. RunArchiveCommand parses the same strings again.
    ArchiveOptions o;
    return ParseArchiveOptions(out, o, why);
}

bool ParseArchiveOptions(const std::vector<std::string>& args, ArchiveOptions& o,
                         std::string& why) {
    if (args.empty() || !Utf8ToUtf16(args[0], o.destination)) {
        why = "archive: the destination is not UTF-8";
        return false;
    }
    for (size_t k = 1; k < args.size(); ++k) {
        const std::string& opt = args[k];
        if (opt == "--destructive") {
            o.destructive = true;
            continue;
        }
        // A missing value becomes an empty string, which both the time and the budget checks
        // refuse.
        const std::string value = k + 1 < args.size() ? args[++k] : "";
        if (opt == "--from" || opt == "--to") {
            if (!ParseFileTime(value, opt == "--from" ? o.from : o.to)) {
                why = "archive: bad time " + value;
                return false;
            }
        } else if (opt == "--budget") {
            char* end = nullptr;
            const unsigned long v = std::strtoul(value.c_str(), &end, 10);
            // strtoul accepts a minus sign and wraps the value, hence the test of the first
            // character. The upper limit keeps the cast to u32 from cutting digits off.
            if (value.empty() || *end || v == 0 || v > 0xFFFFFFFFul || value[0] == '-') {
                why = "archive: the budget is a number of pages from 1";
                return false;
            }
            o.budget = static_cast<u32>(v);
        } else {
            why = "archive: unknown option " + opt;
            return false;
        }
    }
    return true;
}

int RunArchiveCommand(Client& client, const std::vector<std::string>& args, u32 server,
                      i32 timeoutMs) {
    ArchiveOptions o;
    std::string why;
    if (!ParseArchiveOptions(args, o, why)) {
        std::fprintf(stderr, "qcli: %s\n", why.c_str());
        return 1;
    }
    Bytes reply;
    // The names of all traces are fetched first because ARCHIVE lists each one; no option narrows
    // them.
    if (!ask(client, TraceNamesRequest(client.NextId(), server), reply, timeoutMs, "TRACENAMES"))
        return 1;
    std::vector<std::u16string> traces;
    if (!ParseTraceNames(reply, traces)) {
        std::fprintf(stderr, "qcli: malformed TRACENAMES reply\n");
        return 1;
    }
    if (!ask(client, ArchiveRequest(client.NextId(), server, traces, o), reply, timeoutMs,
             "ARCHIVE"))
        return 1;
    VarDataTable started;
    // Without a readable reply there is no handle to stop by, so this failure returns directly,
    // unlike those inside the loop.
    if (!replyRow(reply, started)) {
        std::fprintf(stderr, "qcli: malformed ARCHIVE reply\n");
        return 1;
    }
    const u32 handle = static_cast<u32>(started.GetValueByName(0, "ArchiveHandle").ToDouble());
    const double total = started.GetValueByName(0, "Total").ToDouble();
    const bool terminal = isatty(STDOUT_FILENO) != 0;
    const auto begin = std::chrono::steady_clock::now();
    double done = 0;
    int status = 0;
    // A total of 0 skips the loop and goes straight to ARCHIVESTOP.
    while (done < total) {
        if (!ask(client, ArchiveHandleRequest(client.NextId(), ARCHIVECONTINUE, server, handle),
                 reply, timeoutMs, "ARCHIVECONTINUE")) {
            // Failures in the loop break instead of returning, so ARCHIVESTOP is still sent for
            // the open handle.
            status = 1;
            break;
        }
        VarDataTable progress;
        if (!replyRow(reply, progress)) {
            std::fprintf(stderr, "qcli: malformed ARCHIVECONTINUE reply\n");
            status = 1;
            break;
        }
        // Complete is a running total, not the pages of this step, so it replaces done; comparing
        // it with the old value shows whether the step moved on.
        const double now = progress.GetValueByName(0, "Complete").ToDouble();
        const bool moved = now > done;
        done = now;
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
        // The rate is the average since the loop began, not the speed of the last step.
        const double rate = seconds > 0 ? done / seconds : 0;
        if (terminal) {
            // With 50 of 200 pages, 30 * 0.25 = 7.5 is cut to 7 marks and 23 dashes. The min keeps
            // done above total from making the dash count negative.
            constexpr int WIDTH = 30;
            const int filled =
                total > 0 ? static_cast<int>(WIDTH * std::min(done / total, 1.0)) : WIDTH;
            std::printf("\r[%s%s] %.0f/%.0f pages, %.0f pages/s", std::string(filled, '#').c_str(),
                        std::string(WIDTH - filled, '-').c_str(), done, total, rate);
        } else {
            std::printf("progress: %.0f/%.0f\n", done, total);
        }
        // The bar ends without a newline and would otherwise sit in the output buffer.
        std::fflush(stdout);
        // Pages that went away since the run began are never worked through: a step that
        // moved nothing on ends the run.
        if (!moved) break;
    }
    if (terminal) std::printf("\n");
    Bytes stopped;
    // Sent after success and failure alike. If it fails, the command returns 1 and the closing
    // line is not printed.
    if (!ask(client, ArchiveHandleRequest(client.NextId(), ARCHIVESTOP, server, handle), stopped,
             timeoutMs, "ARCHIVESTOP"))
        status = 1;
    // After a step that moved nothing, done can be below total here and the status is still 0, for
    // example archived: 40/50.
    if (status == 0) std::printf("archived: %.0f/%.0f\n", done, total);
    return status;
}

}  // namespace quorlan_client
