#pragma once
// A caller's source position. g++ provides std::source_location; clang 14
// lacks it, so there the column comes from its __builtin_COLUMN. Both are
// evaluated at the call site when used as default arguments.
#include <cstdint>
#include <string>
#if !defined(__clang__)
#include <source_location>
#endif

namespace nolu::platform {

struct SourceLoc {
  const char* file = "";
  std::uint32_t line = 0;
  std::uint32_t column = 0;

#if defined(__clang__)
  static constexpr SourceLoc current(const char* file = __builtin_FILE(),
                                     std::uint32_t line = __builtin_LINE(),
                                     std::uint32_t column = __builtin_COLUMN()) noexcept {
    return SourceLoc{file, line, column};
  }
#else
  static constexpr SourceLoc current(std::source_location loc = std::source_location::current()) noexcept {
    return SourceLoc{loc.file_name(), loc.line(), loc.column()};
  }
#endif

  // "file:line:column"
  [[nodiscard]] std::string to_string() const;
};

}  // namespace nolu::platform
