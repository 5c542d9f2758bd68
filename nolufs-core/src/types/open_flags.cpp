/*
 * Renders an open-flag set as text: a table walk names the flags that are set, and bits that no
 * name covered follow in hexadecimal.
 */
#include "types/open_flags.hpp"

#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace nolu::core {

std::string OpenFlags::debug_string() const {
  static constexpr std::pair<std::string_view, std::uint32_t> kNamed[] = {
      {"WRONLY", WRONLY}, {"RDWR", RDWR},         {"APPEND", APPEND},     {"TRUNC", TRUNC},
      {"CREAT", CREAT},   {"EXCL", EXCL},         {"NONBLOCK", NONBLOCK}, {"SYNC", SYNC},
      {"DSYNC", DSYNC},   {"NOFOLLOW", NOFOLLOW}, {"CLOEXEC", CLOEXEC},   {"DIRECTORY", DIRECTORY},
  };
  std::string names;
  std::uint32_t named_bits = 0;
  for (const auto& [name, value] : kNamed) {
    // Every set contains 0, so a constant that is 0 would always be named without the first test.
    // SYNC includes DSYNC's bit, so it prints both.
    if (value != 0 && contains(value)) {
      if (!names.empty()) names += " | ";
      names += name;
      named_bits |= value;
    }
  }
  const std::uint32_t rest = bits & ~named_bits;
  if (rest != 0 || names.empty()) {
    if (!names.empty()) names += " | ";
    names += fmt::format("{:#x}", rest);
  }
  return fmt::format("OpenFlags({})", names);
}

}  // namespace nolu::core
