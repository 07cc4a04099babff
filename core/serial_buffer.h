// SerialBuffer: the growable byte buffer in which every request, reply and push is built and
// received.
//
// A handle holds one pointer to a SerialBufferBody, or null (an empty buffer: size 0, data
// null). Body and storage both come from the COM task allocator. Handles may share a body
// (copying a handle shares it; the networking layer does so); every mutating operation first
// makes the body private, so a change through one handle is never seen through another.
// Only the body's count is atomic: shared handles may be destroyed on different threads, but
// one buffer is used by one thread at a time.
//
// Growth: appending grows the storage to the new size plus the larger of a tenth of it and
// 128 bytes; reserving (the reserving constructor, Advance) grows it to exactly the size
// asked for. A failed allocation throws std::bad_alloc "bad allocation" and leaves the buffer
// as it was (storage, capacity, size and contents). Sizes are computed in 64 bits; a buffer
// never exceeds 4 GiB - 1 bytes.
#pragma once

#include <atomic>
#include <cstring>
#include <type_traits>

#include "platform/os/wintypes.h"

struct SerialBufferBody {
    std::atomic<i32> count{1};  // handles sharing this body
    u8* begin = nullptr;        // storage, null until the first growth
    u32 capacity = 0;           // bytes of the storage
    u8* end = nullptr;          // one past the last byte written

    u32 size() const { return static_cast<u32>(end - begin); }

    // A new empty body with count 1, from the task allocator.
    static SerialBufferBody* Create();
    // Frees the storage, then the body.
    static void Destroy(SerialBufferBody* body);

    // Fills this new body with a copy of other's contents; its storage is exactly that size.
    void Clone(const SerialBufferBody& other);
    // Grows the storage to exactly n bytes when it is smaller, keeping contents and size.
    void Reserve(u32 n);
    i32 AddRef() { return count.fetch_add(1, std::memory_order_relaxed) + 1; }
    // Returns the new count.
    i32 Release() { return count.fetch_sub(1, std::memory_order_acq_rel) - 1; }
    bool IsShared() const { return count.load(std::memory_order_acquire) > 1; }

    // Reallocates the storage to cap bytes (cap >= size); capacity changes only on success.
    void setCapacity(u32 cap);
};

class SerialBuffer {
public:
    SerialBuffer() = default;
    // A body whose storage is exactly initialCapacity bytes; size 0.
    explicit SerialBuffer(u32 initialCapacity);
    // Shares the other's body.
    SerialBuffer(const SerialBuffer& other) noexcept;
    SerialBuffer(SerialBuffer&& other) noexcept : body_(other.body_) { other.body_ = nullptr; }
    SerialBuffer& operator=(const SerialBuffer& other) noexcept;
    SerialBuffer& operator=(SerialBuffer&& other) noexcept;
    ~SerialBuffer() { releaseBody(); }

    // Appends n bytes at the end; n = 0 does nothing at all. p may point into this buffer.
    void Append(const void* p, u32 n);
    // Overwrites n bytes at offset (a field already appended: offset + n <= Size());
    // returns n. A range past the size throws std::out_of_range.
    u32 WriteAt(u32 offset, const void* p, u32 n);
    // Drops the last n bytes; more than Size() throws std::out_of_range.
    void Rewind(u32 n);
    // Reserves exactly Size() + n bytes and counts n more bytes as written, for the caller to
    // fill in place from Data() + the old size.
    void Advance(u32 n);
    // Empties the buffer; a private body keeps its storage for reuse.
    void Reset();

    u8* Data() const { return body_ ? body_->begin : nullptr; }
    u32 Size() const { return body_ ? body_->size() : 0; }
    u32 Capacity() const { return body_ ? body_->capacity : 0; }
    bool IsShared() const { return body_ && body_->IsShared(); }
    // Replaces a shared body by a private copy.
    void Detach();

    // Appends the little-endian bytes of a fixed-width value.
    template <class T>
    void AppendLE(T value) {
        static_assert(std::is_arithmetic_v<T> || std::is_enum_v<T>);
        Append(&value, sizeof(T));
    }

private:
    void makeReady();
    void releaseBody() noexcept;

    SerialBufferBody* body_ = nullptr;
};
