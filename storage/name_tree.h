// The trace-name tree: one node per URL element, typed by the element's role, with each
// trace hanging from a leaf. It lives in memory only and is rebuilt from the catalogue's
// trace names at every open. Names compare ignoring case.
//
// For \\M\P\F\O.V the tree holds machine M (prefix "\\"), process P ("\"), folder F ("\"),
// object O ("\") and leaf V ("."). path() of the leaf is the trace's URL; getUrl() of a
// branch node is its path followed by its child separator (\\M\ for the machine,
// \\M\P\F\O. for the object), the URL prefix of everything below it.
//
// Ownership: a node owns its children and a leaf owns its trace object. Deleting a node
// deletes its subtree and the trace objects in it; nothing on disk changes.
#pragma once

#include <memory>
#include <set>
#include <vector>

#include "core/wstring.h"
#include "platform/os/wintypes.h"
#include "storage/component.h"
#include "storage/tree_iterator.h"

namespace quorlan {

class Thread;  // the stored trace

// What a node tells a browsing request about itself.
struct BrowseRecord {
    static constexpr u32 BRANCH_FLAGS = 0x183;
    static constexpr u32 LEAF_FLAGS = 0x8B;
    static constexpr u16 KIND_LEAF = 1;
    static constexpr u16 KIND_BRANCH = 2;

    u32 flags = 0;     // bit 0x1: name is set
    WString name;      // the node's name, or its URL when asked for the full URL
    wchar16 prefix[5] = {};  // the node's prefix and its terminator
    u16 kind = 0;
    u16 type = 0;      // NodeType
};

class Node {
public:
    Node(const WString& name, NodeType type, const WString& prefix, const WString& childSeparator,
         Node* parent);
    Node(const Node&) = delete;
    Node& operator=(const Node&) = delete;

    // Leaves the parent and deletes every child.
    virtual ~Node();
    virtual WString getName() const { return name_; }
    virtual NodeType getType() const { return type_; }
    // {name, type, prefix}: this node's key in its parent's map.
    virtual Component getComponent() const { return Component{name_, type_, prefix_}; }
    virtual bool isLeaf() const { return type_ == NT_LEAF; }
    virtual Node* getParent() const { return parent_; }
    // Re-keys the node under its parent. Refused (false, nothing changes) when the parent
    // already holds a child under the new key, so a node never drops out of the tree.
    virtual bool setName(const wchar16* name);
    virtual Thread* getThread() const { return nullptr; }
    virtual void getInfo(BrowseRecord& record, bool fullUrl) const;
    // A new iterator over a copy of the children, referenced once, in ComponentLess order.
    virtual IIterator<Node>* createChildIterator() const;
    // Inserts key -> child unless the key is present (then nothing happens; false).
    virtual bool addChild(const Component& key, Node* child);
    // Erases the key; the child is not deleted.
    virtual void removeChild(const Component& key);
    virtual Node* findChild(const Component& key) const;
    virtual u32 childCount() const { return static_cast<u32>(children_.size()); }
    // The nearest node above this one (starting at the parent) with that type.
    virtual Node* findAncestor(NodeType type) const;
    virtual Node* getRoot() const { return findAncestor(NT_ROOT); }
    // Refills the leaf cache with every leaf below this node and returns a new iterator
    // over a copy of it, referenced once.
    virtual IIterator<Node>* createLeafIterator();
    virtual WString getUrl() const { return path() + childSeparator_; }

    WString path() const;
    WString getPrefix() const { return prefix_; }
    const WString& childSeparator() const { return childSeparator_; }
    void collectLeaves(std::vector<Node*>& leaves) const;

private:
    Node* parent_;
    std::set<Node*> leaves_;  // cache of the leaves below, refilled by createLeafIterator
    NodeType type_;
    WString name_;
    WString prefix_;
    WString childSeparator_;
    ChildMap children_;  // owns the children
};

class MachineNode final : public Node {
public:
    MachineNode(const WString& name, const WString& prefix, Node* parent)
        : Node(name, NT_MACHINE, prefix, u"\\", parent) {}
};

class ProcessNode final : public Node {
public:
    ProcessNode(const WString& name, const WString& prefix, Node* parent)
        : Node(name, NT_PROCESS, prefix, u"\\", parent) {}
};

class FolderNode final : public Node {
public:
    FolderNode(const WString& name, const WString& prefix, Node* parent)
        : Node(name, NT_FOLDER, prefix, u"\\", parent) {}
};

class ObjectNode final : public Node {
public:
    ObjectNode(const WString& name, const WString& prefix, Node* parent)
        : Node(name, NT_OBJECT, prefix, u".", parent) {}
};

class ObjectFolderNode final : public Node {
public:
    ObjectFolderNode(const WString& name, const WString& prefix, Node* parent)
        : Node(name, NT_OBJECT_FOLDER, prefix, u".", parent) {}
};

class LeafNode final : public Node {
public:
    LeafNode(const WString& name, const WString& prefix, Node* parent);
    ~LeafNode() override;

    Thread* getThread() const override { return thread_.get(); }
    void getInfo(BrowseRecord& record, bool fullUrl) const override;

    // The leaf takes ownership of the trace and deletes it with itself (or when another
    // trace is set).
    void setThread(Thread* thread);
    // Gives the trace up without deleting it.
    Thread* releaseThread() { return thread_.release(); }

private:
    std::unique_ptr<Thread> thread_;
};

class RootNode final : public Node {
public:
    RootNode() : Node(WString(), NT_ROOT, WString(), WString(), nullptr) {}
    void getInfo(BrowseRecord&, bool) const override {}

    // The node url names, or null. "\\" names the root.
    Node* findNode(const wchar16* url, bool withComputer);
    // The node url names, making the missing nodes on the way; null when url cannot be
    // placed (the nodes made so far stay) or yields no element. "\\" names the root. The
    // node reached is a branch for a URL that ends in a delimiter or stops at "..", so a
    // caller that wants a trace checks isLeaf().
    Node* findOrCreateNode(const wchar16* url);
};

// A new node of the class that type names, or null for a type that has none.
Node* makeNode(NodeType type, const WString& name, const WString& prefix, Node* parent);

}  // namespace quorlan
