// LoggerQueue: the FIFO of changes waiting for the store's logger thread.
//
// Items are copies of sub-record payloads (logging batches, snapshots, deletes, imports)
// and the store's own acknowledgement batches; the logger applies them in arrival order.
// The bytes queued are bounded (ALE_LOGGER_QUEUE_BYTES): a producer that would pass the
// bound waits until the logger has caught up, so a client that logs faster than the disk
// takes it is slowed down instead of growing the queue without end. The wait ends, too,
// when the queue is stopped.
#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>

#include "platform/os/wintypes.h"

class QuorlanSocketReceiver;
class AleHost;

constexpr u64 ALE_LOGGER_QUEUE_BYTES = 256ull << 20;

struct LoggerMessage {
    std::unique_ptr<u8[]> payload;
    u32 size = 0;
    u32 aleId = 0;
    QuorlanSocketReceiver* receiver = nullptr;  // counted by pop; null for the store's own items
    u8 code = 0;
};

class LoggerQueue {
public:
    explicit LoggerQueue(u64 byteLimit = ALE_LOGGER_QUEUE_BYTES) : limit_(byteLimit) {}

    void setHost(AleHost* host) { host_ = host; }
    // Copies the payload and appends the item, waiting while the queue is over its bound
    // unless mayWait is false (the logger thread's own items: it would wait for itself).
    void push(u8 code, const u8* payload, u32 size, u32 aleId, QuorlanSocketReceiver* receiver, bool mayWait = true);
    // Takes the oldest item; its receiver is AddRef'd (the caller releases it). False when
    // empty.
    bool pop(LoggerMessage& out);
    // Waits until an item is there or the queue is stopped; false when stopped and empty.
    bool waitForItem();
    // The item taken by pop has been applied.
    void done();
    // Nulls the receiver of every queued item of that connection.
    void forgetReceiver(QuorlanSocketReceiver* receiver);
    // Waits until every item pushed has been applied, also those pushed meanwhile (or the
    // queue stopped).
    void waitIdle();
    void stop();
    bool stopped();
    size_t size();

private:
    std::mutex lock_;
    std::condition_variable changed_;
    std::deque<LoggerMessage> items_;
    AleHost* host_ = nullptr;
    u64 limit_;
    u64 bytes_ = 0;
    u64 pushed_ = 0;
    u64 applied_ = 0;
    bool stop_ = false;
};
