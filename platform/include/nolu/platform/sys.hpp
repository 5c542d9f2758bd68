#pragma once
// Linux system probes. Each returns a typed error instead of failing hard.
#include <cstddef>
#include <cstdint>
#include <filesystem>

#include "nolu/platform/fault.hpp"
#include "nolu/platform/result.hpp"

namespace nolu::platform::sys {

// Physical memory in bytes (sysconf pages * page size).
[[nodiscard]] Result<std::uint64_t, Fault> physical_memory();

struct FileLimit {
  std::uint64_t soft;
  std::uint64_t hard;  // RLIM_INFINITY is reported as UINT64_MAX
};
[[nodiscard]] Result<FileLimit, Fault> open_file_limit();
// Sets the soft limit (clamped to the hard limit by the caller's choice).
[[nodiscard]] Result<void, Fault> set_open_file_soft_limit(std::uint64_t soft);
// /proc/sys/fs/nr_open: the kernel's ceiling for a process's file limit.
[[nodiscard]] Result<std::uint64_t, Fault> nr_open();
// Bytes available to an unprivileged user on the filesystem holding `path`.
[[nodiscard]] Result<std::uint64_t, Fault> free_disk_space(const std::filesystem::path& path);
// st_dev of `path`.
[[nodiscard]] Result<std::uint64_t, Fault> device_id(const std::filesystem::path& path);
// Creates `path` and its missing parents as owner-only directories (0700);
// directories that exist keep their mode. Fails if a component exists and is
// not a directory.
[[nodiscard]] Result<void, Fault> create_private_directories(const std::filesystem::path& path);
// Removes what stands at `path` unless it is a directory: a file, or a
// symbolic link itself (never its target). Nothing there, or a directory,
// is left alone. Answers whether something was removed. For names a cache
// owns inside its directory.
[[nodiscard]] Result<bool, Fault> remove_unless_directory(const std::filesystem::path& path);
// Refuses a directory that another user could tamper with: one not owned by
// this process's user, or writable by group or others (as ssh refuses such
// files). The message names the directory, its mode and its owner. A
// directory that does not exist yet passes (it will be made owner-only).
[[nodiscard]] Result<void, Fault> check_private_directory(const std::filesystem::path& path);

// Asks the kernel to back the whole pages inside [data, data + bytes) with
// memory now, in one call, instead of one page fault per page as they are
// first written (MADV_POPULATE_WRITE). For a large buffer about to be filled
// (a fresh mapping: glibc maps blocks of 256 KiB and more on their own);
// smaller ones, and kernels without it, are left as they are.
void populate_for_write(void* data, std::size_t bytes) noexcept;

// The system temporary directory: $TMPDIR when set and not empty, else
// "/tmp". Not checked for existence.
[[nodiscard]] std::filesystem::path system_temp_dir();

}  // namespace nolu::platform::sys
