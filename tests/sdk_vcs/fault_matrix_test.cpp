// Every client method against every fault the fake service can inject, as a
// hostile network would present them: each case asserts the class of the
// outcome (the right value, after a retry where one was needed; a clean
// error carrying the service's status; a prompt cancellation; a call that
// ends within its budget) and how many calls reached the wire.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>

#include "fake_env.hpp"
#include "nolu/sdk/paginate.hpp"
#include "nolu/sdk/retry_loop.hpp"
#include "tcp_proxy.hpp"

namespace nolu::sdk::test {
namespace {

using platform::Task;

// What a call came to, in a form every method shares.
struct Outcome {
  enum class Kind { Value, Error, Cancelled };
  Kind kind = Kind::Value;
  std::optional<StatusCode> code;
  std::string message;
  std::string value;  // a method's summary of its result

  [[nodiscard]] std::string describe() const {
    switch (kind) {
      case Kind::Value: return "value '" + value + "'";
      case Kind::Cancelled: return "cancelled";
      case Kind::Error:
        return std::string("error ") + std::string(code ? status_code_name(*code) : "?") + " '" + message + "'";
    }
    return "?";
  }
};

template <class T, class Summary>
Task<Outcome> outcome_of(Task<Result<T, VcsError>> call, Summary summary) {
  auto result = co_await std::move(call);
  Outcome out;
  if (result) {
    out.value = summary(*result);
  } else {
    out.kind = Outcome::Kind::Error;
    out.code = result.error().code();
    if (const Status* status = result.error().status()) out.message = status->message;
  }
  co_return out;
}

template <class T>
Task<Outcome> first_item(VcsStream<T> stream) {
  auto item = co_await stream.next();
  Outcome out;
  if (!item) {
    out.value = "ended";
  } else if (*item) {
    out.value = "event";
  } else {
    out.kind = Outcome::Kind::Error;
    out.code = item->error().code();
    out.message = item->error().status()->message;
  }
  co_return out;
}

template <class T>
Task<Outcome> drain(VcsStream<T> stream) {
  std::size_t items = 0;
  while (auto item = co_await stream.next()) {
    if (!*item) {
      Outcome out{Outcome::Kind::Error, item->error().code(), item->error().status()->message, {}};
      co_return out;
    }
    ++items;
  }
  Outcome out;
  out.value = items > 0 ? "listed" : "empty";
  co_return out;
}

// How a method travels: what bounds a stalled attempt and whether it is retried.
enum class Shape {
  Unary,       // retried; each attempt carries the budget's deadline
  LargeUnary,  // retried; the deadline bounds the one message (ListTree pages)
  BlobStream,  // retried; the budget bounds each silence, not the transfer
  Watch,       // neither retried nor bounded by a deadline
};

struct Row {
  std::string name;
  std::string method;  // the wire method: faults and the call log
  Shape shape;
  std::function<Task<Outcome>()> call;
  std::string value;  // the summary of the right value ("" = any value)
};

constexpr std::string_view kReadme = "hello\n";

class FaultMatrixTest : public VcsFakeTest {
 protected:
  void SetUp() override {
    VcsFakeTest::SetUp();
    // Two operations on the change (and so two evolution-log entries), so
    // that both watch streams replay more than one event; a bookmark that
    // may be moved without moving `main`.
    nlohmann::json ops = {{{"create_file", {{"path", "seeded.txt"}, {"content", "s"}}}},
                          {{"create_file", {{"path", "seeded2.txt"}, {"content", "t"}}}}};
    ASSERT_TRUE(fake_->control("/changes/apply_ops", {{"org", "acme"}, {"repo", "widgets"}, {"ops", ops}}));
    ASSERT_TRUE(fake_->control("/bookmarks", {{"org", "acme"}, {"repo", "widgets"}, {"name", "mover"},
                                              {"commit_oid", repo_.commit_oid}}));
    client_ = vcs_;
    nolu_for_open_ = nolu_.get();
    rows_ = make_rows();
  }

  void TearDown() override {
    (void)fake_->control("/release", {{"code", "CANCELLED"}});
    client_.reset();
    VcsFakeTest::TearDown();
  }

  std::vector<Row> make_rows() {
    const vcs::BlobOid readme = vcs::git_blob_id(kReadme);
    const vcs::TreeOid root = commit_from_hex(repo_.tree_oid).as<vcs::oid_kind::Tree>();
    auto names = [](const ListTreePrefetchResult& r) {
      std::string out;
      for (const auto& e : r.entries) out += e.name + ",";
      return out;
    };
    auto text = [](const vcs::Bytes& b) { return std::string(b.begin(), b.end()); };
    auto fixed = [](std::string v) { return [v](const auto&) { return v; }; };
    return {
        {"list_tree", "ListTree", Shape::LargeUnary,
         [=, this] { return outcome_of(client_->list_tree_with_prefetch(root, {}, 0, 0), names); }, "README.md,src,"},
        {"get_blob whole", "GetBlob", Shape::BlobStream,
         [=, this] { return outcome_of(client_->get_blob(readme, 0, 0), text); }, std::string(kReadme)},
        {"get_blob range", "GetBlob", Shape::BlobStream,
         [=, this] { return outcome_of(client_->get_blob(readme, 1, 3), text); }, "ell"},
        {"resolve_path", "ResolvePath", Shape::Unary,
         [=, this] {
           return outcome_of(client_->resolve_path(std::nullopt, "README.md"),
                             [](const vcs::ResolvePathResponse& r) { return r.entry ? r.entry->name : "none"; });
         },
         "README.md"},
        {"batch_stat", "BatchStat", Shape::Unary,
         [=, this] {
           return outcome_of(client_->batch_stat(std::nullopt, {"README.md", "nope"}),
                             [](const std::vector<vcs::BatchStatResult>& r) { return std::to_string(r.size()); });
         },
         "2"},
        {"get_change", "GetChange", Shape::Unary,
         [=, this] {
           return outcome_of(client_->get_change(head_change_),
                             [](const GetChangeResult& r) { return r.change.id ? r.change.id->to_string() : ""; });
         },
         repo_.change_id},
        {"get_commit", "GetCommit", Shape::Unary,
         [=, this] {
           return outcome_of(client_->get_commit(head_commit_),
                             [](const vcs::Commit& c) { return c.oid ? c.oid->to_string() : ""; });
         },
         repo_.commit_oid},
        {"create_from_commit", "CreateChange", Shape::Unary,
         [=, this] { return outcome_of(client_->create_from_commit(head_commit_, std::nullopt), fixed("created")); },
         "created"},
        {"resolve_revspec", "ResolveRevision", Shape::Unary,
         [=, this] {
           return outcome_of(client_->resolve_revspec("main"),
                             [](const ResolvedRev& r) { return r.change_id.to_string(); });
         },
         repo_.change_id},
        {"resolve_ref", "ResolveRef", Shape::Unary,
         [=, this] {
           return outcome_of(client_->resolve_ref("refs/heads/mover"),
                             [](const vcs::RefInfo& r) { return r.ref_name; });
         },
         "refs/heads/mover"},
        {"create_bookmark", "CreateBookmark", Shape::Unary,
         [=, this] {
           return outcome_of(client_->create_bookmark("b" + std::to_string(++serial_), head_commit_),
                             fixed("created"));
         },
         "created"},
        {"batch_move_bookmarks", "BatchMoveBookmarks", Shape::Unary,
         [=, this] {
           return outcome_of(client_->batch_move_bookmarks({"mover"}, head_commit_, false),
                             [](const vcs::BatchMoveBookmarksResponse& r) { return std::to_string(r.bookmarks.size()); });
         },
         "1"},
        {"snapshot", "SnapshotChange", Shape::Unary,
         [=, this] {
           return outcome_of(client_->snapshot(head_change_, std::nullopt),
                             [](const vcs::SnapshotChangeResponse& r) { return r.change_id ? r.change_id->to_string() : ""; });
         },
         repo_.change_id},
        {"update_change_metadata", "UpdateChangeMetadata", Shape::Unary,
         [=, this] { return outcome_of(client_->update_change_metadata(head_change_, "described"), fixed("updated")); },
         "updated"},
        {"apply_ops_policy", "GetApplyOpsPolicy", Shape::Unary,
         [=, this] {
           // The policy is cached per client: a fresh one asks the service.
           auto fresh = VcsClient::create(client_->service().channel(), platform::SecretString("k1"),
                                          client_->repo_id(), client_->retry());
           return [](std::shared_ptr<VcsClient> c) -> Task<Outcome> {
             co_return co_await outcome_of(c->apply_ops_policy(), [](const auto&) { return std::string("policy"); });
           }(std::move(fresh));
         },
         "policy"},
        {"create_file", "ApplyOps", Shape::Unary,
         [=, this] {
           return outcome_of(
               client_->create_file(head_change_, "m/" + std::to_string(++serial_) + ".txt", bytes("x"), false),
               [](const vcs::ApplyOpsResponse& r) { return std::to_string(r.applied_ops_count); });
         },
         "1"},
        {"open_repo", "OpenRepo", Shape::Unary,
         [=, this] {
           return outcome_of(open_repo(widgets(*nolu_for_open_), std::nullopt),
                             [](const OpenRepoResult& r) { return r.client->repo_id(); });
         },
         repo_.repo_id},
        {"get_xattrs", "GetXattrs", Shape::Unary,
         [=, this] {
           return outcome_of(client_->get_xattrs("README.md"),
                             [](const std::unordered_map<std::string, std::string>& m) { return std::to_string(m.size()); });
         },
         ""},
        {"set_xattrs", "SetXattrs", Shape::Unary,
         [=, this] {
           std::vector<XattrEntry> entries;
           entries.push_back({"k", std::string("v"), 0});
           return outcome_of(client_->set_xattrs("README.md", std::move(entries)), fixed("set"));
         },
         "set"},
        {"clear_xattrs", "ClearXattrs", Shape::Unary,
         [=, this] { return outcome_of(client_->clear_xattrs("README.md"), fixed("cleared")); }, "cleared"},
        {"list_changes", "ListChanges", Shape::Unary,
         [=, this] { return drain(client_->list_changes(current_commit(), 100, false)); }, "listed"},
        {"list_refs", "ListRefs", Shape::Unary,
         [=, this] { return drain(client_->list_refs("refs/heads/", 100)); }, "listed"},
        {"watch_change_ops", "WatchChangeOps", Shape::Watch,
         [=, this] { return first_item(client_->watch_change_ops(head_change_, 0)); }, "event"},
        {"watch_evo_log", "WatchEvoLog", Shape::Watch,
         [=, this] { return first_item(client_->watch_evo_log(head_change_, 0)); }, "event"},
    };
  }

  // The client's watermark as the service has it, so that the write rows
  // never fail on a watermark another case moved.
  void sync_watermark() {
    auto state = fake_->control("/state", {{"org", "acme"}, {"repo", "widgets"}});
    ASSERT_TRUE(state);
    for (const auto& change : (*state)["changes"]) {
      if (change["change_id"] == repo_.change_id) client_->set_last_op_id(change["last_op_id"].get<std::uint64_t>());
    }
  }

  // The head change's commit now: rows that rewrite the change move it.
  vcs::CommitOid current_commit() {
    auto state = fake_->control("/state", {{"org", "acme"}, {"repo", "widgets"}});
    EXPECT_TRUE(state);
    for (const auto& change : (*state)["changes"]) {
      if (change["change_id"] == repo_.change_id) return commit_from_hex(change["commit_oid"]);
    }
    ADD_FAILURE() << "head change missing";
    return head_commit_;
  }

  void prepare_case() {
    clear();
    sync_watermark();
    ASSERT_TRUE(fake_->clear_calls());
  }

  std::size_t wire_calls(const Row& row) { return calls(row.method).size(); }

  Outcome run_row(const Row& row) { return run(row.call()); }

  // Starts the row, waits until the service holds its call, cancels the
  // task, and reports how it ended while the call is still held.
  Outcome run_and_cancel(const Row& row) {
    auto running = platform::spawn(row.call());
    EXPECT_TRUE(fake_->wait_for("held", row.method)) << row.name;
    running.cancel();
    auto joined = run(running.join());
    Outcome out;
    if (!joined) {
      out.kind = Outcome::Kind::Cancelled;
    } else if (joined->kind == Outcome::Kind::Error && joined->code == StatusCode::CANCELLED) {
      out.kind = Outcome::Kind::Cancelled;
    } else {
      out = *joined;
    }
    // The service still holds the call: it was cancelled on our side.
    auto held = fake_->control("/held");
    EXPECT_TRUE(held && !(*held)["held"].empty()) << row.name;
    return out;
  }

  static void expect_value(const Row& row, const Outcome& out, const std::string& fault) {
    ASSERT_EQ(out.kind, Outcome::Kind::Value) << row.name << " under " << fault << ": " << out.describe();
    if (!row.value.empty()) {
      EXPECT_EQ(out.value, row.value) << row.name << " under " << fault;
    }
  }

  static void expect_error(const Row& row, const Outcome& out, StatusCode code, std::string_view message,
                           const std::string& fault) {
    ASSERT_EQ(out.kind, Outcome::Kind::Error) << row.name << " under " << fault << ": " << out.describe();
    EXPECT_EQ(out.code, code) << row.name << " under " << fault << ": " << out.describe();
    if (!message.empty()) {
      EXPECT_EQ(out.message, message) << row.name << " under " << fault;
    }
  }

  std::shared_ptr<VcsClient> client_;
  NoluClient* nolu_for_open_ = nullptr;
  std::vector<Row> rows_;
  int serial_ = 0;
};

// --- faults of the call itself ----------------------------------------------------

TEST_F(FaultMatrixTest, TransientCodesOnceAreRetriedExceptOnWatchStreams) {
  for (std::string code : {"DEADLINE_EXCEEDED", "RESOURCE_EXHAUSTED", "INTERNAL", "UNAVAILABLE"}) {
    for (const Row& row : rows_) {
      prepare_case();
      fault({{"method", row.method}, {"action", "fail"}, {"code", code}, {"message", "flaky"}, {"count", 1}});
      const Outcome out = run_row(row);
      const std::string what = "transient " + code;
      if (row.shape == Shape::Watch) {
        ASSERT_EQ(out.kind, Outcome::Kind::Error) << row.name << " " << what << ": " << out.describe();
        EXPECT_EQ(status_code_name(*out.code), code) << row.name;
        EXPECT_EQ(out.message, "flaky") << row.name;
        EXPECT_EQ(wire_calls(row), 1u) << row.name << " " << what;
      } else {
        expect_value(row, out, what);
        EXPECT_EQ(wire_calls(row), 2u) << row.name << " " << what;
      }
    }
  }
}

TEST_F(FaultMatrixTest, PermanentCodesEndAfterOneCallWithTheStatusPassedThrough) {
  for (const Row& row : rows_) {
    prepare_case();
    fault({{"method", row.method}, {"action", "fail"}, {"code", "PERMISSION_DENIED"}, {"message", "not yours"}});
    expect_error(row, run_row(row), StatusCode::PERMISSION_DENIED, "not yours", "a permanent code");
    EXPECT_EQ(wire_calls(row), 1u) << row.name;
  }
}

// A status whose message is longer than gRPC takes by default (8 KiB of
// metadata) is still the service's own answer; one longer than the
// client's limit cannot be read, and gRPC then fails every call of the
// connection with a code that otherwise means a busy service: the call that
// drew it is asked once more (as any call sharing the connection is) and
// then ends, instead of drawing it again for its whole budget.
TEST_F(FaultMatrixTest, LongStatusMessagesArriveWholeAndOnesOverTheLimitEndTheCallAtItsSecondAttempt) {
  const std::string long_message(64 * 1024, 'm');
  const std::string over_limit(kMaxReceiveMetadataBytes + 1024, 'o');
  for (const Row& row : rows_) {
    prepare_case();
    fault({{"method", row.method}, {"action", "fail"}, {"code", "NOT_FOUND"}, {"message", long_message}});
    expect_error(row, run_row(row), StatusCode::NOT_FOUND, long_message, "a long status message");
    EXPECT_EQ(wire_calls(row), 1u) << row.name;

    prepare_case();
    fault({{"method", row.method}, {"action", "fail"}, {"code", "UNAVAILABLE"}, {"message", over_limit}, {"count", 0}});
    const Outcome out = run_row(row);
    ASSERT_EQ(out.kind, Outcome::Kind::Error) << row.name << ": " << out.describe().substr(0, 200);
    EXPECT_EQ(out.code, StatusCode::RESOURCE_EXHAUSTED) << row.name;
    EXPECT_TRUE(out.message.ends_with(" metadata size exceeds limit")) << row.name << ": " << out.message;
    // The second attempt may meet the connection gRPC is tearing down and
    // never reach the service; what matters is that there is no third.
    EXPECT_GE(wire_calls(row), 1u) << row.name;
    EXPECT_LE(wire_calls(row), row.shape == Shape::Watch ? 1u : 2u) << row.name;
  }
}

TEST_F(FaultMatrixTest, ATransientCodeForeverEndsWhenTheBudgetIsSpent) {
  // Default policy on the instant clock: nine attempts fit in 30 s.
  for (const Row& row : rows_) {
    prepare_case();
    fault({{"method", row.method}, {"action", "fail"}, {"code", "UNAVAILABLE"}, {"message", "down"}, {"count", 0}});
    expect_error(row, run_row(row), StatusCode::UNAVAILABLE, "down", "UNAVAILABLE forever");
    EXPECT_EQ(wire_calls(row), row.shape == Shape::Watch ? 1u : 9u) << row.name;
  }
}

TEST_F(FaultMatrixTest, CancellingTheCallerEndsAHeldCallAtOnce) {
  for (const Row& row : rows_) {
    prepare_case();
    fault({{"method", row.method}, {"action", "hold"}});
    const Outcome out = run_and_cancel(row);
    EXPECT_EQ(out.kind, Outcome::Kind::Cancelled) << row.name << ": " << out.describe();
    EXPECT_EQ(wire_calls(row), 1u) << row.name;
    // Released with a failure, so a held write never lands later.
    ASSERT_TRUE(fake_->control("/release", {{"code", "CANCELLED"}}));
  }
}

TEST_F(FaultMatrixTest, AServiceThatNeverAnswersEndsEveryRetriedCallWithinItsBudget) {
  // The real clock and a 1 s budget: the first attempt's deadline is all of
  // it, and when it passes no retry fits any more.
  RetryConfig tight;
  tight.max_elapsed_time = std::chrono::seconds(1);
  tight.initial_interval = std::chrono::milliseconds(100);
  auto tight_nolu = NoluClient::builder()
                        .with_grpc_endpoint(fake_->grpc_endpoint())
                        .with_base_url(fake_->rest_base_url())
                        .with_api_key(platform::SecretString("k1"))
                        .with_retry(tight)
                        .build();
  ASSERT_TRUE(tight_nolu);
  client_ = VcsClient::create(tight_nolu->channel(), tight_nolu->api_key(), vcs_->repo_id(), tight);
  nolu_for_open_ = &*tight_nolu;
  ASSERT_TRUE(run(client_->apply_ops_policy()));  // cached before the service stalls
  sync_watermark();

  // Every retried method stalls at once (the blob streams and tree pages
  // too: the transport answers keepalive pings, so only the budget ends
  // them); their calls run side by side.
  clear();
  std::vector<const Row*> stalled;
  for (const Row& row : rows_) {
    if (row.shape == Shape::Watch) continue;  // silence is normal there
    stalled.push_back(&row);
    fault({{"method", row.method}, {"action", "hold"}, {"count", 0}});
  }
  const auto start = std::chrono::steady_clock::now();
  std::vector<platform::JoinHandle<Outcome>> running;
  for (const Row* row : stalled) running.push_back(platform::spawn(row->call()));
  for (std::size_t i = 0; i < stalled.size(); ++i) {
    auto joined = run(running[i].join());
    ASSERT_TRUE(joined) << stalled[i]->name;
    expect_error(*stalled[i], *joined, StatusCode::DEADLINE_EXCEEDED, "", "a stalled service");
    // One attempt per row of the method (both blob rows share GetBlob).
    const auto rows_of_method = std::count_if(stalled.begin(), stalled.end(),
                                              [&](const Row* r) { return r->method == stalled[i]->method; });
    EXPECT_EQ(wire_calls(*stalled[i]), static_cast<std::size_t>(rows_of_method)) << stalled[i]->name;
  }
  // Not a speed check: without deadlines these calls would wait for ever.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
}

// --- faults of the answer ------------------------------------------------------------

TEST_F(FaultMatrixTest, ALostReplyIsRetriedAndEveryWriteButApplyOpsStillSucceeds) {
  // The service does the work, then the answer is lost (UNAVAILABLE). Reads
  // and the writes that are idempotent, or recognised as done (a bookmark
  // that already points where asked), succeed on the retry; CreateChange
  // makes a second change. ApplyOps has its own test below.
  for (const Row& row : rows_) {
    if (row.shape != Shape::Unary && row.shape != Shape::LargeUnary) continue;
    if (row.method == "ApplyOps") continue;
    prepare_case();
    fault({{"method", row.method}, {"action", "fail_after"}, {"code", "UNAVAILABLE"}});
    expect_value(row, run_row(row), "a lost reply");
    EXPECT_EQ(wire_calls(row), 2u) << row.name;
  }
}

TEST_F(FaultMatrixTest, ALostApplyOpsReplyLandsOnceAndTheRetryIsRefusedAsAborted) {
  sync_watermark();
  const std::uint64_t before = client_->last_op_id();
  clear();
  fault({{"method", "ApplyOps"}, {"action", "fail_after"}, {"code", "UNAVAILABLE"}});
  auto applied = run(client_->create_file(head_change_, "lost.txt", bytes("once"), false));
  // The write landed, yet the caller sees ABORTED: the retry carried the old
  // watermark and the service refused it. The caller must re-read.
  ASSERT_FALSE(applied);
  EXPECT_EQ(applied.error().code(), StatusCode::ABORTED);
  auto log = calls("ApplyOps");
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0]["status"], "UNAVAILABLE");
  EXPECT_EQ(log[1]["status"], "ABORTED");
  EXPECT_EQ(client_->last_op_id(), before);
  auto state = fake_->control("/state", {{"org", "acme"}, {"repo", "widgets"}});
  ASSERT_TRUE(state);
  for (const auto& change : (*state)["changes"]) {
    if (change["change_id"] != repo_.change_id) continue;
    EXPECT_EQ(change["last_op_id"], before + 1);  // applied exactly once
    EXPECT_EQ(change["files"]["lost.txt"]["content"], "once");
  }
}

// The fake behind a relay that can reset the connection carrying a call.
class TransportFaultTest : public FaultMatrixTest {
 public:
  static void SetUpTestSuite() {
    nolu::testing::FakeServiceOptions options;
    options.extra_args = {"--transport-faults"};
    fake_ = new nolu::testing::FakeService(options);
    auto started = fake_->start();
    ASSERT_TRUE(started) << started.error().to_string();
  }
};

TEST_F(TransportFaultTest, TransportFailuresOfUnaryCalls) {
  // A reset before the service ran the call, and a reply that does not
  // decode or never comes after it ran: each is retried once. The retry of
  // an ApplyOps that landed is refused, as after any lost reply.
  for (std::string action : {"reset_connection", "bad_reply", "no_reply"}) {
    for (const Row& row : rows_) {
      if (row.shape != Shape::Unary && row.shape != Shape::LargeUnary) continue;
      prepare_case();
      fault({{"method", row.method}, {"action", action}});
      const Outcome out = run_row(row);
      if (row.method == "ApplyOps" && action != "reset_connection") {
        expect_error(row, out, StatusCode::ABORTED, "", action);
      } else {
        expect_value(row, out, action);
      }
      EXPECT_EQ(wire_calls(row), 2u) << row.name << " under " << action;
    }
  }
}

TEST_F(TransportFaultTest, AStreamedApplyOpsCutAfterItsFirstMessageIsSentAgainWhole) {
  ASSERT_TRUE(fake_->control("/settings", {{"apply_ops_policy", {{"max_ops_per_message", 1}}}}));
  sync_watermark();
  clear();
  fault({{"method", "ApplyOps"}, {"action", "abort_stream"}, {"after_messages", 1}, {"code", "UNAVAILABLE"}});
  std::vector<vcs::Op> ops(2);
  for (int i = 0; i < 2; ++i) {
    vcs::OpCreateFile create;
    create.path = "cut/" + std::to_string(i);
    ops[i].op = vcs::op::Op(std::move(create));
  }
  auto applied = run(client_->apply_ops(head_change_, std::move(ops)));
  ASSERT_TRUE(applied) << applied.error().to_string();
  EXPECT_EQ(applied->applied_ops_count, 2u);
  auto log = calls("ApplyOps");
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0]["request"]["messages"].size(), 1u);
  EXPECT_EQ(log[0]["fault"], "abort_stream");
  EXPECT_EQ(log[1]["request"]["messages"].size(), 2u);
}

TEST_F(TransportFaultTest, ABlobStreamResetMidwayIsReadAgain) {
  ASSERT_TRUE(fake_->control("/settings", {{"blob_chunk_size", 2}}));
  fault({{"method", "GetBlob"}, {"action", "reset_connection"}, {"after_messages", 1}});
  auto blob = run(client_->get_blob(vcs::git_blob_id(kReadme), 0, 0));
  ASSERT_TRUE(blob) << blob.error().to_string();
  EXPECT_EQ(std::string(blob->begin(), blob->end()), kReadme);
  EXPECT_EQ(calls("GetBlob").size(), 2u);
}

// Blob streams in 2-byte chunks, so that a fault can strike mid-stream.
class BlobStreamFaultTest : public FaultMatrixTest {
 protected:
  void SetUp() override {
    FaultMatrixTest::SetUp();
    ASSERT_TRUE(fake_->control("/settings", {{"blob_chunk_size", 2}}));
  }
};

TEST_F(BlobStreamFaultTest, StreamFaultsAreReadAgainOrFailButNeverPassForTheBlob) {
  struct Case {
    std::string fault;
    nlohmann::json rule;
    // Per row ("get_blob whole", "get_blob range"): the error expected
    // (nullopt: the right bytes) and the number of calls.
    std::optional<std::string> whole_error;
    std::optional<std::string> range_error;
    std::size_t calls;
  };
  const std::string before_eof(kBlobEndedBeforeEof);
  const std::vector<Case> cases = {
      {"drop after the first chunk", {{"action", "drop_stream"}, {"after_messages", 1}}, {}, {}, 2},
      {"truncated once", {{"action", "truncate"}, {"after_messages", 1}}, {}, {}, 2},
      {"truncated always", {{"action", "truncate"}, {"after_messages", 1}, {"count", 0}}, before_eof, before_eof, 9},
      {"no chunk carries eof", {{"action", "omit_field"}, {"field", "eof"}, {"count", 0}}, before_eof, before_eof, 9},
      {"corrupted once", {{"action", "corrupt"}}, {}, std::nullopt, 2},
  };
  for (const auto& c : cases) {
    for (const Row& row : rows_) {
      if (row.shape != Shape::BlobStream) continue;
      const bool whole = row.name == "get_blob whole";
      // A range carries no id to check its bytes against.
      if (!whole && c.fault == "corrupted once") continue;
      prepare_case();
      nlohmann::json rule = c.rule;
      rule["method"] = "GetBlob";
      fault(rule);
      const Outcome out = run_row(row);
      const auto& error = whole ? c.whole_error : c.range_error;
      if (error) {
        expect_error(row, out, StatusCode::INTERNAL, *error, c.fault);
      } else {
        expect_value(row, out, c.fault);
      }
      EXPECT_EQ(wire_calls(row), c.calls) << row.name << " " << c.fault;
    }
  }
}

TEST_F(BlobStreamFaultTest, TheSizeOfAWholeBlobOrARangeIsWhatTheReadMustGet) {
  // With the size given, the id is hashed as the chunks arrive and
  // corrupted bytes are read again; a stream that sends more than the size,
  // or ends (with eof) short of it, contradicts the listing that gave the
  // size and ends the call at once, holding no more than the size. A range
  // ends where the known size does.
  const vcs::BlobOid readme = vcs::git_blob_id(kReadme);
  const std::string more(kBlobSentMoreThanRequested);
  const std::string short_of(kBlobEndedShortOfItsSize);
  struct Case {
    std::uint64_t offset;
    std::uint64_t length;
    std::uint64_t size;
    bool corrupt;
    std::optional<std::string> error;
    std::size_t calls;
    std::string_view bytes = kReadme;
  };
  const std::vector<Case> cases = {
      {0, 0, 6, false, {}, 1},          {0, 0, 6, true, {}, 2},         {0, 0, 3, false, more, 1},
      {0, 0, 100, false, short_of, 1},  {0, 0, 7, true, short_of, 1},   {4, 100, 6, false, {}, 1, "o\n"},
      {4, 100, 10, false, short_of, 1}, {1, 2, 6, false, {}, 1, "el"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.offset) + "+" + std::to_string(c.length) + " of " + std::to_string(c.size));
    prepare_case();
    if (c.corrupt) fault({{"method", "GetBlob"}, {"action", "corrupt"}});
    auto blob = run(client_->get_blob(readme, c.offset, c.length, c.size));
    if (c.error) {
      ASSERT_FALSE(blob);
      EXPECT_EQ(blob.error().code(), StatusCode::INTERNAL);
      EXPECT_EQ(blob.error().status()->message, *c.error);
    } else {
      ASSERT_TRUE(blob) << blob.error().to_string();
      EXPECT_EQ(std::string(blob->begin(), blob->end()), c.bytes);
    }
    EXPECT_EQ(calls("GetBlob").size(), c.calls);
  }
}

TEST_F(BlobStreamFaultTest, AShortRangeThatEndsWithEofIsValid) {
  auto tail = run(client_->get_blob(vcs::git_blob_id(kReadme), 4, 100));
  ASSERT_TRUE(tail) << tail.error().to_string();
  EXPECT_EQ(std::string(tail->begin(), tail->end()), "o\n");
  EXPECT_EQ(calls("GetBlob").size(), 1u);
}

TEST_F(FaultMatrixTest, WatchStreamsReportADropAndEndOnATruncation) {
  for (const Row& row : rows_) {
    if (row.shape != Shape::Watch) continue;
    for (const std::string action : {"drop_stream", "truncate"}) {
      prepare_case();
      fault({{"method", row.method}, {"action", action}, {"after_messages", 1}, {"code", "UNAVAILABLE"}});
      auto items = run([](VcsStream<vcs::OpEvent> ops, VcsStream<vcs::EvoLogEvent> evo,
                          bool use_ops) -> Task<std::vector<std::string>> {
        std::vector<std::string> out;
        auto record = [&](auto& item) {
          if (!item) return false;
          out.push_back(*item ? "event" : std::string(status_code_name(*item->error().code())));
          return true;
        };
        for (;;) {
          bool more = false;
          if (use_ops) {
            auto item = co_await ops.next();
            more = record(item);
          } else {
            auto item = co_await evo.next();
            more = record(item);
          }
          if (!more) break;
        }
        co_return out;
      }(row.method == "WatchChangeOps" ? client_->watch_change_ops(head_change_, 0) : VcsStream<vcs::OpEvent>(),
        row.method == "WatchEvoLog" ? client_->watch_evo_log(head_change_, 0) : VcsStream<vcs::EvoLogEvent>(),
        row.method == "WatchChangeOps"));
      const std::vector<std::string> expected =
          action == "drop_stream" ? std::vector<std::string>{"event", "UNAVAILABLE"} : std::vector<std::string>{"event"};
      EXPECT_EQ(items, expected) << row.name << " " << action;
      EXPECT_EQ(wire_calls(row), 1u) << row.name << " " << action;
    }
  }
}

TEST_F(FaultMatrixTest, AListingStuckOnOnePageEndsWithAnErrorAfterTwoPages) {
  // Two changes stacked on the head: three changes to list from the top.
  vcs::CommitOid top = current_commit();
  for (int i = 0; i < 2; ++i) {
    auto created = run(client_->create_from_commit(top, std::nullopt));
    ASSERT_TRUE(created && created->current_commit_oid);
    top = *created->current_commit_oid;
  }
  struct Case {
    std::string method;
    std::function<Task<Outcome>()> call;
  };
  const std::vector<Case> cases = {
      {"ListChanges", [this, top] { return drain(client_->list_changes(top, 1, false)); }},
      {"ListRefs", [this] { return drain(client_->list_refs("refs/heads/", 1)); }},
  };
  for (const auto& c : cases) {
    prepare_case();
    fault({{"method", c.method}, {"action", "repeat_page_token"}, {"count", 0}});
    const Outcome out = run(c.call());
    ASSERT_EQ(out.kind, Outcome::Kind::Error) << c.method << ": " << out.describe();
    EXPECT_EQ(out.code, StatusCode::INTERNAL) << c.method;
    EXPECT_EQ(out.message, kRepeatedPageTokenMessage) << c.method;
    EXPECT_EQ(calls(c.method).size(), 2u) << c.method;
  }
}

// --- a connection whose peer stops answering ------------------------------------------

TEST_F(FaultMatrixTest, KeepaliveEndsAHeldBlobReadWhenThePeerStopsAnswering) {
  const std::string target = fake_->grpc_target();
  SilenceableProxy proxy(static_cast<std::uint16_t>(std::stoi(target.substr(target.rfind(':') + 1))));
  // One attempt (no retry delay fits the budget), whose idle limit of 10 s
  // leaves the dead connection to keepalive: the first UNAVAILABLE ends it.
  RetryConfig once;
  once.env = env_;
  once.max_elapsed_time = std::chrono::seconds(10);
  once.initial_interval = std::chrono::hours(1);
  once.max_interval = std::chrono::hours(1);
  const auto interval = std::chrono::milliseconds(200);
  auto nolu = NoluClient::builder()
                  .with_grpc_endpoint("http://127.0.0.1:" + std::to_string(proxy.port()))
                  .with_base_url(fake_->rest_base_url())
                  .with_api_key(platform::SecretString("k1"))
                  .with_retry(once)
                  .with_keepalive(KeepaliveConfig{interval, interval})
                  .build();
  ASSERT_TRUE(nolu);
  auto client = VcsClient::create(nolu->channel(), nolu->api_key(), vcs_->repo_id(), once);

  fault({{"method", "GetBlob"}, {"action", "hold"}});
  auto running = platform::spawn(client->get_blob(vcs::git_blob_id(kReadme), 0, 0));
  ASSERT_TRUE(fake_->wait_for("held", "GetBlob"));
  // While the peer acknowledges the pings, a held call stays open.
  std::this_thread::sleep_for(3 * interval);
  EXPECT_FALSE(running.is_finished());

  proxy.go_silent();
  auto joined = run(running.join());
  ASSERT_TRUE(joined);
  ASSERT_FALSE(*joined);
  EXPECT_EQ(joined->error().code(), StatusCode::UNAVAILABLE) << joined->error().to_string();
}

}  // namespace
}  // namespace nolu::sdk::test
