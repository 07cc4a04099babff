#include "storage/tree_iterator.h"

#include <cstring>

namespace quorlan {

bool operator==(const InterfaceId& a, const InterfaceId& b) {
    return a.data1 == b.data1 && a.data2 == b.data2 && a.data3 == b.data3 &&
           std::memcmp(a.data4, b.data4, sizeof a.data4) == 0;
}

const InterfaceId IID_IUnknown = {0x00000000, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
const InterfaceId IID_IComponentIterator = {0x5B2E7C41, 0x3A9D, 0x4F12,
                                            {0x8E, 0x61, 0x0D, 0x7A, 0x52, 0xC3, 0x19, 0x01}};
const InterfaceId IID_INodeIterator = {0x5B2E7C42, 0x3A9D, 0x4F12,
                                       {0x8E, 0x61, 0x0D, 0x7A, 0x52, 0xC3, 0x19, 0x02}};

template <class T>
HRESULT RefCountedIterator<T>::QueryInterface(const InterfaceId& iid, void** out) {
    if (!out) return E_POINTER;
    if (iid == IID_IUnknown || iid == ownIid()) {
        *out = static_cast<IIterator<T>*>(this);
        AddRef();
        return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
}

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
