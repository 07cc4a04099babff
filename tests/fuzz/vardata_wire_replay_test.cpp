// Replays the fuzz corpus of the wire-record reader and a bounded number of mutations of it
// through the fuzz entry point, so every build (the sanitizer build included) exercises the
// reader with damaged records even where libFuzzer is not available.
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

std::vector<std::vector<uint8_t>> LoadCorpus() {
    std::vector<std::vector<uint8_t>> corpus;
    for (const auto& entry : std::filesystem::directory_iterator(WX_SOURCE_DIR "/tests/fuzz/fuzz_vardata_wire_seeds")) {
        const std::string bytes = wxtest::readFile(entry.path().string());
        corpus.emplace_back(bytes.begin(), bytes.end());
    }
    return corpus;
}

// One random edit of the kinds that break length-prefixed records.
void Mutate(std::vector<uint8_t>& b, std::mt19937& rng) {
    auto pick = [&](size_t n) { return n ? std::uniform_int_distribution<size_t>(0, n - 1)(rng) : 0; };
    switch (rng() % 6) {
    case 0:  // flip a bit
        if (!b.empty()) b[pick(b.size())] ^= static_cast<uint8_t>(1u << (rng() % 8));
        break;
    case 1:  // truncate
        b.resize(pick(b.size() + 1));
        break;
    case 2:  // insert a byte
        b.insert(b.begin() + static_cast<long>(pick(b.size() + 1)), static_cast<uint8_t>(rng()));
        break;
    case 3:  // erase a byte
        if (!b.empty()) b.erase(b.begin() + static_cast<long>(pick(b.size())));
        break;
    case 4: {  // an extreme 32-bit field
        if (b.size() >= 5) {
            const uint32_t values[] = {0, 1, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF, 0x1005, 0x3007, 0x100C};
            const uint32_t v = values[rng() % 8];
            std::memcpy(&b[1 + pick(b.size() - 4)], &v, 4);
        }
        break;
    }
    default: {  // splice in a piece of itself
        if (b.size() > 2) {
            const size_t from = pick(b.size());
            const size_t len = pick(b.size() - from) + 1;
            std::vector<uint8_t> piece(b.begin() + static_cast<long>(from), b.begin() + static_cast<long>(from + len));
            b.insert(b.begin() + static_cast<long>(pick(b.size())), piece.begin(), piece.end());
        }
        break;
    }
    }
}

TEST(VarDataWireFuzzReplay, CorpusAndMutations) {
    const auto corpus = LoadCorpus();
    ASSERT_FALSE(corpus.empty());
    for (const auto& input : corpus) LLVMFuzzerTestOneInput(input.data(), input.size());
    std::mt19937 rng(20261219);
    for (int i = 0; i < 20000; ++i) {
        std::vector<uint8_t> input = corpus[rng() % corpus.size()];
        const int edits = 1 + static_cast<int>(rng() % 4);
        for (int e = 0; e < edits; ++e) Mutate(input, rng);
        LLVMFuzzerTestOneInput(input.data(), input.size());
    }
}

}  // namespace
