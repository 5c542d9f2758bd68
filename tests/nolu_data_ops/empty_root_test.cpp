// Loading a repository at the empty root against the fake service.
#include "nolu_data/empty_root.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "ops_fixture.hpp"

namespace nolu::core {
namespace {

// Drives ensure_repo_state with an empty-root revision and checks the tables it changes:
// repository keys, loaded states and conflict maps. A repository that is already loaded keeps its
// state and answers with its own root tree. Otherwise the loader fetches the record over REST,
// registers the identity and files an empty state. The caller must first open a checkout
// transition for the same names and pass its guard in. The failures tested here leave no identity
// and no loaded state behind.
class EmptyRootLoad : public test::DataOpsTest {
 protected:
  Result<vcs::TreeOid, DataError> ensure(const CheckoutTransitionGuard& guard, std::string_view repo,
                                         const OrgClients* orgs = nullptr) {
    // run finishes the task before returning, so this local lives as long as the load needs it.
    const Rev rev = Rev::empty_root();
    return run(ensure_repo_state(orgs ? *orgs : orgs_, *keys_, *loaded_, conflicts_, guard, "acme", repo, rev));
  }

  // The blob id is a zero placeholder, because the tests only ask whether README.md has conflicts,
  // not which ones.
  static std::vector<sdk::ConflictInfo> one_conflict() {
    return {sdk::ConflictInfo{"README.md", {vcs::BlobOid{}}, {}}};
  }
};

TEST(EmptyTreeId, IsTheGitIdOfATreeWithoutEntries) {
  // Git derives a tree's id from its content alone, so every SHA-1 repository gives the empty tree
  // this id and it can be a constant.
  EXPECT_EQ(kEmptyTreeOid.to_string(), "4b825dc642cb6eb9a060e54bf8d69288fbee4904");
}

TEST_F(EmptyRootLoad, PublishesAnEmptyRootStateAfterOneRestRequest) {
  // Identity known and a stale conflict map filed under it, state not loaded.
  ASSERT_TRUE(keys_->register_repository_identity(ResolvedRepository{repo_.repo_id, "acme", std::string("widgets")}));
  conflicts_.replace_conflict_map(*keys_, "acme", "widgets", one_conflict());
  auto guard = transition("acme", "widgets");

  auto tree = ensure(guard, "widgets");
  ASSERT_TRUE(tree) << tree.error().to_string();
  EXPECT_EQ(*tree, kEmptyTreeOid);
  EXPECT_EQ(state(), (RepoState{false, vcs::ChangeId{}, 0, vcs::CommitOid{}}));
  // Publishing the new state must drop the old map, or README.md would still be reported as
  // conflicted in a tree without files.
  EXPECT_FALSE(conflicts_.get_conflict_oids(*keys_, "acme", "widgets", "README.md"));

  auto entry = loaded_->find(*keys_, "acme", "widgets");
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->client->repo_id(), repo_.repo_id);
  EXPECT_EQ(entry->client->last_op_id(), 0u);
  EXPECT_EQ(keys_->repository_key("acme", "widgets"), RepositoryRef::by_id(repo_.repo_id));

  // The record lookup is the only request; nothing goes over gRPC.
  auto log = calls("");
  // The identity was registered beforehand, yet the record is still requested once: a known id
  // does not count as a loaded repository.
  ASSERT_EQ(log.size(), 1u) << log.dump();
  EXPECT_EQ(log[0]["method"], "rest.GetRepo");
}

TEST_F(EmptyRootLoad, RegistersTheIdentityOfARepositoryKnownOnlyByName) {
  auto guard = transition("acme", "widgets");
  auto tree = ensure(guard, "widgets");
  ASSERT_TRUE(tree) << tree.error().to_string();
  // Nothing was registered up front, so this id can only have come from the fetched record.
  EXPECT_EQ(keys_->repository_id("acme", "widgets"), repo_.repo_id);
  EXPECT_EQ(loaded_->size(), 1u);
  EXPECT_EQ(state(), (RepoState{false, vcs::ChangeId{}, 0, vcs::CommitOid{}}));
}

TEST_F(EmptyRootLoad, AlreadyLoadedRepositoryAnswersItsRootTreeWithoutRestRequest) {
  load_head();
  auto guard = transition("acme", "widgets");
  auto tree = ensure(guard, "widgets");
  ASSERT_TRUE(tree) << tree.error().to_string();
  // The requested empty root does not override the loaded checkout: the answer is the seeded
  // commit's tree, not kEmptyTreeOid.
  EXPECT_EQ(tree->to_string(), repo_.tree_oid);
  EXPECT_EQ(count("rest.GetRepo"), 0u);
  EXPECT_EQ(state(), (RepoState{true, head_change_, 1, head_commit_}));
  EXPECT_EQ(loaded_->size(), 1u);
}

TEST_F(EmptyRootLoad, RepositoryLoadedThroughAnotherNameIsReusedUntouched) {
  // Only old-widgets is known at this point. The loader cannot tell that widgets is the same
  // repository until the record gives it the id.
  load("old-widgets", RepoState{true, head_change_, 1, head_commit_});
  conflicts_.replace_conflict_map(*keys_, "acme", "old-widgets", one_conflict());
  auto guard = transition("acme", "widgets");

  auto tree = ensure(guard, "widgets");
  ASSERT_TRUE(tree) << tree.error().to_string();
  EXPECT_EQ(tree->to_string(), repo_.tree_oid);
  // One request maps widgets to the id. The state filed under that id is then found, so the table
  // still holds one entry.
  EXPECT_EQ(count("rest.GetRepo"), 1u);
  EXPECT_EQ(keys_->repository_id("acme", "widgets"), repo_.repo_id);
  EXPECT_EQ(loaded_->size(), 1u);
  EXPECT_EQ(state("widgets"), (RepoState{true, head_change_, 1, head_commit_}));
  // The conflict map filed through the old name is visible through the new one and survives,
  // because no new state was published.
  EXPECT_TRUE(conflicts_.get_conflict_oids(*keys_, "acme", "widgets", "README.md"));
}

TEST_F(EmptyRootLoad, FailuresLoadNothing) {
  struct Case {
    const char* name;
    const char* repo;
    std::function<Result<vcs::TreeOid, DataError>()> act;
    std::string expected_prefix;
    std::size_t rest_calls;
  };
  // An organisation the transition can be opened for but the loader's
  // organisation map does not know.
  OrgClients ghost_orgs;
  // Only this local map knows ghost, while the loader is given orgs_. The second case captures it
  // by reference, so it has to outlive the loop.
  ghost_orgs.add_org_sync(*keys_, mounts_, "ghost", *nolu_, MountedRepos::all(), {});

  const std::vector<Case> cases = {
      {"transition of another repository", "other",
       [this] {
         // The guard covers acme/widgets while the load asks for acme/other. The mismatch is found
         // before any request, hence 0 REST calls.
         auto guard = transition("acme", "widgets");
         return ensure(guard, "other");
       },
       "internal nolu bug: checkout transition for acme/widgets cannot publish acme/other (at ", 0},
      {"organisation not configured", "widgets",
       [this, &ghost_orgs] {
         auto guard = run(lock_checkout_transition(ghost_orgs, *keys_, "ghost", "widgets"));
         EXPECT_TRUE(guard);
         const Rev rev = Rev::empty_root();
         return run(ensure_repo_state(orgs_, *keys_, *loaded_, conflicts_, *guard, "ghost", "widgets", rev));
       },
       "org 'ghost' not found", 0},
      {"record answered 404", "nope",
       [this] {
         // A transition can be opened for a name the service does not know. Only the record lookup
         // finds that out, hence 1 REST call.
         auto guard = transition("acme", "nope");
         return ensure(guard, "nope");
       },
       "repo 'acme/nope' not found", 1},
  };

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clear();
    // Fresh tables make the checks below speak for this case alone. The cases read keys_ and
    // loaded_ through this when act runs, so they pick up the new objects; a guard opened earlier
    // would belong to the old ones.
    keys_ = std::make_unique<RepoKeys>();
    loaded_ = std::make_unique<LoadedRepos>();
    auto tree = c.act();
    ASSERT_FALSE(tree);
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // test. The first message goes on with a source position that is not compared.
    EXPECT_EQ(tree.error().to_string().rfind(c.expected_prefix, 0), 0u) << tree.error().to_string();
    EXPECT_EQ(count("rest.GetRepo"), c.rest_calls);
    EXPECT_EQ(loaded_->size(), 0u);
    EXPECT_FALSE(keys_->repository_id("acme", c.repo));
  }
}

TEST_F(EmptyRootLoad, ServerErrorKeepsTheRestStatusInsideTheContext) {
  // The fault stays in place for repeated requests, so a retry cannot turn the failure into a
  // success.
  fault({{"method", "rest.GetRepo"}, {"action", "fail"}, {"http_status", 500}, {"count", 0}});
  auto guard = transition("acme", "widgets");
  auto tree = ensure(guard, "widgets");
  ASSERT_FALSE(tree);
  const auto* sdk_error = tree.error().get<DataError::Sdk>();
  ASSERT_NE(sdk_error, nullptr) << tree.error().debug_string();
  EXPECT_EQ(sdk_error->context.op, "vcs_channel");
  EXPECT_EQ(sdk_error->context.resource, "acme/widgets");
  // Unlike the 404 above, which becomes a plain not-found error, a 500 stays available as the
  // source beneath the operation and resource.
  ASSERT_NE(sdk_error->source.rest(), nullptr);
  EXPECT_EQ(sdk_error->source.rest()->status(), 500);
  // The number of attempts is left open, since the client may retry a server error.
  EXPECT_GE(count("rest.GetRepo"), 1u);
  EXPECT_EQ(loaded_->size(), 0u);
  // With no id registered, a later attempt starts again from the record lookup.
  EXPECT_FALSE(keys_->repository_id("acme", "widgets"));
}

}  // namespace
}  // namespace nolu::core
