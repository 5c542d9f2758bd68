#pragma once
// The quoted text the debug forms of errors, keys and revisions print.
#include <string>
#include <string_view>

namespace nolu::platform {

// Rust-style quoted text: the text in double quotes with '"', '\\' and
// control characters escaped.
[[nodiscard]] std::string debug_quote(std::string_view text);

}  // namespace nolu::platform
