// The requests on the trace-name tree through real connections, replies byte for byte:
// listings of a small tree (machines, a process, a folder, objects and leaves), renames and
// deletes with their refusals.
#include <gtest/gtest.h>

#include <algorithm>

#include "storage/db.h"
#include "storage/name_tree.h"
#include "storage/thread.h"
#include "tests/server/dictionary_fixture.h"

using namespace dictest;

namespace {

// Checks what the server answers to tree requests and what renames and deletes leave behind. A
// test opens a connection, creates the sample traces, sends hand-built payloads and compares the
// answer with expected bytes. The tree is then read back through the listing requests and, in
// places, straight from the catalogue under the server's lock. An open trace makes a rename or
// delete fail as in use, so handles are released again unless a test wants that refusal.
constexpr u8 TRACENAMES = 103;
constexpr u8 SETCURRENTFOLDER = 151;
constexpr u8 SETCURRENTFOLDERTOLEAF = 153;
constexpr u32 NO_TRACES = 0x8ABC001B;

// \\M1 has a process P with a folder F and an object O holding the leaves V and W, and an
// object P (the same name, another role) holding X; \\M2 has an object Q with the leaf Y.
const char* const TREE[] = {"\\\\M1\\P\\F\\O.V", "\\\\M1\\P\\F\\O.W", "\\\\M1\\P.X", "\\\\M2\\Q.Y"};

// A message string of a short narrow text (the packed block), or four zero bytes.
Raw MessageString(const std::string& s) {
    // The packed block keeps the length in the upper five bits of one byte, so the text must stay
    // below 32 bytes. "M1" becomes 0x10, the two letters and a zero, four bytes in all.
    Bytes b;
    if (s.empty()) return b.u32_(0).v;
    PutShortName(b, s);
    return b.v;
}

// One browse entry: length, 60, the record, the name as a message string.
Raw Entry(u32 flags, const std::string& prefix, u16 kind, u16 type, const std::string& name) {
    // The record is always 60 bytes: two u32 fields, five UTF-16 units of prefix, kind and type,
    // then 38 zeros (8 + 10 + 4 + 38).
    Bytes record;
    record.u32_(flags).u32_(0);
    // The prefix is padded with zero units to five; a longer one would be cut off.
    for (size_t i = 0; i < 5; ++i) record.u16_(i < prefix.size() ? static_cast<u16>(prefix[i]) : 0);
    record.u16_(kind).u16_(type).zeros(38);
    const Raw text = MessageString(name);
    Bytes e;
    // The length leaves out its own four bytes but counts the field holding 60. For "M1" it is 4 +
    // 60 + 4 = 68, and the whole entry takes 72 bytes.
    e.u32_(static_cast<u32>(4 + record.v.size() + text.size()))
        .u32_(60)
        .raw(record.v.data(), record.v.size());
    e.raw(text.data(), text.size());
    return e.v;
}
// The type tells the roles apart: the listings below expect 1 for a machine, 2 for a process and 5
// for an object.
Raw Branch(const std::string& prefix, u16 type, const std::string& name) {
    return Entry(0x183, prefix, 2, type, name);
}
// The prefix is "." even when the name is a full URL, as in the replies to SETCURRENTFOLDERTOLEAF.
Raw Leaf(const std::string& name) {
    return Entry(0x8B, ".", 1, 7, name);
}

// An empty listing is still a payload, a zero count of four bytes, and comes in a success reply.
Raw Listing(const std::vector<Raw>& entries) {
    Bytes b;
    b.u32_(static_cast<u32>(entries.size()));
    for (const Raw& e : entries) b.raw(e.data(), e.size());
    return b.v;
}

constexpr u8 RENAMETRACES = 131;
constexpr u8 DELETETRACES = 137;
constexpr u8 RELEASETRACE = 55;
constexpr u32 TRACE_EXISTS = 0x8ABC0016;
constexpr u32 E_FAILED = 0x80004005;

class NameTree : public DictionaryServer {
protected:
    // The tree on a new connection; every trace but those named in keepOpen is released
    // again, so no connection holds it.
    Conn& withTree(std::vector<std::string> keepOpen = {}) {
        // Uses whatever folder is set at the time, so a test that wants a fresh database changes
        // the folder before calling this.
        Conn& a = opened();
        for (const char* name : TREE) {
            const u32 handle = a.trace(name, 0);
            // The handle stays open on this connection, which makes later renames and deletes of
            // the trace answer IN_USE.
            if (std::find(keepOpen.begin(), keepOpen.end(), name) != keepOpen.end()) continue;
            EXPECT_EQ(a.ask(Request(0x71, RELEASETRACE, a.server, Bytes().u32_(handle).v)),
                      Reply(0x71, RELEASETRACE));
        }
        return a;
    }
    // Every trace URL of the database, as SETCURRENTFOLDERTOLEAF of the root lists them.
    std::vector<std::string> traces(Conn& a) {
        Raw r = a.ask(Request(0x72, SETCURRENTFOLDERTOLEAF, a.server, MessageString("\\\\")));
        std::vector<std::string> out;
        // Entries start after the six-byte reply head and the four-byte count. An error reply is
        // also exactly ten bytes long, so it reads as an empty list here, just like a listing
        // without entries.
        size_t at = 10;
        while (at + 4 <= r.size()) {
            const u32 length = Get32(r, at);
            const size_t name = at + 4 + 4 + 60;  // short narrow block: [n << 3] text [0]
            out.emplace_back(r.begin() + static_cast<long>(name) + 1,
                             r.begin() + static_cast<long>(name) + 1 + (r[name] >> 3));
            at += 4 + length;
        }
        return out;
    }
    // Works like traces(), but asks for the direct children of the root, so each name is a bare
    // machine name such as "M1". The block's length byte is at offset 68 of an entry (4 + 4 + 60)
    // and the text follows at 69.
    std::vector<std::string> machines(Conn& a) {
        Raw r = a.ask(Request(0x73, SETCURRENTFOLDER, a.server, MessageString("\\\\")));
        std::vector<std::string> out;
        for (size_t at = 10; at + 4 <= r.size(); at += 4 + Get32(r, at))
            out.emplace_back(r.begin() + static_cast<long>(at) + 69,
                             r.begin() + static_cast<long>(at) + 69 + (r[at + 68] >> 3));
        return out;
    }
    // Every change of the tree is on disk: in both catalogue copies, or in the journal that
    // the next open replays over them.
    bool durable() {
        // The lock keeps the catalogue's state from changing between the three calls that make up
        // the answer.
        server()->Lock();
        const quorlan::TDB* c = server()->Catalogue();
        // Pending changes fail the check outright. With none pending, a nonzero dirty() is
        // accepted only while the journal exists.
        const bool d = !c->changesPending() && (c->dirty() == 0 || c->journalPresent());
        server()->Unlock();
        return d;
    }
};

using Names = std::vector<std::string>;

// A RenameTraces table of (Search, Replace) rows.
Raw RenameTable(const std::vector<std::pair<std::u16string, std::u16string>>& rows) {
    // The first row is the header: the table's name, then the column names. That is why the outer
    // vector counts one more than the rows given.
    Wire w;
    w.vec(static_cast<u32>(rows.size() + 1))
        .vec(3)
        .ansi("RenameTraces")
        .ansi("Search")
        .ansi("Replace");
    // The first cell of a data row stands under the table's name and is null.
    for (const auto& [from, to] : rows) w.vec(3).null().uni(from).uni(to);
    return w.b.v;
}
// Same layout as RenameTable with a single column, so each row has two cells.
Raw DeleteTable(const std::vector<std::u16string>& rows) {
    Wire w;
    w.vec(static_cast<u32>(rows.size() + 1)).vec(2).ansi("DeleteTracesByURL").ansi("URLs");
    for (const auto& url : rows) w.vec(2).null().uni(url);
    return w.b.v;
}

// Renames one leaf and then a whole folder, and looks for the new names in three places: the
// listing, the catalogue in memory and the database after it is opened again.
TEST_F(NameTree, RenameMovesALeafOrAFolderWithEveryTraceBelowIt) {
    Conn& a = withTree();
    {
        // W gets a record; the others are never written to.
        const u32 w = a.trace("\\\\M1\\P\\F\\O.W", 1);
        // Gives W stored data, so that the folder rename covers a trace with a record as well as
        // V, which has none.
        ASSERT_EQ(a.ask(TraceRequest(27, a.server, w, AppendRecord(64, 40, 1, 1000, 1000))),
                  Reply(0x55, 27));
        // W must be closed again, or the folder rename below would be refused as in use.
        ASSERT_EQ(a.ask(Request(0x74, RELEASETRACE, a.server, Bytes().u32_(w).v)),
                  Reply(0x74, RELEASETRACE));
    }
    EXPECT_EQ(
        a.ask(Request(1, RENAMETRACES, a.server, RenameTable({{u"\\\\M1\\P.X", u"\\\\M1\\P.Z"}}))),
        Reply(1, RENAMETRACES));
    EXPECT_TRUE(durable()) << "the catalogue is written before the reply";
    EXPECT_EQ(a.ask(Request(2, RENAMETRACES, a.server,
                            RenameTable({{u"\\\\M1\\P\\F\\", u"\\\\M1\\P\\G\\"}}))),
              Reply(2, RENAMETRACES));
    EXPECT_EQ(traces(a),
              (Names{"\\\\M1\\P\\G\\O.V", "\\\\M1\\P\\G\\O.W", "\\\\M1\\P.Z", "\\\\M2\\Q.Y"}));
    // The tree and the catalogue each hold the name, so the listing alone would not show a
    // catalogue entry left under the old one.
    server()->Lock();
    quorlan::Thread* moved = server()->Catalogue()->findThread(u"\\\\M1\\P\\G\\O.W");
    ASSERT_NE(moved, nullptr);
    EXPECT_EQ(moved->dbPoint().name, u"\\\\M1\\P\\G\\O.W") << "the catalogue name follows the tree";
    EXPECT_EQ(server()->Catalogue()->findThread(u"\\\\M1\\P\\F\\O.W"), nullptr);
    server()->Unlock();
    EXPECT_TRUE(durable());
    // The names are those of the catalogue the next open reads (traces never written to
    // included).
    a.gone();
    // The first connection has gone, so these names come from a new connection to the same folder.
    Conn& b = opened();
    EXPECT_EQ(traces(b),
              (Names{"\\\\M1\\P\\G\\O.V", "\\\\M1\\P\\G\\O.W", "\\\\M1\\P.Z", "\\\\M2\\Q.Y"}));
}

// Rows are applied in order and earlier ones are not undone. In the first case Y has become Y2 by
// the time the second row fails, and the error reply does not say how far the table got.
TEST_F(NameTree, RenameStopsAtTheFirstRowThatFails) {
    struct Case {
        const char* what;
        std::vector<std::pair<std::u16string, std::u16string>> rows;
        Raw reply;
        Names after;
    } cases[] = {
        {"the second row names an open trace: the first stays renamed",
         {{u"\\\\M2\\Q.Y", u"\\\\M2\\Q.Y2"}, {u"\\\\M1\\P\\F\\", u"\\\\M1\\P\\H\\"}},
         Error(3, RENAMETRACES, IN_USE),
         {"\\\\M1\\P\\F\\O.V", "\\\\M1\\P\\F\\O.W", "\\\\M1\\P.X", "\\\\M2\\Q.Y2"}},
        {"onto an existing name",
         {{u"\\\\M1\\P.X", u"\\\\M2\\Q.Y"}},
         Error(3, RENAMETRACES, TRACE_EXISTS),
         {"\\\\M1\\P\\F\\O.V", "\\\\M1\\P\\F\\O.W", "\\\\M1\\P.X", "\\\\M2\\Q.Y"}},
        {"only the letter case differs",
         {{u"\\\\M1\\P.X", u"\\\\M1\\P.x"}},
         Error(3, RENAMETRACES, TRACE_EXISTS),
         {"\\\\M1\\P\\F\\O.V", "\\\\M1\\P\\F\\O.W", "\\\\M1\\P.X", "\\\\M2\\Q.Y"}},
        {"a missing name",
         {{u"\\\\M1\\P.Nope", u"\\\\M1\\P.New"}},
         Error(3, RENAMETRACES, E_FAILED),
         {"\\\\M1\\P\\F\\O.V", "\\\\M1\\P\\F\\O.W", "\\\\M1\\P.X", "\\\\M2\\Q.Y"}},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        folder = dir.path() + "/db" + std::to_string(++n);  // a fresh database per case
        // W stays open in all the cases, but only the first one renames a branch that contains it.
        Conn& a = withTree({"\\\\M1\\P\\F\\O.W"});
        EXPECT_EQ(a.ask(Request(3, RENAMETRACES, a.server, RenameTable(c.rows))), c.reply);
        EXPECT_EQ(traces(a), c.after);
    }
}

// The three bad requests are a rename table without its Replace column, a delete table under
// another table's name, and a delete with no payload. Each must be refused before a trace is
// touched, so all four are still listed.
TEST_F(NameTree, RenameAndDeleteRefuseTablesOfAnotherShape) {
    Conn& a = withTree();
    // The rows agree with the header, two cells each; it is only the missing third column that
    // makes the table unacceptable.
    Raw renameWithoutReplace = Wire()
                                   .vec(2)
                                   .vec(2)
                                   .ansi("RenameTraces")
                                   .ansi("Search")
                                   .vec(2)
                                   .null()
                                   .uni(u"\\\\M1\\P.X")
                                   .b.v;
    Raw deleteAsRename = Wire().vec(1).vec(2).ansi("RenameTraces").ansi("URLs").b.v;
    EXPECT_EQ(a.ask(Request(4, RENAMETRACES, a.server, renameWithoutReplace)),
              Error(4, RENAMETRACES, E_INVALID));
    EXPECT_EQ(a.ask(Request(5, DELETETRACES, a.server, deleteAsRename)),
              Error(5, DELETETRACES, E_INVALID));
    EXPECT_EQ(a.ask(Header(6, DELETETRACES, a.server)), Error(6, DELETETRACES, E_INVALID));
    EXPECT_EQ(traces(a).size(), 4u);
    const std::string log = logText();
    EXPECT_NE(log.find("ProcessMessage: error, RENAMETRACES_REQUEST, VDTCheckFormat failed"),
              std::string::npos);
    EXPECT_NE(log.find("ProcessMessage: error, DELETETRACES_REQUEST, VDTCheckFormat failed"),
              std::string::npos);
}

// Works down from four traces to none, checking that a machine stays listed as long as a trace is
// left below it. M1 loses X first and survives through V and W.
TEST_F(NameTree, DeleteRemovesTracesAndTheMachineLeftWithout) {
    Conn& a = withTree();
    // A missing URL is skipped; one of two traces of a machine leaves the machine.
    EXPECT_EQ(
        a.ask(Request(1, DELETETRACES, a.server, DeleteTable({u"\\\\M9\\Q.Y", u"\\\\M1\\P.X"}))),
        Reply(1, DELETETRACES));
    EXPECT_TRUE(durable()) << "the catalogue is written before the reply";
    EXPECT_EQ(machines(a), (Names{"M1", "M2"}));
    // The last trace of a machine takes the machine with it.
    EXPECT_EQ(a.ask(Request(2, DELETETRACES, a.server, DeleteTable({u"\\\\M2\\Q.Y"}))),
              Reply(2, DELETETRACES));
    EXPECT_EQ(machines(a), (Names{"M1"}));
    // A branch.
    EXPECT_EQ(a.ask(Request(3, DELETETRACES, a.server, DeleteTable({u"\\\\M1\\P\\F\\"}))),
              Reply(3, DELETETRACES));
    // V and W were the last traces of M1, so deleting their folder removes the machine too.
    EXPECT_EQ(traces(a), Names{});
    EXPECT_EQ(machines(a), Names{});
    server()->Lock();
    // A trace gone from the listings must have left the catalogue as well.
    EXPECT_TRUE(server()->Catalogue()->threadsByKey().empty());
    server()->Unlock();
}

// A branch is deleted trace by trace in tree order, not all or nothing. Below M1 that order is V,
// W, X: V goes, W is open and stops the work, and X is never reached.
TEST_F(NameTree, DeletingABranchStopsAtAnOpenTrace) {
    Conn& a = withTree({"\\\\M1\\P\\F\\O.W"});
    EXPECT_EQ(a.ask(Request(1, DELETETRACES, a.server, DeleteTable({u"\\\\M1\\", u"\\\\M2\\Q.Y"}))),
              Error(1, DELETETRACES, IN_USE));
    // V came before the open W and is gone; the rows after the failing one were not handled.
    EXPECT_EQ(traces(a), (Names{"\\\\M1\\P\\F\\O.W", "\\\\M1\\P.X", "\\\\M2\\Q.Y"}));
    EXPECT_TRUE(durable()) << "what was deleted is on disk before the refusal";
    // Naming the open trace itself is refused in the same way as reaching it through a branch.
    EXPECT_EQ(a.ask(Request(2, DELETETRACES, a.server, DeleteTable({u"\\\\M1\\P\\F\\O.W"}))),
              Error(2, DELETETRACES, IN_USE));
}

TEST_F(NameTree, DeletingTheRootEmptiesTheTreeButKeepsIt) {
    Conn& a = withTree();
    EXPECT_EQ(a.ask(Request(1, DELETETRACES, a.server, DeleteTable({u"\\\\"}))),
              Reply(1, DELETETRACES));
    // The emptied tree answers like a database that never had a trace, with the same code as
    // NO_TRACES.
    EXPECT_EQ(a.ask(Header(2, TRACENAMES, a.server)), Error(2, TRACENAMES, 0x8ABC001B));
    // The tree still takes new traces.
    a.trace("\\\\M5\\R.S", 0);
    EXPECT_EQ(traces(a), (Names{"\\\\M5\\R.S"}));
    EXPECT_EQ(machines(a), (Names{"M5"}));
}

// An empty tree is an error for this request, whereas the folder listings answer it with a zero
// count.
TEST_F(NameTree, TraceNamesListsEveryTraceInTreeOrder) {
    Conn& a = opened();
    EXPECT_EQ(a.ask(Header(1, TRACENAMES, a.server)), Error(1, TRACENAMES, NO_TRACES));
    EXPECT_NE(
        logText().find("ProcessMessage: error, TRACENAMES_REQUEST, EnumerateTraceNames failed"),
        std::string::npos);
    for (const char* name : TREE) a.trace(name, 0);
    // After the count, each name has a zero u32 before its packed block. The two 12-letter and two
    // 8-letter URLs give a payload of 4 + 2 * 18 + 2 * 14 = 68 bytes.
    Bytes want;
    want.u32_(4);
    for (const char* name :
         {"\\\\M1\\P\\F\\O.V", "\\\\M1\\P\\F\\O.W", "\\\\M1\\P.X", "\\\\M2\\Q.Y"}) {
        want.u32_(0);
        PutShortName(want, name);
    }
    EXPECT_EQ(Hex(a.ask(Header(2, TRACENAMES, a.server))), Hex(Reply(2, TRACENAMES, want.v)));
}

// A node can be named with or without its trailing separator, and letter case does not matter.
// Where two children share a name, as process P and object P do, each has its own entry and the
// type tells them apart.
TEST_F(NameTree, SetCurrentFolderListsTheChildrenByTheirOwnNames) {
    Conn& a = withTree();
    // A name that leads nowhere is not an error: the reply reports success and lists nothing.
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

// Goes down through all the levels below the node and returns only leaves, so neither folder F nor
// object O has an entry of its own. Names are full URLs because the leaves may come from different
// branches.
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

// A string that is cut short is an error, unlike a request with no string at all, which gets an
// empty listing.
TEST_F(NameTree, AFolderUrlThatCannotBeReadIsRefused) {
    Conn& a = withTree();
    const Raw whole = MessageString("\\\\M1\\P");
    // The whole block is eight bytes: a length byte announcing 6 letters, the letters and a zero.
    // Dropping two leaves five letters, one fewer than announced.
    const Raw cut(whole.begin(), whole.end() - 2);
    for (u8 code : {SETCURRENTFOLDER, SETCURRENTFOLDERTOLEAF})
        EXPECT_EQ(a.ask(Request(7, code, a.server, cut)), Error(7, code, E_INVALID)) << int(code);
}

}  // namespace
