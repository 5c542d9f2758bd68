// Loading a repository at the empty root against the fake service.
#include "nolu_data/empty_root.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "async_test_util.hpp"
#include "data_fixture.hpp"

namespace nolu::core {
namespace {

// Runs ensure_repo_state under a checkout transition and checks the tree it returns, the requests
// it made, and which identity, state and conflicts are filed afterwards. An unloaded repository is
// looked up over REST and its id registered before the state is published, while one already
// loaded under that id is reused as it is. The conflict from one_conflict() serves as a marker: it
// disappears when a load goes on to publish and survives when an existing state is reused.
class EmptyRootLoad : public test::DataFakeTest {
 protected:
  Result<vcs::TreeOid, DataError> ensure(const CheckoutTransitionGuard& guard, const std::string& repo) {
    return run(data_->ensure_repo_state(guard, "acme", repo, vcs::Rev::empty_root()));
  }

  static std::vector<sdk::ConflictInfo> one_conflict() {
    return {sdk::ConflictInfo{"README.md", {vcs::BlobOid{}}, {}}};
  }
};

// This is the SHA-1 of a tree object with zero length, so it is the same in every repository that
// uses SHA-1 ids.
TEST(EmptyTreeId, IsTheGitIdOfATreeWithoutEntries) {
  EXPECT_EQ(kEmptyTreeOid.to_string(), "4b825dc642cb6eb9a060e54bf8d69288fbee4904");
}

TEST_F(EmptyRootLoad, PublishesAnEmptyRootStateAfterOneRestRequest) {
  // Identity known and a stale conflict map filed under it, state not loaded.
  ASSERT_TRUE(data_->keys().register_repository_identity(
      ResolvedRepository{repo_.repo_id, "acme", std::string("widgets")}));
  data_->replace_conflict_map("acme", "widgets", one_conflict());
  auto guard = transition("acme", "widgets");

  auto tree = ensure(guard, "widgets");
  ASSERT_TRUE(tree) << tree.error().to_string();
  EXPECT_EQ(*tree, kEmptyTreeOid);
  EXPECT_EQ(state(), (RepoState{false, vcs::ChangeId{}, 0, vcs::CommitOid{}}));
  // Publishing a fresh state also discards conflicts filed earlier under the same identity.
  EXPECT_FALSE(data_->get_conflict_oids("acme", "widgets", "README.md"));

  auto entry = data_->repo_entry("acme", "widgets");
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->client->repo_id(), repo_.repo_id);
  // No operation has been seen yet, so the new client's watermark starts at 0.
  EXPECT_EQ(entry->client->last_op_id(), 0u);
  EXPECT_EQ(data_->keys().repository_key("acme", "widgets"), RepositoryRef::by_id(repo_.repo_id));

  // The record lookup is the only request; nothing goes over gRPC.
  auto log = calls("");
  ASSERT_EQ(log.size(), 1u) << log.dump();
  EXPECT_EQ(log[0]["method"], "rest.GetRepo");
}

// Unlike the test above, no identity is registered beforehand, so the id has to come from the
// repository record.
TEST_F(EmptyRootLoad, RegistersTheIdentityOfARepositoryKnownOnlyByName) {
  auto guard = transition("acme", "widgets");
  auto tree = ensure(guard, "widgets");
  ASSERT_TRUE(tree) << tree.error().to_string();
  EXPECT_EQ(data_->keys().repository_id("acme", "widgets"), repo_.repo_id);
  EXPECT_EQ(loaded(), 1u);
  EXPECT_EQ(state(), (RepoState{false, vcs::ChangeId{}, 0, vcs::CommitOid{}}));
}

// The requested empty root is not applied to a loaded repository: the answer is the tree of the
// head it already has, and the state stays on that head.
TEST_F(EmptyRootLoad, AlreadyLoadedRepositoryAnswersItsRootTreeWithoutRestRequest) {
  load_head();
  auto guard = transition("acme", "widgets");
  auto tree = ensure(guard, "widgets");
  ASSERT_TRUE(tree) << tree.error().to_string();
  EXPECT_EQ(tree->to_string(), repo_.tree_oid);
  EXPECT_EQ(count("rest.GetRepo"), 0u);
  EXPECT_EQ(state(), (RepoState{true, head_change_, 1, head_commit_}));
  EXPECT_EQ(loaded(), 1u);
}

TEST_F(EmptyRootLoad, RepositoryLoadedThroughAnotherNameIsReusedUntouched) {
  // Same repository id under another name, as after a rename. The new name has no identity yet, so
  // one REST lookup is needed to find out that the repository is already loaded.
  load("old-widgets", RepoState{true, head_change_, 1, head_commit_});
  data_->replace_conflict_map("acme", "old-widgets", one_conflict());
  auto guard = transition("acme", "widgets");

  auto tree = ensure(guard, "widgets");
  ASSERT_TRUE(tree) << tree.error().to_string();
  EXPECT_EQ(tree->to_string(), repo_.tree_oid);
  EXPECT_EQ(count("rest.GetRepo"), 1u);
  EXPECT_EQ(data_->keys().repository_id("acme", "widgets"), repo_.repo_id);
  EXPECT_EQ(loaded(), 1u);
  EXPECT_EQ(state("widgets"), (RepoState{true, head_change_, 1, head_commit_}));
  // Filed under the old name and read under the new one: both names lead to the same id, and reuse
  // leaves the conflicts alone.
  EXPECT_TRUE(data_->get_conflict_oids("acme", "widgets", "README.md"));
}

TEST_F(EmptyRootLoad, FailuresLoadNothing) {
  struct Case {
    const char* name;
    const char* guard_repo;  // the transition's repository
    const char* repo;        // the one loaded
    std::string expected_prefix;
    std::size_t rest_calls;
  };
  // The foreign transition is refused before any lookup, hence 0 REST calls, while the unknown
  // repository costs the one call that answers 404.
  const std::vector<Case> cases = {
      {"transition of another repository", "widgets", "other",
       test::internal_prefix("checkout transition for acme/widgets cannot publish acme/other"), 0},
      {"record answered 404", "nope", "nope", "repo 'acme/nope' not found", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clear();
    auto guard = transition("acme", c.guard_repo);
    auto tree = ensure(guard, c.repo);
    ASSERT_FALSE(tree);
    EXPECT_TRUE(test::starts_with(tree.error().to_string(), c.expected_prefix)) << tree.error().to_string();
    EXPECT_EQ(count("rest.GetRepo"), c.rest_calls);
    EXPECT_EQ(loaded(), 0u);
    // A failed load must not leave an identity behind, or the name would look known without a
    // state.
    EXPECT_FALSE(data_->keys().repository_id("acme", c.repo));
  }
}

TEST_F(EmptyRootLoad, ServerErrorKeepsTheRestStatusInsideTheContext) {
  fault({{"method", "rest.GetRepo"}, {"action", "fail"}, {"http_status", 500}, {"count", 0}});
  auto guard = transition("acme", "widgets");
  auto tree = ensure(guard, "widgets");
  ASSERT_FALSE(tree);
  const auto* sdk_error = tree.error().get<DataError::Sdk>();
  ASSERT_NE(sdk_error, nullptr) << tree.error().debug_string();
  EXPECT_EQ(sdk_error->context.op, "vcs_channel");
  EXPECT_EQ(sdk_error->context.resource, "acme/widgets");
  ASSERT_NE(sdk_error->source.rest(), nullptr);
  EXPECT_EQ(sdk_error->source.rest()->status(), 500);
  // Only a lower bound, since the client may retry a failing request and the fault answers every
  // attempt.
  EXPECT_GE(count("rest.GetRepo"), 1u);
  EXPECT_EQ(loaded(), 0u);
  EXPECT_FALSE(data_->keys().repository_id("acme", "widgets"));
}

TEST_F(EmptyRootLoad, StateAppearingBeforePublicationIsAnInvariantBreakThatKeepsTheIdentity) {
  // The only request after the registration is the revision's resolution;
  // a bookmark makes it a call the fake can hold while a state appears.
  hold("ResolveRef");
  auto guard = transition("acme", "widgets");
  auto loading = platform::spawn(data_->ensure_repo_state(guard, "acme", "widgets", vcs::Rev::bookmark("main")));
  // The state must be added only once the load is parked here. Any earlier, and the load could
  // find it and take the reuse path instead of reaching publication.
  wait_held("ResolveRef");
  ASSERT_EQ(data_->keys().repository_id("acme", "widgets"), repo_.repo_id);
  data_->replace_conflict_map("acme", "widgets", one_conflict());
  const RepoState intruder{true, head_change_, 1, head_commit_};
  ASSERT_TRUE(NoluDataTestAccess::insert_state(*data_, repo_.repo_id, vcs_, intruder));
  release_held();

  auto tree = platform::testing::join_blocking(std::move(loading));
  // The outer result belongs to the join and the inner one to the load: the task has to finish
  // normally and report the failure as its value.
  ASSERT_TRUE(tree);
  ASSERT_FALSE(*tree);
  EXPECT_TRUE(test::starts_with(tree->error().to_string(),
                                test::internal_prefix("repo state appeared while transition lock was held")))
      << tree->error().to_string();
  EXPECT_EQ(data_->keys().repository_id("acme", "widgets"), repo_.repo_id);
  // The conflicts are gone although publication failed, so they are cleared before the state is
  // inserted.
  EXPECT_FALSE(data_->get_conflict_oids("acme", "widgets", "README.md"));
  // The state that got there first is kept and not overwritten.
  EXPECT_EQ(state(), intruder);
  EXPECT_EQ(loaded(), 1u);
}

}  // namespace
}  // namespace nolu::core
