#pragma once
// Drives a memory tier with a sequence of operations and checks it against
// what a cache must guarantee, whatever it chooses to evict:
//   * a key present holds the value of its latest insert (never an older
//     one, never one that was removed);
//   * usage is the sum of the weights of the entries present, and the entry
//     count their number;
//   * usage never exceeds the capacity once an operation has returned;
//   * an insert that fits is present right after it; an oversize insert,
//     and a removal, leave the key absent.
// Shared by the unit test (random sequences) and the fuzzer (its input).
#include <cstdint>
#include <map>
#include <string>

#include "hybrid_cache/memory_tier.hpp"

namespace nolu::hybrid_cache::testing {

struct Mix64 {
  std::size_t operator()(std::uint64_t x) const noexcept {
    x += 0x9e3779b97f4a7c15ULL;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
    return static_cast<std::size_t>(x ^ (x >> 31));
  }
};

class MemoryTierModel {
 public:
  static constexpr std::uint64_t kKeys = 48;

  MemoryTierModel(std::uint64_t capacity, std::size_t shards) : tier_(capacity, shards) {}

  // One operation chosen by `op`; returns a description of the first
  // broken guarantee, or an empty string.
  std::string step(std::uint8_t op, std::uint64_t key, std::uint64_t weight) {
    key %= kKeys;
    switch (op % 5) {
      case 0:
      case 1: {
        const std::uint64_t value = ++stamp_;
        tier_.insert(key, value, weight);
        latest_[key] = {value, weight};
        const bool fits = tier_.capacity() > 0 && weight <= tier_.capacity();
        if (tier_.get(key).has_value() != fits) return "insert of weight " + std::to_string(weight) + " kept: " + std::to_string(!fits);
        break;
      }
      case 2:
        tier_.remove(key);
        latest_.erase(key);
        if (tier_.get(key)) return "removed key still present";
        break;
      case 3:
        (void)tier_.get(key);
        break;
      case 4:
        tier_.resize(weight);
        break;
    }
    return check();
  }

  [[nodiscard]] std::string check() const {
    std::uint64_t weights = 0;
    std::size_t present = 0;
    for (std::uint64_t k = 0; k < kKeys; ++k) {
      auto got = tier_.get(k);
      if (!got) continue;
      auto it = latest_.find(k);
      if (it == latest_.end()) return "key " + std::to_string(k) + " present after removal";
      if (*got != it->second.value) return "key " + std::to_string(k) + " holds a stale value";
      weights += it->second.weight;
      ++present;
    }
    if (weights != tier_.usage()) {
      return "usage " + std::to_string(tier_.usage()) + " != weights present " + std::to_string(weights);
    }
    if (present != tier_.entries()) return "entry count disagrees";
    if (tier_.usage() > tier_.capacity()) return "usage above capacity";
    return {};
  }

 private:
  struct Latest {
    std::uint64_t value;
    std::uint64_t weight;
  };
  MemoryTier<std::uint64_t, std::uint64_t, Mix64> tier_;
  std::map<std::uint64_t, Latest> latest_;
  std::uint64_t stamp_ = 0;
};

}  // namespace nolu::hybrid_cache::testing
