// URL elements of trace names and the node types they become in the trace-name tree.
#pragma once

#include "core/wstring.h"
#include "platform/os/wintypes.h"

namespace quorlan {

// The role of a URL element and the type of the tree node made for it. No node of
// type 3 is ever made.
using NodeType = i32;
constexpr NodeType NT_MACHINE = 1;        // the element after the leading "\\"
constexpr NodeType NT_PROCESS = 2;        // the element after the machine, followed by "\"
constexpr NodeType NT_FOLDER = 4;         // between two "\"
constexpr NodeType NT_OBJECT = 5;         // after "\" and before "."
constexpr NodeType NT_OBJECT_FOLDER = 6;  // between two "."
constexpr NodeType NT_LEAF = 7;           // the last element: the trace
constexpr NodeType NT_ROOT = 22;          // the tree's root

// One URL element, and the key of every child map of the tree.
struct Component {
    WString name;    // the element's text
    NodeType type = 0;
    WString prefix;  // the delimiter before it: "\\" for the machine, "\" or "." otherwise
};

// Three-way comparison ignoring case over the shorter length; then the shorter first.
int compareNoCase(const WString& a, const WString& b);

// By name ignoring case, then by type (signed), then by prefix ignoring case.
struct ComponentLess {
    bool operator()(const Component& a, const Component& b) const;
};

}  // namespace quorlan
