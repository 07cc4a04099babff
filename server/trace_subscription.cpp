// Live subscriptions of a server trace: SUBSCRIBE, the snapshot body, the periodic update
// and the removal of subscriptions.
#include <algorithm>
#include <cstring>

#include "core/serial_buffer.h"
#include "server/protocol.h"
#include "server/quorlan_receiver.h"
#include "server/server_trace.h"
#include "storage/initial_page_info.h"
#include "storage/metablock.h"
#include "storage/page.h"
#include "storage/page_file.h"
#include "storage/thread.h"

namespace quorlan {

namespace {

// The last field read is the u32 at offset 31, so the fixed part ends at 31 + 4 = 35.
constexpr u32 SUBSCRIBE_REQUEST_SIZE = 35;
// The list's count goes out as a u16, which can hold no more than this.
constexpr size_t MAX_SNAPSHOT_METABLOCKS = 0xFFFF;
constexpr u32 PAGE_ENTRY_VERSION = 7;
constexpr u32 METABLOCK_FLAGS = 0x5F;
constexpr u32 CURRENT_METABLOCK_FLAGS = 0x7F;

u16 ReadU16(const u8* p) { return static_cast<u16>(p[0] | p[1] << 8); }

void SendTo(QuorlanSocketReceiver* receiver, SerialBuffer& message) {
    if (receiver) receiver->Send(&message);
}

// Answers with the bare six-byte header. It is used instead of an error reply when the metablock
// or page the caller names is not in the trace.
void SendResync(const SerialBuffer& request, QuorlanSocketReceiver* receiver) {
    SerialBuffer reply;
    reply.AppendLE<u32>(ReadU32(request.Data() + REQUEST_ID_OFFSET));
    reply.AppendLE<u8>(RESYNC);
    reply.AppendLE<u8>(0);
    SendTo(receiver, reply);
}

// The live page: the highest-numbered page of the current metablock, or null.
Page* LivePage(const Thread& thread) {
    const Metablock* current = thread.currentMetablock().current;
    if (!current || current->pages().empty()) return nullptr;
    return current->pages().rbegin()->second.get();
}

}  // namespace

// Appends the metablocks from the subscriber's own up to the current one, each with its page
// range, times and page entries. When none qualifies it returns false and has written nothing, so
// the caller can still choose another answer.
bool ServerTrace::PartiallyEnumerateMetablocks(const TraceSubscription& subscription, SerialBuffer& out) {
    const u32 currentKey = thread_->dbPoint().nextMetablockKey - 1;
    std::vector<Metablock*> listed;
    for (Metablock* m : thread_->metablocks()) {
        const u32 key = static_cast<u32>(m->key());
        // Metablocks without pages are left out because the lowest and highest page numbers below
        // are taken from the map's ends.
        if (key >= subscription.metablockKey && key <= currentKey && !m->pages().empty()) listed.push_back(m);
    }
    if (listed.empty()) return false;
    // Ascending keys put the newest last, so cutting an overlong list drops the newest.
    std::sort(listed.begin(), listed.end(), [](const Metablock* a, const Metablock* b) { return a->key() < b->key(); });
    if (listed.size() > MAX_SNAPSHOT_METABLOCKS) {
        log(__LINE__, "PartiallyEnumerateMetablocks: more metablocks than a list carries, the newest were left out");
        listed.resize(MAX_SNAPSHOT_METABLOCKS);
    }
    out.AppendLE<u16>(static_cast<u16>(listed.size()));
    for (const Metablock* m : listed) {
        const u32 key = static_cast<u32>(m->key());
        const auto& pages = m->pages();
        const u32 lowest = pages.begin()->first;
        const u32 highest = pages.rbegin()->first;
        out.AppendLE<u32>(key == currentKey ? CURRENT_METABLOCK_FLAGS : METABLOCK_FLAGS);
        out.AppendLE<u32>(key);
        out.AppendLE<u32>(lowest);
        out.AppendLE<u32>(highest);
        out.AppendLE<i64>(m->firstTime());
        out.AppendLE<i64>(m->lastTime());
        // The walk starts at the subscriber's page in its own metablock, never below the
        // lowest page (so a page at or before the start always exists to take a missing
        // number's times from); the count is written as the entries are.
        u32 start = key == subscription.metablockKey ? subscription.pageNumber : lowest;
        if (start < lowest) start = lowest;
        // Remembers where the count goes. A zero holds the place until the entries are written and
        // counted.
        const u32 countAt = out.Size();
        out.AppendLE<u32>(0);
        u32 written = 0;
        // A subscriber's page above the highest one leaves the metablock listed with a count of 0.
        if (start <= highest) {
            // With pages 2, 3 and 5 and start 4, upper_bound finds 5 and the step back gives 3.
            // Entry 4 then carries the last time of page 3 as both its times, and entry 5 carries
            // its own.
            auto it = pages.upper_bound(start);
            --it;  // the page at or before start
            i64 previousLast = it->second->last();
            // The counter is 64 bits wide so that the loop still ends when highest is the largest
            // u32.
            for (u64 number = start; number <= highest; ++number) {
                const u32 n = static_cast<u32>(number);
                i64 first = previousLast;
                i64 last = previousLast;
                if (it != pages.end() && it->first < n) ++it;
                if (it != pages.end() && it->first == n) {
                    first = it->second->first();
                    last = it->second->last();
                    previousLast = last;
                }
                out.AppendLE<u32>(PAGE_ENTRY_VERSION);
                out.AppendLE<u32>(n);
                out.AppendLE<i64>(first);
                out.AppendLE<i64>(last);
                ++written;
            }
        }
        out.WriteAt(countAt, &written, 4);
    }
    return true;
}

// Appends the live page as a u16 length and its bytes, then the last value as a kind byte with its
// fields. Length 0 stands for no live page, a page the subscriber already holds, or a page that
// could not be read.
void ServerTrace::appendLiveAndLastValue(const TraceSubscription& subscription, SerialBuffer& out) {
    Page* live = LivePage(*thread_);
    u16 length = 0;
    u8 copy[PAGE_SIZE];
    if (live) {
        const u16 used = live->storedUsedLength();
        // With 1200 bytes in use, a subscriber at length 1200 on this page gets none, while one at
        // 1000 gets all 1200 again, not just the new 200.
        const bool has = subscription.metablockKey == thread_->dbPoint().nextMetablockKey - 1 &&
                         subscription.pageNumber == live->pageNumber() && subscription.pageLength >= used;
        if (!has && used <= PAGE_SIZE && live->read(copy, 0, used)) length = used;
    }
    out.AppendLE<u16>(length);
    out.Append(copy, length);

    InitialPageInfo info;
    thread_->getLogEntry(info);
    // Kind 5 ends the message here: no quality, time or value follows it.
    if (!(info.flags & 0x200)) {
        out.AppendLE<u8>(5);
        return;
    }
    // Flag 0x400 is tested first and wins if 0x800 is set too. Kind 6 carries quality and time but
    // no value.
    const u8 kind = (info.flags & 0x400) ? 3 : (info.flags & 0x800) ? 4 : 6;
    out.AppendLE<u8>(kind);
    out.AppendLE<u8>(info.quality);
    out.AppendLE<i64>(info.time);
    if (kind == 3) out.Append(info.numeric, 8);
    if (kind == 4) out.AppendLE<u8>(info.logical ? 1 : 0);
}

// Answers with a snapshot from the caller's position. A nonzero cookie also enlists the
// subscription for periodic updates, while cookie 0 gets this single reply and nothing is kept.
void ServerTrace::ProcessSubscribe(SerialBuffer& request, UpdateTimer* timer, QuorlanSocketReceiver* receiver) {
    if (request.Size() < SUBSCRIBE_REQUEST_SIZE) {
        log(__LINE__, "ProcessSubscribe: error, buffer length was less than thirty-five");
        SendInvalidArgError(request, receiver);
        return;
    }
    const u8* d = request.Data();
    auto subscription = std::make_unique<TraceSubscription>();
    subscription->cookie = ReadU32(d + 13);
    subscription->metablockKey = ReadU32(d + 17);
    subscription->pageNumber = ReadU32(d + 21);
    subscription->pageLength = ReadU16(d + 25);
    subscription->period = ReadU32(d + 27);
    const u32 checkKey = ReadU32(d + 31);

    // Only a caller without a cookie is checked this way, and a checkKey of 0 skips the test.
    if (subscription->cookie == 0 && checkKey != 0 && !thread_->findMetablock(checkKey)) {
        log(__LINE__, "ProcessSubscribe: caller did not set up a permanent subscription");
        SendResync(request, receiver);
        return;
    }
    // Refused before anything is enlisted, since the timer is what drives the later updates.
    if (subscription->cookie != 0 && !timer) {
        log(__LINE__, "ProcessSubscribe: error, no update timer");
        SendErrorReply(request, receiver, E_FAIL);
        return;
    }
    SerialBuffer reply;
    StartReply(reply, ReadU32(d + REQUEST_ID_OFFSET), SUBSCRIBE_REQUEST, STATUS_SUCCESS);
    // The present length of the caller's page as the server has it; it stays 0 when the caller
    // names no metablock.
    u16 serverPageLength = 0;
    if (subscription->metablockKey != 0) {
        Metablock* m = thread_->findMetablock(subscription->metablockKey);
        if (!m) {
            log(__LINE__, "ProcessSubscribe: last metablock was null");
            SendResync(request, receiver);
            return;
        }
        Page* page = m->findPage(subscription->pageNumber);
        if (!page) {
            log(__LINE__, "ProcessSubscribe: last page was null");
            SendResync(request, receiver);
            return;
        }
        serverPageLength = page->storedUsedLength();
    }
    reply.AppendLE<u16>(serverPageLength);
    if (!PartiallyEnumerateMetablocks(*subscription, reply)) {
        log(__LINE__, "ProcessSubscribe: error, PartiallyEnumerateMetablocks failed");
        SendErrorReply(request, receiver, QUORLAN_E_NO_METABLOCK);
        return;
    }
    appendLiveAndLastValue(*subscription, reply);
    if (subscription->cookie != 0) {
        subscription->receiver = receiver;
        // The timer is given this plain pointer. It stays good while the list grows because the
        // list moves only the owning pointers, not the subscription itself.
        TraceSubscription* kept = subscription.get();
        subscriptions_.push_back(std::move(subscription));
        updateTimer_ = timer;
        // One reference for each enlisted subscription, matched by the Release in
        // RemoveSubscriber.
        timer->AddRef();
        timer->Add(this, kept, kept->period);
    }
    WantLiveData();
    log(__LINE__, "ProcessSubscribe: executed");
    SendTo(receiver, reply);
}

// Appends the update body after the header already in push and moves the subscriber's position
// forward. On false the caller must drop push, which may hold part of a body; lost tells a
// vanished page from having nothing to send.
bool ServerTrace::buildUpdate(TraceSubscription* s, SerialBuffer& push, bool& lost) {
    lost = false;
    u16 serverPageLength = 0;
    if (s->metablockKey != 0) {
        Metablock* m = thread_->findMetablock(s->metablockKey);
        Page* page = m ? m->findPage(s->pageNumber) : nullptr;
        if (!page) {
            lost = true;
            return false;
        }
        serverPageLength = page->storedUsedLength();
    } else if (thread_->metablockCount() == 0) {
        // The trace has no metablock yet, so a subscriber that starts from nothing simply waits
        // for a later pass.
        return false;
    }
    Page* live = LivePage(*thread_);
    InitialPageInfo info;
    thread_->getLogEntry(info);
    const bool hasLast = (info.flags & 0x200) != 0;
    const std::vector<Metablock*> order = thread_->metablocks();
    const u32 lastKey = order.empty() ? 0 : static_cast<u32>(order.back()->key());
    // The subscriber is up to date when its metablock, page, length and last value time all match,
    // and the offset of the last record does too. That offset also catches a change that leaves
    // the page length as it was.
    if (live && s->metablockKey == lastKey && s->pageNumber == live->pageNumber() &&
        s->pageLength == live->storedUsedLength() && (!hasLast || info.time == s->lastValueTime)) {
        bool error = false;
        const u16 offset = live->lastRecordOffset(error);
        if (!error && offset == s->recordOffset) return false;
    }
    push.AppendLE<u16>(serverPageLength);
    if (!PartiallyEnumerateMetablocks(*s, push)) {
        log(__LINE__, "update: error, PartiallyEnumerateMetablocks failed");
        return false;
    }
    appendLiveAndLastValue(*s, push);

    // The position moves only now, because both appends above read the old one to decide what the
    // subscriber lacks.
    s->metablockKey = lastKey;
    if (live) {
        s->lastValueTime = hasLast ? info.time : 0;
        s->pageNumber = live->pageNumber();
        s->pageLength = live->storedUsedLength();
        bool error = false;
        s->recordOffset = live->lastRecordOffset(error);
        if (error) {
            // Length 0 no longer matches a page with bytes in use, so the next pass tries again
            // and offers that page whole.
            s->pageLength = 0;
            s->recordOffset = 0;
            log(__LINE__, "update: current page contained error");
            return false;
        }
    } else {
        s->pageNumber = 0;
        s->pageLength = 0;
        s->recordOffset = 0;
    }
    return true;
}

// Called for one subscription at a time. It builds the body or takes it from passCache_, then
// sends it under this subscriber's own header.
void ServerTrace::update(SubscriptionRecordBase* cookie) {
    auto* s = static_cast<TraceSubscription*>(cookie);
    // Within one pass of the timer nothing of the trace changes (the pass holds the server
    // lock), so subscribers at the same position get the same body: it is built once.
    const u64 pass = updateTimer_ ? updateTimer_->passSerial() : 0;
    // Taken before buildUpdate changes the subscription, since the starting position is the key of
    // the cached result.
    const SubscriptionPosition before{s->metablockKey, s->pageNumber, s->pageLength, s->recordOffset,
                                      s->lastValueTime};
    SerialBuffer push;
    push.AppendLE<u32>(s->cookie);
    push.AppendLE<u8>(SUBSCRIPTION_UPDATE);
    push.AppendLE<u8>(0);
    bool sends = false;
    bool lost = false;
    if (pass != 0 && passCache_.pass == pass && passCache_.before == before) {
        sends = passCache_.sends;
        lost = passCache_.lost;
        if (sends) {
            push.Append(passCache_.body.Data(), passCache_.body.Size());
            // buildUpdate is bypassed here, so the position it would have reached is copied.
            // Otherwise the same data would go out again on the next pass.
            s->metablockKey = passCache_.after.metablockKey;
            s->pageNumber = passCache_.after.pageNumber;
            s->pageLength = passCache_.after.pageLength;
            s->recordOffset = passCache_.after.recordOffset;
            s->lastValueTime = passCache_.after.lastValueTime;
        }
    } else {
        sends = buildUpdate(s, push, lost);
        passCache_.pass = pass;
        passCache_.before = before;
        // A result of nothing to send is cached as well, which spares the other subscribers at
        // this position the same checks.
        passCache_.sends = sends;
        passCache_.lost = lost;
        passCache_.after = {s->metablockKey, s->pageNumber, s->pageLength, s->recordOffset, s->lastValueTime};
        passCache_.body.Reset();
        // The header is cut off because it holds the cookie, which belongs to one subscription.
        if (sends) passCache_.body.Append(push.Data() + REPLY_HEADER_SIZE, push.Size() - REPLY_HEADER_SIZE);
    }
    if (lost && !s->lostLogged) {
        // Nothing more reaches this subscriber until it subscribes again.
        log(__LINE__, "update: the subscriber's page is gone, nothing is sent");
        // Keeps the log to one line for a subscription whose page stays missing pass after pass.
        s->lostLogged = true;
    }
    if (!sends) return;
    log(__LINE__, "update: executed");
    if (updateTimer_)
        updateTimer_->Post(s->receiver, std::move(push));
    else
        SendTo(s->receiver, push);
}

// Removes at most one subscription and returns how many remain on the trace, so a receiver with
// two needs two calls. A null receiver matches none.
u32 ServerTrace::RemoveSubscriber(QuorlanSocketReceiver* receiver) {
    for (auto it = subscriptions_.begin(); it != subscriptions_.end(); ++it) {
        if ((*it)->receiver != receiver || !receiver) continue;
        // The local copy is needed because the member may be cleared before the reference is given
        // back.
        UpdateTimer* timer = updateTimer_;
        // Must precede the erase, which destroys the subscription the timer still points to.
        timer->Remove(this, it->get());
        subscriptions_.erase(it);
        if (subscriptions_.empty()) updateTimer_ = nullptr;
        timer->Release();
        break;
    }
    return static_cast<u32>(subscriptions_.size());
}

}  // namespace quorlan
