#pragma once
// UTF-8 text in the shell's locale (glibc's C.UTF-8, see
// nolu/shell/locale.hpp): decoding, what ignoring case matches, the
// classes as RE2 brackets, display widths. Internal to nolu_shell.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "nolu/shell/locale.hpp"

namespace nolu::shell::exec {

// The character that starts at text[i] when a well-formed UTF-8 sequence
// does (no overlong form, no surrogate, nothing beyond U+10FFFF), its
// length in `size`; otherwise nullopt with `size` 1: a byte that is no
// character, which GNU's tools step over as one.
[[nodiscard]] std::optional<char32_t> decode_utf8(std::string_view text, std::size_t i, std::size_t& size) noexcept;
// The length of what starts at text[i]: a character's bytes, or 1.
[[nodiscard]] std::size_t utf8_step(std::string_view text, std::size_t i) noexcept;

// The first character beyond ASCII in `text` for which `pred` holds (bytes
// that are no character are passed over).
template <class Pred>
[[nodiscard]] std::optional<char32_t> first_beyond_ascii(std::string_view text, Pred pred) {
  for (std::size_t i = 0; i < text.size();) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    std::size_t size = 1;
    const auto c = decode_utf8(text, i, size);
    i += size;
    if (c && pred(*c)) return c;
  }
  return std::nullopt;
}

// Whether `c` is a word character in C.UTF-8 (alnum or '_'): what \w
// matches and word boundaries look at.
[[nodiscard]] bool is_word_character(char32_t c) noexcept;
// Whether a word character ends right before text[at], or starts at it.
[[nodiscard]] bool word_before(std::string_view text, std::size_t at) noexcept;
[[nodiscard]] bool word_at(std::string_view text, std::size_t at) noexcept;

// What a pattern character `c` matches when GNU grep and sed ignore case
// in C.UTF-8: `c` and every character whose towupper is c's, `c` first.
[[nodiscard]] std::u32string case_counterparts(char32_t c);

// The columns `c` takes as glibc's wcwidth counts them in C.UTF-8: 0 for
// combining marks and the like, 2 for wide characters (CJK, most emoji);
// -1 for a character that is not printable (a control, a code point not
// assigned).
[[nodiscard]] int display_width(char32_t c) noexcept;

// The members of `cls` beyond ASCII, as the body of an RE2 bracket
// expression ("\x{AA}\x{C0}-\x{D6}..."); empty for digit and xdigit.
// Made once per class and process, on first use.
[[nodiscard]] const std::string& non_ascii_members(CharClass cls);

}  // namespace nolu::shell::exec
