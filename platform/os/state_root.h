// The state root: everything the platform layer persists or shares between processes lives
// below it. $WENDRAX_ROOT, default /var/lib/wendrax.
#pragma once

#include <string>

namespace wxos {

// Read from the environment on every call, so tests can switch roots; a relative root is
// made absolute against the current folder.
std::string StateRoot();
// StateRoot() + "/" + relative, creating the missing folders of the result when create is set.
std::string StatePath(const std::string& relative, bool create = false);
// A name as one file name below the root: '%', '/', control bytes and a leading '.' become
// %XX, so no name can climb out of its folder or hide as a dot file.
std::string EscapeFileName(const std::string& name);

}  // namespace wxos
