#pragma once
// Settings of the write-back buffer of dirty file contents.
#include <chrono>
#include <cstdint>
#include <filesystem>

namespace nolu::core {

struct DiskCacheConfig;

struct WalConfig {
  // The buffer's directory. When the default is left in place, the inode
  // layer substitutes a directory of its own when it builds the filesystem.
  std::filesystem::path dir;
  // An entry not written for this long is flushed.
  std::chrono::milliseconds idle_threshold{500};
  // An entry dirty for this long is flushed.
  std::chrono::milliseconds max_dirty_age{500};
  // The period of the buffer's sweeper.
  std::chrono::milliseconds sweep_tick{100};
  // The size of one memory-mapped chunk of the buffer's heap.
  std::uint64_t chunk_size = 64ull * 1024 * 1024;
  // How long closing the filesystem keeps trying to publish a change whose
  // publication fails (each try is itself bounded by the client's retry
  // budget) before it gives up and names what is left unpublished.
  std::chrono::milliseconds close_patience{60'000};

  // The defaults: dir = default_dir().
  [[nodiscard]] static WalConfig defaults();
  // The system temporary directory / "nolufs-wal".
  [[nodiscard]] static std::filesystem::path default_dir();
  // The buffer's directory for this disk cache setting: with `dir` left at
  // default_dir() (compared component by component) and a disk cache
  // configured (enabled or automatic), the cache path / "wal"; otherwise
  // `dir` itself. The caller replaces a result that is still default_dir()
  // by a private temporary directory.
  [[nodiscard]] std::filesystem::path resolve_dir(const DiskCacheConfig& disk_cache) const;

  friend bool operator==(const WalConfig&, const WalConfig&) = default;
};

}  // namespace nolu::core
