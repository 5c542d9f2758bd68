/*
 * Climbs from a path to the nearest ancestor that stat accepts, then asks the platform layer for
 * that directory's device id or free space; a failure at either step becomes nullopt.
 */
#include "nolu_data/cache/probe.hpp"

#include <sys/stat.h>

#include "nolu/platform/sys.hpp"

namespace nolu::core::cache {

namespace {

std::optional<std::filesystem::path> nearest_existing(std::filesystem::path p) {
  if (p.empty()) p = ".";
  while (true) {
    struct stat st {};
    if (::stat(p.c_str(), &st) == 0) return p;
    std::filesystem::path parent = p.parent_path();
    if (parent.empty()) parent = ".";
    // "/" is its own parent and "." was mapped back to itself above, so an unchanged path means
    // nothing is left to try.
    if (parent == p) return std::nullopt;
    p = std::move(parent);
  }
}

}  // namespace

std::optional<std::uint64_t> probe_mount_id(const std::filesystem::path& path) {
  auto at = nearest_existing(path);
  if (!at) return std::nullopt;
  auto id = platform::sys::device_id(*at);
  return id ? std::optional(*id) : std::nullopt;
}

std::optional<std::uint64_t> probe_disk_free(const std::filesystem::path& path) {
  auto at = nearest_existing(path);
  if (!at) return std::nullopt;
  auto free = platform::sys::free_disk_space(*at);
  return free ? std::optional(*free) : std::nullopt;
}

}  // namespace nolu::core::cache
