// The version-control client against the fake service over a real loopback
// gRPC connection: retry classification, client-made errors, blobs, opening,
// bookmarks, operations, watch streams, paged listings and request metadata.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "fake_env.hpp"
#include "nolu/platform/log.hpp"
#include "nolu/sdk/retry_loop.hpp"

namespace nolu::sdk::test {
namespace {

using platform::Task;

// The whole message text, matched by the tests that count retries, so a change of wording in the
// retry loop has to be made here too.
constexpr std::string_view kRetryWarning = "retrying gRPC call after transient error";

// Counts the warnings of the retry loop held in one capture. A call that was tried n times is
// expected to leave n - 1 of them, so tests check this number beside the size of the call log.
std::size_t retry_warnings(const log::CaptureSubscriber& capture) {
  return capture.find(log::Level::Warn, kRetryTarget, kRetryWarning).size();
}

// --- retry classification ------------------------------------------------------

TEST_F(VcsFakeTest, TransientCodesAreRetriedAfterAWarning) {
  // Each round starts with clear() because the counts below are for one code. The fault has count
  // 1, so it hits the first attempt and the second gets a normal answer: two calls and one warning
  // in each round.
  for (std::string code : {"DEADLINE_EXCEEDED", "RESOURCE_EXHAUSTED", "INTERNAL", "UNAVAILABLE"}) {
    clear();
    fault({{"method", "GetCommit"}, {"action", "fail"}, {"code", code}, {"count", 1}});
    log::ScopedCapture capture;
    auto commit = run(vcs_->get_commit(head_commit_));
    ASSERT_TRUE(commit) << code << ": " << commit.error().to_string();
    EXPECT_EQ(commit->oid, std::optional<vcs::CommitOid>(head_commit_));
    EXPECT_EQ(calls("GetCommit").size(), 2u) << code;
    auto warnings = capture->find(log::Level::Warn, kRetryTarget, kRetryWarning);
    ASSERT_EQ(warnings.size(), 1u) << code;
    // The warning carries the description of the code, not its name, so the name is first mapped
    // to its gRPC number (4, 8, 13 or 14) and then to the text the client would log.
    const auto status_code = status_code_from_int(
        code == "DEADLINE_EXCEEDED" ? 4 : code == "RESOURCE_EXHAUSTED" ? 8 : code == "INTERNAL" ? 13 : 14);
    EXPECT_EQ(warnings[0].get("grpc_code"), std::optional<std::string>(std::string(status_code_description(status_code))));
    // One retry means one delay, the first of the default policy: 100 ms, before any doubling.
    EXPECT_EQ(warnings[0].get("retry_after"), std::optional<std::string>("100ms"));
  }
}

// The fault has count 1 here as well, so a client that wrongly retried would succeed on the second
// attempt and fail the ASSERT_FALSE. ABORTED belongs to this list for GetCommit, while the next
// test shows that opening a repository treats it differently.
TEST_F(VcsFakeTest, PermanentCodesEndTheCallAfterOneAttempt) {
  for (std::string code : {"CANCELLED", "UNKNOWN", "NOT_FOUND", "PERMISSION_DENIED", "FAILED_PRECONDITION", "ABORTED",
                           "DATA_LOSS", "UNAUTHENTICATED"}) {
    clear();
    fault({{"method", "GetCommit"}, {"action", "fail"}, {"code", code}, {"message", "refused here"}, {"count", 1}});
    log::ScopedCapture capture;
    auto commit = run(vcs_->get_commit(head_commit_));
    ASSERT_FALSE(commit) << code;
    ASSERT_NE(commit.error().status(), nullptr);
    // Code and message must both come through as the service gave them, with no rewording on the
    // way to the caller.
    EXPECT_EQ(status_code_name(commit.error().status()->code), code);
    EXPECT_EQ(commit.error().status()->message, "refused here");
    EXPECT_EQ(calls("GetCommit").size(), 1u) << code;
    EXPECT_EQ(retry_warnings(*capture), 0u) << code;
    // The failure is reported once, inside the method's span.
    auto events = capture->find(log::Level::Debug, kVcsLogTarget, "request failed");
    ASSERT_EQ(events.size(), 1u);
    ASSERT_FALSE(events[0].spans.empty());
    EXPECT_EQ(events[0].spans.back().name, "get_commit");
  }
}

TEST_F(VcsFakeTest, OnlyOpenRepoRetriesAborted) {
  // The same single ABORTED that ends a GetCommit is retried here, so the log holds two OpenRepo
  // calls and the caller sees only the success. The client that comes back is at operation 0, the
  // watermark the later tests start from.
  fault({{"method", "OpenRepo"}, {"action", "fail"}, {"code", "ABORTED"}, {"count", 1}});
  auto opened = run(open_repo(widgets(*nolu_), std::nullopt));
  ASSERT_TRUE(opened) << opened.error().to_string();
  EXPECT_EQ(calls("OpenRepo").size(), 2u);
  EXPECT_EQ(opened->client->repo_id(), repo_.repo_id);
  EXPECT_EQ(opened->client->last_op_id(), 0u);
}

TEST_F(VcsFakeTest, SpentBudgetReturnsTheLastTransientStatus) {
  // Default policy (100 ms doubling to 10 s, 30 s budget) on a clock that
  // does not sleep: eight retries fit, the ninth delay would pass 30 s.
  fault({{"method", "ResolvePath"}, {"action", "fail"}, {"code", "UNAVAILABLE"}, {"message", "down"}, {"count", 0}});
  // The delays are 0.1, 0.2, 0.4, 0.8, 1.6, 3.2, 6.4 and 10 s, 22.7 s together. Another 10 s would
  // make 32.7 s, past the 30 s budget, so the call gives up there. That leaves nine attempts in
  // the log and eight warnings, one for each delay that was waited.
  log::ScopedCapture capture;
  auto resolved = run(vcs_->resolve_path(std::nullopt, "README.md"));
  ASSERT_FALSE(resolved);
  EXPECT_EQ(resolved.error().code(), StatusCode::UNAVAILABLE);
  EXPECT_EQ(resolved.error().status()->message, "down");
  EXPECT_EQ(calls("ResolvePath").size(), 9u);
  EXPECT_EQ(retry_warnings(*capture), 8u);
}

// --- checks the client makes on replies ------------------------------------------

TEST_F(VcsFakeTest, MissingReplyFieldsFailAfterExactlyOneCall) {
  // One row for each reply field that the client insists on. The call is kept as a function, not
  // as a started task, so that the request is made in the loop below, after the fault for its row
  // is in place.
  struct Case {
    std::string method;
    std::string field;
    std::function<Task<std::optional<VcsError>>()> call;
    std::string message;
  };
  // Brings calls with different result types to one type so that they fit in one table: the error,
  // or nothing on success. The lambda captures nothing and takes the task by value, so the
  // coroutine owns all it needs while it is suspended.
  auto error_of = [](auto task) -> Task<std::optional<VcsError>> {
    auto r = co_await std::move(task);
    if (r) co_return std::nullopt;
    co_return r.error();
  };
  const std::vector<Case> cases = {
      {"GetChange", "change", [&] { return error_of(vcs_->get_change(head_change_)); }, "server returned empty change"},
      {"GetCommit", "commit", [&] { return error_of(vcs_->get_commit(head_commit_)); }, "server returned empty commit"},
      {"CreateChange", "change", [&] { return error_of(vcs_->create_from_commit(head_commit_, std::nullopt)); },
       "server returned empty change"},
      {"ResolveRevision", "change_id", [&] { return error_of(vcs_->resolve_revspec("main")); },
       "ResolveRevision response missing change_id"},
      {"ResolveRevision", "commit_oid", [&] { return error_of(vcs_->resolve_revspec("main")); },
       "ResolveRevision response missing commit_oid"},
      {"ResolveRef", "ref", [&] { return error_of(vcs_->resolve_ref("refs/heads/main")); }, "server returned empty ref"},
  };
  // clear() has to drop the fault of the row before as well as the call log. Otherwise the
  // change_id fault would still be active in the second ResolveRevision row and hide the message
  // about commit_oid.
  for (const auto& c : cases) {
    clear();
    // Count 0 keeps the fault on for every attempt. The error made by the client has the code
    // INTERNAL, which is retried when the service sends it, so the single call in the log shows
    // that a reply found incomplete is not sent back through the retry loop.
    fault({{"method", c.method}, {"action", "omit_field"}, {"field", c.field}, {"count", 0}});
    auto error = run(c.call());
    ASSERT_TRUE(error) << c.method;
    EXPECT_EQ(error->code(), StatusCode::INTERNAL) << c.method;
    EXPECT_EQ(error->status()->message, c.message);
    EXPECT_EQ(calls(c.method).size(), 1u) << c.method << " " << c.field;
  }
}

// --- blobs -----------------------------------------------------------------------

class BlobTest : public VcsFakeTest {
 protected:
  // The base fixture runs first because it sets up fake_, used right after. The content is ten
  // lines of seven bytes, 70 in all. With chunks of four bytes a read takes 18 messages, so a
  // fault after two or three messages falls well inside the stream.
  void SetUp() override {
    VcsFakeTest::SetUp();
    ASSERT_TRUE(fake_->control("/settings", {{"blob_chunk_size", 4}}));
    for (int i = 0; i < 10; ++i) content_ += "line " + std::to_string(i) + "\n";
    auto seeded = fake_->control("/seed", {{"org", "acme"}, {"repo", "widgets"}, {"files", {{"data.txt", content_}}}});
    ASSERT_TRUE(seeded) << seeded.error().to_string();
    // The id is computed here from the content, not taken from the seeding reply, so a read by
    // this id also shows that client and service agree on how a blob is named.
    blob_ = vcs::git_blob_id(content_);
    // The log must be empty when a test begins, since the tests count GetBlob calls and read entry
    // 0 as their own first request.
    ASSERT_TRUE(fake_->clear_calls());
  }
  std::string content_;
  vcs::BlobOid blob_;
};

TEST_F(BlobTest, MidStreamUnavailableRestartsFromTheFirstChunk) {
  fault({{"method", "GetBlob"}, {"action", "drop_stream"}, {"after_messages", 3}, {"code", "UNAVAILABLE"}});
  // Offset 0 with length 0 asks for the whole blob.
  auto blob = run(vcs_->get_blob(blob_, 0, 0));
  ASSERT_TRUE(blob) << blob.error().to_string();
  EXPECT_EQ(std::string(blob->begin(), blob->end()), content_);  // no duplicated prefix
  auto log = calls("GetBlob");
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0]["messages_sent"], 3);
}

TEST_F(BlobTest, TruncatedOrCorruptedWholeBlobsAreReadAgain) {
  // Neither fault names a status code, so the client has to notice from the data that what arrived
  // is not the blob. Each fault hits one stream only, and the second read is complete: two calls
  // for each action.
  for (std::string action : {"truncate", "corrupt"}) {
    clear();
    fault({{"method", "GetBlob"}, {"action", action}, {"after_messages", 2}});
    auto blob = run(vcs_->get_blob(blob_, 0, 0));
    ASSERT_TRUE(blob) << action << ": " << blob.error().to_string();
    EXPECT_EQ(std::string(blob->begin(), blob->end()), content_) << action;
    EXPECT_EQ(calls("GetBlob").size(), 2u) << action;
  }
  // A stream that is always short never passes for the blob.
  clear();
  // With count 0 each new read is cut after two messages too, so reading again cannot help. The
  // call must end in an error and not hand out the eight bytes it has.
  fault({{"method", "GetBlob"}, {"action", "truncate"}, {"after_messages", 2}, {"count", 0}});
  auto blob = run(vcs_->get_blob(blob_, 0, 0));
  ASSERT_FALSE(blob);
  EXPECT_EQ(blob.error().code(), StatusCode::INTERNAL);
}

TEST_F(BlobTest, RangesAndPermanentFailures) {
  auto part = run(vcs_->get_blob(blob_, 5, 7));
  ASSERT_TRUE(part) << part.error().to_string();
  EXPECT_EQ(std::string(part->begin(), part->end()), content_.substr(5, 7));
  auto request = calls("GetBlob")[0]["request"];
  EXPECT_EQ(request["range"]["offset"], 5);
  EXPECT_EQ(request["range"]["length"], 7);

  clear();
  // The fault is used up by one call. A retry would find the blob and succeed, so the error and
  // the single log entry together show that NOT_FOUND ended the read at once.
  fault({{"method", "GetBlob"}, {"action", "fail"}, {"code", "NOT_FOUND"}});
  auto missing = run(vcs_->get_blob(blob_, 0, 0));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code(), StatusCode::NOT_FOUND);
  EXPECT_EQ(calls("GetBlob").size(), 1u);
}

// --- opening ---------------------------------------------------------------------

TEST_F(VcsFakeTest, OpeningAtTheEmptyRootSendsNothing) {
  // The refusal is made by the client: the error is there although the log has no OpenRepo entry.
  auto opened = run(open_repo(widgets(*nolu_), vcs::Rev::empty_root()));
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().code(), StatusCode::INVALID_ARGUMENT);
  EXPECT_EQ(opened.error().status()->message, "EmptyRoot is a local bootstrap revision");
  EXPECT_TRUE(calls("OpenRepo").empty());
}

TEST_F(VcsFakeTest, OpeningSendsTheRevisionForms) {
  auto at_bookmark = run(open_repo(widgets(*nolu_), vcs::Rev::bookmark("main")));
  ASSERT_TRUE(at_bookmark) << at_bookmark.error().to_string();
  auto at_change = run(open_repo(widgets(*nolu_), vcs::Rev::change(head_change_)));
  ASSERT_TRUE(at_change) << at_change.error().to_string();
  auto log = calls("OpenRepo");
  ASSERT_EQ(log.size(), 2u);
  // The whole request is compared, not single fields, so a request that carried both a bookmark
  // and a change id would fail, as would one with a field nobody set.
  EXPECT_EQ(log[0]["request"], (nlohmann::json{{"org", "acme"}, {"repo_name", "widgets"}, {"bookmark", "main"}}));
  EXPECT_EQ(log[1]["request"], (nlohmann::json{{"org", "acme"}, {"repo_name", "widgets"}, {"change_id", repo_.change_id}}));

  // open_revspec: a change id's text is tried as a bookmark first.
  clear();
  // Two calls are expected: the first asks for a bookmark with this text, which the repository
  // lacks, and the second asks for the change with that id.
  auto by_text = run(open_repo_revspec(widgets(*nolu_), repo_.change_id));
  ASSERT_TRUE(by_text) << by_text.error().to_string();
  EXPECT_EQ(calls("OpenRepo").size(), 2u);
}

// --- revisions and bookmarks ---------------------------------------------------------

TEST_F(VcsFakeTest, ResolvingABookmarkUsesOneRefLookup) {
  auto resolved = run(vcs_->resolve_rev(vcs::Rev::bookmark("main")));
  ASSERT_TRUE(resolved) << resolved.error().to_string();
  EXPECT_EQ(resolved->change_id, head_change_);
  EXPECT_EQ(resolved->commit_oid, head_commit_);
  // An empty method name selects the calls of all methods. One entry in total therefore means that
  // the change id and the commit both came out of the ref reply, with no second lookup for either.
  auto log = calls("");
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0]["method"], "ResolveRef");
  EXPECT_EQ(log[0]["request"]["ref_name"], "refs/heads/main");

  clear();
  // The empty root resolves to a default ResolvedRev without a request, so here it is a valid
  // input, while opening a repository at it is refused.
  auto root = run(vcs_->resolve_rev(vcs::Rev::empty_root()));
  ASSERT_TRUE(root);
  EXPECT_EQ(*root, ResolvedRev{});
  EXPECT_TRUE(calls("").empty());
}

TEST_F(VcsFakeTest, CreateBookmarkRecoversFromAlreadyExistsAtTheSameCommit) {
  // The bookmark is made through the control interface, behind the client's back, so that the
  // client's own create meets ALREADY_EXISTS.
  ASSERT_TRUE(fake_->control("/bookmarks", {{"org", "acme"}, {"repo", "widgets"}, {"name", "feature"},
                                            {"commit_oid", repo_.commit_oid}}));
  auto created = run(vcs_->create_bookmark("feature", head_commit_));
  ASSERT_TRUE(created) << created.error().to_string();
  ASSERT_TRUE(created->bookmark);
  EXPECT_EQ(created->bookmark->bookmark_name, "feature");
  EXPECT_EQ(created->bookmark->commit_oid, std::optional<vcs::CommitOid>(head_commit_));
  // One create and one lookup: the ALREADY_EXISTS is not retried, and the ref lookup that follows
  // finds the bookmark at the requested commit, which turns the error into a success.
  EXPECT_EQ(calls("CreateBookmark").size(), 1u);
  EXPECT_EQ(calls("ResolveRef").size(), 1u);

  // At another commit the service's ALREADY_EXISTS comes back unchanged.
  // (Rewriting the change moves the bookmark on to the new commit.)
  nlohmann::json op = {{"create_file", {{"path", "new.txt"}, {"content", "n"}}}};
  auto changed = fake_->control("/changes/apply_ops", {{"org", "acme"}, {"repo", "widgets"}, {"ops", {op}}});
  ASSERT_TRUE(changed);
  const vcs::CommitOid other = commit_from_hex((*changed)["commit_oid"].get<std::string>());
  ASSERT_NE(other, head_commit_);
  // Checks the setup before the real step. If the bookmark had stayed at head_commit_, the create
  // below would recover as in the first half and the test would say nothing about a conflict. The
  // clear() that follows takes this lookup out of the log, so the count of one is the recovery's
  // own.
  auto moved = run(vcs_->resolve_ref("refs/heads/feature"));
  ASSERT_TRUE(moved && moved->target_oid);
  ASSERT_EQ(moved->target_oid->value, other.value);
  clear();
  auto conflicting = run(vcs_->create_bookmark("feature", head_commit_));
  ASSERT_FALSE(conflicting);
  EXPECT_EQ(conflicting.error().code(), StatusCode::ALREADY_EXISTS);
  EXPECT_EQ(calls("ResolveRef").size(), 1u);

  // Any other failure makes no lookup.
  clear();
  // The bookmark "other" does not exist, and the error is not ALREADY_EXISTS, so there is nothing
  // to look up and the refusal goes straight to the caller.
  fault({{"method", "CreateBookmark"}, {"action", "fail"}, {"code", "PERMISSION_DENIED"}});
  auto denied = run(vcs_->create_bookmark("other", head_commit_));
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error().code(), StatusCode::PERMISSION_DENIED);
  EXPECT_TRUE(calls("ResolveRef").empty());
}

TEST_F(VcsFakeTest, CreateChangeRequestsCarryOneBaseAndTheMessageAsGiven) {
  // The fake may refuse the all-zero base; only the request matters here.
  (void)run(vcs_->create_from_rev(vcs::Rev::empty_root(), std::nullopt));
  // An empty string is a message, std::nullopt is none. The request must keep the two apart: the
  // field is absent in the first call and present but empty in this one.
  auto described = run(vcs_->create_from_commit(head_commit_, std::string()));
  ASSERT_TRUE(described) << described.error().to_string();
  auto log = calls("CreateChange");
  ASSERT_EQ(log.size(), 2u);  // the empty root needs no lookup first
  // The empty root travels as a commit id of forty zeros in the usual list of bases, and that list
  // has exactly one entry.
  EXPECT_EQ(log[0]["request"]["base_commit_oids"], nlohmann::json::array({std::string(40, '0')}));
  EXPECT_FALSE(log[0]["request"].contains("message"));
  EXPECT_EQ(log[1]["request"]["message"], "");  // present and empty
  EXPECT_EQ(calls("").size(), 2u);
}

// --- operations and snapshots ---------------------------------------------------------

TEST_F(VcsFakeTest, ApplyOpsSendsPackedMessagesAndTakesTheNewWatermark) {
  // At most two operations fit in a message, so the five operations below must go out as 2 + 2 +
  // 1, three messages of a single ApplyOps call.
  ASSERT_TRUE(fake_->control("/settings", {{"apply_ops_policy", {{"max_ops_per_message", 2}}}}));
  std::vector<vcs::Op> ops;
  for (int i = 0; i < 5; ++i) {
    vcs::OpCreateFile create;
    create.path = "f" + std::to_string(i);
    // Index 1 picks the alternative of the content variant that holds the bytes inline. The index
    // is tied to the order of the alternatives, so reordering them would change what is built
    // here.
    create.content = vcs::op_create_file::Content(std::in_place_index<1>, bytes("x"));
    // A decimal number whose digits read like the octal file mode, not the octal value itself. The
    // same digits appear on the wire, so writing 0100644 here would send a different number.
    create.mode = 100644;
    vcs::Op op;
    op.op = vcs::op::Op(std::move(create));
    ops.push_back(std::move(op));
  }
  auto applied = run(vcs_->apply_ops(head_change_, std::move(ops)));
  ASSERT_TRUE(applied) << applied.error().to_string();
  EXPECT_EQ(applied->applied_ops_count, 5u);
  // The client takes over the watermark of the reply, so the next write can state it as the
  // operation it expects to be last.
  EXPECT_EQ(vcs_->last_op_id(), applied->last_op_id);
  auto log = calls("ApplyOps");
  ASSERT_EQ(log.size(), 1u);
  auto messages = log[0]["request"]["messages"];
  ASSERT_EQ(messages.size(), 3u);
  // The expected watermark stands in the first message only. It applies to the stream as a whole,
  // so the later messages must leave the field out.
  EXPECT_EQ(messages[0]["expected_last_op_id"], 0);
  EXPECT_FALSE(messages[1].contains("expected_last_op_id"));
  EXPECT_EQ(calls("GetApplyOpsPolicy").size(), 1u);

  // The policy is fetched once per client; a stale watermark is refused
  // with ABORTED, which is not retried.
  clear();
  // 99 is not the last operation the service knows, so the write is refused. The watermark is
  // still 99 afterwards: a failed write leaves it alone, and it is for the caller to bring it up
  // to date.
  vcs_->set_last_op_id(99);
  auto stale = run(vcs_->create_file(head_change_, "g", bytes("y"), true));
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().code(), StatusCode::ABORTED);
  EXPECT_EQ(calls("ApplyOps").size(), 1u);
  EXPECT_TRUE(calls("GetApplyOpsPolicy").empty());
  EXPECT_EQ(vcs_->last_op_id(), 99u);
}

TEST_F(VcsFakeTest, ApplyOpsResendsTheWholeStreamAfterUnavailable) {
  fault({{"method", "ApplyOps"}, {"action", "fail"}, {"code", "UNAVAILABLE"}});
  auto applied = run(vcs_->create_file(head_change_, "bin/run", bytes("#!/bin/sh\n"), true));
  ASSERT_TRUE(applied) << applied.error().to_string();
  auto log = calls("ApplyOps");
  ASSERT_EQ(log.size(), 2u);
  // Both attempts must carry the same operations and the same expected watermark. The operations
  // therefore have to survive the first attempt, and a send that moved them out would leave the
  // second one empty.
  EXPECT_EQ(log[0]["request"], log[1]["request"]);
  EXPECT_EQ(log[1]["request"]["messages"][0]["ops"][0]["create_file"]["mode"], 100755) << log[1]["request"].dump();
}

// One file's content against the policy, before anything is sent: the
// texts apply_ops would give, from the policy it fetches once.
TEST_F(VcsFakeTest, InlineContentIsCheckedAgainstThePolicyWithTheTextsOfApplyOps) {
  // The per-file limit is set above the stream limit on purpose, so that both texts can be reached
  // with one file. 60 bytes pass, as the limits are inclusive. 61 bytes pass the per-file limit of
  // 100 but not the total of 60. 101 bytes break both, and the expected text shows that the
  // per-file limit is checked first.
  ASSERT_TRUE(fake_->control(
      "/settings", {{"apply_ops_policy", {{"max_inline_data_bytes", 100}, {"max_total_inline_data_bytes", 60}}}}));
  const std::vector<std::pair<std::uint64_t, std::string>> cases = {
      {0, ""},
      {60, ""},
      {61, "request exceeds VCS apply-ops limits: aggregate inline payload of 61 bytes exceeds the 60-byte stream limit"},
      {101, "request exceeds VCS apply-ops limits: inline payload of 101 bytes exceeds the 100-byte per-file limit"},
  };
  auto policy = run(vcs_->apply_ops_policy());
  ASSERT_TRUE(policy) << policy.error().to_string();
  for (const auto& [bytes_given, refusal] : cases) {
    // The same size goes through the check alone and then through a real create_file, and both
    // must give the same text. An empty text stands for acceptance.
    auto checked = VcsClient::check_inline_content(*policy, bytes_given);
    EXPECT_EQ(checked ? std::string() : checked.error().to_string(), refusal) << bytes_given;
    if (!checked) {
      EXPECT_EQ(checked.error().kind(), VcsError::Kind::PayloadTooLarge);
    }
    auto sent = run(vcs_->create_file(head_change_, "f", vcs::Bytes(bytes_given, 'x'), false));
    EXPECT_EQ(sent ? std::string() : sent.error().to_string(), refusal) << bytes_given;
  }
  // One fetch serves the explicit ask and the four create_file calls after it.
  EXPECT_EQ(calls("GetApplyOpsPolicy").size(), 1u);
}

// The policy call fails for a while. An ask under way is shared by the
// asks made meanwhile, and its failure answers the asks made right after,
// so that callers in a row do not each spend a budget on it; a call made
// once never waits for another's ask, and asks in one attempt. Once the
// failure is old and the service answers, the policy is fetched, and kept.
TEST_F(VcsFakeTest, APolicyAskThatFailedAnswersTheAsksRightAfterIt) {
  // The two faults work in the order they are added: the first call is held until it is released,
  // and later calls fail at once. The test needs the held call to have an ask that is surely under
  // way while others arrive.
  fault({{"method", "GetApplyOpsPolicy"}, {"action", "hold"}, {"count", 1}});
  fault({{"method", "GetApplyOpsPolicy"}, {"action", "fail"}, {"code", "UNAVAILABLE"}, {"message", "down"}, {"count", 0}});
  RetryConfig once = vcs_->retry();
  once.max_attempts = 1;
  // create_file needs the policy before it can send anything, so with one attempt allowed it shows
  // what a caller gets that will not wait.
  auto send_once = [&] { return run(vcs_->create_file(head_change_, "f", bytes("x"), false, once)); };
  auto code_of = [](const auto& result) { return result ? StatusCode::OK : result.error().code(); };

  auto first = platform::spawn(vcs_->apply_ops_policy());
  // Only once the service holds the first call is it certain that the second ask, and the
  // one-attempt call after it, come while the first is still open.
  ASSERT_TRUE(fake_->wait_for("held", "GetApplyOpsPolicy"));
  auto second = platform::spawn(vcs_->apply_ops_policy());
  // A call made once meanwhile does not wait for the ask.
  const auto meanwhile = send_once();
  ASSERT_FALSE(meanwhile);
  // This text is made by the client. The call ends at once with a transient code, and it neither
  // joins the ask under way nor starts one of its own.
  EXPECT_EQ(meanwhile.error().to_string(),
            "code: 'The service is currently unavailable', message: \"the apply-ops policy is being asked for by "
            "another call\"");
  // Releasing the held call with UNAVAILABLE makes it the first failed attempt. The eight retries
  // then meet the second fault, which gives the nine calls counted below.
  ASSERT_TRUE(fake_->control("/release", {{"method", "GetApplyOpsPolicy"}, {"code", "UNAVAILABLE"}}));
  for (auto* asking : {&first, &second}) {
    // Two layers: join() says whether the task ended normally, and the value inside is the result
    // of the policy call. Both tasks must hold the same failure, though only the first caused
    // requests.
    auto asked = run(asking->join());
    ASSERT_TRUE(asked);
    EXPECT_EQ(code_of(*asked), StatusCode::UNAVAILABLE);
  }
  // Nine attempts fill the budget on the instant clock: the first ask's.
  EXPECT_EQ(calls("GetApplyOpsPolicy").size(), 9u);
  // The failure is still fresh and answers this call from memory, so the count stays at nine.
  EXPECT_EQ(code_of(send_once()), StatusCode::UNAVAILABLE);
  EXPECT_EQ(calls("GetApplyOpsPolicy").size(), 9u);

  // Longer than the client lets a failure answer for others. Waiting on env_ moves the clock of
  // the test without sleeping. The call that follows has to ask again, in one attempt, which makes
  // call ten.
  const RetryDuration past_keeping = std::chrono::seconds(6);
  (void)env_->wait(past_keeping);
  EXPECT_EQ(code_of(send_once()), StatusCode::UNAVAILABLE);
  EXPECT_EQ(calls("GetApplyOpsPolicy").size(), 10u);

  // The tenth call left a fresh failure behind, so clearing the fault is not enough. The clock has
  // to move once more before the client will ask again.
  ASSERT_TRUE(fake_->control("/faults/clear"));
  (void)env_->wait(past_keeping);
  EXPECT_EQ(code_of(send_once()), StatusCode::OK);
  // Answered from the policy the eleventh call brought, so the count does not rise again.
  EXPECT_EQ(code_of(run(vcs_->apply_ops_policy())), StatusCode::OK);
  EXPECT_EQ(calls("GetApplyOpsPolicy").size(), 11u);
  // Three of the four one-attempt writes stopped at the policy and sent nothing. Only the last one
  // reached the service.
  EXPECT_EQ(calls("ApplyOps").size(), 1u);
}

TEST_F(VcsFakeTest, SnapshotRebuildsItsRequestForEveryAttempt) {
  // Holding the first attempt opens a window in which the watermark can change between two
  // attempts of the same call.
  fault({{"method", "SnapshotChange"}, {"action", "hold"}});
  auto running = platform::spawn(vcs_->snapshot(head_change_, std::nullopt));
  ASSERT_TRUE(fake_->wait_for("held", "SnapshotChange"));
  vcs_->advance_last_op_id(42);  // the realtime layer moves the watermark meanwhile
  // A transient code makes the client try again, now with the watermark at 42.
  ASSERT_TRUE(fake_->control("/release", {{"method", "SnapshotChange"}, {"code", "UNAVAILABLE"}}));
  auto result = run(running.join());
  // This covers only the end of the task. Whether the service accepts a snapshot that expects
  // operation 42 does not matter here, as the two requests are what is compared.
  ASSERT_TRUE(result);
  auto log = calls("SnapshotChange");
  ASSERT_EQ(log.size(), 2u);
  // The first request has the old watermark and the second the new one, so the value is read for
  // each attempt and not once at the start. ApplyOps differs: there, the two attempts are compared
  // as equal.
  EXPECT_EQ(log[0]["request"]["expected_last_op_id"], 0);
  EXPECT_EQ(log[1]["request"]["expected_last_op_id"], 42);
  EXPECT_FALSE(log[1]["request"].contains("message"));
}

// --- cancellation ---------------------------------------------------------------------

TEST_F(VcsFakeTest, CancellingTheTaskCancelsTheCall) {
  fault({{"method", "GetCommit"}, {"action", "hold"}});
  auto running = platform::spawn(vcs_->get_commit(head_commit_));
  // Without this wait the cancel could arrive before any request was sent, and the test would not
  // touch an open call.
  ASSERT_TRUE(fake_->wait_for("held", "GetCommit"));
  running.cancel();
  // The task ends while the service still holds the call: the call was
  // cancelled on our side, not answered.
  auto joined = run(running.join());
  // Both endings are accepted: the coroutine may see the cancelled call and return CANCELLED as
  // its result, or the task itself may be reported as cancelled.
  if (joined) {
    ASSERT_FALSE(*joined);
    EXPECT_EQ(joined->error().code(), StatusCode::CANCELLED);
  } else {
    EXPECT_TRUE(joined.error().is_cancelled());
  }
  EXPECT_EQ(calls("GetCommit").size(), 1u);
  // Lets go of the call that the service still holds, so that nothing stays blocked in the fake
  // after the test.
  ASSERT_TRUE(fake_->control("/release"));
}

// --- watch streams ----------------------------------------------------------------------

Task<std::vector<std::string>> pull_all(VcsStream<vcs::OpEvent> stream) {
  std::vector<std::string> out;
  // An empty optional is the end of the stream. An item that is present may still be an error,
  // which is written down as text so that a test can compare order and number of items in one
  // list.
  while (auto item = co_await stream.next()) {
    if (*item) {
      out.push_back("op " + std::to_string((*item)->op_id));
    } else {
      out.push_back(std::string("error ") + std::string(status_code_name(*item->error().code())));
    }
  }
  // Asks once more after the end. A stream that has ended must stay ended, and anything it still
  // gave would show up as an extra entry.
  if (co_await stream.next()) out.push_back("item after end");
  co_return out;
}

TEST_F(VcsFakeTest, WatchStreamDeliversEventsThenOneErrorThenEnds) {
  // Three operations give the stream more events than the two it may send before the fault cuts
  // it, so the break comes while there is still something to deliver.
  for (int i = 0; i < 3; ++i) {
    nlohmann::json op = {{"create_file", {{"path", "w" + std::to_string(i)}, {"content", "z"}}}};
    ASSERT_TRUE(fake_->control("/changes/apply_ops", {{"org", "acme"}, {"repo", "widgets"}, {"ops", {op}}}));
  }
  ASSERT_TRUE(fake_->clear_calls());
  fault({{"method", "WatchChangeOps"}, {"action", "drop_stream"}, {"after_messages", 2}, {"code", "UNAVAILABLE"}});
  auto items = run(pull_all(vcs_->watch_change_ops(head_change_, 0)));
  // Two events and one error. The UNAVAILABLE goes to the caller and is not retried, unlike in the
  // single calls above, so whoever reads a watch stream has to open a new one from the last
  // position seen.
  ASSERT_EQ(items.size(), 3u);
  // rfind with position 0 can match only at the start, so this tests for a prefix. The operation
  // number itself is not fixed by the test.
  EXPECT_EQ(items[0].rfind("op ", 0), 0u);
  EXPECT_EQ(items[1].rfind("op ", 0), 0u);
  EXPECT_EQ(items[2], "error UNAVAILABLE");
  auto request = calls("WatchChangeOps")[0]["request"];
  EXPECT_FALSE(request.contains("after_op_id"));  // a zero position is not written

  // A change that does not exist: exactly one error item, then the end.
  vcs::ChangeId unknown{};
  unknown.bytes[0] = 0x42;
  EXPECT_EQ(run(pull_all(vcs_->watch_change_ops(unknown, 5))), (std::vector<std::string>{"error NOT_FOUND"}));
}

TEST_F(VcsFakeTest, WatchStreamsAreLazyAndFollowLiveEvents) {
  {
    // The stream is made and dropped without a call to next(). No request may appear in the log,
    // because the call is started by the first read.
    auto dropped = vcs_->watch_evo_log(head_change_, 0);
  }
  EXPECT_TRUE(calls("WatchEvoLog").empty());

  // The stream starts after the last known operation, so there is nothing to replay and next() has
  // to wait for a live event. The shared pointer keeps the stream alive for the spawned task and
  // for the test alike.
  auto stream = std::make_shared<VcsStream<vcs::OpEvent>>(vcs_->watch_change_ops(head_change_, vcs_->last_op_id()));
  auto next = platform::spawn([stream]() -> Task<std::optional<VcsStream<vcs::OpEvent>::Item>> {
    co_return co_await stream->next();
  });
  // The watcher must be registered before the operation is applied, or the test could pass on an
  // event that was already stored instead of a live one.
  ASSERT_TRUE(fake_->wait_for("watchers", "WatchChangeOps"));
  nlohmann::json op = {{"delete", {{"path", "README.md"}}}};
  ASSERT_TRUE(fake_->control("/changes/apply_ops", {{"org", "acme"}, {"repo", "widgets"}, {"ops", {op}}}));
  auto item = run(next.join());
  // Three layers in order: the task ended normally, the stream has not ended, and the item is an
  // event and not an error.
  ASSERT_TRUE(item && *item && **item);
  EXPECT_GT((**item)->op_id, 0u);
  ASSERT_FALSE((**item)->invalidations.empty());
}

TEST_F(VcsFakeTest, AnOpenStreamOutlivesItsClientsAndIsDroppedCleanly) {
  // The stream holds the last reference to the last channel of the process:
  // every client is gone before the stream is dropped mid-call, so the call
  // ends with nothing else keeping gRPC's callback machinery alive.
  vcs_.reset();
  // The clients of the fixture go first. While they lived, their channel would keep gRPC busy and
  // the stream would not hold the last reference.
  nolu_.reset();
  for (int round = 0; round < 3; ++round) {
    std::optional<VcsStream<vcs::EvoLogEvent>> stream;
    {
      // The client and the opened repository live only in this block. At its closing brace both
      // are destroyed, and the stream, declared outside, is all that is left.
      auto own = make_client(platform::SecretString("k1"));
      auto opened = run(open_repo(widgets(*own), std::nullopt));
      ASSERT_TRUE(opened) << opened.error().to_string();
      stream.emplace(opened->client->watch_evo_log(head_change_, 0));
    }
    // Reading one event proves that the call is open and running. A stream that was never read has
    // sent no request, and dropping it would test nothing.
    auto first = run(stream->next());
    ASSERT_TRUE(first && *first) << round;
    stream.reset();  // cancels the open call
    // The cancelled call finishes on gRPC's own threads, some time after reset() returns. The loop
    // polls once per millisecond for at most about five seconds, and the check after it fails if a
    // call is still counted.
    for (int i = 0; i < 5000 && active_call_count() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(active_call_count(), 0) << round;
  }
}

// --- paged listings ------------------------------------------------------------------------

TEST_F(VcsFakeTest, ListBookmarksPagesThroughRefs) {
  for (std::string name : {"b1", "b2", "b3"}) {
    ASSERT_TRUE(fake_->control("/bookmarks", {{"org", "acme"}, {"repo", "widgets"}, {"name", name},
                                              {"commit_oid", repo_.commit_oid}}));
  }
  // skip 1 lets the first request through, so the failure hits the second page, when the stream
  // already has items to lose or repeat.
  fault({{"method", "ListRefs"}, {"action", "fail"}, {"code", "UNAVAILABLE"}, {"skip", 1}});
  ASSERT_TRUE(fake_->clear_calls());
  auto stream = vcs_->list_refs("refs/heads/", 2);
  // The stream is moved into a parameter and so belongs to the coroutine. The lambda has no
  // captures, and thus nothing in the coroutine refers back to the temporary lambda object.
  auto names = run([](VcsStream<vcs::RefInfo> s) -> Task<std::vector<std::string>> {
    std::vector<std::string> out;
    while (auto item = co_await s.next()) {
      EXPECT_TRUE(*item);
      if (*item) out.push_back((*item)->ref_name);
    }
    co_return out;
  }(std::move(stream)));
  // The three bookmarks and main make four refs, two full pages of two. Each name appears once and
  // in order, although the second page was asked for twice.
  EXPECT_EQ(names, (std::vector<std::string>{"refs/heads/b1", "refs/heads/b2", "refs/heads/b3", "refs/heads/main"}));
  auto log = calls("ListRefs");
  ASSERT_EQ(log.size(), 3u);  // page 1, page 2 failed once, page 2 again
  EXPECT_FALSE(log[0]["request"]["page"].contains("page_token"));
  // The retry repeats the token of the page that failed. Starting over without a token would
  // deliver the first page again.
  EXPECT_EQ(log[1]["request"]["page"]["page_token"], log[2]["request"]["page"]["page_token"]);

  auto bookmarks = run([](VcsStream<std::string> s) -> Task<std::vector<std::string>> {
    std::vector<std::string> out;
    while (auto item = co_await s.next()) out.push_back(**item);
    co_return out;
  }(vcs_->list_bookmarks()));
  // The same refs without the "refs/heads/" prefix: list_bookmarks gives bare bookmark names,
  // list_refs full ref names.
  EXPECT_EQ(bookmarks, (std::vector<std::string>{"b1", "b2", "b3", "main"}));
}

// --- extended attributes ------------------------------------------------------------------

TEST_F(VcsFakeTest, XattrsRoundTripAndRejectNonUtf8Values) {
  std::vector<XattrEntry> entries;
  // The bytes c3 bc are one valid UTF-8 character, while the byte ff can never occur in UTF-8.
  // Setting both succeeds, so the check on the text is made when values are read.
  entries.push_back({"color", std::string("gr\xc3\xbcn"), 0});
  entries.push_back({"bad", std::string("\xff"), 0});
  auto set = run(vcs_->set_xattrs("README.md", std::move(entries)));
  ASSERT_TRUE(set) << set.error().to_string();

  auto got = run(vcs_->get_xattrs("README.md"));
  // One value that is not UTF-8 fails the whole read, including the good "color" entry. The log
  // shows one call: asking again would bring the same value.
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().status()->message, "non-UTF-8 xattr value (server contract violated)");
  EXPECT_EQ(calls("GetXattrs").size(), 1u);

  std::vector<XattrEntry> removal;
  // An entry without a value removes the attribute. Once "bad" is gone, the same read succeeds and
  // returns what is left.
  removal.push_back({"bad", std::nullopt, 0});
  auto removed = run(vcs_->set_xattrs("README.md", std::move(removal)));
  ASSERT_TRUE(removed);
  EXPECT_EQ(*removed, (std::vector<std::string>{"bad"}));
  auto good = run(vcs_->get_xattrs("README.md"));
  ASSERT_TRUE(good);
  EXPECT_EQ(*good, (std::unordered_map<std::string, std::string>{{"color", "gr\xc3\xbcn"}}));
  auto cleared = run(vcs_->clear_xattrs("README.md"));
  ASSERT_TRUE(cleared);
  EXPECT_TRUE(*cleared);
}

// --- request metadata and compression ------------------------------------------------------

TEST_F(VcsFakeTest, CallsCarryAuthorizationAndUserAgent) {
  ASSERT_TRUE(fake_->control("/settings", {{"response_compression", "gzip"}}));
  // The hex text is parsed with the helper for commits and then retyped as a tree id, since only
  // the kind in the type differs and not the bytes.
  auto listed = run(vcs_->list_tree_with_prefetch(commit_from_hex(repo_.tree_oid).as<vcs::oid_kind::Tree>(), {}, 0, 0));
  ASSERT_TRUE(listed) << listed.error().to_string();  // gzip answers are accepted
  EXPECT_FALSE(listed->entries.empty());
  auto metadata = calls("ListTree")[0]["metadata"];
  EXPECT_EQ(metadata["authorization"], "Bearer k1");
  // Only the start is compared, because gRPC appends its own name and version to the user agent
  // that an application sets.
  EXPECT_EQ(metadata["user-agent"].get<std::string>().rfind(nolu_->user_agent(), 0), 0u);

  // Without a key every call still carries the header, empty.
  auto keyless = make_client(std::nullopt);
  // The missing key is not caught in the client: the request goes out, with the authorization
  // header present but empty, and the refusal comes from the service. UNAUTHENTICATED is
  // permanent, hence one entry in the log.
  auto opened = run(open_repo(widgets(*keyless), std::nullopt));
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().code(), StatusCode::UNAUTHENTICATED);
  auto log = calls("OpenRepo");
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0]["metadata"]["authorization"], "");
}


// --- the remaining calls, each over the wire ----------------------------------------------

// Whether every key of `expected` is in `actual` with the same value.
bool has_fields(const nlohmann::json& actual, const nlohmann::json& expected) {
  // Only the top level is a subset test: extra keys in `actual` are ignored, but a nested object
  // or list must be equal as a whole. contains() has to come first, because reading a missing key
  // of a const json object with [] is not allowed.
  for (const auto& [key, value] : expected.items()) {
    if (!actual.contains(key) || actual[key] != value) return false;
  }
  return true;
}

// Drops the value of any call and keeps its error, with nothing for success, so that calls with
// different result types fit one table. It works for every T, as the error type is fixed to
// VcsError.
template <class T>
Task<std::optional<VcsError>> error_of(Task<Result<T, VcsError>> task) {
  auto result = co_await std::move(task);
  if (result) co_return std::nullopt;
  co_return result.error();
}

TEST_F(VcsFakeTest, SingleOperationMethodsSendOneOperationEach) {
  using Call = std::function<Task<Result<vcs::ApplyOpsResponse, VcsError>>()>;
  struct Case {
    std::string name;
    Call call;
    // The operation as it should appear on the wire. Inline content is base64 there: the one byte
    // "n" becomes "bg==", and "bye\n" becomes "YnllCg==".
    nlohmann::json op;
  };
  // Run in order: each builds on the state the previous one left.
  const std::vector<Case> cases = {
      {"create_file", [&] { return vcs_->create_file(head_change_, "new.txt", bytes("n"), false); },
       {{"create_file", {{"path", "new.txt"}, {"inline_data", "bg=="}, {"mode", 100644}}}}},
      {"set_symlink", [&] { return vcs_->set_symlink(head_change_, "link", "README.md"); },
       {{"symlink", {{"path", "link"}, {"target", "README.md"}}}}},
      {"modify_file", [&] { return vcs_->modify_file(head_change_, "README.md", bytes("bye\n")); },
       {{"modify_file", {{"path", "README.md"}, {"inline_data", "YnllCg=="}}}}},
      {"set_mode executable", [&] { return vcs_->set_mode(head_change_, "README.md", true); },
       {{"set_mode", {{"path", "README.md"}, {"mode", 100755}}}}},
      {"set_mode regular", [&] { return vcs_->set_mode(head_change_, "README.md", false); },
       {{"set_mode", {{"path", "README.md"}, {"mode", 100644}}}}},
      {"move_path", [&] { return vcs_->move_path(head_change_, "README.md", "docs.md"); },
       {{"move", {{"from_path", "README.md"}, {"to_path", "docs.md"}}}}},
      {"delete_path", [&] { return vcs_->delete_path(head_change_, "src", true); },
       {{"delete", {{"path", "src"}, {"recursive", true}}}}},
  };
  for (const auto& c : cases) {
    clear();
    // Read before the call, as the reply changes it. The request must state this value, which is
    // the last operation of the case before, so the cases also check that the watermark is passed
    // on from one write to the next.
    const std::uint64_t before = vcs_->last_op_id();
    auto applied = run(c.call());
    ASSERT_TRUE(applied) << c.name << ": " << applied.error().to_string();
    EXPECT_EQ(applied->applied_ops_count, 1u) << c.name;
    EXPECT_EQ(vcs_->last_op_id(), applied->last_op_id) << c.name;
    auto log = calls("ApplyOps");
    ASSERT_EQ(log.size(), 1u) << c.name;
    auto messages = log[0]["request"]["messages"];
    ASSERT_EQ(messages.size(), 1u) << c.name;
    // Compared with a list of exactly one element, so a method that added a second operation, or a
    // field the table does not name, would fail.
    EXPECT_EQ(messages[0]["ops"], nlohmann::json::array({c.op})) << c.name << ": " << messages[0].dump();
    EXPECT_EQ(messages[0]["expected_last_op_id"], before) << c.name;
  }

  // The change's live state as the operations left it, in the order asked.
  clear();
  // Two paths that exist and two that do not: README.md was moved to docs.md, and src/main.c went
  // away with the recursive delete of src. The list is not sorted, so a reply in any other order
  // would show.
  std::vector<std::string> paths = {"link", "docs.md", "README.md", "src/main.c"};
  auto stats = run(vcs_->batch_stat(vcs::view_spec::View(vcs::ChangeView{head_change_}), paths));
  ASSERT_TRUE(stats) << stats.error().to_string();
  ASSERT_EQ(stats->size(), 4u);
  std::vector<std::string> found;
  for (const auto& r : *stats) {
    // A path with no result, or with a result that is not a tree entry, counts as missing. A
    // missing path is thus an answer for that path and does not fail the whole call.
    const auto* entry = r.result ? std::get_if<vcs::TreeEntry>(&*r.result) : nullptr;
    found.push_back(r.path + (entry ? ":" + std::to_string(entry->mode) : ":missing"));
  }
  // 120000 is the mode git uses for a symbolic link. docs.md has 100644 because set_mode made the
  // file executable and then regular again before the move.
  EXPECT_EQ(found, (std::vector<std::string>{"link:120000", "docs.md:100644", "README.md:missing", "src/main.c:missing"}));
  auto request = calls("BatchStat")[0]["request"];
  EXPECT_EQ(request["paths"], nlohmann::json(paths));
  EXPECT_EQ(request["view"], (nlohmann::json{{"change", {{"change_id", repo_.change_id}}}}));
  EXPECT_FALSE(request.contains("flag_4"));
}

TEST_F(VcsFakeTest, RevisionsResolveAndChangesAreCreatedOnEveryKindOfBase) {
  const std::string head = repo_.commit_oid;
  using Call = std::function<Task<std::optional<VcsError>>()>;
  struct Case {
    std::string name;
    Call call;
    // The calls expected on the wire, in order: method and request fields.
    std::vector<std::pair<std::string, nlohmann::json>> wire;
    // Empty when the call should succeed. A row with a code also lists the calls made up to the
    // failure.
    std::optional<StatusCode> failure;
  };
  std::optional<ResolvedRev> resolved;
  // Keeps the resolved revision for the check at the end of the loop and passes on only the error.
  // It refers to `resolved` by reference, which holds because each task is run to its end inside
  // this test body.
  auto keep = [&](Task<Result<ResolvedRev, VcsError>> task) -> Task<std::optional<VcsError>> {
    auto r = co_await std::move(task);
    if (!r) co_return r.error();
    resolved = *r;
    co_return std::nullopt;
  };
  const std::vector<Case> cases = {
      {"resolve_rev of a change", [&] { return keep(vcs_->resolve_rev(vcs::Rev::change(head_change_))); },
       {{"GetChange", {{"change_id", repo_.change_id}}}}, std::nullopt},
      {"resolve_revspec", [&] { return keep(vcs_->resolve_revspec("main")); },
       {{"ResolveRevision", {{"revspec", "main"}}}}, std::nullopt},
      {"create_from_change", [&] { return error_of(vcs_->create_from_change(head_change_, std::string("c"))); },
       {{"GetChange", {{"change_id", repo_.change_id}}},
        {"CreateChange", {{"base_commit_oids", {head}}, {"message", "c"}}}},
       std::nullopt},
      {"create_from_ref", [&] { return error_of(vcs_->create_from_ref("refs/heads/main", std::nullopt)); },
       {{"ResolveRef", {{"ref_name", "refs/heads/main"}}}, {"CreateChange", {{"base_commit_oids", {head}}}}},
       std::nullopt},
      {"create_from_rev of a bookmark",
       [&] { return error_of(vcs_->create_from_rev(vcs::Rev::bookmark("main"), std::nullopt)); },
       {{"ResolveRef", {{"ref_name", "refs/heads/main"}}}, {"CreateChange", {{"base_commit_oids", {head}}}}},
       std::nullopt},
      {"create_from_rev of a change",
       [&] { return error_of(vcs_->create_from_rev(vcs::Rev::change(head_change_), std::nullopt)); },
       {{"GetChange", {{"change_id", repo_.change_id}}}, {"CreateChange", {{"base_commit_oids", {head}}}}},
       std::nullopt},
      // A ref name is used unchanged: no prefix is added, so nothing is created.
      {"create_from_ref of a bare name", [&] { return error_of(vcs_->create_from_ref("main", std::nullopt)); },
       {{"ResolveRef", {{"ref_name", "main"}}}}, StatusCode::NOT_FOUND},
  };
  for (const auto& c : cases) {
    clear();
    // Only the two resolving rows fill this. Without the reset, the value of an earlier row would
    // be checked again under the name of a later one.
    resolved.reset();
    auto error = run(c.call());
    if (c.failure) {
      ASSERT_TRUE(error) << c.name;
      EXPECT_EQ(error->code(), c.failure) << c.name;
    } else {
      ASSERT_FALSE(error) << c.name << ": " << error->to_string();
    }
    auto log = calls("");
    // The exact number matters twice: an extra lookup would be an error in itself, and the loop
    // below uses the same index for the log and for the expected calls.
    ASSERT_EQ(log.size(), c.wire.size()) << c.name << ": " << log.dump();
    for (std::size_t i = 0; i < log.size(); ++i) {
      EXPECT_EQ(log[i]["method"], c.wire[i].first) << c.name;
      EXPECT_TRUE(has_fields(log[i]["request"], c.wire[i].second)) << c.name << ": " << log[i]["request"].dump();
      // has_fields ignores extra keys, so a message sent without being asked for would slip past
      // it. This line looks for that case alone: a CreateChange whose row names no message.
      EXPECT_FALSE(c.wire[i].first == "CreateChange" && !c.wire[i].second.contains("message") &&
                   log[i]["request"].contains("message"))
          << c.name << ": no message was given";
    }
    if (resolved) {
      EXPECT_EQ(*resolved, (ResolvedRev{head_change_, head_commit_})) << c.name;
    }
  }
}

TEST_F(VcsFakeTest, DescriptionsAndBookmarkMovesAreSentAsGiven) {
  // An absent description and an empty one are different requests.
  auto untouched = run(vcs_->update_change_metadata(head_change_, std::nullopt));
  ASSERT_TRUE(untouched) << untouched.error().to_string();
  // With no description there is nothing to change, and the service says so. The request is still
  // sent, as the three entries counted below show.
  EXPECT_TRUE(untouched->unchanged);
  auto described = run(vcs_->update_change_metadata(head_change_, std::string("new words")));
  ASSERT_TRUE(described) << described.error().to_string();
  EXPECT_FALSE(described->unchanged);
  ASSERT_TRUE(described->commit_oid);
  // A new description makes a new commit for the same change. Its id is kept as the target for the
  // bookmark moves further down.
  const vcs::CommitOid rewritten = *described->commit_oid;
  EXPECT_NE(rewritten, head_commit_);
  auto emptied = run(vcs_->update_change_metadata(head_change_, std::string()));
  ASSERT_TRUE(emptied) << emptied.error().to_string();
  auto log = calls("UpdateChangeMetadata");
  ASSERT_EQ(log.size(), 3u);
  EXPECT_FALSE(log[0]["request"].contains("description"));
  EXPECT_EQ(log[1]["request"]["description"], "new words");
  EXPECT_EQ(log[2]["request"]["description"], "");

  // Bookmark moves: the names in the caller's order, duplicates included;
  // allow_backwards only on the wire when set.
  ASSERT_TRUE(fake_->control("/bookmarks", {{"org", "acme"}, {"repo", "widgets"}, {"name", "b1"},
                                            {"commit_oid", repo_.commit_oid}}));
  clear();
  // "b1" is named twice on purpose. The list has to reach the service with its order and its
  // duplicate, so the client must not sort it or turn it into a set.
  auto moved = run(vcs_->batch_move_bookmarks({"b1", "main", "b1"}, rewritten, false));
  ASSERT_TRUE(moved) << moved.error().to_string();
  ASSERT_FALSE(moved->bookmarks.empty());
  EXPECT_EQ(moved->bookmarks[0].bookmark_name, "b1");
  EXPECT_EQ(moved->bookmarks[0].commit_oid, std::optional<vcs::CommitOid>(rewritten));
  // Puts b1 back at the first commit, with allow_backwards set. The flag then appears in the
  // second request, while in the first, where it was false, it is left out.
  auto back = run(vcs_->batch_move_bookmarks({"b1"}, head_commit_, true));
  ASSERT_TRUE(back) << back.error().to_string();
  log = calls("BatchMoveBookmarks");
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0]["request"]["bookmark_names"], (nlohmann::json{"b1", "main", "b1"}));
  EXPECT_FALSE(log[0]["request"].contains("allow_backwards"));
  EXPECT_EQ(log[1]["request"]["allow_backwards"], true);
}

TEST_F(VcsFakeTest, ListChangesPagesLazilyAndEvoLogDeliversEvents) {
  // A second change on top of the first gives the listing at least two entries. With a page size
  // of 1 that forces at least two requests in each pass.
  auto created = run(vcs_->create_from_commit(head_commit_, std::nullopt));
  ASSERT_TRUE(created) << created.error().to_string();
  clear();
  for (bool flag : {false, true}) {
    auto ids = run([](VcsStream<vcs::Change> s) -> Task<std::vector<std::string>> {
      std::vector<std::string> out;
      while (auto item = co_await s.next()) {
        // An error, or a change without an id, is recorded as "error", so the count after the loop
        // finds it without stopping the listing early.
        out.push_back(*item && (*item)->id ? (*item)->id->to_string() : std::string("error"));
      }
      co_return out;
    }(vcs_->list_changes(*created->current_commit_oid, 1, flag)));
    ASSERT_GE(ids.size(), 2u) << flag;
    EXPECT_NE(std::find(ids.begin(), ids.end(), repo_.change_id), ids.end()) << flag;
    EXPECT_EQ(std::count(ids.begin(), ids.end(), "error"), 0) << flag;
  }
  auto log = calls("ListChanges");
  // Two passes of at least two pages each. Entry 0 is then the first page of the pass with the
  // flag off, entry 1 its second page, and the last entry belongs to the pass with the flag on.
  ASSERT_GE(log.size(), 4u);
  const auto first = log[0]["request"];
  EXPECT_EQ(first["commit_oid"], created->current_commit_oid->to_string());
  EXPECT_EQ(first["page"], (nlohmann::json{{"page_size", 1}}));  // present, no token yet
  EXPECT_FALSE(first.contains("flag"));
  EXPECT_TRUE(log[1]["request"]["page"].contains("page_token"));
  EXPECT_EQ(log.back()["request"]["flag"], true);

  // The evolution log replays the change's entries; dropping the open
  // stream ends its call.
  auto stream = vcs_->watch_evo_log(head_change_, 0);
  auto first_event = run(stream.next());
  // The message has to tell an ended stream from an error item, because reading the error of an
  // empty optional would itself be invalid.
  ASSERT_TRUE(first_event && *first_event) << (first_event ? (*first_event).error().to_string() : "ended");
  EXPECT_EQ((**first_event).change_id, std::optional<vcs::ChangeId>(head_change_));
  EXPECT_GT((**first_event).id, 0u);
  auto request = calls("WatchEvoLog")[0]["request"];
  EXPECT_EQ(request["change_id"], repo_.change_id);
  // The start position 0 is left out of the request, as it is for the other watch stream.
  EXPECT_FALSE(request.contains("after_evolog_id"));
}


// A clock the test moves by hand; retry waits move it too and never sleep.
class ManualClock final : public RetryEnv {
 public:
  // Takes the lock because the test moves the clock from its own thread while a spawned call may
  // be reading the time.
  RetryInstant now() override {
    std::lock_guard lock(mu_);
    return now_;
  }
  // A fixed value in place of a random one, so that any delay worked out from it is the same in
  // each run.
  double uniform() override { return 0.5; }
  // Moves the clock by the full delay, so a retry loop uses up its budget in test time while no
  // real time passes.
  RetryDuration wait(RetryDuration delay) override {
    advance(delay);
    return RetryDuration::zero();
  }
  void advance(RetryDuration d) {
    std::lock_guard lock(mu_);
    now_ += d;
  }

 private:
  // Guards now_, which is both read by calls in progress and advanced by the test.
  std::mutex mu_;
  RetryInstant now_{};
};

TEST_F(VcsFakeTest, BookmarkRecoveryAfterASpentBudgetStillMakesOneLookup) {
  // The create and its recovery share one budget: when the create has used
  // all of it, the lookup is tried once and not retried.
  auto clock = std::make_shared<ManualClock>();
  RetryConfig retry;
  retry.env = clock;
  // A second client on the fixture's channel, key and repository, with its own clock. The
  // fixture's client keeps its environment and is not affected by the jumps below.
  auto client = VcsClient::create(nolu_->channel(), nolu_->api_key(), vcs_->repo_id(), retry);
  ASSERT_TRUE(fake_->control("/bookmarks", {{"org", "acme"}, {"repo", "widgets"}, {"name", "feature"},
                                            {"commit_oid", repo_.commit_oid}}));
  struct Case {
    std::string name;
    bool lookup_fails;
  };
  for (const Case& c : {Case{"lookup answers", false}, Case{"lookup unavailable", true}}) {
    clear();
    // The create is held so that the time can be moved while it is under way. The service's answer
    // then arrives when the budget is already gone.
    fault({{"method", "CreateBookmark"}, {"action", "hold"}});
    // Count 0 would fail a repeated lookup as well, so the one ResolveRef call counted below means
    // that the client stopped and not that the fault ran out.
    if (c.lookup_fails) fault({{"method", "ResolveRef"}, {"action", "fail"}, {"code", "UNAVAILABLE"}, {"count", 0}});
    auto running = platform::spawn(client->create_bookmark("feature", head_commit_));
    ASSERT_TRUE(fake_->wait_for("held", "CreateBookmark"));
    // 31 s is just more than the default budget of 30 s. It has to come after the wait for "held":
    // time that passes before the call starts does not count against its budget, which is also why
    // the second round can go on with the clock where the first left it.
    clock->advance(std::chrono::seconds(31));
    ASSERT_TRUE(fake_->control("/release", {{"method", "CreateBookmark"}, {"code", "ALREADY_EXISTS"}}));
    auto joined = run(running.join());
    ASSERT_TRUE(joined) << c.name;
    EXPECT_EQ(calls("ResolveRef").size(), 1u) << c.name;
    if (c.lookup_fails) {
      ASSERT_FALSE(*joined) << c.name;
      // When the lookup fails, the caller gets the first error, ALREADY_EXISTS, and not the
      // UNAVAILABLE of the lookup, since the create is what was asked for.
      EXPECT_EQ(joined->error().code(), StatusCode::ALREADY_EXISTS) << c.name;
    } else {
      ASSERT_TRUE(*joined) << c.name << ": " << joined->error().to_string();
      ASSERT_TRUE((*joined)->bookmark);
      // The answered lookup shows the bookmark at the requested commit, so even with the budget
      // spent the create counts as done.
      EXPECT_EQ((*joined)->bookmark->commit_oid, std::optional<vcs::CommitOid>(head_commit_));
    }
  }
}

}  // namespace
}  // namespace nolu::sdk::test
