// InternalEventLog: the diagnostic log of one database folder, a fixed-size HTML page in
// which the rows form a ring; the newest row is highlighted and reached by a link.
//
// File (ASCII, lines end with one line feed; always 643 + 659 x lines bytes):
//   offset            length       content
//   0                 18           "<!--" used rows   "   -->\n"   (numbers: "%i" padded
//   18                18           "<!--" newest row  "   -->\n"    with blanks to 7
//   36                18           "<!--" capacity    "   -->\n"    characters, left-aligned)
//   54                564          head: six lines (html, head, body, the link to "#X",
//                                  table, the column titles)
//   618               659 x lines  rows 1 .. lines; row n at 618 + (n - 1) x 659
//   618 + 659 x lines 25           "</table>\n</body>\n</html>\n"
//
// Row (659 bytes; fields left-aligned and padded with blanks):
//   0    38   prefix: "<tr bgcolor="#FFFFFF">" + 16 blanks, or for the newest row
//             "<tr bgcolor="#FFD700"><a name="X"></a>"; blank in a row never written
//   38   4    "<td>"
//   42   22   time, UTC, "YYYY-MM-DD hh:mm:ss"
//   64   22   "</td><td align=center>"
//   86   6    priority
//   92   9    "</td><td>"
//   101  255  module
//   356  22   "</td><td align=center>"
//   378  6    line
//   384  9    "</td><td>"
//   393  255  description
//   648  11   "</td></tr>\n"
// Module and description are escaped for HTML (& < > " ' as entities, control characters
// as blanks) and cut to their fields without splitting an entity or a character.
//
// The ring state (used, newest) lives in the header lines, so a reopened log continues
// where it stopped; a log whose capacity changed keeps its newest entries. A file whose
// header, head or length does not fit this layout is not this log: it is replaced by a
// fresh layout.
//
// The log has no lock of its own: its owner serialises every call.
#pragma once

#include <memory>
#include <string>

#include "core/astring.h"
#include "core/stdio_file.h"
#include "platform/os/wintypes.h"

class InternalEventLog {
public:
    static constexpr int MAX_LINES = 99999;
    static constexpr u32 HEADER_LINE_SIZE = 18;
    static constexpr u32 HEAD_OFFSET = 54;
    static constexpr u32 HEAD_SIZE = 564;
    static constexpr u32 ROWS_OFFSET = 618;
    static constexpr u32 ROW_SIZE = 659;
    static constexpr u32 TAIL_SIZE = 25;

    // Keeps the three; the file is not touched.
    InternalEventLog(const char* path, int lines, int threshold);
    ~InternalEventLog();
    InternalEventLog(const InternalEventLog&) = delete;
    InternalEventLog& operator=(const InternalEventLog&) = delete;

    // Opens the file, or lays it out afresh; the result is also ok().
    bool open();
    // The entry point of the server's Log: forwards to log.
    bool logEvent(FILETIME time, int priority, const char* module, int line, const char* description);
    // False when the log is not open; true without writing below the threshold or with no
    // lines; else the result of writing the row.
    bool log(FILETIME time, int priority, const char* module, int line, const char* description);

    // Rows are left to the C library's buffer as they are written (an entry costs no sync);
    // this writes out what is buffered and commits it to the disk.
    bool flush() { return file_ && file_->isOpen() && file_->flush(); }

    bool ok() const { return ok_; }
    int lines() const { return lines_; }
    int used() const { return used_; }
    int newest() const { return newest_; }
    int threshold() const { return threshold_; }
    // Whether log() would write a row of this priority.
    bool records(int priority) const { return file_ && file_->isOpen() && ok_ && lines_ != 0 && priority >= threshold_; }
    const char* path() const { return path_.c_str(); }

    // Bytes of a log of n lines.
    static u64 FileSize(int n) { return 643 + static_cast<u64>(ROW_SIZE) * static_cast<u64>(n); }

private:
    bool writeRow(const char* time, const char* priority, const char* module, const char* line,
                  const char* description);
    bool writeHeader();
    bool layOut();
    bool readHeader(int& used, int& newest, int& capacity);

    std::unique_ptr<StdioFile> file_;
    int lines_;
    int used_ = 0;
    int threshold_;
    int newest_ = 0;
    bool ok_ = false;
    AString path_;
    char row_[ROW_SIZE + 1];
    char header_[HEADER_LINE_SIZE + 1];
};

// The log's configuration in the registry store: HKEY_LOCAL_MACHINE
// "SOFTWARE\Velmora\Quorlan\IELogger", string values "File" (default "IELog.html"),
// "Lines" ("1000") and "Priority" ("5"); the numbers are the decimal prefix of the texts.
// The key is created when missing and every missing value is written back with its default.
struct InternalEventLogConfig {
    std::string file = "IELog.html";
    int lines = 1000;
    int priority = 5;
};
InternalEventLogConfig ReadInternalEventLogConfig();

// The log of a database folder as its server opens it: the configuration read (and its
// defaults written back), the file "File" in folder, the ring of "Lines" rows and the
// threshold "Priority". Null when the file cannot be opened or laid out: the folder then
// runs without a log.
std::unique_ptr<InternalEventLog> OpenInternalEventLog(const std::string& folder);
