// Replays the seeds of the trace-request fuzz target and a bounded number of mutations of
// them through its entry point, so every build (the sanitizer builds included) sends damaged
// request series to a real database even where libFuzzer is not available. The entry point
// aborts on a request answered other than once, an error reply of another size, or a
// folder that no longer opens.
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

std::vector<std::vector<uint8_t>> LoadSeeds() {
    std::vector<std::vector<uint8_t>> seeds;
    for (const auto& entry :
         std::filesystem::directory_iterator(WX_SOURCE_DIR "/tests/fuzz/fuzz_server_trace_seeds")) {
        const std::string bytes = wxtest::readFile(entry.path().string());
        seeds.emplace_back(bytes.begin(), bytes.end());
    }
    return seeds;
}

TEST(ServerTraceFuzzReplay, SeedsAndMutations) {
    const auto seeds = LoadSeeds();
    ASSERT_FALSE(seeds.empty());
    for (const auto& input : seeds) LLVMFuzzerTestOneInput(input.data(), input.size());
    // Each input copies and opens a database: a few hundred keep the run short.
    std::mt19937 rng(20261219);
    for (int i = 0; i < 120; ++i) {
        std::vector<uint8_t> input = seeds[rng() % seeds.size()];
        const int edits = 1 + static_cast<int>(rng() % 4);
        for (int e = 0; e < edits; ++e) wxfuzz::Mutate(input, rng);
        LLVMFuzzerTestOneInput(input.data(), input.size());
    }
}

}  // namespace
