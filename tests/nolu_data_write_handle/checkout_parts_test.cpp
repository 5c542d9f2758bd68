/*
 * Pins how checkout_parts reduces a vcs::Change to the id, evolog id, commit, optional tree and
 * conflict flag of CheckoutParts. A table run decides between the two places a commit id can come
 * from, and a second test covers inputs that give an error instead of a result.
 */
#include "nolu_data/write_handle/checkout_parts.hpp"

#include <gtest/gtest.h>

#include "nolu/vcs/messages.hpp"

namespace nolu::core {
namespace {

// Fills the whole id with one byte, so different arguments give ids that compare unequal.
vcs::CommitOid commit(std::uint8_t b) { vcs::CommitOid c{}; c.value.fill(b); return c; }
vcs::TreeOid tree(std::uint8_t b) { vcs::TreeOid t{}; t.value.fill(b); return t; }

TEST(CheckoutParts, PicksTheEmbeddedCommitBeforeTheBareId) {
  vcs::ChangeId id{};
  id.bytes.fill(7);
  struct Case {
    const char* name;
    std::optional<vcs::CommitOid> bare;
    std::optional<vcs::Commit> embedded;
    vcs::CommitOid want_commit;
    std::optional<vcs::TreeOid> want_tree;
  };
  // The tree has a single source, the embedded commit: the third row pairs embedded tree 3 with
  // bare commit 1.
  const Case cases[] = {
      {"bare id only", commit(1), std::nullopt, commit(1), std::nullopt},
      {"embedded wins", commit(1), vcs::Commit{.oid = commit(2), .tree_oid = tree(3)}, commit(2), tree(3)},
      {"embedded without id falls back", commit(1), vcs::Commit{.tree_oid = tree(3)}, commit(1), tree(3)},
      {"embedded without tree", std::nullopt, vcs::Commit{.oid = commit(2)}, commit(2), std::nullopt},
  };
  for (const auto& c : cases) {
    vcs::Change change;
    change.id = id;
    change.current_commit_oid = c.bare;
    change.current_commit = c.embedded;
    change.evolog_id = 42;
    change.is_conflicted = true;
    auto parts = checkout_parts(change);
    ASSERT_TRUE(parts) << c.name;
    EXPECT_EQ(*parts, (CheckoutParts{id, 42, c.want_commit, c.want_tree, true})) << c.name;
  }
}

TEST(CheckoutParts, MissingIdOrCommitIsAnInternalError) {
  vcs::Change no_id;
  no_id.current_commit_oid = commit(1);
  auto r = checkout_parts(no_id);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().to_string().find("internal nolu bug: change has no id"), std::string::npos);

  // The id is present, so the failure comes from the commit: the embedded one has a tree but no
  // oid, and there is no bare id to fall back on.
  vcs::Change no_commit;
  no_commit.id = vcs::ChangeId{};
  no_commit.current_commit = vcs::Commit{.tree_oid = tree(3)};
  r = checkout_parts(no_commit);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().to_string().find("internal nolu bug: missing field in server response"), std::string::npos);
}

}  // namespace
}  // namespace nolu::core
