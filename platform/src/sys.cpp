#include "nolu/platform/sys.hpp"

#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <charconv>
#include <fstream>
#include <limits>
#include <string>

#include <fmt/format.h>

namespace nolu::platform::sys {

namespace {
std::uint64_t from_rlim(rlim_t v) {
  return v == RLIM_INFINITY ? std::numeric_limits<std::uint64_t>::max() : static_cast<std::uint64_t>(v);
}
}  // namespace

void populate_for_write(void* data, std::size_t bytes) noexcept {
#ifdef MADV_POPULATE_WRITE
  constexpr std::size_t kWorthIt = 1 << 20;
  if (bytes < kWorthIt) return;
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto begin = (reinterpret_cast<std::uintptr_t>(data) + page - 1) & ~(page - 1);
  const auto end = (reinterpret_cast<std::uintptr_t>(data) + bytes) & ~(page - 1);
  if (end > begin) static_cast<void>(::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_POPULATE_WRITE));
#else
  static_cast<void>(data);
  static_cast<void>(bytes);
#endif
}

Result<std::uint64_t, Fault> physical_memory() {
  errno = 0;
  long pages = ::sysconf(_SC_PHYS_PAGES);
  long page_size = ::sysconf(_SC_PAGESIZE);
  if (pages <= 0 || page_size <= 0) {
    return make_unexpected(errno != 0 ? Fault::from_errno(errno)
                                      : Fault::system(std::string("physical memory size unavailable")));
  }
  return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page_size);
}

Result<FileLimit, Fault> open_file_limit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return make_unexpected(Fault::from_errno(errno));
  return FileLimit{from_rlim(lim.rlim_cur), from_rlim(lim.rlim_max)};
}

Result<void, Fault> set_open_file_soft_limit(std::uint64_t soft) {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return make_unexpected(Fault::from_errno(errno));
  lim.rlim_cur = soft == std::numeric_limits<std::uint64_t>::max() ? RLIM_INFINITY : static_cast<rlim_t>(soft);
  if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) return make_unexpected(Fault::from_errno(errno));
  return {};
}

Result<std::uint64_t, Fault> nr_open() {
  std::ifstream in("/proc/sys/fs/nr_open");
  std::string text;
  if (!in || !std::getline(in, text)) {
    return make_unexpected(Fault::system(std::string("cannot read /proc/sys/fs/nr_open")));
  }
  std::uint64_t value = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || ptr == text.data()) {
    return make_unexpected(Fault::system("unparsable /proc/sys/fs/nr_open: " + text));
  }
  return value;
}

Result<std::uint64_t, Fault> free_disk_space(const std::filesystem::path& path) {
  struct statvfs st {};
  if (::statvfs(path.c_str(), &st) != 0) return make_unexpected(Fault::from_errno(errno));
  return static_cast<std::uint64_t>(st.f_bavail) * static_cast<std::uint64_t>(st.f_frsize);
}

Result<std::uint64_t, Fault> device_id(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return make_unexpected(Fault::from_errno(errno));
  return static_cast<std::uint64_t>(st.st_dev);
}

Result<void, Fault> create_private_directories(const std::filesystem::path& path) {
  std::filesystem::path partial;
  for (const auto& component : path) {
    partial /= component;
    if (::mkdir(partial.c_str(), 0700) == 0) continue;
    const int err = errno;
    struct stat st {};
    if (err == EEXIST && ::stat(partial.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    return make_unexpected(Fault::system(partial.string() + ": " + std::generic_category().message(err)));
  }
  return {};
}

Result<bool, Fault> remove_unless_directory(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return false;
    return make_unexpected(Fault::system(path.string() + ": " + std::generic_category().message(errno)));
  }
  if (S_ISDIR(st.st_mode)) return false;
  // unlink never follows a link: the link goes, its target stays.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return make_unexpected(Fault::system(path.string() + ": " + std::generic_category().message(errno)));
  }
  return true;
}

Result<void, Fault> check_private_directory(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    const int err = errno;
    if (err == ENOENT) return {};
    return make_unexpected(Fault::system(path.string() + ": " + std::generic_category().message(err)));
  }
  if (!S_ISDIR(st.st_mode)) return make_unexpected(Fault::system(path.string() + ": not a directory"));
  const uid_t me = ::geteuid();
  const unsigned mode = st.st_mode & 07777;
  const char* reason = nullptr;
  if (st.st_uid != me) {
    reason = "owned by another user";
  } else if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    reason = "writable by group or others";
  }
  if (reason == nullptr) return {};
  return make_unexpected(Fault::system(
      fmt::format("{}: refusing a directory {} (mode {:04o}, owner uid {}): other users could plant files in it; it "
                  "must be owned by uid {} and not writable by group or others",
                  path.string(), reason, mode, st.st_uid, me)));
}

std::filesystem::path system_temp_dir() {
  const char* tmp = std::getenv("TMPDIR");
  if (tmp != nullptr && *tmp != '\0') return tmp;
  return "/tmp";
}

}  // namespace nolu::platform::sys
