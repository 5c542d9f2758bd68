#pragma once
// The flag set of a file open request as the inode layer's open operation
// carries it. The values are Linux's O_* values, so a set can be taken from
// and handed to the kernel unchanged.
#include <fcntl.h>

#include <cstdint>
#include <string>

namespace nolu::core {

struct OpenFlags {
  std::uint32_t bits = 0;

  static constexpr std::uint32_t RDONLY = O_RDONLY;
  static constexpr std::uint32_t WRONLY = O_WRONLY;
  static constexpr std::uint32_t RDWR = O_RDWR;
  static constexpr std::uint32_t APPEND = O_APPEND;
  static constexpr std::uint32_t TRUNC = O_TRUNC;
  static constexpr std::uint32_t CREAT = O_CREAT;
  static constexpr std::uint32_t EXCL = O_EXCL;
  static constexpr std::uint32_t NONBLOCK = O_NONBLOCK;
  static constexpr std::uint32_t SYNC = O_SYNC;  // includes the DSYNC bit on Linux
  static constexpr std::uint32_t DSYNC = O_DSYNC;
  static constexpr std::uint32_t NOFOLLOW = O_NOFOLLOW;
  static constexpr std::uint32_t CLOEXEC = O_CLOEXEC;
  static constexpr std::uint32_t DIRECTORY = O_DIRECTORY;

  [[nodiscard]] constexpr bool contains(std::uint32_t flag) const noexcept { return (bits & flag) == flag; }
  [[nodiscard]] constexpr bool empty() const noexcept { return bits == 0; }

  // "OpenFlags(WRONLY | CREAT | 0x4000000)": the names of the flags whose
  // bits are all set, in declaration order (RDONLY, being 0, is never
  // named), then any remaining bits in hexadecimal; "OpenFlags(0x0)" for
  // the empty set.
  [[nodiscard]] std::string debug_string() const;

  friend constexpr bool operator==(OpenFlags, OpenFlags) = default;
};

}  // namespace nolu::core
