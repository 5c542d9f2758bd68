// Bookmark creation and moves against the fake service.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "nolu_data/write_handle/bookmark_selection.hpp"
#include "writer_fixture.hpp"

namespace nolu::core::test {
namespace {

using sdk::StatusCode;

// Outcomes are checked from two sides: the recorded requests show what was sent, and the fake's
// refs show where the bookmarks ended up. That tells a call that was skipped from a call that
// changed nothing.
class BookmarkMoves : public WriterTest {
 protected:
  void SetUp() override {
    WriterTest::SetUp();
    // A failed ASSERT in the base SetUp returns from that function only, so this one has to stop
    // by itself before it uses a half-built fixture.
    if (HasFatalFailure()) return;
    // "dest" on a child of the head commit; feat/a and feat/b on the head
    // commit with main, feat/c already at dest.
    auto dest = control("/seed", {{"files", {{"d.txt", "d"}}}, {"bookmark", "dest"}, {"base", "main"}});
    dest_commit_ = dest["commit_oid"].get<std::string>();
    for (const char* name : {"feat/a", "feat/b"}) control("/bookmarks", {{"name", name}, {"change", "main"}});
    control("/bookmarks", {{"name", "feat/c"}, {"change", "dest"}});
    // Drops the calls recorded so far, so the tests count only their own.
    clear();
  }

  // Bookmark name → commit hex, from the fake's state.
  std::map<std::string, std::string> targets() {
    std::map<std::string, std::string> out;
    // Held in a named variable because items() refers into it. Before C++23, a temporary in the
    // loop header would be destroyed before the first iteration.
    const nlohmann::json state = control("/state", {});
    for (const auto& [ref, info] : state["refs"].items()) {
      out[bookmark_name_of(ref)] = info["commit_oid"].get<std::string>();
    }
    return out;
  }

  std::string dest_commit_;
};

TEST_F(BookmarkMoves, SendsEveryPickedNameAndCountsThoseThatMove) {
  WriteHandle writer = handle();
  auto moved = run(writer.move_bookmarks({"feat/*"}, vcs::Rev::bookmark("dest"), false));
  ASSERT_TRUE(moved) << moved.error().to_string();
  // The pattern picks three names, but feat/c is already at dest, so the count is 2 while the
  // request below still carries all three.
  EXPECT_EQ(*moved, 2u);
  const auto batch = calls("BatchMoveBookmarks");
  ASSERT_EQ(batch.size(), 1u);
  EXPECT_EQ(batch[0]["request"]["bookmark_names"], nlohmann::json::array({"feat/a", "feat/b", "feat/c"}));
  EXPECT_EQ(batch[0]["request"]["commit_oid"], dest_commit_);
  const auto now = targets();
  for (const char* name : {"feat/a", "feat/b", "feat/c", "dest"}) EXPECT_EQ(now.at(name), dest_commit_) << name;
  // main started on the same commit as feat/a and feat/b, but the pattern does not match it, so it
  // stays.
  EXPECT_EQ(now.at("main"), repo_.commit_oid);
  // Nothing of RepoState is read or written; the handle's read is held.
  EXPECT_NE(writer.state(), nullptr);
}

TEST_F(BookmarkMoves, PicksByPatternAndSourceCommit) {
  const vcs::CommitOid head = head_commit_;
  const vcs::CommitOid dest = sdk::test::commit_from_hex(dest_commit_);
  struct Case {
    const char* name;
    std::vector<std::string> patterns;
    std::vector<vcs::CommitOid> sources;
    std::uint64_t moved;
    std::vector<std::string> sent;  // empty: no move call
  };
  // The first case takes feat/a away from the head commit. The second therefore finds only feat/b
  // and main there and moves 2. By the third, feat/a, feat/b and feat/c all sit at dest: they pass
  // both filters, yet none would change, so no call is sent. Reordering the rows changes the
  // expected values.
  const std::vector<Case> cases = {
      // In order, each on what the previous left.
      {"literal name, no longer or shorter one", {"feat/a"}, {}, 1, {"feat/a"}},
      {"source commit filter", {}, {head}, 2, {"feat/b", "main"}},
      {"both filters, all already there", {"feat/?"}, {dest}, 0, {}},
  };
  WriteHandle writer = handle();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The handle is shared by all cases, so the record is emptied to make the call count below
    // belong to this case alone.
    clear();
    auto moved = run(writer.move_bookmarks_from_commits(c.patterns, c.sources, vcs::Rev::bookmark("dest"), false));
    ASSERT_TRUE(moved) << moved.error().to_string();
    EXPECT_EQ(*moved, c.moved);
    const auto batch = calls("BatchMoveBookmarks");
    if (c.sent.empty()) {
      EXPECT_TRUE(batch.empty());
    } else {
      ASSERT_EQ(batch.size(), 1u);
      EXPECT_EQ(batch[0]["request"]["bookmark_names"], nlohmann::json(c.sent));
    }
  }
}

TEST_F(BookmarkMoves, NothingToMoveMakesNoMoveCall) {
  WriteHandle writer = handle();
  // The listing is still needed to learn where the bookmark stands; only the move request is
  // saved.
  auto moved = run(writer.move_bookmark("dest", vcs::Rev::bookmark("dest"), false));
  ASSERT_TRUE(moved) << moved.error().to_string();
  EXPECT_EQ(*moved, 0u);
  EXPECT_EQ(calls("ListRefs").size(), 1u);
  EXPECT_TRUE(calls("BatchMoveBookmarks").empty());
}

TEST_F(BookmarkMoves, BackwardMoveNeedsTheFlag) {
  WriteHandle writer = handle();
  // dest sits on a child of the head commit, so moving it to the head change goes back to an
  // ancestor. The error carries the context of the move call, so the refusal comes from the
  // request itself and not from a check made before it.
  auto refused = run(writer.move_bookmark("dest", vcs::Rev::change(head_change_), false));
  ASSERT_FALSE(refused);
  expect_context(refused.error(), "batch_move_bookmarks", "1 bookmarks", StatusCode::FAILED_PRECONDITION);
  EXPECT_EQ(targets().at("dest"), dest_commit_);

  // The same move on the same handle, with only the flag changed: an earlier refusal does not
  // spoil the handle.
  auto moved = run(writer.move_bookmark("dest", vcs::Rev::change(head_change_), true));
  ASSERT_TRUE(moved) << moved.error().to_string();
  EXPECT_EQ(*moved, 1u);
  EXPECT_EQ(targets().at("dest"), repo_.commit_oid);
}

TEST_F(BookmarkMoves, FailuresBeforeTheMoveMoveNothing) {
  WriteHandle writer = handle();
  const auto before = targets();

  // The flag is true in all four attempts, so none of them can fail for being a backward move.
  auto unresolved = run(writer.move_bookmarks({"*"}, vcs::Rev::bookmark("nope"), true));
  ASSERT_FALSE(unresolved);
  expect_context(unresolved.error(), "resolve_rev", "Bookmark(\"nope\")", StatusCode::NOT_FOUND);

  // One invalid pattern refuses the whole call, even though the valid one before it matches three
  // bookmarks.
  auto bad_pattern = run(writer.move_bookmarks({"feat/*", "\xFF"}, vcs::Rev::bookmark("dest"), true));
  ASSERT_FALSE(bad_pattern);
  expect_internal(bad_pattern.error(), "invalid bookmark pattern: pattern is not valid UTF-8");

  fault({{"method", "ListRefs"}, {"action", "fail"}, {"code", "PERMISSION_DENIED"}});
  auto unlisted = run(writer.move_bookmarks({"*"}, vcs::Rev::bookmark("dest"), true));
  ASSERT_FALSE(unlisted);
  expect_context(unlisted.error(), "list_refs", "refs/heads/", StatusCode::PERMISSION_DENIED);

  // Here the listing succeeds but its refs lack a target. Only feat/b is asked for, so it is the
  // name in the error.
  fault({{"method", "ListRefs"}, {"action", "omit_field"}, {"field", "refs.target_oid"}});
  auto no_target = run(writer.move_bookmarks({"feat/b"}, vcs::Rev::bookmark("dest"), true));
  ASSERT_FALSE(no_target);
  expect_internal(no_target.error(), "bookmark 'feat/b' has no target");

  // The record is not cleared between attempts, so this covers all four of them.
  EXPECT_TRUE(calls("BatchMoveBookmarks").empty());
  EXPECT_EQ(targets(), before);
}

TEST_F(BookmarkMoves, CreateBookmarkAtTheRevisionsCommit) {
  WriteHandle writer = handle();
  auto created = run(writer.create_bookmark("release", vcs::Rev::bookmark("dest")));
  ASSERT_TRUE(created) << created.error().to_string();
  EXPECT_EQ(targets().at("release"), dest_commit_);

  // feat/a exists on another commit. Creating does not turn into a move: the name is reported as
  // taken.
  auto taken = run(writer.create_bookmark("feat/a", vcs::Rev::bookmark("dest")));
  ASSERT_FALSE(taken);
  expect_context(taken.error(), "create_bookmark", "feat/a", StatusCode::ALREADY_EXISTS);

  // The revision is resolved before anything is created, so the error names that step and not the
  // bookmark.
  auto unresolved = run(writer.create_bookmark("x", vcs::Rev::bookmark("nope")));
  ASSERT_FALSE(unresolved);
  expect_context(unresolved.error(), "resolve_rev", "Bookmark(\"nope\")", StatusCode::NOT_FOUND);
}

}  // namespace
}  // namespace nolu::core::test
