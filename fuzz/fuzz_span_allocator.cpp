// The span allocator against a reference model of its live blocks: any
// program of allocations, frees, span additions and failing reservations
// keeps blocks disjoint, aligned, reserved and intact, refusals honest, and
// the allocator's own bookkeeping consistent.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>

#include "allocator_model.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  nolu::core::testing::AllocatorModel model;
  if (auto err = model.run(std::span<const std::uint8_t>(data, size))) {
    std::fprintf(stderr, "allocator disagrees with the model: %s\n", err->c_str());
    std::abort();
  }
  return 0;
}
