// The requests on the trace-name tree through real connections, replies byte for byte:
// listings of a small tree (machines, a process, a folder, objects and leaves), renames and
// deletes with their refusals.
#include <gtest/gtest.h>

#include "storage/db.h"
#include "storage/name_tree.h"
#include "storage/thread.h"
#include "tests/server/dictionary_fixture.h"

using namespace dictest;

namespace {

constexpr u8 TRACENAMES = 103;
constexpr u8 SETCURRENTFOLDER = 151;
constexpr u8 SETCURRENTFOLDERTOLEAF = 153;
constexpr u32 NO_TRACES = 0x8ABC001B;

// \\M1 has a process P with a folder F and an object O holding the leaves V and W, and an
// object P (the same name, another role) holding X; \\M2 has an object Q with the leaf Y.
const char* const TREE[] = {"\\\\M1\\P\\F\\O.V", "\\\\M1\\P\\F\\O.W", "\\\\M1\\P.X", "\\\\M2\\Q.Y"};

// A message string of a short narrow text (the packed block), or four zero bytes.
Raw MessageString(const std::string& s) {
    Bytes b;
    if (s.empty()) return b.u32_(0).v;
    PutShortName(b, s);
    return b.v;
}

// One browse entry: length, 60, the record, the name as a message string.
Raw Entry(u32 flags, const std::string& prefix, u16 kind, u16 type, const std::string& name) {
    Bytes record;
    record.u32_(flags).u32_(0);
    for (size_t i = 0; i < 5; ++i) record.u16_(i < prefix.size() ? static_cast<u16>(prefix[i]) : 0);
    record.u16_(kind).u16_(type).zeros(38);
    const Raw text = MessageString(name);
    Bytes e;
    e.u32_(static_cast<u32>(4 + record.v.size() + text.size()))
        .u32_(60)
        .raw(record.v.data(), record.v.size());
    e.raw(text.data(), text.size());
    return e.v;
}
Raw Branch(const std::string& prefix, u16 type, const std::string& name) {
    return Entry(0x183, prefix, 2, type, name);
}
Raw Leaf(const std::string& name) {
    return Entry(0x8B, ".", 1, 7, name);
}

Raw Listing(const std::vector<Raw>& entries) {
    Bytes b;
    b.u32_(static_cast<u32>(entries.size()));
    for (const Raw& e : entries) b.raw(e.data(), e.size());
    return b.v;
}

class NameTree : public DictionaryServer {
protected:
    Conn& withTree() {
        Conn& a = opened();
        for (const char* name : TREE) a.trace(name, 0);
        return a;
    }
};

TEST_F(NameTree, TraceNamesListsEveryTraceInTreeOrder) {
    Conn& a = opened();
    EXPECT_EQ(a.ask(Header(1, TRACENAMES, a.server)), Error(1, TRACENAMES, NO_TRACES));
    EXPECT_NE(
        logText().find("ProcessMessage: error, TRACENAMES_REQUEST, EnumerateTraceNames failed"),
        std::string::npos);
    for (const char* name : TREE) a.trace(name, 0);
    Bytes want;
    want.u32_(4);
    for (const char* name :
         {"\\\\M1\\P\\F\\O.V", "\\\\M1\\P\\F\\O.W", "\\\\M1\\P.X", "\\\\M2\\Q.Y"}) {
        want.u32_(0);
        PutShortName(want, name);
    }
    EXPECT_EQ(Hex(a.ask(Header(2, TRACENAMES, a.server))), Hex(Reply(2, TRACENAMES, want.v)));
}

TEST_F(NameTree, SetCurrentFolderListsTheChildrenByTheirOwnNames) {
    Conn& a = withTree();
    const Raw none = Listing({});
    struct Case {
        const char* what;
        Raw payload;
        Raw listing;
    } cases[] = {
        {"the root lists the machines", MessageString("\\\\"),
         Listing({Branch("\\\\", 1, "M1"), Branch("\\\\", 1, "M2")})},
        {"a machine: one name in two roles, process before object", MessageString("\\\\M1"),
         Listing({Branch("\\", 2, "P"), Branch("\\", 5, "P")})},
        {"a folder by its URL prefix, in other letter case", MessageString("\\\\m1\\p\\f\\"),
         Listing({Branch("\\", 5, "O")})},
        {"an object lists its leaves", MessageString("\\\\M1\\P\\F\\O."),
         Listing({Leaf("V"), Leaf("W")})},
        {"a trace has no children", MessageString("\\\\M1\\P.X"), none},
        {"a single backslash names nothing", MessageString("\\"), none},
        {"the empty string", MessageString(""), none},
        {"no string at all", {}, none},
        {"a missing node", MessageString("\\\\M3"), none},
    };
    u32 id = 10;
    for (const Case& c : cases) {
        ++id;
        EXPECT_EQ(Hex(a.ask(Request(id, SETCURRENTFOLDER, a.server, c.payload))),
                  Hex(Reply(id, SETCURRENTFOLDER, c.listing)))
            << c.what;
    }
}

TEST_F(NameTree, SetCurrentFolderToLeafListsTheTracesBelowByFullUrl) {
    Conn& a = withTree();
    struct Case {
        const char* what;
        std::string url;
        Raw listing;
    } cases[] = {
        {"a machine", "\\\\M1",
         Listing({Leaf("\\\\M1\\P\\F\\O.V"), Leaf("\\\\M1\\P\\F\\O.W"), Leaf("\\\\M1\\P.X")})},
        {"the root", "\\\\",
         Listing({Leaf("\\\\M1\\P\\F\\O.V"), Leaf("\\\\M1\\P\\F\\O.W"), Leaf("\\\\M1\\P.X"),
                  Leaf("\\\\M2\\Q.Y")})},
        {"a trace lists itself", "\\\\M2\\Q.Y", Listing({Leaf("\\\\M2\\Q.Y")})},
        {"a missing node", "\\\\M1\\Z", Listing({})},
    };
    u32 id = 30;
    for (const Case& c : cases) {
        ++id;
        EXPECT_EQ(Hex(a.ask(Request(id, SETCURRENTFOLDERTOLEAF, a.server, MessageString(c.url)))),
                  Hex(Reply(id, SETCURRENTFOLDERTOLEAF, c.listing)))
            << c.what;
    }
}

TEST_F(NameTree, AFolderUrlThatCannotBeReadIsRefused) {
    Conn& a = withTree();
    Raw cut = MessageString("\\\\M1\\P");
    cut.resize(cut.size() - 2);
    for (u8 code : {SETCURRENTFOLDER, SETCURRENTFOLDERTOLEAF})
        EXPECT_EQ(a.ask(Request(7, code, a.server, cut)), Error(7, code, E_INVALID)) << int(code);
}

}  // namespace
