#include "platform/os/state_root.h"

#include <cstdlib>
#include <filesystem>

namespace wxos {

std::string StateRoot() {
    const char* root = std::getenv("WENDRAX_ROOT");
    if (!root || !*root) return "/var/lib/wendrax";
    if (root[0] == '/') return root;
    // A relative root is taken from the current folder, once, here: the processes that
    // inherit it (services start in the root itself) must find the same folder.
    std::error_code ec;
    std::string path = std::filesystem::absolute(root, ec).lexically_normal().string();
    if (ec) return root;
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

std::string StatePath(const std::string& relative, bool create) {
    std::string path = StateRoot() + "/" + relative;
    if (create) {
        std::error_code ec;
        std::filesystem::create_directories(path, ec);
    }
    return path;
}

std::string EscapeFileName(const std::string& name) {
    static constexpr char HEX[] = "0123456789ABCDEF";
    std::string out;
    for (std::size_t i = 0; i < name.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(name[i]);
        if (c == '%' || c == '/' || c < 0x20 || c == 0x7F || (i == 0 && c == '.')) {
            out += '%';
            out += HEX[c >> 4];
            out += HEX[c & 15];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

}  // namespace wxos
