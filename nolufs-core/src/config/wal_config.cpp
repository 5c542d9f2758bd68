/*
 * Gives the write-back buffer its default settings and picks its directory from the disk cache
 * setting.
 */
#include "config/wal_config.hpp"

#include "config/config.hpp"
#include "nolu/platform/sys.hpp"

namespace nolu::core {

std::filesystem::path WalConfig::default_dir() { return platform::sys::system_temp_dir() / "nolufs-wal"; }

WalConfig WalConfig::defaults() {
  WalConfig config;
  config.dir = default_dir();
  return config;
}

// An explicit `dir` equal to the default counts as left unset, since only values are compared.
std::filesystem::path WalConfig::resolve_dir(const DiskCacheConfig& disk_cache) const {
  // path's operator== compares component by component.
  if (dir == default_dir() && !disk_cache.is_disabled()) return disk_cache.path / "wal";
  return dir;
}

}  // namespace nolu::core
