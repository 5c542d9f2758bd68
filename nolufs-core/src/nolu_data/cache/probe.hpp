#pragma once
// Where a disk cache directory would live: its volume and the free space
// there. A directory that does not exist yet is judged by its nearest
// existing ancestor (a relative path's last ancestor is the current
// directory). Blocking file-system calls; used by the cache registry under
// its lock.
#include <cstdint>
#include <filesystem>
#include <optional>

namespace nolu::core::cache {

// st_dev of the nearest existing ancestor; none when there is none.
[[nodiscard]] std::optional<std::uint64_t> probe_mount_id(const std::filesystem::path& path);
// Bytes available to unprivileged users there (f_frsize * f_bavail).
[[nodiscard]] std::optional<std::uint64_t> probe_disk_free(const std::filesystem::path& path);

}  // namespace nolu::core::cache
