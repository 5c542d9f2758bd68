#include "config/wal_config.hpp"

#include <cstdlib>

#include "config/config.hpp"

namespace nolu::core {

std::filesystem::path system_temp_dir() {
  const char* tmp = std::getenv("TMPDIR");
  if (tmp != nullptr && *tmp != '\0') return tmp;
  return "/tmp";
}

std::filesystem::path WalConfig::default_dir() { return system_temp_dir() / "nolufs-wal"; }

WalConfig WalConfig::defaults() {
  WalConfig config;
  config.dir = default_dir();
  return config;
}

std::filesystem::path WalConfig::resolve_dir(const DiskCacheConfig& disk_cache) const {
  // path's operator== compares component by component.
  if (dir == default_dir() && !disk_cache.is_disabled()) return disk_cache.path / "wal";
  return dir;
}

}  // namespace nolu::core
