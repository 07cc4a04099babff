/*
 * Replaces %NAME% with the variable's value in one left-to-right pass, so percent signs inside a
 * value are not expanded again.
 */
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/os/registry.h"

namespace wxos {

u32 ExpandEnvironmentStringsA(const char* source, char* dest, u32 destSize) {
    if (!source || (!dest && destSize)) return 0;
    std::string out;
    const char* p = source;
    while (*p) {
        if (*p != '%') {
            out += *p++;
            continue;
        }
        const char* close = std::strchr(p + 1, '%');
        if (!close) {  // a lone '%' stands for itself
            out += p;
            break;
        }
        std::string name(p + 1, close);
        const char* value = name.empty() ? nullptr : std::getenv(name.c_str());
        if (value) {
            out += value;
            p = close + 1;
        } else {
            // Unset (or "%%"): the text stays as it is, percent signs included.
            out.append(p, close + 1);
            // The closing percent is used up too: with A unset, "%A%B%" keeps "B%" as plain text
            // and never looks up B.
            p = close + 1;
        }
    }
    // Counts the terminator: "abc" needs 4, so a destSize of 3 copies nothing and still returns 4.
    u32 needed = static_cast<u32>(out.size() + 1);
    if (dest && needed <= destSize) std::memcpy(dest, out.c_str(), needed);
    return needed;
}

}  // namespace wxos
