#pragma once
// The matcher for what RE2 cannot decide as C.UTF-8 does: word boundaries
// (\b \B \< \>). RE2's know ASCII's word characters only, read \< and \>
// as \b, and look at bytes, so beside a letter beyond ASCII ("բարև", "é"),
// inside a character (\B), or at an edge that is no \b, its answer would
// silently differ from GNU grep's, sed's and bash's.
//
// LocaleNfa runs the pattern as Regex's translation writes it for RE2 (the
// same text, with \< and \> kept) as a Pike VM over characters: every
// thread of the automaton steps once per character, so a search takes time
// linear in the text times the pattern's size, whatever either holds. Word
// characters are C.UTF-8's (alnum and '_'), and beside a boundary a byte
// that is no UTF-8 is read as glibc reads it there: as the character of
// its value (0xE9 is é, a letter), though no class or '.' matches it.
// Classes and case folding are in the translated brackets already. Matches are POSIX's leftmost-longest;
// of the ways to match that extent, groups take the first in the pattern's
// order (greedy repetitions, left alternatives first), as glibc's matcher
// picks them.
//
// A search reports its work as it goes (about one step per thread and
// character), so the caller's deadline stops it. One search at a time per
// object (it keeps its thread lists between searches). Internal to
// nolu_shell.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nolu/platform/result.hpp"
#include "nolu/shell/error.hpp"

namespace nolu::shell::exec {

// Called by a long search with the steps done since its last call; an
// error (the run's deadline passed) ends the search with that error.
using SearchWork = std::function<Result<void, ShellError>(std::size_t steps)>;

// Where a match may start next, at or after a given position, and where
// what the finder read to say so ends (Regex's RE2 search of the pattern
// without its boundaries); nullopt when no match starts after it. An error
// (the run's deadline) ends the search with that error.
struct NextStart {
  std::size_t start = 0, end = 0;
};
using SkipAhead = std::function<Result<std::optional<NextStart>, ShellError>(std::size_t from)>;

class LocaleNfa {
 public:
  struct Options {
    // ^ and $ also match after and before a newline inside the text.
    bool multiline = false;
    // '.' matches a newline.
    bool dot_newline = false;
    // The text is lines (grep's): no character of a match is a newline,
    // and a search ends with the line where it starts (see search).
    bool lines = false;
  };

  // The matcher of `pattern`, in the RE2 syntax Regex's translation
  // writes (plus \< and \>); what is wrong when it cannot take it (a
  // pattern too large, which RE2 would accept).
  [[nodiscard]] static Result<std::unique_ptr<LocaleNfa>, std::string> compile(std::string_view pattern,
                                                                              const Options& options);
  ~LocaleNfa();
  LocaleNfa(const LocaleNfa&) = delete;
  LocaleNfa& operator=(const LocaleNfa&) = delete;

  [[nodiscard]] int group_count() const noexcept;
  // The program's instructions: a search steps at most this many threads
  // per character.
  [[nodiscard]] std::size_t size() const noexcept;

  // The leftmost-longest match in `text` starting at or after `from`, which
  // is where a character starts (what comes before it is context for ^ and
  // the boundaries): groups[0] the match, groups[i] the i-th group (an
  // empty view with null data when it did not take part), `groups` resized
  // to `count`. With `count` 0, only whether there is a match (the search
  // ends at the first). With the lines option, only the line holding
  // text[from] is searched: when it holds no match, `line_end` (if given)
  // is set to where it ends (its newline, or the text's end), so a search
  // takes time linear in what it reads, wherever the line ends. With
  // `ahead`, where no thread is left the search jumps to where a match may
  // start next (never again before the end of what that finder read, so it
  // reads no byte twice), rather than stepping over what cannot match.
  [[nodiscard]] Result<bool, ShellError> search(std::string_view text, std::size_t from, std::size_t count,
                                                std::vector<std::string_view>& groups, const SearchWork& work,
                                                std::size_t* line_end = nullptr,
                                                const SkipAhead* ahead = nullptr) const;

  // The longest match starting at text[at] within text[0, end) (the text
  // is taken to end there), groups as for search; nullopt when there is
  // none. With `end_is_cut`, $ does not match at `end`.
  [[nodiscard]] Result<std::optional<std::size_t>, ShellError> match_at(std::string_view text, std::size_t at,
                                                                        std::size_t end, bool end_is_cut,
                                                                        std::size_t count,
                                                                        std::vector<std::string_view>& groups,
                                                                        const SearchWork& work) const;

  // The compiled pattern (its instructions, brackets and group count).
  struct Program;

 private:
  struct Scratch;
  struct Run;
  LocaleNfa(std::unique_ptr<Program> program);
  [[nodiscard]] Result<std::optional<std::size_t>, ShellError> run(Run& r, std::vector<std::string_view>& groups,
                                                                   const SearchWork& work) const;
  std::unique_ptr<Program> program_;
  std::unique_ptr<Scratch> scratch_;
};

}  // namespace nolu::shell::exec
