/*
 * Turns a message box into text output and an immediate answer. MessageBoxA prints caption and
 * text unescaped to standard error, then appends one escaped record to the log below the state
 * root. A log that cannot be opened or written is ignored, so the answer depends on the type flags
 * alone.
 */
#include "platform/os/message_box.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "platform/os/state_root.h"

namespace wxos {
namespace {

// Null gives an empty field. The backslash is doubled so that a real line feed and a typed
// backslash followed by n stay distinct. Bytes from 0x80 up pass unchanged.
std::string escapeLine(const char* s) {
    static constexpr char HEX[] = "0123456789ABCDEF";
    std::string out;
    for (; s && *s; ++s) {
        unsigned char c = static_cast<unsigned char>(*s);
        if (c == '\\') {
            out += "\\\\";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c < 0x20 || c == 0x7F) {
            out += "\\x";
            out += HEX[c >> 4];
            out += HEX[c & 15];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

void writeWhole(int fd, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        done += static_cast<std::size_t>(n);
    }
}

i32 declined(u32 type) {
    // The low four bits select the buttons; icon and mode flags lie above them. 0x34 (MB_YESNO
    // with a warning icon) masks to 4 and gives IDNO.
    switch (type & 0xF) {
        case MB_OK: return IDOK;
        case MB_ABORTRETRYIGNORE: return IDABORT;
        case MB_YESNO: return IDNO;
        default: return IDCANCEL;
    }
}

}  // namespace

std::string MessageBoxLogPath() { return StatePath("log") + "/messagebox.log"; }

i32 MessageBoxA(HWND, const char* text, const char* caption, u32 type) {
    std::string shown = std::string(caption ? caption : "") + ": " + (text ? text : "") + "\n";
    std::fputs(shown.c_str(), stderr);
    std::fflush(stderr);
    char flags[16];
    std::snprintf(flags, sizeof flags, "%08X", type);
    std::string record = std::to_string(::getpid()) + "\t" + flags + "\t" + escapeLine(caption) + "\t" +
                         escapeLine(text) + "\n";
    std::string path = StatePath("log", true) + "/messagebox.log";
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd >= 0) {
        writeWhole(fd, record);
        ::close(fd);
    }
    return declined(type);
}

}  // namespace wxos
