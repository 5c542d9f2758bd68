// What unicode.hpp builds on nolu/shell/locale.hpp: the inverse of C.UTF-8's
// towupper, for ignoring case, and the classes beyond ASCII as RE2
// brackets, each made by walking every character once.
#include "unicode.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <mutex>
#include <utility>
#include <vector>

namespace nolu::shell::exec {

namespace {

constexpr char32_t kLastChar = 0x10FFFF;

// (towupper(x), x) for every character x that towupper changes, by its
// uppercase: where the other characters with a given uppercase are found.
const std::vector<std::pair<char32_t, char32_t>>& raised_characters() {
  static const auto table = [] {
    std::vector<std::pair<char32_t, char32_t>> out;
    for (char32_t x = 0; x <= kLastChar; ++x)
      if (const char32_t u = to_upper(x); u != x) out.emplace_back(u, x);
    std::sort(out.begin(), out.end());
    return out;
  }();
  return table;
}

// The members of `cls` from U+0080 on, joined into ranges.
std::string bracket_body(CharClass cls) {
  std::string out;
  auto append = [&](char32_t from, char32_t to) {
    const auto f = static_cast<std::uint32_t>(from), t = static_cast<std::uint32_t>(to);
    if (f == t) out += fmt::format("\\x{{{:X}}}", t);
    else out += fmt::format("\\x{{{:X}}}-\\x{{{:X}}}", f, t);
  };
  std::optional<char32_t> first;
  for (char32_t c = 0x80; c <= kLastChar; ++c) {
    const bool member = in_class(c, cls);
    if (member && !first) first = c;
    if (!member && first) {
      append(*first, c - 1);
      first.reset();
    }
  }
  if (first) append(*first, kLastChar);
  return out;
}

}  // namespace

std::optional<char32_t> decode_utf8(std::string_view text, std::size_t i, std::size_t& size) noexcept {
  size = 1;
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char b0 = byte(i);
  if (b0 < 0x80) return b0;
  std::size_t n;
  char32_t c;
  char32_t least;
  if (b0 >= 0xC2 && b0 <= 0xDF) n = 2, c = b0 & 0x1F, least = 0x80;
  else if (b0 >= 0xE0 && b0 <= 0xEF) n = 3, c = b0 & 0x0F, least = 0x800;
  else if (b0 >= 0xF0 && b0 <= 0xF4) n = 4, c = b0 & 0x07, least = 0x10000;
  else return std::nullopt;
  if (i + n > text.size()) return std::nullopt;
  for (std::size_t k = 1; k < n; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return std::nullopt;
    c = (c << 6) | (byte(i + k) & 0x3F);
  }
  if (c < least || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return std::nullopt;
  size = n;
  return c;
}

std::size_t utf8_step(std::string_view text, std::size_t i) noexcept {
  std::size_t size = 1;
  (void)decode_utf8(text, i, size);
  return size;
}

bool is_word_character(char32_t c) noexcept { return c == U'_' || in_class(c, CharClass::Alnum); }

bool word_before(std::string_view text, std::size_t at) noexcept {
  if (at == 0 || at > text.size()) return false;
  std::size_t begin = at - 1;
  while (begin > 0 && at - begin < 4 && (static_cast<unsigned char>(text[begin]) & 0xC0) == 0x80) --begin;
  std::size_t size = 1;
  const auto c = decode_utf8(text, begin, size);
  return c && begin + size == at && is_word_character(*c);
}

bool word_at(std::string_view text, std::size_t at) noexcept {
  if (at >= text.size()) return false;
  std::size_t size = 1;
  const auto c = decode_utf8(text, at, size);
  return c && is_word_character(*c);
}

std::u32string case_counterparts(char32_t c) {
  const char32_t upper = to_upper(c);
  std::u32string out{c};
  auto add = [&](char32_t x) {
    // GNU grep 3.8 and sed 4.9 match the Cyrillic small letter variants
    // (U+1C80-1C88) only by themselves, though their uppercase is a
    // capital's.
    if (x != c && to_upper(x) == upper && (x < 0x1C80 || x > 0x1C88)) out += x;
  };
  add(upper);
  const auto& raised = raised_characters();
  const auto same = std::equal_range(raised.begin(), raised.end(), std::pair<char32_t, char32_t>{upper, 0},
                                     [](const auto& a, const auto& b) { return a.first < b.first; });
  for (auto it = same.first; it != same.second; ++it) add(it->second);
  return out;
}

const std::string& non_ascii_members(CharClass cls) {
  constexpr std::size_t kClasses = static_cast<std::size_t>(CharClass::XDigit) + 1;
  static std::array<std::once_flag, kClasses> made;
  static std::array<std::string, kClasses> bodies;
  const auto i = static_cast<std::size_t>(cls);
  std::call_once(made[i], [&] { bodies[i] = bracket_body(cls); });
  return bodies[i];
}

}  // namespace nolu::shell::exec
