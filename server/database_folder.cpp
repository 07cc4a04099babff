#include "server/database_folder.h"

#include <filesystem>
#include <system_error>

namespace quorlan {

bool FolderToFileName(const std::u16string& folder, std::string& fileName) {
    fileName.clear();
    for (size_t i = 0; i < folder.size(); ++i) {
        char32_t c = folder[i];
        if (c == 0) return false;
        if (c >= 0xD800 && c <= 0xDBFF) {
            if (i + 1 >= folder.size()) return false;
            const char32_t low = folder[i + 1];
            if (low < 0xDC00 || low > 0xDFFF) return false;
            c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
            ++i;
        } else if (c >= 0xDC00 && c <= 0xDFFF) {
            return false;
        }
        if (c < 0x80) {
            fileName += static_cast<char>(c);
        } else if (c < 0x800) {
            fileName += static_cast<char>(0xC0 | (c >> 6));
            fileName += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            fileName += static_cast<char>(0xE0 | (c >> 12));
            fileName += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            fileName += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            fileName += static_cast<char>(0xF0 | (c >> 18));
            fileName += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            fileName += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            fileName += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return true;
}

bool CanonicalFolder(const std::string& fileName, std::string& key) {
    key.clear();
    if (fileName.empty() || fileName[0] != '/') return false;
    std::error_code ec;
    std::filesystem::path p = std::filesystem::weakly_canonical(std::filesystem::path(fileName), ec);
    if (ec) p = std::filesystem::path(fileName).lexically_normal();
    std::string s = p.lexically_normal().string();
    while (s.size() > 1 && s.back() == '/') s.pop_back();
    if (s.size() <= 1 || s[0] != '/') return false;
    key = std::move(s);
    return true;
}

}  // namespace quorlan
