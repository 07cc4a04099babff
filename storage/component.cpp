/*
 * Gives URL elements the ordering by which the tree's child maps tell keys apart.
 */
#include "storage/component.h"

namespace quorlan {

int compareNoCase(const WString& a, const WString& b) { return a.compare(b); }

bool ComponentLess::operator()(const Component& a, const Component& b) const {
    int r = compareNoCase(a.name, b.name);
    if (r != 0) return r < 0;
    // With equal names, NT_FOLDER (4) sorts before NT_LEAF (7), whatever the prefixes.
    if (a.type != b.type) return a.type < b.type;
    return compareNoCase(a.prefix, b.prefix) < 0;
}

}  // namespace quorlan
