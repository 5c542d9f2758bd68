#pragma once
// `VcsClient`: the client of one repository on the version-control service
// `nolu.vcs.VCSService`.
//
// Every method is a coroutine that runs on its caller's task. Methods take
// the client by shared reference (`const`): the caller keeps the client
// alive until the returned task has finished; streams copy what they need
// and may outlive the client. Any number of calls may run at once on one
// client; they share the organisation's channel.
//
// Every call except the two watch streams is one retried call under the
// client's RetryConfig, with its own time budget, and rebuilds its request
// for every attempt. Each attempt of a unary call (ApplyOps and ListTree
// pages included) carries a gRPC deadline of what is left of that budget,
// and a GetBlob attempt ends after that long without a message, so a
// service that never answers ends the call within it (DEADLINE_EXCEEDED,
// retried while the budget lasts). A call without a budget gives each
// attempt the default budget. Only the watch streams carry no bound: the
// channel's keepalive ends them when the connection dies. Checks the client
// makes on a reply (a required field absent) run after the retry loop and
// are never retried.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "nolu/platform/result.hpp"
#include "nolu/platform/secret.hpp"
#include "nolu/platform/sync.hpp"
#include "nolu/platform/task.hpp"
#include "nolu/sdk/call.hpp"
#include "nolu/sdk/error.hpp"
#include "nolu/sdk/retry.hpp"
#include "nolu/sdk/vcs_stream.hpp"
#include "nolu/vcs/ids.hpp"
#include "nolu/vcs/messages.hpp"
#include "nolu/vcs/rev.hpp"

namespace grpc {
class Channel;
}  // namespace grpc

namespace nolu::sdk {

// The REST handles the opening functions take (rest.hpp, client.hpp).
class NoluClient;
class OrgClient;
class RepoClient;

using vcs::Rev;

// Structured-logging target of every span and event of this client.
inline constexpr std::string_view kVcsLogTarget = "nolu_dev::client::vcs";

// One page of a tree listing.
struct ListTreePrefetchResult {
  std::vector<vcs::TreeEntry> entries;       // this page's entries, in the service's order
  vcs::Bytes next_page_token;                // opaque; empty on the last page
  std::optional<vcs::TreeBundle> tree_bundle;  // nested trees prefetched with the page
};

// One conflicted path of a change.
struct ConflictInfo {
  std::string path;
  std::vector<vcs::BlobOid> adds;
  std::vector<vcs::BlobOid> removes;
  friend bool operator==(const ConflictInfo&, const ConflictInfo&) = default;
};

struct GetChangeResult {
  vcs::Change change;                  // as the service sent it
  std::vector<ConflictInfo> conflicts;  // in the service's order
};

// A revision resolved to its change and that change's current commit.
struct ResolvedRev {
  vcs::ChangeId change_id;
  vcs::CommitOid commit_oid;
  friend bool operator==(const ResolvedRev&, const ResolvedRev&) = default;
};

// One extended attribute to change: a value sets it, no value removes it.
struct XattrEntry {
  std::string name;
  std::optional<std::string> value;
  std::uint8_t code = 0;  // carried unchanged into the request; the system always uses 0
};

// How the repository to open is named.
class RepositorySelector {
 public:
  // The name form; the text is taken unchanged.
  [[nodiscard]] static RepositorySelector from(std::string name) { return RepositorySelector(std::move(name), false); }
  [[nodiscard]] static RepositorySelector by_id(std::string id) { return RepositorySelector(std::move(id), true); }

  [[nodiscard]] bool is_id() const noexcept { return is_id_; }
  [[nodiscard]] const std::string& text() const noexcept { return text_; }

 private:
  RepositorySelector(std::string text, bool is_id) : text_(std::move(text)), is_id_(is_id) {}
  std::string text_;
  bool is_id_;
};

class VcsClient;

struct OpenRepoResult {
  std::shared_ptr<VcsClient> client;  // repo_id from the response, watermark 0, no policy cached
  vcs::OpenRepoResponse response;     // as received
};

class VcsClient {
 public:
  // Builds the client; no input or output (the channel connects on first use).
  // `max_blob_bytes` bounds a blob read whose size nobody knows (see
  // get_blob).
  VcsClient(std::shared_ptr<grpc::Channel> channel, const std::optional<platform::SecretString>& api_key,
            std::string repo_id, RetryConfig retry, std::uint64_t max_blob_bytes = kDefaultMaxBlobBytes);
  VcsClient(const VcsClient&) = delete;
  VcsClient& operator=(const VcsClient&) = delete;

  [[nodiscard]] static std::shared_ptr<VcsClient> create(std::shared_ptr<grpc::Channel> channel,
                                                         const std::optional<platform::SecretString>& api_key,
                                                         std::string repo_id, RetryConfig retry,
                                                         std::uint64_t max_blob_bytes = kDefaultMaxBlobBytes);

  [[nodiscard]] const std::string& repo_id() const noexcept { return repo_id_; }
  [[nodiscard]] const RetryConfig& retry() const noexcept { return retry_; }
  [[nodiscard]] const VcsServiceClient& service() const noexcept { return client_; }

  // --- operation-id watermark (relaxed atomics throughout) ---------------
  [[nodiscard]] std::uint64_t last_op_id() const noexcept { return last_op_id_.load(std::memory_order_relaxed); }
  // Overwrites the watermark, also with a lower value.
  void set_last_op_id(std::uint64_t value) const noexcept { last_op_id_.store(value, std::memory_order_relaxed); }
  // Raises the watermark to `value` when that is greater; never lowers it.
  void advance_last_op_id(std::uint64_t value) const noexcept;

  // --- trees, blobs, paths ------------------------------------------------
  [[nodiscard]] platform::Task<Result<ListTreePrefetchResult, VcsError>> list_tree_with_prefetch(
      vcs::TreeOid tree_oid, vcs::Bytes page_token, std::uint32_t page_size, std::uint32_t prefetch_depth) const;
  // The bytes of a blob. Each attempt reads the whole GetBlob stream from its
  // first chunk to the chunk that carries eof; a stream that ends without
  // one fails the attempt with INTERNAL "blob stream ended before eof"
  // (transient), so a truncated range is read again, never returned short.
  // When the whole blob is asked for (offset 0, length 0), the Git blob id
  // of what arrived must equal `blob_oid`; otherwise the attempt fails with
  // INTERNAL (transient) too.
  // `blob_size`, when the caller knows it (a tree entry's size), lets the
  // result be allocated once and a whole blob be hashed while it arrives,
  // and is what must arrive: the range's bytes up to the blob's end.
  // The read never holds more than it expects: a range's length, else the
  // known size. A stream that sends more ends the call at once with
  // INTERNAL "blob stream sent more than requested", and, the size known,
  // one that ends (with eof) short of it with INTERNAL "blob stream ended
  // short of the blob's size"; neither is repeated, as the same request
  // would get the same reply. With no size known, more than the client's
  // `max_blob_bytes` ends the call with OUT_OF_RANGE. Each attempt's idle
  // limit is what is left of the budget (see VcsServiceClient::read_blob).
  [[nodiscard]] platform::Task<Result<vcs::Bytes, VcsError>> get_blob(
      vcs::BlobOid blob_oid, std::uint64_t offset, std::uint64_t length,
      std::optional<std::uint64_t> blob_size = std::nullopt) const;
  [[nodiscard]] platform::Task<Result<vcs::ResolvePathResponse, VcsError>> resolve_path(
      std::optional<vcs::view_spec::View> view, std::string path) const;
  [[nodiscard]] platform::Task<Result<std::vector<vcs::BatchStatResult>, VcsError>> batch_stat(
      std::optional<vcs::view_spec::View> view, std::vector<std::string> paths) const;

  // --- revisions, changes, commits ----------------------------------------
  [[nodiscard]] platform::Task<Result<GetChangeResult, VcsError>> get_change(vcs::ChangeId change_id) const;
  [[nodiscard]] platform::Task<Result<vcs::Commit, VcsError>> get_commit(vcs::CommitOid commit_oid) const;
  [[nodiscard]] platform::Task<Result<vcs::Change, VcsError>> create_from_commit(
      vcs::CommitOid base_commit_oid, std::optional<std::string> message) const;
  [[nodiscard]] platform::Task<Result<vcs::Change, VcsError>> create_from_change(
      vcs::ChangeId change_id, std::optional<std::string> message) const;
  // `base_ref_name` is a full ref name, used unchanged.
  [[nodiscard]] platform::Task<Result<vcs::Change, VcsError>> create_from_ref(
      std::string base_ref_name, std::optional<std::string> message) const;
  [[nodiscard]] platform::Task<Result<vcs::Change, VcsError>> create_from_rev(vcs::Rev rev,
                                                                              std::optional<std::string> message) const;
  [[nodiscard]] platform::Task<Result<ResolvedRev, VcsError>> resolve_rev(vcs::Rev rev) const;
  // The expression goes to the service unparsed.
  [[nodiscard]] platform::Task<Result<ResolvedRev, VcsError>> resolve_revspec(std::string revspec) const;

  // --- refs and bookmarks ---------------------------------------------------
  [[nodiscard]] platform::Task<Result<vcs::RefInfo, VcsError>> resolve_ref(std::string ref_name) const;
  [[nodiscard]] platform::Task<Result<vcs::RefInfo, VcsError>> resolve_ref_with_retry(std::string ref_name,
                                                                                      RetryConfig retry) const;
  // Creates bookmark `name` (bare) at `commit_oid`. ALREADY_EXISTS counts as
  // success when the existing bookmark already points at that commit.
  [[nodiscard]] platform::Task<Result<vcs::CreateBookmarkResponse, VcsError>> create_bookmark(
      std::string name, vcs::CommitOid commit_oid) const;
  [[nodiscard]] platform::Task<Result<vcs::BatchMoveBookmarksResponse, VcsError>> batch_move_bookmarks(
      std::vector<std::string> names, vcs::CommitOid commit_oid, bool allow_backwards) const;

  // --- snapshots and metadata -----------------------------------------------
  // Sent against `expected_last_op_id` when given (the caller knows what
  // the change should be at), else against the watermark, read afresh for
  // every attempt. Under `retry` when given (a caller that tries again on
  // its own schedule asks once), else the client's policy.
  [[nodiscard]] platform::Task<Result<vcs::SnapshotChangeResponse, VcsError>> snapshot(
      vcs::ChangeId change_id, std::optional<std::string> message,
      std::optional<std::uint64_t> expected_last_op_id = std::nullopt,
      std::optional<RetryConfig> retry = std::nullopt) const;
  [[nodiscard]] platform::Task<Result<vcs::UpdateChangeMetadataResponse, VcsError>> update_change_metadata(
      vcs::ChangeId change_id, std::optional<std::string> description) const;

  // --- operations -----------------------------------------------------------
  // Sends `ops` to `change_id` in one ApplyOps stream; on success the
  // watermark becomes the response's last_op_id.
  //
  // Every change operation below may instead be sent against an
  // `expected_last_op_id` its caller gives: the last operation the
  // caller's view of the change holds. The watermark is then neither read
  // nor moved; the caller owns the bound and moves it when its view holds
  // the operation. A failure after which the service may hold the
  // operation all the same carries VcsError::may_have_applied.
  [[nodiscard]] platform::Task<Result<vcs::ApplyOpsResponse, VcsError>> apply_ops(vcs::ChangeId change_id,
                                                                                  std::vector<vcs::Op> ops) const;
  // As apply_ops, under `retry` instead of the client's policy (a caller
  // that retries on its own asks for one attempt). Made once, the call asks
  // for an unknown policy once too, in one attempt of up to 5 s (never
  // longer than the client's budget); a failed ask that is still kept is
  // its answer, and while another call asks, it fails at once with
  // UNAVAILABLE "the apply-ops policy is being asked for by another call".
  [[nodiscard]] platform::Task<Result<vcs::ApplyOpsResponse, VcsError>> apply_ops_under(
      vcs::ChangeId change_id, std::vector<vcs::Op> ops, RetryConfig retry,
      std::optional<std::uint64_t> expected_last_op_id = std::nullopt) const;
  // The apply-ops policy: the cached one, else asked for under the client's
  // retry policy and cached for the client's lifetime. One such ask runs at
  // a time: callers arriving meanwhile take its outcome. A failed ask is
  // kept for a short while (5 s, never longer than the client's budget) and
  // answers the asks made then, so callers in a row never each wait a
  // budget for a service that does not answer; after the one brief attempt
  // of a call made once (apply_ops_under), an ask goes on, within what is
  // left of a budget counted from that attempt.
  [[nodiscard]] platform::Task<Result<vcs::GetApplyOpsPolicyResponse, VcsError>> apply_ops_policy() const;
  // The cached policy, without asking.
  [[nodiscard]] std::optional<vcs::GetApplyOpsPolicyResponse> known_apply_ops_policy() const;
  // Whether one operation carrying `bytes` of inline content passes
  // `policy`'s inline limits and may fit one request message:
  // PayloadTooLarge with the text split_apply_ops would give it (per file,
  // then per stream, then "a single operation exceeds the maximum request
  // message size" for content no message of the policy's size, nor of this
  // client's channels, can carry beside the least the rest of it takes),
  // with the figures of that one file (the limit the smallest of the
  // three), so content can be refused before anything is done with it.
  // Content a few bytes below that bound may still not fit with its path:
  // the publication refuses it then.
  [[nodiscard]] static Result<void, VcsError> check_inline_content(const vcs::GetApplyOpsPolicyResponse& policy,
                                                                   std::uint64_t bytes);
  // Packs `ops` into request messages under `policy`, or PayloadTooLarge;
  // the first carries `expected_last_op_id`, else the watermark.
  [[nodiscard]] Result<std::vector<vcs::ApplyOpsRequest>, VcsError> split_apply_ops(
      vcs::ChangeId change_id, std::vector<vcs::Op> ops, const vcs::GetApplyOpsPolicyResponse& policy,
      std::optional<std::uint64_t> expected_last_op_id = std::nullopt) const;

  // The file operations take an optional policy for their ApplyOps call
  // (apply_ops_under); the client's own without one.
  [[nodiscard]] platform::Task<Result<vcs::ApplyOpsResponse, VcsError>> create_file(
      vcs::ChangeId change_id, std::string path, vcs::Bytes content, bool executable,
      std::optional<RetryConfig> retry = std::nullopt,
      std::optional<std::uint64_t> expected_last_op_id = std::nullopt) const;
  [[nodiscard]] platform::Task<Result<vcs::ApplyOpsResponse, VcsError>> modify_file(
      vcs::ChangeId change_id, std::string path, vcs::Bytes content,
      std::optional<RetryConfig> retry = std::nullopt,
      std::optional<std::uint64_t> expected_last_op_id = std::nullopt) const;
  [[nodiscard]] platform::Task<Result<vcs::ApplyOpsResponse, VcsError>> delete_path(
      vcs::ChangeId change_id, std::string path, bool recursive,
      std::optional<std::uint64_t> expected_last_op_id = std::nullopt) const;
  [[nodiscard]] platform::Task<Result<vcs::ApplyOpsResponse, VcsError>> move_path(
      vcs::ChangeId change_id, std::string from_path, std::string to_path,
      std::optional<std::uint64_t> expected_last_op_id = std::nullopt) const;
  [[nodiscard]] platform::Task<Result<vcs::ApplyOpsResponse, VcsError>> set_mode(
      vcs::ChangeId change_id, std::string path, bool executable,
      std::optional<std::uint64_t> expected_last_op_id = std::nullopt) const;
  [[nodiscard]] platform::Task<Result<vcs::ApplyOpsResponse, VcsError>> set_symlink(
      vcs::ChangeId change_id, std::string path, std::string target,
      std::optional<std::uint64_t> expected_last_op_id = std::nullopt) const;

  // --- opening repositories --------------------------------------------------
  // Opens repository `repository` of organisation `org` (optionally at a
  // revision) with one OpenRepo call (ABORTED is retried as well).
  // The client is copied (cheap: shared connections), so the task does not
  // depend on the caller's object.
  [[nodiscard]] static platform::Task<Result<OpenRepoResult, VcsError>> open(
      NoluClient client, std::string org, RepositorySelector repository,
      std::optional<vcs::open_repo_request::Revision> revision);

  // --- extended attributes ----------------------------------------------------
  [[nodiscard]] platform::Task<Result<std::unordered_map<std::string, std::string>, VcsError>> get_xattrs(
      std::string path) const;
  // Returns the names the service reports as removed.
  [[nodiscard]] platform::Task<Result<std::vector<std::string>, VcsError>> set_xattrs(
      std::string path, std::vector<XattrEntry> entries) const;
  [[nodiscard]] platform::Task<Result<bool, VcsError>> clear_xattrs(std::string path) const;

  // --- watch streams (never retried; nothing is sent before the first pull) ---
  [[nodiscard]] VcsStream<vcs::OpEvent> watch_change_ops(vcs::ChangeId change_id, std::uint64_t after_op_id) const;
  [[nodiscard]] VcsStream<vcs::EvoLogEvent> watch_evo_log(vcs::ChangeId change_id,
                                                          std::uint64_t after_evolog_id) const;

  // --- paged listings (each page one retried call; lazy) -----------------------
  [[nodiscard]] VcsStream<vcs::Change> list_changes(vcs::CommitOid commit_oid, std::optional<std::uint32_t> page_size,
                                                    bool flag) const;
  [[nodiscard]] VcsStream<vcs::RefInfo> list_refs(std::string prefix, std::optional<std::uint32_t> page_size) const;
  // Bookmark names: the refs under "refs/heads/" with that prefix removed.
  [[nodiscard]] VcsStream<std::string> list_bookmarks() const;

 private:
  platform::Task<Result<vcs::CreateBookmarkResponse, VcsError>> recover_create_bookmark_if_committed(
      std::string name, vcs::CommitOid commit_oid, Status already_exists, RetryInstant start) const;
  platform::Task<Result<vcs::ApplyOpsResponse, VcsError>> apply_single_op(
      vcs::ChangeId change_id, vcs::Op op, std::optional<RetryConfig> retry,
      std::optional<std::uint64_t> expected_last_op_id) const;
  // The cached policy, else asked for under `retry` (see apply_ops_policy);
  // with `retry` limited to one attempt, asked once briefly, never waiting
  // for another ask under way (see apply_ops_under).
  platform::Task<Result<vcs::GetApplyOpsPolicyResponse, VcsError>> fetch_apply_ops_policy(RetryConfig retry) const;

  // A failed ask of the policy: its status, the start of its attempt when
  // it was a call's single one (none for a retried ask, which spent its
  // budget), and until when it answers asks.
  struct PolicyFailure {
    Status status;
    std::optional<RetryInstant> budget_from;
    RetryInstant kept_until;
  };

  VcsServiceClient client_;
  std::string repo_id_;
  RetryConfig retry_;
  std::uint64_t max_blob_bytes_;
  mutable std::mutex policy_mu_;
  mutable std::optional<vcs::GetApplyOpsPolicyResponse> policy_;  // guarded by policy_mu_
  mutable std::optional<PolicyFailure> policy_failure_;           // guarded by policy_mu_
  // Held across an ask of the policy; nothing is taken inside it.
  platform::AsyncMutex policy_ask_;
  mutable std::atomic<std::uint64_t> last_op_id_{0};
};

// The current commit of a change: the embedded commit's oid, else
// current_commit_oid, else INTERNAL "change has no current commit
// (unexpected server state)".
[[nodiscard]] Result<vcs::CommitOid, VcsError> extract_commit_id(const vcs::Change& change);
// The commit a ref points at: FAILED_PRECONDITION "ref does not point to a
// commit" unless kind is 1; INTERNAL "commit ref has no target OID
// (unexpected server state)" without a target.
[[nodiscard]] Result<vcs::CommitOid, VcsError> commit_oid_from_ref_info(vcs::RefInfo ref);
// The response a bookmark create would have given when `ref` already points
// at `commit_oid` as a commit ref; nullopt otherwise.
[[nodiscard]] std::optional<vcs::CreateBookmarkResponse> create_bookmark_response_if_same_target(
    std::string_view name, const vcs::CommitOid& commit_oid, const vcs::RefInfo& ref);

// Opening through the organisation's light handles (the handles are copied
// into the task; copies share the connections).
//
// `OrgClient::open_repository`: converts `rev` (absent: no revision; a
// bookmark: its name; a change: its 32-character text; EmptyRoot fails at
// once with INVALID_ARGUMENT "EmptyRoot is a local bootstrap revision" and
// nothing is sent), then VcsClient::open.
[[nodiscard]] platform::Task<Result<OpenRepoResult, VcsError>> open_repository(OrgClient org,
                                                                              RepositorySelector repository,
                                                                              std::optional<vcs::Rev> rev);
// `RepoClient::open`: open_repository in the span "open" (target
// `nolu_dev::client::repo`, fields revision, org, repo), logging a failure
// as one debug event `error` before returning it.
[[nodiscard]] platform::Task<Result<OpenRepoResult, VcsError>> open_repo(RepoClient repo, std::optional<vcs::Rev> rev);
// `RepoClient::open_with`: VcsClient::open with the revision unchanged.
[[nodiscard]] platform::Task<Result<OpenRepoResult, VcsError>> open_repo_with(
    RepoClient repo, std::optional<vcs::open_repo_request::Revision> revision);
// `RepoClient::open_revspec`: the text as a bookmark name first and, only
// when that fails with NOT_FOUND, as a change id text.
[[nodiscard]] platform::Task<Result<OpenRepoResult, VcsError>> open_repo_revspec(RepoClient repo, std::string revspec);

}  // namespace nolu::sdk
