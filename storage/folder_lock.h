// One process at a time owns a database folder.
//
// The owner holds an exclusive flock on "tdb.lock" in the folder for as long as the
// database is open; a read-only user holds a shared one, so readers may share a folder
// but never with a writer. The lock vanishes with the process, so a killed server never
// leaves the folder locked. flock locks belong to the open file, so a second open of the
// same folder inside one process is refused as well.
#pragma once

#include <string>

namespace quorlan {

class FolderLock {
public:
    static constexpr const char* FILE_NAME = "tdb.lock";

    FolderLock() = default;
    ~FolderLock() { release(); }
    FolderLock(const FolderLock&) = delete;
    FolderLock& operator=(const FolderLock&) = delete;

    // Takes the lock in folder. Writable: creates the lock file when needed and locks it
    // exclusively. Read-only: locks an existing lock file shared, and succeeds without a
    // lock when there is none (nothing has ever written the folder). False with a reason
    // in error() when another process holds a conflicting lock or the file cannot be had.
    bool acquire(const std::string& folder, bool readOnly);
    void release();
    bool held() const { return fd_ >= 0; }
    const std::string& error() const { return error_; }
    std::string path() const { return path_; }

private:
    int fd_ = -1;
    std::string path_;
    std::string error_;
};

}  // namespace quorlan
