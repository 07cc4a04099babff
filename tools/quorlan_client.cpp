#include "tools/quorlan_client.h"

#include <cstdio>

#include "core/serial_buffer.h"
#include "platform/msglink/directory.h"

namespace quorlan_client {
namespace {

void put32(Bytes& b, u32 v) {
    for (int i = 0; i < 4; ++i) b.push_back(u8(v >> (8 * i)));
}

void header(Bytes& b, u32 id, u8 code) {
    put32(b, id);
    b.push_back(code);
}

// One packed string block: 1-, 2- or 4-byte header, the text bytes, the terminator.
void putPacked(Bytes& b, const std::u16string& s) {
    bool wide = false;
    for (char16_t c : s)
        if (c > 0xFF) wide = true;
    const u32 length = static_cast<u32>(s.size() * (wide ? 2 : 1));
    const u32 w = wide ? 1 : 0;
    if (length < 32) {
        b.push_back(u8(length << 3 | w << 1));
    } else if (length <= 4095) {
        u32 h = length << 4 | (w | 2) << 1;
        b.push_back(u8(h));
        b.push_back(u8(h >> 8));
    } else {
        put32(b, length << 5 | (w | 6) << 1);
    }
    for (char16_t c : s) {
        b.push_back(u8(c));
        if (wide) b.push_back(u8(c >> 8));
    }
    b.push_back(0);
    if (wide) b.push_back(0);
}

}  // namespace

Client::~Client() { Disconnect(); }

HRESULT Client::Connect(const std::string& machine, const std::u16string& instance, const std::u16string& type) {
    Disconnect();
    std::u16string m;
    if (!Utf8ToUtf16(machine, m)) return E_INVALIDARG;
    return NewNuvraClientSocket(0, m.c_str(), instance.c_str(), type.c_str(), nullptr, &socket_);
}

void Client::Disconnect() {
    if (!socket_) return;
    socket_->Close();
    socket_->Release();
    socket_ = nullptr;
}

HRESULT Client::Exchange(const Bytes& request, Bytes& reply, i32 timeoutMs) {
    if (!socket_) return NUVRA_E_CLOSED;
    SerialBuffer out;
    out.Append(request.data(), static_cast<u32>(request.size()));
    HRESULT hr = socket_->Send(&out, timeoutMs);
    if (FAILED(hr)) return hr;
    return Next(reply, timeoutMs);
}

HRESULT Client::Next(Bytes& message, i32 timeoutMs) {
    if (!socket_) return NUVRA_E_CLOSED;
    SerialBuffer in;
    HRESULT hr = socket_->Receive(&in, timeoutMs);
    if (FAILED(hr)) return hr;
    message.assign(in.Data(), in.Data() + in.Size());
    return S_OK;
}

Bytes PingRequest(u32 id) {
    Bytes b;
    header(b, id, 253);
    return b;
}

Bytes OpenDatabaseRequest(u32 id, const std::u16string& folder, bool readOnly) {
    Bytes b;
    header(b, id, 1);
    if (folder.empty()) {
        b.push_back(0);  // the null form of a packed string in a buffer
        b.push_back(0);
    } else {
        putPacked(b, folder);
    }
    b.push_back(readOnly ? 1 : 0);
    return b;
}

Bytes CloseDatabaseRequest(u32 id, u32 serverHandle) {
    Bytes b;
    header(b, id, 57);
    put32(b, serverHandle);
    return b;
}

bool ParseReplyHeader(const Bytes& reply, ReplyHeader& out) {
    if (reply.size() < 6) return false;
    out.id = u32(reply[0]) | u32(reply[1]) << 8 | u32(reply[2]) << 16 | u32(reply[3]) << 24;
    out.code = reply[4];
    out.status = reply[5];
    return true;
}

bool ReplyWord(const Bytes& reply, u32& out) {
    if (reply.size() < 10) return false;
    out = u32(reply[6]) | u32(reply[7]) << 8 | u32(reply[8]) << 16 | u32(reply[9]) << 24;
    return true;
}

std::string ToHex(const Bytes& bytes) {
    std::string s;
    char two[4];
    for (size_t i = 0; i < bytes.size(); ++i) {
        std::snprintf(two, sizeof two, "%02x", bytes[i]);
        if (i) s += ' ';
        s += two;
    }
    return s;
}

bool FromHex(const std::string& text, Bytes& out) {
    out.clear();
    int high = -1;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == ' ' || c == ':' || c == ',' || c == '\t') {
            if (high >= 0) return false;  // half a byte before a separator
            continue;
        }
        if (c == '0' && i + 1 < text.size() && (text[i + 1] == 'x' || text[i + 1] == 'X') && high < 0) {
            ++i;
            continue;
        }
        int v;
        if (c >= '0' && c <= '9')
            v = c - '0';
        else if (c >= 'a' && c <= 'f')
            v = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            v = c - 'A' + 10;
        else
            return false;
        if (high < 0) {
            high = v;
        } else {
            out.push_back(u8(high << 4 | v));
            high = -1;
        }
    }
    return high < 0;
}

bool Utf8ToUtf16(const std::string& text, std::u16string& out) {
    out.clear();
    for (size_t i = 0; i < text.size();) {
        u8 c = u8(text[i]);
        u32 cp;
        size_t n;
        if (c < 0x80) {
            cp = c;
            n = 1;
        } else if ((c & 0xE0) == 0xC0) {
            cp = c & 0x1F;
            n = 2;
        } else if ((c & 0xF0) == 0xE0) {
            cp = c & 0x0F;
            n = 3;
        } else if ((c & 0xF8) == 0xF0) {
            cp = c & 0x07;
            n = 4;
        } else {
            return false;
        }
        if (i + n > text.size()) return false;
        for (size_t k = 1; k < n; ++k) {
            u8 t = u8(text[i + k]);
            if ((t & 0xC0) != 0x80) return false;
            cp = cp << 6 | (t & 0x3F);
        }
        static const u32 smallest[] = {0, 0, 0x80, 0x800, 0x10000};
        if (cp < smallest[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        if (cp >= 0x10000) {
            cp -= 0x10000;
            out.push_back(char16_t(0xD800 + (cp >> 10)));
            out.push_back(char16_t(0xDC00 + (cp & 0x3FF)));
        } else {
            out.push_back(char16_t(cp));
        }
        i += n;
    }
    return true;
}

HRESULT ListServices(const std::string& machine, std::vector<msglink::ServiceEntry>& entries) {
    return msglink::DirectoryList(machine, entries);
}

}  // namespace quorlan_client
