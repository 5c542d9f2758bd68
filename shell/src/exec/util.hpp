#pragma once
// Small helpers shared by the executor and the built-in commands.
#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// NOLU_CO_AWAIT_TRY is the executor's early return after an awaited result.
#include "nolu/platform/result.hpp"

namespace nolu::shell::exec {

// Runs `f` when the scope ends, also when a cancellation unwinds it.
template <class F>
class Defer {
 public:
  explicit Defer(F f) : f_(std::move(f)) {}
  ~Defer() { f_(); }
  Defer(const Defer&) = delete;
  Defer& operator=(const Defer&) = delete;

 private:
  F f_;
};

// A decimal integer with optional sign and surrounding blanks; nullopt if
// the text is anything else or out of range.
[[nodiscard]] std::optional<std::int64_t> parse_int(std::string_view text);

// Splits text into lines; a final line without newline counts, an empty
// text has no lines.
[[nodiscard]] std::vector<std::string_view> split_lines(std::string_view text);

// Number of UTF-8 characters (invalid bytes count one each).
[[nodiscard]] std::size_t utf8_length(std::string_view text);

// Byte offsets of the characters of `text`, plus its size at the end.
[[nodiscard]] std::vector<std::size_t> utf8_offsets(std::string_view text);

[[nodiscard]] std::string join(const std::vector<std::string>& parts, std::string_view sep, std::size_t from = 0);

}  // namespace nolu::shell::exec
