// Trace URLs: "\\", a machine name, then elements separated by "\" or ".".
//
//   URL = "\\" machine { delimiter element } [ delimiter ],  delimiter = "\" | "."
//
// Element bounds and the syntax of one element (quoting, allowed units, the ".." step)
// are those of item paths (FindItemPathComponent). Each element's NodeType follows from
// the delimiters before and after it:
//
//   before  after  type              before  after  type
//   "\\"    "\"    machine           "\"     "."    object
//   "\\"    ""     machine           "."     "."    object folder
//   "\"     "\"    folder (process   "\"     ""     leaf
//                  right after the   "."     ""     leaf
//                  machine)
//
// One rule differs from item-path components: a final "." of the URL is a trailing
// delimiter, not part of the last element (\\M\P\F\O. ends with the object O, and \\M.
// fails). A machine name keeps its other dots: \\10.0.0.1\P\V and \\M.V name machines
// "10.0.0.1" and "M.V".
// Parsing stops with success at a ".." element and at a trailing delimiter.
#pragma once

#include <vector>

#include "core/wstring.h"
#include "storage/component.h"
#include "storage/tree_iterator.h"

namespace quorlan {

struct UrlTransition {
    WString before;
    WString after;
    NodeType type;
    // The row's type when both delimiters equal the row's (ignoring case), else 0.
    NodeType match(const WString& b, const WString& a) const;
};

class UrlParser {
public:
    explicit UrlParser(const wchar16* url);
    // Fills the components; false when an element's delimiters match no row (the
    // components collected before it stay). withComputer: the first element is the
    // machine after the leading "\\".
    bool parse(bool withComputer);
    // A new iterator over the components, referenced once; release it before the parser.
    IIterator<Component>* components();
    const std::vector<Component>& componentList() const { return components_; }
    // The table lookup and the process rule; 0 when no row matches.
    NodeType lookupType(const WString& before, const WString& after) const;

private:
    void buildTransitions();
    NodeType fixType(NodeType type) const;

    WString url_;
    std::vector<Component> components_;
    std::vector<UrlTransition> transitions_;
};

// The name of the last element of url, empty when url does not parse or has none.
WString lastPathElement(const wchar16* url);

}  // namespace quorlan
