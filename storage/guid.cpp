/*
 * Takes a GUID from the installed source if there is one, otherwise stamps version and variant
 * bits on 16 kernel random bytes.
 */
#include "storage/guid.h"

#include <sys/random.h>

#include <chrono>
#include <random>

namespace quorlan {

namespace {
std::function<Guid()>& source() {
    static std::function<Guid()> s;
    return s;
}
}  // namespace

Guid newGuid() {
    if (source()) return source()();
    Guid g{};
    if (getrandom(g.data(), g.size(), 0) != static_cast<ssize_t>(g.size())) {
        // A short read also lands here, and all 16 bytes are redrawn.
        std::mt19937_64 rng(static_cast<u64>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
                            reinterpret_cast<uintptr_t>(&g));
        for (auto& b : g) b = static_cast<u8>(rng());
    }
    // Stored little-endian, that field has its high byte at 7: 0xAB becomes 0x4B.
    g[7] = static_cast<u8>((g[7] & 0x0F) | 0x40);  // version 4 (high nibble of the third field)
    g[8] = static_cast<u8>((g[8] & 0x3F) | 0x80);  // variant 1
    return g;
}

void SetGuidSourceForTesting(std::function<Guid()> s) { source() = std::move(s); }

}  // namespace quorlan
