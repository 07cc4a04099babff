/*
 * Keeps a ring of fixed-size HTML table rows in one file and overwrites the oldest row once the
 * ring is full. open must succeed before log writes anything: it either adopts the state found in
 * the file's header lines, lays out an empty page, or rebuilds the page for a new capacity. Each
 * recorded event then passes from log to writeRow, which repaints the previous newest row, fills
 * the next one and rewrites the header. The members used_, newest_ and lines_ mirror the three
 * header lines, and row_ is the buffer in which rows are built. The free functions at the end take
 * the settings from the registry and open the log of a folder.
 */
#include "core/event_log.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/display_format.h"
#include "core/registry_key.h"
#include "core/time_units.h"

namespace {

// readHeader compares this text byte for byte with the file, so changing it, even at the same
// length, makes open replace every existing log with an empty one.
constexpr char kHead[] =
    "<html>\n"
    "<head><meta name=\"GENERATOR\" content=\"KV Internal Event Log for Quorlan\"><title>Internal Event Log "
    "</title></head>\n"
    "<body>\n"
    "<a href=\"#X\"><font color=\"#912B65\"><center><b>Click here to view the most recent Internal "
    "Event.</b></center></font></a>\n"
    "<table border>\n"
    "<tr bgcolor=\"#006696\" align=center><td><font color=\"#FFFFFF\"><b>Time</b></font></td><td><font "
    "color=\"#FFFFFF\"><b>Priority</b></font></td><td><font color=\"#FFFFFF\"><b>Module</b></font></td><td><font "
    "color=\"#FFFFFF\"><b>Line</b></font></td><td><font color=\"#FFFFFF\"><b>Description</b></font></td></tr>\n";
static_assert(sizeof(kHead) - 1 == InternalEventLog::HEAD_SIZE);

// Not compared when a log is opened, but its length is part of the 643 fixed bytes in FileSize:
// 618 before the rows plus 25 here.
constexpr char kTail[] = "</table>\n</body>\n</html>\n";
static_assert(sizeof(kTail) - 1 == InternalEventLog::TAIL_SIZE);

// Both prefixes have the same length, so a row can gain or lose its highlight in place without
// moving its other bytes. Painting the plain one over the other also blanks the anchor "X", which
// leaves the page's link with one target.
constexpr char kPlainPrefix[] = "<tr bgcolor=\"#FFFFFF\">                ";
constexpr char kNewestPrefix[] = "<tr bgcolor=\"#FFD700\"><a name=\"X\"></a>";
static_assert(sizeof(kPlainPrefix) - 1 == 38 && sizeof(kNewestPrefix) - 1 == 38);

// Fields of a row: offset and length.
struct Field {
    u32 offset, length;
};
// Each field starts where the tag before it ends: time at 42 runs to 64, the 22-byte tag there
// ends at 86, and priority starts at 86. Changing a length shifts all later offsets here and in
// FillEmptyRow, as well as ROW_SIZE.
constexpr Field kPrefix{0, 38}, kTime{42, 22}, kPriority{86, 6}, kModule{101, 255}, kLine{378, 6},
    kDescription{393, 255};

// The fixed tags of a row between its fields.
void PutTag(char* row, u32 offset, const char* tag) { std::memcpy(row + offset, tag, std::strlen(tag)); }

// row needs ROW_SIZE + 1 bytes. The terminator is for memory only, since rows are written to the
// file with length ROW_SIZE.
void FillEmptyRow(char* row) {
    std::memset(row, ' ', InternalEventLog::ROW_SIZE);
    PutTag(row, 38, "<td>");
    PutTag(row, 64, "</td><td align=center>");
    PutTag(row, 92, "</td><td>");
    PutTag(row, 356, "</td><td align=center>");
    PutTag(row, 384, "</td><td>");
    PutTag(row, 648, "</td></tr>\n");
    row[InternalEventLog::ROW_SIZE] = '\0';
}

// Copies text into its field without its terminator, at most the field's length.
void PutField(char* row, Field f, const std::string& text) {
    std::memcpy(row + f.offset, text.data(), std::min<std::size_t>(text.size(), f.length));
}

// Text for a field of an HTML page: special characters as entities, control characters
// as blanks, cut at the field's length without splitting an entity or a UTF-8 character.
std::string EscapeForField(const char* s, std::size_t limit) {
    std::string out;
    if (!s) return out;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(s); *p;) {
        const unsigned char c = *p;
        std::string piece;
        std::size_t advance = 1;
        switch (c) {
        case '&': piece = "&amp;"; break;
        case '<': piece = "&lt;"; break;
        case '>': piece = "&gt;"; break;
        case '"': piece = "&quot;"; break;
        case '\'': piece = "&#39;"; break;
        default:
            if (c < 0x20 || c == 0x7F) {
                piece = " ";
            } else if (c < 0x80) {
                piece = std::string(1, static_cast<char>(c));
            } else {
                // One UTF-8 character: the lead byte and its continuation bytes.
                std::size_t n = 1;
                while (n < 4 && (p[n] & 0xC0) == 0x80) ++n;
                // The loop stops at the text's terminator, because a zero byte fails the
                // continuation test, so it never reads past the end. For the bytes C3 A9, n
                // becomes 2 and both are copied as one piece.
                piece.assign(reinterpret_cast<const char*>(p), n);
                advance = n;
            }
        }
        // Stops at the first piece that does not fit, so the result always stands for an unbroken
        // beginning of the text. With a limit of 255 and 252 bytes used, "&" would need 5 and the
        // text ends at 252.
        if (out.size() + piece.size() > limit) break;
        out += piece;
        p += advance;
    }
    return out;
}

// The eight blanks in the format guarantee at least 7 characters to cut from, so the line is 4 + 7
// + 7 = 18 bytes. For 1000 the field is "1000" and three blanks; MAX_LINES, with five digits,
// still fits.
std::string HeaderLine(int n) {
    char number[32];
    std::snprintf(number, sizeof number, "%i        ", n);
    return std::string("<!--") + std::string(number, 7) + "   -->\n";
}

// The 7 characters of a header field as a number: blanks skipped, then at least one digit.
bool ParseField(const char* field, int& value) {
    std::size_t i = 0;
    while (i < 7 && field[i] == ' ') ++i;
    // The test i == 7 comes first, so an all-blank field is refused without reading beyond it. At
    // most 7 digits follow, which cannot overflow an int.
    if (i == 7 || field[i] < '0' || field[i] > '9') return false;
    int v = 0;
    while (i < 7 && field[i] >= '0' && field[i] <= '9') v = v * 10 + (field[i++] - '0');
    value = v;
    return true;
}

// The decimal prefix of a text (0 when there is none), or a stored number; values beyond
// an int are held at its ends, so that a huge "Lines" means the largest ring, not a wrapped one.
int DecimalPrefix(const VarData& v, int fallback) {
    const char* text = nullptr;
    if (v.GetAnsi(text)) {
        // strtoll stops at the first character that is no digit and saturates at the ends of its
        // own range, so "250 rows" gives 250 and the clamp sees no wrapped value.
        const long long n = std::strtoll(text, nullptr, 10);
        return static_cast<int>(std::clamp<long long>(n, INT_MIN, INT_MAX));
    }
    if (v.TypeCode() == VD_DOUBLE) {
        const double x = v.ToDouble();
        // NaN has no place in the clamp's order and cannot be converted to an int, so it is sorted
        // out first.
        if (std::isnan(x)) return fallback;
        return static_cast<int>(std::clamp(x, static_cast<double>(INT_MIN), static_cast<double>(INT_MAX)));
    }
    return fallback;
}

}  // namespace

InternalEventLog::InternalEventLog(const char* path, int lines, int threshold)
    : lines_(lines), threshold_(threshold), path_(path ? path : "") {
    row_[0] = '\0';
    header_[0] = '\0';
}

InternalEventLog::~InternalEventLog() = default;

// The three results count only when this returns true; they may already be set when a later check
// fails. The members stay untouched, so open can still compare the stored capacity with lines_.
bool InternalEventLog::readHeader(int& used, int& newest, int& capacity) {
    char head[HEAD_OFFSET + HEAD_SIZE];
    if (!file_->seek(0) || !file_->readBytes(head, sizeof head)) return false;
    int values[3];
    for (int i = 0; i < 3; ++i) {
        const char* line = head + i * HEADER_LINE_SIZE;
        // The number takes bytes 4 to 10 of the line, so the closing part starts at 11.
        if (std::memcmp(line, "<!--", 4) != 0 || std::memcmp(line + 11, "   -->\n", 7) != 0) return false;
        if (!ParseField(line + 4, values[i])) return false;
    }
    if (std::memcmp(head + HEAD_OFFSET, kHead, HEAD_SIZE) != 0) return false;
    used = values[0];
    newest = values[1];
    capacity = values[2];
    if (!(0 <= used && used <= capacity && capacity <= MAX_LINES && 0 <= newest && newest <= capacity)) return false;
    // A file cut short (or grown) is not trusted: rows would land past its end.
    if (!file_->seekEnd()) return false;
    const i32 size = file_->tell();
    // The sign is tested before the cast, which would turn a negative position into a huge size.
    // For a capacity of 1000 the length must be 643 + 659000 = 659643.
    return size >= 0 && static_cast<u64>(size) == FileSize(capacity);
}

// Leaves the position at byte 54, right behind the header. layOut and open rely on this and write
// the head next without a seek.
bool InternalEventLog::writeHeader() {
    const std::string lines = HeaderLine(used_) + HeaderLine(newest_) + HeaderLine(lines_);
    std::memcpy(header_, lines.data(), HEADER_LINE_SIZE);
    header_[HEADER_LINE_SIZE] = '\0';
    return file_->seek(0) && file_->writeBytes(lines.data(), static_cast<u32>(lines.size()));
}

bool InternalEventLog::layOut() {
    if (!file_->reopen("wbc")) return false;
    used_ = 0;
    // Pointing at the last row makes the first event wrap round to row 1.
    newest_ = lines_;
    bool good = writeHeader() && file_->writeBytes(kHead, HEAD_SIZE);
    FillEmptyRow(row_);
    for (int i = 0; good && i < lines_; ++i) good = file_->writeBytes(row_, ROW_SIZE);
    // Reopened for reading and writing: the layout reaches the file now, and the rows are
    // rewritten in place from here on.
    return good && file_->writeBytes(kTail, TAIL_SIZE) && file_->reopen("r+bc");
}

bool InternalEventLog::open() {
    // The range is enforced before the capacity is compared or written: readHeader refuses more
    // than MAX_LINES, and a larger number could outgrow its header field.
    if (lines_ < 0) lines_ = 0;
    if (lines_ > MAX_LINES) lines_ = MAX_LINES;
    ok_ = false;
    file_ = std::make_unique<StdioFile>(path_.c_str(), "rb");
    if (!file_->isOpen()) {
        file_ = std::make_unique<StdioFile>(path_.c_str(), "wbc");
        if (!file_->isOpen()) return false;
    }
    int used = 0, newest = 0, capacity = 0;
    // A file just created above has no header yet, so it is laid out here as well.
    if (!readHeader(used, newest, capacity)) {
        ok_ = layOut();
        return ok_;
    }
    if (capacity == lines_) {
        used_ = used;
        newest_ = newest;
        ok_ = file_->reopen("r+bc");
        return ok_;
    }
    // The capacity changed: keep the k most recent rows, oldest first.
    const int k = std::min(used, lines_);
    // Row numbers in order of age. With used 5, newest 2 and a new capacity of 3, k is 3: the
    // second branch takes row 5, then rows 1 and 2. When k is 0, nothing is kept.
    std::vector<int> keep;
    if (newest >= k) {
        for (int r = newest - k + 1; r <= newest; ++r) keep.push_back(r);
    } else {
        for (int r = used - (k - newest) + 1; r <= used; ++r) keep.push_back(r);
        for (int r = 1; r <= newest; ++r) keep.push_back(r);
    }
    std::vector<char> rows(static_cast<std::size_t>(keep.size()) * ROW_SIZE);
    for (std::size_t i = 0; i < keep.size(); ++i) {
        const i32 at = static_cast<i32>(ROWS_OFFSET + static_cast<u32>(keep[i] - 1) * ROW_SIZE);
        if (!file_->seek(at) || !file_->readBytes(rows.data() + i * ROW_SIZE, ROW_SIZE)) {
            ok_ = layOut();  // a header that promised rows the file does not hold
            return ok_;
        }
    }
    // This empties the file, so the rows to keep must all be in memory by now.
    if (!file_->reopen("wbc")) return false;
    if (used < lines_) {
        // The kept rows now fill rows 1 to used_, with the newest last, and it brings its
        // highlight along because rows are copied whole. With used 0 in a ring that has lines,
        // newest_ becomes 0, which writeRow takes as no row to repaint.
        used_ = used;
        newest_ = used;
    } else {
        used_ = lines_;
        newest_ = lines_;
    }
    bool good = writeHeader() && file_->writeBytes(kHead, HEAD_SIZE);
    if (good && !rows.empty()) good = file_->writeBytes(rows.data(), static_cast<u32>(rows.size()));
    FillEmptyRow(row_);
    for (int i = used_; good && i < lines_; ++i) good = file_->writeBytes(row_, ROW_SIZE);
    ok_ = good && file_->writeBytes(kTail, TAIL_SIZE);
    if (ok_) ok_ = file_->reopen("r+bc");
    return ok_;
}

bool InternalEventLog::logEvent(FILETIME time, int priority, const char* module, int line, const char* description) {
    return log(time, priority, module, line, description);
}

bool InternalEventLog::log(FILETIME time, int priority, const char* module, int line, const char* description) {
    if (!file_ || !file_->isOpen() || !ok_) return false;
    if (priority < threshold_ || lines_ == 0) return true;
    char timeText[32];
    if (FormatDisplayValueToBuffer(FileTimeToOleDays(time), DISPLAY_FORMAT_EVENT_LOG_TIME, timeText,
                                   sizeof timeText) < 0) {
        // A negative result has left asterisks in the buffer; the empty text keeps the time field
        // blank instead.
        timeText[0] = '\0';
    }
    char priorityText[16];
    char lineText[16];
    std::snprintf(priorityText, sizeof priorityText, "%i", priority);
    std::snprintf(lineText, sizeof lineText, "%i", line);
    return writeRow(timeText, priorityText, module, lineText, description);
}

bool InternalEventLog::writeRow(const char* time, const char* priority, const char* module, const char* line,
                                const char* description) {
    auto rowOffset = [](int n) { return static_cast<i32>(ROWS_OFFSET + static_cast<u32>(n - 1) * ROW_SIZE); };
    // Row numbers start at 1, so 0 would give an offset inside the head.
    if (newest_ != 0) {
        if (!file_->seek(rowOffset(newest_)) || !file_->writeBytes(kPlainPrefix, kPrefix.length)) return false;
    }
    // In a ring of 1000, row 999 is followed by 1000 and row 1000 by 1. used_ grows until it
    // reaches the capacity; from then on each event replaces the oldest row.
    newest_ = newest_ == lines_ ? 1 : newest_ + 1;
    if (used_ < lines_) ++used_;
    FillEmptyRow(row_);
    PutField(row_, kPrefix, kNewestPrefix);
    PutField(row_, kTime, time);
    PutField(row_, kPriority, priority);
    PutField(row_, kModule, EscapeForField(module, kModule.length));
    PutField(row_, kLine, line);
    PutField(row_, kDescription, EscapeForField(description, kDescription.length));
    if (!file_->seek(rowOffset(newest_)) || !file_->writeBytes(row_, ROW_SIZE)) return false;
    // The header goes last, so it names the new row only after that row's write has succeeded.
    return writeHeader();
}

InternalEventLogConfig ReadInternalEventLogConfig() {
    InternalEventLogConfig config;
    RegistryKey key(HKEY_LOCAL_MACHINE, "SOFTWARE\\Velmora\\Quorlan\\IELogger", true);
    if (!key.isOpen()) return config;
    // Only a missing value is written back; a value of another kind is left as the
    // administrator stored it and the default is used.
    const VarData file = key.getValue("File");
    const char* text = nullptr;
    if (file.GetAnsi(text)) {
        config.file = text;
    } else if (file.TypeCode() == VD_NULL) {
        key.setValue("File", VarData(config.file.c_str()));
    }
    const VarData lines = key.getValue("Lines");
    if (lines.TypeCode() == VD_NULL) {
        // This text and the default in InternalEventLogConfig are separate and must agree, or the
        // first start would use another value than later ones. The same holds for "Priority"
        // below.
        key.setValue("Lines", VarData("1000"));
    } else {
        config.lines = DecimalPrefix(lines, config.lines);
    }
    const VarData priority = key.getValue("Priority");
    if (priority.TypeCode() == VD_NULL) {
        key.setValue("Priority", VarData("5"));
    } else {
        config.priority = DecimalPrefix(priority, config.priority);
    }
    return config;
}

std::unique_ptr<InternalEventLog> OpenInternalEventLog(const std::string& folder) {
    const InternalEventLogConfig config = ReadInternalEventLogConfig();
    std::string path = folder;
    if (path.empty() || path.back() != '/') path += '/';
    path += config.file;
    auto log = std::make_unique<InternalEventLog>(path.c_str(), config.lines, config.priority);
    if (!log->open()) return nullptr;
    return log;
}
