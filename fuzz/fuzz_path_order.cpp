// The order of calls by path against a reference model: any program of
// places entered, released and given claims once ready keeps the order's
// readiness the model's, lets no two conflicting places run together but
// where the model allows it, and drains without a deadlock.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>

#include "path_order_model.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  nolu::platform::testing::PathOrderModel model;
  if (auto err = model.run(std::span<const std::uint8_t>(data, size))) {
    std::fprintf(stderr, "path order disagrees with the model: %s\n", err->c_str());
    std::abort();
  }
  return 0;
}
