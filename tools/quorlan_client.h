// A client of the database server's protocol, speaking only through the networking layer:
// used by the command-line client and the end-to-end tests.
//
// The caller starts the networking layer (StartNuvraSockets) before connecting.
#pragma once

#include <string>
#include <vector>

#include "platform/msglink/directory_wire.h"
#include "platform/msglink/nuvra.h"

namespace quorlan_client {

using Bytes = std::vector<u8>;

class Client {
public:
    Client() = default;
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // Finds (instance, type) in the directory of machine and connects.
    HRESULT Connect(const std::string& machine, const std::u16string& instance = u"Quorlan",
                    const std::u16string& type = u"QUORLAN");
    void Disconnect();
    bool Connected() const { return socket_ != nullptr; }

    // Sends the message as it is and waits up to timeoutMs for the next message.
    HRESULT Exchange(const Bytes& request, Bytes& reply, i32 timeoutMs = 10000);
    // Waits for a message without sending (pushes, or checking that nothing comes).
    HRESULT Next(Bytes& message, i32 timeoutMs);

    // The next message id (1, 2, ...).
    u32 NextId() { return nextId_++; }

private:
    INuvraSocket* socket_ = nullptr;
    u32 nextId_ = 1;
};

// Request builders. OPENDATABASE carries the folder as a packed string (narrow when every
// character fits a byte, else UTF-16) and the read-only byte.
Bytes PingRequest(u32 id);
Bytes OpenDatabaseRequest(u32 id, const std::u16string& folder, bool readOnly);
Bytes CloseDatabaseRequest(u32 id, u32 serverHandle);

// Reply fields; false when the reply is too short for them.
struct ReplyHeader {
    u32 id = 0;
    u8 code = 0;
    u8 status = 0;
};
bool ParseReplyHeader(const Bytes& reply, ReplyHeader& out);
// The u32 at offset 6: the server handle of a successful open, the result of an error reply.
bool ReplyWord(const Bytes& reply, u32& out);

// "0a ff 03" from bytes, and bytes from hex text (spaces, colons and "0x" allowed); false
// for text that is not whole hex bytes.
std::string ToHex(const Bytes& bytes);
bool FromHex(const std::string& text, Bytes& out);

// UTF-8 to UTF-16; false for invalid UTF-8.
bool Utf8ToUtf16(const std::string& text, std::u16string& out);

// The services advertised in the directory of machine.
HRESULT ListServices(const std::string& machine, std::vector<msglink::ServiceEntry>& entries);

}  // namespace quorlan_client
