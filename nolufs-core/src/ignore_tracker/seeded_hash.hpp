#pragma once
// A string hash keyed with a random per-process seed. Directory names and
// ignore patterns come from repository contents, so the tables keyed by
// them must not let crafted names pile into one bucket.
#include <cstddef>
#include <string>
#include <string_view>

namespace nolu::core {

struct SeededStringHash {
  using is_transparent = void;
  [[nodiscard]] std::size_t operator()(std::string_view s) const noexcept;
  [[nodiscard]] std::size_t operator()(const std::string& s) const noexcept { return (*this)(std::string_view(s)); }
};

}  // namespace nolu::core
