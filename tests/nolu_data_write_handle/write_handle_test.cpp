// The write handle against the fake service: one writer per repository,
// creating the active change, creating and describing changes, and what a
// cancelled operation leaves behind.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <thread>

#include "async_test_util.hpp"
#include "nolu/platform/runtime.hpp"
#include "writer_fixture.hpp"

namespace nolu::core::test {
namespace {

using platform::Task;
using sdk::StatusCode;
using sdk::test::bytes;
using platform::testing::eventually;

TEST_F(WriterTest, LockWriteCreatesTheActiveChangeOnlyWhenThereIsNone) {
  // Active change: nothing is sent.
  {
    // The inner scope ends the guard before set_state below, whose try_write fails while anyone
    // still holds the lock.
    WriteGuard guard = lock_write();
    EXPECT_EQ(guard.change_id(), head_change_);
  }
  EXPECT_EQ(calls("CreateChange").size(), 0u);

  // No active change (as after loading the empty root on the head commit).
  set_state(RepoState{false, vcs::ChangeId{}, 0, head_commit_});
  // Had lock_write kept the larger of the two watermarks, the client would still hold 77 and the
  // comparison further down would fail.
  vcs_->set_last_op_id(77);
  vcs::ChangeId created{};
  {
    WriteGuard guard = lock_write();
    created = guard.change_id();
    EXPECT_NE(created, head_change_);
    EXPECT_NE(guard.state(), nullptr);
  }
  const auto creates = calls("CreateChange");
  ASSERT_EQ(creates.size(), 1u);
  EXPECT_EQ(creates[0]["request"]["base_commit_oids"], nlohmann::json::array({head_commit_.to_string()}));
  EXPECT_FALSE(creates[0]["request"].contains("message"));
  auto change = run(vcs_->get_change(created));
  ASSERT_TRUE(change);
  // lock_write itself publishes the new change, before any file operation: the guard is already
  // gone here and wrote nothing.
  EXPECT_EQ(state(), (RepoState{true, created, change->change.evolog_id, *change->change.current_commit_oid}));
  // The watermark is the new change's, even though that is lower.
  EXPECT_EQ(vcs_->last_op_id(), change->change.last_op_id);

  // A later writer finds it active and writes into it.
  clear();
  WriteGuard next = lock_write();
  EXPECT_EQ(next.change_id(), created);
  EXPECT_EQ(calls("CreateChange").size(), 0u);
  auto update = run(next.create_file("new.txt", bytes("n"), false));
  ASSERT_TRUE(update) << update.error().to_string();
  EXPECT_EQ(apply_messages()[0]["change_id"], created.to_string());
}

// The reply arrives without its change, which must surface as an INTERNAL error in the
// create_from_commit context and leave RepoState with no active change.
TEST_F(WriterTest, FailedCreationOfTheActiveChangeLeavesNoChangeAndFreesTheLock) {
  const RepoState empty{false, vcs::ChangeId{}, 0, head_commit_};
  set_state(empty);
  fault({{"method", "CreateChange"}, {"action", "omit_field"}, {"field", "change"}});
  auto guard = run(handle().lock_write());
  ASSERT_FALSE(guard);
  expect_context(guard.error(), "create_from_commit", head_commit_.to_string(), StatusCode::INTERNAL);
  EXPECT_NE(guard.error().to_string().find("server returned empty change"), std::string::npos);
  EXPECT_EQ(state(), empty);
  // No guard came back to release anything, so the lock must already be free once the call's
  // temporaries are gone.
  EXPECT_TRUE(lock_free());
}

// A handle owns the lock's upgradable read from its creation on. That mode admits plain readers
// but no second upgradable one, which is what serializes writers.
TEST_F(WriterTest, OneWriterAtATimeWhilePlainReadersProceed) {
  std::optional<WriteHandle> first = handle();
  EXPECT_TRUE(lock_->try_read().has_value()) << "readers pass a writer";
  auto second = platform::spawn(WriteHandle::create(vcs_, lock_));
  // Waits until the second create is queued, so the reset below is shown to wake a waiting writer
  // and not merely to precede a late one.
  ASSERT_TRUE(eventually([&] { return lock_->waiting() == 1; }));
  first.reset();
  auto joined = platform::testing::join_blocking(std::move(second));
  ASSERT_TRUE(joined);
  EXPECT_NE(joined->state(), nullptr);
  EXPECT_FALSE(lock_->try_upgradable_read().has_value());
}

// Cancelled while upgrading after its snapshot: the read is given up, the
// service holds the operation and its snapshot, RepoState still names the
// old commit, and the guard refuses to write outside the lock.
TEST_F(WriterTest, OperationCancelledWhileUpgradingLeavesStateAndSendsNothingMore) {
  WriteGuard guard = lock_write();
  const RepoState before = state();
  auto reader = lock_->try_read();  // holds the upgrade off
  ASSERT_TRUE(reader);
  // The task borrows guard by reference, so it must be joined before guard leaves scope, and the
  // test leaves guard alone until then.
  auto task = platform::spawn([&guard]() -> Task<Result<SnapshotTreeUpdate, DataError>> {
    co_return co_await guard.create_file("c.txt", bytes("c"), false);
  });
  // A pending upgrade means the apply and the snapshot have been answered and only the RepoState
  // update is left. Cancelling earlier could stop the task before the one SnapshotChange counted
  // below.
  ASSERT_TRUE(eventually([&] { return lock_->upgrade_pending(); }));
  task.cancel();
  auto joined = platform::testing::join_blocking(std::move(task));
  ASSERT_FALSE(joined);
  EXPECT_TRUE(joined.error().is_cancelled());
  // Released so that lock_free at the end measures only what the cancelled guard left behind.
  reader.reset();

  EXPECT_EQ(state(), before);
  // A null state marks a guard that has lost its read. The object lives until the end of the test
  // but no longer holds the lock.
  EXPECT_EQ(guard.state(), nullptr);
  EXPECT_EQ(calls("SnapshotChange").size(), 1u);
  EXPECT_EQ(live_file("c.txt")["content"], "c");

  clear();
  auto refused = run(guard.modify_file("c.txt", bytes("d")));
  ASSERT_FALSE(refused);
  expect_internal(refused.error(), "guard missing");
  auto no_snapshot = run(guard.snapshot_and_advance());
  ASSERT_FALSE(no_snapshot);
  expect_internal(no_snapshot.error(), "guard missing during snapshot");
  EXPECT_TRUE(calls("ApplyOps").empty());
  EXPECT_TRUE(calls("SnapshotChange").empty());
  // The lock is free for the next writer.
  EXPECT_TRUE(lock_free());
}

// new_change only prepares: the result carries the new change's parts and watermark and owns the
// write lock, while RepoState keeps its old value. Dropping the result unpublished, as the scope
// below does, frees the lock and changes no state.
TEST_F(WriterTest, NewChangeKeepsTheWriteLockUntilPublishedOrDropped) {
  const RepoState before = state();
  {
    auto prepared = run(handle().new_change(vcs::Rev::bookmark("main"), std::string("next")));
    ASSERT_TRUE(prepared) << prepared.error().to_string();
    EXPECT_FALSE(lock_->try_read().has_value()) << "readers wait for the publication";
    auto change = run(vcs_->get_change(prepared->parts.change_id));
    ASSERT_TRUE(change);
    EXPECT_EQ(prepared->parts.commit_id, *change->change.current_commit_oid);
    EXPECT_EQ(prepared->last_op_id, change->change.last_op_id);
    EXPECT_EQ(change->change.current_commit->message, "next");
    EXPECT_EQ(prepared->client, vcs_);
    EXPECT_EQ(prepared->state->commit_id, before.commit_id) << "installing is the publisher's";
  }
  EXPECT_EQ(state(), before);
  EXPECT_TRUE(lock_free());

  auto from_commit = run(handle().new_change_from_commit(head_commit_, std::nullopt));
  ASSERT_TRUE(from_commit) << from_commit.error().to_string();
  const auto creates = calls("CreateChange");
  ASSERT_FALSE(creates.empty());
  // The log was not cleared after the bookmark call above, so the newest entry is the one to
  // inspect.
  EXPECT_EQ(creates.back()["request"]["base_commit_oids"], nlohmann::json::array({head_commit_.to_string()}));
}

// Covers both ways to name a base. The second handle can only be created if the first failure let
// go of the lock; otherwise its create would keep waiting.
TEST_F(WriterTest, FailedNewChangeReleasesTheLock) {
  auto prepared = run(handle().new_change(vcs::Rev::bookmark("nope"), std::nullopt));
  ASSERT_FALSE(prepared);
  expect_context(prepared.error(), "create_from_rev", "Bookmark(\"nope\")", StatusCode::NOT_FOUND);

  vcs::CommitOid unknown{};
  unknown.value.fill(0x42);
  auto from_commit = run(handle().new_change_from_commit(unknown, std::nullopt));
  ASSERT_FALSE(from_commit);
  expect_context(from_commit.error(), "create_from_commit", unknown.to_string(), StatusCode::NOT_FOUND);
  EXPECT_TRUE(lock_free());
}

TEST_F(WriterTest, DescribeChangeMovesStateOnlyForTheActiveChange) {
  // Seeds a second change under its own bookmark, so that a description can be aimed at a change
  // RepoState does not name.
  auto other = control("/seed", {{"files", {{"o.txt", "o"}}}, {"bookmark", "other"}});
  const auto other_change = *vcs::ChangeId::from_string(other["change_id"].get<std::string>());

  // Another change: RepoState untouched.
  const RepoState before = state();
  auto described = run(handle().describe_change(vcs::Rev::bookmark("other"), "about other"));
  ASSERT_TRUE(described) << described.error().to_string();
  auto changed = run(vcs_->get_change(other_change));
  ASSERT_TRUE(changed);
  EXPECT_EQ(*described, *changed->change.current_commit_oid);
  EXPECT_EQ(state(), before);
  EXPECT_TRUE(lock_free());

  // The active change: the new commit, and the evolog id raised.
  auto active = run(handle().describe_change(std::nullopt, "about head"));
  ASSERT_TRUE(active) << active.error().to_string();
  auto head = run(vcs_->get_change(head_change_));
  ASSERT_TRUE(head);
  EXPECT_EQ(*active, *head->change.current_commit_oid);
  // With no revision given, the active change is the target. Its id stays the same while the
  // commit and evolog id follow the service.
  EXPECT_EQ(state(), (RepoState{true, head_change_, head->change.evolog_id, *active}));
  EXPECT_GT(state().evolog_id, before.evolog_id);

  // The same text again: the service reports it unchanged, nothing moves.
  const RepoState described_state = state();
  // Puts the older head_commit_ back on purpose. The service is already at the described commit,
  // so if an unchanged reply still advanced RepoState, commit_id would leave head_commit_ and the
  // check below would fail. Without this step both outcomes would look alike.
  set_state(RepoState{true, head_change_, described_state.evolog_id, head_commit_});
  auto same = run(handle().describe_change(vcs::Rev::change(head_change_), "about head"));
  ASSERT_TRUE(same) << same.error().to_string();
  EXPECT_EQ(state().commit_id, head_commit_);
  EXPECT_TRUE(lock_free());
}

// Neither the state nor the caller names a change here, so there is no target. The caller gets the
// distinct NoActiveChange error, and the empty call log shows it was decided locally.
TEST_F(WriterTest, DescribeWithoutActiveChangeFailsBeforeAnyCall) {
  set_state(RepoState{false, vcs::ChangeId{}, 0, vcs::CommitOid{}});
  auto described = run(handle().describe_change(std::nullopt, "text"));
  ASSERT_FALSE(described);
  EXPECT_NE(described.error().get<DataError::NoActiveChange>(), nullptr) << described.error().debug_string();
  EXPECT_TRUE(calls("UpdateChangeMetadata").empty());
  EXPECT_TRUE(lock_free());
}

}  // namespace
}  // namespace nolu::core::test
