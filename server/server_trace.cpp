#include "server/server_trace.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "core/packed_string.h"
#include "core/serial_buffer.h"
#include "platform/os/filetime.h"
#include "server/protocol.h"
#include "server/quorlan_receiver.h"
#include "storage/guid.h"
#include "storage/metablock.h"
#include "storage/page.h"
#include "storage/page_file.h"
#include "storage/page_manager.h"
#include "storage/thread.h"
#include "storage/trace_catalogue.h"

namespace quorlan {

namespace {

// A reader over the bytes of one received message that never reads past its end: every
// read that would fails and leaves the cursor where it was.
class MessageCursor {
public:
    MessageCursor(const u8* p, const u8* end) : p_(p), end_(end) {}
    bool has(size_t n) const { return static_cast<size_t>(end_ - p_) >= n; }
    const u8* at() const { return p_; }
    bool atEnd() const { return p_ >= end_; }
    bool skip(size_t n) {
        if (!has(n)) return false;
        p_ += n;
        return true;
    }
    template <class T>
    bool read(T& out) {
        if (!has(sizeof(T))) return false;
        std::memcpy(&out, p_, sizeof(T));
        p_ += sizeof(T);
        return true;
    }
    // One packed string block in its buffer form; false when it is invalid or runs past the
    // end. An empty text gives an empty string.
    bool readPackedString(std::u16string& out) {
        if (!has(1) || !PackedString::isValid(p_)) return false;
        const u32 header = PackedString::headerSize(p_);
        if (header == 0 || !has(header)) return false;
        const u32 size = PackedString::byteSizeOf(p_);
        if (size == 0 || !has(size)) return false;
        auto block = std::make_unique<u8[]>(size);
        std::memcpy(block.get(), p_, size);
        PackedString s;
        s.attach(std::move(block));
        std::unique_ptr<wchar16[]> wide = s.toWide();
        out = wide ? std::u16string(wide.get()) : std::u16string();
        p_ += size;
        return true;
    }

private:
    const u8* p_;
    const u8* end_;
};

const char* RequestName(u8 code) {
    switch (code) {
        case TRACEWRITE_REQUEST:
            return "TRACEWRITE_REQUEST";
        case RELEASEWRITER_REQUEST:
            return "RELEASEWRITER_REQUEST";
        case GETTRACEINFO_REQUEST:
            return "GETTRACEINFO_REQUEST";
        case SETTRACEINFO_REQUEST:
            return "SETTRACEINFO_REQUEST";
        case ENUMERATEMETABLOCKS_REQUEST:
            return "ENUMERATEMETABLOCKS_REQUEST";
        case GETPAGEBYINDEX_REQUEST:
            return "GETPAGEBYINDEX_REQUEST";
        case WRITE_REQUEST:
            return "WRITE_REQUEST";
        case GETINITIALPAGE_REQUEST:
            return "GETINITIALPAGE_REQUEST";
        case UNSUBSCRIBE_REQUEST:
            return "UNSUBSCRIBE_REQUEST";
        default:
            return "default";
    }
}

constexpr u32 INFO_READ_ONLY =
    TraceInfo::DISKUSAGE | TraceInfo::FIRSTTIME | TraceInfo::LASTTIME | TraceInfo::TRACEKEY;

// The logging-state record the server adds to a copy of the live page.
constexpr u16 LOGGING_STATE_RECORD_SIZE = 15;
constexpr u16 LOGGING_STATE_NUMERIC_SIZE = 23;
constexpr u32 PAGE_RECORD_COUNT_OFFSET = 34;

// More metablocks than the u16 count can carry are left out of the list.
constexpr size_t MAX_LISTED_METABLOCKS = 0xFFFF;

MetablockIdentity FreshIdentity() {
    MetablockIdentity identity;
    identity.assign(newGuid(), 0, 0);
    return identity;
}

void Send(QuorlanSocketReceiver* receiver, SerialBuffer& reply) {
    if (receiver) receiver->Send(&reply);
}

// Whether the page writes of a WRITE opcode stream leave every page's number as the server
// gave it. The pages are filed, aged and removed under that number, so a stream that would
// change it is refused before anything of it runs. The scan follows the pages the stream
// starts (opcodes 1 and 2 number them as Metablock::newPage will); bytes that do not parse
// end the scan, and the run itself then fails at that point.
bool KeepsPageNumbers(const u8* begin, const u8* end, const Metablock* current) {
    const Page* page = current ? current->currentPage() : nullptr;
    u32 expected = page ? page->pageNumber() : 0;  // 0: no page to write to; the run fails
    u32 counter = current ? current->identity().pageCounter : 0;
    const Metablock* run = current;
    MessageCursor in(begin, end);
    while (!in.atEnd()) {
        u8 op = 0;
        in.read(op);
        switch (op) {
            case 1:
                run = nullptr;  // a new run: its pages count from 1
                counter = 0;
                [[fallthrough]];
            case 2:
                do {
                    ++counter;
                } while (counter == 0 || (run && run->findPage(counter)));
                expected = counter;
                break;
            case 3:
                if (!in.skip(1 + 8 + 4 + 8)) return true;
                break;
            case 4:
                if (!in.skip(1 + 8 + 4 + 1)) return true;
                break;
            case 6:
                if (!in.skip(1 + 8 + 4)) return true;
                break;
            case 5:
                break;
            default:
                for (u32 i = 0; i < (op & 0x7Fu); ++i) {
                    u16 offset = 0, length = 0;
                    if (!in.read(offset) || !in.read(length) || !in.has(length)) return true;
                    const u8* data = in.at();
                    in.skip(length);
                    if (expected == 0) continue;
                    // Each byte of the number field this write covers must stay as it is.
                    for (u32 b = PAGE_NUMBER_OFFSET; b < PAGE_NUMBER_OFFSET + 4u; ++b) {
                        if (b < offset || b >= static_cast<u32>(offset) + length) continue;
                        if (data[b - offset] != static_cast<u8>(expected >> (8 * (b - PAGE_NUMBER_OFFSET))))
                            return false;
                    }
                }
                break;
        }
    }
    return true;
}

}  // namespace

ServerTrace::ServerTrace(Thread* thread, std::u16string name, ServerTraceLog log, ServerTraceLogWanted wanted)
    : name_(std::move(name)), thread_(thread), log_(std::move(log)), logWanted_(std::move(wanted)) {}

ServerTrace::~ServerTrace() {
    for (auto& s : subscriptions_) {
        updateTimer_->Remove(this, s.get());
        updateTimer_->Release();
    }
    subscriptions_.clear();
}

void ServerTrace::log(int line, const char* text) const {
    if (log_) log_(line, text);
}

void ServerTrace::logStep(int line, const char* step, u8 code) const {
    // Every request logs two of these: built only when the log keeps them, on the stack.
    if (!log_ || (logWanted_ && !logWanted_())) return;
    char text[96];
    std::snprintf(text, sizeof text, "ProcessMessage: %s %s", step, RequestName(code));
    log_(line, text);
}

void ServerTrace::markDirty() {
    if (thread_ && thread_->catalogue()) thread_->catalogue()->markCatalogueDirty();
}

HRESULT ServerTrace::open(bool asWriter, QuorlanSocketReceiver* receiver) {
    // Also the writer's own connection: each open as writer brings one open that the writer
    // role gives back when the connection goes, so a second one would be left counted.
    if (asWriter && writer_) {
        log(__LINE__, "open: error, a writer already existed for the current trace");
        return QUORLAN_E_WRITER_EXISTS;
    }
    if (asWriter) writer_ = receiver;
    ++lockCount_;
    ++opensBy_[receiver];
    log(__LINE__, "open: executed");
    return S_OK;
}

void ServerTrace::forgetOneOpen(QuorlanSocketReceiver* receiver) {
    auto it = opensBy_.find(receiver);
    if (it == opensBy_.end()) return;
    if (--it->second == 0) opensBy_.erase(it);
}

u32 ServerTrace::close(QuorlanSocketReceiver* receiver) {
    log(__LINE__, "close: called");
    if (receiver && writer_ == receiver) writer_ = nullptr;
    if (lockCount_ > 0) --lockCount_;
    forgetOneOpen(receiver);
    RemoveSubscriber(receiver);
    log(__LINE__, "close: executed");
    return lockCount_;
}

u32 ServerTrace::DropLoggerIfNeeded(QuorlanSocketReceiver* receiver) {
    if (!receiver || writer_ != receiver) return lockCount_;
    writer_ = nullptr;
    if (lockCount_ > 0) --lockCount_;
    forgetOneOpen(receiver);
    if (lockCount_ == 0)
        log(__LINE__, "DropLoggerIfNeeded: error, lock count was zero, Server Trace deleted");
    return lockCount_;
}

u32 ServerTrace::DropConnection(QuorlanSocketReceiver* receiver) {
    for (u32 n = opensOf(receiver); n > 0 && lockCount_ > 0; --n) close(receiver);
    opensBy_.erase(receiver);
    if (receiver && writer_ == receiver) writer_ = nullptr;
    return lockCount_;
}

u32 ServerTrace::opensOf(QuorlanSocketReceiver* receiver) const {
    auto it = opensBy_.find(receiver);
    return it == opensBy_.end() ? 0 : it->second;
}

void ServerTrace::SetTraceInfo(const TraceInfo& info) {
    if (!thread_) return;
    TraceInfo applied;
    applied.flags = info.flags & (TraceInfo::ATTRIBUTE | TraceInfo::LIFESPAN);
    applied.attribute = info.attribute;
    applied.lifespan = info.lifespan;
    thread_->setInfo(applied);
    markDirty();
}

void ServerTrace::SetLoggerCookie(u32 cookie) {
    loggerCookie_ = cookie;
    fLoggerState_flag_ = 0;
    NotifyLogger();
}

void ServerTrace::NotifyLogger() {
    if (writer_ && loggerCookie_ != 0 && wantedLoggerState_ != fLoggerState_flag_) {
        fLoggerState_flag_ = wantedLoggerState_;
        SerialBuffer push;
        push.AppendLE<u32>(loggerCookie_);
        push.AppendLE<u8>(LOGGER_STATE);
        push.AppendLE<u8>(fLoggerState_flag_);
        writer_->Send(&push);
        log(__LINE__, "NotifyLogger: logger notified");
    }
    if (fLoggerState_flag_ == 1) {
        const bool starts = leaseCount_ == 0;
        leaseCount_ = LEASE_TICKS;
        if (starts && leaseStarted_) leaseStarted_(*this);
    }
}

void ServerTrace::WantLiveData() {
    wantedLoggerState_ = 1;
    NotifyLogger();
}

void ServerTrace::LeaseTick() {
    if (leaseCount_ == 0) return;
    // Live readers keep the lease: the state drops about two ticks after the last one went.
    if (!subscriptions_.empty()) {
        leaseCount_ = LEASE_TICKS;
        return;
    }
    if (--leaseCount_ == 0) {
        wantedLoggerState_ = 0;
        NotifyLogger();
    }
}

void ServerTrace::ProcessMessage(SerialBuffer& request, QuorlanSocketReceiver* receiver) {
    if (request.Size() < TRACE_REQUEST_SIZE) {
        log(__LINE__, "ProcessMessage: error, default, buffer length was less than thirteen");
        SendInvalidArgError(request, receiver);
        return;
    }
    const u8 code = request.Data()[REQUEST_CODE_OFFSET];
    logStep(__LINE__, "called", code);
    switch (code) {
        case TRACEWRITE_REQUEST:
            traceWrite(request, receiver);
            break;
        case RELEASEWRITER_REQUEST:
            releaseWriter(request, receiver);
            break;
        case GETTRACEINFO_REQUEST:
            getTraceInfo(request, receiver);
            break;
        case SETTRACEINFO_REQUEST:
            setTraceInfo(request, receiver);
            break;
        case ENUMERATEMETABLOCKS_REQUEST:
            enumerateMetablocks(request, receiver);
            break;
        case GETPAGEBYINDEX_REQUEST:
            getPageByIndex(request, receiver);
            break;
        case WRITE_REQUEST:
            write(request, receiver);
            break;
        case GETINITIALPAGE_REQUEST:
            getInitialPage(request, receiver);
            break;
        case UNSUBSCRIBE_REQUEST:
            unsubscribe(request, receiver);
            break;
        default:
            log(__LINE__, "ProcessMessage: error, default, bad paramter");
            SendInvalidArgError(request, receiver);
            break;
    }
}

// Every request below either sends its reply and logs "executed", or logs its error text
// and sends the error reply, built in the request buffer.
#define WX_TRACE_FAIL(result, text)                  \
    do {                                             \
        log(__LINE__, text);                         \
        SendErrorReply(request, receiver, (result)); \
        return;                                      \
    } while (0)

namespace {

SerialBuffer StartedReply(const SerialBuffer& request) {
    SerialBuffer reply;
    StartReply(reply, ReadU32(request.Data() + REQUEST_ID_OFFSET),
               request.Data()[REQUEST_CODE_OFFSET], STATUS_SUCCESS);
    return reply;
}

}  // namespace

void ServerTrace::traceWrite(SerialBuffer& request, QuorlanSocketReceiver* receiver) {
    if (request.Size() < TRACE_REQUEST_SIZE || (writer_ && writer_ != receiver))
        WX_TRACE_FAIL(QUORLAN_E_WRITER_EXISTS,
                      "ProcessMessage: error, TRACEWRITE_REQUEST, buffer length less than thirteen "
                      "or logger was "
                      "valid and not equal to QSR");
    writer_ = receiver;
    if (request.Size() >= TRACE_REQUEST_SIZE + 4) {
        loggerCookie_ = ReadU32(request.Data() + TRACE_REQUEST_SIZE);
        fLoggerState_flag_ = 0;
        log(__LINE__, "ProcessMessage: TRACEWRITE_REQUEST, logger set and fLoggerState_flag reset");
        NotifyLogger();
    } else {
        loggerCookie_ = 0;
    }
    SerialBuffer reply = StartedReply(request);
    Send(receiver, reply);
    logStep(__LINE__, "executed", TRACEWRITE_REQUEST);
}

void ServerTrace::releaseWriter(SerialBuffer& request, QuorlanSocketReceiver* receiver) {
    if (!writer_ || writer_ != receiver)
        WX_TRACE_FAIL(E_INVALIDARG,
                      "ProcessMessage: error, RELEASEWRITER_REQUEST, logger was not equal to QSR");
    writer_ = nullptr;
    SerialBuffer reply = StartedReply(request);
    Send(receiver, reply);
    logStep(__LINE__, "executed", RELEASEWRITER_REQUEST);
}

void ServerTrace::getTraceInfo(SerialBuffer& request, QuorlanSocketReceiver* receiver) {
    if (request.Size() < TRACE_REQUEST_SIZE + 4)
        WX_TRACE_FAIL(
            E_INVALIDARG,
            "ProcessMessage: error, GETTRACEINFO_REQUEST, buffer length less than seventeen");
    TraceInfo info;
    info.flags = ReadU32(request.Data() + TRACE_REQUEST_SIZE);
    thread_->getInfo(info);
    SerialBuffer reply = StartedReply(request);
    reply.AppendLE<u32>(info.flags);
    if (info.flags & TraceInfo::DISKUSAGE) reply.AppendLE<u32>(info.diskUsage);
    if (info.flags & TraceInfo::FIRSTTIME) reply.AppendLE<i64>(info.firstTime);
    if (info.flags & TraceInfo::LASTTIME) reply.AppendLE<i64>(info.lastTime);
    if (info.flags & TraceInfo::ATTRIBUTE) reply.AppendLE<u64>(info.attribute);
    if (info.flags & TraceInfo::LIFESPAN) reply.AppendLE<u64>(info.lifespan);
    if (info.flags & TraceInfo::TRACEKEY) reply.AppendLE<u32>(info.traceKey);
    if (info.flags & TraceInfo::NAME) PackedString(info.name.c_str()).writeToBuffer(reply);
    if (info.flags & TraceInfo::UNUSED) reply.AppendLE<u8>(info.unused);
    Send(receiver, reply);
    logStep(__LINE__, "executed", GETTRACEINFO_REQUEST);
}

void ServerTrace::setTraceInfo(SerialBuffer& request, QuorlanSocketReceiver* receiver) {
    if (request.Size() < TRACE_REQUEST_SIZE + 4 || !writer_ || writer_ != receiver)
        WX_TRACE_FAIL(E_INVALIDARG,
                      "ProcessMessage: error, SETTRACEINFO_REQUEST, buffer length less than "
                      "thirteen or logger was "
                      "not equal to QSR");
    MessageCursor in(request.Data() + TRACE_REQUEST_SIZE, request.Data() + request.Size());
    TraceInfo info;
    in.read(info.flags);
    if (info.flags & INFO_READ_ONLY)
        WX_TRACE_FAIL(E_INVALIDARG,
                      "ProcessMessage: error, SETTRACEINFO_REQUEST, info flags was invalid or "
                      "Trace Info DISKUSAGE, "
                      "FIRSTTIME, LASTTIME, or TRACEKEY");
    bool ok = true;
    if (info.flags & TraceInfo::ATTRIBUTE) ok = ok && in.read(info.attribute);
    if (info.flags & TraceInfo::LIFESPAN) ok = ok && in.read(info.lifespan);
    // A trace cannot be renamed to nothing.
    if (info.flags & TraceInfo::NAME)
        ok = ok && in.readPackedString(info.name) && !info.name.empty();
    if (info.flags & TraceInfo::UNUSED) ok = ok && in.read(info.unused);
    if (!ok)
        WX_TRACE_FAIL(E_INVALIDARG,
                      "ProcessMessage: error, SETTRACEINFO_REQUEST, the fields of the info flags "
                      "ran past the end of "
                      "the message or the name was invalid");
    const std::u16string before = thread_->dbPoint().name;
    const HRESULT result = thread_->setInfo(info);
    if (FAILED(result))
        WX_TRACE_FAIL(result,
                      "ProcessMessage: error, SETTRACEINFO_REQUEST, result did not succeed");
    markDirty();
    if ((info.flags & TraceInfo::NAME) && thread_->dbPoint().name != before) {
        std::u16string old = std::move(name_);
        name_ = info.name;
        if (renamed_) renamed_(*this, old);
    }
    SerialBuffer reply = StartedReply(request);
    reply.AppendLE<u32>(info.flags);
    Send(receiver, reply);
    logStep(__LINE__, "executed", SETTRACEINFO_REQUEST);
}

void ServerTrace::enumerateMetablocks(SerialBuffer& request, QuorlanSocketReceiver* receiver) {
    std::vector<Metablock*> list = thread_->metablocks();
    if (list.size() > MAX_LISTED_METABLOCKS) {
        log(__LINE__,
            "EnumerateMetablocks: more metablocks than a list carries, the newest were left out");
        list.resize(MAX_LISTED_METABLOCKS);
    }
    const Metablock* current = thread_->currentMetablock().current;
    SerialBuffer reply = StartedReply(request);
    reply.AppendLE<u16>(static_cast<u16>(list.size()));
    std::vector<PageTableEntry> table;
    for (const Metablock* m : list) {
        u32 flags = 0x01;
        if (!m->pages().empty())
            flags |= 0x02 | 0x04 | 0x08 | 0x10 | 0x40 | (m == current ? 0x20 : 0);
        reply.AppendLE<u32>(flags);
        reply.AppendLE<u32>(static_cast<u32>(m->key()));
        if (m->pages().empty()) continue;
        reply.AppendLE<u32>(m->pages().begin()->first);
        reply.AppendLE<u32>(m->pages().rbegin()->first);
        reply.AppendLE<i64>(m->firstTime());
        reply.AppendLE<i64>(m->lastTime());
        table.assign(m->pageTableSize(), PageTableEntry{});
        m->getPageTable(table.data());
        reply.AppendLE<u32>(static_cast<u32>(table.size()));
        for (const PageTableEntry& e : table) {
            reply.AppendLE<u32>(e.version);
            reply.AppendLE<u32>(e.pageNumber);
            reply.AppendLE<i64>(e.first);
            reply.AppendLE<i64>(e.last);
        }
    }
    Send(receiver, reply);
    logStep(__LINE__, "executed", ENUMERATEMETABLOCKS_REQUEST);
}

void ServerTrace::getPageByIndex(SerialBuffer& request, QuorlanSocketReceiver* receiver) {
    if (request.Size() < TRACE_REQUEST_SIZE + 8)
        WX_TRACE_FAIL(
            E_INVALIDARG,
            "ProcessMessage: error, GETPAGEBYINDEX_REQUEST, buffer length less than twenty-one");
    const u32 metablockKey = ReadU32(request.Data() + TRACE_REQUEST_SIZE);
    const u32 pageNumber = ReadU32(request.Data() + TRACE_REQUEST_SIZE + 4);
    Metablock* m = thread_->findMetablock(metablockKey);
    if (!m) log(__LINE__, "GetPageByIndex: error, metablock was invalid");
    Page* page = m ? m->findPage(pageNumber) : nullptr;
    if (m && !page) log(__LINE__, "GetPageByIndex: error, page object was invalid");
    // The copy: the bytes in use of the slot, with room for the logging-state record.
    u8 copy[PAGE_SIZE];
    const u16 used = page ? page->storedUsedLength() : 0;
    const bool read =
        page && used >= PAGE_RECORDS_OFFSET && used <= PAGE_SIZE && page->read(copy, 0, used);
    if (!read)
        WX_TRACE_FAIL(E_FAIL, "ProcessMessage: error, GETPAGEBYINDEX_REQUEST, result was not okay");
    u16 length = used;

    // The live page (the highest page of the current metablock) also shows the trace's last
    // value, as one more record after the writer's.
    const CurrentMetablock cur = thread_->currentMetablock();
    const LogEntry* last = thread_->dbPoint().lastValue.get();
    if (last && cur.current == m && !m->pages().empty() &&
        metablockKey == thread_->dbPoint().nextMetablockKey - 1 && m->lastPage() == page) {
        const bool numeric = last->type == LOG_TYPE_NUMERIC || last->type == LOG_TYPE_NUMERIC_OLD;
        const u8 type = numeric ? LOG_TYPE_NUMERIC
                        : last->type == LOG_TYPE_TRUE || last->type == LOG_TYPE_FALSE
                            ? last->type
                            : LOG_TYPE_NO_VALUE;
        const u16 size = numeric ? LOGGING_STATE_NUMERIC_SIZE : LOGGING_STATE_RECORD_SIZE;
        if (PAGE_SIZE - length >= size) {
            u8* r = copy + length;
            r[0] = type;
            r[1] = 0x80;
            r[2] = last->quality;
            const u16 one = 1;
            std::memcpy(r + 3, &one, 2);
            std::memcpy(r + 5, &size, 2);
            std::memcpy(r + 7, &last->time, 8);
            if (numeric) std::memcpy(r + 15, last->numeric, 8);
            u16 count;
            std::memcpy(&count, copy + PAGE_RECORD_COUNT_OFFSET, 2);
            ++count;
            std::memcpy(copy + PAGE_RECORD_COUNT_OFFSET, &count, 2);
            length = static_cast<u16>(length + size);
        }
    }
    SerialBuffer reply = StartedReply(request);
    reply.AppendLE<u16>(length);
    reply.Append(copy, length);
    Send(receiver, reply);
    logStep(__LINE__, "executed", GETPAGEBYINDEX_REQUEST);
}

void ServerTrace::write(SerialBuffer& request, QuorlanSocketReceiver* receiver) {
    if (!writer_ || writer_ != receiver)
        WX_TRACE_FAIL(E_INVALIDARG,
                      "ProcessMessage: error, WRITE_REQUEST, logger was not equal to QSR");
    static const char* const kFailed =
        "ProcessMessage: error, WRITE_REQUEST, result did not succeed";
    DBPoint& point = thread_->dbPoint();
    if (!KeepsPageNumbers(request.Data() + TRACE_REQUEST_SIZE, request.Data() + request.Size(),
                          thread_->currentMetablock().current))
        WX_TRACE_FAIL(E_FAIL,
                      "ProcessMessage: error, WRITE_REQUEST, a page write would change the number of "
                      "its page; nothing was written");
    // Expired pages of the run being written go first, so that they free their slots.
    if (Metablock* current = thread_->currentMetablock().current)
        current->deallocateOldPages(static_cast<i64>(wxos::currentFileTime()),
                                    static_cast<i64>(point.lifespan), false);

    // The request's page writes are staged and go into the files together, before the reply.
    quorlan::PageWriteBatch batch(thread_->pageManager());
    MessageCursor in(request.Data() + TRACE_REQUEST_SIZE, request.Data() + request.Size());
    while (!in.atEnd()) {
        u8 op = 0;
        in.read(op);
        switch (op) {
            case 1:
                thread_->newMetablock(FreshIdentity());
                [[fallthrough]];
            case 2: {
                Metablock* current = thread_->currentMetablock().current;
                if (!current || !current->newPage(*thread_)) WX_TRACE_FAIL(E_FAIL, kFailed);
                point.lastValue.reset();
                break;
            }
            case 3:
            case 4:
            case 6: {
                u8 quality = 0, logical = 0;
                i64 time = 0;
                u32 auxWord = 0;
                u8 numeric[8] = {};
                bool ok = in.read(quality) && in.read(time) && in.read(auxWord);
                if (ok && op == 3) ok = in.read(numeric);
                if (ok && op == 4) ok = in.read(logical);
                if (!ok) WX_TRACE_FAIL(E_FAIL, kFailed);
                thread_->setLogEntry(op == 3   ? 1
                                     : op == 4 ? 0
                                               : 2,
                                     quality, time, auxWord, logical ? 1 : 0, numeric);
                break;
            }
            case 5:
                break;
            default: {
                const u32 writes = op & 0x7F;
                for (u32 i = 0; i < writes; ++i) {
                    u16 offset = 0, length = 0;
                    if (!in.read(offset) || !in.read(length) || !in.has(length))
                        WX_TRACE_FAIL(E_FAIL, kFailed);
                    const u8* data = in.at();
                    in.skip(length);
                    if (length == 0) continue;
                    Metablock* current = thread_->currentMetablock().current;
                    if (!current) WX_TRACE_FAIL(E_FAIL, kFailed);
                    const HRESULT result = current->append(data, offset, length);
                    if (FAILED(result)) WX_TRACE_FAIL(result, kFailed);
                    // A new run joins the trace's lists once its pages give it a first time.
                    const CurrentMetablock after = thread_->currentMetablock();
                    if (after.isNew && after.current && after.current->firstTime() != 0)
                        thread_->addMetablock(after.current);
                }
                point.lastValue.reset();
                break;
            }
        }
        markDirty();
    }
    if (!batch.commit()) WX_TRACE_FAIL(E_FAIL, kFailed);
    SerialBuffer reply = StartedReply(request);
    Send(receiver, reply);
    logStep(__LINE__, "executed", WRITE_REQUEST);
}

void ServerTrace::getInitialPage(SerialBuffer& request, QuorlanSocketReceiver* receiver) {
    if (!writer_ || writer_ != receiver)
        WX_TRACE_FAIL(E_INVALIDARG,
                      "ProcessMessage: error, GETINITIALPAGE_REQUEST, logger was not equal to QSR");
    Metablock* current = thread_->currentMetablock().current;
    if (!current || current->identity().archived) {
        // The writer continues in a run of its own, never in an archived one.
        thread_->newMetablock(FreshIdentity());
        markDirty();
        current = thread_->currentMetablock().current;
        current->newPage(*thread_);
        thread_->dbPoint().lastValue.reset();
    }
    InitialPageInfo info;
    const HRESULT result = current->getInfo(info);
    if (FAILED(result))
        WX_TRACE_FAIL(result, "ProcessMessage: error, GETINITIALPAGE_REQUEST, result was not okay");
    thread_->getLogEntry(info);
    SerialBuffer reply = StartedReply(request);
    reply.AppendLE<u32>(info.flags);
    if (info.flags & 0x01) reply.AppendLE<i64>(info.lastTime);
    if (info.flags & 0x02) reply.AppendLE<u32>(info.metablockKey);
    if (info.flags & 0x04) reply.AppendLE<u16>(info.endOfRecords);
    if (info.flags & 0x08) reply.AppendLE<u16>(info.recordCount);
    if (info.flags & 0x10) reply.AppendLE<i64>(info.first);
    if (info.flags & 0x20) reply.AppendLE<u16>(info.firstTie);
    if (info.flags & 0x40) reply.AppendLE<i64>(0);
    if (info.flags & 0x80) reply.AppendLE<u16>(0);
    if (info.flags & 0x200) {
        reply.AppendLE<u8>(info.quality);
        reply.AppendLE<i64>(info.time);
        reply.AppendLE<u32>(info.auxWord);
        if (info.flags & 0x400) reply.Append(info.numeric, 8);
        if (info.flags & 0x800) reply.AppendLE<u8>(info.logical ? 1 : 0);
    }
    Send(receiver, reply);
    logStep(__LINE__, "executed", GETINITIALPAGE_REQUEST);
}

void ServerTrace::unsubscribe(SerialBuffer& request, QuorlanSocketReceiver* receiver) {
    RemoveSubscriber(receiver);
    SerialBuffer reply = StartedReply(request);
    Send(receiver, reply);
    logStep(__LINE__, "executed", UNSUBSCRIBE_REQUEST);
}

#undef WX_TRACE_FAIL

namespace {

// The source pages ahead of an archive walk: pages whose slots lie side by side in one file,
// and that have no image in memory, are read from the file together.
class SourceReadAhead {
public:
    // The slot bytes of p (filed under filedAs in m), or null when it is to be read alone.
    const u8* bytesOf(const Metablock& m, Page* p, u32 filedAs, u32 budget) {
        if (next_ < pages_.size() && pages_[next_] == p) return &bytes_[PAGE_SIZE * next_++];
        pages_.clear();
        next_ = 0;
        if (!p->file() || p->image() || budget < 2) return nullptr;
        for (auto it = m.pages().find(filedAs); it != m.pages().end() && pages_.size() < std::min(budget, MAX_PAGES);
             ++it) {
            Page* q = it->second.get();
            if (q->file() != p->file() || q->image() || q->offset() != p->offset() + PAGE_SIZE * pages_.size()) break;
            pages_.push_back(q);
        }
        if (pages_.size() < 2) {
            pages_.clear();
            return nullptr;
        }
        bytes_.resize(PAGE_SIZE * pages_.size());
        if (!p->file()->readPage(bytes_.data(), p->offset(), static_cast<u32>(bytes_.size()))) {
            pages_.clear();
            return nullptr;
        }
        return &bytes_[PAGE_SIZE * next_++];
    }

private:
    static constexpr u32 MAX_PAGES = 64;
    std::vector<Page*> pages_;
    size_t next_ = 0;
    std::vector<u8> bytes_;
};

}  // namespace

HRESULT ServerTrace::Archive(ServerTrace& destination, i64 startTime, i64 endTime, bool destructive,
                             u32& metablockKey, u32& pageNumber, u32 maxPages, u32& examined,
                             u32& copied) {
    // A step that may copy nothing could never move on.
    if (maxPages == 0) return E_INVALIDARG;
    Thread& dest = *destination.thread_;
    TraceInfo info;
    info.flags = TraceInfo::ATTRIBUTE | TraceInfo::LIFESPAN;
    info.attribute = thread_->dbPoint().attribute;
    info.lifespan = 0;  // an archive keeps for ever
    destination.SetTraceInfo(info);

    HRESULT result = S_OK;
    // The copies of this step are staged and go into the destination's files together
    // before the step returns (so before its reply), as a WRITE's pages do.
    PageWriteBatch batch(dest.pageManager());
    const std::vector<Metablock*> order = thread_->metablocks();
    Metablock* m = nullptr;
    if (metablockKey == 0) {
        m = order.empty() ? nullptr : order.front();
        if (m) metablockKey = static_cast<u32>(m->key());
    } else if (!(m = thread_->findMetablock(metablockKey))) {
        // The metablock went away between two steps (aged out, compacted): go on with the
        // next key above it, or end the trace.
        const Metablock* next = nullptr;
        for (const Metablock* c : order)
            if (static_cast<u32>(c->key()) > metablockKey && (!next || c->key() < next->key()))
                next = c;
        metablockKey = next ? static_cast<u32>(next->key()) : 0;
        pageNumber = 0;
    }

    if (m) {
        // The page asked for, or the next one above it when it went away meanwhile.
        auto at = pageNumber == 0 ? m->pages().begin() : m->pages().lower_bound(pageNumber);
        Page* p = at == m->pages().end() ? nullptr : at->second.get();
        Metablock* d = nullptr;
        SourceReadAhead ahead;
        // The source pages a destructive step removes go together once the step's copies
        // are in the destination's files. Within one database each goes as soon as its copy
        // is written, so that its slot serves the next copy.
        const bool freeAfterCommit = thread_->pageManager() != dest.pageManager();
        std::vector<Page*> toFree;
        u32 copiedHere = 0;
        u32 filedAs = at == m->pages().end() ? 0 : at->first;  // p's number in the metablock
        while (p && copiedHere < maxPages) {
            pageNumber = 0;
            if (endTime != 0 && p->first() > endTime) break;
            // The next page by the number p is filed under, so the walk always moves on.
            auto nextIt = m->pages().upper_bound(filedAs);
            Page* next = nextIt == m->pages().end() ? nullptr : nextIt->second.get();
            const u32 nextFiledAs = next ? nextIt->first : 0;
            if (startTime != 0 && p->last() < startTime) {
                p = next;
                filedAs = nextFiledAs;
                continue;
            }
            const bool partial =
                (endTime != 0 && p->last() > endTime) || (startTime != 0 && p->first() < startTime);
            const CurrentMetablock remembered = dest.currentMetablock();
            bool created = false;
            if (!d) {
                d = dest.findMetablockByGuid(m->identity().guid);
                if (!d) {
                    MetablockIdentity identity;
                    identity.assign(m->identity().guid, 1, 0);
                    dest.newMetablock(identity);
                    d = dest.currentMetablock().current;
                    created = true;
                }
            }
            bool done = false;
            // A walk that frees as it goes changes the source under the pages read ahead (gap
            // marks): it reads each page when it copies it.
            const u8* bytes = destructive && !freeAfterCommit
                                  ? nullptr
                                  : ahead.bytesOf(*m, p, filedAs, maxPages - copiedHere);
            if (!d || !d->copyPage(dest, *p, p == m->lastPage(), done, bytes)) {
                result = QUORLAN_E_ARCHIVE_COPY;
                log(__LINE__,
                    "Archive: copy and initialization of destination metablock page failed");
                break;
            }
            const CurrentMetablock after = dest.currentMetablock();
            if (after.isNew && after.current && after.current->firstTime() != 0)
                dest.addMetablock(after.current);
            const u32 nextNumber = nextFiledAs;
            if (destructive && !partial && (next || m->identity().archived == 1)) {
                // The source page goes only once its copy is in the destination's file.
                if (freeAfterCommit) {
                    toFree.push_back(p);
                } else if (!batch.commit()) {
                    result = QUORLAN_E_ARCHIVE_COPY;
                    log(__LINE__, "Archive: the copied page could not be written to the destination");
                    break;
                } else {
                    m->freePage(p);
                }
            }
            // The run the destination's writer was in stays its current one (and keeps the
            // highest key). A run held apart without pages is gone once the archive run was
            // made, so only a run still among the destination's metablocks is restored.
            if (created && dest.metablockCount() > 1 && remembered.current) {
                const std::vector<Metablock*> known = dest.metablocks();
                if (std::find(known.begin(), known.end(), remembered.current) != known.end())
                    dest.setCurrentMetablock(
                        CurrentMetablock{remembered.current, remembered.key, 0});
            }
            if (next) pageNumber = nextNumber;
            if (done) {
                ++copied;
                ++copiedHere;
            }
            ++examined;
            p = next;
            filedAs = nextFiledAs;
        }
        if (!toFree.empty()) {
            if (batch.commit()) {
                for (Page* q : toFree) m->freePage(q);
            } else {
                result = QUORLAN_E_ARCHIVE_COPY;
                log(__LINE__, "Archive: the copied pages could not be written to the destination");
            }
        }
        if (pageNumber == 0) {
            // This metablock is done: the next one in time order, or the end of the trace.
            auto self = std::find(order.begin(), order.end(), m);
            metablockKey = self != order.end() && self + 1 != order.end()
                               ? static_cast<u32>((*(self + 1))->key())
                               : 0;
        }
    }
    if (!batch.commit() && result == S_OK) {
        result = QUORLAN_E_ARCHIVE_COPY;
        log(__LINE__, "Archive: the copied pages could not be written to the destination");
    }
    log(__LINE__, "Archive: tdb_ was made dirty");
    markDirty();
    destination.markDirty();
    return result;
}

}  // namespace quorlan
