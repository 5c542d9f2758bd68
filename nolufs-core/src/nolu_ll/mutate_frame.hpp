#pragma once
// MutationFrame: what every namespace and attribute mutation of the layer
// holds while it runs, and the steps they share (layer sources only).
//
// A mutation makes one frame on its own task and walks it through:
//   1. enter_child (a name in a directory) or enter_repo (an inode located
//      by the caller): the checks on the directory, the repository's write
//      fence, its publication and a stable generation;
//   2. classify (whether the ignore rules match the target) and
//      ensure_writable (tracked targets only);
//   3. the publication check, in one of its two forms:
//      lock_refusing  takes `state` and answers Stale at once when a
//                     transition runs, began or ended since the generation
//                     was read, or a directory checked is gone or detached;
//      lock_waiting   takes the change write lock then `state`, and while a
//                     transition runs gives both up, waits for its end and
//                     tries again; then the same checks;
//      (take_writer takes the change write lock alone, for mutations that
//      hold it before lock_refusing);
//   4. the body, under what it holds; a change operation the service
//      refused goes to recover, which releases `state` and the change write
//      lock before the stale-write recovery runs (the fence stays held);
//   5. release, or the frame's end: `state`, the change write lock, the
//      publication, the fence, in that order.
//
// Lock order (docs/inode_layer.md): fence, change write lock, `state`, an
// incarnation lock, shard locks. A frame is used by one task at a time;
// the layer must outlive it. Neither copied nor moved: the guards it holds
// are released only by release(), written out in their order.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "nolu/platform/log.hpp"
#include "nolu/platform/result.hpp"
#include "nolu/platform/sync.hpp"
#include "nolu/platform/task.hpp"
#include "nolu_data/write_handle/write_handle.hpp"
#include "nolu_ll/error.hpp"
#include "nolu_ll/handles.hpp"
#include "nolu_ll/log_targets.hpp"
#include "nolu_ll/nolu_ll_internal.hpp"
#include "nolu_ll/publication.hpp"

namespace nolu::core {

class MutationFrame {
 public:
  explicit MutationFrame(NoluLL& ll) noexcept : ll_(&ll) {}
  MutationFrame(const MutationFrame&) = delete;
  MutationFrame& operator=(const MutationFrame&) = delete;
  ~MutationFrame() { release(); }

  // ---- entering -------------------------------------------------------------

  // For `name` in the directory `parent`, in this order: NamespaceBusy for
  // a name the layout or a structural inode owns; OutsideRepoInterior for
  // the root (1) and an organisation directory, NotRepoInterior for a pure
  // layout directory; Stale (parent) for a detached parent, NotDirectory
  // (parent) for one that is no directory; the errors of
  // resolve_repo_location; then enter_repo with the parent as the inode
  // Stale names. The child's path is the name alone at the repository's
  // root, else the parent's path, "/" and the name.
  [[nodiscard]] platform::Task<Result<void, LLError>> enter_child(Ino parent, std::string name);
  // The repository's write fence (waited for), its publication and a
  // generation read while no transition ran. `stale_addr` is the inode a
  // Stale of the publication check names. No directory or name is set.
  [[nodiscard]] platform::Task<void> enter_repo(std::string org, std::string repo, Ino stale_addr);

  // ---- what the target is -----------------------------------------------------

  // Whether the ignore rules match the child's path, once the ignore files
  // of the parent and of every ancestor are loaded (a failed listing is
  // `Data`). `parent` is the directory given to enter_child.
  [[nodiscard]] platform::Task<Result<bool, LLError>> classify(const ActiveInodeAddr& parent, bool is_dir);
  // The presentation of `ino` (the parent by default) refuses writes:
  // `Data` "repo is read-only".
  [[nodiscard]] Result<void, LLError> ensure_writable() const;
  [[nodiscard]] Result<void, LLError> ensure_writable(Ino ino) const;
  // Whether the tree the parent presents (through effective_dir_backing)
  // lists the name; false when the parent presents no tree. Errors: the
  // internal "itable lookup failed on active inode" for a parent without
  // entry, effective_dir_backing's, `Data` for a failed listing.
  [[nodiscard]] platform::Task<Result<bool, LLError>> parent_tree_lists_name() const;

  // ---- the publication check ----------------------------------------------------

  // The change write lock (NoluData::writeable, WriteHandle::lock_write;
  // their DataError as `Data`), for mutations that hold it before
  // lock_refusing. Nothing else may be held yet but the fence.
  [[nodiscard]] platform::Task<Result<void, LLError>> take_writer();
  // Refusing form: takes `state`; Stale (stale_addr) and `state` given back
  // when a transition runs or the generation moved, or when one of
  // `directories` has no entry or is detached. The parent alone by default
  // (none after enter_repo).
  [[nodiscard]] platform::Task<Result<void, LLError>> lock_refusing();
  [[nodiscard]] platform::Task<Result<void, LLError>> lock_refusing(std::span<const Ino> directories);
  // Waiting form: waits for stability, takes the change write lock, then
  // `state`; while a transition runs gives both up and starts again (no
  // bound). Then Stale (stale_addr), everything given back, when the
  // parent has no entry, is detached, or the generation moved.
  [[nodiscard]] platform::Task<Result<void, LLError>> lock_waiting();

  // ---- recovery and release -----------------------------------------------------

  // After a change operation failed with `error`: gives back `state` and
  // the change write lock, then answers what
  // refresh_after_stale_write_error gives (StaleWrite after a refreshed
  // op-stale refusal, OutcomeUnknown when it may have landed all the same,
  // else `Data`). The fence stays held.
  [[nodiscard]] platform::Task<LLError> recover(DataError error);
  // The service took the operation and its snapshot, all recorded here:
  // the presentation holds the snapshot's commit, and the operation bound
  // moves to it. Under `state`.
  void landed(const SnapshotTreeUpdate& update);
  // As recover, for a mutation whose outcome is the operation's: when only
  // the snapshot failed, the service holds the operation and the mutation
  // happened: success, once the presentation was brought up to the change
  // as the service holds it (realtime::settle_presentation; in the
  // background when that fails). `state` and the change write lock are
  // given back either way (the fence stays held).
  [[nodiscard]] platform::Task<Result<void, LLError>> settle(DataError error);
  // The service took the operation and its snapshot made `made`, but
  // recording it here failed with `error`: the mutation happened all the
  // same, and that commit is presented (realtime::present_snapshot).
  // Success.
  [[nodiscard]] platform::Task<Result<void, LLError>> landed_unrecorded(SnapshotTreeUpdate made, LLError error);
  // Our operation landed but the presentation lacks it: marked missing
  // under `state`; then, with every lock but the fence let go, the commit
  // our snapshot made is presented, or without one the change as the
  // service holds it (in the background when that fails).
  [[nodiscard]] platform::Task<void> settle_landed(std::optional<SnapshotTreeUpdate> made = std::nullopt);
  // Across the one service call of the change operation, with nothing of
  // the presentation changed or half changed since `state` was taken:
  // `state` is lent to lookups (RepoPathPublication::lend_state), so a
  // lookup or status of any path never waits for the call; every other
  // taker waits for the loan's end. `state` must be held.
  [[nodiscard]] StateLoan lend_state();
  // `state` back (behind the lookups queued for it), the loan ended.
  [[nodiscard]] platform::Task<void> reclaim_state(StateLoan loan);
  void release_state() noexcept;
  void release_writer() noexcept;
  // Everything still held, in this order: `state`, the change write lock,
  // the publication, the fence. Safe to call twice.
  void release() noexcept;

  // ---- what the frame found -------------------------------------------------------

  [[nodiscard]] NoluLL& ll() const noexcept { return *ll_; }
  [[nodiscard]] Ino parent() const noexcept { return parent_; }
  [[nodiscard]] const std::string& name() const noexcept { return name_; }
  [[nodiscard]] const std::string& org() const noexcept { return org_; }
  [[nodiscard]] const std::string& repo() const noexcept { return repo_; }
  // The parent's repository path ("" at the repository's root).
  [[nodiscard]] const std::string& parent_path() const noexcept { return parent_path_; }
  // The child's repository path.
  [[nodiscard]] const std::string& path() const noexcept { return path_; }
  [[nodiscard]] std::uint64_t generation() const noexcept { return generation_; }
  [[nodiscard]] const std::shared_ptr<RepoPathPublication>& publication() const noexcept { return publication_; }
  [[nodiscard]] bool holds_state() const noexcept { return state_.has_value(); }
  // The change write lock's guard; null when not held.
  [[nodiscard]] WriteGuard* writer() noexcept { return writer_ ? &*writer_ : nullptr; }
  // Stale for the inode the frame names.
  [[nodiscard]] LLError stale() const { return LLError::Stale{stale_addr_}; }

 private:
  // Whether `ino` has an entry that is not detached.
  [[nodiscard]] bool live(Ino ino) const;

  NoluLL* ll_;
  Ino parent_ = 0;
  Ino stale_addr_ = 0;
  std::string name_;
  std::string org_;
  std::string repo_;
  std::string parent_path_;
  std::string path_;
  std::uint64_t generation_ = 0;
  // The operation bound the change writer was based on under `state`.
  std::uint64_t based_on_ = 0;
  // Released by release() in the reverse of this order.
  std::optional<RepoWriteFenceGuard> fence_;
  std::shared_ptr<RepoPathPublication> publication_;
  std::optional<WriteGuard> writer_;
  std::optional<platform::MutexGuard> state_;
};

// Runs `body` inside the debug span `name` (target
// nolufs_core::nolu_ll::mutate) whose fields `fields()` builds, only when
// that level is enabled; an error is logged there once (debug, `error`,
// its debug form) and returned unchanged.
template <class T, class Fields>
[[nodiscard]] platform::Task<Result<T, LLError>> traced_mutation(std::string_view name, Fields fields,
                                                                 platform::Task<Result<T, LLError>> body) {
  std::optional<log::Span> span;
  if (log::enabled(log::Level::Debug)) span.emplace(log::Level::Debug, kLLMutateTarget, std::string(name), fields());
  Result<T, LLError> result = co_await std::move(body);
  if (!result) NOLU_DEBUG(kLLMutateTarget, "mutation failed", log::field("error", result.error().debug_string()));
  co_return result;
}

}  // namespace nolu::core
