// The rules of the service that the client relies on, as the fake must keep
// them: seen through the client library over loopback gRPC, so that a fake
// more lenient than the service cannot hide a client fault.
#include <gtest/gtest.h>

#include <algorithm>

#include "fake_env.hpp"

namespace nolu::sdk::test {
namespace {

using platform::Task;

std::vector<std::string> conflict_paths(const std::vector<ConflictInfo>& conflicts) {
  std::vector<std::string> out;
  for (const auto& c : conflicts) out.push_back(c.path);
  return out;
}

class ServiceContractTest : public VcsFakeTest {
 protected:
  nlohmann::json control(std::string_view path, nlohmann::json body) {
    body["org"] = "acme";
    body["repo"] = "widgets";
    auto answer = fake_->control(path, body);
    EXPECT_TRUE(answer) << path << ": " << answer.error().to_string();
    return answer ? *answer : nlohmann::json::object();
  }
  nlohmann::json head_state() {
    auto state = control("/state", {});
    for (const auto& ch : state["changes"]) {
      if (ch["change_id"] == repo_.change_id) return ch;
    }
    ADD_FAILURE() << "head change missing";
    return {};
  }
  GetChangeResult change(vcs::ChangeId id) {
    auto got = run(vcs_->get_change(id));
    EXPECT_TRUE(got) << got.error().to_string();
    return got ? *got : GetChangeResult{};
  }
  std::optional<VcsError> error_of(Result<vcs::ApplyOpsResponse, VcsError> r) {
    if (r) return std::nullopt;
    return r.error();
  }
};

// Writing a conflicted path resolves its conflict at once (the next refresh
// must not show the old markers again); a deleted path has none either.
TEST_F(ServiceContractTest, WritingAConflictedPathResolvesIt) {
  control("/changes/conflicts",
          {{"conflicts", {{{"path", "README.md"}, {"adds", {"ours\n", "theirs\n"}}, {"removes", {"base\n"}}},
                          {{"path", "src/main.c"}, {"adds", {"a\n", "b\n"}}, {"removes", {"c\n"}}}}}});
  auto before = change(head_change_);
  EXPECT_EQ(conflict_paths(before.conflicts), (std::vector<std::string>{"README.md", "src/main.c"}));
  EXPECT_TRUE(before.change.is_conflicted);

  ASSERT_TRUE(run(vcs_->modify_file(head_change_, "README.md", bytes("resolved\n"))));
  EXPECT_EQ(conflict_paths(change(head_change_).conflicts), (std::vector<std::string>{"src/main.c"}));
  auto snap = run(vcs_->snapshot(head_change_, std::nullopt));
  ASSERT_TRUE(snap) << snap.error().to_string();
  auto reopened = run(open_repo(widgets(*nolu_), std::nullopt));
  ASSERT_TRUE(reopened);
  ASSERT_EQ(reopened->response.conflicts.size(), 1u);
  EXPECT_EQ(reopened->response.conflicts[0].path, "src/main.c");

  ASSERT_TRUE(run(vcs_->delete_path(head_change_, "src/main.c", false)));
  ASSERT_TRUE(run(vcs_->snapshot(head_change_, std::nullopt)));
  auto after = change(head_change_);
  EXPECT_TRUE(after.conflicts.empty());
  EXPECT_FALSE(after.change.is_conflicted);
  ASSERT_TRUE(after.change.current_commit);
  EXPECT_FALSE(after.change.current_commit->has_conflicts);

  // Conflicts name files of the change: not a directory, not a missing path.
  for (std::string path : {"src", "missing.txt"}) {
    auto refused = fake_->control("/changes/conflicts", {{"org", "acme"},
                                                         {"repo", "widgets"},
                                                         {"conflicts", {{{"path", path}, {"adds", {"x"}}}}}});
    ASSERT_FALSE(refused) << path;
    EXPECT_EQ(refused.error().http_status, 400) << path;
  }
}

// Every commit made for a change holds every operation up to the op id its
// evolution-log entry records, also when the snapshot after an accepted
// ApplyOps failed and the change is described instead.
TEST_F(ServiceContractTest, NewCommitsHoldEveryAcceptedOperation) {
  fault({{"method", "SnapshotChange"}, {"action", "fail"}, {"code", "FAILED_PRECONDITION"}});
  ASSERT_TRUE(run(vcs_->create_file(head_change_, "edit.txt", bytes("kept\n"), false)));
  ASSERT_FALSE(run(vcs_->snapshot(head_change_, std::nullopt)));
  auto described = run(vcs_->update_change_metadata(head_change_, std::string("described")));
  ASSERT_TRUE(described) << described.error().to_string();
  ASSERT_FALSE(described->unchanged);
  auto head = head_state();
  EXPECT_EQ(head["commit_tree_oid"], head["tree_oid"]) << "the described commit lacks the edit";

  auto stream = vcs_->watch_evo_log(head_change_, described->evolog_id - 1);
  auto entry = run(stream.next());
  ASSERT_TRUE(entry && *entry);
  EXPECT_EQ((**entry).id, described->evolog_id);
  EXPECT_EQ((**entry).compacted_through_op_id, vcs_->last_op_id());

  ASSERT_TRUE(described->commit_oid);
  auto child = run(vcs_->create_from_commit(*described->commit_oid, std::nullopt));
  ASSERT_TRUE(child) << child.error().to_string();
  auto file = fake_->control("/file", {{"org", "acme"}, {"repo", "widgets"}, {"change", child->id->to_string()},
                                       {"path", "edit.txt"}});
  ASSERT_TRUE(file) << file.error().to_string();
  EXPECT_EQ((*file)["content"], "kept\n");

  // Setting conflicts rewrites the change too: its commit keeps the edits.
  ASSERT_TRUE(run(vcs_->create_file(head_change_, "later.txt", bytes("x"), false)));
  control("/changes/conflicts", {{"conflicts", {{{"path", "later.txt"}, {"adds", {"x", "y"}}}}}});
  head = head_state();
  EXPECT_EQ(head["commit_tree_oid"], head["tree_oid"]);
}

// A rewrite elsewhere is an operation: it raises the watermark, so a write
// based on the old content is refused, and it is announced on the op stream.
TEST_F(ServiceContractTest, ARewriteElsewhereIsAnOperation) {
  const auto watermark = vcs_->last_op_id();
  control("/changes/rewrite", {{"files", {{"README.md", "rewritten\n"}}}});
  auto stale = run(vcs_->modify_file(head_change_, "README.md", bytes("based on the old content\n")));
  auto error = error_of(std::move(stale));
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code(), StatusCode::ABORTED);

  auto stream = vcs_->watch_change_ops(head_change_, watermark);
  auto event = run(stream.next());
  ASSERT_TRUE(event && *event);
  EXPECT_EQ((**event).op_id, head_state()["last_op_id"].get<std::uint64_t>());
  ASSERT_EQ((**event).invalidations.size(), 1u);
  EXPECT_EQ((**event).invalidations[0].path, "README.md");
}

// Operations are all-or-nothing, blobs included: a refused request stores
// none of its inline contents.
TEST_F(ServiceContractTest, ARefusedApplyOpsLeavesNoBlob) {
  const std::string content = "only a refused request carried this\n";
  std::vector<vcs::Op> ops(2);
  vcs::OpCreateFile create;
  create.path = "new.txt";
  create.content = vcs::op_create_file::Content(std::in_place_index<1>, bytes(content));
  ops[0].op = vcs::op::Op(std::move(create));
  vcs::OpModifyFile modify;
  modify.path = "missing.txt";
  modify.content = vcs::op_modify_file::Content(std::in_place_index<1>, bytes("x"));
  ops[1].op = vcs::op::Op(std::move(modify));
  auto refused = error_of(run(vcs_->apply_ops(head_change_, std::move(ops))));
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->code(), StatusCode::NOT_FOUND);
  auto blob = run(vcs_->get_blob(vcs::git_blob_id(content), 0, 0));
  ASSERT_FALSE(blob);
  EXPECT_EQ(blob.error().code(), StatusCode::NOT_FOUND);
}

// A listing asked for at a commit holds the changes reachable from it (at that
// commit or an ancestor), not a sibling.
TEST_F(ServiceContractTest, ListChangesHoldsTheChangesReachableFromItsCommit) {
  auto a = run(vcs_->create_from_commit(head_commit_, std::string("a")));
  auto b = run(vcs_->create_from_commit(head_commit_, std::string("b")));
  ASSERT_TRUE(a && b);
  auto listed = [&](vcs::CommitOid at) {
    return run([](VcsStream<vcs::Change> s) -> Task<std::vector<std::string>> {
      std::vector<std::string> out;
      while (auto item = co_await s.next()) out.push_back(*item && (*item)->id ? (*item)->id->to_string() : "error");
      co_return out;
    }(vcs_->list_changes(at, std::nullopt, false)));
  };
  EXPECT_EQ(listed(*a->current_commit_oid), (std::vector<std::string>{a->id->to_string(), repo_.change_id}));
  EXPECT_EQ(listed(head_commit_), (std::vector<std::string>{repo_.change_id}));
  EXPECT_TRUE(listed(vcs::CommitOid{}).empty());  // the root: no change is at it
}

// The watch streams of a deleted (and recreated) repository end with NOT_FOUND
// instead of staying open until the client gives up.
TEST_F(ServiceContractTest, WatchStreamsOfADeletedRepositoryEnd) {
  auto ops = vcs_->watch_change_ops(head_change_, vcs_->last_op_id());
  auto evolog = vcs_->watch_evo_log(head_change_, head_state()["evolog_id"].get<std::uint64_t>());
  auto next_op = platform::spawn([&]() -> Task<std::optional<VcsStream<vcs::OpEvent>::Item>> {
    co_return co_await ops.next();
  });
  auto next_entry = platform::spawn([&]() -> Task<std::optional<VcsStream<vcs::EvoLogEvent>::Item>> {
    co_return co_await evolog.next();
  });
  ASSERT_TRUE(fake_->wait_for("watchers", "WatchChangeOps"));
  ASSERT_TRUE(fake_->wait_for("watchers", "WatchEvoLog"));
  ASSERT_TRUE(fake_->control("/repos/delete", {{"org", "acme"}, {"name", "widgets"}}));
  ASSERT_TRUE(fake_->create_repo("acme", "widgets", {{"README.md", "again\n"}}));
  auto op_item = run(next_op.join());
  auto entry = run(next_entry.join());
  ASSERT_TRUE(op_item && *op_item && !**op_item);
  EXPECT_EQ((**op_item).error().code(), StatusCode::NOT_FOUND);
  ASSERT_TRUE(entry && *entry && !**entry);
  EXPECT_EQ((**entry).error().code(), StatusCode::NOT_FOUND);
}

// A fault of the fake itself fails the call at once with a status the client
// does not retry and a message that says so.
TEST_F(ServiceContractTest, AFaultOfTheFakeFailsAtOnce) {
  fault({{"method", "GetCommit"}, {"action", "raise"}});
  auto commit = run(vcs_->get_commit(head_commit_));
  ASSERT_FALSE(commit);
  EXPECT_EQ(commit.error().code(), StatusCode::UNKNOWN);
  EXPECT_TRUE(nolu::testing::is_fake_service_bug(commit.error().status()->message)) << commit.error().to_string();
  EXPECT_EQ(calls("GetCommit").size(), 1u);
  auto health = fake_->control("/health");
  ASSERT_TRUE(health);
  EXPECT_EQ((*health)["bugs"], 1);
}

}  // namespace
}  // namespace nolu::sdk::test
