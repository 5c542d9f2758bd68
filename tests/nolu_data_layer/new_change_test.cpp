// The change writer's gate and creating a change, against the fake service
// over loopback: the requests per revision, what a checked-out change
// leaves (state, watermark, conflicts, the held lock) and what each failure
// leaves.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "async_test_util.hpp"
#include "change_fixture.hpp"
#include "nolu_data/empty_root.hpp"

namespace nolu::core {
namespace {

using platform::Task;
using platform::testing::eventually;
using platform::testing::join_blocking;
using test::internal_prefix;
using test::starts_with;

class Writeable : public test::ChangeTest {};

TEST_F(Writeable, RefusesReadOnlyWithoutWaitingAndUnloadedWithTheEntryError) {
  load_head();
  // A writer taken before the repository became read-only is still held.
  auto held = run(data_->writeable("acme", "widgets"));
  ASSERT_TRUE(held) << held.error().to_string();
  data_->keys().set_repository_mode(repo_.repo_id, MountMode::ReadOnly);

  // `held` keeps the writer place until the test ends, so the read-only check has to come before
  // the wait for it; a gate that queued first would never return here.
  auto refused = run(data_->writeable("acme", "widgets"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), DataError(DataError::ReadOnly{}));
  EXPECT_EQ(refused.error().to_string(), "repo is read-only");

  auto unloaded = run(data_->writeable("acme", "gadgets"));
  ASSERT_FALSE(unloaded);
  EXPECT_TRUE(starts_with(unloaded.error().to_string(), internal_prefix("repo state not initialized")))
      << unloaded.error().to_string();
  EXPECT_TRUE(methods().empty());
}

TEST_F(Writeable, OneWriterPerRepositoryWhileReadersPassIt) {
  load_head();
  auto first = run(data_->writeable("acme", "widgets"));
  ASSERT_TRUE(first);
  // A reader passes the writer. (Once a second writer queues, the lock's
  // first-come order makes later readers wait behind it.)
  auto checkout = run(data_->current_checkout("acme", "widgets"));
  ASSERT_TRUE(checkout);
  EXPECT_EQ(checkout->change_id, head_change_);

  std::atomic<bool> second_in{false};
  auto second = platform::spawn([&]() -> Task<bool> {
    auto handle = co_await data_->writeable("acme", "widgets");
    second_in = true;
    co_return handle.has_value();
  });
  auto entry = data_->repo_entry("acme", "widgets");
  ASSERT_TRUE(entry);
  // Wait until the second writer is really in the queue. Without this, second_in could be false
  // merely because the task had not started yet.
  ASSERT_TRUE(eventually([&] { return entry->state->waiting() == 1; }));
  EXPECT_FALSE(second_in.load());

  { auto drop = std::move(*first); }
  // The block above destroyed the first handle, which is what lets the queued writer in; joining
  // before that would wait forever.
  auto joined = join_blocking(std::move(second));
  ASSERT_TRUE(joined && *joined);
}

TEST_F(Writeable, AtTheEmptyRootTheWriterCreatesTheFirstChangeOnTheRootCommit) {
  // The guard lives to the end of the test, so the steps below also show that neither writeable
  // nor lock_write waits for the repository's transition.
  auto guard = transition("acme", "widgets");
  auto opened = run(data_->open_repo(guard, "acme", "widgets", vcs::Rev::empty_root()));
  ASSERT_TRUE(opened) << opened.error().to_string();
  clear();

  auto handle = run(data_->writeable("acme", "widgets"));
  ASSERT_TRUE(handle) << handle.error().to_string();
  ASSERT_NE(handle->state(), nullptr);
  // The gate passes with a loaded state and no active change, and creates nothing itself; the one
  // CreateChange comes from lock_write, which consumes the handle.
  EXPECT_FALSE(handle->state()->has_active_change);
  auto writer = run(std::move(*handle).lock_write());
  ASSERT_TRUE(writer) << writer.error().to_string();
  EXPECT_EQ(methods(), std::vector<std::string>{"CreateChange"});
  EXPECT_EQ(calls("CreateChange")[0]["request"]["base_commit_oids"],
            nlohmann::json::array({vcs::CommitOid{}.to_string()}));
  EXPECT_TRUE(writer->state()->has_active_change);
  EXPECT_EQ(writer->state()->change_id, writer->change_id());
}

class NewChange : public test::ChangeTest {
 protected:
  // Asks for acme/widgets whatever guard_repo is, so another name there gives a transition that
  // does not match. The guard is a local and ends with the call; a lock still held afterwards
  // belongs to the returned outcome.
  Result<NewChangeOutcome, DataError> create(vcs::Rev rev, bool checkout, std::optional<std::string> message = "msg",
                                             const std::string& guard_repo = "widgets") {
    auto guard = transition("acme", guard_repo);
    return run(data_->new_change(guard, "acme", "widgets", std::move(message), std::move(rev), checkout));
  }

  // Loaded at the head with a stale conflict and a watermark above what
  // any created change carries.
  void arrange() {
    load_head();
    data_->replace_conflict_map("acme", "widgets", stale_conflict());
    vcs_->set_last_op_id(77);
    clear();
  }
  // What local() gives while nothing has changed since arrange(): the head at evolog 1, watermark
  // 77 and the stale conflict present. Change the two together, as the failure tests compare
  // against it.
  Local before() { return Local{RepoState{true, head_change_, 1, head_commit_}, 77, true}; }
};

TEST_F(NewChange, CheckedOutChangeIsInstalledWithTheLockHeldUntilTheResultIsDropped) {
  struct Case {
    const char* name;
    vcs::Rev rev;
    std::vector<std::string> methods;
    vcs::CommitOid base;
    std::string tree;
  };
  // A bookmark and a change reach the same head commit through different lookups. The empty root
  // needs no lookup: its base is the default commit id and its tree the empty one.
  const std::vector<Case> cases = {
      {"bookmark", vcs::Rev::bookmark("main"), {"ResolveRef", "CreateChange"}, head_commit_, repo_.tree_oid},
      {"change", vcs::Rev::change(head_change_), {"GetChange", "CreateChange"}, head_commit_, repo_.tree_oid},
      {"empty root", vcs::Rev::empty_root(), {"CreateChange"}, vcs::CommitOid{}, kEmptyTreeOid.to_string()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each round installs its created change, so the next must drop that state and load the head
    // again before it can compare.
    forget_state();
    arrange();

    auto outcome = create(c.rev, true);
    ASSERT_TRUE(outcome) << outcome.error().to_string();
    auto* result = std::get_if<CheckoutTransitionResult>(&*outcome);
    ASSERT_NE(result, nullptr);
    EXPECT_EQ(methods(), c.methods);
    const auto request = calls("CreateChange")[0]["request"];
    EXPECT_EQ(request["base_commit_oids"], nlohmann::json::array({c.base.to_string()}));
    EXPECT_EQ(request["message"], "msg");

    const vcs::Change created = change_record(result->change_id);
    ASSERT_TRUE(created.current_commit_oid);
    // Taken by value before the result is moved away: the local() comparison after the drop reads
    // only `expected` and `created`.
    const CheckoutSnapshot expected{result->change_id, created.evolog_id, *created.current_commit_oid};
    EXPECT_NE(result->change_id, head_change_);
    EXPECT_EQ(result->checkout, expected);
    EXPECT_EQ(result->root_tree_id.to_string(), c.tree);
    EXPECT_EQ(result->client->repo_id(), repo_.repo_id);
    EXPECT_TRUE(write_locked());

    { auto drop = std::move(*result); }
    // The watermark is the created change's, lower than before; the stale
    // conflict is gone.
    EXPECT_EQ(local(), (Local{RepoState{true, expected.change_id, expected.evolog_id, expected.commit_id},
                              created.last_op_id, false}));
    // Checks that the watermark was set, not raised to a maximum: a maximum would have kept 77.
    EXPECT_LT(created.last_op_id, 77u);
  }
}

TEST_F(NewChange, CreatedOnlyLeavesEverythingLocalAsItWasAndAsksNothingMore) {
  conflict_head();  // the created change inherits the conflict, and is not re-read
  arrange();
  // With no message the request must leave the field out altogether, which is checked below, and
  // not send an empty one.
  auto outcome = create(vcs::Rev::bookmark("main"), false, std::nullopt);
  ASSERT_TRUE(outcome) << outcome.error().to_string();
  const auto* created = std::get_if<CreatedChange>(&*outcome);
  ASSERT_NE(created, nullptr);
  // The reply itself says that the change is conflicted. A created-only call passes that on, where
  // a checkout would send a GetChange for the conflicts.
  EXPECT_TRUE(created->parts.conflicted);
  EXPECT_NE(created->parts.change_id, head_change_);
  EXPECT_EQ(methods(), (std::vector<std::string>{"ResolveRef", "CreateChange"}));
  EXPECT_FALSE(calls("CreateChange")[0]["request"].contains("message"));
  EXPECT_EQ(local(), before());
  EXPECT_TRUE(lock_free());
}

TEST_F(NewChange, ConflictedChangeIsReadAgainForItsConflicts) {
  conflict_head();
  arrange();
  auto outcome = create(vcs::Rev::change(head_change_), true);
  ASSERT_TRUE(outcome) << outcome.error().to_string();
  auto& result = std::get<CheckoutTransitionResult>(*outcome);
  EXPECT_EQ(methods(), (std::vector<std::string>{"GetChange", "CreateChange", "GetChange"}));
  // Index 0 is the lookup of the revision; index 1 is the second read, and must name the created
  // change rather than the head.
  EXPECT_EQ(calls("GetChange")[1]["request"]["change_id"], result.change_id.to_string());
  { auto drop = std::move(result); }
  const auto conflict = data_->get_conflict_oids("acme", "widgets", "README.md");
  ASSERT_TRUE(conflict);
  EXPECT_EQ(conflict->adds.size(), 2u);
  EXPECT_EQ(conflict->removes.size(), 1u);
  EXPECT_FALSE(data_->get_conflict_oids("acme", "widgets", "src/main.c"));
}

TEST_F(NewChange, ReplyWithoutItsCommitRecordFetchesTheRootTree) {
  arrange();
  // The root tree normally comes with the reply's commit record, so taking that away costs one
  // GetCommit and the checkout still succeeds.
  fault({{"method", "CreateChange"}, {"action", "omit_field"}, {"field", "change.current_commit"}});
  auto outcome = create(vcs::Rev::bookmark("main"), true);
  ASSERT_TRUE(outcome) << outcome.error().to_string();
  EXPECT_EQ(methods(), (std::vector<std::string>{"ResolveRef", "CreateChange", "GetCommit"}));
  EXPECT_EQ(std::get<CheckoutTransitionResult>(*outcome).root_tree_id.to_string(), repo_.tree_oid);
}

TEST_F(NewChange, FailuresLeaveStateWatermarkConflictsAndLockAsTheyWere) {
  const std::string on_main = "Bookmark(\"main\")";
  using Case = test::FailureCase<vcs::Rev>;
  // The last column lists the requests sent before the failure, so it tells how far each case
  // gets: none for the first two, one for the unknown bookmark, and up to three when the change
  // has been created but its tree or conflicts cannot be had.
  const std::vector<Case> cases = {
      {"transition of another repository", [] {}, vcs::Rev::bookmark("main"), "gadgets", test::expect_foreign_transition, {}},
      {"read-only", [&] { data_->keys().set_repository_mode(repo_.repo_id, MountMode::ReadOnly); },
       vcs::Rev::bookmark("main"),
       "widgets", [](const DataError& e) { EXPECT_EQ(e.to_string(), "repo is read-only"); }, {}},
      {"unknown bookmark", [] {}, vcs::Rev::bookmark("nope"), "widgets",
       [](const DataError& e) { test::expect_sdk(e, "create_from_rev", "Bookmark(\"nope\")"); }, {"ResolveRef"}},
      {"creation refused",
       [&] { fault({{"method", "CreateChange"}, {"action", "fail"}, {"code", "PERMISSION_DENIED"}}); },
       vcs::Rev::bookmark("main"), "widgets", [&](const DataError& e) { test::expect_sdk(e, "create_from_rev", on_main); },
       {"ResolveRef", "CreateChange"}},
      {"created change without id",
       [&] { fault({{"method", "CreateChange"}, {"action", "omit_field"}, {"field", "change.id"}}); },
       vcs::Rev::bookmark("main"), "widgets",
       [](const DataError& e) { EXPECT_TRUE(starts_with(e.to_string(), internal_prefix("change has no id"))); },
       {"ResolveRef", "CreateChange"}},
      {"commit without tree",
       [&] {
         // Both are needed: the first takes the tree from the creation reply and forces a
         // GetCommit, the second takes it from that answer too. The first alone ends in a
         // checkout.
         fault({{"method", "CreateChange"}, {"action", "omit_field"}, {"field", "change.current_commit"}});
         fault({{"method", "GetCommit"}, {"action", "omit_field"}, {"field", "commit.tree_oid"}});
       },
       vcs::Rev::bookmark("main"), "widgets",
       [](const DataError& e) { EXPECT_TRUE(starts_with(e.to_string(), internal_prefix("commit has no tree OID"))); },
       {"ResolveRef", "CreateChange", "GetCommit"}},
      // Last: the conflict stays in the fake's head for the rest of the test.
      {"conflicted change not re-read",
       [&] {
         conflict_head();
         // The target is a bookmark, so the only GetChange is the second read. With a change as
         // target this would already fail the lookup of the revision.
         fault({{"method", "GetChange"}, {"action", "fail"}, {"code", "PERMISSION_DENIED"}});
       },
       vcs::Rev::bookmark("main"), "widgets",
       [](const DataError& e) {
         const auto* sdk_error = e.get<DataError::Sdk>();
         ASSERT_NE(sdk_error, nullptr) << e.debug_string();
         EXPECT_EQ(sdk_error->context.op, "get_change");
         // A failed call gives the test no id for the created change, so only the shape is
         // checked: 32 characters and then the 16 of the suffix, 48 in all.
         EXPECT_EQ(sdk_error->context.resource.size(), 32u + std::string(" in acme/widgets").size());
         EXPECT_TRUE(sdk_error->context.resource.ends_with(" in acme/widgets"));
       },
       {"ResolveRef", "CreateChange", "GetChange"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    forget_state();
    arrange();
    // Comes after the loading so that no part of the setup can use up a fault meant for the
    // creation.
    c.arrange();

    auto outcome = create(c.target, true, "msg", c.guard_repo);
    ASSERT_FALSE(outcome) << nlohmann::json(methods()).dump();
    c.check(outcome.error());
    EXPECT_EQ(methods(), c.methods);
    EXPECT_EQ(local(), before());
    EXPECT_TRUE(lock_free());
  }
}

TEST_F(NewChange, UnloadedRepositoryFailsWithTheEntryErrorBeforeAnyCall) {
  // arrange() is not called, so there is no entry. Not even ResolveRef may go out: the entry is
  // checked before the revision is looked up.
  auto outcome = create(vcs::Rev::bookmark("main"), true);
  ASSERT_FALSE(outcome);
  EXPECT_TRUE(starts_with(outcome.error().to_string(), internal_prefix("repo state not initialized")));
  EXPECT_TRUE(methods().empty());
}

TEST_F(NewChange, PublishingWithoutTheStateLockIsRefusedBeforeAnyCall) {
  arrange();
  CheckoutParts parts{head_change_, 1, head_commit_, std::nullopt, true};
  // Nothing is given where the lock belongs. The parts are conflicted and have no tree, so reading
  // their metadata would need a request; the empty list below shows that the refusal comes first.
  auto published = run(data_->publish_created_checkout("acme", "widgets", PreparedCreatedChange{parts, 5, {}, vcs_}));
  ASSERT_FALSE(published);
  EXPECT_TRUE(starts_with(published.error().to_string(), "internal nolu bug: created change published without"))
      << published.error().to_string();
  EXPECT_TRUE(methods().empty());
  EXPECT_EQ(local(), before());
}

TEST_F(NewChange, MetadataOfAConflictedChangeComesFromTheReadAgainRecord) {
  const nlohmann::json summary = conflict_head();
  clear();
  // Parts as a creation reply could give them: stale evolog id and
  // watermark, no tree.
  CheckoutParts parts{head_change_, 0, vcs::CommitOid{}, std::nullopt, true};
  auto metadata = run(NoluData::created_checkout_metadata(vcs_, "acme", "widgets", parts, 3));
  ASSERT_TRUE(metadata) << metadata.error().to_string();
  EXPECT_EQ(metadata->change_id, head_change_);
  EXPECT_EQ(metadata->commit_id.to_string(), summary["commit_oid"]);
  EXPECT_EQ(metadata->evolog_id, summary["evolog_id"].get<std::uint64_t>());
  EXPECT_EQ(metadata->last_op_id, summary["last_op_id"].get<std::uint64_t>());
  EXPECT_EQ(metadata->root_tree_id.to_string(), repo_.tree_oid);
  ASSERT_EQ(metadata->conflicts.size(), 1u);
  EXPECT_EQ(metadata->conflicts[0].path, "README.md");
  EXPECT_EQ(methods(), std::vector<std::string>{"GetChange"});

  // Not conflicted: the given parts, no call.
  clear();
  parts.conflicted = false;
  // A tree must be given as well, or a GetCommit would be needed. Being present is what counts,
  // even with the default id.
  parts.tree_id = vcs::TreeOid{};
  auto given = run(NoluData::created_checkout_metadata(vcs_, "acme", "widgets", parts, 3));
  ASSERT_TRUE(given);
  EXPECT_EQ(*given, (CreatedCheckoutMetadata{{}, head_change_, 0, vcs::CommitOid{}, vcs::TreeOid{}, 3}));
  EXPECT_TRUE(methods().empty());
}

}  // namespace
}  // namespace nolu::core
