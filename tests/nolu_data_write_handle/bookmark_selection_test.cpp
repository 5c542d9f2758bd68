// Choosing the bookmarks a move takes from a ref listing.
#include "nolu_data/write_handle/bookmark_selection.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "nolu/vcs/messages.hpp"

namespace nolu::core {
namespace {

// Tests name commits by one small number, which fills every byte, so equal numbers mean equal
// commits.
vcs::CommitOid commit(std::uint8_t b) {
  vcs::CommitOid c{};
  c.value.fill(b);
  return c;
}

vcs::RefInfo ref(std::string name, std::optional<std::uint8_t> target) {
  vcs::RefInfo r;
  r.ref_name = std::move(name);
  // A ref's target is typed as an object of any kind, so the commit id is converted. With no
  // number given, the target stays unset, which is how the tests build a ref that has lost it.
  if (target) r.target_oid = commit(*target).as<vcs::oid_kind::Any>();
  r.kind = 1;
  return r;
}

std::vector<BookmarkGlob> globs(const std::vector<std::string>& patterns) {
  std::vector<BookmarkGlob> out;
  // Dereferenced without a check, so the patterns passed in must be valid UTF-8.
  for (const auto& p : patterns) out.push_back(*bookmark_glob(p));
  return out;
}

TEST(BookmarkSelection, BookmarkNameDropsOnlyAnExactHeadsPrefix) {
  // The prefix counts only at the start, in lower case and with its final slash. The bare prefix
  // leaves an empty name, while "refs/heads" without the slash is kept whole.
  const std::pair<const char*, const char*> cases[] = {
      {"refs/heads/main", "main"},       {"refs/heads/feat/x", "feat/x"}, {"refs/heads/", ""},
      {"refs/heads", "refs/heads"},      {"refs/tags/v1", "refs/tags/v1"}, {"Refs/heads/x", "Refs/heads/x"},
      {"xrefs/heads/y", "xrefs/heads/y"}, {"main", "main"},
  };
  for (const auto& [ref_name, want] : cases) EXPECT_EQ(bookmark_name_of(ref_name), want) << ref_name;
}

TEST(BookmarkSelection, PicksByPatternAndSourceCommitAndCountsThoseThatMove) {
  // Only feat/b in the listing already points here, so a selection that includes it has one more
  // name than it has changes.
  constexpr std::uint8_t kDest = 9;
  // Listing order: the result keeps it.
  const std::vector<vcs::RefInfo> listing = {
      ref("refs/heads/main", 1),  ref("refs/heads/feat/a", 2), ref("refs/heads/feat/b", kDest),
      ref("refs/heads/feat", 1),  ref("refs/heads/", 3),        ref("topic", 2),
  };
  struct Case {
    const char* name;
    std::vector<std::string> patterns;
    std::vector<std::uint8_t> sources;
    std::vector<std::string> want_names;
    std::uint64_t want_changing;
  };
  const std::vector<Case> cases = {
      {"no patterns, no sources: all", {}, {}, {"main", "feat/a", "feat/b", "feat", "", "topic"}, 5},
      {"exact name only", {"feat"}, {}, {"feat"}, 1},
      {"trailing star includes the bare prefix", {"feat*"}, {}, {"feat/a", "feat/b", "feat"}, 2},
      {"one of three already there", {"feat/*", "main"}, {}, {"main", "feat/a", "feat/b"}, 2},
      {"patterns tried in order, name picked once", {"*", "main"}, {1}, {"main", "feat"}, 2},
      {"source filter", {}, {2}, {"feat/a", "topic"}, 2},
      {"all at the destination", {"feat/b"}, {}, {"feat/b"}, 0},
      {"the empty name has no character for ?", {"?*"}, {3}, {}, 0},
      {"the prefix-only ref is the empty name", {"*"}, {3}, {""}, 1},
      {"a ref outside heads keeps its whole name", {"topic"}, {}, {"topic"}, 1},
      {"nothing matches", {"release/*"}, {}, {}, 0},
  };
  for (const Case& c : cases) {
    std::vector<vcs::CommitOid> sources;
    for (auto b : c.sources) sources.push_back(commit(b));
    auto patterns = globs(c.patterns);
    auto got = select_bookmark_moves(listing, patterns, sources, commit(kDest));
    ASSERT_TRUE(got) << c.name << ": " << got.error().to_string();
    EXPECT_EQ(got->names, c.want_names) << c.name;
    EXPECT_EQ(got->changing, c.want_changing) << c.name;
  }
}

TEST(BookmarkSelection, PickedRefWithoutTargetFailsTheWholeSelection) {
  const std::vector<vcs::RefInfo> listing = {ref("refs/heads/a", 1), ref("refs/heads/lost", std::nullopt),
                                             ref("refs/heads/b", 1)};
  auto all = globs({"*"});
  // The ref before the lost one is fine, yet no partial result comes back: a caller gets the full
  // selection or an error.
  auto failed = select_bookmark_moves(listing, all, {}, commit(2));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().to_string().rfind("internal nolu bug: bookmark 'lost' has no target (at ", 0), 0u)
      << failed.error().to_string();

  // A ref the patterns reject is never looked at, target or not.
  auto some = globs({"a", "b"});
  auto picked = select_bookmark_moves(listing, some, {}, commit(2));
  ASSERT_TRUE(picked) << picked.error().to_string();
  EXPECT_EQ(picked->names, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(picked->changing, 2u);
}

TEST(BookmarkSelection, ExactNamesAreNeverWidened) {
  constexpr std::uint8_t kDest = 9;
  // Each name holding a wildcard character sits beside one it would match as a pattern, such as
  // "rel*" beside "release", so any widening would add a name to the result.
  const std::vector<vcs::RefInfo> listing = {ref("refs/heads/rel*", 1), ref("refs/heads/release", 1),
                                             ref("refs/heads/re?", 1), ref("refs/heads/red", 1),
                                             ref("refs/heads/lost", std::nullopt)};
  struct Case {
    const char* name;
    std::vector<std::string> names;
    std::vector<std::uint8_t> sources;
    std::vector<std::string> want_names;
  };
  // An empty list means the opposite of what it does for patterns: no names pick nothing, where no
  // patterns pick everything. Sources still filter, so "release", which is on commit 1, drops out
  // when only commit 2 is accepted.
  const std::vector<Case> cases = {
      {"a star is a star", {"rel*"}, {}, {"rel*"}},
      {"a question mark is a question mark", {"re?", "red"}, {1}, {"re?", "red"}},
      {"a name off the source commits stays", {"release"}, {2}, {}},
      {"no names pick nothing", {}, {}, {}},
  };
  for (const Case& c : cases) {
    std::vector<vcs::CommitOid> sources;
    for (auto b : c.sources) sources.push_back(commit(b));
    auto got = select_named_bookmark_moves(listing, c.names, sources, commit(kDest));
    ASSERT_TRUE(got) << c.name << ": " << got.error().to_string();
    EXPECT_EQ(got->names, c.want_names) << c.name;
    // No ref in the listing is at the destination, so every picked name also counts as changing.
    EXPECT_EQ(got->changing, c.want_names.size()) << c.name;
  }
  const std::vector<std::string> lost = {"lost"};
  // Naming a ref without a target fails here as well, just as matching one by pattern does.
  EXPECT_FALSE(select_named_bookmark_moves(listing, lost, {}, commit(kDest)));
}

}  // namespace
}  // namespace nolu::core
