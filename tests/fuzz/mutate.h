// One random edit of the kinds that break length-prefixed records, for the replay tests of
// the fuzz targets (they run the seeds and bounded mutations of them in every build).
#pragma once

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

namespace wxfuzz {

inline void Mutate(std::vector<uint8_t>& b, std::mt19937& rng) {
    auto pick = [&](size_t n) {
        return n ? std::uniform_int_distribution<size_t>(0, n - 1)(rng) : 0;
    };
    switch (rng() % 6) {
        case 0:  // flip a bit
            if (!b.empty()) b[pick(b.size())] ^= static_cast<uint8_t>(1u << (rng() % 8));
            break;
        case 1:  // truncate
            b.resize(pick(b.size() + 1));
            break;
        case 2:  // insert a byte
            b.insert(b.begin() + static_cast<long>(pick(b.size() + 1)),
                     static_cast<uint8_t>(rng()));
            break;
        case 3:  // erase a byte
            if (!b.empty()) b.erase(b.begin() + static_cast<long>(pick(b.size())));
            break;
        case 4: {  // an extreme 32-bit field
            if (b.size() >= 5) {
                const uint32_t values[] = {0,          1,      0x7FFFFFFF, 0x80000000,
                                           0xFFFFFFFF, 0x1005, 0x3007,     0x100C};
                const uint32_t v = values[rng() % 8];
                std::memcpy(&b[1 + pick(b.size() - 4)], &v, 4);
            }
            break;
        }
        default: {  // splice in a piece of itself
            if (b.size() > 2) {
                const size_t from = pick(b.size());
                const size_t len = pick(b.size() - from) + 1;
                std::vector<uint8_t> piece(b.begin() + static_cast<long>(from),
                                           b.begin() + static_cast<long>(from + len));
                b.insert(b.begin() + static_cast<long>(pick(b.size())), piece.begin(), piece.end());
            }
            break;
        }
    }
}

}  // namespace wxfuzz
