/*
 * Gives a connection its receiver, which turns incoming messages into replies. Receive notes the
 * request in a thread-local record, and dispatch handles it here or passes it to the host. Send
 * marks the record when the matching reply passes through, which tells Receive after an exception
 * whether an error reply is still due. Opened servers are held as one entry per open, and closing,
 * the loss of the connection and destruction draw from that same set.
 */
#include "server/quorlan_receiver.h"

#include <cstdio>
#include <exception>
#include <string>
#include <new>

#include "core/serial_buffer.h"
#include "server/open_request.h"
#include "server/protocol.h"

using namespace quorlan;

namespace {

// The request the calling thread is answering, so that Receive can tell whether its reply
// (or error reply) has left: a request whose handling threw gets an error reply only when
// none left before, so it is answered exactly once.
struct Answering {
    // Null while the thread answers nothing, so the comparison in Send fails for messages sent
    // outside Receive.
    const QuorlanSocketReceiver* receiver = nullptr;
    u32 id = 0;
    u8 replyCode = 0;
    bool answered = false;
};
// Per thread, so a push sent from another thread during the handling cannot mark this request as
// answered.
thread_local Answering t_answering;

// Matches on id and reply code together: a ping with id 7 is answered by a message with id 7 and
// code 254. The size test comes first because both reads need the header.
bool IsReplyTo(const Answering& a, const SerialBuffer& m) {
    return m.Size() >= REPLY_HEADER_SIZE && ReadU32(m.Data() + REQUEST_ID_OFFSET) == a.id &&
           m.Data()[REQUEST_CODE_OFFSET] == a.replyCode;
}

// Requests that are never answered, also when they fail.
bool HasReply(u8 code) { return code != READONLY_REQUEST && code != FLUSHFILES_REQUEST; }

}  // namespace

// ---- QuorlanPublisher ----

QuorlanPublisher::QuorlanPublisher(std::unique_ptr<DatabaseHost> host, std::unique_ptr<ConnectionLog> log)
    : host_(host ? std::move(host) : std::make_unique<NoDatabaseHost>()),
      log_(log ? std::move(log) : std::make_unique<DebugConnectionLog>()) {}

QuorlanPublisher::~QuorlanPublisher() = default;

HRESULT QuorlanPublisher::QueryInterface(const GUID& iid, void** out) {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (iid != IID_IUnknown && iid != IID_INuvraPublisher) return E_NOINTERFACE;
    AddRef();
    *out = static_cast<INuvraPublisher*>(this);
    return S_OK;
}

u32 QuorlanPublisher::AddRef() { return ++refs_; }

u32 QuorlanPublisher::Release() {
    // The count is kept in a local, since refs_ is gone after delete this.
    u32 left = --refs_;
    if (left == 0) delete this;
    return left;
}

HRESULT QuorlanPublisher::CreateReceiver(INuvraSocket* socket, INuvraSocketReceiver** receiver) {
    if (!receiver) return E_POINTER;
    *receiver = nullptr;
    if (!socket) return E_POINTER;
    auto* r = new QuorlanSocketReceiver(this, socket);
    // The count starts at 0; this reference is the one handed to the caller.
    r->AddRef();
    *receiver = r;
    return S_OK;
}

// ---- QuorlanSocketReceiver ----

QuorlanSocketReceiver::QuorlanSocketReceiver(QuorlanPublisher* publisher, INuvraSocket* socket)
    : publisher_(publisher), socket_(socket) {
    // Keeps the publisher, and with it the host and the log, alive as long as this receiver uses
    // them.
    publisher_->AddRef();
    socket_->AddRef();
}

QuorlanSocketReceiver::~QuorlanSocketReceiver() {
    releaseAll();
    // The layer reports every connection gone before it lets go of the receiver; a socket
    // still held here would otherwise never be given back.
    if (socket_) socket_->Release();
    // Comes last: releaseAll above still needs the host, and this may be the release that destroys
    // it.
    publisher_->Release();
}

HRESULT QuorlanSocketReceiver::QueryInterface(const GUID& iid, void** out) {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (iid != IID_IUnknown && iid != IID_INuvraSocketReceiver) return E_NOINTERFACE;
    AddRef();
    *out = static_cast<INuvraSocketReceiver*>(this);
    return S_OK;
}

u32 QuorlanSocketReceiver::AddRef() { return ++refs_; }

u32 QuorlanSocketReceiver::Release() {
    u32 left = --refs_;
    if (left == 0) delete this;
    return left;
}

// Searches this connection's own opens, so a handle that only another connection opened gives
// null. For a server opened twice either entry will do, as both hold the same pointer.
QuorlanServer* QuorlanSocketReceiver::findOpened(u32 handle) {
    for (QuorlanServer* s : servers_)
        if (publisher_->Host().ServerHandle(s) == handle) return s;
    return nullptr;
}

HRESULT QuorlanSocketReceiver::Receive(SerialBuffer* message) {
    if (!message) return E_POINTER;
    if (message->Size() < REQUEST_HEADER_SIZE) {
        // Without a code there is no reply code to answer under.
        char text[96];
        std::snprintf(text, sizeof text, "Receive: message of %u bytes has no header, dropped", message->Size());
        publisher_->Log().Write(text);
        return E_INVALIDARG;
    }
    // The handlers may reuse the request buffer for an error reply: id and code are kept.
    const u32 id = ReadU32(message->Data() + REQUEST_ID_OFFSET);
    const u8 code = message->Data()[REQUEST_CODE_OFFSET];
    // Saved and put back afterwards, so a Receive nested on the same thread does not lose the
    // outer request's record.
    const Answering outer = t_answering;
    t_answering = Answering{this, id, static_cast<u8>(code + 1), false};
    HRESULT failure = S_OK;
    // Holds a copy of the text, because what() is not valid once the exception is destroyed at the
    // end of its handler.
    std::string why;
    try {
        dispatch(*message);
    } catch (const std::bad_alloc& e) {
        failure = E_OUTOFMEMORY;
        why = e.what();
    } catch (const std::exception& e) {
        failure = E_FAIL;
        why = e.what();
    } catch (...) {
        failure = E_FAIL;
        why = "an unknown exception";
    }
    // Must be read before the outer record is restored on the next line.
    const bool answered = t_answering.answered;
    t_answering = outer;
    if (failure == S_OK) return S_OK;
    char text[160];
    std::snprintf(text, sizeof text, "Receive: request %u of code %u failed: %s", id, code, why.c_str());
    publisher_->Log().Write(text);
    if (!answered && HasReply(code)) {
        // A new buffer, since the handler may have emptied or partly rewritten the request before
        // it threw.
        SerialBuffer reply(ERROR_REPLY_SIZE);
        StartReply(reply, id, code, STATUS_FAILURE);
        reply.AppendLE<u32>(static_cast<u32>(failure));
        Send(&reply);
    }
    return failure;
}

void QuorlanSocketReceiver::dispatch(SerialBuffer& message) {
    const u8* data = message.Data();
    const u8 code = data[REQUEST_CODE_OFFSET];
    switch (code) {
        case OPENDATABASE_REQUEST:
            openDatabase(message);
            return;
        case CLOSEDATABASE_REQUEST:
            closeDatabase(message);
            return;
        case PING_REQUEST: {
            // Answered in the request's own buffer, whose storage the layer keeps for the
            // connection's next message.
            const u32 id = ReadU32(data + REQUEST_ID_OFFSET);
            // The id was read above because Reset empties the buffer it came from; the reply is 7
            // bytes, the 6-byte header and one more.
            message.Reset();
            StartReply(message, id, code, STATUS_SUCCESS);
            message.AppendLE<u8>(2);
            Send(&message);
            return;
        }
        default:
            break;
    }
    QuorlanServer* server = nullptr;
    // A message too short for a handle leaves server null and gets the same answer as an unknown
    // handle.
    if (message.Size() >= SERVER_REQUEST_SIZE) server = findOpened(ReadU32(data + REQUEST_SERVER_HANDLE_OFFSET));
    if (!server) {
        SendInvalidArgReply(&message);
        return;
    }
    publisher_->Host().ProcessMessage(server, message, this);
}

void QuorlanSocketReceiver::openDatabase(SerialBuffer& message) {
    if (message.Size() <= REQUEST_HEADER_SIZE) {
        SendInvalidArgReply(&message);
        return;
    }
    const u8* data = message.Data();
    const u32 id = ReadU32(data + REQUEST_ID_OFFSET);
    OpenRequest request;
    QuorlanServer* server = nullptr;
    if (ParseOpenRequest(data + REQUEST_HEADER_SIZE, data + message.Size(), request)) {
        // A missing or empty folder is passed as null. The pointer refers to request.folder, which
        // lives until this method returns.
        const wchar16* folder = request.folder.empty() ? nullptr : request.folder.c_str();
        server = publisher_->Host().OpenServer(folder, request.readOnly);
    } else {
        publisher_->Log().Write("Receive: OPENDATABASE_REQUEST with a folder that runs past the message, refused");
    }
    // Ten bytes fit both outcomes: the 6-byte header plus either a u32 handle or a u32 result
    // code.
    SerialBuffer reply(ERROR_REPLY_SIZE);
    if (!server) {
        StartReply(reply, id, OPENDATABASE_REQUEST, STATUS_FAILURE);
        reply.AppendLE<u32>(static_cast<u32>(E_INVALIDARG));
    } else {
        // Recorded before the reply is built, so if a later step throws, releaseAll still closes
        // this open.
        servers_.insert(server);
        StartReply(reply, id, OPENDATABASE_REQUEST, STATUS_SUCCESS);
        reply.AppendLE<u32>(publisher_->Host().ServerHandle(server));
    }
    Send(&reply);
}

void QuorlanSocketReceiver::closeDatabase(SerialBuffer& message) {
    QuorlanServer* server = nullptr;
    if (message.Size() >= SERVER_REQUEST_SIZE)
        server = findOpened(ReadU32(message.Data() + REQUEST_SERVER_HANDLE_OFFSET));
    if (!server) {
        SendInvalidArgReply(&message);
        return;
    }
    const u32 id = ReadU32(message.Data() + REQUEST_ID_OFFSET);
    // Erasing by iterator removes one entry; erasing by value would drop every open of this
    // server. After two opens, the first close leaves a count of 1 and skips DropQSR, and the
    // second reaches 0 and calls it.
    servers_.erase(servers_.find(server));
    // The connection's writer roles and subscriptions go with its last open of the server.
    if (servers_.count(server) == 0) publisher_->Host().DropQSR(server, this);
    // Follows DropQSR, which still needs the server that this open holds.
    publisher_->Host().CloseServer(server);
    SerialBuffer reply(REPLY_HEADER_SIZE);
    StartReply(reply, id, CLOSEDATABASE_REQUEST, STATUS_SUCCESS);
    Send(&reply);
}

// Empties the set as it goes, so the destructor's call after a Status call finds nothing left to
// close twice. A server opened twice is closed twice, once per entry.
void QuorlanSocketReceiver::releaseAll() {
    while (!servers_.empty()) {
        auto first = servers_.begin();
        QuorlanServer* server = *first;
        publisher_->Host().DropQSR(server, this);
        publisher_->Host().CloseServer(server);
        servers_.erase(first);
    }
}

HRESULT QuorlanSocketReceiver::Status(u32 status, HRESULT, u64) {
    if (status != NUVRA_STATUS_GONE) return 1;
    // Runs before the lock is taken: sendLock_ is not recursive, so a Send made on this thread
    // during the cleanup would otherwise deadlock.
    releaseAll();
    std::lock_guard<std::mutex> guard(sendLock_);
    if (socket_) {
        socket_->Release();
        // Makes later sends return early and keeps the destructor from releasing the socket a
        // second time.
        socket_ = nullptr;
    }
    return S_OK;
}

void QuorlanSocketReceiver::Send(SerialBuffer* reply) {
    // Set before the socket is tried, so a reply dropped for a lost connection, or replaced below,
    // also counts as answered.
    if (t_answering.receiver == this && IsReplyTo(t_answering, *reply)) t_answering.answered = true;
    std::lock_guard<std::mutex> guard(sendLock_);
    if (!socket_) return;
    // Below five bytes there is no id and code to copy into a replacement.
    if (socket_->Send(reply, -1) != NUVRA_E_TOOBIG || reply->Size() < REQUEST_HEADER_SIZE) return;
    // A message over the frame limit never leaves; the 10-byte error form under its id and
    // code goes in its place, so the request it answers is still answered once.
    char text[128];
    std::snprintf(text, sizeof text, "Send: a message of %u bytes is over the frame limit, E_OUTOFMEMORY sent instead",
                  reply->Size());
    publisher_->Log().Write(text);
    SerialBuffer error(ERROR_REPLY_SIZE);
    // Copies id and code as they stand, 5 bytes, then 1 of status and 4 of result. StartReply
    // would not fit here, as it adds 1 to a code that already is a reply code.
    error.Append(reply->Data(), REQUEST_HEADER_SIZE);
    error.AppendLE<u8>(STATUS_FAILURE);
    error.AppendLE<u32>(static_cast<u32>(E_OUTOFMEMORY));
    // Goes straight to the socket, because calling this method again would lock sendLock_ twice.
    socket_->Send(&error, -1);
}

void QuorlanSocketReceiver::SendInvalidArgReply(SerialBuffer* request) { SendInvalidArgError(*request, this); }
