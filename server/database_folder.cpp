/*
 * Turns a folder's UTF-16 name into a UTF-8 file name, and a file name into the key for its
 * folder.
 */
#include "server/database_folder.h"

#include <filesystem>
#include <system_error>

#include "platform/os/utf8.h"

namespace quorlan {

bool FolderToFileName(const std::u16string& folder, std::string& fileName) {
    // A NUL would cut the name short where the system reads it.
    if (folder.find(u'\0') != std::u16string::npos) {
        fileName.clear();
        return false;
    }
    return wxos::Utf16ToUtf8(folder, fileName);
}

bool CanonicalFolder(const std::string& fileName, std::string& key) {
    key.clear();
    if (fileName.empty() || fileName[0] != '/') return false;
    std::error_code ec;
    std::filesystem::path p = std::filesystem::weakly_canonical(std::filesystem::path(fileName), ec);
    // When the links cannot be resolved, the key rests on the spelling alone.
    if (ec) p = std::filesystem::path(fileName).lexically_normal();
    std::string s = p.lexically_normal().string();
    while (s.size() > 1 && s.back() == '/') s.pop_back();
    // Tested after resolving, since "/.." becomes the root only there; key is still empty then.
    if (s.size() <= 1 || s[0] != '/') return false;
    key = std::move(s);
    return true;
}

}  // namespace quorlan
