// The state root: everything the platform layer persists or shares between processes lives
// below it. $WENDRAX_ROOT, default /var/lib/wendrax.
#pragma once

#include <string>

namespace wxos {

// Read from the environment on every call, so tests can switch roots.
std::string StateRoot();
// StateRoot() + "/" + relative, creating the missing folders of the result when create is set.
std::string StatePath(const std::string& relative, bool create = false);

}  // namespace wxos
