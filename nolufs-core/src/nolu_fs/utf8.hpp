#pragma once
// UTF-8 decoding for the facade's own texts: paths arrive as bytes, and the
// facade prints them (quote_path), checks components and link targets, and
// shows a relative path with each broken sequence replaced.
#include <cstddef>
#include <string>
#include <string_view>

namespace nolu::core::vfs_utf8 {

// The sequence at the start of a non-empty text: its length and code point
// when well formed; otherwise `valid` is false and `len` is the length of
// the longest prefix that could have begun a sequence (at least 1), the
// part one replacement character stands for.
struct Sequence {
  std::size_t len = 0;
  char32_t cp = 0;
  bool valid = false;
};

[[nodiscard]] inline Sequence next(std::string_view s) noexcept {
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char lead = b(0);
  if (lead < 0x80) return {1, lead, true};
  std::size_t len = 0;
  unsigned char lo = 0x80;
  unsigned char hi = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    len = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    len = 3;
    if (lead == 0xE0) lo = 0xA0;
    if (lead == 0xED) hi = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    len = 4;
    if (lead == 0xF0) lo = 0x90;
    if (lead == 0xF4) hi = 0x8F;
  } else {
    return {1, 0, false};
  }
  char32_t cp = static_cast<char32_t>(lead & (0xFF >> (len + 1)));
  for (std::size_t i = 1; i < len; ++i) {
    const bool fits = i < s.size() && b(i) >= (i == 1 ? lo : 0x80) && b(i) <= (i == 1 ? hi : 0xBF);
    if (!fits) return {i, 0, false};
    cp = (cp << 6) | (b(i) & 0x3F);
  }
  return {len, cp, true};
}

[[nodiscard]] inline bool is_valid(std::string_view s) noexcept {
  while (!s.empty()) {
    const Sequence seq = next(s);
    if (!seq.valid) return false;
    s.remove_prefix(seq.len);
  }
  return true;
}

// The text with every broken sequence replaced by U+FFFD.
[[nodiscard]] inline std::string lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    const Sequence seq = next(s);
    if (seq.valid) {
      out.append(s.substr(0, seq.len));
    } else {
      out += "\xEF\xBF\xBD";
    }
    s.remove_prefix(seq.len);
  }
  return out;
}

}  // namespace nolu::core::vfs_utf8
