/*
 * Holds the out-of-line parts of the iterators: interface lookup, which hands out an extra
 * reference on success, and the copying of a child map into the pointer list that a node iterator
 * walks.
 */
#include "storage/tree_iterator.h"

namespace quorlan {

const GUID IID_IComponentIterator = {0x5B2E7C41, 0x3A9D, 0x4F12,
                                            {0x8E, 0x61, 0x0D, 0x7A, 0x52, 0xC3, 0x19, 0x01}};
const GUID IID_INodeIterator = {0x5B2E7C42, 0x3A9D, 0x4F12,
                                       {0x8E, 0x61, 0x0D, 0x7A, 0x52, 0xC3, 0x19, 0x02}};

template <class T>
HRESULT RefCountedIterator<T>::QueryInterface(const GUID& iid, void** out) {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (iid == IID_IUnknown || iid == ownIid()) {
        *out = static_cast<IIterator<T>*>(this);
        AddRef();
        return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
}

// The template's QueryInterface body is visible only in this source file, so these instantiations
// supply it to other users of both element types.
template class RefCountedIterator<Component>;
template class RefCountedIterator<Node>;

namespace {
std::vector<Node*> childrenOf(const ChildMap& children) {
    std::vector<Node*> out;
    out.reserve(children.size());
    for (const auto& [key, node] : children) out.push_back(node);
    return out;
}
}  // namespace

NodeIterator::NodeIterator(const ChildMap& children) : NodeSnapshotIterator(childrenOf(children)) {}

}  // namespace quorlan
