// Removing names: unlink and rmdir, each inside the mutation frame
// (mutate_frame.hpp). Where the entry lives decides the route: a name the
// parent's tree lists is deleted on the service (one operation, one
// snapshot), anything else only where it lives locally.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "nolu/platform/log.hpp"
#include "nolu_ll/inner.hpp"
#include "nolu_ll/mutate_frame.hpp"
#include "nolu_ll/nolu_ll_internal.hpp"

namespace nolu::core {

namespace {

std::vector<log::Field> name_and_parent(const std::string& name, Ino parent) {
  return {log::field("name", name), log::field("parent_ino", parent)};
}

// Whether the service refused a non-recursive delete of a directory for
// holding entries (FAILED_PRECONDITION on the operation itself).
bool refuses_a_full_directory(const DataError& error) {
  const auto* sdk_error = error.get<DataError::Sdk>();
  if (sdk_error == nullptr || sdk_error->context.op != "delete_path" || sdk_error->source.vcs() == nullptr) {
    return false;
  }
  const sdk::Status* status = sdk_error->source.vcs()->status();
  return status != nullptr && status->code == sdk::StatusCode::FAILED_PRECONDITION;
}

// Unlinks the name from its parent's local directory, if both exist.
// Returns whether a node was removed.
bool remove_local_child(NoluLL& ll, const MutationFrame& frame) {
  const ActiveEphemeralId dir = ephemeral(ll).resolve_path(frame.org(), frame.repo(), frame.parent_path());
  if (!dir || !EphemeralHeap::find_child(dir, frame.name())) return false;
  (void)EphemeralHeap::remove_child(dir, frame.name());
  return true;
}

// unlink's local route, under `state`: the name's local node goes (a
// directory with its children), then the inode the name index held. A
// name neither holds is PathNotFound when `missing_fails`.
platform::Task<Result<void, LLError>> unlink_local(NoluLL& ll, const MutationFrame& frame, bool missing_fails) {
  const std::optional<Ino> child = names(ll).get(frame.parent(), frame.name());
  const bool removed = remove_local_child(ll, frame);
  if (!removed && !child && missing_fails) {
    co_return make_unexpected(LLError::PathNotFound{frame.parent(), frame.name()});
  }
  co_await detach_unlinked_inode(ll, frame.parent(), frame.name(), child);
  touch_mtime(ll, frame.parent());
  co_return Result<void, LLError>{};
}

platform::Task<Result<void, LLError>> unlink_body(NoluLL& ll, const ActiveInodeAddr& parent, std::string name) {
  MutationFrame frame(ll);
  NOLU_CO_AWAIT_TRY_VOID(frame.enter_child(parent.addr(), std::move(name)));
  NOLU_CO_AWAIT_TRY(const bool ignored, frame.classify(parent, false));
  if (ignored) {
    // An ignored name stays local unless the tree holds it (a committed
    // ignored file): then only deleting it on the service removes it.
    NOLU_CO_AWAIT_TRY_VOID(frame.lock_refusing());
    NOLU_CO_AWAIT_TRY(const bool listed, frame.parent_tree_lists_name());
    if (!listed) co_return co_await unlink_local(ll, frame, false);
    frame.release_state();
  }

  NOLU_CO_TRY_VOID(frame.ensure_writable());
  NOLU_CO_AWAIT_TRY_VOID(frame.lock_waiting());
  // Decided under the writer and `state`: a flush may have published the
  // name since (a created file), and nothing changes the tree now.
  NOLU_CO_AWAIT_TRY(const bool listed, frame.parent_tree_lists_name());
  if (!listed) co_return co_await unlink_local(ll, frame, !ignored);

  StateLoan loan = frame.lend_state();
  auto update = co_await frame.writer()->delete_path(frame.path());
  co_await frame.reclaim_state(std::move(loan));
  // Read now: a lookup during the loan may have loaded the name.
  const std::optional<Ino> child = names(ll).get(frame.parent(), frame.name());
  if (!update) co_return co_await frame.settle(std::move(update).error());
  if (auto recorded = co_await update_path_oids_fenced(ll, frame.parent(), *update, std::nullopt); !recorded) {
    co_return co_await frame.landed_unrecorded(std::move(*update), std::move(recorded).error());
  }
  frame.landed(*update);
  // An overlay of an ignored file stands for nothing once the file is gone.
  (void)remove_local_child(ll, frame);
  co_await detach_unlinked_inode(ll, frame.parent(), frame.name(), child);
  touch_mtime(ll, frame.parent());
  co_return Result<void, LLError>{};
}

// rmdir's local route, under `state`: the child's local node goes, then
// the directory's inode (removed when nothing holds it, else detached).
platform::Task<Result<void, LLError>> rmdir_local(NoluLL& ll, const MutationFrame& frame) {
  const std::optional<Ino> child = names(ll).get(frame.parent(), frame.name());
  (void)remove_local_child(ll, frame);
  co_await detach_local_dir_state(ll, frame.parent(), frame.name(), child);
  touch_mtime(ll, frame.parent());
  co_return Result<void, LLError>{};
}

platform::Task<Result<void, LLError>> rmdir_body(NoluLL& ll, const ActiveInodeAddr& parent, std::string name) {
  MutationFrame frame(ll);
  NOLU_CO_AWAIT_TRY_VOID(frame.enter_child(parent.addr(), std::move(name)));
  NOLU_CO_AWAIT_TRY_VOID(frame.lock_refusing());
  EphemeralHeap& heap = ephemeral(ll);
  // Local children refuse on both routes (a node that is no directory lists
  // nothing).
  if (const ActiveEphemeralId node = heap.resolve_path(frame.org(), frame.repo(), frame.path());
      node && !EphemeralHeap::list_dir(node).empty()) {
    co_return make_unexpected(LLError::NotEmpty{frame.parent(), frame.name()});
  }
  const ActiveEphemeralId dir = heap.resolve_path(frame.org(), frame.repo(), frame.parent_path());
  if (std::optional<EphemeralEntry> local = dir ? EphemeralHeap::find_child(dir, frame.name()) : std::nullopt) {
    // An empty local directory mirroring one the tree still lists stands
    // for that directory: removing only the mirror would leave it listed.
    bool listed = false;
    if (EphemeralHeap::meta(local->node).kind == EphemeralKind::Dir) {
      NOLU_CO_AWAIT_TRY(listed, frame.parent_tree_lists_name());
    }
    if (!listed) co_return co_await rmdir_local(ll, frame);
  }
  frame.release_state();

  NOLU_CO_TRY_VOID(frame.ensure_writable());
  NOLU_CO_AWAIT_TRY(const bool listed, frame.parent_tree_lists_name());
  if (!listed) co_return make_unexpected(LLError::PathNotFound{frame.parent(), frame.name()});
  NOLU_CO_AWAIT_TRY_VOID(frame.lock_waiting());
  // Whether a directory that still holds entries may go is the service's
  // answer to a non-recursive delete: a refusal means it holds one this
  // presentation holds too (the delete was sent against an operation bound
  // that counts whatever made it), so it is not empty.
  StateLoan loan = frame.lend_state();
  auto update = co_await frame.writer()->delete_path(frame.path());
  co_await frame.reclaim_state(std::move(loan));
  if (!update && refuses_a_full_directory(update.error())) {
    co_return make_unexpected(LLError::NotEmpty{frame.parent(), frame.name()});
  }
  if (!update) co_return co_await frame.settle(std::move(update).error());
  if (auto recorded = co_await update_path_oids_fenced(ll, frame.parent(), *update, std::nullopt); !recorded) {
    co_return co_await frame.landed_unrecorded(std::move(*update), std::move(recorded).error());
  }
  frame.landed(*update);
  co_return co_await rmdir_local(ll, frame);
}

}  // namespace

platform::Task<Result<void, LLError>> NoluLL::unlink(const ActiveInodeAddr& parent, std::string name) {
  const Ino parent_ino = parent.addr();
  auto fields = [&name, parent_ino] { return name_and_parent(name, parent_ino); };
  co_return co_await traced_mutation<void>("unlink", fields, unlink_body(*this, parent, name));
}

platform::Task<Result<void, LLError>> NoluLL::rmdir(const ActiveInodeAddr& parent, std::string name) {
  const Ino parent_ino = parent.addr();
  auto fields = [&name, parent_ino] { return name_and_parent(name, parent_ino); };
  co_return co_await traced_mutation<void>("rmdir", fields, rmdir_body(*this, parent, name));
}

}  // namespace nolu::core
