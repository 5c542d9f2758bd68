// Parts of the version-control client that need no service: packing
// operations under the apply-ops policy, the page loop, the authorization
// value and the watermark.
#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "nolu/platform/runtime.hpp"
#include "nolu/sdk/paginate.hpp"
#include "nolu/sdk/vcs_client.hpp"
#include "nolu/vcs/codec.hpp"

namespace {

using nolu::platform::SecretString;
using nolu::sdk::AuthInterceptor;
using nolu::sdk::RetryConfig;
using nolu::sdk::Status;
using nolu::sdk::StatusCode;
using nolu::sdk::VcsClient;
using nolu::sdk::VcsError;
namespace vcs = nolu::vcs;

vcs::Op delete_op(std::string path) {
  vcs::Op op;
  op.op = vcs::op::Op(vcs::OpDelete{std::move(path), false});
  return op;
}

// Index 1 of the content variant holds the bytes themselves, which count toward the inline limits;
// index 0 holds a blob id instead, which doesn't.
vcs::Op inline_create(std::string path, std::size_t bytes) {
  vcs::OpCreateFile create;
  create.path = std::move(path);
  create.content = vcs::op_create_file::Content(std::in_place_index<1>, vcs::Bytes(bytes, 'x'));
  create.mode = 100644;
  vcs::Op op;
  op.op = vcs::op::Op(std::move(create));
  return op;
}

// Every operation deletes the same path, so all have the same encoded size and a packing result
// depends on the count and the policy alone.
std::vector<vcs::Op> deletes(std::size_t n) {
  std::vector<vcs::Op> ops;
  ops.reserve(n);
  for (std::size_t i = 0; i < n; ++i) ops.push_back(delete_op("a"));
  return ops;
}

// Reduces a split to the operation count of each message in order, so 501 operations split under
// the defaults compare as {500, 1}.
std::vector<std::size_t> op_counts(const std::vector<vcs::ApplyOpsRequest>& messages) {
  std::vector<std::size_t> out;
  for (const auto& m : messages) out.push_back(m.ops.size());
  return out;
}

// The client has no channel, since splitting is done locally. The two-byte repository id is part
// of the byte counts expected below: changing its length shifts every message size. googletest
// builds a new fixture for each test, so a watermark set in one doesn't reach the next.
struct SplitTest : ::testing::Test {
  VcsClient client{nullptr, std::nullopt, "r1", RetryConfig{}};
  vcs::ChangeId change{};
};

TEST_F(SplitTest, PacksByOperationCountWithDefaultPolicy) {
  struct Case {
    std::size_t ops;
    std::vector<std::size_t> expected;
  };
  // These counts sit on the edges of the default limits: 500 operations fill one message, 501 open
  // a second, and 10000 is the most one stream may hold, which gives 20 full messages.
  const std::vector<Case> cases = {
      {1, {1}},
      {500, {500}},
      {501, {500, 1}},
      {10000, std::vector<std::size_t>(20, 500)},
  };
  for (const auto& c : cases) {
    // A default-constructed policy has zero in its limits, and zero means the client's own default
    // rather than "nothing allowed".
    auto messages = client.split_apply_ops(change, deletes(c.ops), vcs::GetApplyOpsPolicyResponse{});
    ASSERT_TRUE(messages) << c.ops << ": " << messages.error().to_string();
    EXPECT_EQ(op_counts(*messages), c.expected) << c.ops;
    // Only the first message carries the watermark; all name repo and change.
    for (std::size_t i = 0; i < messages->size(); ++i) {
      // The watermark must be present in the first message even at its initial value of 0, so the
      // test is for presence and not for a nonzero number.
      EXPECT_EQ((*messages)[i].expected_last_op_id.has_value(), i == 0);
      EXPECT_EQ((*messages)[i].repo_id, "r1");
    }
  }
}

// An empty operation list still yields a message, not an empty result, so the watermark has
// something to travel in.
TEST_F(SplitTest, NoOperationsGiveOneEnvelopeWithTheWatermark) {
  client.set_last_op_id(7);
  auto messages = client.split_apply_ops(change, {}, vcs::GetApplyOpsPolicyResponse{});
  ASSERT_TRUE(messages);
  ASSERT_EQ(messages->size(), 1u);
  EXPECT_TRUE((*messages)[0].ops.empty());
  EXPECT_EQ((*messages)[0].expected_last_op_id, std::optional<std::uint64_t>(7));
}

TEST_F(SplitTest, MessageSizeLimitCountsEnvelopesAndMeasures) {
  // With "r1" and watermark 0 a first envelope is 26 bytes, a later one 24;
  // a delete of "a" measures 7: 26 + 7 + 7 = 40 fits, the third goes on.
  ASSERT_EQ(vcs::repeated_element_len(delete_op("a")), 7u);
  vcs::GetApplyOpsPolicyResponse policy;
  policy.max_request_message_bytes = 40;
  auto messages = client.split_apply_ops(change, deletes(3), policy);
  ASSERT_TRUE(messages);
  EXPECT_EQ(op_counts(*messages), (std::vector<std::size_t>{2, 1}));
  // Encoding the messages for real checks the splitter's arithmetic against the codec: 26 + 7 + 7
  // = 40 lands exactly on the limit, and the second message is 24 + 7 = 31.
  EXPECT_EQ(vcs::encoded_len((*messages)[0]), 40u);
  EXPECT_EQ(vcs::encoded_len((*messages)[1]), 31u);
}

TEST_F(SplitTest, RefusesWhatThePolicyCannotCarry) {
  // Sets one limit and leaves the others at zero, so the defaults stay in force and each case
  // breaks the limit it is about.
  auto policy_with = [](auto set) {
    vcs::GetApplyOpsPolicyResponse p;
    set(p);
    return p;
  };
  struct Case {
    std::string name;
    vcs::GetApplyOpsPolicyResponse policy;
    std::vector<vcs::Op> ops;
    std::string text;
  };
  std::vector<Case> cases;
  // At 500 operations a message these would need just 21 messages, well under the 200 allowed, so
  // it is the operation count that refuses them.
  cases.push_back({"ops per stream", {}, deletes(10001), "10001 operations exceed the 10000-op stream limit"});
  {
    std::vector<vcs::Op> ops;
    // The first file equals the 4-byte limit and passes; the second is one byte over. The message
    // reports 5 bytes and not the sum of 9, because this limit applies to each file separately.
    ops.push_back(inline_create("a", 4));
    ops.push_back(inline_create("b", 5));
    cases.push_back({"per-file inline", policy_with([](auto& p) { p.max_inline_data_bytes = 4; }), std::move(ops),
                     "inline payload of 5 bytes exceeds the 4-byte per-file limit"});
  }
  {
    vcs::Op link;
    // A symlink's target is held to the same per-file limit as file content, though it isn't
    // stored in a content variant.
    link.op = vcs::op::Op(vcs::OpSymlink{"l", std::string(9, 't')});
    std::vector<vcs::Op> ops;
    ops.push_back(std::move(link));
    cases.push_back({"symlink target", policy_with([](auto& p) { p.max_inline_data_bytes = 8; }), std::move(ops),
                     "inline payload of 9 bytes exceeds the 8-byte per-file limit"});
  }
  {
    std::vector<vcs::Op> ops;
    // Each file is below the 10 MiB per-file default, so only the total can fail: 8388608 +
    // 8388609 = 16777217, one byte over 16 MiB.
    ops.push_back(inline_create("a", 8 * 1024 * 1024));
    ops.push_back(inline_create("b", 8 * 1024 * 1024 + 1));
    cases.push_back({"stream inline", {}, std::move(ops),
                     "aggregate inline payload of 16777217 bytes exceeds the 16777216-byte stream limit"});
  }
  // A first envelope alone takes 26 bytes here, so not even one 7-byte delete can fit in 25, and
  // splitting further can't help.
  cases.push_back({"single op too big", policy_with([](auto& p) { p.max_request_message_bytes = 25; }), deletes(1),
                   "a single operation exceeds the maximum request message size"});
  cases.push_back({"messages per stream", policy_with([](auto& p) { p.max_ops_per_message = 1; }), deletes(201),
                   "201 messages exceed the 200-message stream limit"});
  // The per-file check comes first even when a later limit also breaks.
  {
    std::vector<vcs::Op> ops = deletes(10001);
    // The list now has 10002 operations and would also break the 10000-operation limit. The
    // expected text pins which error is reported, and the oversized file stands last to show that
    // the whole list is scanned for file sizes first.
    ops.push_back(inline_create("big", 11 * 1024 * 1024));
    cases.push_back({"check order", {}, std::move(ops),
                     "inline payload of 11534336 bytes exceeds the 10485760-byte per-file limit"});
  }

  for (auto& c : cases) {
    auto messages = client.split_apply_ops(change, std::move(c.ops), c.policy);
    ASSERT_FALSE(messages) << c.name;
    EXPECT_EQ(messages.error().kind(), VcsError::Kind::PayloadTooLarge) << c.name;
    EXPECT_EQ(messages.error().to_string(), "request exceeds VCS apply-ops limits: " + c.text) << c.name;
  }
}

TEST_F(SplitTest, LimitsAllowEqualityAndDefaultsReplaceZero) {
  // Exactly 16 MiB in total passes the default stream limit.
  std::vector<vcs::Op> ops;
  ops.push_back(inline_create("a", 8 * 1024 * 1024));
  ops.push_back(inline_create("b", 8 * 1024 * 1024));
  EXPECT_TRUE(client.split_apply_ops(change, std::move(ops), {}));
  // 200 one-op messages are allowed; a blob-id content counts no inline bytes.
  vcs::GetApplyOpsPolicyResponse one_per_message;
  one_per_message.max_ops_per_message = 1;
  auto messages = client.split_apply_ops(change, deletes(200), one_per_message);
  ASSERT_TRUE(messages);
  EXPECT_EQ(messages->size(), 200u);

  vcs::OpCreateFile by_id;
  by_id.path = "x";
  by_id.content = vcs::op_create_file::Content(std::in_place_index<0>, vcs::BlobOid{});
  vcs::Op op;
  op.op = vcs::op::Op(std::move(by_id));
  vcs::GetApplyOpsPolicyResponse tiny_inline;
  // The limit is 1 because 0 would select the default and the case would prove nothing.
  tiny_inline.max_inline_data_bytes = 1;
  std::vector<vcs::Op> one;
  one.push_back(std::move(op));
  EXPECT_TRUE(client.split_apply_ops(change, std::move(one), tiny_inline));

}

// Unlike the create helper this sets no mode, so for the same path and size it encodes to fewer
// bytes.
vcs::Op inline_modify(std::string path, std::size_t bytes) {
  vcs::OpModifyFile modify;
  modify.path = std::move(path);
  modify.content = vcs::op_modify_file::Content(std::in_place_index<1>, vcs::Bytes(bytes, 'x'));
  vcs::Op op;
  op.op = vcs::op::Op(std::move(modify));
  return op;
}

// One file's content is refused before anything is built only when no
// request message can carry it: whatever the check refuses, packing the
// operation (with the shortest path) refuses too, and what it accepts
// packs but for the few bytes a path and the repository id add. The
// message size limits cross lengths whose varints differ.
TEST_F(SplitTest, ContentNoMessageCanCarryIsRefusedByItsSizeAlone) {
  // A protobuf length takes one byte up to 127, two up to 16383 and three from 16384, so the
  // overhead around the content changes at those sizes. Limits on both sides of them catch a check
  // that assumes a fixed overhead.
  for (const std::uint64_t message_limit : {60ULL, 150ULL, 200ULL, 16500ULL, 40000ULL}) {
    vcs::GetApplyOpsPolicyResponse policy;
    policy.max_request_message_bytes = message_limit;
    // Sizes are tried in ascending order, so at the first refusal this holds the greatest accepted
    // size, which the error must name as its limit.
    std::uint64_t largest = 0;
    for (std::uint64_t bytes = 0; bytes <= message_limit; ++bytes) {
      auto checked = VcsClient::check_inline_content(policy, bytes);
      if (checked) {
        largest = bytes;
        continue;
      }
      ASSERT_EQ(checked.error().payload_message(), "a single operation exceeds the maximum request message size")
          << message_limit << " " << bytes;
      ASSERT_EQ(checked.error().content_over_limit(), (nolu::sdk::ContentOverLimit{bytes, largest}));
      for (auto op : {inline_create("a", bytes), inline_modify("a", bytes)}) {
        std::vector<vcs::Op> ops;
        ops.push_back(std::move(op));
        ASSERT_FALSE(client.split_apply_ops(change, std::move(ops), policy)) << message_limit << " " << bytes;
      }
    }
    // If no size had been accepted, the unsigned subtraction below would wrap to a huge size.
    ASSERT_GT(largest, 0U) << message_limit;
    std::vector<vcs::Op> ops;
    // The size check leaves out the path and the repository id. Path "a" adds 3 bytes and "r1"
    // adds 4, so stepping back 8 leaves room for both with one to spare.
    ops.push_back(inline_modify("a", largest - 8));
    EXPECT_TRUE(client.split_apply_ops(change, std::move(ops), policy)) << message_limit;
  }
}

// The figures of a refusal name the most one file may carry by every
// limit, whichever limit's text it has; a policy's message limit above
// what the client's channels send is bounded by theirs.
TEST_F(SplitTest, RefusalsOfOneFileNameTheMostItMayCarry) {
  constexpr std::uint64_t kMiB = 1024 * 1024;
  vcs::GetApplyOpsPolicyResponse large_files;
  // Raising just the two inline limits leaves the message limit at its 32 MiB default, which then
  // decides what one file may carry.
  large_files.max_inline_data_bytes = 256 * kMiB;
  large_files.max_total_inline_data_bytes = 256 * kMiB;
  vcs::GetApplyOpsPolicyResponse huge_messages = large_files;
  huge_messages.max_inline_data_bytes = 1ULL << 40;
  huge_messages.max_total_inline_data_bytes = 1ULL << 40;
  huge_messages.max_request_message_bytes = 1ULL << 40;
  // The 37 bytes are 22 of envelope (the 26 of a first message less 4 for "r1") plus three nested
  // fields with a 1-byte tag and a 4-byte length each: 22 + 15. With 5-byte lengths it becomes 22
  // + 18 = 40.
  struct Case {
    vcs::GetApplyOpsPolicyResponse policy;
    std::uint64_t bytes;
    std::string text;
    // Compared only when the size is refused, so accepted cases put 0 here. It can differ from the
    // limit in the text: 300 MiB is refused by the per-file limit, yet the message size is what
    // caps a file.
    std::uint64_t limit;
  };
  // A 32 MiB message holds 37 bytes beside content of 4-byte varints.
  const std::vector<Case> cases = {
      {large_files, 32 * kMiB - 37, "", 0},
      {large_files, 32 * kMiB - 36, "a single operation exceeds the maximum request message size", 32 * kMiB - 37},
      {large_files, 200 * kMiB, "a single operation exceeds the maximum request message size", 32 * kMiB - 37},
      {large_files, 300 * kMiB, "inline payload of 314572800 bytes exceeds the 268435456-byte per-file limit",
       32 * kMiB - 37},
      {{}, 11 * kMiB, "inline payload of 11534336 bytes exceeds the 10485760-byte per-file limit", 10 * kMiB},
      // gRPC's bound on a message's length: 2147483647 bytes, 40 beside
      // content of 5-byte varints.
      {huge_messages, 2147483647ULL - 40, "", 0},
      {huge_messages, 3ULL << 30, "a single operation exceeds the maximum request message size", 2147483647ULL - 40},
  };
  for (const auto& c : cases) {
    auto checked = VcsClient::check_inline_content(c.policy, c.bytes);
    // Success maps to the empty string, so an empty expected text means the size must be accepted.
    EXPECT_EQ(checked ? std::string() : std::string(checked.error().payload_message()), c.text) << c.bytes;
    if (!checked) {
      EXPECT_EQ(checked.error().content_over_limit(), (nolu::sdk::ContentOverLimit{c.bytes, c.limit})) << c.bytes;
    }
  }
}

// A missing key and an empty key differ: the first gives no value at all, the second still gives
// the "Bearer " prefix. A key that can't go in a header is no error either, but gives the same
// empty value as a missing one.
TEST(AuthInterceptorTest, PreparesBearerValueOrEmpty) {
  struct Case {
    std::optional<std::string> key;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {std::nullopt, ""},
      {std::string("abc"), "Bearer abc"},
      {std::string(""), "Bearer "},
      {std::string("a\nb"), ""},
      {std::string("a\rb"), ""},
      {std::string("a\x7f"), ""},
      // gRPC refuses these in a header value (it would abort the process), so
      // they give the empty value as well.
      {std::string("a\tb"), ""},
      {std::string("caf\xc3\xa9"), ""},
  };
  for (const auto& c : cases) {
    std::optional<SecretString> key;
    if (c.key) key = SecretString(*c.key);
    EXPECT_EQ(AuthInterceptor::from_api_key(key).value().expose_secret(), c.expected);
  }
}

// Advancing keeps the larger of the two values, so an older id arriving late can't move the
// watermark back: 9 stays 9 after 5 and becomes 12 after 12. Setting replaces it unconditionally,
// even downwards to 3.
TEST(WatermarkTest, AdvanceNeverLowersSetOverwrites) {
  VcsClient client(nullptr, std::nullopt, "r", RetryConfig{});
  EXPECT_EQ(client.last_op_id(), 0u);
  client.set_last_op_id(9);
  client.advance_last_op_id(5);
  EXPECT_EQ(client.last_op_id(), 9u);
  client.advance_last_op_id(12);
  EXPECT_EQ(client.last_op_id(), 12u);
  client.set_last_op_id(3);
  EXPECT_EQ(client.last_op_id(), 3u);
}

TEST(CommitIdsTest, ExtractAndRefRules) {
  vcs::CommitOid a{};
  a.value[0] = 1;
  vcs::CommitOid b{};
  b.value[0] = 2;

  vcs::Change change;
  EXPECT_EQ(nolu::sdk::extract_commit_id(change).error().to_string(),
            "code: 'Internal error', message: \"change has no current commit (unexpected server state)\"");
  change.current_commit_oid = b;
  EXPECT_EQ(*nolu::sdk::extract_commit_id(change), b);
  change.current_commit = vcs::Commit{};
  change.current_commit->oid = a;
  EXPECT_EQ(*nolu::sdk::extract_commit_id(change), a);  // the embedded commit wins

  // This ref has a wrong kind and no target as well; the error is about the kind, so the kind is
  // checked first.
  vcs::RefInfo ref;
  ref.kind = 2;
  auto not_commit = nolu::sdk::commit_oid_from_ref_info(ref);
  EXPECT_EQ(not_commit.error().code(), StatusCode::FAILED_PRECONDITION);
  EXPECT_EQ(not_commit.error().status()->message, "ref does not point to a commit");
  ref.kind = 1;
  auto no_target = nolu::sdk::commit_oid_from_ref_info(ref);
  EXPECT_EQ(no_target.error().status()->message, "commit ref has no target OID (unexpected server state)");
  ref.target_oid = a.as<vcs::oid_kind::Any>();
  ref.update_seq = 5;
  EXPECT_EQ(*nolu::sdk::commit_oid_from_ref_info(ref), a);

  // A response comes back only if the ref is a commit ref and already points at the requested
  // commit, with the ref's sequence number carried over. Either mismatch alone, another commit or
  // another kind with the same target, gives none.
  auto same = nolu::sdk::create_bookmark_response_if_same_target("main", a, ref);
  ASSERT_TRUE(same && same->bookmark);
  EXPECT_EQ(same->bookmark->bookmark_name, "main");
  EXPECT_EQ(same->bookmark->update_seq, 5u);
  EXPECT_FALSE(nolu::sdk::create_bookmark_response_if_same_target("main", b, ref));
  ref.kind = 3;
  EXPECT_FALSE(nolu::sdk::create_bookmark_response_if_same_target("main", a, ref));
}

// --- the page loop over canned pages --------------------------------------------

struct CannedPages {
  struct Page {
    std::vector<std::string> names;
    // Token for the following page; empty ends the listing.
    std::string next;
    // When set, the page answers with this status, and its names and token are ignored.
    std::optional<Status> failure;
  };
  std::deque<Page> pages;
  std::vector<std::string> tokens_asked;

  // The returned function captures this object, so it must outlive any stream built from it. It
  // records each token as it is asked for and uses up one page per call. Calling it with no page
  // left would read the front of an empty deque, so a test must supply a page for every request it
  // expects.
  nolu::sdk::PageFn<vcs::ListRefsResponse> fn() {
    return [this](vcs::Bytes token, std::uint32_t) -> nolu::platform::Task<nolu::Result<vcs::ListRefsResponse, Status>> {
      tokens_asked.emplace_back(token.begin(), token.end());
      Page page = pages.front();
      pages.pop_front();
      return answer(std::move(page));
    };
  }
  // Takes the page by value so that the coroutine frame owns it; a reference would dangle once the
  // calling lambda returned.
  static nolu::platform::Task<nolu::Result<vcs::ListRefsResponse, Status>> answer(Page page) {
    if (page.failure) co_return nolu::make_unexpected(*page.failure);
    vcs::ListRefsResponse response;
    for (auto& n : page.names) {
      vcs::RefInfo ref;
      ref.ref_name = n;
      response.refs.push_back(std::move(ref));
    }
    response.next_page_token.assign(page.next.begin(), page.next.end());
    co_return response;
  }
};

// Flattens a stream into strings, with an error recorded in its place among the items, so one
// comparison covers content, order and where the failure came.
nolu::platform::Task<std::vector<std::string>> drain(nolu::sdk::VcsStream<vcs::RefInfo> stream) {
  std::vector<std::string> out;
  while (auto item = co_await stream.next()) {
    if (*item) {
      out.push_back((*item)->ref_name);
    } else {
      out.push_back("error: " + item->error().to_string());
    }
  }
  // Pulling after the end keeps reporting the end.
  if (co_await stream.next()) out.push_back("item after end");
  co_return out;
}

// Each token a page returns is compared with all those followed so far, not just the last. In the
// cycle of two, the third page returns "t1" again: its item "c" is dropped and the error takes its
// place. The "never" page is a spare that shows up in the results if the loop fails to stop.
TEST(PaginateTest, FollowsTokensAndStopsAtTheFirstTokenAlreadyFollowed) {
  const std::string refused = "error: code: 'Internal error', message: \"" + std::string(nolu::sdk::kRepeatedPageTokenMessage) + "\"";
  struct Case {
    std::string name;
    std::deque<CannedPages::Page> pages;
    std::vector<std::string> items;
    std::vector<std::string> asked;
  };
  const std::vector<Case> cases = {
      {"the page's own token", {{{"a", "b"}, "t1", {}}, {{}, "t2", {}}, {{"c"}, "t2", {}}, {{"never"}, "", {}}},
       {"a", "b", refused}, {"", "t1", "t2"}},
      {"a cycle of two", {{{"a"}, "t1", {}}, {{"b"}, "t2", {}}, {{"c"}, "t1", {}}, {{"never"}, "", {}}},
       {"a", "b", refused}, {"", "t1", "t2"}},
      {"a cycle of three", {{{"a"}, "t1", {}}, {{"b"}, "t2", {}}, {{"c"}, "t3", {}}, {{"d"}, "t1", {}}, {{"never"}, "", {}}},
       {"a", "b", "c", refused}, {"", "t1", "t2", "t3"}},
      {"distinct tokens", {{{"a"}, "t1", {}}, {{"b"}, "t2", {}}, {{"c"}, "", {}}}, {"a", "b", "c"}, {"", "t1", "t2"}},
  };
  for (const auto& c : cases) {
    CannedPages canned;
    canned.pages = c.pages;
    auto stream = nolu::sdk::grpc_paginate<vcs::ListRefsResponse>(RetryConfig{}, std::nullopt, canned.fn(),
                                                                  &vcs::ListRefsResponse::refs);
    EXPECT_EQ(nolu::platform::block_on(drain(std::move(stream))), c.items) << c.name;
    // The tokens asked for prove that the repeated one was noticed before another request was
    // sent, not after.
    EXPECT_EQ(canned.tokens_asked, c.asked) << c.name;
  }
}

TEST(PaginateTest, APermanentFailureEndsAfterEarlierItems) {
  CannedPages canned;
  Status not_found(StatusCode::NOT_FOUND, "gone");
  canned.pages = {{{"a"}, "t1", {}}, {{}, "", not_found}};
  auto stream = nolu::sdk::grpc_paginate<vcs::ListRefsResponse>(RetryConfig{}, 10, canned.fn(),
                                                                &vcs::ListRefsResponse::refs);
  auto items = nolu::platform::block_on(drain(std::move(stream)));
  EXPECT_EQ(items, (std::vector<std::string>{"a", "error: code: 'Some requested entity was not found', message: \"gone\""}));
  // Two requests for two pages show that NOT_FOUND wasn't retried.
  EXPECT_EQ(canned.tokens_asked.size(), 2u);
}

}  // namespace
