// Checks that a buffer still holds the one byte it was filled with.
//
// Tests compile their own code unoptimised (and under the sanitizers in the
// clang build), where a loop over every byte costs a few calls per byte: a
// check of megabytes repeated thousands of times took most of a suite's
// CPU time. Comparing the buffer with itself shifted by one byte is true
// exactly when every byte equals its successor, and memcmp does it at
// memory speed; the byte loop runs only to name the first changed byte.
#pragma once

#include <cstddef>
#include <cstring>
#include <optional>

namespace nolu::testing {

// The offset of the first of `n` bytes at `p` that is not `fill`, or
// nullopt when all of them are.
[[nodiscard]] inline std::optional<std::size_t> first_byte_other_than(const void* p, std::size_t n,
                                                                       unsigned char fill) {
  const auto* bytes = static_cast<const unsigned char*>(p);
  if (n == 0) return std::nullopt;
  if (bytes[0] == fill && std::memcmp(bytes, bytes + 1, n - 1) == 0) return std::nullopt;
  for (std::size_t i = 0; i < n; ++i) {
    if (bytes[i] != fill) return i;
  }
  return std::nullopt;  // unreachable: the comparison above found a difference
}

}  // namespace nolu::testing
