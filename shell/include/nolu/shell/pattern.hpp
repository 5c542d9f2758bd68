#pragma once
// Glob patterns of the shell (case patterns, [[ == ]], ${x#pat}, pathname
// expansion, find -name): '*', '?', bracket expressions with ranges, '!'/'^'
// negation and [:class:] names; a backslash makes the next character literal.
// '?' and bracket expressions match one UTF-8 character. Asio-free.
#include <string>
#include <string_view>

namespace nolu::shell {

struct MatchOptions {
  bool fold_case = false;
};

// Whether `pattern` matches all of `text`.
[[nodiscard]] bool pattern_match(std::string_view pattern, std::string_view text, MatchOptions options = {});

// Whether `pattern` holds an unescaped '*', '?' or a bracket expression.
[[nodiscard]] bool pattern_has_magic(std::string_view pattern) noexcept;

// `literal` with every pattern-special character escaped by a backslash.
[[nodiscard]] std::string pattern_escape(std::string_view literal);

// `pattern` with escaping backslashes removed (for a pattern used as text).
[[nodiscard]] std::string pattern_unescape(std::string_view pattern);

}  // namespace nolu::shell
