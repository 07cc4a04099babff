#include "platform/msglink/frame_assembler.h"

#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

#include "platform/msglink/link.h"
#include "platform/msglink/nuvra.h"
#include "platform/msglink/settings.h"

namespace msglink {
namespace {

// Bodies up to this size go into the connection's own buffer, which is kept between frames.
constexpr size_t SMALL_FRAME = 64u << 10;
// A larger body's first mapping; it doubles (up to the frame's length) each time it fills.
constexpr size_t FIRST_MAPPING = 1u << 20;
// One read takes at most this much, so the total is passed by at most this per connection
// before the connection that passed it is ended.
constexpr size_t READ_STEP = 256u << 10;

std::atomic<u64> g_buffered{0};

size_t pageRounded(size_t n) {
    static const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    return (n + page - 1) / page * page;
}

}  // namespace

u64 BufferedBytes() {
    return g_buffered.load();
}

HRESULT FrameAssembler::grow() {
    const size_t full = pageRounded(length_);
    if (!mapped_) {
        const size_t size = full < FIRST_MAPPING ? full : FIRST_MAPPING;
        void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE,
                         MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (p == MAP_FAILED) return E_OUTOFMEMORY;
        mapped_ = static_cast<u8*>(p);
        mappedSize_ = size;
        return S_OK;
    }
    const size_t size = mappedSize_ * 2 < full ? mappedSize_ * 2 : full;
    void* p = ::mremap(mapped_, mappedSize_, size, MREMAP_MAYMOVE);
    if (p == MAP_FAILED) return E_OUTOFMEMORY;
    mapped_ = static_cast<u8*>(p);
    mappedSize_ = size;
    return S_OK;
}

HRESULT FrameAssembler::space(u8** p, size_t* n) {
    if (headerHave_ < 4) {
        *p = header_ + headerHave_;
        *n = 4 - headerHave_;
        return S_OK;
    }
    if (length_ <= SMALL_FRAME) {
        if (small_.size() < length_) small_.resize(length_);
    } else if (bodyHave_ == mappedSize_) {
        HRESULT hr = grow();
        if (FAILED(hr)) return hr;
    }
    // Never past the frame's end: a mapping is rounded up to whole pages, and bytes read
    // beyond the frame would belong to the next one.
    const size_t capacity = length_ <= SMALL_FRAME ? length_ : mappedSize_;
    const size_t room = (capacity < length_ ? capacity : length_) - bodyHave_;
    *p = body() + bodyHave_;
    *n = room < READ_STEP ? room : READ_STEP;
    return S_OK;
}

HRESULT FrameAssembler::arrived(size_t n) {
    if (headerHave_ < 4) {
        if (headerHave_ == 0) deadlineMs_ = NowMs() + DeadPeerLimitMs();
        headerHave_ += n;
        if (headerHave_ < 4) return S_OK;
        length_ =
            u32(header_[0]) | u32(header_[1]) << 8 | u32(header_[2]) << 16 | u32(header_[3]) << 24;
        HRESULT hr = checkLength(length_);
        if (FAILED(hr)) return hr;
        totalLimit_ = TotalBufferLimit();
        return S_OK;
    }
    bodyHave_ += n;
    counted_ += n;
    const u64 total = g_buffered.fetch_add(n) + n;
    if (total > totalLimit_) return NUVRA_E_OVERLIMIT;
    if (complete()) {
        // A whole frame is no longer an unfinished one: it leaves the count now, while its
        // receiver handles it.
        g_buffered.fetch_sub(counted_);
        counted_ = 0;
    }
    return S_OK;
}

HRESULT FrameAssembler::checkLength(u32 length) {
    if (length > FrameLimit()) return NUVRA_E_TOOBIG;
    if (length > ConnectionBufferLimit()) return NUVRA_E_OVERLIMIT;
    return S_OK;
}

HRESULT FrameAssembler::take(const u8* data, size_t n, size_t* used) {
    *used = 0;
    while (n > 0 && !complete()) {
        u8* p = nullptr;
        size_t room = 0;
        HRESULT hr = space(&p, &room);
        if (FAILED(hr)) return hr;
        const size_t k = room < n ? room : n;
        std::memcpy(p, data, k);
        data += k;
        n -= k;
        *used += k;
        hr = arrived(k);
        if (FAILED(hr)) return hr;
    }
    return S_OK;
}

HRESULT FrameAssembler::whole(const u8* data, size_t n, std::span<const u8>* frame) const {
    if (started() || n < 4) return S_FALSE;
    const u32 length = u32(data[0]) | u32(data[1]) << 8 | u32(data[2]) << 16 | u32(data[3]) << 24;
    if (n - 4 < length) return S_FALSE;
    HRESULT hr = checkLength(length);
    if (FAILED(hr)) return hr;
    // Its bytes count against the total as if they were unfinished, as when they arrive
    // one read at a time, so the total refuses the same frames either way. They are never
    // held as unfinished, so the count itself is only read.
    const u64 total = g_buffered.load(std::memory_order_relaxed) + length;
    if (total > TotalBufferLimit()) return NUVRA_E_OVERLIMIT;
    *frame = {data + 4, length};
    return S_OK;
}

void FrameAssembler::clear() {
    if (counted_) g_buffered.fetch_sub(counted_);
    counted_ = 0;
    if (mapped_) ::munmap(mapped_, mappedSize_);
    mapped_ = nullptr;
    mappedSize_ = 0;
    headerHave_ = 0;
    length_ = 0;
    bodyHave_ = 0;
    deadlineMs_ = -1;
}

}  // namespace msglink
