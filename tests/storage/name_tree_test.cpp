/*
 * Checks a tree of nodes addressed by URLs such as \\M\P\F\O.V, from a machine down to a leaf.
 * Tests build branches with findOrCreateNode, look them up with findNode and walk them with
 * reference-counted iterators over a snapshot. Ownership runs downwards: deleting a node takes it
 * out of its parent along with what hangs below it, and a leaf deletes the trace it holds. The
 * RootNode is a local in these tests, so leaving a test frees what is still attached, while
 * iterators and released traces must be given back separately.
 */
#include "storage/name_tree.h"

#include "storage/thread.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace quorlan;

// Keeps ASCII and turns each other UTF-16 unit into '?', so results can be compared with plain
// literals. A character stored as a surrogate pair becomes two question marks.
std::string narrow(std::u16string_view s) {
    std::string out;
    for (char16_t c : s) out += c < 128 ? static_cast<char>(c) : '?';
    return out;
}

// Uses the iterator up and then gives back the caller's reference, so the pointer must not be used
// afterwards. fullUrl picks path() over the bare name, which tells apart equal names in different
// branches.
std::vector<std::string> drain(IIterator<Node>* it, bool fullUrl = false) {
    std::vector<std::string> out;
    while (Node* n = it->Next()) out.push_back(narrow((fullUrl ? n->path() : n->getName()).view()));
    it->Release();
    return out;
}

TEST(NameTree, FindsWhatItMadeIgnoringCase) {
    RootNode root;
    Node* leaf = root.findOrCreateNode(u"\\\\M\\P\\F\\O.V");
    ASSERT_NE(leaf, nullptr);
    EXPECT_TRUE(leaf->isLeaf());
    EXPECT_EQ(root.findNode(u"\\\\m\\p\\f\\o.v", true), leaf);
    EXPECT_EQ(root.findOrCreateNode(u"\\\\m\\P\\f\\O.v"), leaf);
    EXPECT_EQ(root.findNode(u"\\\\", true), &root);
    // Two backslashes alone name the root; a third with no name after it gives null.
    EXPECT_EQ(root.findNode(u"\\\\\\", true), nullptr);
    EXPECT_EQ(root.findNode(u"", true), nullptr);
    EXPECT_EQ(root.findNode(u"\\\\M\\X", true), nullptr);
    EXPECT_EQ(root.findNode(u"\\\\M\\P\\V'x", true), nullptr);
    EXPECT_EQ(root.findOrCreateNode(u"\\\\M\\P\\V'x"), nullptr);
    EXPECT_EQ(root.childCount(), 1u);
    // A dotted machine name is one machine.
    Node* dotted = root.findOrCreateNode(u"\\\\10.0.0.1\\P\\V");
    ASSERT_NE(dotted, nullptr);
    EXPECT_TRUE(dotted->isLeaf());
    EXPECT_EQ(root.findNode(u"\\\\10.0.0.1\\p\\v", true), dotted);
    EXPECT_EQ(root.childCount(), 2u);
}

TEST(NameTree, UrlsWithoutAnElementNameNoNode) {
    RootNode root;
    // These parse without an element; neither lookup may hand out the root for them.
    for (const char16_t* url : {u"", u"\\\\\\x", u"\\\\ M\\P"}) {
        EXPECT_EQ(root.findOrCreateNode(url), nullptr) << narrow(url);
        EXPECT_EQ(root.findNode(url, true), nullptr) << narrow(url);
    }
    EXPECT_EQ(root.findOrCreateNode(u"\\\\"), &root);
    EXPECT_EQ(root.childCount(), 0u);
    // ".." ends the URL: the node reached is the machine, a branch, not a new trace.
    Node* machine = root.findOrCreateNode(u"\\\\M\\..\\P");
    ASSERT_NE(machine, nullptr);
    EXPECT_EQ(machine->getType(), NT_MACHINE);
    EXPECT_EQ(machine->childCount(), 0u);
}

TEST(NameTree, NodeClassesUrlsAndAncestors) {
    RootNode root;
    Node* leaf = root.findOrCreateNode(u"\\\\M\\P\\F\\O.V");
    Node* object = leaf->getParent();
    Node* folder = object->getParent();
    Node* process = folder->getParent();
    Node* machine = process->getParent();
    EXPECT_EQ(machine->getParent(), &root);
    EXPECT_EQ(machine->getType(), NT_MACHINE);
    EXPECT_EQ(process->getType(), NT_PROCESS);
    EXPECT_EQ(folder->getType(), NT_FOLDER);
    EXPECT_EQ(object->getType(), NT_OBJECT);
    EXPECT_EQ(machine->getUrl().view(), u"\\\\M\\");
    // A branch's URL ends with the separator that joins its child, here the dot, so appending the
    // leaf's name V gives the leaf's URL.
    EXPECT_EQ(object->getUrl().view(), u"\\\\M\\P\\F\\O.");
    EXPECT_EQ(leaf->getUrl().view(), u"\\\\M\\P\\F\\O.V");
    EXPECT_EQ(leaf->path().view(), u"\\\\M\\P\\F\\O.V");
    EXPECT_EQ(leaf->getPrefix().view(), u".");
    EXPECT_EQ(machine->findAncestor(NT_MACHINE), nullptr);  // the search starts at the parent
    EXPECT_EQ(leaf->findAncestor(NT_MACHINE), machine);
    EXPECT_EQ(leaf->getRoot(), &root);
    EXPECT_EQ(root.getRoot(), nullptr);

    Node* osv = root.findOrCreateNode(u"\\\\M\\P\\F\\G\\O.S.V");
    ASSERT_NE(osv, nullptr);
    // With O.S.V the leaf's parent is an object folder instead of an object, and its URL keeps
    // both dotted names.
    EXPECT_EQ(osv->getParent()->getType(), NT_OBJECT_FOLDER);
    EXPECT_EQ(osv->getParent()->getUrl().view(), u"\\\\M\\P\\F\\G\\O.S.");
}

// Children are told apart by type as well as name, so the leaf P and the process P live side by
// side under M. The trailing backslash decides which one a lookup means: without it the leaf, with
// it the branch.
TEST(NameTree, SameNameDifferentTypesAreDifferentChildren) {
    RootNode root;
    Node* leafP = root.findOrCreateNode(u"\\\\M\\P");
    Node* deep = root.findOrCreateNode(u"\\\\M\\P\\F\\O.V");
    ASSERT_NE(leafP, nullptr);
    ASSERT_NE(deep, nullptr);
    EXPECT_TRUE(leafP->isLeaf());
    Node* machine = leafP->getParent();
    EXPECT_EQ(machine->childCount(), 2u);
    EXPECT_EQ(root.findNode(u"\\\\M\\P", true), leafP);
    EXPECT_EQ(root.findNode(u"\\\\M\\P\\", true), deep->getParent()->getParent()->getParent());
}

TEST(NameTree, BrowseRecords) {
    RootNode root;
    Node* leaf = root.findOrCreateNode(u"\\\\M\\P\\V");
    Node* machine = leaf->getParent()->getParent();
    BrowseRecord r;
    machine->getInfo(r, false);
    EXPECT_EQ(r.flags, 0x183u);
    EXPECT_EQ(r.kind, 2);
    EXPECT_EQ(r.type, 1);
    EXPECT_EQ(r.name.view(), u"M");
    EXPECT_EQ(std::u16string(r.prefix), u"\\\\");
    machine->getInfo(r, true);
    EXPECT_EQ(r.name.view(), u"\\\\M\\");
    leaf->getInfo(r, true);
    EXPECT_EQ(r.flags, 0x8Bu);
    EXPECT_EQ(r.kind, 1);
    EXPECT_EQ(r.type, 7);
    EXPECT_EQ(r.name.view(), u"\\\\M\\P\\V");
    EXPECT_EQ(std::u16string(r.prefix), u"\\");
    // A fresh record is needed because r still holds the leaf's values; getInfo on the root must
    // leave flags at its initial 0.
    BrowseRecord untouched;
    root.getInfo(untouched, true);
    EXPECT_EQ(untouched.flags, 0u);
}

TEST(NameTree, ChildIteratorIsOrderedAndASnapshot) {
    RootNode root;
    root.findOrCreateNode(u"\\\\M\\P\\b");
    root.findOrCreateNode(u"\\\\M\\P\\_c");
    root.findOrCreateNode(u"\\\\M\\P\\A");
    Node* process = root.findNode(u"\\\\M\\P\\", true);
    ASSERT_NE(process, nullptr);
    IIterator<Node>* it = process->createChildIterator();
    EXPECT_EQ(it->Count(), 3u);
    root.findOrCreateNode(u"\\\\M\\P\\d");  // later changes do not show
    // The order is that of lower-cased names: '_' is 0x5F and 'a' 0x61, so _c precedes A. Plain
    // code units would give A, _c, b, and upper case A, b, _c.
    EXPECT_EQ(drain(it), (std::vector<std::string>{"_c", "A", "b"}));
    EXPECT_EQ(process->childCount(), 4u);
}

TEST(NameTree, LeafIterator) {
    RootNode root;
    root.findOrCreateNode(u"\\\\M\\P\\F\\O.V");
    root.findOrCreateNode(u"\\\\M\\P\\F\\O.W");
    root.findOrCreateNode(u"\\\\N\\X");
    EXPECT_EQ(drain(root.createLeafIterator(), true),
              (std::vector<std::string>{"\\\\M\\P\\F\\O.V", "\\\\M\\P\\F\\O.W", "\\\\N\\X"}));
    Node* leaf = root.findNode(u"\\\\N\\X", true);
    // A leaf has nothing below it and does not count itself, so it yields an empty iterator, not a
    // null pointer.
    IIterator<Node>* none = leaf->createLeafIterator();
    EXPECT_EQ(none->Count(), 0u);
    EXPECT_FALSE(none->HasNext());
    EXPECT_EQ(none->Next(), nullptr);
    none->Reset();
    EXPECT_EQ(none->Next(), nullptr);

    void* out = reinterpret_cast<void*>(1);
    EXPECT_EQ(none->QueryInterface(IID_IComponentIterator, &out), E_NOINTERFACE);
    EXPECT_EQ(out, nullptr);
    // The successful query takes a reference of its own: 1 becomes 2, AddRef makes 3, and the
    // three releases bring it to 0, after which the iterator must not be used.
    EXPECT_EQ(none->QueryInterface(IID_IUnknown, &out), S_OK);
    EXPECT_EQ(none->AddRef(), 3u);
    EXPECT_EQ(none->Release(), 2u);
    EXPECT_EQ(none->Release(), 1u);
    EXPECT_EQ(none->Release(), 0u);
}

// Next() must be finished with a node before handing it out, since the caller may delete it, and
// must reach the following leaf without going through the deleted one. A leaf not yet handed out
// has to stay, as the snapshot was taken with it.
TEST(NameTree, DeletingLeavesWhileIterating) {
    RootNode root;
    for (const char16_t* u : {u"\\\\M\\P\\A", u"\\\\M\\P\\B", u"\\\\M\\Q.C", u"\\\\N\\D"})
        ASSERT_NE(root.findOrCreateNode(u), nullptr);
    IIterator<Node>* it = root.createLeafIterator();
    int deleted = 0;
    while (Node* leaf = it->Next()) {
        delete leaf;  // only the node just handed out
        ++deleted;
    }
    it->Reset();  // the snapshot still counts them, but nothing of it is used now
    it->Release();
    EXPECT_EQ(deleted, 4);
    IIterator<Node>* again = root.createLeafIterator();
    EXPECT_EQ(again->Count(), 0u);
    again->Release();
    EXPECT_EQ(root.childCount(), 2u);  // empty branch nodes stay
    EXPECT_EQ(root.findNode(u"\\\\M\\P\\A", true), nullptr);
}

TEST(NameTree, DeletingABranchDeletesItsSubtree) {
    RootNode root;
    root.findOrCreateNode(u"\\\\M\\P\\F\\O.V");
    root.findOrCreateNode(u"\\\\M\\P\\F\\G\\O.S.V");
    root.findOrCreateNode(u"\\\\M\\P\\H");
    Node* folder = root.findNode(u"\\\\M\\P\\F\\", true);
    ASSERT_NE(folder, nullptr);
    delete folder;
    EXPECT_EQ(root.findNode(u"\\\\M\\P\\F\\O.V", true), nullptr);
    EXPECT_NE(root.findNode(u"\\\\M\\P\\H", true), nullptr);
    EXPECT_EQ(drain(root.createLeafIterator(), true), (std::vector<std::string>{"\\\\M\\P\\H"}));
}

TEST(NameTree, LeavesOwnTheirTraces) {
    // Under the address sanitizer a trace object that outlives its leaf is reported as a
    // leak, and one deleted twice as a double free.
    RootNode root;
    std::vector<std::u16string> urls = {u"\\\\M\\P\\F\\O.V", u"\\\\M\\P\\F\\O.W", u"\\\\M\\P\\H",
                                        u"\\\\N\\X"};
    for (const auto& url : urls) {
        auto* leaf = static_cast<LeafNode*>(root.findOrCreateNode(url.c_str()));
        ASSERT_TRUE(leaf && leaf->isLeaf());
        auto point = std::make_unique<DBPoint>();
        point->name = url;
        leaf->setThread(new Thread(nullptr, nullptr, std::move(point)));
    }
    auto* h = static_cast<LeafNode*>(root.findNode(u"\\\\M\\P\\H", true));
    ASSERT_NE(h->getThread(), nullptr);
    EXPECT_EQ(h->getThread()->dbPoint().name, u"\\\\M\\P\\H");
    // A replaced trace is deleted; a released one is the caller's.
    auto point = std::make_unique<DBPoint>();
    h->setThread(new Thread(nullptr, nullptr, std::move(point)));
    // The leaf gives up ownership here, so without a holder the trace would leak.
    std::unique_ptr<Thread> taken(h->releaseThread());
    EXPECT_EQ(h->getThread(), nullptr);
    delete root.findNode(u"\\\\M\\P\\F\\", true);  // a branch with two traces below
    EXPECT_EQ(drain(root.createLeafIterator(), true),
              (std::vector<std::string>{"\\\\M\\P\\H", "\\\\N\\X"}));
}

TEST(NameTree, SetNameRekeysAndRefusesATakenName) {
    RootNode root;
    Node* a = root.findOrCreateNode(u"\\\\M\\P\\A");
    Node* b = root.findOrCreateNode(u"\\\\M\\P\\B");
    EXPECT_TRUE(a->setName(u"C"));
    EXPECT_EQ(root.findNode(u"\\\\M\\P\\c", true), a);
    EXPECT_EQ(root.findNode(u"\\\\M\\P\\A", true), nullptr);
    EXPECT_FALSE(a->setName(u"b"));  // taken: nothing changes
    EXPECT_EQ(root.findNode(u"\\\\M\\P\\C", true), a);
    EXPECT_EQ(root.findNode(u"\\\\M\\P\\B", true), b);
    // A search for a clash finds the node itself here, which must not count as taken; the rename
    // then changes just the spelling.
    EXPECT_TRUE(a->setName(u"c"));  // its own key in another case
    EXPECT_EQ(a->getName().view(), u"c");
}

TEST(NameTree, AddChildKeepsTheFirst) {
    RootNode root;
    Component key{u"M", NT_MACHINE, u"\\\\"};
    auto* m1 = new MachineNode(u"M", u"\\\\", &root);
    auto* m2 = new MachineNode(u"M", u"\\\\", &root);
    EXPECT_TRUE(root.addChild(key, m1));
    EXPECT_FALSE(root.addChild(key, m2));
    EXPECT_EQ(root.findChild(key), m1);
    // Its key equals that of m1, so a destructor that removed by key alone would take m1 out of
    // the root.
    delete m2;  // the refused node leaves the first one in place
    EXPECT_EQ(root.findChild(key), m1);
    // Detaches without deleting: m1 is still valid and goes back in below, where the root takes
    // ownership again.
    root.removeChild(key);
    EXPECT_EQ(root.childCount(), 0u);
    EXPECT_TRUE(root.addChild(key, m1));
    EXPECT_EQ(makeNode(3, u"x", u"\\", &root), nullptr);
}

}  // namespace
