/*
 * Converts the values of one registry key to and from the text of its values file, working only on
 * strings in memory. FormatValues writes the header and then a line per value, sending names and
 * data through EscapeBytes. ParseValues goes the other way with parseType and UnescapeBytes, and
 * gives up at the first line that breaks the format. Escaped text holds no blank, so " :" can only
 * be a separator; the line splitting depends on that.
 */
#include "platform/os/registry_values.h"

#include "platform/os/nocase.h"

namespace wxos::registry {
namespace {

constexpr char HEX[] = "0123456789ABCDEF";

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

bool parseType(const std::string& text, u32& type) {
    // Ten digits are enough for 4294967295 and keep v far from overflowing u64; longer text is
    // refused even if it only has leading zeros.
    if (text.empty() || text.size() > 10) return false;
    u64 v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + static_cast<u64>(c - '0');
    }
    if (v > 0xFFFFFFFFull) return false;
    type = static_cast<u32>(v);
    return true;
}

}  // namespace

std::string EscapeBytes(const std::string& bytes) {
    std::string out;
    out.reserve(bytes.size());
    // The unsigned type matters: a negative char would make c >> 4 a negative index. Byte 0xE8
    // gives 14 and 8, so "%E8".
    for (unsigned char c : bytes) {
        if (c >= 0x21 && c <= 0x7E && c != '%') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += HEX[c >> 4];
            out += HEX[c & 15];
        }
    }
    return out;
}

bool UnescapeBytes(const std::string& text, std::string& bytes) {
    bytes.clear();
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c != '%') {
            if (static_cast<unsigned char>(c) < 0x21 || static_cast<unsigned char>(c) > 0x7E) return false;
            bytes += c;
            continue;
        }
        // Both digits must lie inside the text: "%0" has size 2, and 0 + 2 >= 2 refuses it.
        if (i + 2 >= text.size()) return false;
        int hi = hexDigit(text[i + 1]);
        int lo = hexDigit(text[i + 2]);
        if (hi < 0 || lo < 0) return false;
        bytes += static_cast<char>(hi * 16 + lo);
        i += 2;
    }
    return true;
}

std::string FormatValues(const std::vector<StoredValue>& values) {
    std::string out = VALUES_FILE_HEADER;
    out += '\n';
    for (const StoredValue& v : values) {
        out += std::to_string(v.type);
        out += " :";
        out += EscapeBytes(v.name);
        out += " :";
        out += EscapeBytes(v.data);
        out += '\n';
    }
    return out;
}

bool ParseValues(const std::string& text, std::vector<StoredValue>& values, std::string& error) {
    values.clear();
    std::size_t pos = 0;
    std::size_t lineNo = 0;
    while (pos < text.size()) {
        ++lineNo;
        std::size_t end = text.find('\n', pos);
        // A last line without its line feed counts as cut off, so the whole text is refused.
        if (end == std::string::npos) {
            error = "line " + std::to_string(lineNo) + ": no line feed at the end of the file";
            return false;
        }
        std::string line = text.substr(pos, end - pos);
        pos = end + 1;
        if (lineNo == 1) {
            if (line != VALUES_FILE_HEADER) {
                error = "line 1: not a registry values file";
                return false;
            }
            continue;
        }
        std::size_t s1 = line.find(" :");
        // Searching from s1 + 2 lets the name be empty: in "1 : :x" s1 is 1 and s2 is 3, a name of
        // length 0.
        std::size_t s2 = s1 == std::string::npos ? s1 : line.find(" :", s1 + 2);
        if (s2 == std::string::npos || line.find(' ', s2 + 2) != std::string::npos) {
            error = "line " + std::to_string(lineNo) + ": expected <type> :<name> :<data>";
            return false;
        }
        StoredValue v;
        if (!parseType(line.substr(0, s1), v.type)) {
            error = "line " + std::to_string(lineNo) + ": bad value type";
            return false;
        }
        if (!UnescapeBytes(line.substr(s1 + 2, s2 - s1 - 2), v.name) ||
            !UnescapeBytes(line.substr(s2 + 2), v.data)) {
            error = "line " + std::to_string(lineNo) + ": bad escape";
            return false;
        }
        // Names are compared as C strings below, so anything after a NUL would be ignored there.
        if (v.name.find('\0') != std::string::npos) {
            error = "line " + std::to_string(lineNo) + ": NUL in a value name";
            return false;
        }
        for (const StoredValue& other : values) {
            if (nocase::equal(other.name.c_str(), v.name.c_str())) {
                error = "line " + std::to_string(lineNo) + ": value \"" + v.name + "\" appears twice";
                return false;
            }
        }
        values.push_back(std::move(v));
    }
    if (lineNo == 0) {
        error = "empty file";
        return false;
    }
    return true;
}

}  // namespace wxos::registry
