/*
 * Turns calls on a repository into gRPC requests. A unary call builds its request in a lambda, the
 * retry loop runs that lambda for each attempt under an AttemptBudget, and a failed Status becomes
 * a VcsError. Writes to files share one path: the operation is put in a list, the service's limits
 * are fetched, the list is cut into messages within them, and one client stream carries them all.
 * The last operation id is kept as the watermark that writes use when the caller brings none.
 * open() makes a client whose repository id comes from the service's reply.
 */
#include "nolu/sdk/vcs_client.hpp"

#include <algorithm>
#include <deque>
#include <functional>

#include <fmt/format.h>

#include "nolu/platform/log.hpp"
#include "nolu/sdk/client.hpp"
#include "nolu/sdk/paginate.hpp"
#include "nolu/sdk/rest.hpp"
#include "nolu/sdk/retry_loop.hpp"
#include "nolu/vcs/codec.hpp"

namespace nolu::sdk {

namespace {

using platform::Task;

// A full ref name is this prefix plus the bookmark name. bookmark_ref() adds it and BookmarkSource
// strips it, so both must use the same text.
constexpr std::string_view kRefsHeads = "refs/heads/";
constexpr std::string_view kRepoLogTarget = "nolu_dev::client::repo";
// Decimal literals whose digits read like Git's octal modes. Written as 0100644 the number sent
// would be another one, 33188.
constexpr std::uint32_t kModeRegular = 100644;
constexpr std::uint32_t kModeExecutable = 100755;
// The one ref kind whose target is taken as a commit; commit_oid_from_ref_info() and
// create_bookmark_response_if_same_target() turn the others away.
constexpr std::int32_t kRefKindCommit = 1;

// Default apply-ops limits, for policy fields that are 0.
constexpr std::uint64_t kDefaultMaxInlineBytes = 10 * 1024 * 1024;
constexpr std::uint64_t kDefaultMaxTotalInlineBytes = 16 * 1024 * 1024;
constexpr std::uint64_t kDefaultMaxMessageBytes = 32 * 1024 * 1024;
constexpr std::uint64_t kDefaultMaxOpsPerMessage = 500;
constexpr std::uint64_t kDefaultMaxMessagesPerStream = 200;
constexpr std::uint64_t kDefaultMaxOpsPerStream = 10000;
// Holds the inline limits of a policy to the largest unsigned 32-bit value, however large the
// 64-bit figure in the policy is.
constexpr std::uint64_t kInlineLimitCap = 4294967295ULL;
constexpr std::string_view kSingleOpTooLarge = "a single operation exceeds the maximum request message size";

// What a call made once meets while another call asks for the apply-ops
// policy (transient: the caller tries again later).
constexpr std::string_view kPolicyBeingAskedFor = "the apply-ops policy is being asked for by another call";

// How long an ask of the apply-ops policy made once may wait for its one
// attempt, and how long a failed ask answers the asks after it: 5 s, never
// longer than the client's budget, never shorter than a first attempt.
RetryDuration policy_ask_patience(const RetryConfig& retry) {
  // A client budget of 2 s lowers this to 2 s, and a client without a budget keeps the 5 s. The
  // floor is applied last, so it wins over a smaller budget.
  RetryDuration patience = std::chrono::seconds(5);
  if (retry.max_elapsed_time) patience = std::min(patience, *retry.max_elapsed_time);
  return std::max(patience, kFirstAttemptMinDeadline);
}

// --- logging helpers ---------------------------------------------------------

std::string debug_opt(const std::optional<std::string>& text) {
  // Keeps a missing text apart from an empty one in the log: the first prints None, the second
  // still prints inside Some.
  if (!text) return "None";
  return fmt::format("Some({})", debug_quote(*text));
}

std::string debug_view(const std::optional<vcs::view_spec::View>& view) {
  if (!view) return "None";
  if (const auto* commit = std::get_if<vcs::CommitView>(&*view)) {
    return fmt::format("Some(Commit({}))", commit->commit_oid ? commit->commit_oid->to_string() : std::string("None"));
  }
  // A view that isn't a commit must be a change here. std::get throws on another alternative, so a
  // new kind of view needs its own branch above this line.
  const auto& change = std::get<vcs::ChangeView>(*view);
  return fmt::format("Some(Change({}))", change.change_id ? change.change_id->to_string() : std::string("None"));
}

// Callers keep the span in a local variable. In a coroutine that variable lives in the frame, so
// the span also covers the calls the method awaits.
log::Span vcs_span(std::string name, std::vector<log::Field> fields) {
  return log::Span(log::Level::Debug, kVcsLogTarget, std::move(name), std::move(fields));
}

// The one debug event of a failed method, inside its span.
void log_failure(const VcsError& error) {
  NOLU_DEBUG(kVcsLogTarget, "request failed", log::field("error", error.debug_string()));
}

// Hands the result back unchanged and logs only an error, so a return statement can wrap its value
// in it. A method that awaits another logged one reports the same failure again from its own
// level.
template <class T>
Result<T, VcsError> logged(Result<T, VcsError> result) {
  if (!result) log_failure(result.error());
  return result;
}

// Stands for a reply that arrived but lacks what the caller needs. It is made after the retry loop
// has ended, so such a reply isn't asked for a second time.
VcsError internal_error(std::string message) { return VcsError::grpc(Status(StatusCode::INTERNAL, std::move(message))); }

// Changes only the error type: a value is moved on as it is, and a Status is wrapped as a
// VcsError.
template <class T>
Result<T, VcsError> to_vcs(Result<T, Status> result) {
  if (!result) return make_unexpected(VcsError::grpc(std::move(result).error()));
  return std::move(*result);
}

// A missing view gives a ViewSpec with nothing set in it, so callers can assign the result without
// a branch of their own.
vcs::ViewSpec view_spec(const std::optional<vcs::view_spec::View>& view) {
  vcs::ViewSpec spec;
  spec.view = view;
  return spec;
}

std::string bookmark_ref(std::string_view name) {
  std::string ref(kRefsHeads);
  ref.append(name);
  return ref;
}

// --- watch streams ---------------------------------------------------------------

template <class Event, class Request>
class WatchSource final : public VcsStream<Event>::Source {
 public:
  using Item = typename VcsStream<Event>::Item;

  WatchSource(VcsServiceClient client, std::string method, Request request)
      : client_(std::move(client)), method_(std::move(method)), request_(std::move(request)) {}

  // Opens the stream on the first call, not at construction, and gives one event per call. The
  // server's final status becomes the end of the stream (no value) when it is ok and an error
  // otherwise; bytes that don't decode also end the stream with an error. Nothing is retried here:
  // a broken watch is reported to the reader.
  Task<std::optional<Item>> next() override {
    if (!stream_) stream_.emplace(client_.server_stream_raw(method_path(method_), vcs::encode(request_)));
    RawServerStream::Item raw = co_await stream_->next();
    if (auto* bytes = std::get_if<std::string>(&raw)) {
      auto decoded = vcs::decode<Event>(*bytes);
      if (decoded) co_return Item(std::move(*decoded));
      stream_.reset();
      co_return Item(make_unexpected(VcsError::grpc(decode_failure_status(decoded.error()))));
    }
    Status status = std::move(std::get<Status>(raw));
    stream_.reset();
    if (status.ok()) co_return std::nullopt;
    co_return Item(make_unexpected(VcsError::grpc(std::move(status))));
  }

 private:
  VcsServiceClient client_;
  std::string method_;
  // Kept whole and encoded anew at each opening. A next() after an end or an error therefore asks
  // from the same position as the first one did, not from the last event delivered.
  Request request_;
  // Empty before the first next() and again after an end or an error; next() opens a stream
  // whenever it finds this empty.
  std::optional<RawServerStream> stream_;
};

// Logs whether there is a page token, not the token itself.
std::vector<log::Field> page_fields(const std::string& repo_id, std::uint32_t page_size, bool has_token) {
  return {log::field("repo_id", repo_id), log::field("page_size", page_size), log::field("has_page_token", has_token)};
}

// A coroutine of its own, so that each request for a page has a span lasting until its answer. The
// request's page must be set, as it is read here without a check, and the span's fields are taken
// before the request is moved away. The budget is passed by value, which gives the suspended frame
// its own copy.
Task<Result<vcs::ListChangesResponse, Status>> list_changes_page(VcsServiceClient client, vcs::ListChangesRequest request,
                                                                 AttemptBudget budget) {
  auto span = vcs_span("list_changes", page_fields(request.repo_id, request.page->page_size, !request.page->page_token.empty()));
  co_return co_await client.unary<vcs::ListChangesResponse>(method_path("ListChanges"), std::move(request), budget);
}

// Follows the same order as list_changes_page(): read the span's fields from the request first,
// then move the request into the call.
Task<Result<vcs::ListRefsResponse, Status>> list_refs_page(VcsServiceClient client, vcs::ListRefsRequest request,
                                                           AttemptBudget budget) {
  auto span = vcs_span("list_refs", page_fields(request.repo_id, request.page->page_size, !request.page->page_token.empty()));
  co_return co_await client.unary<vcs::ListRefsResponse>(method_path("ListRefs"), std::move(request), budget);
}

// Turns a stream of refs into a stream of bookmark names, one name for each ref. It owns the ref
// stream and adds no paging or retry of its own; an end or an error passes straight through.
class BookmarkSource final : public VcsStream<std::string>::Source {
 public:
  explicit BookmarkSource(VcsStream<vcs::RefInfo> refs) : refs_(std::move(refs)) {}

  Task<std::optional<VcsStream<std::string>::Item>> next() override {
    auto ref = co_await refs_.next();
    if (!ref) co_return std::nullopt;
    if (!*ref) co_return VcsStream<std::string>::Item(make_unexpected(std::move(*ref).error()));
    std::string name = std::move((*ref)->ref_name);
    // refs/heads/main becomes main, while a name without the prefix is handed on whole.
    if (name.size() >= kRefsHeads.size() && std::string_view(name).substr(0, kRefsHeads.size()) == kRefsHeads) {
      name.erase(0, kRefsHeads.size());
    }
    co_return VcsStream<std::string>::Item(std::move(name));
  }

 private:
  VcsStream<vcs::RefInfo> refs_;
};

// --- apply-ops packing ----------------------------------------------------------------

std::uint64_t inline_payload(const vcs::Op& op) {
  // Counts the bytes an operation carries inline, the figure the per-file and stream limits are
  // about. For a created or modified file only content held as bytes counts; content in another
  // form gives 0, as do a missing operation and the kinds without content. A symlink's target
  // counts by its length.
  if (!op.op) return 0;
  return std::visit(
      [](const auto& o) -> std::uint64_t {
        using T = std::decay_t<decltype(o)>;
        if constexpr (std::is_same_v<T, vcs::OpCreateFile> || std::is_same_v<T, vcs::OpModifyFile>) {
          if (o.content) {
            if (const auto* data = std::get_if<vcs::Bytes>(&*o.content)) return data->size();
          }
          return 0;
        } else if constexpr (std::is_same_v<T, vcs::OpSymlink>) {
          return o.target.size();
        } else {
          return 0;
        }
      },
      *op.op);
}

// A 0 in a policy field picks the fallback: with a fallback of 500, a value of 0 gives 500 and a
// value of 20 stays 20.
std::uint64_t limit_or(std::uint64_t value, std::uint64_t fallback) { return value == 0 ? fallback : value; }

// The largest request message this client sends under `policy`: the
// policy's limit, and never more than its channels send.
std::uint64_t message_limit_of(const vcs::GetApplyOpsPolicyResponse& policy) {
  // The default is put in before the comparison, so a policy field of 0 counts as 32 MiB and
  // doesn't bring the limit down to nothing.
  return std::min<std::uint64_t>(limit_or(policy.max_request_message_bytes, kDefaultMaxMessageBytes),
                                 kMaxSendMessageBytes);
}

// The least a request message carrying one operation with `content` bytes
// inline takes, whatever else it holds: the content's field (tag, length),
// the operation's message inside Op and Op inside the request (a tag and a
// length each), the change id's field and the watermark's (its tag and at
// least one byte). A path, a mode, the repository id and a longer
// watermark only add to it.
std::uint64_t least_single_op_message(std::uint64_t content) {
  // Without content each layer adds a tag and a one-byte length: the field takes 2 bytes, the
  // operation 4, the element 6. With 200 bytes of content every length needs two bytes, and the
  // layers come to 203, 206 and 209.
  const std::uint64_t field = 1 + vcs::varint_len(content) + content;
  const std::uint64_t op = 1 + vcs::varint_len(field) + field;
  const std::uint64_t element = 1 + vcs::varint_len(op) + op;
  // The change id takes a tag, a length and kEncodedLen bytes, and the watermark at least two
  // bytes. A message whose operation has no content thus needs 10 bytes plus kEncodedLen.
  return 2 + vcs::ChangeId::kEncodedLen + 2 + element;
}

// The most inline content one operation may carry in a message of at most
// `message_limit` bytes, by least_single_op_message: content above it is
// sure not to fit, whatever the operation's path.
std::uint64_t largest_single_op_content(std::uint64_t message_limit) {
  // Below this size not even an operation without content fits, so there is nothing to search for.
  if (message_limit < least_single_op_message(0)) return 0;
  // The overhead only shrinks with the content, so this fits; a few bytes
  // more may too, where a length's varint is a byte shorter.
  const std::uint64_t overhead = least_single_op_message(message_limit) - message_limit;
  // Starts close to the answer and lets the loop add the few bytes a shorter length prefix frees;
  // starting at 0 would take one step per byte. A limit no larger than the overhead does start at
  // 0, which the test above has shown to fit.
  std::uint64_t content = message_limit > overhead ? message_limit - overhead : 0;
  while (least_single_op_message(content + 1) <= message_limit) ++content;
  return content;
}

// The inline limits of a policy, and the refusals that name them, with the
// figures of the one file they are about: its content, and the most one
// file may carry by every limit (the per-file and stream limits, and what
// one message holds).
struct InlineLimits {
  std::uint64_t per_file;
  std::uint64_t stream;
  // Computed from the two fields above, which must stay declared before it, because members are
  // initialised in declaration order. With 10 MiB per file, 4 MiB per stream and room for more in
  // a message, it is 4 MiB.
  std::uint64_t one_file;

  explicit InlineLimits(const vcs::GetApplyOpsPolicyResponse& policy)
      : per_file(std::min(limit_or(policy.max_inline_data_bytes, kDefaultMaxInlineBytes), kInlineLimitCap)),
        stream(std::min(limit_or(policy.max_total_inline_data_bytes, kDefaultMaxTotalInlineBytes), kInlineLimitCap)),
        one_file(std::min({per_file, stream, largest_single_op_content(message_limit_of(policy))})) {}

  // The text names the per-file limit, but the figures carry one_file, the smallest of all the
  // limits. A caller that cut its content down to per_file alone could run into the stream or
  // message limit next.
  [[nodiscard]] Result<void, VcsError> check_one(std::uint64_t payload) const {
    if (payload <= per_file) return {};
    return make_unexpected(VcsError::payload_too_large(
        fmt::format("inline payload of {} bytes exceeds the {}-byte per-file limit", payload, per_file),
        ContentOverLimit{payload, one_file}));
  }
  // `one_op`: the stream carries one operation, whose content it is.
  [[nodiscard]] Result<void, VcsError> check_total(std::uint64_t total, bool one_op) const {
    // The total of several operations isn't the size of one file, so file figures go with the
    // refusal only when there is a single operation.
    if (total <= stream) return {};
    return make_unexpected(VcsError::payload_too_large(
        fmt::format("aggregate inline payload of {} bytes exceeds the {}-byte stream limit", total, stream),
        one_op ? std::optional(ContentOverLimit{total, one_file}) : std::nullopt));
  }
  // Content no message can carry in one operation.
  [[nodiscard]] Result<void, VcsError> check_message(std::uint64_t payload) const {
    // Meant to run after the two other checks. one_file is never above per_file or stream, so
    // content that passes those and fails here was stopped by what one message can hold.
    if (payload <= one_file) return {};
    return make_unexpected(
        VcsError::payload_too_large(std::string(kSingleOpTooLarge), ContentOverLimit{payload, one_file}));
  }
};

}  // namespace

// =====================================================================================

VcsClient::VcsClient(std::shared_ptr<grpc::Channel> channel, const std::optional<platform::SecretString>& api_key,
                     std::string repo_id, RetryConfig retry, std::uint64_t max_blob_bytes)
    : client_(std::move(channel), AuthInterceptor::from_api_key(api_key)),
      repo_id_(std::move(repo_id)),
      retry_(std::move(retry)),
      max_blob_bytes_(max_blob_bytes) {}

std::shared_ptr<VcsClient> VcsClient::create(std::shared_ptr<grpc::Channel> channel,
                                             const std::optional<platform::SecretString>& api_key, std::string repo_id,
                                             RetryConfig retry, std::uint64_t max_blob_bytes) {
  return std::make_shared<VcsClient>(std::move(channel), api_key, std::move(repo_id), std::move(retry),
                                     max_blob_bytes);
}

// Raises the watermark and never lowers it: with 7 stored, a value of 5 changes nothing and 9 is
// written. A failed exchange loads the stored number into current, so the loop ends as soon as
// another thread has put in one at least as large. The relaxed order covers this number alone and
// makes no other data visible to a reader.
void VcsClient::advance_last_op_id(std::uint64_t value) const noexcept {
  std::uint64_t current = last_op_id_.load(std::memory_order_relaxed);
  while (value > current &&
         !last_op_id_.compare_exchange_weak(current, value, std::memory_order_relaxed, std::memory_order_relaxed)) {
  }
}

// --- trees, blobs, paths ---------------------------------------------------------------

Task<Result<ListTreePrefetchResult, VcsError>> VcsClient::list_tree_with_prefetch(vcs::TreeOid tree_oid,
                                                                                  vcs::Bytes page_token,
                                                                                  std::uint32_t page_size,
                                                                                  std::uint32_t prefetch_depth) const {
  auto span = vcs_span("list_tree", {log::field("repo_id", repo_id_), log::field("page_size", page_size),
                                     log::field("has_page_token", !page_token.empty()),
                                     log::field("prefetch_depth", prefetch_depth)});
  // A page is one message, so its idle limit is a deadline: what is left of
  // the budget (at least 1 s for the first attempt), as for every unary
  // call. A live service that accepts the call and never answers would
  // otherwise hold it for ever: the transport acknowledges keepalive pings
  // by itself.
  auto reply = co_await retry_grpc(retry_, [&](const AttemptBudget& budget) {
    // Built anew for each attempt, because the call below moves the request away; page_token is
    // copied in so that it is still there for the next one. The lambda can capture by reference,
    // since the parameters live in this coroutine's frame until the retry loop has finished. The
    // other unary calls follow the same pattern.
    vcs::ListTreeRequest request;
    request.repo_id = repo_id_;
    request.tree_oid = tree_oid;
    request.page = vcs::PageRequest{page_size, page_token};
    request.prefetch_depth = prefetch_depth;
    return client_.unary<vcs::ListTreeResponse>(method_path("ListTree"), std::move(request), budget);
  });
  if (!reply) co_return make_unexpected(VcsError::grpc(std::move(reply).error()));
  ListTreePrefetchResult result;
  result.entries = std::move(reply->entries);
  result.next_page_token = std::move(reply->next_page_token);
  result.tree_bundle = std::move(reply->tree_bundle);
  co_return result;
}

// Reads a whole blob or a range of it, where length 0 means up to the end. What the read has to
// deliver is written into a BlobReadPlan first, and every attempt gets the same plan. Failures are
// retried by the usual rule, apart from two that a repeat would not cure.
Task<Result<vcs::Bytes, VcsError>> VcsClient::get_blob(vcs::BlobOid blob_oid, std::uint64_t offset,
                                                       std::uint64_t length,
                                                       std::optional<std::uint64_t> blob_size) const {
  auto span = vcs_span("get_blob", {log::field("offset", offset), log::field("length", length),
                                    log::field("repo_id", repo_id_)});
  BlobReadPlan plan;
  plan.max_size = max_blob_bytes_;
  // A stream that ended early without an error, or delivered other bytes,
  // must never pass for the blob: such an attempt fails and is read again.
  if (offset == 0 && length == 0) plan.verify_id = blob_oid;
  // A size smaller than the offset isn't used, as the subtraction below would wrap round to a huge
  // unsigned number.
  if (blob_size && *blob_size >= offset) {
    // The size the listing gave: exactly what the range holds.
    const std::uint64_t rest = *blob_size - offset;
    // For a blob of 100 bytes and an offset of 40, length 0 gives 60, length 100 is cut to 60 and
    // length 10 stays 10.
    plan.expected_size = length != 0 ? std::min(length, rest) : rest;
    plan.exact_size = true;
  } else if (length != 0) {
    // Without a usable size the length is only an expectation and isn't marked exact, since the
    // blob may end inside the range.
    plan.expected_size = length;
  }
  // A reply that contradicts the size the read knows would come back the
  // same: it ends the call at once rather than hold it for the budget.
  auto transient = [](const Status& status) {
    // The two cases are told apart by their message text alone, so these constants must match,
    // word for word, the status the blob read produces.
    return is_retryable_grpc(status) && status.message != kBlobSentMoreThanRequested &&
           status.message != kBlobEndedShortOfItsSize;
  };
  auto blob = co_await retry_grpc_if(
      retry_,
      [&](const AttemptBudget& budget) {
        vcs::GetBlobRequest request;
        request.repo_id = repo_id_;
        request.blob_oid = blob_oid;
        request.range = vcs::ByteRange{offset, length};
        return client_.read_blob(method_path("GetBlob"), vcs::encode(request), plan, budget);
      },
      transient);
  co_return logged(to_vcs(std::move(blob)));
}

Task<Result<vcs::ResolvePathResponse, VcsError>> VcsClient::resolve_path(std::optional<vcs::view_spec::View> view,
                                                                         std::string path) const {
  auto span = vcs_span("resolve_path", {log::field("view", debug_view(view)), log::field("repo_id", repo_id_),
                                        log::field("path", path)});
  auto reply = co_await retry_grpc(retry_, [&](const AttemptBudget& budget) {
    vcs::ResolvePathRequest request;
    request.repo_id = repo_id_;
    request.view = view_spec(view);
    request.path = path;
    request.flag_4 = true;
    return client_.unary<vcs::ResolvePathResponse>(method_path("ResolvePath"), std::move(request), budget);
  });
  co_return logged(to_vcs(std::move(reply)));
}

// Asks about many paths in one call. The results are passed on just as the service sent them, so
// pairing them with the paths is left to the caller.
Task<Result<std::vector<vcs::BatchStatResult>, VcsError>> VcsClient::batch_stat(
    std::optional<vcs::view_spec::View> view, std::vector<std::string> paths) const {
  auto span = vcs_span("batch_stat", {log::field("view", debug_view(view)), log::field("repo_id", repo_id_),
                                      log::field("path_count", paths.size())});
  auto reply = co_await retry_grpc(retry_, [&](const AttemptBudget& budget) {
    vcs::BatchStatRequest request;
    request.repo_id = repo_id_;
    request.view = view_spec(view);
    request.paths = paths;
    return client_.unary<vcs::BatchStatResponse>(method_path("BatchStat"), std::move(request), budget);
  });
  if (!reply) co_return logged<std::vector<vcs::BatchStatResult>>(make_unexpected(VcsError::grpc(std::move(reply).error())));
  co_return std::move(reply->results);
}

// --- revisions, changes, commits ---------------------------------------------------------

Task<Result<GetChangeResult, VcsError>> VcsClient::get_change(vcs::ChangeId change_id) const {
  auto span = vcs_span("get_change", {log::field("change_id", change_id.debug_string()), log::field("repo_id", repo_id_)});
  auto reply = co_await retry_grpc(retry_, [&](const AttemptBudget& budget) {
    vcs::GetChangeRequest request;
    request.repo_id = repo_id_;
    request.change_id = change_id;
    request.flag_3 = false;
    return client_.unary<vcs::GetChangeResponse>(method_path("GetChange"), std::move(request), budget);
  });
  if (!reply) co_return logged<GetChangeResult>(make_unexpected(VcsError::grpc(std::move(reply).error())));
  // A reply can come with an OK status and still hold no change. That is an error, not an empty
  // result, and the dereference below depends on this test.
  if (!reply->change) co_return logged<GetChangeResult>(make_unexpected(internal_error("server returned empty change")));
  GetChangeResult result;
  result.change = std::move(*reply->change);
  result.conflicts.reserve(reply->conflicts.size());
  for (auto& conflict : reply->conflicts) {
    result.conflicts.push_back(
        ConflictInfo{std::move(conflict.path), std::move(conflict.adds), std::move(conflict.removes)});
  }
  co_return result;
}

// An OK reply without a commit is turned into an INTERNAL error, so a returned commit is one that
// the service did send.
Task<Result<vcs::Commit, VcsError>> VcsClient::get_commit(vcs::CommitOid commit_oid) const {
  auto span = vcs_span("get_commit", {log::field("repo_id", repo_id_)});
  auto reply = co_await retry_grpc(retry_, [&](const AttemptBudget& budget) {
    vcs::GetCommitRequest request;
    request.repo_id = repo_id_;
    request.commit_oid = commit_oid;
    return client_.unary<vcs::GetCommitResponse>(method_path("GetCommit"), std::move(request), budget);
  });
  if (!reply) co_return logged<vcs::Commit>(make_unexpected(VcsError::grpc(std::move(reply).error())));
  if (!reply->commit) co_return logged<vcs::Commit>(make_unexpected(internal_error("server returned empty commit")));
  co_return std::move(*reply->commit);
}

// Makes a change on one base commit. The other create_from methods end in this call once they have
// found their commit. A missing message is passed on as missing and doesn't become an empty text.
Task<Result<vcs::Change, VcsError>> VcsClient::create_from_commit(vcs::CommitOid base_commit_oid,
                                                                  std::optional<std::string> message) const {
  auto span = vcs_span("create_from_commit", {log::field("message", debug_opt(message)), log::field("repo_id", repo_id_)});
  auto reply = co_await retry_grpc(retry_, [&](const AttemptBudget& budget) {
    vcs::CreateChangeRequest request;
    request.repo_id = repo_id_;
    request.base_commit_oids.push_back(base_commit_oid);
    request.message = message;
    return client_.unary<vcs::CreateChangeResponse>(method_path("CreateChange"), std::move(request), budget);
  });
  if (!reply) co_return logged<vcs::Change>(make_unexpected(VcsError::grpc(std::move(reply).error())));
  if (!reply->change) co_return logged<vcs::Change>(make_unexpected(internal_error("server returned empty change")));
  co_return std::move(*reply->change);
}

// Takes two calls: look up the change, then create on the commit it had at that moment. If the
// change moves on in between, the new one still stands on the commit read first. Each of the calls
// runs under the client's full retry policy.
Task<Result<vcs::Change, VcsError>> VcsClient::create_from_change(vcs::ChangeId change_id,
                                                                  std::optional<std::string> message) const {
  auto span = vcs_span("create_from_change", {log::field("change_id", change_id.debug_string()),
                                              log::field("message", debug_opt(message)), log::field("repo_id", repo_id_)});
  auto change = co_await get_change(change_id);
  if (!change) co_return logged<vcs::Change>(make_unexpected(std::move(change).error()));
  auto commit = extract_commit_id(change->change);
  if (!commit) co_return logged<vcs::Change>(make_unexpected(std::move(commit).error()));
  co_return logged(co_await create_from_commit(*commit, std::move(message)));
}

// Resolves the ref first and refuses one that doesn't point to a commit before anything is
// created. base_ref_name is a full name such as refs/heads/main; create_from_rev() adds the prefix
// for a bookmark.
Task<Result<vcs::Change, VcsError>> VcsClient::create_from_ref(std::string base_ref_name,
                                                               std::optional<std::string> message) const {
  auto span = vcs_span("create_from_ref", {log::field("base_ref_name", base_ref_name),
                                           log::field("message", debug_opt(message)), log::field("repo_id", repo_id_)});
  auto ref = co_await resolve_ref(base_ref_name);
  if (!ref) co_return logged<vcs::Change>(make_unexpected(std::move(ref).error()));
  auto commit = commit_oid_from_ref_info(std::move(*ref));
  if (!commit) co_return logged<vcs::Change>(make_unexpected(std::move(commit).error()));
  co_return logged(co_await create_from_commit(*commit, std::move(message)));
}

Task<Result<vcs::Change, VcsError>> VcsClient::create_from_rev(vcs::Rev rev, std::optional<std::string> message) const {
  auto span = vcs_span("create_from_rev", {log::field("rev", rev.debug_string()), log::field("message", debug_opt(message)),
                                           log::field("repo_id", repo_id_)});
  // The variable needs a value before the switch; each of the three kinds below replaces it.
  Result<vcs::Change, VcsError> result = make_unexpected(internal_error("unreachable"));
  switch (rev.kind()) {
    case vcs::Rev::Kind::Bookmark:
      result = co_await create_from_ref(bookmark_ref(*rev.bookmark_name()), std::move(message));
      break;
    case vcs::Rev::Kind::Change:
      result = co_await create_from_change(*rev.change_id(), std::move(message));
      break;
    case vcs::Rev::Kind::EmptyRoot:
      // The empty root has no commit to look up, so a default-constructed CommitOid is given as
      // the base.
      result = co_await create_from_commit(vcs::CommitOid{}, std::move(message));
      break;
  }
  co_return logged(std::move(result));
}

// Gives the change id and the commit a revision stands for at this moment. A bookmark takes one
// call, since its ref carries both; a change id needs get_change() to learn its commit; the empty
// root takes no call and gives a default ResolvedRev.
Task<Result<ResolvedRev, VcsError>> VcsClient::resolve_rev(vcs::Rev rev) const {
  if (rev.kind() == vcs::Rev::Kind::EmptyRoot) co_return ResolvedRev{};
  auto span = vcs_span("resolve_rev", {log::field("rev", rev.debug_string()), log::field("repo_id", repo_id_)});
  if (const std::string* name = rev.bookmark_name()) {
    auto ref = co_await resolve_ref(bookmark_ref(*name));
    if (!ref) co_return logged<ResolvedRev>(make_unexpected(std::move(ref).error()));
    if (!ref->change_id) {
      co_return logged<ResolvedRev>(make_unexpected(
          internal_error(fmt::format("bookmark '{}' has no active change (unexpected server state)", *name))));
    }
    // Copied out now, because the next statement moves the whole ref away.
    const vcs::ChangeId change_id = *ref->change_id;
    auto commit = commit_oid_from_ref_info(std::move(*ref));
    if (!commit) co_return logged<ResolvedRev>(make_unexpected(std::move(commit).error()));
    co_return ResolvedRev{change_id, *commit};
  }
  // EmptyRoot and bookmarks have returned above, so only a change id is left and the pointer can
  // be read without a test.
  const vcs::ChangeId change_id = *rev.change_id();
  auto change = co_await get_change(change_id);
  if (!change) co_return logged<ResolvedRev>(make_unexpected(std::move(change).error()));
  auto commit = extract_commit_id(change->change);
  if (!commit) co_return logged<ResolvedRev>(make_unexpected(std::move(commit).error()));
  co_return ResolvedRev{change_id, *commit};
}

// Leaves the reading of revspec to the service, where resolve_rev() works from a Rev that is
// already sorted by kind. The reply must hold both ids; either one missing is an INTERNAL error,
// so a successful result carries the two together.
Task<Result<ResolvedRev, VcsError>> VcsClient::resolve_revspec(std::string revspec) const {
  // `revision` is declared on the span but never given a value.
  auto span = vcs_span("resolve_revspec", {log::field("repo_id", repo_id_)});
  auto reply = co_await retry_grpc(retry_, [&](const AttemptBudget& budget) {
    vcs::ResolveRevisionRequest request;
    request.repo_id = repo_id_;
    request.revspec = revspec;
    return client_.unary<vcs::ResolveRevisionResponse>(method_path("ResolveRevision"), std::move(request), budget);
  });
  if (!reply) co_return logged<ResolvedRev>(make_unexpected(VcsError::grpc(std::move(reply).error())));
  if (!reply->change_id) {
    co_return logged<ResolvedRev>(make_unexpected(internal_error("ResolveRevision response missing change_id")));
  }
  if (!reply->commit_oid) {
    co_return logged<ResolvedRev>(make_unexpected(internal_error("ResolveRevision response missing commit_oid")));
  }
  co_return ResolvedRev{*reply->change_id, *reply->commit_oid};
}

// --- refs and bookmarks -----------------------------------------------------------------

Task<Result<vcs::RefInfo, VcsError>> VcsClient::resolve_ref(std::string ref_name) const {
  auto span = vcs_span("resolve_ref", {log::field("repo_id", repo_id_)});
  // Adds the client's own retry policy and the failure log to the bare lookup below.
  co_return logged(co_await resolve_ref_with_retry(std::move(ref_name), retry_));
}

// The lookup itself, with the retry policy handed in so that the recovery of create_bookmark() can
// run on what is left of its budget. It opens no span and logs nothing; resolve_ref() adds both.
Task<Result<vcs::RefInfo, VcsError>> VcsClient::resolve_ref_with_retry(std::string ref_name, RetryConfig retry) const {
  auto reply = co_await retry_grpc(retry, [&](const AttemptBudget& budget) {
    vcs::ResolveRefRequest request;
    request.repo_id = repo_id_;
    request.ref_name = ref_name;
    return client_.unary<vcs::ResolveRefResponse>(method_path("ResolveRef"), std::move(request), budget);
  });
  if (!reply) co_return make_unexpected(VcsError::grpc(std::move(reply).error()));
  if (!reply->ref) co_return make_unexpected(internal_error("server returned empty ref"));
  co_return std::move(*reply->ref);
}

// Creates a bookmark and copes with the effect of its own retries: if one attempt was carried out
// but its answer got lost, the next one meets ALREADY_EXISTS. Only that code leads to the
// recovery, which looks at where the bookmark points; other errors are returned as they came.
Task<Result<vcs::CreateBookmarkResponse, VcsError>> VcsClient::create_bookmark(std::string name,
                                                                               vcs::CommitOid commit_oid) const {
  auto span = vcs_span("create_bookmark", {log::field("repo_id", repo_id_)});
  // Taken before the first attempt, so that the time the create uses is charged to the lookup that
  // may follow.
  const RetryInstant start = retry_.environment().now();
  auto reply = co_await retry_grpc(retry_, [&](const AttemptBudget& budget) {
    vcs::CreateBookmarkRequest request;
    request.repo_id = repo_id_;
    request.bookmark_name = name;
    request.commit_oid = commit_oid;
    return client_.unary<vcs::CreateBookmarkResponse>(method_path("CreateBookmark"), std::move(request), budget);
  });
  if (reply) co_return std::move(*reply);
  Status status = std::move(reply).error();
  if (status.code != StatusCode::ALREADY_EXISTS) {
    co_return logged<vcs::CreateBookmarkResponse>(make_unexpected(VcsError::grpc(std::move(status))));
  }
  co_return logged(co_await recover_create_bookmark_if_committed(std::move(name), commit_oid, std::move(status), start));
}

// Counts the create as done when the bookmark points to the commit asked for. It can't tell who
// made the bookmark, so one that another caller put on the same commit passes as well. If the
// lookup fails or finds another target, the caller gets the original ALREADY_EXISTS and not the
// lookup's error.
Task<Result<vcs::CreateBookmarkResponse, VcsError>> VcsClient::recover_create_bookmark_if_committed(
    std::string name, vcs::CommitOid commit_oid, Status already_exists, RetryInstant start) const {
  // The lookup shares the create's budget; its first attempt is made even
  // when nothing of it is left.
  auto ref = co_await resolve_ref_with_retry(bookmark_ref(name), retry_.remaining_after(start));
  if (ref) {
    if (auto response = create_bookmark_response_if_same_target(name, commit_oid, *ref)) co_return std::move(*response);
  }
  co_return make_unexpected(VcsError::grpc(std::move(already_exists)));
}

// Names all the bookmarks in a single request with one target commit. Whether a move goes
// backwards is judged by the service, as only the flag is sent.
Task<Result<vcs::BatchMoveBookmarksResponse, VcsError>> VcsClient::batch_move_bookmarks(std::vector<std::string> names,
                                                                                        vcs::CommitOid commit_oid,
                                                                                        bool allow_backwards) const {
  auto reply = co_await retry_grpc(retry_, [&](const AttemptBudget& budget) {
    vcs::BatchMoveBookmarksRequest request;
    request.repo_id = repo_id_;
    request.bookmark_names = names;
    request.commit_oid = commit_oid;
    request.allow_backwards = allow_backwards;
    return client_.unary<vcs::BatchMoveBookmarksResponse>(method_path("BatchMoveBookmarks"), std::move(request), budget);
  });
  co_return to_vcs(std::move(reply));
}

// Prefers the oid inside the embedded commit and falls back to the separate field, so a change
// that carries either of them will do.
Result<vcs::CommitOid, VcsError> extract_commit_id(const vcs::Change& change) {
  if (change.current_commit && change.current_commit->oid) return *change.current_commit->oid;
  if (change.current_commit_oid) return *change.current_commit_oid;
  return make_unexpected(internal_error("change has no current commit (unexpected server state)"));
}

// The kind is tested first, because a target is read as a commit OID only for commit refs. A ref
// of another kind gives FAILED_PRECONDITION, which puts the fault with the ref chosen; a commit
// ref without a target gives INTERNAL, which puts it with the reply.
Result<vcs::CommitOid, VcsError> commit_oid_from_ref_info(vcs::RefInfo ref) {
  if (ref.kind != kRefKindCommit) {
    return make_unexpected(VcsError::grpc(Status(StatusCode::FAILED_PRECONDITION, "ref does not point to a commit")));
  }
  if (!ref.target_oid) return make_unexpected(internal_error("commit ref has no target OID (unexpected server state)"));
  return ref.target_oid->as<vcs::oid_kind::Commit>();
}

// Rebuilds the response to a create from the ref it left behind, taking the sequence number and
// time from that ref. It gives no value unless the ref is a commit ref whose target equals
// commit_oid.
std::optional<vcs::CreateBookmarkResponse> create_bookmark_response_if_same_target(std::string_view name,
                                                                                   const vcs::CommitOid& commit_oid,
                                                                                   const vcs::RefInfo& ref) {
  if (ref.kind != kRefKindCommit || !ref.target_oid || ref.target_oid->value != commit_oid.value) return std::nullopt;
  vcs::BookmarkInfo bookmark;
  bookmark.bookmark_name = std::string(name);
  bookmark.commit_oid = ref.target_oid->as<vcs::oid_kind::Commit>();
  bookmark.update_seq = ref.update_seq;
  bookmark.updated_at = ref.updated_at;
  vcs::CreateBookmarkResponse response;
  response.bookmark = std::move(bookmark);
  return response;
}

// --- snapshots and metadata ----------------------------------------------------------------

Task<Result<vcs::SnapshotChangeResponse, VcsError>> VcsClient::snapshot(
    vcs::ChangeId change_id, std::optional<std::string> message,
    std::optional<std::uint64_t> expected_last_op_id, std::optional<RetryConfig> retry) const {
  auto span = vcs_span("snapshot", {log::field("change_id", change_id.debug_string()),
                                    log::field("message", debug_opt(message)), log::field("repo_id", repo_id_)});
  auto reply = co_await retry_grpc(retry ? *retry : retry_, [&](const AttemptBudget& budget) {
    vcs::SnapshotChangeRequest request;
    request.repo_id = repo_id_;
    request.change_id = change_id;
    // Read afresh for every attempt: the watermark may move while we wait.
    request.expected_last_op_id = expected_last_op_id ? *expected_last_op_id : last_op_id();
    request.message = message;
    return client_.unary<vcs::SnapshotChangeResponse>(method_path("SnapshotChange"), std::move(request), budget);
  });
  // The reply doesn't move the client's watermark, unlike a successful apply_ops_under(); a caller
  // that wants it moved has to do so itself.
  co_return logged(to_vcs(std::move(reply)));
}

// Sends no expected operation id, so the call doesn't depend on the client's watermark. A missing
// description is passed on as missing, not as an empty text.
Task<Result<vcs::UpdateChangeMetadataResponse, VcsError>> VcsClient::update_change_metadata(
    vcs::ChangeId change_id, std::optional<std::string> description) const {
  auto span = vcs_span("update_change_metadata", {log::field("change_id", change_id.debug_string()),
                                                  log::field("repo_id", repo_id_),
                                                  log::field("message", debug_opt(description))});
  auto reply = co_await retry_grpc(retry_, [&](const AttemptBudget& budget) {
    vcs::UpdateChangeMetadataRequest request;
    request.repo_id = repo_id_;
    request.change_id = change_id;
    request.description = description;
    return client_.unary<vcs::UpdateChangeMetadataResponse>(method_path("UpdateChangeMetadata"), std::move(request), budget);
  });
  co_return logged(to_vcs(std::move(reply)));
}

// --- operations -------------------------------------------------------------------------------

Task<Result<vcs::GetApplyOpsPolicyResponse, VcsError>> VcsClient::apply_ops_policy() const {
  // A policy that is already cached comes back without a call; otherwise the client's own retry
  // policy governs the ask.
  co_return co_await fetch_apply_ops_policy(retry_);
}

// Copies the cached policy under the lock and never starts a call. No value means that no ask has
// succeeded yet; fetch_apply_ops_policy() fills the cache.
std::optional<vcs::GetApplyOpsPolicyResponse> VcsClient::known_apply_ops_policy() const {
  std::lock_guard lock(policy_mu_);
  return policy_;
}

// Fetches the policy and shares it among all callers of this client. policy_ask_ lets one caller
// ask at a time and is held across the await; policy_mu_ guards the cached policy and the last
// failure and is let go before any await. A caller that waited for policy_ask_ then finds what the
// one before it left: the policy, or a recent failure.
Task<Result<vcs::GetApplyOpsPolicyResponse, VcsError>> VcsClient::fetch_apply_ops_policy(RetryConfig retry) const {
  // A caller that asks once retries on its own and may hold its own locks
  // meanwhile: it neither queues behind an ask under way nor waits a whole
  // budget for its own.
  const bool once = retry.max_attempts == 1U;
  // The quick way out once a policy is cached. The cache is looked at again below, because another
  // caller may have filled it while this one waited for policy_ask_.
  if (auto known = known_apply_ops_policy()) co_return std::move(*known);
  // Stays empty when a caller that asks once finds the lock taken; that is tested further down.
  platform::MutexGuard asking;
  if (!once) {
    asking = co_await policy_ask_.lock();
  } else if (std::optional<platform::MutexGuard> free = policy_ask_.try_lock()) {
    asking = std::move(*free);
  }
  RetryEnv& env = retry_.environment();
  // Derived from the client's own configuration and not from the argument, so a failure is kept
  // equally long whoever asked.
  const RetryDuration patience = policy_ask_patience(retry_);
  const RetryInstant began = env.now();
  {
    std::lock_guard lock(policy_mu_);
    if (policy_) co_return *policy_;
    if (policy_failure_ && began < policy_failure_->kept_until) {
      // Asked just now, in vain. Only a retried ask after one brief
      // attempt asks again, within what is left of a budget from then.
      const std::optional<RetryInstant> budget_from = policy_failure_->budget_from;
      // With a 30 s budget and a brief attempt that began 4 s ago, this ask gets the remaining 26
      // s.
      if (!once && budget_from) retry = retry.remaining_after(*budget_from);
      // Without a time limit max_elapsed_time holds no value, which doesn't equal zero, so such an
      // ask goes ahead.
      if (once || !budget_from || retry.max_elapsed_time == RetryDuration::zero()) {
        co_return make_unexpected(VcsError::grpc(policy_failure_->status));
      }
    }
  }
  // Tested only after the cache and the kept failure, so a caller that couldn't get the lock still
  // receives an answer if there is one.
  if (!asking) co_return make_unexpected(VcsError::grpc(Status(StatusCode::UNAVAILABLE, std::string(kPolicyBeingAskedFor))));
  auto attempt = [&](const AttemptBudget& budget) {
    vcs::GetApplyOpsPolicyRequest request;
    request.repo_id = repo_id_;
    return client_.unary<vcs::GetApplyOpsPolicyResponse>(method_path("GetApplyOpsPolicy"), std::move(request), budget);
  };
  // (Not one conditional expression: g++ 12 miscompiles co_await in one.)
  Result<vcs::GetApplyOpsPolicyResponse, Status> reply = make_unexpected(Status{});
  if (once) {
    // One attempt bounded by the patience and made outside the retry loop, so nothing is repeated
    // and no delay is added.
    reply = co_await attempt(AttemptBudget::each(patience));
  } else {
    reply = co_await retry_grpc(std::move(retry), attempt);
  }
  // Taken after the last await, so the coroutine is never suspended while it holds this lock.
  std::lock_guard lock(policy_mu_);
  if (reply) {
    policy_ = *reply;
    policy_failure_.reset();
    co_return std::move(*reply);
  }
  if (policy_) co_return *policy_;  // another ask had it meanwhile
  // An ask its caller cancelled says nothing about the service.
  if (reply.error().code != StatusCode::CANCELLED) {
    // Only an ask made once records when it began. A later caller with retries may then ask again
    // within the rest of its budget, since the service has had just one try so far. A failure
    // after retries records no start and answers everyone until kept_until.
    policy_failure_ = PolicyFailure{reply.error(), once ? std::optional(began) : std::nullopt, env.now() + patience};
  }
  co_return make_unexpected(VcsError::grpc(std::move(reply).error()));
}

// Tests one file's content without building an operation. The order decides which limit the
// refusal names: per file first, then the stream, then the message size. check_message() alone
// would stop the same content, but with the least exact text.
Result<void, VcsError> VcsClient::check_inline_content(const vcs::GetApplyOpsPolicyResponse& policy,
                                                       std::uint64_t bytes) {
  const InlineLimits limits(policy);
  NOLU_TRY_VOID(limits.check_one(bytes));
  NOLU_TRY_VOID(limits.check_total(bytes, true));
  return limits.check_message(bytes);
}

// Cuts the operations into messages and keeps the caller's order. A first pass measures each
// operation and tests the inline and count limits, a second packs by size, and only when every
// limit has been met are the operations moved into messages. All of this happens before anything
// is sent, so a refusal here leaves the change as it was.
Result<std::vector<vcs::ApplyOpsRequest>, VcsError> VcsClient::split_apply_ops(
    vcs::ChangeId change_id, std::vector<vcs::Op> ops, const vcs::GetApplyOpsPolicyResponse& policy,
    std::optional<std::uint64_t> expected_last_op_id) const {
  // Read once for all attempts: the finished messages are sent again as they are, so a retry
  // repeats this number even if the client's watermark has moved since.
  const std::uint64_t watermark = expected_last_op_id ? *expected_last_op_id : last_op_id();
  auto make_message = [&](bool first) {
    vcs::ApplyOpsRequest request;
    request.repo_id = repo_id_;
    request.change_id = change_id;
    // Only the first message names the watermark. The two envelope sizes below count on that.
    if (first) request.expected_last_op_id = watermark;
    return request;
  };

  std::vector<vcs::ApplyOpsRequest> messages;
  // An empty list still makes one message, so the stream carries the change id and the watermark.
  if (ops.empty()) {
    messages.push_back(make_message(true));
    return messages;
  }

  const InlineLimits inline_limits(policy);
  const std::uint64_t message_limit = message_limit_of(policy);
  const std::uint64_t ops_per_message = limit_or(policy.max_ops_per_message, kDefaultMaxOpsPerMessage);
  const std::uint64_t messages_per_stream = limit_or(policy.max_messages_per_stream, kDefaultMaxMessagesPerStream);
  const std::uint64_t ops_per_stream = limit_or(policy.max_total_ops_per_stream, kDefaultMaxOpsPerStream);

  std::vector<std::uint64_t> measures;
  measures.reserve(ops.size());
  std::uint64_t inline_total = 0;
  std::uint64_t largest_payload = 0;
  for (const auto& op : ops) {
    const std::uint64_t payload = inline_payload(op);
    largest_payload = std::max(largest_payload, payload);
    NOLU_TRY_VOID(inline_limits.check_one(payload));
    // Each payload has passed check_one() and is therefore below 2^32, which keeps this sum far
    // from overflowing 64 bits.
    inline_total += payload;
    // Measured once and kept, so the packing below needs only additions.
    measures.push_back(vcs::repeated_element_len(op));
  }
  NOLU_TRY_VOID(inline_limits.check_total(inline_total, ops.size() == 1));
  if (ops.size() > ops_per_stream) {
    return make_unexpected(VcsError::payload_too_large(
        fmt::format("{} operations exceed the {}-op stream limit", ops.size(), ops_per_stream)));
  }

  // Envelopes: everything of a message but its operations.
  const std::uint64_t repo_field =
      repo_id_.empty() ? 0 : 1 + vcs::varint_len(repo_id_.size()) + repo_id_.size();
  // The 2 is the tag and length of the change id. A repository id of 36 characters takes 38 bytes,
  // which makes this envelope 40 bytes plus kEncodedLen.
  const std::uint64_t later_envelope = repo_field + 2 + vcs::ChangeId::kEncodedLen;
  // A watermark of 300 needs two varint bytes, so the first envelope is then 3 bytes larger than a
  // later one.
  const std::uint64_t first_envelope = later_envelope + 1 + vcs::varint_len(watermark);

  // Greedy packing in the caller's order: [begin, end) ranges of ops.
  std::vector<std::pair<std::size_t, std::size_t>> ranges;
  std::size_t begin = 0;
  std::uint64_t current_size = first_envelope;
  for (std::size_t i = 0; i < ops.size(); ++i) {
    const std::uint64_t measure = measures[i];
    const std::size_t count = i - begin;
    // count > 0 keeps a message from being closed while empty; an operation too big for a message
    // of its own is refused below. With 500 operations per message, 1001 small ones give the
    // ranges [0, 500), [500, 1000) and [1000, 1001).
    if (count > 0 && (count >= ops_per_message || current_size + measure > message_limit)) {
      ranges.emplace_back(begin, i);
      begin = i;
      current_size = later_envelope;
    }
    const std::uint64_t envelope = ranges.empty() ? first_envelope : later_envelope;
    // Can be true only for an operation that opens a message. One that joins others has just
    // passed the test above with a current_size at least as large as the envelope.
    if (envelope + measure > message_limit) {
      // The figures of a lone file's content only where they show it.
      const bool one_file = ops.size() == 1 && largest_payload > inline_limits.one_file;
      return make_unexpected(VcsError::payload_too_large(
          std::string(kSingleOpTooLarge),
          one_file ? std::optional(ContentOverLimit{largest_payload, inline_limits.one_file}) : std::nullopt));
    }
    current_size += measure;
  }
  // The last message is still open when the loop ends. ops isn't empty here, so this range holds
  // at least one operation.
  ranges.emplace_back(begin, ops.size());

  if (ranges.size() > messages_per_stream) {
    return make_unexpected(VcsError::payload_too_large(
        fmt::format("{} messages exceed the {}-message stream limit", ranges.size(), messages_per_stream)));
  }
  messages.reserve(ranges.size());
  for (const auto& [first, last] : ranges) {
    // messages is empty only for the first range, so the watermark goes into the message that was
    // measured with it.
    vcs::ApplyOpsRequest message = make_message(messages.empty());
    message.ops.reserve(last - first);
    for (std::size_t i = first; i < last; ++i) message.ops.push_back(std::move(ops[i]));
    messages.push_back(std::move(message));
  }
  return messages;
}

Task<Result<vcs::ApplyOpsResponse, VcsError>> VcsClient::apply_ops(vcs::ChangeId change_id,
                                                                   std::vector<vcs::Op> ops) const {
  // Not a coroutine itself: it hands on the task, whose frame holds its own operations and retry
  // policy. The task still works on this client, which has to outlive it.
  return apply_ops_under(change_id, std::move(ops), retry_);
}

namespace {
// Whether an ApplyOps attempt that ended with `code` may have been served
// all the same: its answer lost or late, the connection broken after the
// request left. Every other failure is the service's answer, or the
// client's own refusal before anything was sent.
bool apply_may_have_landed(StatusCode code) noexcept {
  switch (code) {
    case StatusCode::CANCELLED:
    case StatusCode::UNKNOWN:
    case StatusCode::DEADLINE_EXCEEDED:
    case StatusCode::INTERNAL:
    case StatusCode::UNAVAILABLE:
    case StatusCode::DATA_LOSS:
      return true;
    default:
      return false;
  }
}
}  // namespace

// The one way from operations to the service: get the policy, cut the list to its limits, stream
// the messages and store the new watermark. A failure in the first two steps is returned without
// the may-have-applied mark, because no operation has gone out by then.
Task<Result<vcs::ApplyOpsResponse, VcsError>> VcsClient::apply_ops_under(
    vcs::ChangeId change_id, std::vector<vcs::Op> ops, RetryConfig retry,
    std::optional<std::uint64_t> expected_last_op_id) const {
  auto span = vcs_span("apply_ops", {log::field("change_id", change_id.debug_string()), log::field("repo_id", repo_id_),
                                     log::field("op_count", ops.size())});
  // With max_attempts at 1 this can fail at once with UNAVAILABLE while another caller is asking
  // for the policy.
  auto policy = co_await fetch_apply_ops_policy(retry);
  if (!policy) co_return logged<vcs::ApplyOpsResponse>(make_unexpected(std::move(policy).error()));
  auto messages = split_apply_ops(change_id, std::move(ops), *policy, expected_last_op_id);
  if (!messages) co_return logged<vcs::ApplyOpsResponse>(make_unexpected(std::move(messages).error()));
  // Every failed attempt's status passes here: one that may have been
  // served makes the outcome of a failed call unknown, even when a later
  // attempt is refused (a retry after a lost answer meets our own
  // operation as a moved change).
  bool may_have_applied = false;
  auto transient = [&may_have_applied](const Status& status) {
    // The flag is set and never cleared. If attempt 1 ends with UNAVAILABLE and attempt 2 is
    // refused for good with ABORTED, the caller gets the refusal, marked as possibly applied. A
    // message that was too large is left out whatever its code, since it can't have been served.
    if (apply_may_have_landed(status.code) && !is_message_too_large(status)) may_have_applied = true;
    return is_retryable_grpc(status);
  };
  auto attempt = [&](const AttemptBudget& budget) {
    // Every attempt sends every message again, from the first.
    return client_.client_stream<vcs::ApplyOpsResponse>(method_path("ApplyOps"), *messages, budget);
  };
  auto reply = co_await retry_grpc_if(std::move(retry), attempt, transient);
  if (!reply) {
    VcsError failed = VcsError::grpc(std::move(reply).error());
    if (may_have_applied) failed = std::move(failed).with_may_have_applied();
    co_return logged<vcs::ApplyOpsResponse>(make_unexpected(std::move(failed)));
  }
  // A caller that brings its own watermark also keeps track of it; only a write made under the
  // client's number replaces that number.
  if (!expected_last_op_id) set_last_op_id(reply->last_op_id);
  co_return std::move(*reply);
}

// Wraps one operation as a list, so a write to a single file meets the same limits, retries and
// watermark rules as a batch.
Task<Result<vcs::ApplyOpsResponse, VcsError>> VcsClient::apply_single_op(
    vcs::ChangeId change_id, vcs::Op op, std::optional<RetryConfig> retry,
    std::optional<std::uint64_t> expected_last_op_id) const {
  std::vector<vcs::Op> ops;
  ops.push_back(std::move(op));
  // Named first: a conditional temporary inside the awaited call is not
  // safe across the suspension with the compiler we build with.
  RetryConfig policy = retry ? std::move(*retry) : retry_;
  co_return logged(co_await apply_ops_under(change_id, std::move(ops), std::move(policy), expected_last_op_id));
}

// Sends the content inline, so its size counts against the limits in split_apply_ops() and a file
// that is too large is refused before the operation goes out. executable chooses between the modes
// 100755 and 100644.
Task<Result<vcs::ApplyOpsResponse, VcsError>> VcsClient::create_file(
    vcs::ChangeId change_id, std::string path, vcs::Bytes content, bool executable, std::optional<RetryConfig> retry,
    std::optional<std::uint64_t> expected_last_op_id) const {
  const std::uint32_t mode = executable ? kModeExecutable : kModeRegular;
  auto span = vcs_span("create_file", {log::field("change_id", change_id.debug_string()), log::field("mode", mode),
                                       log::field("repo_id", repo_id_), log::field("path", path)});
  vcs::OpCreateFile create;
  create.path = std::move(path);
  // The alternative is picked by its position in the variant, so reordering the alternatives would
  // change the kind of content that is sent.
  create.content = vcs::op_create_file::Content(std::in_place_index<1>, std::move(content));
  create.mode = mode;
  vcs::Op op;
  op.op = vcs::op::Op(std::move(create));
  co_return co_await apply_single_op(change_id, std::move(op), std::move(retry), expected_last_op_id);
}

// Works like create_file() but sends no mode; set_mode() is the call for that. The content counts
// against the same inline limits.
Task<Result<vcs::ApplyOpsResponse, VcsError>> VcsClient::modify_file(
    vcs::ChangeId change_id, std::string path, vcs::Bytes content, std::optional<RetryConfig> retry,
    std::optional<std::uint64_t> expected_last_op_id) const {
  auto span = vcs_span("modify_file", {log::field("change_id", change_id.debug_string()), log::field("repo_id", repo_id_),
                                       log::field("path", path)});
  vcs::OpModifyFile modify;
  modify.path = std::move(path);
  modify.content = vcs::op_modify_file::Content(std::in_place_index<1>, std::move(content));
  vcs::Op op;
  op.op = vcs::op::Op(std::move(modify));
  co_return co_await apply_single_op(change_id, std::move(op), std::move(retry), expected_last_op_id);
}

// recursive goes to the service as given, and nothing here looks at what the path is. Like the
// move, mode and symlink calls it takes no retry policy, so the client's own applies.
Task<Result<vcs::ApplyOpsResponse, VcsError>> VcsClient::delete_path(
    vcs::ChangeId change_id, std::string path, bool recursive,
    std::optional<std::uint64_t> expected_last_op_id) const {
  auto span = vcs_span("delete_path", {log::field("change_id", change_id.debug_string()), log::field("recursive", recursive),
                                       log::field("repo_id", repo_id_), log::field("path", path)});
  vcs::Op op;
  op.op = vcs::op::Op(vcs::OpDelete{std::move(path), recursive});
  co_return co_await apply_single_op(change_id, std::move(op), std::nullopt, expected_last_op_id);
}

// Both paths travel in one operation, so a move counts once against the operation limits and isn't
// sent as a delete and a create.
Task<Result<vcs::ApplyOpsResponse, VcsError>> VcsClient::move_path(
    vcs::ChangeId change_id, std::string from_path, std::string to_path,
    std::optional<std::uint64_t> expected_last_op_id) const {
  auto span = vcs_span("move_path", {log::field("change_id", change_id.debug_string()), log::field("repo_id", repo_id_),
                                     log::field("from_path", from_path), log::field("to_path", to_path)});
  vcs::Op op;
  op.op = vcs::op::Op(vcs::OpMove{std::move(from_path), std::move(to_path)});
  co_return co_await apply_single_op(change_id, std::move(op), std::nullopt, expected_last_op_id);
}

// Maps the flag to one of two modes, so no other mode can be set through this call.
Task<Result<vcs::ApplyOpsResponse, VcsError>> VcsClient::set_mode(
    vcs::ChangeId change_id, std::string path, bool executable,
    std::optional<std::uint64_t> expected_last_op_id) const {
  const std::uint32_t mode = executable ? kModeExecutable : kModeRegular;
  auto span = vcs_span("set_mode", {log::field("change_id", change_id.debug_string()), log::field("repo_id", repo_id_),
                                    log::field("path", path), log::field("mode", mode)});
  vcs::Op op;
  op.op = vcs::op::Op(vcs::OpSetMode{std::move(path), mode});
  co_return co_await apply_single_op(change_id, std::move(op), std::nullopt, expected_last_op_id);
}

// inline_payload() counts the target as inline content, so a target over the per-file limit is
// refused just as a file would be. Where it leads isn't looked at here.
Task<Result<vcs::ApplyOpsResponse, VcsError>> VcsClient::set_symlink(
    vcs::ChangeId change_id, std::string path, std::string target,
    std::optional<std::uint64_t> expected_last_op_id) const {
  auto span = vcs_span("set_symlink", {log::field("change_id", change_id.debug_string()), log::field("repo_id", repo_id_),
                                       log::field("path", path), log::field("target", target)});
  vcs::Op op;
  op.op = vcs::op::Op(vcs::OpSymlink{std::move(path), std::move(target)});
  co_return co_await apply_single_op(change_id, std::move(op), std::nullopt, expected_last_op_id);
}

// --- opening repositories ----------------------------------------------------------------------

Task<Result<OpenRepoResult, VcsError>> VcsClient::open(NoluClient nolu, std::string org, RepositorySelector repository,
                                                       std::optional<vcs::open_repo_request::Revision> revision) {
  // Starts with an empty repository id, because the id is what the reply brings. The new client
  // makes the OpenRepo call itself, so the call already uses the channel, key and retry policy the
  // caller will go on with.
  auto client = VcsClient::create(nolu.channel(), nolu.api_key(), std::string(), nolu.retry(), nolu.max_blob_bytes());
  vcs::OpenRepoRequest request;
  request.org = std::move(org);
  // The selector says which kind of text it holds, and that decides which of the two forms is
  // sent.
  if (repository.is_id()) {
    request.repository = vcs::open_repo_request::Repository(vcs::open_repo_request::RepoId{repository.text()});
  } else {
    request.repository = vcs::open_repo_request::Repository(vcs::open_repo_request::RepoName{repository.text()});
  }
  request.revision = std::move(revision);
  auto reply = co_await retry_grpc_if(
      client->retry_,
      [&](const AttemptBudget& budget) {
        // Passed without a move, so a second attempt still finds the request whole.
        return client->client_.unary<vcs::OpenRepoResponse>(method_path("OpenRepo"), request, budget);
      },
      is_retryable_open_repo);
  if (!reply) co_return make_unexpected(VcsError::grpc(std::move(reply).error()));
  // Copied and not moved, because the whole reply, its repo_id included, goes to the caller in the
  // next statement.
  client->repo_id_ = reply->repo_id;  // not yet shared with anyone
  co_return OpenRepoResult{std::move(client), std::move(*reply)};
}

namespace {

// The revision OpenRepo is sent for a Rev; EmptyRoot has none and is refused.
Result<std::optional<vcs::open_repo_request::Revision>, VcsError> open_revision(const std::optional<vcs::Rev>& rev) {
  std::optional<vcs::open_repo_request::Revision> revision;
  // No revision is a valid outcome and is passed on as such, not an error. Only EmptyRoot fails,
  // and open_repository() returns that failure before it makes a call.
  if (!rev) return revision;
  switch (rev->kind()) {
    case vcs::Rev::Kind::Bookmark:
      revision = vcs::open_repo_request::Revision(vcs::open_repo_request::Bookmark{*rev->bookmark_name()});
      break;
    case vcs::Rev::Kind::Change:
      revision = vcs::open_repo_request::Revision(vcs::open_repo_request::ChangeIdText{rev->change_id()->to_string()});
      break;
    case vcs::Rev::Kind::EmptyRoot:
      return make_unexpected(
          VcsError::grpc(Status(StatusCode::INVALID_ARGUMENT, "EmptyRoot is a local bootstrap revision")));
  }
  return revision;
}

}  // namespace

// (Arguments of the awaited calls below are built as named locals first:
// g++ 12 destroys brace-built temporaries of a co_await expression twice.)

Task<Result<OpenRepoResult, VcsError>> open_repository(OrgClient org, RepositorySelector repository,
                                                       std::optional<vcs::Rev> rev) {
  auto revision = open_revision(rev);
  if (!revision) co_return make_unexpected(std::move(revision).error());
  co_return co_await VcsClient::open(org.client(), org.org(), std::move(repository), std::move(*revision));
}

// Puts a span and a failure event under the repository log target around open_repository(). The
// span's fields read rev before it is moved into the call.
Task<Result<OpenRepoResult, VcsError>> open_repo(RepoClient repo, std::optional<vcs::Rev> rev) {
  log::Span span(log::Level::Debug, kRepoLogTarget, "open",
                 {log::field("revision", rev ? fmt::format("Some({})", rev->debug_string()) : std::string("None")),
                  log::field("org", repo.org().org()), log::field("repo", repo.name())});
  auto result = co_await open_repository(repo.org(), RepositorySelector::from(repo.name()), std::move(rev));
  if (!result) NOLU_DEBUG(kRepoLogTarget, "request failed", log::field("error", result.error().debug_string()));
  co_return result;
}

// Takes a revision already in the form that is sent, so no Rev has to be translated.
// open_repo_revspec() uses it for both of its tries.
Task<Result<OpenRepoResult, VcsError>> open_repo_with(RepoClient repo,
                                                      std::optional<vcs::open_repo_request::Revision> revision) {
  co_return co_await VcsClient::open(repo.org().client(), repo.org().org(), RepositorySelector::from(repo.name()),
                                     std::move(revision));
}

// Tries the text as a bookmark name and, only on NOT_FOUND, as a change id, so a bookmark wins
// over a change whose id reads the same. Another failure, such as UNAVAILABLE, ends the search,
// since it doesn't show that the bookmark is missing.
Task<Result<OpenRepoResult, VcsError>> open_repo_revspec(RepoClient repo, std::string revspec) {
  vcs::open_repo_request::Bookmark bookmark;
  // Copied, as is repo in the call below, because the second try needs both again.
  bookmark.value = revspec;
  std::optional<vcs::open_repo_request::Revision> as_bookmark(std::move(bookmark));
  auto first = co_await open_repo_with(repo, std::move(as_bookmark));
  if (first || first.error().code() != StatusCode::NOT_FOUND) co_return first;
  vcs::open_repo_request::ChangeIdText change_text;
  change_text.value = std::move(revspec);
  std::optional<vcs::open_repo_request::Revision> as_change(std::move(change_text));
  co_return co_await open_repo_with(std::move(repo), std::move(as_change));
}

// --- extended attributes ---------------------------------------------------------------------------

Task<Result<std::unordered_map<std::string, std::string>, VcsError>> VcsClient::get_xattrs(std::string path) const {
  using Map = std::unordered_map<std::string, std::string>;
  auto span = vcs_span("get_xattrs", {log::field("repo_id", repo_id_), log::field("path", path)});
  auto reply = co_await retry_grpc(retry_, [&](const AttemptBudget& budget) {
    vcs::GetXattrsRequest request;
    request.repo_id = repo_id_;
    request.path = path;
    return client_.unary<vcs::GetXattrsResponse>(method_path("GetXattrs"), std::move(request), budget);
  });
  if (!reply) co_return logged<Map>(make_unexpected(VcsError::grpc(std::move(reply).error())));
  Map result;
  result.reserve(reply->xattrs.size());
  for (auto& [name, value] : reply->xattrs) {
    // One value that isn't valid UTF-8 fails the whole call. It is neither skipped nor altered,
    // and the attributes converted before it are given up too.
    if (!vcs::is_valid_utf8(value)) {
      co_return logged<Map>(make_unexpected(internal_error("non-UTF-8 xattr value (server contract violated)")));
    }
    result.emplace(name, std::string(value.begin(), value.end()));
  }
  co_return result;
}

// Converts the entries once and copies the finished list into each attempt's request. The strings
// returned are the reply's removed list.
Task<Result<std::vector<std::string>, VcsError>> VcsClient::set_xattrs(std::string path,
                                                                       std::vector<XattrEntry> entries) const {
  auto span = vcs_span("set_xattrs", {log::field("repo_id", repo_id_), log::field("path", path),
                                      log::field("n_entries", entries.size())});
  std::vector<vcs::SetXattrEntry> wire_entries;
  wire_entries.reserve(entries.size());
  for (auto& entry : entries) {
    vcs::SetXattrEntry wire;
    wire.name = std::move(entry.name);
    // A missing value isn't turned into an empty one here: wire.value keeps the state it was
    // constructed with.
    if (entry.value) wire.value = vcs::Bytes(entry.value->begin(), entry.value->end());
    wire.code = entry.code;
    wire_entries.push_back(std::move(wire));
  }
  auto reply = co_await retry_grpc(retry_, [&](const AttemptBudget& budget) {
    vcs::SetXattrsRequest request;
    request.repo_id = repo_id_;
    request.path = path;
    request.entries = wire_entries;
    return client_.unary<vcs::SetXattrsResponse>(method_path("SetXattrs"), std::move(request), budget);
  });
  if (!reply) co_return logged<std::vector<std::string>>(make_unexpected(VcsError::grpc(std::move(reply).error())));
  co_return std::move(reply->removed);
}

// Returns the service's cleared flag. A false is a successful answer and not an error.
Task<Result<bool, VcsError>> VcsClient::clear_xattrs(std::string path) const {
  auto span = vcs_span("clear_xattrs", {log::field("repo_id", repo_id_), log::field("path", path)});
  auto reply = co_await retry_grpc(retry_, [&](const AttemptBudget& budget) {
    vcs::ClearXattrsRequest request;
    request.repo_id = repo_id_;
    request.path = path;
    return client_.unary<vcs::ClearXattrsResponse>(method_path("ClearXattrs"), std::move(request), budget);
  });
  if (!reply) co_return logged<bool>(make_unexpected(VcsError::grpc(std::move(reply).error())));
  co_return reply->cleared;
}

// --- watch streams -------------------------------------------------------------------------------------

VcsStream<vcs::OpEvent> VcsClient::watch_change_ops(vcs::ChangeId change_id, std::uint64_t after_op_id) const {
  // Makes no call here: the request is stored and sent when the source is first read, so a failure
  // to connect shows up there. The source gets its own copy of client_ and doesn't refer to this
  // object.
  vcs::WatchChangeOpsRequest request;
  request.repo_id = repo_id_;
  request.change_id = change_id;
  request.after_op_id = after_op_id;
  return VcsStream<vcs::OpEvent>(std::make_unique<WatchSource<vcs::OpEvent, vcs::WatchChangeOpsRequest>>(
      client_, "WatchChangeOps", std::move(request)));
}

// Built like watch_change_ops(), but the position is an evolog id and not an operation id, so a
// number from one watch mustn't be used to start the other.
VcsStream<vcs::EvoLogEvent> VcsClient::watch_evo_log(vcs::ChangeId change_id, std::uint64_t after_evolog_id) const {
  vcs::WatchEvoLogRequest request;
  request.repo_id = repo_id_;
  request.change_id = change_id;
  request.after_evolog_id = after_evolog_id;
  return VcsStream<vcs::EvoLogEvent>(std::make_unique<WatchSource<vcs::EvoLogEvent, vcs::WatchEvoLogRequest>>(
      client_, "WatchEvoLog", std::move(request)));
}

// --- paged listings ----------------------------------------------------------------------------------------

VcsStream<vcs::Change> VcsClient::list_changes(vcs::CommitOid commit_oid, std::optional<std::uint32_t> page_size,
                                               bool flag) const {
  // grpc_paginate() calls this function with a token, a size and a budget to get a page. The
  // client, the repository id and the filters are captured by value, so the function doesn't refer
  // to this object.
  BudgetedPageFn<vcs::ListChangesResponse> page = [client = client_, repo_id = repo_id_, commit_oid, flag](
                                                      vcs::Bytes token, std::uint32_t size, const AttemptBudget& budget) {
    vcs::ListChangesRequest request;
    request.repo_id = repo_id;
    request.commit_oid = commit_oid;
    request.page = vcs::PageRequest{size, std::move(token)};
    request.flag = flag;
    return list_changes_page(client, std::move(request), budget);
  };
  // The member pointer tells the paginator which list of the reply holds the items.
  return grpc_paginate<vcs::ListChangesResponse>(retry_, page_size, std::move(page),
                                                 &vcs::ListChangesResponse::changes);
}

// The prefix is only put into the request; nothing is filtered here. It is moved into the closure
// but copied into each request, as every page has to name the same prefix.
VcsStream<vcs::RefInfo> VcsClient::list_refs(std::string prefix, std::optional<std::uint32_t> page_size) const {
  BudgetedPageFn<vcs::ListRefsResponse> page = [client = client_, repo_id = repo_id_, prefix = std::move(prefix)](
                                                   vcs::Bytes token, std::uint32_t size, const AttemptBudget& budget) {
    vcs::ListRefsRequest request;
    request.repo_id = repo_id;
    request.prefix = prefix;
    request.page = vcs::PageRequest{size, std::move(token)};
    return list_refs_page(client, std::move(request), budget);
  };
  return grpc_paginate<vcs::ListRefsResponse>(retry_, page_size, std::move(page), &vcs::ListRefsResponse::refs);
}

// Lists the refs under refs/heads/ and lets BookmarkSource cut that prefix off. No page size is
// given, so the choice is left to the paginator.
VcsStream<std::string> VcsClient::list_bookmarks() const {
  return VcsStream<std::string>(std::make_unique<BookmarkSource>(list_refs(std::string(kRefsHeads), std::nullopt)));
}

}  // namespace nolu::sdk
