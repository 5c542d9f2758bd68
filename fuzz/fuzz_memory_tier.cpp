// The memory tier against what a cache must guarantee (see
// memory_tier_model.hpp), under sequences of inserts, removals, reads and
// resizes drawn from the input.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "memory_tier_model.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::uint64_t capacity = data[0] * 2u;
  const std::size_t shards = std::size_t{1} << (data[1] % 7);
  nolu::hybrid_cache::testing::MemoryTierModel model(capacity, shards);
  for (std::size_t i = 2; i + 3 <= size; i += 3) {
    const auto failure = model.step(data[i], data[i + 1], data[i + 2]);
    if (!failure.empty()) {
      std::fprintf(stderr, "step %zu: %s\n", (i - 2) / 3, failure.c_str());
      std::abort();
    }
  }
  return 0;
}
