/*
 * Keeps one Windows error number per thread and translates two ways: from an errno value to such a
 * number, and from a number to its message text. A failing call stores its code through
 * SetLastError, or through SetLastErrorFromErrno straight after a failed system call, and the same
 * thread reads it back with GetLastError. A successful call stores nothing by itself, so a code
 * stays in place until the next store. The text lookup takes its code as an argument and leaves
 * the stored one alone.
 */
#include "platform/os/last_error.h"

#include <cerrno>

namespace wxos {
namespace {

// Each thread starts at 0 and sees its own copy, so no lock is needed and a failure in one thread
// cannot replace the code another is about to read.
thread_local u32 t_lastError = 0;

// One row of the text table. Codes are unique in it, so the order of the rows does not affect a
// lookup.
struct MessageEntry {
    u32 code;
    const char* text;
};

// The texts of the codes the system reports; the wording is the original system's.
constexpr MessageEntry MESSAGES[] = {
    {0, "The operation completed successfully.\r\n"},
    {1, "Incorrect function.\r\n"},
    {2, "The system cannot find the file specified.\r\n"},
    {3, "The system cannot find the path specified.\r\n"},
    {4, "The system cannot open the file.\r\n"},
    {5, "Access is denied.\r\n"},
    {6, "The handle is invalid.\r\n"},
    {8, "Not enough storage is available to process this command.\r\n"},
    {11, "An attempt was made to load a program with an incorrect format.\r\n"},
    {14, "Not enough storage is available to complete this operation.\r\n"},
    {15, "The system cannot find the drive specified.\r\n"},
    {19, "The media is write protected.\r\n"},
    {31, "A device attached to the system is not functioning.\r\n"},
    {32, "The process cannot access the file because it is being used by another process.\r\n"},
    {33, "The process cannot access the file because another process has locked a portion of the file.\r\n"},
    {38, "Reached the end of the file.\r\n"},
    {39, "The disk is full.\r\n"},
    {80, "The file exists.\r\n"},
    {87, "The parameter is incorrect.\r\n"},
    {122, "The data area passed to a system call is too small.\r\n"},
    {126, "The specified module could not be found.\r\n"},
    {127, "The specified procedure could not be found.\r\n"},
    {183, "Cannot create a file when that file already exists.\r\n"},
    {234, "More data is available.\r\n"},
    {259, "No more data is available.\r\n"},
    {288, "Attempt to release mutex not owned by caller.\r\n"},
    {1009, "The configuration registry database is corrupt.\r\n"},
    {1018, "Illegal operation attempted on a registry key that has been marked for deletion.\r\n"},
    {1052, "The requested control is not valid for this service.\r\n"},
    {1053, "The service did not respond to the start or control request in a timely fashion.\r\n"},
    {1056, "An instance of the service is already running.\r\n"},
    {1058, "The service cannot be started, either because it is disabled or because it has no enabled devices associated with it.\r\n"},
    {1060, "The specified service does not exist as an installed service.\r\n"},
    {1061, "The service cannot accept control messages at this time.\r\n"},
    {1062, "The service has not been started.\r\n"},
    {1063, "The service process could not connect to the service controller.\r\n"},
    {1066, "The service has returned a service-specific error code.\r\n"},
    {1067, "The process terminated unexpectedly.\r\n"},
    {1072, "The specified service has been marked for deletion.\r\n"},
    {1073, "The specified service already exists.\r\n"},
    {1400, "Invalid window handle.\r\n"},
    {1410, "Class already exists.\r\n"},
    {1411, "Class does not exist.\r\n"},
    {1460, "This operation returned because the timeout period expired.\r\n"},
};

}  // namespace

u32 GetLastError() { return t_lastError; }
void SetLastError(u32 code) { t_lastError = code; }

// Several errno values share one result, so the mapping cannot be turned back: EACCES and EPERM
// both give ACCESS_DENIED.
u32 ErrnoToWinError(int err) {
    switch (err) {
        case 0: return winerr::SUCCESS;
        case ENOENT: return winerr::FILE_NOT_FOUND;
        case ENOTDIR: return winerr::PATH_NOT_FOUND;
        case EMFILE:
        case ENFILE: return winerr::TOO_MANY_OPEN_FILES;
        case EACCES:
        case EPERM: return winerr::ACCESS_DENIED;
        case EBADF: return winerr::INVALID_HANDLE;
        case ENOMEM: return winerr::NOT_ENOUGH_MEMORY;
        case EROFS: return winerr::WRITE_PROTECT;
        case EBUSY:
        case ETXTBSY: return winerr::SHARING_VIOLATION;
        // An exhausted quota counts as a full disk, since for the writer both mean there is no
        // room left.
        case ENOSPC:
        case EDQUOT: return winerr::HANDLE_DISK_FULL;
        case EEXIST: return winerr::FILE_EXISTS;
        case EINVAL: return winerr::INVALID_PARAMETER;
        case ETIMEDOUT: return winerr::TIMEOUT;
        // 31 has a row in MESSAGES, so an errno without a mapping can still be shown as a
        // sentence.
        default: return 31;
    }
}

// Call it before anything else that may change errno, even a close.
u32 SetLastErrorFromErrno() {
    u32 code = ErrnoToWinError(errno);
    SetLastError(code);
    return code;
}

// Linear search; text is assigned on a match and keeps its old content otherwise. Code 5 gives
// "Access is denied." with its line break, while 7 has no row and gives false.
bool FormatSystemMessage(u32 code, std::string& text) {
    for (const MessageEntry& e : MESSAGES) {
        if (e.code == code) {
            text = e.text;
            return true;
        }
    }
    return false;
}

}  // namespace wxos
