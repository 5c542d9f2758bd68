#pragma once
// One compiled gitignore glob, matched against a whole path (or a whole
// base name) with the path-name rules of gitignore:
//   "*"   any run of bytes without "/";
//   "?"   one byte other than "/";
//   "[…]" one byte of a set: ranges, "!" or "^" negation, a "]" first in the
//         set taken literally, backslash escapes and the POSIX classes
//         [:alnum:] … [:xdigit:] in their ASCII meaning; a set never
//         matches "/"; a "[" with no closing "]" is an ordinary byte;
//   "**"  as a whole component (after the start or a "/", before the end
//         or a "/"): "**/" matches nothing or any run ending in "/", a
//         final "**" anything at all. As in git, a "**" right after the
//         glob's literal head also counts as starting a component ("a**/b"
//         matches "ax/y/b"). Elsewhere "**" is an ordinary "*";
//   "\c"  the byte c itself.
// Bytes are compared as they are: case matters and no encoding is assumed.
//
// Matching never backtracks. The glob becomes a small automaton whose state
// set is advanced one path byte at a time with bit operations (one machine
// word per 64 glob positions), so a match costs O(path length × glob
// length / 64) whatever the glob; runs of "**/" collapse into one, so "**/**/**/…" costs no more than "**/". The shapes that dominate real
// ignore files (a literal name, "*.ext", "prefix*", "dir/**", "**/name")
// are recognised when compiling and matched with plain comparisons; for the
// others, the literal head and tail, the longest literal run between them
// and the least possible length reject most texts before the automaton
// runs.
//
// Immutable once compiled; safe to match from many threads at once.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "nolu/platform/result.hpp"

namespace nolu::core {

class Glob {
 public:
  // Longest glob accepted, in elements (a byte, a set, a star run): no path
  // is that long, and it bounds an automaton's size (at most a few hundred
  // KiB) and a match's cost per path byte.
  static constexpr std::size_t kMaxTokens = 4096;

  // Compiles a glob (a gitignore line without its "!", its trailing "/"
  // and, for a path glob, one leading "/"). Fails with a short reason for a
  // glob that could never match anything: one ending in an unpaired "\",
  // naming an unknown "[:class:]", or longer than kMaxTokens. With
  // `shortcuts` false every glob goes through the automaton; the fuzzer
  // compares the two.
  [[nodiscard]] static Result<Glob, std::string> compile(std::string_view glob, bool shortcuts = true);

  Glob(Glob&&) noexcept;
  Glob& operator=(Glob&&) noexcept;
  ~Glob();

  // Whether the glob matches all of `text`. A byte every match must start
  // or end with is checked inline: most rules of a set fail there.
  [[nodiscard]] bool matches(std::string_view text) const noexcept {
    if (first_ >= 0 && (text.empty() || static_cast<unsigned char>(text.front()) != first_)) return false;
    if (last_ >= 0 && (text.empty() || static_cast<unsigned char>(text.back()) != last_)) return false;
    return matches_rest(text);
  }

  // Whether the glob is a plain literal (no wildcard); then `literal()` is
  // the only text it matches.
  [[nodiscard]] bool is_literal() const noexcept { return shape_ == Shape::Exact; }
  [[nodiscard]] const std::string& literal() const noexcept { return literal_; }

 private:
  enum class Shape : std::uint8_t {
    Exact,          // literal_
    Prefix,         // literal_ then "*"
    Suffix,         // "*" then literal_
    PrefixAny,      // literal_ then a final "**"
    AnyDirsSuffix,  // "**/" then literal_
    General,        // the automaton
  };
  class Automaton;

  Glob() = default;
  [[nodiscard]] bool matches_rest(std::string_view text) const noexcept;

  Shape shape_ = Shape::General;
  std::int16_t first_ = -1;  // the byte every match starts with, if any
  std::int16_t last_ = -1;   // the byte every match ends with, if any
  std::string literal_;  // for General: the literal head
  // For General, with shortcuts: what every match must have.
  std::string tail_;
  std::string inner_;
  std::size_t min_size_ = 0;
  bool prefilter_ = false;
  std::unique_ptr<const Automaton> automaton_;  // only for General
};

}  // namespace nolu::core
