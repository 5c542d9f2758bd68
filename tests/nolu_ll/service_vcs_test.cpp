// Change switching, listing, bookmarks and descriptions of the layer over
// loopback with the fake service.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "nolu_data/nolu_data.hpp"
#include "nolu_ll/realtime.hpp"

#include "service_fixture.hpp"

namespace nolu::core {
namespace {

// Runs change switches, listings, bookmark edits and descriptions through the layer and compares
// the checkout before and after each. SetUp replaces the layer the base fixture made with one
// whose first repository is writable, then clears the setup's traffic so that call counts start
// from zero. Each test takes a checkout snapshot or a watch first, acts, and then checks both the
// returned result and what the layer now presents.
class VcsServiceTest : public test::LayerOverFakeTest {
 protected:
  void SetUp() override {
    LayerOverFakeTest::SetUp();
    // A fatal assertion in the base SetUp returns only from that function, so without this check
    // the code below would run on a half-built fixture.
    if (HasFatalFailure()) return;
    NoluConfig c = config();
    c.orgs[0].repos[0].read_only = false;  // switches and bookmarks write
    auto built = test::build_layer(std::move(c));
    ASSERT_TRUE(built) << built.error().to_string();
    ll_.emplace(std::move(*built));
    clear();
  }
  // Returns a value, so it cannot use ASSERT, which needs a void function. A failed listing is
  // recorded by EXPECT and becomes an empty list, and the test carries on.
  std::vector<std::string> bookmarks() {
    auto listed = run(ll().list_bookmarks("acme", "widgets"));
    EXPECT_TRUE(listed) << listed.error().to_string();
    return listed ? *listed : std::vector<std::string>{};
  }
};

TEST_F(VcsServiceTest, SwitchingResetsThePresentationAndFollowsTheNewChange) {
  const Ino org = ll().org_dir_addr("acme").value();
  const FoundChild root = must(org, "widgets");
  // Looked up before the switch so that there is an inode below the root for the switch to detach.
  const FoundChild src = must(root.attrs.ino, "src");
  const CheckoutSnapshot before = checkout();
  // Kept as the baseline: the pair holds the watched change and its generation, and the generation
  // must have grown after the switch.
  const auto first_watch = realtime::watch_of(ll(), "acme", "widgets");
  ASSERT_TRUE(first_watch);

  auto created = run(ll().new_change("acme", "widgets", vcs::Rev::bookmark("main"), std::string("next")));
  ASSERT_TRUE(created) << created.error().to_string();
  EXPECT_NE(*created, before.change_id);
  EXPECT_EQ(checkout().change_id, *created);
  auto rev = run(ll().current_rev("acme", "widgets"));
  ASSERT_TRUE(rev);
  EXPECT_EQ(*rev, vcs::Rev::change(*created));
  // The root kept its number; what was loaded below it was detached; the
  // watch follows the new change under a new generation.
  EXPECT_TRUE(inodes(ll()).itable.get(src.attrs.ino)->detached);
  EXPECT_EQ(must(org, "widgets").attrs.ino, root.attrs.ino);
  const auto watch = realtime::watch_of(ll(), "acme", "widgets");
  ASSERT_TRUE(watch);
  EXPECT_EQ(watch->first, *created);
  EXPECT_GT(watch->second, first_watch->second);

  auto edited = run(ll().edit_change("acme", "widgets", vcs::Rev::change(before.change_id)));
  ASSERT_TRUE(edited) << edited.error().to_string();
  EXPECT_EQ(*edited, before.change_id);
  // Nothing was written in between, so returning to the old change restores the whole snapshot,
  // not just the change id.
  EXPECT_EQ(checkout(), before);

  // Changes reachable from the checkout: the limit caps them, 0 lifts it.
  auto all = run(ll().list_changes("acme", "widgets", 0));
  auto one = run(ll().list_changes("acme", "widgets", 1));
  ASSERT_TRUE(all && one);
  EXPECT_GE(all->size(), 1U);
  EXPECT_EQ(one->size(), 1U);
  // With room for a single entry, the one kept is the checkout's own change.
  EXPECT_EQ(one->front().change_id, before.change_id.to_string());
}

TEST_F(VcsServiceTest, AFailedSwitchReleasesEverythingAndChangesNothing) {
  const CheckoutSnapshot before = checkout();
  auto failed = run(ll().edit_change("acme", "widgets", vcs::Rev::bookmark("no-such-bookmark")));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code(), LLError::Code::Data);
  // A transition left open by the failed switch would still show here.
  EXPECT_FALSE(repo_path_publication(ll(), "acme", "widgets")->in_transition());
  EXPECT_EQ(checkout(), before);
  // The lock went too: the next switch goes through.
  auto created = run(ll().new_change("acme", "widgets", vcs::Rev::change(before.change_id), std::nullopt));
  ASSERT_TRUE(created) << created.error().to_string();
}

TEST_F(VcsServiceTest, ANewChangeFromARevisionOpensTheRepositoryItself) {
  auto created = run(ll().new_change_from_revspec("acme", "widgets", "main", std::string("from main")));
  ASSERT_TRUE(created) << created.error().to_string();
  // SetUp cleared the earlier calls, so this one open belongs to the new change alone.
  EXPECT_EQ(calls("OpenRepo").size(), 1U);
  EXPECT_TRUE(run(realtime_watcher_is_healthy(ll(), "acme", "widgets")));
  EXPECT_EQ(checkout().change_id, *created);
}

TEST_F(VcsServiceTest, TheEmptyRootHasNoChangeAndNeedsNoWatch) {
  auto edited = run(ll().edit_change("acme", "widgets", vcs::Rev::empty_root()));
  ASSERT_TRUE(edited) << edited.error().to_string();
  auto rev = run(ll().current_rev("acme", "widgets"));
  ASSERT_TRUE(rev);
  EXPECT_EQ(*rev, vcs::Rev::empty_root());
  EXPECT_FALSE(realtime::watch_of(ll(), "acme", "widgets"));
  // Having no watch counts as healthy here, because there is no change to follow.
  EXPECT_TRUE(run(realtime_watcher_is_healthy(ll(), "acme", "widgets")));
}

TEST_F(VcsServiceTest, BookmarksAreCreatedAndMovedByPatternWithoutTouchingTheCheckout) {
  const CheckoutSnapshot before = checkout();
  ASSERT_TRUE(run(ll().create_bookmark("acme", "widgets", "feature-a", vcs::Rev::change(before.change_id))));
  // Again at the same commit: accepted.
  ASSERT_TRUE(run(ll().create_bookmark("acme", "widgets", "feature-a", vcs::Rev::change(before.change_id))));
  EXPECT_EQ(bookmarks(), (std::vector<std::string>{"feature-a", "main"}));

  auto created = run(ll().new_change("acme", "widgets", vcs::Rev::change(before.change_id), std::nullopt));
  ASSERT_TRUE(created);
  // Creating the change moved the checkout, so the baseline is taken again; the comparison below
  // then covers the bookmark moves alone.
  const CheckoutSnapshot next = checkout();
  clear();
  // A pattern that matches no bookmark succeeds without sending a move.
  ASSERT_TRUE(run(ll().move_bookmark("acme", "widgets", "nothing-*", vcs::Rev::change(next.change_id), false)));
  EXPECT_EQ(calls("BatchMoveBookmarks").size(), 0U);
  // The ? stands for the u and the * for the final a, so feature-a matches and main does not.
  ASSERT_TRUE(run(ll().move_bookmark("acme", "widgets", "feat?re-*", vcs::Rev::change(next.change_id), false)));
  EXPECT_EQ(calls("BatchMoveBookmarks").size(), 1U);
  EXPECT_EQ(checkout(), next);
  auto at_next = run(bookmarks_pointing_at(ll(), "acme", "widgets", next.change_id));
  ASSERT_TRUE(at_next) << at_next.error().to_string();
  // main is absent, which shows that the pattern moved feature-a only.
  EXPECT_EQ(*at_next, (std::vector<std::pair<std::string, vcs::CommitOid>>{{"feature-a", next.commit_id}}));
}

TEST_F(VcsServiceTest, DescribingTheCheckoutsChangeMovesItsCommitAndAnotherChangeLeavesItAlone) {
  const CheckoutSnapshot before = checkout();
  // With no revision given, the checkout's own change is described.
  ASSERT_TRUE(run(describe_change(ll(), "acme", "widgets", "described", std::nullopt)));
  const CheckoutSnapshot described = checkout();
  EXPECT_EQ(described.change_id, before.change_id);
  EXPECT_NE(described.commit_id, before.commit_id);
  EXPECT_GT(described.evolog_id, before.evolog_id);
  // The bookmark followed the rewrite on the service.
  auto at = run(bookmarks_pointing_at(ll(), "acme", "widgets", before.change_id));
  ASSERT_TRUE(at);
  EXPECT_EQ(*at, (std::vector<std::pair<std::string, vcs::CommitOid>>{{"main", described.commit_id}}));

  // Created through the fake's control interface rather than the layer, so the checkout stays
  // where it is.
  auto other = fake_->control("/changes/create", {{"org", "acme"}, {"repo", "widgets"}});
  ASSERT_TRUE(other) << other.error().to_string();
  const vcs::ChangeId other_id = *vcs::ChangeId::from_string((*other)["change_id"].get<std::string>());
  ASSERT_TRUE(run(describe_change(ll(), "acme", "widgets", "elsewhere", vcs::Rev::change(other_id))));
  // Compared with the snapshot taken after the first description, since that one had already moved
  // the commit.
  EXPECT_EQ(checkout(), described);
}

}  // namespace
}  // namespace nolu::core
