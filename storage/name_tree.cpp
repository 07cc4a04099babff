/*
 * Resolves trace URLs to nodes by splitting them into components and descending one child map per
 * component, optionally creating what is absent. The component that selects a child is built from
 * the same name, type and prefix the node stores, so a node can recompute its own map key when it
 * is renamed or destroyed. A node's stored name and its key in the parent's map therefore have to
 * change together. Listing walks hand out iterators over separate copies, while URLs are assembled
 * on demand by climbing the parent links.
 */
#include "storage/name_tree.h"

#include "platform/os/nocase.h"
#include "storage/thread.h"
#include "storage/trace_url.h"

namespace quorlan {

Node::Node(const WString& name, NodeType type, const WString& prefix, const WString& childSeparator,
           Node* parent)
    : parent_(parent), type_(type), name_(name), prefix_(prefix), childSeparator_(childSeparator) {}

Node::~Node() {
    // Only this node's own entry: another node under the same key stays where it is.
    if (parent_ && parent_->findChild(getComponent()) == this) parent_->removeChild(getComponent());
    // Each child leaves the map before it is destroyed, so its own destructor finds
    // nothing to remove here.
    while (!children_.empty()) {
        auto it = children_.begin();
        Node* child = it->second;
        children_.erase(it);
        child->parent_ = nullptr;
        delete child;
    }
}

bool Node::setName(const wchar16* name) {
    WString newName(name ? name : u"");
    if (parent_) {
        Component newKey{newName, type_, prefix_};
        Node* holder = parent_->findChild(newKey);
        // A holder equal to this node is accepted, so a change of case alone, such as abc to ABC,
        // goes through and stores the new spelling.
        if (holder && holder != this) return false;
        // The old entry goes first, while name_ still yields the key it was filed under.
        parent_->removeChild(getComponent());
        name_ = newName;
        parent_->addChild(newKey, this);
    } else {
        name_ = newName;
    }
    return true;
}

void Node::getInfo(BrowseRecord& record, bool fullUrl) const {
    record.flags = BrowseRecord::BRANCH_FLAGS;
    record.name = fullUrl ? getUrl() : getName();
    record.kind = BrowseRecord::KIND_BRANCH;
    record.type = static_cast<u16>(type_);
    for (wchar16& c : record.prefix) c = 0;
    // At most four characters are copied, so the fifth element stays 0 as the terminator.
    for (u32 i = 0; i < prefix_.length() && i < 4; ++i) record.prefix[i] = prefix_[i];
}

IIterator<Node>* Node::createChildIterator() const {
    auto* it = new NodeIterator(children_);
    it->AddRef();
    return it;
}

// On false the map has not taken the child, and the caller still owns it.
bool Node::addChild(const Component& key, Node* child) { return children_.emplace(key, child).second; }

void Node::removeChild(const Component& key) { children_.erase(key); }

Node* Node::findChild(const Component& key) const {
    auto it = children_.find(key);
    return it == children_.end() ? nullptr : it->second;
}

Node* Node::findAncestor(NodeType type) const {
    for (Node* n = parent_; n; n = n->parent_)
        if (n->type_ == type) return n;
    return nullptr;
}

void Node::collectLeaves(std::vector<Node*>& leaves) const {
    for (const auto& [key, child] : children_) {
        if (child->isLeaf())
            leaves.push_back(child);
        else
            child->collectLeaves(leaves);
    }
}

IIterator<Node>* Node::createLeafIterator() {
    std::vector<Node*> found;
    collectLeaves(found);
    // The cache copies the pointers before the vector is moved into the iterator.
    leaves_ = std::set<Node*>(found.begin(), found.end());
    auto* it = new NodeIteratorSetImpl(std::move(found));
    it->AddRef();
    return it;
}

WString Node::path() const {
    if (!parent_) return prefix_ + name_;
    return parent_->path() + prefix_ + name_;
}

LeafNode::LeafNode(const WString& name, const WString& prefix, Node* parent)
    : Node(name, NT_LEAF, prefix, u"", parent) {}

// This body runs before the base destructor, so the trace is destroyed while the leaf is still
// filed under its parent.
LeafNode::~LeafNode() { thread_.reset(); }

void LeafNode::setThread(Thread* thread) { thread_.reset(thread); }

void LeafNode::getInfo(BrowseRecord& record, bool fullUrl) const {
    Node::getInfo(record, fullUrl);
    // Replaces the branch values the base call has just filled in; name, type and prefix stay.
    record.flags = BrowseRecord::LEAF_FLAGS;
    record.kind = BrowseRecord::KIND_LEAF;
}

// The new node knows its parent but is not yet in the parent's map; the caller has to add it.
Node* makeNode(NodeType type, const WString& name, const WString& prefix, Node* parent) {
    switch (type) {
    case NT_MACHINE: return new MachineNode(name, prefix, parent);
    case NT_PROCESS: return new ProcessNode(name, prefix, parent);
    case NT_FOLDER: return new FolderNode(name, prefix, parent);
    case NT_OBJECT: return new ObjectNode(name, prefix, parent);
    case NT_OBJECT_FOLDER: return new ObjectFolderNode(name, prefix, parent);
    case NT_LEAF: return new LeafNode(name, prefix, parent);
    default: return nullptr;
    }
}

Node* RootNode::findNode(const wchar16* url, bool withComputer) {
    if (!url) return nullptr;
    UrlParser parser(url);
    if (!parser.parse(withComputer)) return nullptr;
    // Only a URL of exactly two backslashes means the root, and it has to pass the parser first.
    if (nocase::equal(url, u"\\\\")) return this;
    const auto& components = parser.componentList();
    if (components.empty()) return nullptr;
    Node* node = this;
    for (const Component& c : components) {
        node = node->findChild(c);
        if (!node) return nullptr;
    }
    return node;
}

Node* RootNode::findOrCreateNode(const wchar16* url) {
    if (!url) return nullptr;
    UrlParser parser(url);
    if (!parser.parse(true)) return nullptr;
    if (nocase::equal(url, u"\\\\")) return this;
    // A URL without any element (the empty URL, three backslashes, a machine name that
    // begins with a blank) names no node: the root is never handed out in its place.
    if (parser.componentList().empty()) return nullptr;
    Node* node = this;
    for (const Component& c : parser.componentList()) {
        Node* child = node->findChild(c);
        if (!child) {
            child = makeNode(c.type, c.name, c.prefix, node);
            if (!child) return nullptr;
            // The insertion cannot collide, because findChild has just missed the same key.
            node->addChild(c, child);
        }
        node = child;
    }
    return node;
}

}  // namespace quorlan
