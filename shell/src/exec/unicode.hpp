#pragma once
// Characters as the shell's UTF-8 locale has them (glibc's C.UTF-8, which
// GNU sed and grep use there): case conversion, and the POSIX classes of
// the scripts and symbols the tables here cover. Internal to nolu_shell.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace nolu::shell::exec {

// The character that starts at text[i] when a well-formed UTF-8 sequence
// does (no overlong form, no surrogate, nothing beyond U+10FFFF), its
// length in `size`; otherwise nullopt with `size` 1: a byte that is no
// character, which GNU's tools step over as one.
[[nodiscard]] std::optional<char32_t> decode_utf8(std::string_view text, std::size_t i, std::size_t& size) noexcept;
// The length of what starts at text[i]: a character's bytes, or 1.
[[nodiscard]] std::size_t utf8_step(std::string_view text, std::size_t i) noexcept;

// towupper and towlower of C.UTF-8: one character to one (no "SS" for ß).
[[nodiscard]] char32_t to_upper(char32_t c) noexcept;
[[nodiscard]] char32_t to_lower(char32_t c) noexcept;

// What a pattern character `c` matches when GNU grep ignores case in
// C.UTF-8: `c` and every character whose towupper is c's, `c` first.
[[nodiscard]] std::u32string case_counterparts(char32_t c);

enum class CharClass : std::uint8_t {
  Alpha, Alnum, Upper, Lower, Punct, Graph, Print, Space, Blank, Cntrl, Digit, XDigit
};

// The class a bracket expression names ("alpha" for [:alpha:]).
[[nodiscard]] std::optional<CharClass> char_class(std::string_view name) noexcept;

// Whether the classes of `c` are known: ASCII, and the blocks the tables
// cover (Latin, Greek, Cyrillic and Armenian, the general punctuation and
// symbol blocks, CJK, kana, Hangul, half- and full-width forms, emoji).
// Space, blank, cntrl, digit and xdigit are known for every character.
[[nodiscard]] bool class_known(char32_t c) noexcept;
// Whether `c` belongs to `cls` (false for a character whose classes are
// not known, beyond the classes known everywhere).
[[nodiscard]] bool in_class(char32_t c, CharClass cls) noexcept;

// Whether case folding of `c` differs between RE2 (Unicode's orbits: the
// Kelvin sign folds with k) and C.UTF-8 (towupper: dotless ı folds with i).
[[nodiscard]] bool folds_apart(char32_t c) noexcept;

// The columns `c` takes as glibc's wcwidth counts them in C.UTF-8: 0 for
// combining marks and the like, 2 for wide characters (CJK, most emoji);
// -1 for a character that is not printable (a control, a code point not
// assigned).
[[nodiscard]] int display_width(char32_t c) noexcept;

// The members of `cls` beyond ASCII, as the body of an RE2 bracket
// expression ("\x{AA}\x{C0}-\x{D6}..."); empty for digit and xdigit.
[[nodiscard]] std::string non_ascii_members(CharClass cls);

}  // namespace nolu::shell::exec
