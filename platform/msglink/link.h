// One TCP connection carrying frames: u32 little-endian length N, then N bytes.
//
// A Link is shared (std::shared_ptr): its socket is closed only when the last holder lets
// go, so a sender that still holds it after the connection ended writes to a shut-down
// socket and fails, never to a descriptor that the process reused.
//
// Reading happens in one of two ways. startReader() runs a thread of the layer that reads
// frame after frame, calls onFrame for each and onGone exactly once when the connection
// ends (the reader thread keeps the Link alive until then). Without a reader, receive()
// waits for one frame at a time, keeping a partly arrived frame for the next call.
//
// A header above the frame limit, a peer that closes in the middle of a frame, a frame that
// takes longer than the dead-peer limit to arrive once begun, and unfinished frames above a
// buffer limit end the connection; storage follows the bytes that really arrive (see
// frame_assembler.h).
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "platform/msglink/frame_assembler.h"

#include "platform/os/wintypes.h"

namespace msglink {

using Bytes = std::vector<u8>;

class Link : public std::enable_shared_from_this<Link> {
public:
    // A whole frame; its bytes are valid until the handler returns.
    using FrameHandler = std::function<void(std::span<const u8> frame)>;
    using GoneHandler = std::function<void(HRESULT why)>;
    // Runs first on the reader thread; false ends the connection before anything is read.
    using StartHandler = std::function<bool()>;

    // Takes over a connected socket.
    static std::shared_ptr<Link> adopt(int fd);
    // Connects to addr:port within timeoutMs; NUVRA_E_CONNECT when refused or too slow.
    static HRESULT connect(in_addr addr, u16 port, i32 timeoutMs, std::shared_ptr<Link>* out);

    ~Link();
    Link(const Link&) = delete;
    Link& operator=(const Link&) = delete;

    // Starts the reader thread. Call at most once; receive() is then refused. onGone comes
    // exactly once, after the last onFrame has returned (also when onStart refused).
    void startReader(FrameHandler onFrame, GoneHandler onGone, StartHandler onStart = {});

    // Writes one whole frame. timeoutMs -1 means no time-out of the caller's own; every
    // send is bounded by the dead-peer limit, which cuts the connection off. A caller's
    // time-out that passes before any byte of the frame left keeps the connection
    // (NUVRA_E_TIMEOUT); once part of a frame is written the connection is cut off, since
    // the stream could not be resumed. Thread-safe.
    HRESULT send(const u8* data, size_t size, i32 timeoutMs);

    // Writes one whole frame without waiting for the peer: what the socket does not take at
    // once waits in the connection's outgoing queue, which a writer thread of the layer
    // drains (it runs while something waits and ends when the queue is empty). Frames
    // leave whole and in the order they were handed over, by send() and post() alike. A
    // peer that does not take the frame at the head of the queue within the dead-peer
    // limit is cut off, and so is one whose waiting bytes would pass the outgoing limit
    // (settings.h; a frame always fits an empty queue), at once with NUVRA_E_OVERLIMIT.
    // Cutting off closes the connection and drops what waited; the reader sees the end.
    // S_OK means the frame went or waits. Thread-safe.
    HRESULT post(const u8* data, size_t size);
    // Bytes waiting in the outgoing queue.
    u64 waitingBytes();

    // Waits up to timeoutMs (-1 without limit) for the next frame. NUVRA_E_TIMEOUT keeps
    // the connection and what arrived of the frame; NUVRA_E_CLOSED, NUVRA_E_TRUNCATED,
    // NUVRA_E_TOOBIG, NUVRA_E_OVERLIMIT and NUVRA_E_DEADPEER (the frame began longer than
    // the dead-peer limit ago) end it.
    HRESULT receive(Bytes& frame, i32 timeoutMs);
    // The same, handing the frame's bytes to sink (valid during the call) instead of
    // copying them out; receive returns what sink returns. A failing sink drops the frame
    // and keeps the connection.
    using FrameSink = std::function<HRESULT(std::span<const u8> frame)>;
    HRESULT receive(const FrameSink& sink, i32 timeoutMs);

    // Shuts the connection down both ways: the reader sees its end, senders fail.
    void close();
    bool isClosed() const { return closed_.load(); }
    // Whether the peer has ended the connection (or this end closed it), though the reader
    // may not have come to that end yet. Does not wait.
    bool peerHasEnded() const;

    // Whether the peer runs on this machine: it has a loopback address or the address this
    // end of the connection has.
    bool peerIsThisMachine() const;

private:
    explicit Link(int fd);
    void readerLoop(FrameHandler& onFrame, GoneHandler& onGone, StartHandler& onStart);
    // Forgets every frame waiting to go out (under sendLock_).
    void dropOutgoing();
    // Reads up to n bytes into p, waiting at most until deadlineMs (monotonic, -1 without
    // limit). Returns bytes read (>0), 0 at the orderly end, -1 on error, -2 on time-out.
    long readSome(u8* p, size_t n, i64 deadlineMs);
    // Sets the socket's receive time-out (0: none) unless it is already that; false when
    // the system refused it.
    bool setReceiveTimeout(int ms);

    // One non-blocking sendmsg of what is left of a frame (4-byte header, then size bytes of
    // data) after its first sent bytes; the result of sendmsg.
    ssize_t sendRest(const u8* header, const u8* data, size_t size, size_t sent);
    // The writer thread's body: drains the outgoing queue, then ends.
    void drainOutgoing();

    const int fd_;
    std::atomic<bool> closed_{false};
    std::atomic<bool> hasReader_{false};
    // Guards the socket's writing side and the outgoing queue below.
    std::mutex sendLock_;
    // Frames (or the unwritten tail of the first) waiting to go out, oldest first; the
    // writer thread runs exactly while it is not empty.
    std::deque<Bytes> outgoing_;
    size_t headWritten_ = 0;  // bytes of outgoing_.front() already written
    u64 outgoingBytes_ = 0;   // bytes of outgoing_ not yet written
    i64 headSinceMs_ = 0;     // when the frame at the head began to wait for the peer
    std::condition_variable drained_;
    std::mutex receiveLock_;
    // The receive time-out the socket has, in milliseconds; only the one reader touches it.
    int receiveTimeoutMs_ = 0;
    // The frame in progress of receive(), and bytes read ahead of it: [stagePos_, stageEnd_).
    FrameAssembler rx_;
    std::unique_ptr<u8[]> stage_;
    size_t stagePos_ = 0;
    size_t stageEnd_ = 0;
};

// The rule of peerIsThisMachine on two addresses (network byte order).
bool SameMachine(in_addr peer, in_addr local);

// Monotonic clock in milliseconds.
i64 NowMs();

// Every thread of the layer is counted, so StopNuvraSockets can wait for them.
void ThreadStarted();
void ThreadEnded();
// Waits until no layer thread runs, at most timeoutMs; false on time-out.
bool WaitForThreads(i32 timeoutMs);

// Every link with a reader is listed, so StopNuvraSockets can close what is left.
void CloseAllLinks();

}  // namespace msglink
