#pragma once
// The change writer of one repository: the only road by which local edits
// reach the service. Each local change (a file written, created, removed,
// moved, made executable, a symlink made) becomes exactly one operation on
// the repository's active change, followed by one snapshot of that change
// into a new commit, after which the repository's RepoState names that
// commit. The writer also creates the change to write into when there is
// none, creates and describes changes, and creates and moves bookmarks.
//
// Locking. A WriteHandle holds the upgradable read of the repository's
// RepoState lock from WriteHandle::create until it is dropped or consumed;
// only one upgradable reader exists at a time, so at most one writer per
// repository is alive and every other one waits in create. Plain readers
// proceed, except while the writer holds the write lock: the in-memory
// update after a snapshot, and across the service calls of change creation
// (lock_write without an active change, new_change, new_change_from_commit)
// and description (describe_change). Callers take the repository's write
// fence before the writer and the inode table's locks after it; a change
// transition's locks are taken before new_change and
// new_change_from_commit. The lock is FIFO: a task holding a writer must
// not wait for a plain read of the same state lock (it would queue behind
// a waiting writer that waits for it); it reads through state().
// docs/data_layer.md has the whole picture.
//
// Every operation is a coroutine run on its caller's task; none spawns one.
// A handle or guard is used by one task at a time and outlives the tasks
// awaiting its operations. The writer logs nothing itself: the client's
// spans and events record its service calls.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "nolu/platform/result.hpp"
#include "nolu/platform/source_loc.hpp"
#include "nolu/platform/task.hpp"
#include "nolu/sdk/vcs_client.hpp"
#include "nolu/vcs/ids.hpp"
#include "nolu_data/error.hpp"
#include "nolu_data/repo_state.hpp"
#include "nolu_data/write_handle/checkout_parts.hpp"
#include "nolu_data/write_handle/publish_attempts.hpp"
#include "nolu/vcs/rev.hpp"
#include "types/tree_entry.hpp"

namespace nolu::core {

// The tree a directory has in the commit a snapshot made.
struct SnapshotPathTreeState {
  std::string path;  // repository-relative, as the service sent it ("" is the root)
  vcs::TreeOid tree_id{};

  friend bool operator==(const SnapshotPathTreeState&, const SnapshotPathTreeState&) = default;
};

// What every change operation returns: the commit the snapshot made, its
// root tree, and the new tree of each directory the snapshot touched, in the
// service's order. RepoState keeps no root tree; callers rewrite their tree
// ids from this.
struct SnapshotTreeUpdate {
  vcs::CommitOid commit_id{};
  std::vector<SnapshotPathTreeState> path_tree_states;
  vcs::TreeOid root_tree_id{};
  // The change's last operation the commit holds (every one up to it).
  std::uint64_t compacted_through_op_id = 0;
  // Computed here, not the service's: the service applied the operation
  // but gave no snapshot of it, and the trees are those the operation
  // makes of the trees it was based on (LocalLanding). `commit_id` is then
  // the commit the operation was based on, which lacks it, and
  // `compacted_through_op_id` the operation itself.
  bool local = false;

  friend bool operator==(const SnapshotTreeUpdate&, const SnapshotTreeUpdate&) = default;
};

// Where a writer finds the trees its operations were based on, and leaves
// the trees it computed from them (LocalLanding).
class LocalTreeSource {
 public:
  virtual ~LocalTreeSource() = default;
  // The listing of `tree`: a tree of the service's, or one left by hold.
  [[nodiscard]] virtual platform::Task<Result<std::vector<TreeEntry>, DataError>> list(vcs::TreeOid tree) = 0;
  // Keeps `listings` answering for their trees while the presentation
  // shows them.
  virtual void hold(std::vector<std::pair<vcs::TreeOid, std::vector<TreeEntry>>> listings) = 0;
};

// What lets an operation the service applied be presented when its
// snapshot cannot be had: the commit and the root tree the writer's base
// presents, and where their trees are listed. With it, an operation whose
// answer shows it applied right after the base (its previous last
// operation the base) and whose snapshot fails returns a local
// SnapshotTreeUpdate: the trees it makes, computed here (tree_edit.hpp).
// `owed`: the base itself is such a presentation, whose snapshot is owed
// already; the writer then asks for none and computes at once, so a
// service refusing snapshots is not asked once per operation.
struct LocalLanding {
  vcs::CommitOid commit{};
  vcs::TreeOid root{};
  bool owed = false;
  std::shared_ptr<LocalTreeSource> trees;
};

// A change created while the repository's state was write-locked, not yet
// installed as the checkout. The data layer's publication moves the fields
// out: it writes RepoState through `state`, sets the client's operation-id
// watermark from `last_op_id` and hands `client` and `state` on in its
// checkout-transition result. Dropping it unchanged releases the client,
// then the write lock, and leaves RepoState as it was.
struct PreparedCreatedChange {
  CheckoutParts parts;
  // The created change's `last_op_id`: the watermark to record on install.
  std::uint64_t last_op_id = 0;
  // Declared before `client`, so it is released after it.
  RepoStateLock::WriteGuard state;
  std::shared_ptr<sdk::VcsClient> client;
};

// The client and the upgradable read, shared by the handle and the guard.
// Released in reverse declaration order: the read first, then the client.
struct WriteHandleInner {
  std::shared_ptr<sdk::VcsClient> client;
  // Present from WriteHandle::create until an operation moves it out.
  std::optional<RepoStateLock::UpgradableGuard> guard;

  // Moves the read out, leaving none; nullopt when it was already taken.
  [[nodiscard]] std::optional<RepoStateLock::UpgradableGuard> take_guard() noexcept {
    auto taken = std::move(guard);
    guard.reset();
    return taken;
  }
};

class WriteGuard;

// How a bookmark move reads the names it is given.
enum class BookmarkNames : std::uint8_t {
  Patterns,  // "*" and "?" are wildcards (bookmark_glob.hpp)
  Exact,     // byte for byte
};

class WriteHandle {
 public:
  WriteHandle(WriteHandle&&) noexcept = default;
  WriteHandle& operator=(WriteHandle&&) noexcept = default;

  // Waits for the upgradable read of `state` and keeps it, with the client,
  // until the handle is dropped or consumed. Never fails. Cancelled while
  // waiting, it holds nothing.
  [[nodiscard]] static platform::Task<WriteHandle> create(std::shared_ptr<sdk::VcsClient> client,
                                                          std::shared_ptr<RepoStateLock> state);

  // The state as this writer holds it (nobody else can change it while the
  // handle lives); nullptr once an operation took the read.
  [[nodiscard]] const RepoState* state() const noexcept { return inner_.guard ? &**inner_.guard : nullptr; }
  [[nodiscard]] const std::shared_ptr<sdk::VcsClient>& client() const noexcept { return inner_.client; }

  // --- consuming operations (the handle is moved in when called) -----------

  // The writer bound to the repository's active change. With an active
  // change nothing is sent. Without one, under the write lock, one change is
  // created on the checkout commit ("create_from_commit" on the commit's
  // hex), the watermark is set to its last_op_id, RepoState names it as the
  // active change (evolog id overwritten), and the lock is downgraded. A
  // failed creation releases the lock and leaves RepoState unchanged.
  [[nodiscard]] platform::Task<Result<WriteGuard, DataError>> lock_write() &&;

  // Creates a change on `rev` ("create_from_rev" on the revision's debug
  // text) and returns it with the write lock still held, for the data layer
  // to install. RepoState and the watermark are left to that installation.
  [[nodiscard]] platform::Task<Result<PreparedCreatedChange, DataError>> new_change(
      vcs::Rev rev, std::optional<std::string> message) &&;
  // The same on a commit ("create_from_commit" on its hex).
  [[nodiscard]] platform::Task<Result<PreparedCreatedChange, DataError>> new_change_from_commit(
      vcs::CommitOid commit, std::optional<std::string> message) &&;

  // Sets the description of `rev`'s change (the active change when absent)
  // under the write lock; when that is the active change and the service
  // made a new commit, RepoState moves to it (its evolog id never lowered).
  // Returns the change's commit. The lock is released in every outcome.
  // NoActiveChange when the target is the all-zero id.
  [[nodiscard]] platform::Task<Result<vcs::CommitOid, DataError>> describe_change(std::optional<vcs::Rev> rev,
                                                                                  std::string description) &&;

  // --- borrowing operations (RepoState is neither read nor written) --------

  // Creates bookmark `name` at `rev`'s commit.
  [[nodiscard]] platform::Task<Result<void, DataError>> create_bookmark(std::string name, vcs::Rev rev) const;

  // Moves, in one service call, every bookmark matching one of `patterns`
  // (see bookmark_glob.hpp; all bookmarks when empty; with
  // BookmarkNames::Exact only the bookmarks named exactly, none when empty)
  // and pointing at one of `sources` (any commit when empty) onto
  // `destination`'s commit. Returns
  // how many of them did not point there yet; when none, nothing is moved
  // and no move call is made. Errors, none of which moves anything: the
  // destination unresolved ("resolve_rev"), a pattern that is not UTF-8
  // (internal "invalid bookmark pattern: .."), the listing failed
  // ("list_refs" on "refs/heads/"), a picked bookmark without target
  // (internal); then the move itself ("batch_move_bookmarks" on
  // "{n} bookmarks"), which also reports the service's refusals (a backward
  // move without `allow_backwards`).
  [[nodiscard]] platform::Task<Result<std::uint64_t, DataError>> move_bookmarks_from_commits(
      std::vector<std::string> patterns, std::vector<vcs::CommitOid> sources, vcs::Rev destination,
      bool allow_backwards, BookmarkNames names = BookmarkNames::Patterns) const;
  // Any source commit.
  [[nodiscard]] platform::Task<Result<std::uint64_t, DataError>> move_bookmarks(std::vector<std::string> patterns,
                                                                               vcs::Rev destination,
                                                                               bool allow_backwards) const;
  // One pattern: `name` is matched as a pattern, so "*" and "?" in it are
  // wildcards.
  [[nodiscard]] platform::Task<Result<std::uint64_t, DataError>> move_bookmark(std::string name, vcs::Rev destination,
                                                                              bool allow_backwards) const;

  // The client's calls, their results unchanged.
  [[nodiscard]] platform::Task<Result<std::vector<std::string>, sdk::VcsError>> set_xattrs(
      std::string path, std::vector<sdk::XattrEntry> entries) const;
  [[nodiscard]] platform::Task<Result<bool, sdk::VcsError>> clear_xattrs(std::string path) const;

 private:
  explicit WriteHandle(WriteHandleInner inner) noexcept : inner_(std::move(inner)) {}
  static platform::Task<Result<WriteGuard, DataError>> lock_write_in(WriteHandleInner inner);

  WriteHandleInner inner_;
};

// The writer bound to one change (the active change when the guard was
// made). Holds the upgradable read until dropped. Each change operation
// sends its one operation in one ApplyOps call on that change, then runs
// snapshot_and_advance; a guard may carry several operations in sequence,
// each ending in its own snapshot.
//
// What a caller sees when a change operation fails:
// - The operation was refused or never arrived: the client's error under
//   the operation's context ("create_file", "modify_file", "delete_path",
//   "move_path" with "{from} -> {to}", "set_symlink", "set_mode"; the path as
//   resource). RepoState is unchanged; nothing was snapshotted.
// - The operation was accepted, the snapshot failed: the error carries the
//   context "snapshot" on the change id (is_snapshot_error). The service
//   already holds the operation in the change; RepoState keeps the old
//   commit. Another snapshot_and_advance (or the next operation's) records
//   it.
// - ABORTED "expected_last_op_id does not match current change state"
//   (is_stale_write): the change moved on since this client last wrote. It
//   is returned as is, never retried, and RepoState is not refreshed. The
//   client retries transient failures, so when an ApplyOps reply is lost
//   the retry is refused by the watermark and this error is returned for a
//   write that DID land. After ABORTED the service's state is unknown:
//   re-read before deciding anything.
// - Internal errors after the snapshot was accepted ("commit has no tree
//   OID", "snapshot path tree state missing tree OID"): RepoState has
//   already moved to the new commit.
// After any failure the guard still holds its read and can be dropped or
// used again.
class WriteGuard {
 public:
  WriteGuard(WriteGuard&&) noexcept = default;
  WriteGuard& operator=(WriteGuard&&) noexcept = default;

  [[nodiscard]] const vcs::ChangeId& change_id() const noexcept { return change_id_; }

  // The last operation of the change the caller's view holds: the next
  // operation is sent against it (the service applies it only when no
  // other operation came since), and its snapshot against the operation
  // itself. Without a base the client's watermark stands in. The guard
  // moves its base to each operation it has applied.
  void base_on(std::uint64_t last_op_id, std::optional<LocalLanding> landing = std::nullopt) noexcept {
    based_on_ = last_op_id;
    landing_ = std::move(landing);
  }
  [[nodiscard]] std::optional<std::uint64_t> based_on() const noexcept { return based_on_; }
  // The last operation this guard had the service apply, if any: the
  // service holds it whatever failed after.
  [[nodiscard]] std::optional<std::uint64_t> applied_op_id() const noexcept { return applied_op_id_; }
  // As WriteHandle::state.
  [[nodiscard]] const RepoState* state() const noexcept { return inner_.guard ? &**inner_.guard : nullptr; }
  [[nodiscard]] const std::shared_ptr<sdk::VcsClient>& client() const noexcept { return inner_.client; }

  // Mode 100755 when `executable`, else 100644 (the octal digits sent as a
  // decimal number). With PublishAttempts::One the operation is sent once,
  // never retried by the client (its caller retries on its own schedule and
  // does not hold the change write lock for the client's whole budget).
  [[nodiscard]] platform::Task<Result<SnapshotTreeUpdate, DataError>> create_file(
      std::string path, vcs::Bytes content, bool executable, PublishAttempts attempts = PublishAttempts::Retried);
  [[nodiscard]] platform::Task<Result<SnapshotTreeUpdate, DataError>> modify_file(
      std::string path, vcs::Bytes content, PublishAttempts attempts = PublishAttempts::Retried);
  // Never recursive, for files and directories alike.
  [[nodiscard]] platform::Task<Result<SnapshotTreeUpdate, DataError>> delete_path(std::string path);
  [[nodiscard]] platform::Task<Result<SnapshotTreeUpdate, DataError>> move_path(std::string from_path,
                                                                                std::string to_path);
  [[nodiscard]] platform::Task<Result<SnapshotTreeUpdate, DataError>> set_symlink(std::string path,
                                                                                  std::string target);
  [[nodiscard]] platform::Task<Result<SnapshotTreeUpdate, DataError>> set_mode(std::string path, bool executable);

  // Snapshots the change into a new commit (against `expected_last_op_id`,
  // else the guard's base, else the client's watermark) and advances
  // RepoState under a brief write lock: the commit becomes the reply's, the
  // evolog id the larger of the two (a snapshot never moves it back).
  // Under `retry` when given, else the client's policy.
  [[nodiscard]] platform::Task<Result<SnapshotTreeUpdate, DataError>> snapshot_and_advance(
      std::optional<std::uint64_t> expected_last_op_id = std::nullopt,
      std::optional<sdk::RetryConfig> retry = std::nullopt);

  // A snapshot taking the change as it stands, operations of others
  // included: to present operations no presented commit holds (ours whose
  // own snapshot failed, others' whose writer never snapshotted). Reads
  // the change's last operation id (GetChange) unless `last_op_id` gives
  // it, and snapshots against it (under `retry` when given, else the
  // client's policy); a refusal that states a later last operation (more
  // arrived meanwhile) is tried again against it at once, at most
  // `kStaleSnapshotRetries` times. Nothing else is tried again here and
  // nothing pauses: a caller that must have a commit tries again on its
  // own schedule, holding nothing meanwhile. RepoState advances as
  // snapshot_and_advance does; neither the watermark nor the guard's base
  // moves: what the commit adds of others is presented only by the
  // caller, and its operations run through `through_op_id`.
  struct SnapshotWithLaterOps {
    SnapshotTreeUpdate update;
    std::uint64_t through_op_id = 0;
  };
  static constexpr int kStaleSnapshotRetries = 1;
  [[nodiscard]] platform::Task<Result<SnapshotWithLaterOps, DataError>> snapshot_with_later_ops(
      std::optional<std::uint64_t> last_op_id = std::nullopt, std::optional<sdk::RetryConfig> retry = std::nullopt);

 private:
  friend class WriteHandle;
  WriteGuard(WriteHandleInner inner, vcs::ChangeId change_id) noexcept
      : inner_(std::move(inner)), change_id_(change_id) {}

  // Internal `message` at `loc` when the read was already given up.
  [[nodiscard]] Result<void, DataError> holds_read(const char* message,
                                                   platform::SourceLoc loc = platform::SourceLoc::current()) const;
  // One change operation: checks the read, sends through `send` (the
  // client and the change id in, the client's ApplyOps result out), puts a
  // failure in the context `op` on `resource`, else snapshots.
  // `edit` applies the operation to a TreeEdit (for LocalLanding), whose
  // listings `paths` need.
  template <class Send, class Edit>
  platform::Task<Result<SnapshotTreeUpdate, DataError>> apply_one(std::string_view op, std::string resource,
                                                                   std::vector<std::string> paths, Send send,
                                                                   Edit edit);
  // The trees the operation through `through` made of the landing's, held
  // by its source: a local SnapshotTreeUpdate; the landing then presents
  // them. `edit` as for apply_one.
  template <class Edit>
  platform::Task<Result<SnapshotTreeUpdate, DataError>> land_here(std::vector<std::string> paths, Edit& edit,
                                                                   std::uint64_t through);

  WriteHandleInner inner_;
  vcs::ChangeId change_id_{};
  std::optional<std::uint64_t> based_on_;
  std::optional<std::uint64_t> applied_op_id_;
  std::optional<LocalLanding> landing_;
};

// Whether `error` is the service refusing a write because its change moved
// on: ABORTED with "expected_last_op_id does not match current change
// state". See WriteGuard for what the service then holds.
[[nodiscard]] bool is_stale_write(const DataError& error) noexcept;

// Whether `error` refuses a change operation for good: the service calls it
// invalid (INVALID_ARGUMENT or OUT_OF_RANGE: a path or content it will
// never take, whatever its state), the content is larger than the client's
// own apply-ops limits let it send, or gRPC refuses the message as larger
// than a side takes (RESOURCE_EXHAUSTED "... message larger than max").
// Sending the same operation again cannot succeed. Any other
// RESOURCE_EXHAUSTED is a quota or rate limit that passes. A refused
// snapshot is not one: the operation was accepted.
[[nodiscard]] bool is_refused_write(const DataError& error) noexcept;

// Whether `error` is a failed snapshot call (context "snapshot"): after a
// change operation it means the operation itself was accepted.
[[nodiscard]] bool is_snapshot_error(const DataError& error) noexcept;

// The change's last operation as the service's stale-write refusal
// states it ("... (expected E, current C)"), when it does.
[[nodiscard]] std::optional<std::uint64_t> stale_write_current_op_id(const DataError& error);

// Whether a change operation that failed with `error` may have been applied
// all the same (its answer lost or late: sdk::VcsError::may_have_applied),
// and whether its answer may still be on its way (the deadline passed, or
// the call was cut short, while the service may still be serving it).
[[nodiscard]] bool may_have_applied(const DataError& error) noexcept;
[[nodiscard]] bool answer_may_be_late(const DataError& error) noexcept;

}  // namespace nolu::core
