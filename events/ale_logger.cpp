// The store's logger thread: every change a client asks of the store, applied one queue
// item at a time in arrival order, with the alarm links that tie a client's own key of an
// alarm to the stored alarm, and what happens when a connection goes away.
//
// Each item is applied under the alarm-link lock entry by entry; what the item sends
// (pushes, notices, replies) is queued on the store's sender, so a peer that stops
// reading never stalls the store.
#include <atomic>
#include <cstring>

#include "core/little_endian.h"
#include "core/serial_buffer.h"
#include "events/quorlan_events.h"
#include "platform/os/filetime.h"
#include "platform/os/nocase.h"

namespace {

constexpr const char* MODULE = "events";
std::atomic<void (*)(const char*)> g_loggerHook{nullptr};

void hook(const char* point) {
    if (auto h = g_loggerHook.load()) h(point);
}

// The alarm's area path and the path of an acknowledgement, both without their leading
// backslashes: the path names the area itself or one below it.
bool AreaAtOrBelow(const wchar16* alarmArea, const std::u16string& path) {
    if (!alarmArea) return false;
    while (*alarmArea == u'\\') ++alarmArea;
    // The path holds no zero unit, so a match covers all of it.
    const size_t n = path.size();
    if (nocase::compareN(alarmArea, path.data(), n) != 0) return false;
    return alarmArea[n] == 0 || alarmArea[n] == u'\\';
}

}  // namespace

void QuorlanEvents::SetLoggerTestHook(void (*h)(const char*)) { g_loggerHook = h; }

void QuorlanEvents::setHost(AleHost* host) {
    sender_.setTarget(host);
    host_ = host ? &sender_ : nullptr;
    loggerQueue_.setHost(host_);
}

void QuorlanEvents::waitSendsIdle() { sender_.waitIdle(); }

void QuorlanEvents::queueLoggerMessage(u8 code, const u8* payload, u32 size, u32 aleId,
                                       QuorlanSocketReceiver* receiver) {
    loggerQueue_.push(code, payload, size, aleId, receiver);
}

void QuorlanEvents::waitLoggerIdle() { loggerQueue_.waitIdle(); }

size_t QuorlanEvents::alarmLinkCount() {
    std::lock_guard<std::mutex> g(linkLock_);
    return links_.size();
}

std::vector<AlarmLink> QuorlanEvents::alarmLinksOf(QuorlanSocketReceiver* receiver) {
    std::lock_guard<std::mutex> g(linkLock_);
    return links_.RowsOf(receiver);
}

QuorlanSocketReceiver* QuorlanEvents::currentReceiver() { return currentGone_ ? nullptr : current_; }

void QuorlanEvents::sendReply(QuorlanSocketReceiver* receiver, SerialBuffer&& message) {
    AleDeliver(host_, receiver, std::move(message));
}

void QuorlanEvents::HiddenLoggerThread() {
    log(__LINE__, "HiddenLoggerThread: called");
    while (loggerQueue_.waitForItem()) {
        for (;;) {
            LoggerMessage m;
            {
                // Taken under the link lock: a drop of its connection either finds the item
                // still queued (and forgets its receiver) or finds it current (and marks it).
                std::lock_guard<std::mutex> g(linkLock_);
                if (!loggerQueue_.pop(m)) break;
                current_ = m.receiver;
                currentGone_ = false;
            }
            {
                hook("popped");
                try {
                    ProcessLoggerMessage(m);
                } catch (const std::exception& e) {
                    std::string text = std::string("HiddenLoggerThread: error, an item failed: ") + e.what();
                    log(__LINE__, text.c_str());
                }
                std::lock_guard<std::mutex> g(linkLock_);
                current_ = nullptr;
                currentGone_ = false;
            }
            if (m.receiver && host_) host_->Release(m.receiver);
            closeUntouchedFiles();
            loggerQueue_.done();
        }
    }
    log(__LINE__, "HiddenLoggerThread: executed");
}

void QuorlanEvents::ProcessLoggerMessage(LoggerMessage& m) {
    WireReader in(m.payload.get(), m.size);
    switch (m.code) {
        case 0: {
            u8 kind = 0xFF;
            in.u8v(kind);
            if (kind == 0) {
                log(__LINE__, "ProcessLoggerMessage: entry code was zero with acknowledge all entry data");
                acknowledgeAll(nullptr);
            } else if (kind == 1) {
                log(__LINE__, "ProcessLoggerMessage: entry code was zero with acknowledge area entry data");
                std::u16string area;
                if (in.text(area)) acknowledgeAll(area.c_str());
                else log(__LINE__, "ProcessLoggerMessage: entry code was zero with corrupted entry data");
            } else {
                log(__LINE__, "ProcessLoggerMessage: entry code was zero with corrupted entry data");
            }
            return;
        }
        case SNAPSHOT_REQUEST: {
            log(__LINE__, "ProcessLoggerMessage: entry code SNAPSHOT_REQUEST executed");
            {
                std::lock_guard<std::mutex> g(linkLock_);
                if (!currentReceiver()) return;
            }
            u32 a = 0, b = 0;
            EventFilterSpec spec;
            if (!in.u32v(a) || !in.u32v(b) || !in.skip(8) || !ReadEventFilterSpec(in, spec)) {
                log(__LINE__, "ProcessLoggerMessage: error, SNAPSHOT_REQUEST payload ran past its end");
                return;
            }
            sendSnapshot(m, a, b, spec);
            return;
        }
        case DELETEALARMS_REQUEST: {
            log(__LINE__, "ProcessLoggerMessage: entry code DELETEALARMS_REQUEST executed");
            u32 a = 0, b = 0, k = 0;
            if (!in.u32v(a) || !in.u32v(b) || !in.u32v(k)) return;
            deleteAlarms(m, a, b, in, k);
            return;
        }
        case ARCHIVEALARMS_REQUEST: {
            log(__LINE__, "ProcessLoggerMessage: entry code ARCHIVEALARMS_REQUEST\texecuted");
            u32 a = 0, b = 0, k = 0;
            if (!in.u32v(a) || !in.u32v(b) || !in.u32v(k)) return;
            archiveAlarms(m, a, b, in, k);
            return;
        }
        default:
            logBatch(m);
            return;
    }
}

void QuorlanEvents::logBatch(LoggerMessage& m) {
    log(__LINE__, "ProcessLoggerMessage: main section reached");
    WireReader in(m.payload.get(), m.size);
    u32 count = 0;
    if (!in.u32v(count) || count == 0) return;
    while (in.remaining() > 0) {
        AleEntry e;
        u32 id1 = 0, id2 = 0;
        u8 code = 0;
        if (!DecodeAleWireEntry(in, e, id1, id2, code, true)) {
            ReleaseAleEntry(e);
            log(__LINE__, "ProcessLoggerMessage: error, an entry ran past the end of the batch");
            return;
        }
        {
            std::lock_guard<std::mutex> g(linkLock_);
            logBatchEntry(m, e, id1, id2, code, currentReceiver());
        }
        ReleaseAleEntry(e);
    }
}

void QuorlanEvents::logBatchEntry(LoggerMessage& m, AleEntry& e, u32 id1, u32 id2, u8 code,
                                  QuorlanSocketReceiver* receiver) {
    if (code == ALE_AL_RESET) {
        // A client's reset reaches the store only through the link of its own set.
        AlarmLink* row = receiver ? links_.FindByKeys(id1, id2, m.aleId, receiver) : nullptr;
        if (!row) return;
        e.handle = row->handle;
        e.flags |= ALE_F_HANDLE;
        if ((row->flags & ALE_F_ACK_NOTICE) && !(row->flags & ALE_F_ACK_TIME)) {
            row->flags |= e.flags;
        } else {
            const AlarmLink gone = *row;
            links_.Remove(gone);
            if (host_) host_->Release(gone.receiver);
        }
    }
    AleEntry stored;
    HRESULT hr = logEvent(code, e, &stored, true);
    log(__LINE__, "ProcessLoggerMessage: result set to logEvent");
    if (hr < 0) {
        ReleaseAleEntry(stored);
        return;
    }
    hook("logged");
    if (code == ALE_AL_SET && receiver) {
        AlarmLink row{e.handle, e.flags, id1, m.aleId, id2, receiver};
        if (links_.Insert(row)) {
            if (host_) host_->AddRef(receiver);
        } else {
            log(__LINE__, "ProcessLoggerMessage: a set with client ids already linked keeps the older link");
        }
    }
    notifyFilterGroups(stored, e, code);
    const u32 saved = e.flags;
    if (code == ALE_AL_SET && !receiver) {
        // The connection went away while the batch waited: the alarm is reset at once.
        ReleaseAleEntry(stored);
        e.flags = ALE_F_HANDLE | ALE_F_ALARM | ALE_F_RESET_TIME | ALE_F_RESET_BY_SERVER;
        e.resetTime = e.time;
        if (logEvent(ALE_AL_RESET, e, &stored, true) >= 0) notifyFilterGroups(stored, e, ALE_AL_RESET);
        e.flags = saved;
    }
    bool acked = code == ALE_AL_ACKED;
    if (code == ALE_AL_RESET && (stored.flags & ALE_F_AUTO_ACK) && !(stored.flags & ALE_F_ACK_TIME)) {
        log(__LINE__, "ProcessLoggerMessage: alarm needed to be auto-acknowledged");
        ReleaseAleEntry(stored);
        e.flags = ALE_F_HANDLE | ALE_F_ALARM | ALE_F_ACK_TIME;
        e.ackTime = e.resetTime;
        if (logEvent(ALE_AL_ACKED, e, &stored, true) >= 0) {
            notifyFilterGroups(stored, e, ALE_AL_ACKED);
            acked = true;
        }
        e.flags = saved;
    }
    if (acked) {
        if (AlarmLink* row = links_.FindByHandle(e.handle)) {
            if (row->flags & ALE_F_ACK_NOTICE) {
                SerialBuffer notice;
                BuildAcknowledgedNotice(notice, row->aleId, row->id1, row->id2);
                sendReply(row->receiver, std::move(notice));
            }
            if (row->flags & ALE_F_RESET_TIME) {
                const AlarmLink gone = *row;
                links_.Remove(gone);
                if (host_) host_->Release(gone.receiver);
            } else {
                row->flags |= e.flags;
            }
        }
    }
    ReleaseAleEntry(stored);
}

void QuorlanEvents::DropQSR(QuorlanSocketReceiver* receiver) {
    std::lock_guard<std::mutex> g(linkLock_);
    log(__LINE__, "DropQSR: called");
    dropEmptyFilterGroups();
    if (current_ == receiver) currentGone_ = true;
    const FILETIME now = wxos::currentFileTime();
    const std::vector<AlarmLink> rows = links_.RowsOf(receiver);
    for (const AlarmLink& row : rows) {
        if (row.flags & ALE_F_RESET_TIME) continue;
        AleEntry e;
        e.flags = ALE_F_HANDLE | ALE_F_ALARM | ALE_F_RESET_TIME | ALE_F_RESET_BY_SERVER;
        e.handle = row.handle;
        e.resetTime = now;
        AleEntry stored;
        if (logEvent(ALE_AL_RESET, e, &stored, true) >= 0) notifyFilterGroups(stored, e, ALE_AL_RESET);
        ReleaseAleEntry(stored);
    }
    links_.RemoveReceiver(receiver);
    if (host_)
        for (size_t i = 0; i < rows.size(); ++i) host_->Release(receiver);
    loggerQueue_.forgetReceiver(receiver);
    unregisterLoggers(receiver);
    log(__LINE__, "DropQSR: executed");
}

void QuorlanEvents::acknowledgeAll(const wchar16* area) {
    std::lock_guard<std::recursive_mutex> g(storeLock_);
    std::u16string path;
    if (area) {
        while (*area == u'\\') ++area;
        path = area;
    }
    const bool all = path.empty();
    const FILETIME now = wxos::currentFileTime();
    for (auto& [key, file] : ack_aifs_.files) {
        const u32 n = file->count();
        if (n == 0) continue;
        std::string batch;
        AppendLE32(batch, 0);
        u32 k = 0;
        for (u32 i = 0; i < n; ++i) {
            AleIndexEntry ie;
            if (!file->getEvent(i, ie)) continue;
            if (!all) {
                AleFile* f = findAleFile(ie.fileNumber);
                AleEntry r;
                r.flags = ALE_F_HANDLE | ALE_F_AREAS;
                if (!f || !f->getEventPrivate(r, ie.record, true, nullptr)) continue;
                bool match = false;
                for (u32 x = 0; x < r.areaCount && r.areas && !match; ++x) match = AreaAtOrBelow(r.areas[x], path);
                ReleaseAleEntry(r);
                if (!match) continue;
            }
            AleEntry ack;
            ack.flags = ALE_F_HANDLE | ALE_F_ALARM | ALE_F_ACK_TIME;
            ack.handle = ie.handle();
            ack.ackTime = now;
            AppendAleWireEntry(batch, ack);
            ++k;
        }
        StoreLE<u32>(batch.data(), k);
        loggerQueue_.push(LOGEVENTS_REQUEST, reinterpret_cast<const u8*>(batch.data()), static_cast<u32>(batch.size()),
                          0, nullptr, false);
    }
}

void QuorlanEvents::sendSnapshot(LoggerMessage& m, u32 a, u32 b, const EventFilterSpec& spec) {
    std::vector<SerialBuffer> replies;
    {
        std::lock_guard<std::recursive_mutex> g(storeLock_);
        auto* group = new EventFilterGroup(spec);
        group->AddRef();
        group->queue().KeepEverything();
        // Unacknowledged alarms first, then the active ones; an entry whose alarm has
        // since been acknowledged (reset) is stale and leaves its file. After a removal the
        // next entry has moved into the same position.
        for (AleChain* chain : {&ack_aifs_, &set_aifs_}) {
            const u32 staleBit = chain == &ack_aifs_ ? ALE_F_ACK_TIME : ALE_F_RESET_TIME;
            for (auto& [key, file] : chain->files) {
                for (u32 i = 0; i < file->count();) {
                    AleIndexEntry ie;
                    if (!file->getEvent(i, ie)) {
                        ++i;
                        continue;
                    }
                    AleFile* f = findAleFile(ie.fileNumber);
                    AleEntry r;
                    r.flags = ~u32(0);
                    if (!f || !f->getEventPrivate(r, ie.record, true, nullptr)) {
                        ++i;
                        continue;
                    }
                    if (r.flags & staleBit) {
                        beginChange();
                        ReleaseAleEntry(r);
                        if (!file->removeEntry(i)) ++i;
                        continue;
                    }
                    group->Match(r, r, ie.code);
                    ReleaseAleEntry(r);
                    ++i;
                }
            }
        }
        replies = group->queue().WriteAll(m.aleId, a, b, SNAPSHOT_REPLY);
        group->Release();
    }
    if (replies.empty()) {
        replies.emplace_back();
        StartAleReply(replies.back(), m.aleId, SNAPSHOT_REPLY, a, b);
        replies.back().AppendLE<u32>(0);
    }
    std::lock_guard<std::mutex> g(linkLock_);
    for (SerialBuffer& r : replies) sendReply(currentReceiver(), std::move(r));
}

void QuorlanEvents::deleteAlarms(LoggerMessage& m, u32 a, u32 b, WireReader& in, u32 k) {
    // The handles that fit in the payload are deleted, however many k announces.
    for (u32 i = 0; i < k; ++i) {
        u64 handle = 0;
        if (!in.u64v(handle)) break;
        {
            // A deleted alarm can no longer be reset or acknowledged through its link,
            // and its handle may be given to another alarm later.
            std::lock_guard<std::mutex> g(linkLock_);
            if (AlarmLink* row = links_.FindByHandle(handle)) {
                const AlarmLink gone = *row;
                links_.Remove(gone);
                if (host_) host_->Release(gone.receiver);
            }
        }
        std::lock_guard<std::recursive_mutex> g(storeLock_);
        // An alarm deleted while active or unacknowledged leaves the counters as its reset
        // and acknowledgement would have left them.
        AleEntry stored;
        u16 number = 0;
        u32 record = 0;
        AleFile* f = findAleEntry(handle, number, record) ? findAleFile(number) : nullptr;
        stored.flags = ~u32(0);
        const bool known = f && f->getEventPrivate(stored, record, true, nullptr);
        // Only the handle of an alarm or event itself deletes it: the handle of one of its
        // later transitions names an index entry, not the record.
        if (!known || !(stored.flags & ALE_F_HANDLE) || stored.handle != handle) {
            ReleaseAleEntry(stored);
            continue;
        }
        if (removeFromIndexSet(set_aifs_, handle, false)) UpdateAreas(ALE_AL_RESET, stored);
        if (removeFromIndexSet(ack_aifs_, handle, false)) UpdateAreas(ALE_AL_ACKED, stored);
        removeFromIndexSet(aifs_, handle, true);
        ReleaseAleEntry(stored);
    }
    SerialBuffer reply;
    StartAleReply(reply, m.aleId, DELETEALARMS_REPLY, a, b);
    std::lock_guard<std::mutex> g(linkLock_);
    sendReply(currentReceiver(), std::move(reply));
}

u32 QuorlanEvents::findMatchingEvent(const AleEntry& entry) {
    if (!(entry.flags & ALE_F_HANDLE)) return 0;
    std::lock_guard<std::recursive_mutex> g(storeLock_);
    u16 number = 0;
    u32 record = 0;
    if (!findAleEntry(entry.handle, number, record)) return 0;
    AleFile* f = findAleFile(number);
    AleEntry r;
    r.flags = ~u32(0);
    if (!f || !f->getEventPrivate(r, record, false, nullptr)) return 0;
    const u32 flags = r.flags;
    r.flags = 0;  // no text was read
    return flags;
}

void QuorlanEvents::archiveAlarms(LoggerMessage& m, u32 a, u32 b, WireReader& in, u32 k) {
    for (u32 i = 0; i < k; ++i) {
        AleEntry e;
        u32 id1 = 0, id2 = 0;
        u8 code = 0;
        if (!DecodeAleWireEntry(in, e, id1, id2, code, false)) {
            ReleaseAleEntry(e);
            break;
        }
        if (e.flags & ALE_F_SYSTEM_EVENT) {
            ReleaseAleEntry(e);
            continue;
        }
        const u32 storedFlags = findMatchingEvent(e);
        const u32 saved = e.flags;
        const u32 d = saved ^ storedFlags;
        // The alarm exists here, or its import as set made it exist: only then do its
        // reset and acknowledgement name it.
        bool present = storedFlags != 0;
        u32 handleBit = saved & ALE_F_HANDLE;
        auto import = [&](u8 logCode, u32 mask) {
            e.flags = (saved & mask) | handleBit;
            const bool ok = logEvent(logCode, e, nullptr, false) >= 0;
            handleBit |= e.flags & ALE_F_HANDLE;
            e.flags = saved;
            return ok;
        };
        if (saved & ALE_F_ALARM) {
            if (d & saved & ALE_F_SET_TIME) {
                const AleHandle archived = e.handle;
                handleBit = 0;  // a new alarm gets its own handle here
                const bool set = import(ALE_AL_SET, 0x8FCC6);
                if (!set) {
                    e.handle = archived;
                    handleBit = saved & ALE_F_HANDLE;
                }
                present = set || present;
            }
            if (present && (d & saved & ALE_F_RESET_TIME)) import(ALE_AL_RESET, ALE_RESET_MASK);
            if (present && (d & saved & ALE_F_ACK_TIME)) import(ALE_AL_ACKED, ALE_ACK_MASK);
        } else if (d & ALE_F_EVENT_TIME) {
            // An event has no life of an alarm: times of one would be stored without the
            // index entries that go with them.
            e.flags = saved & ~u32(ALE_F_HANDLE | ALE_F_SET_TIME | ALE_F_RESET_TIME | ALE_F_ACK_TIME);
            logEvent(ALE_EVT, e, nullptr, false);
            e.flags = saved;
        }
        ReleaseAleEntry(e);
    }
    SerialBuffer reply;
    StartAleReply(reply, m.aleId, ARCHIVEALARMS_REPLY, a, b);
    std::lock_guard<std::mutex> g(linkLock_);
    sendReply(currentReceiver(), std::move(reply));
}
