#pragma once
// The C library's own POSIX matcher (glibc's re_search) in C.UTF-8, for
// what RE2 cannot decide as the locale does: RE2's word boundaries
// (\b \B \< \>) know ASCII's word characters only, so next to a letter
// beyond ASCII ("բարև", "é") they would silently answer otherwise than GNU
// grep and sed, which match with this same engine. Regex uses it only for
// patterns with word boundaries and only on text holding such a letter;
// every other search stays on RE2.
//
// Patterns reach it after RE2 accepted their translation, so no
// back-reference (the one construct that makes glibc's matcher
// exponential) ever gets here. Internal to nolu_shell; thread-safe.
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nolu::shell::exec {

class LocaleRegex {
 public:
  // How the tool reads its pattern: GNU grep's syntax (several patterns are
  // alternatives, each text a line) or POSIX's, as GNU sed and bash's
  // regcomp read it (one pattern over a record in which a newline is an
  // ordinary character unless `multiline`).
  enum class Tool : std::uint8_t { Grep, Sed };
  struct Options {
    Tool tool = Tool::Grep;
    bool extended = false;
    bool ignore_case = false;
    bool multiline = false;  // sed's M flag
  };

  // Null when C.UTF-8 cannot be loaded or glibc refuses the pattern: the
  // caller then keeps RE2's answer.
  [[nodiscard]] static std::unique_ptr<LocaleRegex> compile(const std::vector<std::string>& patterns,
                                                            const Options& options);
  ~LocaleRegex();
  LocaleRegex(const LocaleRegex&) = delete;
  LocaleRegex& operator=(const LocaleRegex&) = delete;

  // The leftmost-longest match in `text` starting at or after `from`
  // (what comes before `from` is context for ^ and the boundaries):
  // groups[0] the match, groups[i] the i-th group (empty views with null
  // data when it did not take part), `groups` resized to `count`. False
  // when there is none; nullopt when the C library could not search (out
  // of memory, a text over 2 GiB).
  [[nodiscard]] std::optional<bool> search(std::string_view text, std::size_t from, std::size_t count,
                                           std::vector<std::string_view>& groups) const;

  // The longest match starting at text[at] within text[0, end), groups as
  // for search; -1 when there is none, nullopt as for search. With
  // `end_is_cut`, `$` does not match at `end` (the text goes on after it).
  [[nodiscard]] std::optional<long> match_at(std::string_view text, std::size_t at, std::size_t end,
                                             bool end_is_cut, std::size_t count,
                                             std::vector<std::string_view>& groups) const;

 private:
  struct Impl;
  explicit LocaleRegex(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Whether `text` holds a word character (alnum) beyond ASCII: where RE2's
// word boundaries and the locale's part.
[[nodiscard]] bool has_word_beyond_ascii(std::string_view text) noexcept;
// The first such character.
[[nodiscard]] std::optional<char32_t> first_word_beyond_ascii(std::string_view text) noexcept;

}  // namespace nolu::shell::exec
