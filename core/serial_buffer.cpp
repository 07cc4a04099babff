/*
 * Implements a byte buffer whose storage is shared between handles and copied only when one of
 * them is about to change it. The writing methods make the body private first, grow it if needed
 * and move the end pointer last, so a failed allocation leaves the contents as they were. A
 * pointer obtained from Data() goes stale once the storage is reallocated or replaced by a private
 * copy.
 */
#include "core/serial_buffer.h"

#include <algorithm>
#include <new>
#include <stdexcept>

#include "core/task_alloc.h"
#include "platform/os/bad_alloc.h"

namespace {

constexpr u64 kMaxBuffer = 0xFFFFFFFFu;

// The capacity an append or patch that needs `need` bytes grows to.
u32 grownCapacity(u64 need) {
    if (need > kMaxBuffer) wxos::ThrowBadAlloc();
    // The spare room is at least 128 bytes: a need of 1000 gives 1128, a need of 5000 gives 5500.
    // Near the limit the min keeps the cast to u32 from wrapping.
    u64 cap = need + std::max<u64>(need / 10, 128);
    return static_cast<u32>(std::min(cap, kMaxBuffer));
}

[[noreturn]] void ThrowBadPosition() { throw std::out_of_range("invalid buffer position"); }

}  // namespace

SerialBufferBody* SerialBufferBody::Create() {
    void* mem = TaskAlloc(sizeof(SerialBufferBody));
    return new (mem) SerialBufferBody;
}

void SerialBufferBody::Destroy(SerialBufferBody* body) {
    TaskFree(body->begin);
    body->~SerialBufferBody();
    TaskFree(body);
}

void SerialBufferBody::Clone(const SerialBufferBody& other) {
    u32 n = other.size();
    if (n > 0) {
        begin = static_cast<u8*>(TaskAlloc(n));
        std::memcpy(begin, other.begin, n);
    }
    capacity = n;
    end = begin + n;
}

void SerialBufferBody::setCapacity(u32 cap) {
    // The size is taken first because end points into the old block once the storage has moved.
    // The members change only after the reallocation has succeeded.
    u32 n = size();
    u8* p = static_cast<u8*>(TaskRealloc(begin, cap));
    begin = p;
    end = p + n;
    capacity = cap;
}

void SerialBufferBody::Reserve(u32 n) {
    if (capacity < n) setCapacity(n);
}

SerialBuffer::SerialBuffer(u32 initialCapacity) : body_(SerialBufferBody::Create()) {
    try {
        body_->Reserve(initialCapacity);
    } catch (...) {
        SerialBufferBody::Destroy(body_);
        throw;
    }
}

SerialBuffer::SerialBuffer(const SerialBuffer& other) noexcept : body_(other.body_) {
    if (body_) body_->AddRef();
}

SerialBuffer& SerialBuffer::operator=(const SerialBuffer& other) noexcept {
    // Taking the new reference first keeps self-assignment from dropping the count to zero and
    // destroying the body.
    if (other.body_) other.body_->AddRef();
    releaseBody();
    body_ = other.body_;
    return *this;
}

SerialBuffer& SerialBuffer::operator=(SerialBuffer&& other) noexcept {
    if (this != &other) {
        releaseBody();
        body_ = other.body_;
        other.body_ = nullptr;
    }
    return *this;
}

void SerialBuffer::releaseBody() noexcept {
    if (body_ && body_->Release() == 0) SerialBufferBody::Destroy(body_);
    body_ = nullptr;
}

void SerialBuffer::Detach() {
    if (!body_ || !body_->IsShared()) return;
    // The copy is finished before the shared body is let go, so a failed allocation leaves this
    // handle where it was.
    SerialBufferBody* copy = SerialBufferBody::Create();
    try {
        copy->Clone(*body_);
    } catch (...) {
        SerialBufferBody::Destroy(copy);
        throw;
    }
    releaseBody();
    body_ = copy;
}

void SerialBuffer::makeReady() {
    if (!body_) {
        body_ = SerialBufferBody::Create();
    } else {
        Detach();
    }
}

void SerialBuffer::Append(const void* p, u32 n) {
    if (n == 0) return;
    makeReady();
    const u8* src = static_cast<const u8*>(p);
    u64 need = u64(body_->size()) + n;
    if (need > body_->capacity) {
        // A source inside our own storage moves with it.
        bool inside = body_->begin && src >= body_->begin && src < body_->end;
        // Kept as an offset, since the reallocation may free the block src points into.
        std::size_t offset = inside ? static_cast<std::size_t>(src - body_->begin) : 0;
        body_->setCapacity(grownCapacity(need));
        if (inside) src = body_->begin + offset;
    }
    std::memmove(body_->end, src, n);
    body_->end += n;
}

u32 SerialBuffer::WriteAt(u32 offset, const void* p, u32 n) {
    // The sum is 64-bit: offset 4294967295 with n = 2 would wrap to 1 in 32 bits and pass the
    // test.
    if (u64(offset) + n > Size()) ThrowBadPosition();
    if (n == 0) return 0;
    makeReady();
    std::memmove(body_->begin + offset, p, n);
    return n;
}

void SerialBuffer::Rewind(u32 n) {
    if (n > Size()) ThrowBadPosition();
    if (n == 0) return;
    Detach();
    body_->end -= n;
}

void SerialBuffer::Advance(u32 n) {
    makeReady();
    u64 need = u64(body_->size()) + n;
    if (need > kMaxBuffer) wxos::ThrowBadAlloc();
    body_->Reserve(static_cast<u32>(need));
    body_->end += n;
}

void SerialBuffer::Reset() {
    if (!body_ || body_->size() == 0) return;
    // Other handles may still read a shared body, so it is let go rather than emptied; the next
    // append starts a new one without storage.
    if (body_->IsShared()) {
        releaseBody();
    } else {
        body_->end = body_->begin;
    }
}
