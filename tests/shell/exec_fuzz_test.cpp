// Runs the executor's fuzz target (fuzz/fuzz_shell_exec.cpp) over its seeds
// and a fixed series of pseudo-random inputs, so the main build exercises it
// too: the target aborts on any fault it finds.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

TEST(ExecFuzzTarget, RunsItsSeedsAndRandomScripts) {
  const std::filesystem::path seeds = std::filesystem::path(NOLU_SOURCE_DIR) / "fuzz/corpus/shell_exec";
  int seen = 0;
  for (const auto& entry : std::filesystem::directory_iterator(seeds)) {
    std::ifstream in(entry.path(), std::ios::binary);
    std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(LLVMFuzzerTestOneInput(bytes.data(), bytes.size()), 0);
    ++seen;
  }
  EXPECT_GT(seen, 0);
  std::mt19937 rng(271828);
  for (int round = 0; round < 300; ++round) {
    std::vector<std::uint8_t> bytes(8 + rng() % 120);
    for (auto& b : bytes) b = static_cast<std::uint8_t>(rng());
    EXPECT_EQ(LLVMFuzzerTestOneInput(bytes.data(), bytes.size()), 0);
  }
}

}  // namespace
