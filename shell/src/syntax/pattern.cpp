/*
 * Matches shell glob patterns against whole strings, one code point at a time, and converts
 * between literal text and patterns. pattern_match walks pattern and text together, leaves bracket
 * expressions to match_bracket, and on a mismatch returns to the latest '*'. A '/' gets no special
 * treatment, so '*' and '?' also match it. The functions keep no state between calls.
 */
#include "nolu/shell/pattern.hpp"

#include <cstdint>

#include "nolu/shell/locale.hpp"

namespace nolu::shell {

namespace {

// One code point at `i` (an invalid byte counts as itself) and its length.
struct Char {
  std::uint32_t cp;
  std::size_t len;
};

// Needs i < s.size(). A malformed or cut-off sequence yields its first byte with length 1, so
// callers advance on bad input too.
Char decode(std::string_view s, std::size_t i) {
  auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) return {b, 1};
  int extra = (b & 0xE0) == 0xC0 ? 1 : (b & 0xF0) == 0xE0 ? 2 : (b & 0xF8) == 0xF0 ? 3 : -1;
  if (extra < 0 || i + static_cast<std::size_t>(extra) >= s.size()) return {b, 1};
  // The shift leaves the lead byte's payload bits: 0x1F, 0x0F or 0x07 for 1, 2 or 3 continuation
  // bytes.
  std::uint32_t cp = b & (0x3F >> extra);
  for (int k = 1; k <= extra; ++k) {
    auto c = static_cast<unsigned char>(s[i + static_cast<std::size_t>(k)]);
    if ((c & 0xC0) != 0x80) return {b, 1};
    cp = (cp << 6) | (c & 0x3F);
  }
  return {cp, static_cast<std::size_t>(extra) + 1};
}

std::uint32_t fold(std::uint32_t cp, bool on) {
  return on ? static_cast<std::uint32_t>(to_lower(static_cast<char32_t>(cp))) : cp;
}

// [:name:] as C.UTF-8 has it, and bash's [:word:] (alnum and '_').
bool in_class(std::string_view name, std::uint32_t cp) {
  const auto c = static_cast<char32_t>(cp);
  // The shell:: prefix is needed because the plain name would find this helper and hide the locale
  // function.
  if (name == "word") return c == '_' || shell::in_class(c, CharClass::Alnum);
  const auto cls = char_class(name);
  return cls && shell::in_class(c, *cls);
}

// Matches the bracket expression starting at pattern[p] == '[' against `cp`.
// Returns the index after the closing ']' or npos when the bracket is not
// closed (then '[' is an ordinary character). `matched` receives the result.
std::size_t match_bracket(std::string_view pat, std::size_t p, std::uint32_t cp, bool fold_case, bool& matched) {
  std::size_t i = p + 1;
  bool negate = false;
  if (i < pat.size() && (pat[i] == '!' || pat[i] == '^')) {
    negate = true;
    ++i;
  }
  bool found = false;
  // A ']' in first place, also after '!' or '^', is a member and not the end: "[]a]" matches ']'
  // or 'a'.
  bool first = true;
  const std::uint32_t c = fold(cp, fold_case);
  while (i < pat.size()) {
    if (pat[i] == ']' && !first) {
      matched = found != negate;
      return i + 1;
    }
    first = false;
    if (pat[i] == '[' && i + 1 < pat.size() && pat[i + 1] == ':') {
      auto close = pat.find(":]", i + 2);
      if (close != std::string_view::npos) {
        if (in_class(pat.substr(i + 2, close - i - 2), cp)) found = true;
        i = close + 2;
        continue;
      }
    }
    if (pat[i] == '\\' && i + 1 < pat.size()) ++i;
    Char lo = decode(pat, i);
    i += lo.len;
    std::uint32_t hi = lo.cp;
    // A '-' right before the closing ']' is an ordinary member, so "[a-]" holds 'a' and '-'.
    if (i + 1 < pat.size() && pat[i] == '-' && pat[i + 1] != ']') {
      ++i;
      if (pat[i] == '\\' && i + 1 < pat.size()) ++i;
      Char h = decode(pat, i);
      i += h.len;
      hi = h.cp;
    }
    if (lo.cp <= cp && cp <= hi) found = true;
    // Both ends are folded as well: "[A-C]" becomes a to c and accepts 'b' when case is ignored.
    if (fold_case && fold(lo.cp, true) <= c && c <= fold(hi, true)) found = true;
  }
  return std::string_view::npos;
}

}  // namespace

bool pattern_match(std::string_view pat, std::string_view text, MatchOptions options) {
  std::size_t p = 0;
  std::size_t t = 0;
  // Backtracking state: star_p is the pattern index after the latest run of stars, star_t the text
  // index where the part taken by that star ends.
  std::size_t star_p = std::string_view::npos;
  std::size_t star_t = 0;
  while (t < text.size()) {
    if (p < pat.size()) {
      char pc = pat[p];
      if (pc == '*') {
        while (p < pat.size() && pat[p] == '*') ++p;
        if (p == pat.size()) return true;
        star_p = p;
        star_t = t;
        continue;
      }
      Char tc = decode(text, t);
      if (pc == '?') {
        ++p;
        t += tc.len;
        continue;
      }
      if (pc == '[') {
        bool matched = false;
        std::size_t after = match_bracket(pat, p, tc.cp, options.fold_case, matched);
        if (after != std::string_view::npos) {
          if (matched) {
            p = after;
            t += tc.len;
            continue;
          }
          // A closed bracket that did not match must skip the literal branch below, which would
          // compare '[' itself. An unclosed one falls through to it.
          goto mismatch;
        }
      }
      {
        std::size_t lit = p;
        if (pc == '\\' && p + 1 < pat.size()) lit = p + 1;
        Char want = decode(pat, lit);
        if (want.cp == tc.cp || (options.fold_case && fold(want.cp, true) == fold(tc.cp, true))) {
          p = lit + want.len;
          t += tc.len;
          continue;
        }
      }
    }
  mismatch:
    // Lets the latest star take one more code point and retries the rest. With "*ab" on "aab", 'b'
    // fails against the second 'a', star_t moves from 0 to 1, and "ab" then fits. Keeping one star
    // is enough, because an earlier star's shortest match leaves the most text for later ones.
    if (star_p == std::string_view::npos) return false;
    p = star_p;
    star_t += decode(text, star_t).len;
    t = star_t;
  }
  while (p < pat.size() && pat[p] == '*') ++p;
  return p == pat.size();
}

bool pattern_has_magic(std::string_view pat) noexcept {
  for (std::size_t i = 0; i < pat.size(); ++i) {
    char c = pat[i];
    if (c == '\\') {
      ++i;
    } else if (c == '*' || c == '?') {
      return true;
    } else if (c == '[') {
      // Only a closed bracket expression is magic.
      std::size_t j = i + 1;
      if (j < pat.size() && (pat[j] == '!' || pat[j] == '^')) ++j;
      // A leading ']' is a member here too, so "[]" has no closing bracket and is not magic.
      if (j < pat.size() && pat[j] == ']') ++j;
      for (; j < pat.size(); ++j) {
        if (pat[j] == '\\') ++j;
        else if (pat[j] == ']') return true;
      }
    }
  }
  return false;
}

std::string pattern_escape(std::string_view literal) {
  std::string out;
  out.reserve(literal.size());
  for (char c : literal) {
    // Escaping '[' keeps a bracket from opening, so '!', '^' and '-' need no backslash. "a*b"
    // becomes "a\*b".
    if (c == '*' || c == '?' || c == '[' || c == ']' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

std::string pattern_unescape(std::string_view pat) {
  std::string out;
  out.reserve(pat.size());
  for (std::size_t i = 0; i < pat.size(); ++i) {
    // A backslash at the very end has nothing to escape and is kept, just as pattern_match takes
    // it literally.
    if (pat[i] == '\\' && i + 1 < pat.size()) ++i;
    out += pat[i];
  }
  return out;
}

}  // namespace nolu::shell
