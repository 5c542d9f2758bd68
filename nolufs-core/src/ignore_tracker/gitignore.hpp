#pragma once
// Compiled gitignore rule sets.
//
// A rule set is the lines of one ignore text, compiled in order, relative
// to a root directory of the repository. Each line follows gitignore:
//   - an empty line or one starting with "#" adds nothing; trailing spaces
//     are dropped unless escaped ("\ "), so a line of spaces adds nothing;
//   - a leading "!" makes a whitelist rule ("\!" is a literal "!", "\#" a
//     literal "#");
//   - a trailing "/" makes the rule match directories only;
//   - a rule containing no other "/" matches the last component of a path
//     at any depth; one with a leading or inner "/" matches the whole path
//     relative to the root (a leading "/" is dropped);
//   - the glob syntax is `Glob`'s (ignore_tracker/glob.hpp).
// A line that cannot match any path (an unpaired "\" at its end, an
// unknown "[:class:]", a NUL byte, a glob over `Glob::kMaxTokens` elements)
// is rejected with a `PatternError` and adds no rule; the other lines
// still count.
//
// The decision for one path (`matched_path_or_any_parents`): the path is
// tested first; if no rule matches it, each parent directory is tested in
// turn, nearest first and as a directory, up to the root; the first test
// that matches answers. Within one test the last matching rule in file
// order decides. This differs from git in one knowing way: git never
// re-includes a path below an excluded directory, while here a whitelist
// rule matching the path (or a nearer parent) wins.
//
// A `Gitignore` is immutable once built and may be matched from any number
// of threads at once.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "ignore_tracker/glob.hpp"
#include "ignore_tracker/seeded_hash.hpp"
#include "nolu/platform/result.hpp"

namespace nolu::core {

enum class IgnoreMatch : std::uint8_t { None, Ignore, Whitelist };

// A rejected line and why.
struct PatternError {
  std::string line;
  std::string reason;

  // `PatternError { line: "…", reason: "…" }`, the line with C escapes.
  [[nodiscard]] std::string debug_string() const;
};

class Gitignore {
 public:
  Gitignore(Gitignore&&) noexcept = default;
  Gitignore& operator=(Gitignore&&) noexcept = default;

  // The repository-relative directory the rules are relative to; empty for
  // the repository root.
  [[nodiscard]] const std::string& root() const noexcept { return root_; }
  [[nodiscard]] std::size_t num_ignores() const noexcept { return num_ignores_; }
  [[nodiscard]] std::size_t num_whitelists() const noexcept { return num_whitelists_; }
  [[nodiscard]] bool empty() const noexcept { return rules_.empty(); }

  // One test: the last rule matching `relative` (a path relative to the
  // root, without a leading "/"), counting directory-only rules only when
  // `is_dir`.
  [[nodiscard]] IgnoreMatch matched(std::string_view relative, bool is_dir) const;

  // The decision for a repository-relative path below the root (see the
  // head of this file). A path that is not strictly below the root, and
  // every path for an empty rule set, gets None.
  [[nodiscard]] IgnoreMatch matched_path_or_any_parents(std::string_view path, bool is_dir) const;

 private:
  friend class GitignoreBuilder;

  struct Rule {
    Glob glob;
    bool whitelist;
    bool dir_only;
    bool base_name;  // matched against the last component only
  };
  // Rule indices in descending order: lookups want the last match first.
  using Indices = std::vector<std::uint32_t>;
  // Literal rules by their text, with a filter over (length, first byte,
  // last byte) of the texts present so most lookups skip the hash.
  struct LiteralIndex {
    std::unordered_map<std::string, Indices, SeededStringHash, std::equal_to<>> rules;
    std::array<std::uint64_t, 16> filter{};

    void add(const std::string& text, std::uint32_t index);
    // The last rule of `text` that applies (directory-only rules only to a
    // directory), or -1.
    [[nodiscard]] std::int64_t best(std::string_view text, const std::vector<Rule>& all,
                                    bool is_dir) const;
  };

  explicit Gitignore(std::string root) : root_(std::move(root)) {}

  std::string root_;
  std::vector<Rule> rules_;  // file order
  std::size_t num_ignores_ = 0;
  std::size_t num_whitelists_ = 0;
  // Literal rules are found by hashing, so a long list of plain names costs
  // one lookup; the others are tried from the last one down.
  LiteralIndex literal_names_;
  LiteralIndex literal_paths_;
  Indices others_;
};

class GitignoreBuilder {
 public:
  explicit GitignoreBuilder(std::string root) : set_(std::move(root)) {}

  // Adds one line (without its line end). Blank and comment lines are
  // accepted and add nothing; a rejected line adds nothing either.
  Result<void, PatternError> add_line(std::string_view line);

  // The rule set of every line added so far, in order.
  [[nodiscard]] Gitignore build() &&;

 private:
  Gitignore set_;
};

}  // namespace nolu::core
