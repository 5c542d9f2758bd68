#pragma once
#include <string_view>

namespace nolu::core {

// Strict UTF-8 check: no overlong forms, no surrogates, nothing above
// U+10FFFF.
[[nodiscard]] bool is_valid_utf8(std::string_view text) noexcept;

}  // namespace nolu::core
