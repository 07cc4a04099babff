// Reference-counted iterators over the trace-name tree and over parsed trace URLs.
//
// COM-style: QueryInterface, AddRef and Release come first. A new iterator has count 0;
// its maker calls AddRef once, so the caller owns one reference and gives it back with
// Release, which destroys the iterator at 0. The node iterators work on their own copy
// of the container they were made from, so the caller may delete or add nodes while it
// iterates; a node deleted after the iterator was made is still handed out as a pointer,
// so callers delete only the node they were just given.
#pragma once

#include <map>
#include <vector>

#include "core/refcount_lock.h"
#include "platform/os/unknown.h"
#include "platform/os/wintypes.h"
#include "storage/component.h"

namespace quorlan {

class Node;

extern const GUID IID_IComponentIterator;  // IIterator<Component>
extern const GUID IID_INodeIterator;       // IIterator<Node>

template <class T>
class IIterator : public IUnknown {
public:
    virtual ~IIterator() = default;
    virtual bool HasNext() = 0;
    // The current element, then advance; null when none remains.
    virtual T* Next() = 0;
    virtual void Reset() = 0;
    // Number of elements in the iterated container.
    virtual u32 Count() = 0;
};

// The reference count shared by the three iterators.
template <class T>
class RefCountedIterator : public IIterator<T> {
public:
    HRESULT QueryInterface(const GUID& iid, void** out) override;
    u32 AddRef() override { return static_cast<u32>(lockedIncrement(refs_)); }
    u32 Release() override {
        const long left = lockedDecrement(refs_);
        if (left == 0) delete this;
        return static_cast<u32>(left);
    }

protected:
    virtual const GUID& ownIid() const = 0;

private:
    long refs_ = 0;
};

// Over the Components of a UrlParser, in URL order; the vector is not owned and must
// outlive the iterator.
class ComponentIterator final : public RefCountedIterator<Component> {
public:
    explicit ComponentIterator(std::vector<Component>* components) : components_(components) {}
    bool HasNext() override { return pos_ < components_->size(); }
    Component* Next() override { return HasNext() ? &(*components_)[pos_++] : nullptr; }
    void Reset() override { pos_ = 0; }
    u32 Count() override { return static_cast<u32>(components_->size()); }

protected:
    const GUID& ownIid() const override { return IID_IComponentIterator; }

private:
    std::vector<Component>* components_;
    std::size_t pos_ = 0;
};

// HasNext, Reset and Count shared by the two node iterators: a snapshot of node pointers.
class NodeSnapshotIterator : public RefCountedIterator<Node> {
public:
    bool HasNext() override { return pos_ < nodes_.size(); }
    Node* Next() override { return HasNext() ? nodes_[pos_++] : nullptr; }
    void Reset() override { pos_ = 0; }
    u32 Count() override { return static_cast<u32>(nodes_.size()); }

protected:
    explicit NodeSnapshotIterator(std::vector<Node*> nodes) : nodes_(std::move(nodes)) {}
    const GUID& ownIid() const override { return IID_INodeIterator; }

private:
    std::vector<Node*> nodes_;
    std::size_t pos_ = 0;
};

using ChildMap = std::map<Component, Node*, ComponentLess>;

// Over a copy of a node's children, in ComponentLess order.
class NodeIterator final : public NodeSnapshotIterator {
public:
    explicit NodeIterator(const ChildMap& children);
};

// Over a copy of a set of leaves. The order carries no meaning; it is the order in which
// the leaves were collected (tree order), so that listings are repeatable.
class NodeIteratorSetImpl final : public NodeSnapshotIterator {
public:
    explicit NodeIteratorSetImpl(std::vector<Node*> leaves) : NodeSnapshotIterator(std::move(leaves)) {}
};

}  // namespace quorlan
