// A text copied into a new[] array with its terminating zero, as the store's entries own
// their texts (ReleaseAleEntry gives them back).
#pragma once

#include <algorithm>
#include <string_view>

#include "platform/os/wintypes.h"

namespace wxbench {

inline wchar16* Dup(std::u16string_view s) {
    wchar16* out = new wchar16[s.size() + 1];
    std::copy(s.begin(), s.end(), out);
    out[s.size()] = 0;
    return out;
}

}  // namespace wxbench
