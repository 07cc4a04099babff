// The Nuvra networking layer: whole messages between processes and machines, and the
// service directory in which services advertise themselves.
//
// Transport: TCP. Every message is one frame, a u32 little-endian length N and then N
// bytes; a frame above the frame limit (64 MiB by default) closes its connection, and so do
// unfinished frames above the buffer limits (per connection and over all connections) and a
// frame that has not completed within the dead-peer limit (settings.h). A service listens
// on a port of its own and advertises it in the directory of its machine (port 27100,
// NUVRA_DIRECTORY_PORT); a client looks the service up there and connects.
// The directory protocol is described in platform/msglink/directory_wire.h.
//
// Threading contract:
// - Every accepted connection has one reader thread of the layer. On it the publisher's
//   CreateReceiver runs first, then the receiver's Receive once per message in order, and
//   finally Status(NUVRA_STATUS_GONE) exactly once, after the last Receive has returned.
//   The layer then drops its references to the receiver and to the socket.
// - Send is safe from any thread, at any time, also after the connection is gone (it
//   fails with NUVRA_E_CLOSED). Frames are written whole and never interleave. A send is
//   bounded by the dead-peer limit (60 s by default) even without a time-out of its own;
//   a peer that does not take the frame within it is cut off.
// - On an accepted connection a send without a time-out of its own never waits for the
//   peer: what the peer has not taken yet waits in the connection's outgoing queue, sent
//   in order by a writer thread of the layer, so one peer that stops reading holds up
//   no other connection and no thread of the service. The frame at the head of the queue
//   is bound by the dead-peer limit as above, and a peer that leaves more than the
//   outgoing limit waiting (settings.h) is cut off at once; either way the connection
//   closes, what waited is dropped and the receiver gets its Status(NUVRA_STATUS_GONE).
// - No exception thrown by a callback escapes into the layer: it is caught, written to
//   the debug output, and the connection carries on.
#pragma once

#include "platform/os/unknown.h"
#include "platform/os/wintypes.h"

// The message buffer of the library above the layer (core/serial_buffer.h). The layer
// reaches its bytes only through the operations of platform/msglink/nuvra_buffer.h.
class SerialBuffer;

class INuvraSocket;
class INuvraSocketReceiver;

// Connection state reported through INuvraSocketReceiver::Status. Only GONE is acted upon.
constexpr u32 NUVRA_STATUS_GONE = 5;

// Results of the layer, in a range of their own.
constexpr HRESULT NUVRA_E_NOTSTARTED = WxCode(0x8ABD0001u);    // StartNuvraSockets was not called
constexpr HRESULT NUVRA_E_NODIRECTORY = WxCode(0x8ABD0002u);   // no directory answers on the machine
constexpr HRESULT NUVRA_E_NOTADVERTISED = WxCode(0x8ABD0003u); // no such instance and type
constexpr HRESULT NUVRA_E_DUPLICATE = WxCode(0x8ABD0004u);     // instance and type advertised already
constexpr HRESULT NUVRA_E_TIMEOUT = WxCode(0x8ABD0005u);       // the time-out passed, the connection stays
constexpr HRESULT NUVRA_E_CLOSED = WxCode(0x8ABD0006u);        // the connection is gone
constexpr HRESULT NUVRA_E_TOOBIG = WxCode(0x8ABD0007u);        // a frame above the frame limit
constexpr HRESULT NUVRA_E_CONNECT = WxCode(0x8ABD0008u);       // the service's port refused or did not answer
constexpr HRESULT NUVRA_E_TRUNCATED = WxCode(0x8ABD0009u);     // the peer closed in the middle of a frame
constexpr HRESULT NUVRA_E_DEADPEER = WxCode(0x8ABD000Au);      // the peer stopped taking data and was cut off
constexpr HRESULT NUVRA_E_UNKNOWNHOST = WxCode(0x8ABD000Bu);   // machine name not known
constexpr HRESULT NUVRA_E_PROTOCOL = WxCode(0x8ABD000Cu);      // a malformed directory frame
constexpr HRESULT NUVRA_E_LISTEN = WxCode(0x8ABD000Du);        // the listening port cannot be opened
constexpr HRESULT NUVRA_E_REFUSED = WxCode(0x8ABD000Eu);       // an advertisement from another machine
constexpr HRESULT NUVRA_E_OVERLIMIT = WxCode(0x8ABD000Fu);     // unfinished frames passed a buffer limit

// {6B1F0C2A-3E57-4C1D-9A61-2F0B8C3D4E01}
inline constexpr GUID IID_INuvraPublisher = {0x6B1F0C2A, 0x3E57, 0x4C1D, {0x9A, 0x61, 0x2F, 0x0B, 0x8C, 0x3D, 0x4E, 0x01}};
// {6B1F0C2A-3E57-4C1D-9A61-2F0B8C3D4E02}
inline constexpr GUID IID_INuvraSocketReceiver = {0x6B1F0C2A, 0x3E57, 0x4C1D, {0x9A, 0x61, 0x2F, 0x0B, 0x8C, 0x3D, 0x4E, 0x02}};
// {6B1F0C2A-3E57-4C1D-9A61-2F0B8C3D4E03}
inline constexpr GUID IID_INuvraSocket = {0x6B1F0C2A, 0x3E57, 0x4C1D, {0x9A, 0x61, 0x2F, 0x0B, 0x8C, 0x3D, 0x4E, 0x03}};

// The connection acceptor of an advertised service.
class INuvraPublisher : public IUnknown {
public:
    // Once per accepted connection, on the connection's reader thread, before any Receive.
    // The receiver comes with one reference, which the layer owns. A failure (or a null
    // receiver) closes the connection.
    virtual HRESULT CreateReceiver(INuvraSocket* socket, INuvraSocketReceiver** receiver) = 0;
    virtual HRESULT Reserved() = 0;  // takes nothing, returns 0

protected:
    ~INuvraPublisher() = default;
};

// The per-connection callback object of a service.
class INuvraSocketReceiver : public IUnknown {
public:
    // One whole incoming message. The callee may change or reuse the buffer; the result is
    // not relied on.
    virtual HRESULT Receive(SerialBuffer* message) = 0;
    // A change of the connection's state; NUVRA_STATUS_GONE comes exactly once. error is 0
    // for an orderly close by the peer, else the layer result that ended the connection;
    // when is the FILETIME of the change.
    virtual HRESULT Status(u32 status, HRESULT error, u64 when) = 0;
    virtual void Reserved() = 0;  // does nothing

protected:
    ~INuvraSocketReceiver() = default;
};

// One connection of the layer.
class INuvraSocket : public IUnknown {
public:
    // Sends the buffer's contents as one frame. timeoutMs -1 means no time-out of the
    // caller's own (the dead-peer limit still holds); on an accepted connection the frame
    // then goes or waits in the outgoing queue, and S_OK does not mean the peer has it.
    // The buffer stays the caller's.
    virtual HRESULT Send(SerialBuffer* message, i32 timeoutMs) = 0;
    virtual HRESULT Reserved4() = 0;
    // Client sockets: waits up to timeoutMs (-1 without limit) for the next whole message
    // and puts it in the buffer. A time-out keeps what has arrived of a frame for the next
    // call. Sockets of accepted connections deliver to their receiver and refuse this.
    virtual HRESULT Receive(SerialBuffer* message, i32 timeoutMs) = 0;
    virtual HRESULT Reserved6() = 0;
    virtual HRESULT Reserved7() = 0;
    // Ends the connection; later sends fail with NUVRA_E_CLOSED.
    virtual HRESULT Close() = 0;

protected:
    ~INuvraSocket() = default;
};

// Once per process before any other call; calls nest, each needing its StopNuvraSockets.
HRESULT StartNuvraSockets();
// After the caller released every layer object. Closes what is left (each receiver still
// connected gets its Status(NUVRA_STATUS_GONE)) and waits for the layer's threads.
HRESULT StopNuvraSockets();

// Listens on a port of its own and advertises it in the directory of this machine as
// (instance, type), compared ignoring case. 0 and an advertisement object on success;
// releasing it withdraws the service, stops accepting and lets go of the publisher before
// Release returns (open connections stay). Should the directory go away meanwhile (it
// restarted), the layer advertises again once it is back, retrying with back-off up to 5 s
// apart. reserved1 and reserved2 are 0.
HRESULT AdvertiseNuvraService(const wchar16* instance, const wchar16* type, const wchar16* product,
                              const wchar16* version, u32 reserved1, u32 reserved2, INuvraPublisher* publisher,
                              IUnknown** advertisement);

// Looks (instance, type) up in the directory of machine and connects to it. Machine names
// "", ".", "localhost" and this host's name mean loopback; NUVRA_HOSTS maps further ones.
// reserved1 and reserved2 are 0.
HRESULT NewNuvraClientSocket(u32 reserved1, const wchar16* machine, const wchar16* instance, const wchar16* type,
                             void* reserved2, INuvraSocket** socket);

// Runs the service directory in this process until the object is released. Fails when the
// directory port cannot be opened (another directory runs).
HRESULT CreateNuvraPelvane(IUnknown** directory);
