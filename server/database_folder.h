// The database folder a client names, as a file name and as the key of the open databases.
#pragma once

#include <string>

namespace quorlan {

// UTF-16 to UTF-8 without loss; false for a text that is not valid UTF-16 (a lone
// surrogate) or holds a zero unit.
bool FolderToFileName(const std::u16string& folder, std::string& fileName);

// The key under which a folder is open: the absolute path with ".", ".." and repeated or
// trailing separators resolved and the symbolic links of its existing part followed, so
// every spelling of one folder gives one key. false for a relative path and for the root.
bool CanonicalFolder(const std::string& fileName, std::string& key);

}  // namespace quorlan
