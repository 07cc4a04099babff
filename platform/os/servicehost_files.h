// File helpers of the service host's platform pieces: lock tests on files, atomic
// replacement and the escaping of object names into file names.
#pragma once

#include <string>

namespace wxos::svchost {

// Opens (creating, mode 0600) and write-locks byte 0 of the file with an open-file lock;
// the descriptor, or -1 when another holder has it (errno EAGAIN) or on failure.
int TakeFileLock(const std::string& path);
// Whether some process holds the lock of TakeFileLock, without taking it.
bool FileLockHeld(const std::string& path);
// Writes the whole text to path.tmp and renames it over path.
bool ReplaceFile(const std::string& path, const std::string& text);
bool ReadWholeFile(const std::string& path, std::string& text);
// ASCII lower case, with '/', '%', control bytes and a leading '.' as %XX.
std::string FileNameOf(const std::string& name);

}  // namespace wxos::svchost
