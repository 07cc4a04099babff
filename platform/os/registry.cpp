// The registry store over a folder tree under the state root (layout in registry.h).
//
// Every call takes the store's lock file for its whole duration: shared when it only reads,
// exclusive when it changes anything. The lock file is opened afresh by each call, so the
// flock also excludes threads of one process from each other. A values file is replaced
// whole (write ".values.tmp", fsync, rename, fsync the folder), so a reader that bypasses
// the lock still sees an old or a new file, never a torn one.
#include "platform/os/registry.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/os/debug_output.h"
#include "platform/os/last_error.h"
#include "platform/os/nocase.h"
#include "platform/os/registry_values.h"
#include "platform/os/state_root.h"

namespace wxos {

// A key with an empty path is the root key of its hive; its folder is made on first use.
struct RegKeyObject {
    std::string store;              // "<root>/registry"; empty for a predefined root
    std::string hive;               // folder of the root key
    // These are escaped names, ready to be joined into a disk path; decodeKeyName has to run
    // before one is compared with a caller's name or handed out.
    std::vector<std::string> path;  // folder names below the hive, as stored
    // The rights requested when the key was opened. The value and enumeration calls test their bit
    // here before they touch the store.
    u32 access = 0;
    // Set for the process-wide roots: RegCloseKey does not free them, and storeOf looks up their
    // store afresh.
    bool predefined = false;
};

namespace {

using registry::StoredValue;

// All three names start with a dot, which is how listSubKeys tells the store's own entries from
// sub-keys.
constexpr const char* VALUES_FILE = ".values";
constexpr const char* VALUES_TEMP = ".values.tmp";
constexpr const char* LOCK_FILE = ".lock";

// The registry calls return their error number as the result and do not set the thread's last
// error.
i32 errnoCode(int err) { return static_cast<i32>(ErrnoToWinError(err)); }

std::string currentStore() { return StateRoot() + "/registry"; }
// A predefined root follows the current state root, while an opened key stays with the store it
// was opened from.
std::string storeOf(const RegKeyObject* key) { return key->predefined ? currentStore() : key->store; }

// Store "/s/registry", hive "HKEY_LOCAL_MACHINE" and path {"Software", "App"} give
// "/s/registry/HKEY_LOCAL_MACHINE/Software/App"; an empty path gives the hive folder itself.
std::string keyFolder(const std::string& store, const std::string& hive,
                      const std::vector<std::string>& path) {
    std::string folder = store + "/" + hive;
    for (const std::string& part : path) folder += "/" + part;
    return folder;
}

// Folders the store did not make may hold anything: decode what is a valid escape.
std::string decodeKeyName(const std::string& folder) {
    std::string out;
    for (std::size_t i = 0; i < folder.size(); ++i) {
        auto hex = [](char c) {
            if (c >= '0' && c <= '9') return c - '0';
            if (c >= 'A' && c <= 'F') return c - 'A' + 10;
            if (c >= 'a' && c <= 'f') return c - 'a' + 10;
            return -1;
        };
        // Two more characters must follow the percent sign, and both must be hex digits. "a%2Fb"
        // becomes "a/b", while "100%" and "%zz" are kept as they are.
        if (folder[i] == '%' && i + 2 < folder.size() && hex(folder[i + 1]) >= 0 &&
            hex(folder[i + 2]) >= 0) {
            out += static_cast<char>(hex(folder[i + 1]) * 16 + hex(folder[i + 2]));
            i += 2;
        } else {
            out += folder[i];
        }
    }
    return out;
}

// Holds the store lock for one call.
class StoreLock {
public:
    // Failure is kept in error() and not thrown, so every user must test error() before touching
    // the store. The lock file is created even for a reader.
    StoreLock(const std::string& store, bool exclusive) {
        std::string lockPath = store + "/" + LOCK_FILE;
        fd_ = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        if (fd_ < 0 && errno == ENOENT) {
            // First use of this state root: make the store folder.
            std::error_code ec;
            std::filesystem::create_directories(store, ec);
            fd_ = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        }
        if (fd_ < 0) {
            error_ = errnoCode(errno);
            return;
        }
        // Blocks until the lock is granted; a signal that interrupts the wait only restarts it.
        while (::flock(fd_, exclusive ? LOCK_EX : LOCK_SH) != 0) {
            if (errno != EINTR) {
                error_ = errnoCode(errno);
                return;
            }
        }
    }
    ~StoreLock() {
        if (fd_ >= 0) ::close(fd_);  // closing drops the flock
    }
    // A copy would close the same descriptor a second time and drop the lock while the other
    // object still relies on it.
    StoreLock(const StoreLock&) = delete;
    StoreLock& operator=(const StoreLock&) = delete;
    i32 error() const { return error_; }

private:
    int fd_ = -1;
    i32 error_ = 0;
};

// stat follows symbolic links, and every stat failure, not just a missing path, counts as "no
// folder".
bool isFolder(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Sub-key folders of a key folder (names as stored), in name order ignoring case.
i32 listSubKeys(const std::string& folder, std::vector<std::string>& names) {
    names.clear();
    DIR* dir = ::opendir(folder.c_str());
    // A missing folder means the key was removed while a handle to it was still open. Callers
    // working on a root key translate this code, because a root's folder may simply not have been
    // made yet.
    if (!dir) return errno == ENOENT ? static_cast<i32>(winerr::KEY_DELETED) : errnoCode(errno);
    while (dirent* e = ::readdir(dir)) {
        if (e->d_name[0] == '.') continue;
        std::string name = e->d_name;
        // Some file systems do not report the entry type and give DT_UNKNOWN; only then is the
        // extra stat needed.
        if (e->d_type == DT_DIR || (e->d_type == DT_UNKNOWN && isFolder(folder + "/" + name)))
            names.push_back(name);
    }
    ::closedir(dir);
    // Sorting gives RegEnumKeyExA a repeatable index. The comparison of the raw names settles ties
    // between folders that differ only in case, so the order does not depend on readdir.
    std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
        int c = nocase::compare(decodeKeyName(a).c_str(), decodeKeyName(b).c_str());
        return c != 0 ? c < 0 : a < b;
    });
    return 0;
}

// The stored folder of the sub-key called name (ignoring case); "" when there is none.
i32 findSubKey(const std::string& folder, const std::string& name, std::string& found) {
    // A missing sub-key is not an error here: the result is 0 with found empty, so the caller must
    // test both. If "App" and "app" both exist on disk, "App" wins because it sorts first.
    found.clear();
    std::vector<std::string> names;
    if (i32 rc = listSubKeys(folder, names)) return rc;
    for (const std::string& n : names) {
        if (nocase::equal(decodeKeyName(n).c_str(), name.c_str())) {
            found = n;
            return 0;
        }
    }
    return 0;
}

// Splits "a\b\c"; false on an empty part.
bool splitPath(const char* subKey, std::vector<std::string>& parts) {
    parts.clear();
    // No path means the key itself, which is valid and yields no parts.
    if (!subKey || !*subKey) return true;
    std::string s = subKey;
    std::size_t start = 0;
    while (true) {
        std::size_t sep = s.find('\\', start);
        std::string part = s.substr(start, sep == std::string::npos ? std::string::npos : sep - start);
        // "a\b" gives two parts; a leading, trailing or doubled backslash produces an empty part
        // and is refused. The length is that of the name before escaping.
        if (part.empty() || part.size() > 255) return false;
        parts.push_back(part);
        if (sep == std::string::npos) return true;
        start = sep + 1;
    }
}

i32 readValues(const std::string& folder, std::vector<StoredValue>& values) {
    values.clear();
    std::string path = folder + "/" + VALUES_FILE;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno != ENOENT) return errnoCode(errno);
        // A key without a values file is simply a key without values, provided its folder exists.
        return isFolder(folder) ? 0 : static_cast<i32>(winerr::KEY_DELETED);
    }
    std::string text;
    char buf[65536];
    while (true) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            // Saved first, because close may change errno.
            int err = errno;
            ::close(fd);
            return errnoCode(err);
        }
        if (n == 0) break;
        text.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    std::string why;
    if (!registry::ParseValues(text, values, why)) {
        OutputDebugStringA(("registry: damaged values file " + path + ": " + why + "\n").c_str());
        // Values parsed before the damage was met are dropped. The error also makes RegSetValueExA
        // and RegDeleteValueA stop before writing, so a damaged file is not overwritten with a
        // partial list.
        values.clear();
        return static_cast<i32>(winerr::BADDB);
    }
    return 0;
}

// Continues after short writes. On false, errno still holds the reason for the caller to
// translate.
bool writeAll(int fd, const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// Syncing a file does not cover its entry in the folder. This makes a created, renamed or removed
// entry survive a crash as well.
i32 syncFolder(const std::string& folder) {
    int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return errnoCode(errno);
    int rc = ::fsync(fd);
    int err = errno;
    ::close(fd);
    return rc == 0 ? 0 : errnoCode(err);
}

// Replaces the values file atomically; an empty list removes it.
i32 writeValues(const std::string& folder, const std::vector<StoredValue>& values) {
    // Tested first so that a vanished key is reported as KEY_DELETED and not as the plain "file
    // not found" that open would give.
    if (!isFolder(folder)) return static_cast<i32>(winerr::KEY_DELETED);
    std::string path = folder + "/" + VALUES_FILE;
    // readValues treats a missing file as an empty list, so removing the file loses nothing.
    // ENOENT means it was already gone.
    if (values.empty()) {
        if (::unlink(path.c_str()) != 0 && errno != ENOENT) return errnoCode(errno);
        return syncFolder(folder);
    }
    std::string temp = folder + "/" + VALUES_TEMP;
    // A fixed temporary name is enough because callers hold the exclusive lock; O_TRUNC discards
    // what an interrupted write may have left behind.
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return errnoCode(errno);
    std::string text = registry::FormatValues(values);
    // The contents must reach the disk before the rename, or a crash could leave the final name on
    // an incomplete file.
    if (!writeAll(fd, text) || ::fsync(fd) != 0) {
        int err = errno;
        ::close(fd);
        ::unlink(temp.c_str());
        return errnoCode(err);
    }
    // close can still report a write error, so the rename happens only after it succeeds; until
    // then the old values file is untouched.
    if (::close(fd) != 0 || ::rename(temp.c_str(), path.c_str()) != 0) {
        int err = errno;
        ::unlink(temp.c_str());
        return errnoCode(err);
    }
    return syncFolder(folder);
}

// Null and "" both name the default value. The result points into the vector and is invalid once
// an element is added or removed.
StoredValue* findValue(std::vector<StoredValue>& values, const char* name) {
    const char* n = name ? name : "";
    for (StoredValue& v : values)
        if (nocase::equal(v.name.c_str(), n)) return &v;
    return nullptr;
}

bool isText(u32 type) { return type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ; }

// The bytes a reader gets: text values always end in NUL.
std::string reportedData(const StoredValue& v) {
    std::string data = v.data;
    // Only the returned copy is extended. Stored "abc" without a terminator is reported as 4
    // bytes, an empty text as 1; data already ending in NUL, and binary data, keep their length.
    if (isText(v.type) && (data.empty() || data.back() != '\0')) data += '\0';
    return data;
}

// Copies data out under the size contract of RegQueryValueExA.
i32 copyData(const StoredValue& v, u32* type, u8* data, u32* size) {
    // A null data pointer asks for the size alone. With data given and the buffer too small,
    // nothing is copied: for the 4 reported bytes of "abc" and *size 3, the caller gets type,
    // *size 4 and MORE_DATA.
    if (data && !size) return static_cast<i32>(winerr::INVALID_PARAMETER);
    std::string bytes = reportedData(v);
    if (type) *type = v.type;
    if (!size) return 0;
    u32 needed = static_cast<u32>(bytes.size());
    if (data && *size < needed) {
        *size = needed;
        return static_cast<i32>(winerr::MORE_DATA);
    }
    if (data) std::memcpy(data, bytes.data(), needed);
    *size = needed;
    return 0;
}

RegKeyObject* makeRoot(const char* hive) {
    auto* root = new RegKeyObject;  // never freed: valid for the whole process
    root->hive = hive;
    root->access = KEY_ALL_ACCESS;
    root->predefined = true;
    return root;
}

// Opens or creates the key path below key. The caller holds the lock (exclusive to create).
i32 openPath(HKEY key, const char* subKey, u32 access, bool create, HKEY* result, u32* disposition) {
    if (!result) return static_cast<i32>(winerr::INVALID_PARAMETER);
    *result = nullptr;
    if (!key) return static_cast<i32>(winerr::INVALID_HANDLE);
    std::vector<std::string> parts;
    if (!splitPath(subKey, parts)) return static_cast<i32>(winerr::INVALID_PARAMETER);
    std::string store = storeOf(key);
    std::vector<std::string> path = key->path;
    std::string folder = keyFolder(store, key->hive, path);
    if (key->path.empty()) {
        // Makes just the hive folder; its parent exists already because taking the lock created
        // it. EEXIST is the normal case after first use.
        if (create && ::mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST) return errnoCode(errno);
        // A root whose folder was not made yet can still be opened itself, but a sub-key below it
        // cannot exist, hence "not found" and not "deleted".
        if (!create && !isFolder(folder) && !parts.empty()) return static_cast<i32>(winerr::FILE_NOT_FOUND);
    } else if (!isFolder(folder)) {
        return static_cast<i32>(winerr::KEY_DELETED);
    }
    bool created = false;
    for (const std::string& part : parts) {
        std::string found;
        // Existing folders are matched ignoring case, and the spelling found on disk goes into the
        // new handle's path, not the caller's.
        if (i32 rc = findSubKey(folder, part, found)) return rc;
        if (found.empty()) {
            if (!create) return static_cast<i32>(winerr::FILE_NOT_FOUND);
            // The parent given by the caller must allow creating; keys made along the way
            // are ours.
            if (!created && !(key->access & KEY_CREATE_SUB_KEY)) return static_cast<i32>(winerr::ACCESS_DENIED);
            found = EscapeFileName(part);
            std::string made = folder + "/" + found;
            if (::mkdir(made.c_str(), 0755) != 0) {
                // Escaping can lengthen a part that passed the length test in splitPath, so the
                // file system may still refuse it; to the caller that is a bad name.
                if (errno == ENAMETOOLONG) return static_cast<i32>(winerr::INVALID_PARAMETER);
                return errnoCode(errno);
            }
            // Syncs the parent, which holds the new entry, before going one level deeper.
            if (i32 rc = syncFolder(folder)) return rc;
            created = true;
        }
        path.push_back(found);
        folder += "/" + found;
    }
    auto* opened = new RegKeyObject;
    // The handle records the store it was found in, so it no longer depends on the predefined root
    // it may have come from. RegCloseKey frees it.
    opened->store = store;
    opened->hive = key->hive;
    opened->path = std::move(path);
    opened->access = access;
    *result = opened;
    if (disposition) *disposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
    return 0;
}

// Removes a key folder with everything below it. The caller holds the exclusive lock.
i32 removeTree(const std::string& folder, bool removeSelf) {
    std::vector<std::string> subKeys;
    if (i32 rc = listSubKeys(folder, subKeys)) return rc;
    // Sub-keys go first, since rmdir needs an empty folder. The first failure ends the walk, and
    // keys removed up to then stay removed.
    for (const std::string& sub : subKeys)
        if (i32 rc = removeTree(folder + "/" + sub, true)) return rc;
    for (const char* own : {VALUES_FILE, VALUES_TEMP})
        if (::unlink((folder + "/" + own).c_str()) != 0 && errno != ENOENT) return errnoCode(errno);
    // Without removeSelf the key is emptied but its folder stays. A file the store does not know
    // keeps the folder non-empty and makes rmdir fail.
    if (removeSelf && ::rmdir(folder.c_str()) != 0) return errnoCode(errno);
    return 0;
}

// The values of an open key, read under the store's shared lock.
i32 readKeyValues(HKEY key, std::vector<StoredValue>& values) {
    // The store is resolved once so that the lock and the folder belong to the same tree. The lock
    // ends on return, so the caller works on a snapshot.
    std::string store = storeOf(key);
    StoreLock lock(store, false);
    if (lock.error()) return lock.error();
    return readValues(keyFolder(store, key->hive, key->path), values);
}

}  // namespace

HKEY HkeyLocalMachine() {
    // A function-local static is initialised once even when several threads call at the same time,
    // so all callers get the same handle.
    static RegKeyObject* root = makeRoot("HKEY_LOCAL_MACHINE");
    return root;
}
HKEY HkeyCurrentUser() {
    static RegKeyObject* root = makeRoot("HKEY_CURRENT_USER");
    return root;
}

i32 RegOpenKeyExA(HKEY key, const char* subKey, u32, u32 access, HKEY* result) {
    if (result) *result = nullptr;
    if (!key) return static_cast<i32>(winerr::INVALID_HANDLE);
    StoreLock lock(storeOf(key), false);
    if (lock.error()) return lock.error();
    return openPath(key, subKey, access, false, result, nullptr);
}

i32 RegCreateKeyExA(HKEY key, const char* subKey, u32, u32 access, HKEY* result, u32* disposition) {
    if (result) *result = nullptr;
    if (!key) return static_cast<i32>(winerr::INVALID_HANDLE);
    // Exclusive even if the key turns out to exist: the search and the mkdir must be one step, or
    // two processes could create the same key in different spellings.
    StoreLock lock(storeOf(key), true);
    if (lock.error()) return lock.error();
    return openPath(key, subKey, access, true, result, disposition);
}

// Builds a handle without touching the disk, so a store that does not exist shows up only in later
// calls. It is not marked predefined: it keeps its own store, and the caller must close it.
i32 RegOpenRootOfStateRoot(const char* stateRoot, HKEY predefined, HKEY* result) {
    if (result) *result = nullptr;
    if (!stateRoot || !*stateRoot || !result) return static_cast<i32>(winerr::INVALID_PARAMETER);
    if (!predefined || !predefined->predefined) return static_cast<i32>(winerr::INVALID_HANDLE);
    auto* root = new RegKeyObject;
    root->store = std::string(stateRoot) + "/registry";
    // Only the hive name is taken from the predefined root.
    root->hive = predefined->hive;
    root->access = KEY_ALL_ACCESS;
    *result = root;
    return 0;
}

i32 RegOpenKeyA(HKEY key, const char* subKey, HKEY* result) {
    return RegOpenKeyExA(key, subKey, 0, KEY_ALL_ACCESS, result);
}

i32 RegCreateKeyA(HKEY key, const char* subKey, HKEY* result) {
    return RegCreateKeyExA(key, subKey, 0, KEY_ALL_ACCESS, result, nullptr);
}

i32 RegCloseKey(HKEY key) {
    if (!key) return static_cast<i32>(winerr::INVALID_HANDLE);
    // Closing a predefined root succeeds without effect; any other handle must not be used
    // afterwards.
    if (!key->predefined) delete key;
    return 0;
}

i32 RegQueryValueExA(HKEY key, const char* valueName, u32*, u32* type, u8* data, u32* size) {
    if (!key) return static_cast<i32>(winerr::INVALID_HANDLE);
    if (!(key->access & KEY_QUERY_VALUE)) return static_cast<i32>(winerr::ACCESS_DENIED);
    std::vector<StoredValue> values;
    i32 rc = readKeyValues(key, values);
    // A root whose folder was never made has no values yet, so the answer is "not found" and not
    // "deleted".
    if (rc == static_cast<i32>(winerr::KEY_DELETED) && key->path.empty()) rc = static_cast<i32>(winerr::FILE_NOT_FOUND);
    if (rc) return rc;
    const StoredValue* v = findValue(values, valueName);
    if (!v) return static_cast<i32>(winerr::FILE_NOT_FOUND);
    return copyData(*v, type, data, size);
}

i32 RegSetValueExA(HKEY key, const char* valueName, u32, u32 type, const u8* data, u32 size) {
    if (!key) return static_cast<i32>(winerr::INVALID_HANDLE);
    // Null data with size 0 is accepted and stores an empty value.
    if (!data && size) return static_cast<i32>(winerr::INVALID_PARAMETER);
    if (!(key->access & KEY_SET_VALUE)) return static_cast<i32>(winerr::ACCESS_DENIED);
    std::string store = storeOf(key);
    // The whole list is read, changed and written back under one exclusive lock; with a shared
    // lock for the read, two writers could each lose the other's value.
    StoreLock lock(store, true);
    if (lock.error()) return lock.error();
    std::string folder = keyFolder(store, key->hive, key->path);
    // Only a root's folder is made on demand; a missing folder of a deeper key is reported by
    // readValues as a deleted key.
    if (key->path.empty() && ::mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST) return errnoCode(errno);
    std::vector<StoredValue> values;
    if (i32 rc = readValues(folder, values)) return rc;
    std::string bytes(reinterpret_cast<const char*>(data), data ? size : 0);
    // A match ignoring case keeps the stored spelling and its place in the list; only type and
    // data change. A new value goes to the end.
    if (StoredValue* v = findValue(values, valueName)) {
        v->type = type;
        v->data = std::move(bytes);
    } else {
        values.push_back(StoredValue{type, valueName ? valueName : "", std::move(bytes)});
    }
    return writeValues(folder, values);
}

i32 RegDeleteValueA(HKEY key, const char* valueName) {
    if (!key) return static_cast<i32>(winerr::INVALID_HANDLE);
    if (!(key->access & KEY_SET_VALUE)) return static_cast<i32>(winerr::ACCESS_DENIED);
    std::string store = storeOf(key);
    StoreLock lock(store, true);
    if (lock.error()) return lock.error();
    std::string folder = keyFolder(store, key->hive, key->path);
    std::vector<StoredValue> values;
    i32 rc = readValues(folder, values);
    if (rc == static_cast<i32>(winerr::KEY_DELETED) && key->path.empty()) rc = static_cast<i32>(winerr::FILE_NOT_FOUND);
    if (rc) return rc;
    StoredValue* v = findValue(values, valueName);
    if (!v) return static_cast<i32>(winerr::FILE_NOT_FOUND);
    // The pointer difference is the index within the vector. Erasing the last remaining value
    // leaves an empty list, which makes writeValues remove the file.
    values.erase(values.begin() + (v - values.data()));
    return writeValues(folder, values);
}

i32 RegDeleteKeyA(HKEY key, const char* subKey) {
    if (!key) return static_cast<i32>(winerr::INVALID_HANDLE);
    if (!subKey || !*subKey) return static_cast<i32>(winerr::INVALID_PARAMETER);
    StoreLock lock(storeOf(key), true);
    if (lock.error()) return lock.error();
    HKEY target = nullptr;
    // Uses openPath and not RegOpenKeyExA, because the latter would open the lock file again and
    // wait forever for the exclusive lock this call already holds.
    if (i32 rc = openPath(key, subKey, KEY_ALL_ACCESS, false, &target, nullptr)) return rc;
    std::string folder = keyFolder(target->store, target->hive, target->path);
    // The folder path was copied out before, as closing frees the target.
    RegCloseKey(target);
    std::vector<std::string> subKeys;
    if (i32 rc = listSubKeys(folder, subKeys)) return rc;
    // A key that still has sub-keys is refused here; RegDeleteTreeA removes them too.
    if (!subKeys.empty()) return static_cast<i32>(winerr::ACCESS_DENIED);
    if (i32 rc = removeTree(folder, true)) return rc;
    // The removed entry belonged to the parent folder, so that is the one to sync.
    return syncFolder(folder.substr(0, folder.rfind('/')));
}

i32 RegDeleteTreeA(HKEY key, const char* subKey) {
    if (!key) return static_cast<i32>(winerr::INVALID_HANDLE);
    StoreLock lock(storeOf(key), true);
    if (lock.error()) return lock.error();
    HKEY target = nullptr;
    if (i32 rc = openPath(key, subKey, KEY_ALL_ACCESS, false, &target, nullptr)) return rc;
    std::string folder = keyFolder(target->store, target->hive, target->path);
    // Without a sub-key name the given key is only emptied and stays open for use; with one, the
    // named key goes too and its parent must be synced.
    bool self = subKey && *subKey;
    RegCloseKey(target);
    if (!isFolder(folder)) return 0;  // an empty predefined root
    if (i32 rc = removeTree(folder, self)) return rc;
    return syncFolder(self ? folder.substr(0, folder.rfind('/')) : folder);
}

i32 RegEnumKeyExA(HKEY key, u32 index, char* name, u32* nameSize) {
    if (!key) return static_cast<i32>(winerr::INVALID_HANDLE);
    if (!name || !nameSize) return static_cast<i32>(winerr::INVALID_PARAMETER);
    if (!(key->access & KEY_ENUMERATE_SUB_KEYS)) return static_cast<i32>(winerr::ACCESS_DENIED);
    std::string store = storeOf(key);
    StoreLock lock(store, false);
    if (lock.error()) return lock.error();
    std::vector<std::string> names;
    // Lists and sorts afresh on each call, so an index is stable only while no sub-key is added or
    // removed; deleting index 0 moves the next key there.
    i32 rc = listSubKeys(keyFolder(store, key->hive, key->path), names);
    if (rc == static_cast<i32>(winerr::KEY_DELETED) && key->path.empty()) rc = 0;
    if (rc) return rc;
    if (index >= names.size()) return static_cast<i32>(winerr::NO_MORE_ITEMS);
    std::string n = decodeKeyName(names[index]);
    // The size passed in must include the terminator, the size handed back does not. "Soft" needs
    // *nameSize of at least 5 and returns 4, also with MORE_DATA, so a retry must add one.
    if (*nameSize < n.size() + 1) {
        *nameSize = static_cast<u32>(n.size());
        return static_cast<i32>(winerr::MORE_DATA);
    }
    std::memcpy(name, n.c_str(), n.size() + 1);
    *nameSize = static_cast<u32>(n.size());
    return 0;
}

i32 RegEnumValueA(HKEY key, u32 index, char* name, u32* nameSize, u32* type, u8* data, u32* dataSize) {
    if (!key) return static_cast<i32>(winerr::INVALID_HANDLE);
    if (!name || !nameSize) return static_cast<i32>(winerr::INVALID_PARAMETER);
    if (!(key->access & KEY_QUERY_VALUE)) return static_cast<i32>(winerr::ACCESS_DENIED);
    std::vector<StoredValue> values;
    i32 rc = readKeyValues(key, values);
    // A root not yet made on disk enumerates as empty, which ends in NO_MORE_ITEMS.
    if (rc == static_cast<i32>(winerr::KEY_DELETED) && key->path.empty()) rc = 0;
    if (rc) return rc;
    if (index >= values.size()) return static_cast<i32>(winerr::NO_MORE_ITEMS);
    const StoredValue& v = values[index];
    if (*nameSize < v.name.size() + 1) {
        *nameSize = static_cast<u32>(v.name.size());
        return static_cast<i32>(winerr::MORE_DATA);
    }
    // The data is copied before the name, so when its buffer is too small the name and *nameSize
    // remain unchanged while type and *dataSize are already set.
    if (i32 copied = copyData(v, type, data, dataSize)) return copied;
    std::memcpy(name, v.name.c_str(), v.name.size() + 1);
    *nameSize = static_cast<u32>(v.name.size());
    return 0;
}

}  // namespace wxos
