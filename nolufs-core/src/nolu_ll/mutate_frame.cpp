// The mutation frame's steps (mutate_frame.hpp).
#include "nolu_ll/mutate_frame.hpp"

#include <string>
#include <utility>

#include "nolu/platform/log.hpp"
#include "nolu_data/nolu_data.hpp"
#include "nolu_data/write_handle/write_handle.hpp"
#include "nolu_ll/inner.hpp"
#include "nolu_ll/realtime.hpp"

namespace nolu::core {

// The checks on the name and the lookup of the repo both run before any member is set, so a
// refused name leaves the frame empty and takes no fence. The parent is also passed on as the
// address that stale errors are reported against.
platform::Task<Result<void, LLError>> MutationFrame::enter_child(Ino parent, std::string name) {
  NoluLL& ll = *ll_;
  NOLU_CO_TRY_VOID(ll.check_mutable_child(parent, name));
  RepoLocation location = NOLU_CO_TRY(resolve_repo_location(ll, parent));

  parent_ = parent;
  name_ = std::move(name);
  parent_path_ = std::move(location.path);
  path_ = child_repo_path(parent_path_, name_);
  co_await enter_repo(std::move(location.org), std::move(location.repo), parent);
  co_return Result<void, LLError>{};
}

// The fence comes first, then the publication, then its generation. That generation is read once
// here and both locking steps compare against it, so a mutation whose paths moved in between ends
// as stale instead of acting on a path resolved earlier.
platform::Task<void> MutationFrame::enter_repo(std::string org, std::string repo, Ino stale_addr) {
  org_ = std::move(org);
  repo_ = std::move(repo);
  stale_addr_ = stale_addr;
  fence_.emplace(co_await lock_repo_write_fence(*ll_, org_, repo_));
  publication_ = repo_path_publication(*ll_, org_, repo_);
  generation_ = co_await stable_repo_path_generation(publication_);
}

platform::Task<Result<bool, LLError>> MutationFrame::classify(const ActiveInodeAddr& parent, bool is_dir) {
  NOLU_CO_AWAIT_TRY_VOID(ensure_parent_ignores(*ll_, org_, repo_, parent_path_, parent));
  co_return ll_->data()->is_ignored(org_, repo_, path_, is_dir);
}

Result<void, LLError> MutationFrame::ensure_writable() const { return ensure_writable(parent_); }

Result<void, LLError> MutationFrame::ensure_writable(Ino ino) const { return ensure_presentation_writable(*ll_, ino); }

// False means the parent has no tree or its tree lacks the name. A missing inode or a failed
// listing is an error instead, because callers take false as leave to treat the name as local or
// free.
platform::Task<Result<bool, LLError>> MutationFrame::parent_tree_lists_name() const {
  // The backing is copied out inside the read, so nothing points into the inode table across the
  // awaits below.
  std::optional<Backing> backing = inodes(*ll_).itable.read(
      parent_, [](const InoEntry* e) { return e != nullptr ? std::optional(e->backing) : std::nullopt; });
  if (!backing) co_return make_unexpected(LLError::missing_active_inode());
  NOLU_CO_AWAIT_TRY(const Backing effective, effective_dir_backing(*ll_, parent_, std::move(*backing)));
  const vcs::TreeOid* tree = effective.tree_id();
  if (tree == nullptr) co_return false;
  auto listed = co_await ll_->data()->list_tree_shared(org_, repo_, *tree);
  if (!listed) co_return make_unexpected(LLError(std::move(listed).error()));
  co_return (*listed)->find(name_).has_value();
}

// The writer is stored only once its lock is held; on any error `writer_` is left as it was.
platform::Task<Result<void, LLError>> MutationFrame::take_writer() {
  // An operation of ours the presentation lacks is presented first (a
  // reset, which the fence held here does not stop).
  NOLU_CO_AWAIT_TRY_VOID(realtime::make_presentation_ready(*ll_, org_, repo_));
  auto handle = co_await ll_->data()->writeable(org_, repo_);
  if (!handle) co_return make_unexpected(LLError(std::move(handle).error()));
  auto guard = co_await std::move(*handle).lock_write();
  if (!guard) co_return make_unexpected(LLError(std::move(guard).error()));
  writer_.emplace(std::move(*guard));
  co_return Result<void, LLError>{};
}

platform::Task<Result<void, LLError>> MutationFrame::lock_refusing() {
  // A parent of 0 stands for no directory, so only the generation is checked.
  if (parent_ == 0) co_return co_await lock_refusing(std::span<const Ino>{});
  const Ino parent[] = {parent_};
  co_return co_await lock_refusing(std::span<const Ino>(parent));
}

// Unlike lock_waiting, this never retries: a moved generation or a directory that is gone or
// detached fails at once as stale. On every error the local guard frees the lock and `state_`
// stays empty.
platform::Task<Result<void, LLError>> MutationFrame::lock_refusing(std::span<const Ino> directories) {
  platform::MutexGuard held = co_await publication_->lock_state();
  // Under `state` no transition can begin, so once these pass nothing the
  // checks read changes until it is released.
  bool current = !publication_->moved_since(generation_);
  for (const Ino dir : directories) current = current && live(dir);
  if (!current) co_return make_unexpected(stale());
  // A writer is present only when take_writer ran before, as for a tracked symlink; the local
  // routes come here without one.
  if (writer_) {
    NOLU_CO_TRY_VOID(
        base_writer_on_presentation(*publication_, held, *writer_, stale_addr_, local_tree_source(*ll_, org_, repo_)));
    // Kept apart from the writer because recover and settle_landed use it after the writer is
    // released. 0 stands for a writer bound to no operation.
    based_on_ = writer_->based_on().value_or(0);
  }
  state_.emplace(std::move(held));
  co_return Result<void, LLError>{};
}

// The writer is taken before `state`, and each turn that cannot go on gives up both, so the next
// turn starts again with neither held.
platform::Task<Result<void, LLError>> MutationFrame::lock_waiting() {
  while (true) {
    co_await wait_for_repo_path_stability(publication_);
    NOLU_CO_AWAIT_TRY_VOID(take_writer());
    platform::MutexGuard held = co_await publication_->lock_state();
    if (publication_->in_transition()) {
      // A transition began while the writer was awaited: let it run (its
      // data-layer step needs the state lock the writer holds).
      held.unlock();
      release_writer();
      continue;
    }
    // Waiting out a transition does not by itself let the call succeed: if it moved the paths
    // since `generation_` was read, the mutation still ends as stale here.
    if (publication_->moved_since(generation_) || (parent_ != 0 && !live(parent_))) {
      held.unlock();
      release_writer();
      co_return make_unexpected(stale());
    }
    if (Result<void, LLError> based = base_writer_on_presentation(*publication_, held, *writer_, stale_addr_,
                                                                  local_tree_source(*ll_, org_, repo_));
        !based) {
      held.unlock();
      release_writer();
      co_return make_unexpected(std::move(based).error());
    }
    based_on_ = writer_->based_on().value_or(0);
    state_.emplace(std::move(held));
    co_return Result<void, LLError>{};
  }
}

// Both locks go before the refresh is awaited, while the fence stays held. The error returned is
// the one the refresh makes of the original.
platform::Task<LLError> MutationFrame::recover(DataError error) {
  release_state();
  release_writer();
  co_return co_await refresh_after_stale_write_error(*ll_, org_, repo_, std::move(error), based_on_);
}

// Needs `state` held, so callers reclaim a loan first; without it nothing is presented.
void MutationFrame::landed(const SnapshotTreeUpdate& update) {
  if (!state_) return;
  publication_->ops(*state_).present(*state_, presented_by(update));
  // Shown through trees computed here: the commit holding the operation is
  // owed, and asked for in the background.
  if (update.local) realtime::schedule_settle(*ll_, org_, repo_, std::chrono::milliseconds(0));
}

// A snapshot error means the operation itself was taken, so the result is success and the caller
// skips its own local cleanup. Any other error goes through recover and is returned.
platform::Task<Result<void, LLError>> MutationFrame::settle(DataError error) {
  if (!is_snapshot_error(error)) co_return make_unexpected(co_await recover(std::move(error)));
  NOLU_DEBUG(kLLMutateTarget, "the service took the operation but not its snapshot", log::field("org", org_),
             log::field("repo", repo_), log::field("path", path_), log::field("error", error.to_string()));
  co_await settle_landed();
  co_return Result<void, LLError>{};
}

// Reports success despite the error, since the change already exists on the service and a failure
// would tell the caller it did not happen.
platform::Task<Result<void, LLError>> MutationFrame::landed_unrecorded(SnapshotTreeUpdate made, LLError error) {
  NOLU_WARN(kLLMutateTarget, "failed to record an operation the service took", log::field("org", org_),
            log::field("repo", repo_), log::field("path", path_), log::field("error", error.to_string()));
  co_await settle_landed(std::move(made));
  co_return Result<void, LLError>{};
}

platform::Task<void> MutationFrame::settle_landed(std::optional<SnapshotTreeUpdate> made) {
  // The presentation lacks our operation until a commit holding it is
  // presented: nothing is sent against it meanwhile, and that commit (the
  // one our snapshot made, else the change as the service holds it) is
  // presented, every lock but the fence let go.
  if (state_) publication_->ops(*state_).fall_behind(*state_, based_on_);
  release_state();
  release_writer();
  // Only an update that is not `local` can be presented directly; with none, or a local one, the
  // presentation is brought up to date from the service.
  if (made && !made->local) {
    co_await realtime::present_snapshot(*ll_, org_, repo_, std::move(*made));
    co_return;
  }
  if (Result<void, LLError> settled = co_await realtime::make_presentation_ready(*ll_, org_, repo_); !settled) {
    // The failure is not passed on, because the operation has landed; a background settle with no
    // delay tries again.
    NOLU_WARN(kLLMutateTarget, "failed to present the change after our operation", log::field("org", org_),
              log::field("repo", repo_), log::field("error", settled.error().to_string()));
    realtime::schedule_settle(*ll_, org_, repo_, std::chrono::milliseconds(0));
  }
}

// `state_` must be held on entry. The reset matters because a moved-from guard would leave the
// optional engaged, and landed and settle_landed test it to learn whether the lock is held.
StateLoan MutationFrame::lend_state() {
  platform::MutexGuard held = std::move(*state_);
  state_.reset();
  return RepoPathPublication::lend_state(publication_, std::move(held));
}

// Callers run this before looking at the outcome of the send, so success and failure paths both
// continue with `state` held.
platform::Task<void> MutationFrame::reclaim_state(StateLoan loan) { state_.emplace(co_await loan.reclaim()); }

void MutationFrame::release_state() noexcept { state_.reset(); }

void MutationFrame::release_writer() noexcept { writer_.reset(); }

// The reverse of the order of taking: the `state` guard goes before the publication it came from,
// and the fence last, once nothing else is held.
void MutationFrame::release() noexcept {
  release_state();
  release_writer();
  publication_.reset();
  fence_.reset();
}

bool MutationFrame::live(Ino ino) const {
  return inodes(*ll_).itable.read(ino, [](const InoEntry* e) { return e != nullptr && !e->detached; });
}

}  // namespace nolu::core
