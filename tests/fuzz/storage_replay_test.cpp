// Replays the seeds of one storage fuzz entry point (WX_FUZZ_SEEDS) and a bounded number of
// random damages of them through the entry point, so every build, the sanitizer build
// included, reads damaged files even where libFuzzer is not available. The entry point
// aborts on a finding.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

std::vector<std::vector<uint8_t>> LoadSeeds() {
    std::vector<std::vector<uint8_t>> seeds;
    for (const auto& entry : std::filesystem::directory_iterator(WX_FUZZ_SEEDS)) {
        const std::string bytes = wxtest::readFile(entry.path().string());
        seeds.emplace_back(bytes.begin(), bytes.end());
    }
    return seeds;
}

// One random edit of the kinds that break chunked files: mostly near the start, where the
// headers are, and on the 32-bit fields (lengths, counts, keys, page numbers).
void Damage(std::vector<uint8_t>& b, std::mt19937& rng) {
    auto pick = [&](size_t n) { return n ? std::uniform_int_distribution<size_t>(0, n - 1)(rng) : 0; };
    auto where = [&](size_t n) { return rng() % 2 ? pick(std::min<size_t>(n, 512)) : pick(n); };
    switch (rng() % 6) {
    case 0:  // flip a bit
        if (!b.empty()) b[where(b.size())] ^= static_cast<uint8_t>(1u << (rng() % 8));
        break;
    case 1:  // cut the file
        b.resize(pick(b.size() + 1));
        break;
    case 2:  // insert a byte
        b.insert(b.begin() + static_cast<long>(where(b.size() + 1)), static_cast<uint8_t>(rng()));
        break;
    case 3:  // erase a byte
        if (!b.empty()) b.erase(b.begin() + static_cast<long>(where(b.size())));
        break;
    case 4: {  // an extreme 32-bit field
        if (b.size() >= 4) {
            const uint32_t values[] = {0, 1, 0x3F, 0x40, 0x1000, 0x1001, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF,
                                       0xEABADABA, 0x303, 0x110};
            const uint32_t v = values[rng() % (sizeof values / sizeof values[0])];
            std::memcpy(&b[where(b.size() - 3)], &v, 4);
        }
        break;
    }
    default: {  // splice in a piece of itself
        if (b.size() > 2) {
            const size_t from = pick(b.size());
            const size_t len = std::min<size_t>(pick(b.size() - from) + 1, 256);
            std::vector<uint8_t> piece(b.begin() + static_cast<long>(from),
                                       b.begin() + static_cast<long>(from + len));
            b.insert(b.begin() + static_cast<long>(where(b.size())), piece.begin(), piece.end());
        }
        break;
    }
    }
}

TEST(StorageFuzzReplay, SeedsAndDamagedSeeds) {
    const auto seeds = LoadSeeds();
    ASSERT_FALSE(seeds.empty());
    for (const auto& input : seeds) LLVMFuzzerTestOneInput(input.data(), input.size());
    std::mt19937 rng(20261219);
    for (int i = 0; i < WX_FUZZ_DAMAGES; ++i) {
        std::vector<uint8_t> input = seeds[rng() % seeds.size()];
        const int edits = 1 + static_cast<int>(rng() % 4);
        for (int e = 0; e < edits; ++e) Damage(input, rng);
        LLVMFuzzerTestOneInput(input.data(), input.size());
    }
}

}  // namespace
