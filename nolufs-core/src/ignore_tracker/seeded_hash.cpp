#include "ignore_tracker/seeded_hash.hpp"

#include <sys/random.h>

#include <chrono>
#include <cstdint>

#define XXH_INLINE_ALL
#include <xxhash.h>

namespace nolu::core {

namespace {

std::uint64_t draw_seed() noexcept {
  std::uint64_t seed = 0;
  if (getrandom(&seed, sizeof seed, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof seed)) {
    // No entropy yet (very early boot): the clock still varies per process.
    seed = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
           reinterpret_cast<std::uintptr_t>(&seed);
  }
  return seed;
}

}  // namespace

std::size_t SeededStringHash::operator()(std::string_view s) const noexcept {
  static const std::uint64_t seed = draw_seed();
  return static_cast<std::size_t>(XXH3_64bits_withSeed(s.data(), s.size(), seed));
}

}  // namespace nolu::core
