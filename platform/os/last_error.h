// Thread-local last error in Windows error numbers, and their system message texts.
//
// The platform layer sets the code at the failing call (errno is clobbered too easily to be
// read later); callers that follow the original Windows contracts read it with GetLastError.
#pragma once

#include <string>

#include "platform/os/wintypes.h"

namespace wxos {

u32 GetLastError();
void SetLastError(u32 code);

// The Windows error number for an errno value (ENOENT -> 2, EACCES -> 5, ENOSPC -> 39, ...);
// unknown values map to 31 (ERROR_GEN_FAILURE).
u32 ErrnoToWinError(int err);
// SetLastError(ErrnoToWinError(errno)); returns the code.
u32 SetLastErrorFromErrno();

// The system's text for a Windows error number, as the system formats it (a sentence ending
// in a full stop and a line break). false when the code has no text.
bool FormatSystemMessage(u32 code, std::string& text);

}  // namespace wxos
