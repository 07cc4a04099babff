/*
 * Builds the request messages for qcli's trace-name and statistics commands, reads their replies
 * and prints the results. RunNameCommand drives it: the words are converted to UTF-16, a builder
 * makes the request, ask accepts only a successful reply, a Parse function turns the bytes into
 * names, entries or table rows, and AlignColumns lays rows out as text. TakeNameCommandArgs runs
 * earlier, while the command line is still being checked, and RunNameCommand relies on the
 * argument counts it enforced. No state is kept between calls.
 */
#include "tools/name_commands.h"

#include <algorithm>
#include <cstdio>
#include <ctime>

#include "core/packed_string.h"
#include "core/serial_buffer.h"
#include "core/vardata.h"
#include "core/vardata_table.h"
#include "core/vardata_wire.h"
#include "tools/archive_command.h"
#include "tools/client_bytes.h"
#include "tools/client_text.h"

namespace quorlan_client {

namespace {

constexpr u8 TRACENAMES = 103;
constexpr u8 SETCURRENTFOLDER = 151;
constexpr u8 SETCURRENTFOLDERTOLEAF = 153;
constexpr u8 RENAMETRACES = 131;
constexpr u8 DELETETRACES = 137;
constexpr u8 TRACESTATISTICS = 123;
constexpr u8 DBSTATISTICS = 125;
constexpr u32 REPLY_HEADER = 6;
constexpr u32 BROWSE_RECORD_SIZE = 60;

// Gives the 9 bytes the requests here start with: a 4-byte id, the 1-byte code and the 4-byte
// database handle. A request without arguments is just this; the others append their body to it.
Bytes header(u32 id, u8 code, u32 server) {
    Bytes b;
    put32(b, id);
    b.push_back(code);
    put32(b, server);
    return b;
}

Bytes withTable(Bytes request, const VarDataTable& table) {
    SerialBuffer buffer;
    table.GetData().SerializeToBuffer(buffer, false);
    request.insert(request.end(), buffer.Data(), buffer.Data() + buffer.Size());
    return request;
}

// A message string: four zero bytes for the empty text; a narrow packed block when every
// character is below 0x80, else a wide one. The block forms are the ones OPENDATABASE uses.
Bytes messageString(const std::u16string& s) {
    if (s.empty()) return Bytes(4, 0);
    // OPENDATABASE's request carries its folder as a packed string after the 5-byte header
    // and before the read-only byte: the same block, cut out.
    Bytes open = OpenDatabaseRequest(0, s, false);
    return Bytes(open.begin() + 5, open.end() - 1);
}

// Leaves p and end pointing into reply, so reply must outlive them and stay unchanged while they
// are used. A refusal gives false just as a malformed header does; the command functions have ask
// sort refusals out first.
bool successPayload(const Bytes& reply, const u8*& p, const u8*& end) {
    ReplyHeader h;
    if (!ParseReplyHeader(reply, h) || h.status != 0) return false;
    p = reply.data() + REPLY_HEADER;
    end = reply.data() + reply.size();
    return true;
}

// A packed string block at p, read within end; p moves past it.
bool packedString(const u8*& p, const u8* end, std::u16string& out) {
    try {
        // Reading goes through a copy of p, so p moves only after the whole string was read. A
        // throw from the reader becomes false, which lets the parsers report a malformed reply
        // instead of ending the program.
        const u8* cursor = p;
        WString s = ReadMessageString(cursor, end);
        out = std::u16string(s.c_str());
        p = cursor;
        return true;
    } catch (...) {
        return false;
    }
}

}  // namespace

Bytes TraceNamesRequest(u32 id, u32 serverHandle) {
    return header(id, TRACENAMES, serverHandle);
}

Bytes SetCurrentFolderRequest(u32 id, u32 serverHandle, const std::u16string& url, bool toLeaf) {
    Bytes b = header(id, toLeaf ? SETCURRENTFOLDERTOLEAF : SETCURRENTFOLDER, serverHandle);
    const Bytes s = messageString(url);
    b.insert(b.end(), s.begin(), s.end());
    return b;
}

Bytes RenameTracesRequest(u32 id, u32 serverHandle,
                          const std::vector<std::pair<std::u16string, std::u16string>>& rows) {
    VarDataTable t(AString("RenameTraces"));
    t.AddColumn("Search");
    t.AddColumn("Replace");
    for (u32 r = 0; r < rows.size(); ++r) {
        t.SetValueByName(r, "Search", VarData(rows[r].first.c_str()));
        t.SetValueByName(r, "Replace", VarData(rows[r].second.c_str()));
    }
    return withTable(header(id, RENAMETRACES, serverHandle), t);
}

namespace {
Bytes urlTable(Bytes request, const char* name, const char* column,
               const std::vector<std::u16string>& urls) {
    VarDataTable t{AString(name)};
    t.AddColumn(column);
    for (u32 r = 0; r < urls.size(); ++r) t.SetValueByName(r, column, VarData(urls[r].c_str()));
    return withTable(std::move(request), t);
}
}  // namespace

Bytes DeleteTracesRequest(u32 id, u32 serverHandle, const std::vector<std::u16string>& urls) {
    return urlTable(header(id, DELETETRACES, serverHandle), "DeleteTracesByURL", "URLs", urls);
}

Bytes TraceStatisticsRequest(u32 id, u32 serverHandle, const std::vector<std::u16string>& urls) {
    return urlTable(header(id, TRACESTATISTICS, serverHandle), "TraceStatisticsRequest", "Traces",
                    urls);
}

Bytes DbStatisticsRequest(u32 id, u32 serverHandle) {
    return header(id, DBSTATISTICS, serverHandle);
}

bool ParseTraceNames(const Bytes& reply, std::vector<std::u16string>& urls) {
    const u8 *p, *end;
    if (!successPayload(reply, p, end)) return false;
    urls.clear();
    // A payload with nothing in it, not even a count, is taken as a list of no names.
    if (p == end) return true;
    if (end - p < 4) return false;
    const u32 n = get32(p);
    p += 4;
    // The count is not used to reserve memory. One that is larger than the bytes that follow runs
    // into the length check and fails; urls then holds the names read so far.
    for (u32 k = 0; k < n; ++k) {
        if (end - p < 4) return false;
        p += 4;  // the zero word before each name
        std::u16string url;
        if (!packedString(p, end, url)) return false;
        urls.push_back(std::move(url));
    }
    return p == end;
}

bool ParseBrowseEntries(const Bytes& reply, std::vector<BrowseEntry>& entries) {
    const u8 *p, *end;
    if (!successPayload(reply, p, end) || end - p < 4) return false;
    const u32 n = get32(p);
    p += 4;
    entries.clear();
    for (u32 k = 0; k < n; ++k) {
        if (end - p < 8) return false;
        const u32 length = get32(p);
        // The length counts what follows its own word: the size word, the 60-byte record and an
        // optional name, so the least is 64. Such an entry takes 68 bytes in all, and the next
        // begins at p + 4 + 64. The subtraction cannot go below 4 since 8 bytes were just checked,
        // and comparing in 64 bits keeps a huge length from wrapping.
        if (length < 4 + BROWSE_RECORD_SIZE || static_cast<u64>(end - p - 4) < length ||
            get32(p + 4) != BROWSE_RECORD_SIZE)
            return false;
        const u8* record = p + 8;
        const u8* entryEnd = p + 4 + length;
        BrowseEntry e;
        e.flags = get32(record);
        // Up to five characters at offsets 8 to 17, ended early by a zero. The limit of five
        // matters: offset 18 already holds kind.
        for (int i = 0; i < 5 && get16(record + 8 + 2 * i) != 0; ++i)
            e.prefix.push_back(get16(record + 8 + 2 * i));
        e.kind = get16(record + 18);
        e.type = get16(record + 20);
        const u8* s = record + BROWSE_RECORD_SIZE;
        // Bit 0 of the flags says that a name follows the record; without it the name stays empty.
        // The name is bounded by its own entry, so a bad string cannot run on into the next one.
        if ((e.flags & 1) && !packedString(s, entryEnd, e.name)) return false;
        entries.push_back(std::move(e));
        // The next entry is found by the length and not by where the name ended, so extra bytes
        // inside an entry are passed over.
        p = entryEnd;
    }
    return p == end;
}

std::string Utf16ToUtf8(const std::u16string& s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        u32 c = s[i];
        // A high half followed by a low half becomes one code point, and ++i uses up the low half.
        // D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, written below as F0 9F 98 80.
        if (c >= 0xD800 && c < 0xDC00 && i + 1 < s.size() && s[i + 1] >= 0xDC00 &&
            s[i + 1] < 0xE000)
            c = 0x10000 + ((c - 0xD800) << 10) + (s[++i] - 0xDC00);
        else if (c >= 0xD800 && c < 0xE000)
            c = 0xFFFD;  // a lone surrogate
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | c >> 6);
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += static_cast<char>(0xE0 | c >> 12);
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | c >> 18);
            out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

std::string CellString(const VarData& cell) {
    const char* narrow = nullptr;
    const wchar16* wide = nullptr;
    u64 time = 0;
    char text[64];
    switch (cell.TypeCode()) {
        case VD_ANSI:
            return cell.GetAnsi(narrow) && narrow ? narrow : "";
        case VD_UNICODE:
            return cell.GetUnicode(wide) && wide ? Utf16ToUtf8(wide) : "";
        // The count is divided down to seconds, dropping fractions, then shifted by the
        // 11644473600 seconds between 1601 and 1970: 116444736000000000 prints as 1970-01-01
        // 00:00:00.
        case VD_TIME64: {
            cell.GetTime64(time);
            if (time == 0) return "-";
            // FILETIME: 100 ns units since 1601-01-01 UTC.
            const std::time_t unixSeconds = static_cast<std::time_t>(time / 10000000ull) -
                                            static_cast<std::time_t>(11644473600ll);
            std::tm tm{};
            if (!gmtime_r(&unixSeconds, &tm)) return std::to_string(time);
            std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &tm);
            return text;
        }
        case VD_NULL:
        case VD_EMPTY:
            return "";
        default: {
            const double x = cell.ToDouble();
            std::snprintf(text, sizeof text, "%.15g", x);
            return text;
        }
    }
}

bool ParseTableText(const Bytes& reply, const std::string& labelName,
                    std::vector<std::vector<std::string>>& rows) {
    const u8 *p, *end;
    if (!successPayload(reply, p, end)) return false;
    VarData value;
    try {
        u32 consumed = 0;
        value = DeserializeVarData(p, static_cast<u32>(end - p), consumed, false);
    } catch (...) {
        return false;
    }
    // The table comes as a vector of rows: element 0 holds the column names, and each later
    // element one data row with its label in column 0.
    if (value.TypeCode() != VD_VECTOR) return false;
    rows.clear();
    const VarData names = value.GetElement(0);
    std::vector<std::string> head{labelName};
    for (u32 k = 1; k < names.Length(); ++k) head.push_back(CellString(names.GetElement(k)));
    // Taken before head is moved into rows, which leaves it unspecified. Every data row is then
    // read to this width, so the rows have equal lengths.
    const size_t columns = head.size();
    rows.push_back(std::move(head));
    for (u32 r = 1; r < value.Length(); ++r) {
        std::vector<std::string> row;
        for (u32 k = 0; k < columns; ++k) row.push_back(CellString(value.GetElement2D(r, k)));
        rows.push_back(std::move(row));
    }
    return true;
}

std::string AlignColumns(const std::vector<std::vector<std::string>>& rows) {
    std::vector<size_t> width;
    for (const auto& row : rows)
        for (size_t k = 0; k < row.size(); ++k) {
            if (width.size() <= k) width.push_back(0);
            width[k] = std::max(width[k], row[k].size());
        }
    std::string out;
    for (const auto& row : rows) {
        std::string line;
        for (size_t k = 0; k < row.size(); ++k) {
            line += row[k];
            // The last cell gets no padding. In a column 6 wide, trace (5) is followed by 6 - 5 +
            // 2 = 3 blanks and branch by 2.
            if (k + 1 < row.size()) line += std::string(width[k] - row[k].size() + 2, ' ');
        }
        while (!line.empty() && line.back() == ' ') line.pop_back();
        out += line + "\n";
    }
    return out;
}

std::string NodeRole(u16 type) {
    switch (type) {
        case 1:
            return "machine";
        case 2:
            return "process";
        case 4:
            return "folder";
        case 5:
            return "object";
        case 6:
            return "object folder";
        case 7:
            return "trace";
        default:
            return std::to_string(type);
    }
}

// A name added here needs its own case in TakeNameCommandArgs and RunNameCommand too: the first
// would take no arguments for it, and the second ends in an else that would send DBSTATISTICS.
bool IsNameCommand(const std::string& n) {
    return n == "names" || n == "ls" || n == "tree" || n == "rename" || n == "delete" ||
           n == "stats" || n == "dbstats" || n == "archive";
}

// Leaves i on the last word taken, not one beyond, because the loop in main adds the one. With the
// words rename A B and i at 0, two are wanted, 3 - 0 - 1 = 2 are there, and i ends at 2.
bool TakeNameCommandArgs(const std::string& name, const std::vector<std::string>& args, size_t& i,
                         std::vector<std::string>& out, std::string& why) {
    out.clear();
    if (name == "archive") return TakeArchiveArgs(args, i, out, why);
    size_t wanted = 0;
    if (name == "ls" || name == "tree") wanted = 1;
    if (name == "rename") wanted = 2;
    if (name == "delete" || name == "stats") {
        out.assign(args.begin() + static_cast<long>(i + 1), args.end());
        i = args.size() - 1;
        if (name == "delete" && out.empty()) {
            why = "delete needs at least one trace name";
            return false;
        }
        return true;
    }
    if (args.size() - i - 1 < wanted) {
        why = name + (wanted == 1 ? " needs a folder" : " needs the old and the new name");
        return false;
    }
    out.assign(args.begin() + static_cast<long>(i + 1),
               args.begin() + static_cast<long>(i + 1 + wanted));
    i += wanted;
    return true;
}

namespace {

bool toUtf16(const std::vector<std::string>& in, std::vector<std::u16string>& out) {
    out.clear();
    for (const auto& s : in) {
        std::u16string w;
        if (!Utf8ToUtf16(s, w)) {
            std::fprintf(stderr, "qcli: %s is not UTF-8\n", s.c_str());
            return false;
        }
        out.push_back(std::move(w));
    }
    return true;
}

// One exchange; false (with the reason printed) unless a successful reply came.
bool ask(Client& client, const Bytes& request, Bytes& reply, i32 timeoutMs, const char* what) {
    return AskServer(client, request, reply, timeoutMs, what, ResultText::Code);
}

int malformed(const char* what) {
    std::fprintf(stderr, "qcli: malformed %s reply\n", what);
    return 1;
}

}  // namespace

// The words in args must have passed TakeNameCommandArgs: wide[0] and wide[1] are read below
// without a check of the count.
int RunNameCommand(Client& client, const std::string& name, const std::vector<std::string>& args,
                   u32 server, i32 timeoutMs) {
    if (name == "archive") return RunArchiveCommand(client, args, server, timeoutMs);
    std::vector<std::u16string> wide;
    if (!toUtf16(args, wide)) return 1;
    Bytes reply;
    // Stats without names first fetches the whole list and puts it in wide, as if the names had
    // been typed. args stays empty, and that is how the labelling below tells the two cases apart.
    // If the database has no traces, wide is still empty and a table without rows is sent.
    if (name == "names" || (name == "stats" && wide.empty())) {
        if (!ask(client, TraceNamesRequest(client.NextId(), server), reply, timeoutMs,
                 "TRACENAMES"))
            return 1;
        std::vector<std::u16string> urls;
        if (!ParseTraceNames(reply, urls)) return malformed("TRACENAMES");
        if (name == "names") {
            for (const auto& u : urls) std::printf("%s\n", Utf16ToUtf8(u).c_str());
            return 0;
        }
        wide = urls;
    }
    if (name == "ls" || name == "tree") {
        if (!ask(client, SetCurrentFolderRequest(client.NextId(), server, wide[0], name == "tree"),
                 reply, timeoutMs, name == "tree" ? "SETCURRENTFOLDERTOLEAF" : "SETCURRENTFOLDER"))
            return 1;
        std::vector<BrowseEntry> entries;
        if (!ParseBrowseEntries(reply, entries)) return malformed("listing");
        if (name == "tree") {
            for (const auto& e : entries) std::printf("%s\n", Utf16ToUtf8(e.name).c_str());
            return 0;
        }
        std::vector<std::vector<std::string>> rows{{"KIND", "ROLE", "NAME"}};
        for (const auto& e : entries)
            rows.push_back(
                {e.kind == 1 ? "trace" : "branch", NodeRole(e.type), Utf16ToUtf8(e.name)});
        std::fputs(AlignColumns(rows).c_str(), stdout);
        return 0;
    }
    if (name == "rename") {
        if (!ask(client, RenameTracesRequest(client.NextId(), server, {{wide[0], wide[1]}}), reply,
                 timeoutMs, "RENAMETRACES"))
            return 1;
        std::printf("renamed\n");
        return 0;
    }
    if (name == "delete") {
        if (!ask(client, DeleteTracesRequest(client.NextId(), server, wide), reply, timeoutMs,
                 "DELETETRACES"))
            return 1;
        std::printf("deleted\n");
        return 0;
    }
    std::vector<std::vector<std::string>> rows;
    if (name == "stats") {
        if (!ask(client, TraceStatisticsRequest(client.NextId(), server, wide), reply, timeoutMs,
                 "TRACESTATISTICS"))
            return 1;
        if (!ParseTableText(reply, "Trace", rows)) return malformed("TRACESTATISTICS");
        // The request sent no row labels: the trace names label the rows.
        for (size_t r = 1; r < rows.size() && r - 1 < args.size(); ++r) rows[r][0] = args[r - 1];
        for (size_t r = 1; r < rows.size() && args.empty() && r - 1 < wide.size(); ++r)
            rows[r][0] = Utf16ToUtf8(wide[r - 1]);
    } else {
        if (!ask(client, DbStatisticsRequest(client.NextId(), server), reply, timeoutMs,
                 "DBSTATISTICS"))
            return 1;
        std::vector<std::vector<std::string>> table;
        if (!ParseTableText(reply, "", table)) return malformed("DBSTATISTICS");
        // One row of figures: shown as name and value lines.
        for (size_t k = 1; k < table[0].size(); ++k)
            rows.push_back(
                {table[0][k], table.size() > 1 && k < table[1].size() ? table[1][k] : ""});
    }
    std::fputs(AlignColumns(rows).c_str(), stdout);
    return 0;
}

}  // namespace quorlan_client
