// A database server over fake sockets for the dictionary and name-tree requests: connections
// that open a fresh folder, and hand builders of requests, replies and VarData wire records,
// so replies are compared byte for byte with fixtures made without the server's own writers.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/registry_key.h"
#include "core/vardata.h"
#include "platform/valuekit/vdt_format.h"
#include "server/protocol.h"
#include "server/quorlan_receiver.h"
#include "server/quorlan_server.h"
#include "server/server_registry.h"
#include "tests/server/database_fixture.h"
#include "tests/server/fake_socket.h"
#include "tests/storage/storage_fixtures.h"
#include "tests/support/temp_dir.h"

namespace dictest {

using storagetest::Bytes;
using Raw = std::vector<u8>;

constexpr u32 E_INVALID = 0x80070057;
constexpr u32 IN_USE = 0x8ABC0162;

// VarData wire records, full form.
struct Wire {
    Bytes b;
    Wire& vec(u32 n) {
        b.u32_(0x3007).u32_(n);
        return *this;
    }
    Wire& ansi(const std::string& s) {
        b.u32_(0x1005).u32_(static_cast<u32>(s.size())).raw(s.data(), s.size());
        return *this;
    }
    Wire& uni(const std::u16string& s) {
        b.u32_(0x1006).u32_(static_cast<u32>(s.size()));
        for (char16_t c : s) b.u16_(c);
        return *this;
    }
    Wire& dbl(double x) {
        u64 bits = 0;
        std::memcpy(&bits, &x, 8);
        b.u32_(3).u64_(bits);
        return *this;
    }
    Wire& time64(u64 t) {
        b.u32_(4).u64_(t);
        return *this;
    }
    Wire& null() {
        b.u32_(1).u64_(0);
        return *this;
    }
};

inline Raw Header(u32 id, u8 code, u32 server) {
    return Bytes().u32_(id).u8_(code).u32_(server).v;
}
inline Raw Request(u32 id, u8 code, u32 server, const Raw& payload) {
    Raw r = Header(id, code, server);
    r.insert(r.end(), payload.begin(), payload.end());
    return r;
}
inline Raw Reply(u32 id, u8 code, const Raw& payload = {}) {
    Raw r = Bytes().u32_(id).u8_(static_cast<u8>(code + 1)).u8_(0).v;
    r.insert(r.end(), payload.begin(), payload.end());
    return r;
}
inline Raw Error(u32 id, u8 code, u32 hr) {
    return Bytes().u32_(id).u8_(static_cast<u8>(code + 1)).u8_(1).u32_(hr).v;
}
// Bytes as hex, 16 to a line, so a mismatch shows where it lies.
inline std::string Hex(const Raw& b) {
    static const char* digits = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < b.size(); ++i) {
        s += digits[b[i] >> 4];
        s += digits[b[i] & 15];
        s += (i % 16 == 15) ? '\n' : ' ';
    }
    return s;
}
inline u32 Get32(const Raw& b, size_t at) {
    return u32(b[at]) | u32(b[at + 1]) << 8 | u32(b[at + 2]) << 16 | u32(b[at + 3]) << 24;
}
// A narrow packed string block of a text shorter than 32 bytes.
inline void PutShortName(Bytes& b, const std::string& s) {
    b.u8_(static_cast<u8>(s.size() << 3)).raw(s.data(), s.size()).u8_(0);
}
// NEWTRACE of a name, as writer or reader; flags 0x104 also set the lifespan (FILETIME units).
inline Raw NewTrace(u32 id, u32 server, const std::string& name, u8 writer, u32 flags = 0x100,
                    u64 lifespan = 0) {
    Bytes b;
    b.u32_(id).u8_(7).u32_(server).u32_(flags);
    if (flags & 0x04) b.u64_(lifespan);
    PutShortName(b, name);
    b.u8_(writer);
    return b.v;
}

// A trace-level request: [id][code][server][trace] and the payload.
inline Raw TraceRequest(u8 code, u32 server, u32 trace, const Raw& payload = {}) {
    Raw r = Bytes().u32_(0x55).u8_(code).u32_(server).u32_(trace).v;
    r.insert(r.end(), payload.begin(), payload.end());
    return r;
}

// The writes that add one record of `length` bytes at `at` of the current page, with the
// page header's record count and times: the record, the used length, the header fields.
inline Raw AppendRecord(u16 at, u16 length, u16 count, i64 first, i64 last) {
    const auto record = storagetest::recordFixture(length, 0x5A);
    Bytes b;
    b.u8_(0x83);
    b.u16_(at).u16_(static_cast<u16>(record.size())).raw(record.data(), record.size());
    b.u16_(8).u16_(4).u32_(static_cast<u32>(at + record.size()));
    b.u16_(34).u16_(20).u16_(count).i64_(first).u16_(0).i64_(last);
    return b.v;
}

// A connection that also opens traces.
struct Conn : dbtest::Conn {
    // Opens a trace; its handle.
    u32 trace(const std::string& name, u8 writer, u32 flags = 0x100, u64 lifespan = 0) {
        Raw r = ask(NewTrace(0x70, server, name, writer, flags, lifespan));
        EXPECT_EQ(r.size(), 12u) << name;
        EXPECT_EQ(r.size() > 5 ? r[5] : 1, 0) << name;
        return r.size() >= 10 ? Get32(r, 6) : 0;
    }
};

class DictionaryServer : public dbtest::OpeningFixture<Conn> {
protected:
    void SetUp() override {
        VDTRegisterQuorlanFormats();
        OpeningFixture::SetUp();
    }
    void TearDown() override {
        OpeningFixture::TearDown();
        VDTUnregisterQuorlanFormats();
    }
};

}  // namespace dictest
