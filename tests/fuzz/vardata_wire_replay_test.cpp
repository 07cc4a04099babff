// Replays the fuzz corpus of the wire-record reader and a bounded number of mutations of it
// through the fuzz entry point, so every build (the sanitizer build included) exercises the
// reader with damaged records even where libFuzzer is not available.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "tests/fuzz/mutate.h"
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

TEST(VarDataWireFuzzReplay, CorpusAndMutations) {
    const auto corpus = LoadCorpus();
    ASSERT_FALSE(corpus.empty());
    for (const auto& input : corpus) LLVMFuzzerTestOneInput(input.data(), input.size());
    std::mt19937 rng(20261219);
    for (int i = 0; i < 20000; ++i) {
        std::vector<uint8_t> input = corpus[rng() % corpus.size()];
        const int edits = 1 + static_cast<int>(rng() % 4);
        for (int e = 0; e < edits; ++e) wxfuzz::Mutate(input, rng);
        LLVMFuzzerTestOneInput(input.data(), input.size());
    }
}

}  // namespace
