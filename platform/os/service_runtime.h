// What the service manager's caller side and the service-side dispatcher share: the
// run-time folder of a service, its status file, its run lock and its start arguments
// (formats in service_manager.h). Internal to the platform layer.
#pragma once

#include <string>
#include <vector>

#include "platform/os/service_manager.h"

namespace wxos::svc {

// <root>/services/<name in lower case, escaped>, made when create is set.
std::string RuntimeFolder(const std::string& root, const std::string& name, bool create);

// The status file. false when missing (status untouched) or damaged (error says which).
bool ReadStatus(const std::string& folder, SERVICE_STATUS& status, i32& pid, bool& damaged);
// Replaces it atomically; 0 or a Windows error number.
u32 WriteStatus(const std::string& folder, const SERVICE_STATUS& status, i32 pid);

// Whether some process holds the service's run lock, tested without taking it.
bool RunLockHeld(const std::string& folder);
// Takes the run lock without waiting; the descriptor (to keep open for the process life)
// or -1 when another process holds it (errno EAGAIN) or on failure.
int TakeRunLock(const std::string& folder);

// start.args: "wendrax-service-args 1\n" then one escaped argument per line.
u32 WriteStartArgs(const std::string& folder, const std::vector<std::string>& args);
// Reads and removes it; a missing or damaged file gives no arguments.
std::vector<std::string> TakeStartArgs(const std::string& folder);

// A name the manager accepts: 1 to 256 bytes, no '/', backslash or control bytes.
bool ValidServiceName(const char* name);

std::string ControlSocketPath(const std::string& folder);

// The service's key under HKEY_LOCAL_MACHINE\SYSTEM\CurrentControlSet\Services in the store
// of root, in the spelling stored ("" when not installed).
std::string InstalledName(const std::string& root, const std::string& name);
// A DWORD of the record (fallback when missing).
u32 RecordDword(const std::string& root, const std::string& name, const char* value, u32 fallback);
// Removes the record and the run-time folder (the service must not run).
void RemoveRecord(const std::string& root, const std::string& name);

// Held around every look at a record that decides whether to install or remove it, in every
// process of the state root. Without it, a process that found a record marked for deletion
// and its service stopped could remove, a moment later, the record another process has
// installed under the same name since.
class RecordsLock {
public:
    explicit RecordsLock(const std::string& root);
    ~RecordsLock();
    RecordsLock(const RecordsLock&) = delete;
    RecordsLock& operator=(const RecordsLock&) = delete;

private:
    int fd_ = -1;
};

// A record marked for deletion whose service no longer runs goes now; true when it went.
// The caller holds the RecordsLock.
bool RemoveIfMarkedAndStopped(const std::string& root, const std::string& name);

// Writes all bytes / reads exactly n bytes, waiting at most timeoutMs for each step.
bool SendAll(int fd, const void* data, std::size_t n, int timeoutMs);
bool ReceiveAll(int fd, void* data, std::size_t n, int timeoutMs);

}  // namespace wxos::svc
