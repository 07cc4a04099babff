// The folder operations of the events store: searching its files by exact name pattern,
// renaming without replacing, atomic replacement and the folder sync.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/os/wintypes.h"

namespace ale {

struct FolderFile {
    std::string name;  // the name as it is on disk
    u32 size = 0;      // low 32 bits of the size
    u32 mtime = 0;     // last write, seconds since 1970-01-01 UTC (low 32 bits)
};

// The kinds of file the store names: "Ale" + 5 digits + ".ale" (record file), "Ale" +
// Idx/set/ack/flt/tmp + 5 digits + ".adx" (index file, type 1..5), "Ale" + digits + ".cor".
enum class FileKind { Record, Index, Corrupt };

struct ParsedName {
    FileKind kind;
    u16 type = 0;  // index files only: 1 Idx, 2 set, 3 ack, 4 flt, 5 tmp
    u32 number = 0;
};

// Parses a file name ignoring case; a name of none of the forms (a copy, a stray digit
// count) gives nothing. ".cor" names take any count of digits.
std::optional<ParsedName> ParseStoreName(const std::string& name);

// The regular files of dir whose names parse as kind, sorted ascending ignoring case (the
// order the master index's CRCs are computed in). Empty when dir cannot be read.
std::vector<FolderFile> FindStoreFiles(const std::string& dir, FileKind kind);

// The path of name in dir as it is on disk: name itself when it exists, else the first
// entry that equals it ignoring case (a folder copied from a system that ignores case),
// else name.
std::string ResolveName(const std::string& dir, const std::string& name);

// Renames from to to unless to exists; false (errno EEXIST) when it does.
bool RenameNoReplace(const std::string& from, const std::string& to);
// fsync of the folder itself, so renames and deletes in it survive a power failure.
bool SyncFolder(const std::string& dir);
// Writes bytes to path + ".tmp", syncs it, renames it over path and syncs the folder.
bool ReplaceFileAtomically(const std::string& dir, const std::string& name, const std::string& bytes);
// The whole file; nothing when it cannot be read.
std::optional<std::string> ReadWholeFile(const std::string& path);

}  // namespace ale
