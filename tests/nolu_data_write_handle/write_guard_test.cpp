// Change operations against the fake service: one ApplyOps then one
// SnapshotChange per change, the watermark each carries, how RepoState
// advances, and what a caller sees when either call fails.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "nolu/platform/runtime.hpp"
#include "writer_fixture.hpp"

namespace nolu::core::test {
namespace {

using platform::Task;
using sdk::StatusCode;
using sdk::test::bytes;
using Update = Result<SnapshotTreeUpdate, DataError>;

TEST_F(WriterTest, EachChangeOperationIsOneApplyOpsThenOneSnapshot) {
  struct Case {
    const char* name;
    std::function<Task<Update>(WriteGuard&)> op;
    nlohmann::json sent;                // the one operation ApplyOps carries
    std::vector<std::string> dirs;      // directories the snapshot reports
  };
  // Run in order, each on what the previous left. Contents: "#!x" and "hi"
  // travel inline, base64 in the call log.
  const std::vector<Case> cases = {
      {"create executable", [](WriteGuard& g) { return g.create_file("bin/tool", bytes("#!x"), true); },
       {{"create_file", {{"path", "bin/tool"}, {"inline_data", "IyF4"}, {"mode", 100755}}}}, {"", "bin"}},
      {"create regular", [](WriteGuard& g) { return g.create_file("notes.txt", bytes("hi"), false); },
       {{"create_file", {{"path", "notes.txt"}, {"inline_data", "aGk="}, {"mode", 100644}}}}, {""}},
      {"modify", [](WriteGuard& g) { return g.modify_file("README.md", bytes("hi")); },
       {{"modify_file", {{"path", "README.md"}, {"inline_data", "aGk="}}}}, {""}},
      {"set executable", [](WriteGuard& g) { return g.set_mode("notes.txt", true); },
       {{"set_mode", {{"path", "notes.txt"}, {"mode", 100755}}}}, {""}},
      {"clear executable", [](WriteGuard& g) { return g.set_mode("bin/tool", false); },
       {{"set_mode", {{"path", "bin/tool"}, {"mode", 100644}}}}, {"", "bin"}},
      {"symlink", [](WriteGuard& g) { return g.set_symlink("link", "README.md"); },
       {{"symlink", {{"path", "link"}, {"target", "README.md"}}}}, {""}},
      {"move", [](WriteGuard& g) { return g.move_path("notes.txt", "docs/notes.txt"); },
       {{"move", {{"from_path", "notes.txt"}, {"to_path", "docs/notes.txt"}}}}, {"", "docs"}},
      // recursive = false is the default value, so it is not on the wire.
      {"delete", [](WriteGuard& g) { return g.delete_path("README.md"); }, {{"delete", {{"path", "README.md"}}}},
       {""}},
      // Removing a directory's last file removes the directory: the snapshot
      // has no tree to report for it, and the write still succeeds.
      {"delete the last file of a directory", [](WriteGuard& g) { return g.delete_path("bin/tool"); },
       {{"delete", {{"path", "bin/tool"}}}}, {""}},
  };

  WriteGuard guard = lock_write();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clear();
    const RepoState before = state();
    const std::uint64_t watermark = vcs_->last_op_id();
    auto update = run(c.op(guard));
    ASSERT_TRUE(update) << update.error().to_string();

    const auto applies = calls("ApplyOps");
    ASSERT_EQ(applies.size(), 1u);
    const auto& message = applies[0]["request"]["messages"][0];
    EXPECT_EQ(message["change_id"], head_change_.to_string());
    EXPECT_EQ(message["expected_last_op_id"], watermark);
    EXPECT_EQ(message["ops"], nlohmann::json::array({c.sent}));
    // The snapshot expects the operation id the apply recorded.
    const auto snapshots = calls("SnapshotChange");
    ASSERT_EQ(snapshots.size(), 1u);
    EXPECT_GT(vcs_->last_op_id(), watermark);
    EXPECT_EQ(snapshots[0]["request"]["expected_last_op_id"], vcs_->last_op_id());
    EXPECT_EQ(snapshots[0]["request"]["change_id"], head_change_.to_string());

    // RepoState names the new commit; the update carries its trees.
    const RepoState after = state();
    EXPECT_NE(after.commit_id, before.commit_id);
    EXPECT_EQ(after.commit_id, update->commit_id);
    EXPECT_GT(after.evolog_id, before.evolog_id);
    EXPECT_TRUE(after.has_active_change);
    EXPECT_EQ(after.change_id, head_change_);
    auto commit = run(vcs_->get_commit(update->commit_id));
    ASSERT_TRUE(commit);
    EXPECT_EQ(commit->tree_oid, update->root_tree_id);
    std::vector<std::string> dirs;
    for (const auto& [path, tree] : update->path_tree_states) {
      dirs.push_back(path);
      if (path.empty()) {
        EXPECT_EQ(tree, update->root_tree_id);
        continue;
      }
      auto resolved = run(vcs_->resolve_path(vcs::CommitView{update->commit_id}, path));
      ASSERT_TRUE(resolved) << path;
      ASSERT_TRUE(resolved->entry && resolved->entry->target_oid) << path;
      EXPECT_EQ(resolved->entry->target_oid->value, tree.value) << path;
    }
    EXPECT_EQ(dirs, c.dirs);
  }
  EXPECT_TRUE(live_file("bin/tool").is_null());
  EXPECT_EQ(live_file("docs/notes.txt")["mode"], "100755");
  EXPECT_TRUE(live_file("README.md").is_null());
}

TEST_F(WriterTest, FailedOperationIsReturnedInItsContextAndNothingIsSnapshotted) {
  struct Case {
    const char* name;
    std::function<Task<Update>(WriteGuard&)> op;
    const char* context;
    const char* resource;
    StatusCode code;
  };
  const std::vector<Case> cases = {
      {"move names both paths", [](WriteGuard& g) { return g.move_path("a", "b"); }, "move_path", "a -> b",
       StatusCode::NOT_FOUND},
      {"modify of a missing file", [](WriteGuard& g) { return g.modify_file("gone.txt", bytes("x")); }, "modify_file",
       "gone.txt", StatusCode::NOT_FOUND},
      {"delete of a directory is not recursive", [](WriteGuard& g) { return g.delete_path("src"); }, "delete_path",
       "src", StatusCode::FAILED_PRECONDITION},
      {"symlink without target", [](WriteGuard& g) { return g.set_symlink("l", ""); }, "set_symlink", "l",
       StatusCode::INVALID_ARGUMENT},
      {"mode of a directory", [](WriteGuard& g) { return g.set_mode("src", true); }, "set_mode", "src",
       StatusCode::FAILED_PRECONDITION},
      {"file over a directory", [](WriteGuard& g) { return g.create_file("src", bytes("x"), false); }, "create_file",
       "src", StatusCode::FAILED_PRECONDITION},
  };
  WriteGuard guard = lock_write();
  const RepoState before = state();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clear();
    auto update = run(c.op(guard));
    ASSERT_FALSE(update);
    expect_context(update.error(), c.context, c.resource, c.code);
    EXPECT_FALSE(is_snapshot_error(update.error()));
    // Only a refusal of the request itself can never pass on a resend.
    EXPECT_EQ(is_refused_write(update.error()), c.code == StatusCode::INVALID_ARGUMENT);
    EXPECT_EQ(calls("ApplyOps").size(), 1u);
    EXPECT_EQ(calls("SnapshotChange").size(), 0u);
    EXPECT_EQ(state(), before);
  }
  EXPECT_FALSE(live_file("src/main.c").is_null());
  // The guard still holds its read and works.
  auto update = run(guard.create_file("after.txt", bytes("x"), false));
  EXPECT_TRUE(update) << update.error().to_string();
}

// Which failures refuse the content for good (sending the same operation
// again cannot succeed) and which may pass on a later try. Transient
// statuses are retried until the call's budget is spent first.
TEST_F(WriterTest, ARefusalForGoodIsToldApartFromAFailureThatMayPass) {
  struct Case {
    const char* name;
    nlohmann::json setup;  // a fault rule, or settings under "settings"
    bool refused;
  };
  const std::vector<Case> cases = {
      {"invalid", {{"method", "ApplyOps"}, {"action", "fail"}, {"code", "INVALID_ARGUMENT"}}, true},
      {"a message larger than the service takes",
       {{"method", "ApplyOps"},
        {"action", "fail"},
        {"code", "RESOURCE_EXHAUSTED"},
        {"message", "Received message larger than max (70000000 vs. 67108864)"}},
       true},
      // A quota or rate limit passes: once the client's retries are spent
      // it is still no refusal of the content.
      {"over a quota, every try",
       {{"method", "ApplyOps"}, {"action", "fail"}, {"code", "RESOURCE_EXHAUSTED"}, {"message", "quota"}, {"count", 0}},
       false},
      {"unavailable, every try", {{"method", "ApplyOps"}, {"action", "fail"}, {"code", "UNAVAILABLE"}, {"count", 0}},
       false},
      {"unknown", {{"method", "ApplyOps"}, {"action", "fail"}, {"code", "UNKNOWN"}}, false},
      {"over the client's own limit", {{"settings", {{"apply_ops_policy", {{"max_inline_data_bytes", 4}}}}}}, true},
  };
  WriteGuard guard = lock_write();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clear();
    if (c.setup.contains("settings")) {
      ASSERT_TRUE(fake_->control("/settings", c.setup["settings"]));
    } else {
      fault(c.setup);
    }
    auto update = run(guard.modify_file("README.md", bytes("ten bytes!")));
    ASSERT_FALSE(update);
    EXPECT_EQ(is_refused_write(update.error()), c.refused) << update.error().to_string();
    EXPECT_FALSE(is_stale_write(update.error()));
    EXPECT_EQ(calls("SnapshotChange").size(), 0u);
  }
  EXPECT_EQ(live_file("README.md")["content"], "hello\n");
}

TEST_F(WriterTest, SnapshotFailureAfterAcceptedOperationIsToldApart) {
  WriteGuard guard = lock_write();
  const RepoState before = state();
  fault({{"method", "SnapshotChange"}, {"action", "fail"}, {"code", "INVALID_ARGUMENT"}});
  auto update = run(guard.create_file("kept.txt", bytes("kept"), false));
  ASSERT_FALSE(update);
  expect_context(update.error(), "snapshot", head_change_.to_string(), StatusCode::INVALID_ARGUMENT);
  EXPECT_TRUE(is_snapshot_error(update.error()));
  // The operation itself was accepted: not a refused write.
  EXPECT_FALSE(is_refused_write(update.error()));
  // The service holds the operation; RepoState still names the old commit.
  EXPECT_EQ(live_file("kept.txt")["content"], "kept");
  EXPECT_EQ(state(), before);

  // The next snapshot records it.
  auto again = run(guard.snapshot_and_advance());
  ASSERT_TRUE(again) << again.error().to_string();
  EXPECT_EQ(state().commit_id, again->commit_id);
  auto entry = run(vcs_->resolve_path(vcs::CommitView{again->commit_id}, "kept.txt"));
  EXPECT_TRUE(entry) << "the snapshot holds the file";
}

TEST_F(WriterTest, IncompleteSnapshotReplies) {
  struct Case {
    const char* omit;
    const char* error;
    bool state_advanced;
  };
  const Case cases[] = {
      {"commit_oid", "snapshot returned no commit OID", false},
      {"root_tree_oid", "commit has no tree OID", true},
      {"path_tree_states.tree_oid", "snapshot path tree state missing tree OID", true},
  };
  WriteGuard guard = lock_write();
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.omit);
    clear();
    const RepoState before = state();
    fault({{"method", "SnapshotChange"}, {"action", "omit_field"}, {"field", c.omit}});
    auto update = run(guard.create_file("f" + std::to_string(n++), bytes("x"), false));
    ASSERT_FALSE(update);
    expect_internal(update.error(), c.error);
    auto head = run(vcs_->get_change(head_change_));
    ASSERT_TRUE(head);
    if (c.state_advanced) {
      EXPECT_EQ(state().commit_id, *head->change.current_commit_oid);
      EXPECT_EQ(state().evolog_id, head->change.evolog_id);
    } else {
      EXPECT_EQ(state(), before);
    }
    // Either way the guard keeps its read.
    EXPECT_NE(guard.state(), nullptr);
  }
}

TEST_F(WriterTest, SnapshotNeverMovesTheEvologIdBack) {
  struct Case {
    const char* name;
    std::uint64_t stored;
    bool keeps_stored;
  };
  const Case cases[] = {{"lower reply", 1'000'000, true}, {"higher reply", 0, false}};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RepoState stored = state();
    stored.evolog_id = c.stored;
    set_state(stored);
    WriteGuard guard = lock_write();
    auto update = run(guard.create_file("e" + std::to_string(n++), bytes("x"), false));
    ASSERT_TRUE(update) << update.error().to_string();
    auto head = run(vcs_->get_change(head_change_));
    ASSERT_TRUE(head);
    ASSERT_LT(head->change.evolog_id, 1'000'000u);
    EXPECT_EQ(state().evolog_id, c.keeps_stored ? c.stored : head->change.evolog_id);
    EXPECT_EQ(state().commit_id, update->commit_id);
  }
}

TEST_F(WriterTest, StaleWriteIsReturnedAsIsAndNotRetried) {
  WriteGuard guard = lock_write();
  const RepoState before = state();
  // Another writer moves the change on.
  control("/changes/apply_ops", {{"ops", {{{"create_file", {{"path", "theirs.txt"}, {"content", "t"}}}}}},
                                 {"snapshot", false}});
  auto update = run(guard.create_file("mine.txt", bytes("m"), false));
  ASSERT_FALSE(update);
  expect_context(update.error(), "create_file", "mine.txt", StatusCode::ABORTED);
  EXPECT_TRUE(is_stale_write(update.error()));
  // The refusal states where the change is, which a snapshot of the change
  // as it stands is then sent against.
  const nlohmann::json change = control("/state", nlohmann::json::object())["changes"][0];
  EXPECT_EQ(stale_write_current_op_id(update.error()), change["last_op_id"].get<std::uint64_t>());
  EXPECT_EQ(calls("ApplyOps").size(), 1u);
  EXPECT_EQ(calls("SnapshotChange").size(), 0u);
  EXPECT_EQ(state(), before);
  EXPECT_TRUE(live_file("mine.txt").is_null());
  // Anything else states nothing.
  EXPECT_EQ(stale_write_current_op_id(DataError::internal("current 7)")), std::nullopt);
}

// A lost ApplyOps reply: the client's retry is refused by the watermark, so
// the caller gets ABORTED for a write that landed. Callers must re-read.
TEST_F(WriterTest, LostApplyReplyLooksStaleAlthoughTheWriteLanded) {
  WriteGuard guard = lock_write();
  const RepoState before = state();
  fault({{"method", "ApplyOps"}, {"action", "fail_after"}, {"code", "UNAVAILABLE"}});
  auto update = run(guard.create_file("landed.txt", bytes("l"), false));
  ASSERT_FALSE(update);
  EXPECT_TRUE(is_stale_write(update.error())) << update.error().to_string();
  EXPECT_EQ(calls("ApplyOps").size(), 2u);
  EXPECT_EQ(calls("SnapshotChange").size(), 0u);
  EXPECT_EQ(state(), before);
  EXPECT_EQ(live_file("landed.txt")["content"], "l");
}

}  // namespace
}  // namespace nolu::core::test
