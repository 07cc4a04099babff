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

}  // namespace wxos
