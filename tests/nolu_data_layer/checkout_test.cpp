// Root trees and checkout queries against the fake service over loopback.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "async_test_util.hpp"
#include "data_fixture.hpp"
#include "nolu/platform/log.hpp"
#include "nolu_data/empty_root.hpp"

namespace nolu::core {
namespace {

using platform::Task;

// The id git gives a tree with no entries, spelled out as hex so the expectation does not depend
// on kEmptyTreeOid.
constexpr const char* kEmptyTree = "4b825dc642cb6eb9a060e54bf8d69288fbee4904";

// The wrappers block on one data layer call and hand back its Result unopened, so a test can check
// failures too. fetch_root and working call static functions that take the client and need no
// loaded repository; root_tree and advance go through data_ and fail until a state is loaded.
class CheckoutQueries : public test::DataFakeTest {
 protected:
  // Goes through the client itself, so it adds a GetChange to the fake's log; a test that counts
  // calls has to clear the log afterwards.
  vcs::Change head_change() {
    auto got = run(vcs_->get_change(head_change_));
    EXPECT_TRUE(got);
    return got->change;
  }
  Result<vcs::TreeOid, DataError> fetch_root(vcs::CommitOid commit) {
    return run(NoluData::fetch_commit_root_tree(vcs_, "acme", "widgets", commit));
  }
  // The change is fixed to the head change and only the commit varies, so passing another commit
  // plays a checkout that differs from the change's current one.
  Result<WorkingCheckout, DataError> working(vcs::CommitOid commit) {
    return run(NoluData::working_checkout(vcs_, "acme", "widgets", head_change_, commit));
  }
  Result<vcs::TreeOid, DataError> root_tree() { return run(data_->resolve_root_tree("acme", "widgets")); }
  Result<bool, DataError> advance(vcs::ChangeId change, std::uint64_t evolog, vcs::CommitOid commit) {
    return run(data_->advance_checkout_commit("acme", "widgets", change, evolog, commit));
  }

  // No seeded commit has this id: GetCommit answers NOT_FOUND for it. Tests that make no call use
  // it just as an id different from head_commit_.
  static vcs::CommitOid other_commit() { return sdk::test::commit_from_hex("00112233445566778899aabbccddeeff00112233"); }

  // A data layer that has loaded nothing yet.
  void forget_state() {
    // The replacement knows no organisation, so acme has to be added again before a state can be
    // loaded or looked up.
    data_ = test::new_data(clock_);
    data_->add_org_sync("acme", *nolu_, MountedRepos::all(), {});
  }
};

TEST_F(CheckoutQueries, CommitRootTreeIsTheCommitsTreeFromOneGetCommit) {
  auto tree = fetch_root(head_commit_);
  ASSERT_TRUE(tree) << tree.error().to_string();
  EXPECT_EQ(tree->to_string(), repo_.tree_oid);
  EXPECT_EQ(count("GetCommit"), 1u);
}

TEST_F(CheckoutQueries, CommitWithoutTreeIdIsAnInternalError) {
  // The reply succeeds but lacks its tree id, so the error arises in the data layer and carries
  // the internal prefix instead of a client error's context.
  fault({{"method", "GetCommit"}, {"action", "omit_field"}, {"field", "commit.tree_oid"}});
  auto tree = fetch_root(head_commit_);
  ASSERT_FALSE(tree);
  // rfind with position 0 is a prefix test. The text is compared only up to "(at " because a
  // source location follows, which moves with edits.
  EXPECT_EQ(tree.error().to_string().rfind("internal nolu bug: commit has no tree OID (at ", 0), 0u)
      << tree.error().to_string();
  EXPECT_EQ(count("GetCommit"), 1u);
}

TEST_F(CheckoutQueries, UnknownCommitIsTheServiceErrorWithContext) {
  auto tree = fetch_root(other_commit());
  ASSERT_FALSE(tree);
  // get returns null when the error is of another kind, hence the assertion before the pointer is
  // used.
  const auto* sdk_error = tree.error().get<DataError::Sdk>();
  ASSERT_NE(sdk_error, nullptr) << tree.error().debug_string();
  EXPECT_EQ(sdk_error->context.op, "get_commit");
  EXPECT_EQ(sdk_error->context.resource, other_commit().to_string() + " in acme/widgets");
  ASSERT_NE(sdk_error->source.vcs(), nullptr);
  EXPECT_EQ(sdk_error->source.vcs()->code(), sdk::StatusCode::NOT_FOUND);
  EXPECT_EQ(tree.error().to_string().rfind("get_commit on " + other_commit().to_string() + " in acme/widgets: ", 0), 0u)
      << tree.error().to_string();
}

// The evolog id is taken only when the reply's current commit equals the commit asked for,
// otherwise it is 0. The root tree comes from the reply if it has one, even for another commit,
// and only without one from a GetCommit.
TEST_F(CheckoutQueries, WorkingCheckoutTakesEvologOnlyForTheSameCommitAndTreeFromReplyWhenItHasOne) {
  const vcs::Change change = head_change();
  // 0 is the expected value where the evolog id is not taken, so a change whose own id was 0 could
  // not tell the two outcomes apart.
  ASSERT_NE(change.evolog_id, 0u);
  struct Case {
    const char* name;
    const char* omit;         // field omitted from the GetChange reply, or none
    bool given_is_head;       // the commit asked for is the change's current one
    std::uint64_t evolog;     // expected
    std::size_t get_commits;  // expected GetCommit calls
    std::string tree;         // expected root tree
  };
  const std::vector<Case> cases = {
      {"same commit", nullptr, true, change.evolog_id, 0, repo_.tree_oid},
      {"other commit, reply tree used", nullptr, false, 0, 0, repo_.tree_oid},
      {"reply commit without tree", "change.current_commit.tree_oid", true, change.evolog_id, 1, repo_.tree_oid},
      {"reply without commit", "change.current_commit", true, 0, 1, repo_.tree_oid},
      {"no reply tree, other commit fetched", "change.current_commit", false, 0, 1, kEmptyTree},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Empties the call log, so the counts below belong to this row alone and leave out
    // head_change's own GetChange.
    clear();
    if (c.omit) fault({{"method", "GetChange"}, {"action", "omit_field"}, {"field", c.omit}});
    // A default-constructed id differs from head_commit_, which is all the "other commit" rows
    // need.
    const vcs::CommitOid given = c.given_is_head ? head_commit_ : vcs::CommitOid{};
    auto got = working(given);
    ASSERT_TRUE(got) << got.error().to_string();
    EXPECT_EQ(got->checkout, (CheckoutSnapshot{head_change_, c.evolog, given}));
    EXPECT_EQ(got->last_op_id, change.last_op_id);
    // In the last row the reply has no commit, so the given id is fetched and the fake answers
    // with the empty tree. In the row before it the head commit is fetched and gives the seeded
    // tree, yet the evolog id is still 0 because there was nothing to compare the commit with.
    EXPECT_EQ(got->root_tree_id.to_string(), c.tree);
    EXPECT_EQ(count("GetChange"), 1u);
    EXPECT_EQ(count("GetCommit"), c.get_commits);
    // The fallback must ask for the caller's commit, since a tree of any other commit would not
    // match the checkout returned.
    if (c.get_commits == 1) {
      EXPECT_EQ(calls("GetCommit")[0]["request"]["commit_oid"], given.to_string());
    }
  }
}

TEST_F(CheckoutQueries, WorkingCheckoutCarriesTheChangesConflictsAndLastOpId) {
  auto set = fake_->control("/changes/conflicts", {{"org", "acme"},
                                                   {"repo", "widgets"},
                                                   {"conflicts", {{{"path", "README.md"},
                                                                   {"adds", {"ours\n", "theirs\n"}},
                                                                   {"removes", {"base\n"}}}}}});
  ASSERT_TRUE(set) << set.error().to_string();
  // Setting the conflict rewrote the head change to a new commit, so head_commit_ is out of date
  // and the current commit is read again.
  auto reply = run(vcs_->get_change(head_change_));
  ASSERT_TRUE(reply);
  ASSERT_EQ(reply->conflicts.size(), 1u);
  ASSERT_TRUE(reply->change.current_commit_oid);

  auto got = working(*reply->change.current_commit_oid);
  ASSERT_TRUE(got) << got.error().to_string();
  EXPECT_EQ(got->conflicts, reply->conflicts);
  EXPECT_EQ(got->last_op_id, reply->change.last_op_id);
  // Holds because the commit passed in is the change's current one; with the old head_commit_ the
  // evolog id would be 0.
  EXPECT_EQ(got->checkout.evolog_id, reply->change.evolog_id);
}

TEST_F(CheckoutQueries, WorkingCheckoutReportsAFailedGetChangeWithContext) {
  fault({{"method", "GetChange"}, {"action", "fail"}, {"code", "NOT_FOUND"}, {"message", "no such change"}});
  auto got = working(head_commit_);
  ASSERT_FALSE(got);
  // The source text is taken from the error itself, so this pins only the context in front of it;
  // the next check makes sure the service's message survives.
  EXPECT_EQ(got.error().to_string(),
            "get_change on " + head_change_.to_string() + " in acme/widgets: " +
                got.error().get<DataError::Sdk>()->source.to_string());
  EXPECT_NE(got.error().to_string().find("no such change"), std::string::npos);
  // A failed GetChange ends the query; it does not fall back to fetching the commit.
  EXPECT_EQ(count("GetCommit"), 0u);
}

TEST_F(CheckoutQueries, RootTreeIsFetchedAfreshOnEveryCallInsideItsSpan) {
  load_head();
  for (int i = 0; i < 2; ++i) {
    auto tree = root_tree();
    ASSERT_TRUE(tree) << tree.error().to_string();
    EXPECT_EQ(tree->to_string(), repo_.tree_oid);
  }
  // Two calls for an unchanged checkout make two fetches: the resolved root tree is not kept
  // between calls.
  EXPECT_EQ(count("GetCommit"), 2u);

  // The client's failure event is logged inside our span.
  log::ScopedCapture capture;
  fault({{"method", "GetCommit"}, {"action", "fail"}, {"code", "NOT_FOUND"}});
  auto failed = root_tree();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().get<DataError::Sdk>()->context.op, "get_commit");
  bool in_span = false;
  for (const auto& event : capture->events()) {
    for (const auto& span : event.spans) {
      // One event inside the span is enough. The fields are compared as a vector, so their order,
      // org before repo, matters as well.
      if (span.name == "NoluData::resolve_root_tree" && span.target == kDataLogTarget &&
          span.fields == std::vector<log::Field>{{"org", "acme"}, {"repo", "widgets"}}) {
        in_span = true;
      }
    }
  }
  EXPECT_TRUE(in_span);
}

TEST_F(CheckoutQueries, RootTreeAtTheEmptyRootIsTheEmptyTreeWithoutACall) {
  // Change and commit are both default ids here, the state of a checkout at the empty root, which
  // is answered from a constant.
  load("widgets", RepoState{false, vcs::ChangeId{}, 0, vcs::CommitOid{}});
  auto tree = root_tree();
  ASSERT_TRUE(tree) << tree.error().to_string();
  EXPECT_EQ(*tree, kEmptyTreeOid);
  // An empty method name counts calls of every method, so this rules out any request at all.
  EXPECT_EQ(count(""), 0u);
}

TEST_F(CheckoutQueries, RootTreeHoldsTheStateReadLockOnlyForTheCopy) {
  load_head();
  auto entry = data_->repo_entry("acme", "widgets");
  ASSERT_TRUE(entry);
  // Armed before the task starts, or the call could be answered before the test gets to the lock.
  hold("GetCommit");
  auto pending = platform::spawn(data_->resolve_root_tree("acme", "widgets"));
  // Once the request has reached the fake, the commit has been copied out of the state, so the
  // read lock should already be free.
  wait_held("GetCommit");

  // A checkout switch gets the write lock while the fetch is in flight, and
  // does not change what the fetch asked for.
  {
    // try_write does not wait: it fails at once if the fetch still held the read lock.
    auto write = entry->state->try_write();
    ASSERT_TRUE(write);
    (*write)->commit_id = other_commit();
  }
  release_held();
  auto tree = platform::testing::join_blocking(std::move(pending));
  ASSERT_TRUE(tree && *tree);
  EXPECT_EQ((*tree)->to_string(), repo_.tree_oid);
  // The request carries the commit copied before the switch, so the answer belongs to the old
  // checkout.
  EXPECT_EQ(calls("GetCommit")[0]["request"]["commit_oid"], head_commit_.to_string());
}

TEST_F(CheckoutQueries, QueriesOnARepositoryWithoutStateFail) {
  const std::string prefix = test::internal_prefix("repo state not initialized");
  auto tree = root_tree();
  ASSERT_FALSE(tree);
  EXPECT_EQ(tree.error().to_string().rfind(prefix, 0), 0u);
  auto moved = advance(head_change_, 9, head_commit_);
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().to_string().rfind(prefix, 0), 0u);
  auto settled = run(data_->settle_evolog_entry("acme", "widgets", head_change_, 9, head_commit_));
  ASSERT_FALSE(settled);
  EXPECT_EQ(settled.error().to_string().rfind(prefix, 0), 0u);
  auto both = run(data_->repo_client_and_checkout("acme", "widgets"));
  ASSERT_FALSE(both);
  EXPECT_EQ(both.error().to_string().rfind(prefix, 0), 0u);
  // All four queries fail on the missing state before anything is sent.
  EXPECT_EQ(count(""), 0u);
}

TEST_F(CheckoutQueries, AdvanceMovesOnlyToANewerEvologOfTheSameChange) {
  vcs::ChangeId other_change = head_change_;
  // Flipping one bit gives a valid id of a different change.
  other_change.bytes[0] ^= 1;
  // Each entry through the advance, and through the settling that decides
  // without a transition: it answers whether the advance would move the
  // commit, stores nothing when it would, and otherwise what the advance
  // stores.
  struct Case {
    const char* name;
    vcs::ChangeId change;
    std::uint64_t evolog;
    vcs::CommitOid commit;
    bool replaced;
    std::uint64_t stored_evolog;
    vcs::CommitOid stored_commit;
    // The evolog id stored after settling alone. For evolog 6 with the same commit, settling
    // stores 6 and answers false, and the advance then finds 6 already stored and also answers
    // false. With a new commit settling answers true and leaves 5, and the advance stores 6
    // together with the commit.
    std::uint64_t settled_evolog;
  };
  const std::vector<Case> cases = {
      {"other change", other_change, 9, other_commit(), false, 5, head_commit_, 5},
      {"same evolog", head_change_, 5, other_commit(), false, 5, head_commit_, 5},
      {"older evolog", head_change_, 4, other_commit(), false, 5, head_commit_, 5},
      {"newer evolog, same commit", head_change_, 6, head_commit_, false, 6, head_commit_, 6},
      {"newer evolog, new commit", head_change_, 6, other_commit(), true, 6, other_commit(), 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row starts from evolog 5 at the head commit, in a data layer without the state the
    // previous row stored.
    forget_state();
    load("widgets", RepoState{false, head_change_, 5, head_commit_});
    auto settled = run(data_->settle_evolog_entry("acme", "widgets", c.change, c.evolog, c.commit));
    ASSERT_TRUE(settled);
    EXPECT_EQ(*settled, c.replaced);
    EXPECT_EQ(state(), (RepoState{false, head_change_, c.settled_evolog, head_commit_}));
    auto moved = advance(c.change, c.evolog, c.commit);
    ASSERT_TRUE(moved);
    // After an id-only settling the same entry is no longer newer.
    EXPECT_EQ(*moved, c.replaced);
    EXPECT_EQ(state(), (RepoState{false, head_change_, c.stored_evolog, c.stored_commit}));
  }
  EXPECT_EQ(count(""), 0u);
}

TEST_F(CheckoutQueries, ClientAndCheckoutComeFromTheLoadedEntryWithoutACall) {
  load("widgets", RepoState{true, head_change_, 3, head_commit_});
  auto both = run(data_->repo_client_and_checkout("acme", "widgets"));
  ASSERT_TRUE(both);
  EXPECT_EQ(both->first, vcs_);
  // The snapshot takes the change, evolog id and commit from the state; the leading flag of
  // RepoState has no place in it.
  EXPECT_EQ(both->second, (CheckoutSnapshot{head_change_, 3, head_commit_}));
  EXPECT_EQ(count(""), 0u);
}

}  // namespace
}  // namespace nolu::core
