// The frame that is arriving on one connection: its 4-byte length, then its body.
//
// Memory of unfinished frames is bounded three ways:
// - per connection: a header that claims more than the connection limit ends the
//   connection at once (a frame is the only thing a connection buffers, so its claimed
//   length is what the connection would hold);
// - over all connections of the process: body bytes are counted as they arrive, and the
//   connection whose bytes take the count over the total limit is ended;
// - in time: a frame whose first byte came more than the dead-peer limit ago and which has
//   not completed ends its connection (the readers ask deadline()).
//
// Storage follows the bytes that really arrived, so four bytes claiming a huge frame
// allocate nothing large. Small frames use a buffer of the connection; larger ones a
// mapping of their own that grows without copying (mremap) and is unmapped when the frame
// is done with, so the memory of a closed or stalled connection goes back to the system
// and does not linger in the allocator's arenas.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "platform/os/wintypes.h"

namespace msglink {

class FrameAssembler {
public:
    FrameAssembler() = default;
    ~FrameAssembler() { clear(); }
    FrameAssembler(const FrameAssembler&) = delete;
    FrameAssembler& operator=(const FrameAssembler&) = delete;

    // Whether a byte of a frame has arrived and the frame is not yet handed on.
    bool started() const { return headerHave_ > 0; }
    // Whether the header is in and body bytes are still to come: the rest of the frame can
    // be read straight into space().
    bool awaitingBody() const { return headerHave_ == 4 && bodyHave_ < length_; }
    // Monotonic milliseconds by which the started frame must be complete; -1 when no frame
    // has started.
    i64 deadline() const { return started() ? deadlineMs_ : -1; }

    // Where the next read goes and how many bytes it may take (at least 1). E_OUTOFMEMORY
    // when the body's storage cannot grow.
    HRESULT space(u8** p, size_t* n);
    // Counts n bytes written at the last space(). NUVRA_E_TOOBIG for a header above the
    // frame limit, NUVRA_E_OVERLIMIT when a buffer limit is passed: the connection ends.
    HRESULT arrived(size_t n);

    // Copies what belongs to the frame of the n bytes at data (the rest of its header and
    // body) and counts it as arrived(); *used says how many bytes were taken.
    HRESULT take(const u8* data, size_t n, size_t* used);
    // Before any byte of a frame has arrived: when the n bytes at data begin with a whole
    // frame, checks it as arrived() would and sets *frame to its body in place (S_OK; the
    // frame takes 4 + frame->size() bytes); S_FALSE when they hold less than a frame.
    HRESULT whole(const u8* data, size_t n, std::span<const u8>* frame) const;

    bool complete() const { return headerHave_ == 4 && bodyHave_ == length_; }
    // The body of a complete frame; valid until clear().
    std::span<const u8> frame() const { return {body(), bodyHave_}; }

    // Forgets the frame (complete or not): its storage and its share of the total go back.
    void clear();

private:
    u8* body() const { return mapped_ ? mapped_ : const_cast<u8*>(small_.data()); }
    static HRESULT checkLength(u32 length);
    HRESULT grow();

    u8 header_[4] = {};
    size_t headerHave_ = 0;
    u32 length_ = 0;
    i64 deadlineMs_ = -1;
    u64 totalLimit_ = 0;  // read when the header completes
    size_t bodyHave_ = 0;
    size_t counted_ = 0;  // bytes of this frame in the process-wide count
    std::vector<u8> small_;
    u8* mapped_ = nullptr;
    size_t mappedSize_ = 0;
};

// Body bytes of unfinished frames in this process, over all connections.
u64 BufferedBytes();

}  // namespace msglink
