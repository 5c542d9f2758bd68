#include "nolu_data/write_handle/bookmark_glob.hpp"

#include <cstdint>

#include "nolu/vcs/wire.hpp"

namespace nolu::core {
namespace {

constexpr std::size_t kNone = static_cast<std::size_t>(-1);

// Length of the character starting at `i`: the length its lead byte
// announces when that many continuation bytes follow, else 1 (a stray byte
// is a character of its own).
std::size_t char_len(std::string_view text, std::size_t i) noexcept {
  const auto lead = static_cast<std::uint8_t>(text[i]);
  if (lead < 0x80) return 1;
  std::size_t len = 1;
  if (lead >= 0xC2 && lead <= 0xDF) {
    len = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    len = 3;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    len = 4;
  }
  if (len > text.size() - i) return 1;
  for (std::size_t k = 1; k < len; ++k) {
    if ((static_cast<std::uint8_t>(text[i + k]) & 0xC0) != 0x80) return 1;
  }
  return len;
}

// Whole-text match of a pattern against a text, neither holding a line feed.
// Greedy with backtracking to the latest "*": when a later "*" is reached,
// an earlier one never needs to absorb more, so only the latest is retried.
// Worst case O(pattern × text), linear for the usual patterns.
bool match_line(std::string_view pattern, std::string_view text) noexcept {
  std::size_t p = 0;
  std::size_t t = 0;
  std::size_t star_p = kNone;  // pattern position just after the latest "*"
  std::size_t star_t = 0;      // text position where that "*"'s run ends now
  while (t < text.size()) {
    if (p < pattern.size()) {
      const char c = pattern[p];
      if (c == '*') {
        star_p = ++p;
        star_t = t;
        continue;
      }
      if (c == '?') {
        ++p;
        t += char_len(text, t);
        continue;
      }
      // Literals compare byte by byte: the pattern is UTF-8, so matching
      // all the bytes of one of its characters means the text holds that
      // same character there, and every restart below is at a character
      // boundary of the text.
      if (c == text[t]) {
        ++p;
        ++t;
        continue;
      }
    }
    if (star_p == kNone) return false;
    star_t += char_len(text, star_t);
    t = star_t;
    p = star_p;
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

}  // namespace

std::string BookmarkGlobError::to_string() const { return "pattern is not valid UTF-8"; }

bool BookmarkGlob::matches(std::string_view name) const noexcept {
  // Only a line feed written in the pattern matches a line feed, so both
  // split into the same number of lines and each line matches on its own.
  std::string_view pattern = pattern_;
  if (!multiline_) return name.find('\n') == std::string_view::npos && match_line(pattern, name);
  for (;;) {
    const std::size_t pe = pattern.find('\n');
    const std::size_t ne = name.find('\n');
    if ((pe == std::string_view::npos) != (ne == std::string_view::npos)) return false;
    if (!match_line(pattern.substr(0, pe), name.substr(0, ne))) return false;
    if (pe == std::string_view::npos) return true;
    pattern.remove_prefix(pe + 1);
    name.remove_prefix(ne + 1);
  }
}

Result<BookmarkGlob, BookmarkGlobError> bookmark_glob(std::string_view pattern) {
  if (!vcs::is_valid_utf8(pattern)) return make_unexpected(BookmarkGlobError{});
  return BookmarkGlob(std::string(pattern));
}

}  // namespace nolu::core
