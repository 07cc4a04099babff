#include "platform/os/state_root.h"

#include <cstdlib>
#include <filesystem>

namespace wxos {

std::string StateRoot() {
    const char* root = std::getenv("WENDRAX_ROOT");
    if (root && *root) return root;
    return "/var/lib/wendrax";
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
