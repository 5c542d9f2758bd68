/*
 * Hands out probe functions whose answers come from plain fields, so a test sets memory, file
 * limits, volumes and free space directly and reads back which soft limits were set. An empty
 * optional makes its probe fail. The probes keep a pointer to the object, so it must stay in place
 * for as long as they are used.
 */
#pragma once
// Fixed answers for the registry's system probes, so budgets and disk sizes
// are checked with known numbers.
#include <cstdint>
#include <filesystem>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "nolu_data/cache/registry.hpp"

namespace nolu::core::testing {

inline constexpr std::uint64_t kMiB = 1024ull * 1024;
inline constexpr std::uint64_t kGiB = 1024 * kMiB;
inline constexpr std::uint64_t kUnlimited = std::numeric_limits<std::uint64_t>::max();

struct FakeSystem {
  std::optional<std::uint64_t> ram = 16 * kGiB;
  std::optional<platform::sys::FileLimit> limit = platform::sys::FileLimit{kUnlimited, kUnlimited};
  std::optional<std::uint64_t> kernel_ceiling = 1'048'576;
  bool set_fails = false;
  // Successful sets in call order; a failing set adds nothing.
  std::vector<std::uint64_t> soft_limits_set;
  // Volumes and free space by directory; any path below a listed one counts.
  std::map<std::filesystem::path, std::uint64_t> mounts;
  std::map<std::filesystem::path, std::uint64_t> free;

  static platform::Fault failure() { return platform::Fault::system(std::string("probe failed")); }

  template <class Map>
  static std::optional<std::uint64_t> below(const Map& m, std::filesystem::path p) {
    // The nearest listed directory wins, as the climb starts at the path itself. The root is its
    // own parent, and so is the empty path that a relative one ends at, which is what stops the
    // loop.
    for (;; p = p.parent_path()) {
      if (auto it = m.find(p); it != m.end()) return it->second;
      if (p == p.parent_path() || p.empty()) return std::nullopt;
    }
  }

  // The probes read this object as it is at each call.
  RegistryProbes probes() {
    RegistryProbes p;
    p.limits.open_file_limit = [this]() -> Result<platform::sys::FileLimit, platform::Fault> {
      if (!limit) return make_unexpected(failure());
      return *limit;
    };
    p.limits.set_open_file_soft_limit = [this](std::uint64_t soft) -> Result<void, platform::Fault> {
      if (set_fails) return make_unexpected(failure());
      soft_limits_set.push_back(soft);
      // Written back so that a later read sees the raised limit; limit must hold a value here.
      limit->soft = soft;
      return {};
    };
    p.limits.kernel_file_ceiling = [this]() -> Result<std::uint64_t, platform::Fault> {
      if (!kernel_ceiling) return make_unexpected(failure());
      return *kernel_ceiling;
    };
    p.physical_memory = [this]() -> Result<std::uint64_t, platform::Fault> {
      if (!ram) return make_unexpected(failure());
      return *ram;
    };
    p.mount_id = [this](const std::filesystem::path& path) { return below(mounts, path); };
    p.disk_free = [this](const std::filesystem::path& path) { return below(free, path); };
    return p;
  }
};

}  // namespace nolu::core::testing
