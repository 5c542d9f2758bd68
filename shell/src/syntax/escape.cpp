#include "nolu/shell/escape.hpp"

namespace nolu::shell {

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

void append_utf8(std::string& out, std::uint32_t cp) {
  // Surrogates and values past the Unicode range become U+FFFD, so the bytes added are well-formed
  // UTF-8.
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Encodes values up to 0x7FFFFFFF as given, surrogates included, in up to six bytes. For 0x20AC
// the loop passes only the 0x800 limit, so more is 2 and the bytes are E2 82 AC.
void append_escaped_code_point(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
    return;
  }
  // The bytes after the first: one more for each 5 bits past 11.
  int more = 1;
  for (std::uint32_t limit = 0x800; cp >= limit && more < 6; limit <<= 5) ++more;
  if (more > 5) return;  // 0x80000000 and beyond
  static constexpr unsigned char kLead[] = {0, 0xC0, 0xE0, 0xF0, 0xF8, 0xFC};
  out += static_cast<char>(kLead[more] | (cp >> (6 * more)));
  for (int k = more - 1; k >= 0; --k) out += static_cast<char>(0x80 | ((cp >> (6 * k)) & 0x3F));
}

std::string decode_escapes(std::string_view s, EscapeStyle style, bool* stop, std::string* missing_digit) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    // A backslash at the very end has nothing to escape and is kept.
    if (s[i] != '\\' || i + 1 >= s.size()) {
      out += s[i];
      continue;
    }
    const char e = s[++i];
    switch (e) {
      case 'a': out += '\a'; continue;
      case 'b': out += '\b'; continue;
      case 'e': case 'E': out += '\x1b'; continue;
      case 'f': out += '\f'; continue;
      case 'n': out += '\n'; continue;
      case 'r': out += '\r'; continue;
      case 't': out += '\t'; continue;
      case 'v': out += '\v'; continue;
      case '\\': out += '\\'; continue;
      default: break;
    }
    if ((e == '\'' || e == '"') && style != EscapeStyle::Echo) {
      out += e;
      continue;
    }
    if (e == '?' && style == EscapeStyle::AnsiC) {
      out += '?';
      continue;
    }
    if (e == 'c' && style == EscapeStyle::Echo) {
      if (stop) *stop = true;
      return out;
    }
    if (e == 'c' && style == EscapeStyle::AnsiC && i + 1 < s.size()) {
      // Keeps the low five bits: \cA takes 0x41 and gives byte 1.
      out += static_cast<char>(s[++i] & 0x1f);
      continue;
    }
    if (e == 'x' || e == 'u' || e == 'U') {
      const int max = e == 'x' ? 2 : e == 'u' ? 4 : 8;
      std::uint32_t v = 0;
      int n = 0;
      for (; n < max && i + 1 < s.size() && hex_value(s[i + 1]) >= 0; ++n)
        v = v * 16 + static_cast<std::uint32_t>(hex_value(s[++i]));
      // No digit followed: the escape stays as text, and a u or U is recorded for the caller.
      if (n == 0) {
        out += '\\';
        out += e;
        if (e != 'x' && missing_digit) *missing_digit += e;
      } else if (e == 'x') {
        // A raw byte, not a code point: \xe9 adds the single byte E9.
        out += static_cast<char>(v);
      } else {
        append_escaped_code_point(out, v);
      }
      continue;
    }
    if (e >= '0' && e <= '7' && (style != EscapeStyle::Echo || e == '0')) {
      // echo: \0 then up to three digits; the others: up to three digits in all.
      std::uint32_t v = style == EscapeStyle::Echo ? 0 : static_cast<std::uint32_t>(e - '0');
      const int more = style == EscapeStyle::Echo ? 3 : 2;
      for (int n = 0; n < more && i + 1 < s.size() && s[i + 1] >= '0' && s[i + 1] <= '7'; ++n)
        v = v * 8 + static_cast<std::uint32_t>(s[++i] - '0');
      // Three digits can exceed a byte: \777 is 511 and becomes 255.
      out += static_cast<char>(v & 0xff);
      continue;
    }
    // An unknown escape keeps its backslash.
    out += '\\';
    out += e;
  }
  return out;
}

}  // namespace nolu::shell
