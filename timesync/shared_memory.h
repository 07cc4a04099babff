// nuvra::SharedMemory: a small named memory area shared by every process of the state root.
//
// The area is the file <state root>/clock/<name> (the name without a "Global\" or "Local\"
// prefix, escaped as one file name), mapped MAP_SHARED. Whoever attaches first creates it
// (mode 0644: only its owner, the time service's account, may write it) and sizes it with
// ftruncate, which the kernel fills with zeros, so a second process attaching at the same
// moment sees zeros or the first writer's bytes, never garbage, and never maps past the
// end of a short file. A process that may not write the file attaches read-only.
//
// Every attached process maps the area read-only. Writing needs the writer role: an OFD
// write lock on the file, held by at most one open file in all processes (the time client)
// and dropped by the kernel when its holder dies, however it dies. WriterActive() tells any
// reader whether a writer holds it right now.
#pragma once

#include <atomic>
#include <mutex>
#include <string>

#include "platform/os/wintypes.h"

namespace nuvra {

class SharedMemory {
public:
    // The Windows error code of what failed.
    struct SharedMemoryError {
        u32 code;
    };

    // Attaches (creating when needed) the area of size bytes; throws SharedMemoryError.
    SharedMemory(u32 size, const char* name);
    ~SharedMemory() { Close(); }
    SharedMemory(const SharedMemory&) = delete;
    SharedMemory& operator=(const SharedMemory&) = delete;

    // Unmaps every view and closes the files; drops the writer role.
    void Close();
    // The read-only view.
    const u8* Data() const { return view_; }
    u32 Size() const { return size_; }
    const std::string& path() const { return path_; }

    // Serialises the first sizing of the area between processes (an exclusive flock).
    void Lock();
    void Unlock();

    // Takes the writer role: false when another open file holds it or the file cannot be
    // opened for writing. Taking it twice is true and does nothing more.
    bool TakeWriterRole();
    void DropWriterRole();
    // The writable view while this object holds the writer role, else null. Any thread may
    // ask at any time; a view once handed out stays mapped until Close.
    u8* WriterView() const { return writer_.load(std::memory_order_acquire); }
    // Whether any process (this one included) holds the writer role.
    bool WriterActive() const;

    // The file of an area name below the current state root.
    static std::string PathOf(const char* name);

private:
    u32 size_ = 0;
    std::string path_;
    int fd_ = -1;          // the mapping's file, read-only or read-write
    u8* view_ = nullptr;   // PROT_READ
    std::mutex roleLock_;             // taking and dropping the role
    int writerFd_ = -1;               // holds the OFD write lock while the role is held
    u8* writerMap_ = nullptr;         // PROT_READ | PROT_WRITE, from the first take to Close
    std::atomic<u8*> writer_{nullptr};  // writerMap_ while the role is held
};

}  // namespace nuvra
