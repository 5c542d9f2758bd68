#pragma once
// Which repository paths are local-only: the ignore rules of one
// repository, and the global rules every repository shares.
//
// A tracker holds the compiled rules of each directory whose ignore files
// were read (keyed by the repository-relative directory, "" for the root),
// the set of directories already examined, and the shared global rules. A
// path is decided level by level, the path itself first, then each parent
// as a directory, nearest first. At one level the rules of the directories
// above it answer deepest first, then the global rules; the first match
// (whitelist included) decides, and the first level with a match decides
// the path. So a deeper directory overrides shallower ones and the global
// rules, a whitelisted parent keeps only itself from ignoring what is below
// it (a file below still meets every rule set's rules for it, as in git),
// and a directory that was never read contributes nothing.
//
// Threading: every method may be called from any thread, concurrently. The
// maps lock one shard at a time for a short, synchronous step (a lookup,
// or an insertion of an already compiled rule set) and are never held
// across a suspension point, so coroutines call these methods directly.
// `is_ignored` matches a directory's rules while holding that directory's
// shard for reading. Rule sets are immutable; `rules` and `probed` only
// grow. A tracker is discarded whole when the repository's ignore files
// must be read again.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ignore_tracker/gitignore.hpp"
#include "ignore_tracker/seeded_hash.hpp"
#include "nolu/platform/concurrent_map.hpp"

namespace nolu::core {

// Target of this module's events.
inline constexpr std::string_view kIgnoreLogTarget = "nolufs_core::nolu_data";

// The lines of an ignore text: a leading UTF-8 byte-order mark is skipped;
// each line ends at a "\n", which is dropped with a "\r" directly before
// it; a last line without "\n" keeps a final "\r"; an empty text has no
// lines. The views point into `text`.
[[nodiscard]] std::vector<std::string_view> split_ignore_lines(std::string_view text);

// Adds every line of `text` to `builder`. A rejected line is skipped with
// the warning "skipping malformed .noluignore rule" (fields `source`, the
// label given here, `line` and `err`).
void add_noluignore_lines(GitignoreBuilder& builder, std::string_view text, std::string_view source);

// The global rules: `text` (labelled "noluignore") followed by the guard
// line "!.noluignore" (labelled "noluignore-guard"), rooted at the
// repository root. The guard comes last, so no configured line can make
// the global rules ignore a ".noluignore" file.
[[nodiscard]] std::shared_ptr<const Gitignore> build_global_ignore(std::string_view text);

// The global rules of a data layer, from the configuration's global ignore
// text: built when there is a text, none (and no guard) otherwise. Emits
// the info event "compiled global noluignore matcher" with `rule_count`
// (ignore plus whitelist rules, 0 without rules) and `enabled`.
[[nodiscard]] std::shared_ptr<const Gitignore> load_global_ignore(const std::optional<std::string>& text);

// Ignore plus whitelist rules of a rule set; 0 for none.
[[nodiscard]] std::size_t rule_count(const Gitignore* rules) noexcept;

class IgnoreTracker {
 public:
  // `global` may be null (no global rules).
  explicit IgnoreTracker(std::shared_ptr<const Gitignore> global) : global_(std::move(global)) {}
  IgnoreTracker(const IgnoreTracker&) = delete;
  IgnoreTracker& operator=(const IgnoreTracker&) = delete;

  // Whether the repository-relative `path` (components joined by single
  // "/") is ignored; `is_dir` tells whether it names a directory. Decided
  // level by level as described at the head of this file (a whitelist
  // answers "no").
  [[nodiscard]] bool is_ignored(std::string_view path, bool is_dir) const;

  // Whether the ignore files of `dir` were examined.
  [[nodiscard]] bool is_probed(std::string_view dir) const;
  void mark_probed(std::string_view dir);

  // Compiles `text` (the directory's ignore files, combined) as the rules
  // of `dir`, silently skipping rejected lines, and records them unless
  // `dir` already has rules (the first recorded set stays); then marks
  // `dir` probed. Compiles before taking any lock.
  void set_rules(std::string_view dir, std::string_view text);

  // The recorded rules' counts, for diagnostics: rule sets, directories
  // probed.
  [[nodiscard]] std::size_t rule_set_count() const noexcept { return rules_.size(); }
  [[nodiscard]] std::size_t probed_count() const noexcept { return probed_.size(); }

 private:
  std::shared_ptr<const Gitignore> global_;
  platform::ConcurrentMap<std::string, Gitignore, SeededStringHash> rules_;
  platform::ConcurrentSet<std::string, SeededStringHash> probed_;
  // Bit n is set once a directory n components deep (bit 63: 63 or more)
  // may have rules, before they are inserted; `is_ignored` looks up only
  // ancestors at such depths.
  std::atomic<std::uint64_t> rule_depths_{0};
};

}  // namespace nolu::core
