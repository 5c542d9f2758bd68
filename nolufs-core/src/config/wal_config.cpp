#include "config/wal_config.hpp"

#include <cstdlib>

namespace nolu::core {

std::filesystem::path system_temp_dir() {
  const char* tmp = std::getenv("TMPDIR");
  if (tmp != nullptr && *tmp != '\0') return tmp;
  return "/tmp";
}

WalConfig WalConfig::defaults() {
  WalConfig config;
  config.dir = system_temp_dir() / "nolufs-wal";
  return config;
}

}  // namespace nolu::core
