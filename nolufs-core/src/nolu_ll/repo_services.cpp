// The layer's realtime, reset and conflict services (see repo_services.hpp),
// and the layer's forwarding of those calls, with the mount-currency test
// built on them.
#include "nolu_ll/repo_services.hpp"

#include <utility>

#include "nolu/platform/log.hpp"
#include "nolu_data/write_handle/write_handle.hpp"
#include "nolu_ll/inner.hpp"
#include "nolu_ll/log_targets.hpp"
#include "nolu_ll/nolu_ll_internal.hpp"
#include "nolu_ll/overlay.hpp"
#include "nolu_ll/realtime.hpp"
#include "nolu_ll/reset.hpp"

namespace nolu::core {
namespace {

// Turns the weak reference into a layer handle that owns the layer, so that it cannot be destroyed
// between the check and its use. A pointer that was never attached locks to null just as an
// expired one does, so callers see one case, nullopt, for both.
std::optional<NoluLL> attached_layer(const std::weak_ptr<NoluLLInner>& layer) {
  std::shared_ptr<NoluLLInner> strong = layer.lock();
  if (!strong) return std::nullopt;
  return NoluLL(std::move(strong));
}

LLError layer_gone(platform::SourceLoc loc = platform::SourceLoc::current()) {
  return LLError::internal("inode layer is gone", loc);
}

}  // namespace

// An operation on a path (a modification, removal, move or mode) the
// service refused because the path holds nothing any more: another writer
// removed or moved it first (the service may answer the path before the
// bound), or the presentation shows a directory the service never held (a
// directory holds nothing at the service once its last entry went). Either
// way what is presented is not what the service holds: the same overtaken
// change, answered once the presentation is settled.
bool operation_on_a_vanished_path(const DataError& error) noexcept {
  // Narrows step by step, and every mismatch answers false: the error must come from the SDK, its
  // source must be a vcs error, and that must carry a status. The pointers are tested before use
  // because each of these can be absent.
  const auto* sdk_error = error.get<DataError::Sdk>();
  if (sdk_error == nullptr || sdk_error->source.vcs() == nullptr) return false;
  const std::string_view op = sdk_error->context.op;
  // The operation is recognised by the text in the error's context. NOT_FOUND from any other
  // operation, a read for instance, does not count as an overtaken change. A new path-changing
  // operation has to be listed here to be treated like these four, and renaming one where the
  // context is filled in breaks the match without a compile error.
  if (op != "modify_file" && op != "delete_path" && op != "move_path" && op != "set_mode") return false;
  const sdk::Status* status = sdk_error->source.vcs()->status();
  return status != nullptr && status->code == sdk::StatusCode::NOT_FOUND;
}

// Either test is enough. The first recognises the refusal as stale, the second a path that went
// away, which the service may report instead of staleness.
bool overtakes_write(const DataError& error) noexcept {
  return is_stale_write(error) || operation_on_a_vanished_path(error);
}

// ---- DefaultRepoServices -------------------------------------------------------------

platform::Task<bool> DefaultRepoServices::realtime_watcher_is_healthy(std::string org, std::string repo) {
  // The strong reference taken here keeps the layer alive while the awaited work is suspended.
  // With no layer there is no error to give through a bool, so the answer is unhealthy.
  std::optional<NoluLL> ll = attached_layer(layer_);
  if (!ll) co_return false;
  co_return co_await realtime::watcher_is_healthy(std::move(*ll), std::move(org), std::move(repo));
}

// The data argument is ignored, here and in the two start methods below: the realtime code gets
// the layer itself and works from that. A missing layer therefore fails the call before any work
// starts.
platform::Task<Result<void, LLError>> DefaultRepoServices::ensure_repo_state_default(NoluData&,
                                                                                      std::optional<vcs::Rev> revision,
                                                                                      std::string org,
                                                                                      std::string repo) {
  std::optional<NoluLL> ll = attached_layer(layer_);
  if (!ll) co_return make_unexpected(layer_gone());
  co_return co_await realtime::ensure_repo_state_default(std::move(*ll), std::move(revision), std::move(org),
                                                         std::move(repo));
}

platform::Task<Result<void, LLError>> DefaultRepoServices::start_realtime_watchers(NoluData&, std::string org,
                                                                                    std::string repo) {
  std::optional<NoluLL> ll = attached_layer(layer_);
  if (!ll) co_return make_unexpected(layer_gone());
  co_return co_await realtime::start_watchers(std::move(*ll), std::move(org), std::move(repo));
}

platform::Task<Result<void, LLError>> DefaultRepoServices::start_realtime_watchers_without_refresh(
    NoluData&, std::string org, std::string repo) {
  std::optional<NoluLL> ll = attached_layer(layer_);
  if (!ll) co_return make_unexpected(layer_gone());
  co_return co_await realtime::start_watchers_without_refresh(std::move(*ll), std::move(org), std::move(repo));
}

// Works on the layer it is given and not on layer_, so this call does not depend on attach.
platform::Task<void> DefaultRepoServices::reset_recreated_repo_presentations(NoluLL& ll, std::string org,
                                                                              std::string repo, std::string live_id,
                                                                              vcs::TreeOid root_tree) {
  co_await presentation_reset::reset_recreated_repo_presentations(ll, std::move(org), std::move(repo),
                                                                  std::move(live_id), root_tree);
}

// Needs only the components passed in, so it runs without the attached layer, as do the upgrade
// and the overlay adoption below.
platform::Task<Result<platform::SharedBytes, LLError>> DefaultRepoServices::fetch_materialized_conflict(
    NoluData& data, InodeStore& inodes, PathPublications& publications, FileWalKey key, PathConflictOids terms) {
  co_return co_await overlay::fetch_materialized_conflict(data, inodes, publications, key, std::move(terms));
}

platform::Task<Result<void, LLError>> DefaultRepoServices::upgrade_conflict_backing(NoluData& data, InodeStore& inodes,
                                                                                   PathPublications& publications,
                                                                                   Ino ino) {
  co_return co_await overlay::upgrade_conflict_backing(data, inodes, publications, ino);
}

// Finds the heap file by path: the inode's repository location gives the parent directory and the
// name, the heap resolves the directory, and its child becomes the overlay. Any step that finds
// nothing answers nullopt and leaves the inode as it was.
platform::Task<std::optional<ActiveEphemeralId>> DefaultRepoServices::adopt_shared_overlay(InodeStore& inodes,
                                                                                        EphemeralHeap& ephemeral,
                                                                                        Ino ino) {
  auto location = inodes.repo_location_with_root(ino);
  // An empty path is the repository root, which has no parent directory to look in and is no file.
  if (!location || location->path.empty()) co_return std::nullopt;
  // For "src/lib/a.c" the directory looked up is "src/lib" and the child is "a.c".
  const auto [parent_path, name] = parent_path_and_name(location->path);
  const ActiveEphemeralId dir = ephemeral.resolve_path(location->org, location->repo, parent_path);
  if (!dir) co_return std::nullopt;
  std::optional<EphemeralEntry> child = EphemeralHeap::find_child(dir, name);
  // A heap entry of another kind under the same name, such as a directory, cannot serve as a
  // file's overlay.
  if (!child || child->kind != EphemeralKind::File) co_return std::nullopt;
  // The replaced backing holds no heap node, so releasing it under the
  // shard lock touches nothing else.
  inodes.itable.modify(ino, [&](InoEntry& entry) {
    // Tested inside modify because the backing may have changed since the path was looked up. An
    // overlay already recorded is kept, and other kinds of backing are not touched.
    if (entry.backing.kind() != Backing::Kind::StoredWithOverlay || entry.backing.overlay() != nullptr) return;
    // The stored oid is carried over, so the inode still knows the blob beneath the overlay.
    entry.backing = Backing::stored_with_overlay(*entry.backing.stored_oid(), child->node);
    // Changed together with the backing, so that the size matches the heap file and not the stored
    // blob it covers.
    entry.attrs.size = child->size;
  });
  // The node is moved out only here, after the lambda above has used it. It is returned even when
  // the entry was left unchanged.
  co_return std::move(child->node);
}

// The other methods that need the attached layer replace the result when it is gone; this one
// hands back the caller's own error, wrapped, so the reason the operation failed is not lost.
platform::Task<LLError> DefaultRepoServices::refresh_after_stale_write_error(NoluData&, std::string org,
                                                                          std::string repo, DataError error,
                                                                          std::uint64_t based_on) {
  std::optional<NoluLL> ll = attached_layer(layer_);
  if (!ll) co_return LLError(std::move(error));
  co_return co_await realtime::answer_failed_operation(std::move(*ll), std::move(org), std::move(repo),
                                                       std::move(error), based_on);
}

// ---- the layer's side ----------------------------------------------------------------

const std::shared_ptr<RepoServices>& services(const NoluLL& ll) noexcept { return layer_state(ll).services; }

// Looks the repository up by a plain scan of the configuration. None is the answer both for an
// organisation that is not configured and for a repository its organisation does not list.
std::optional<vcs::Rev> configured_revision(const NoluLL& ll, std::string_view org, std::string_view repo) {
  for (const OrgConfig& configured : layer_state(ll).config.orgs) {
    if (configured.name != org) continue;
    for (const RepoOptions& options : configured.repos) {
      if (options.name == repo) return options.rev;
    }
    // The first entry with the organisation's name decides. If it lists only "web", asking for
    // "api" ends here, and later entries are not searched.
    return std::nullopt;
  }
  return std::nullopt;
}

platform::Task<bool> realtime_watcher_is_healthy(const NoluLL& ll, std::string org, std::string repo) {
  co_return co_await layer_state(ll).services->realtime_watcher_is_healthy(std::move(org), std::move(repo));
}

// Tells whether a mount can go on being used as it was realized. The tests on loaded state come
// first and the awaited watcher check last, so a mount already known to be out of date is answered
// without waiting. The mount is taken as a shared pointer by value, which keeps it valid across
// the suspension.
platform::Task<bool> repo_mount_state_is_current(const NoluLL& ll, std::shared_ptr<const RepoMountInfo> mount) {
  NoluLLInner& inner = layer_state(ll);
  // Without the organisation there is no state to be stale against.
  if (!inner.data->has_org_sync(mount->org)) co_return true;
  // The organisation is known but the repository's state is not loaded, so the mount has nothing
  // behind it.
  if (!inner.data->has_repo_state(mount->org, mount->repo)) co_return false;
  // Realized under an identity the repository no longer has (deleted on
  // the service and opened again since under a new one): realized again.
  if (mount->identity) {
    // A mount realized without an identity skips this test, as there is nothing to compare. When
    // the mount has one and no current id is known, that counts as a mismatch.
    const std::optional<std::string> id = inner.data->keys().repository_id(mount->org, mount->repo);
    if (!id || *id != *mount->identity) co_return false;
  }
  // Loaded state alone is not enough: with its watchers missing or ended, the repository would no
  // longer follow changes at the service. The names are copied because the mount is shared and
  // const.
  co_return co_await realtime_watcher_is_healthy(ll, mount->org, mount->repo);
}

// Goes straight to the realtime code and not through the services, so it acts on this layer
// whichever RepoServices is installed.
void NoluLL::stop_realtime_watchers() { realtime::stop_all(*inner_); }

platform::BroadcastReceiver<WatchEvent> NoluLL::subscribe_watch_events() const { return inner_->events.subscribe(); }

platform::Task<Result<void, LLError>> ensure_repo_state_default(NoluLL& ll, std::string org, std::string repo) {
  NoluLLInner& inner = layer_state(ll);
  co_return co_await inner.services->ensure_repo_state_default(*inner.data, configured_revision(ll, org, repo),
                                                              std::move(org), std::move(repo));
}

platform::Task<Result<void, LLError>> start_realtime_watchers(NoluLL& ll, std::string org, std::string repo) {
  NoluLLInner& inner = layer_state(ll);
  co_return co_await inner.services->start_realtime_watchers(*inner.data, std::move(org), std::move(repo));
}

platform::Task<Result<void, LLError>> start_realtime_watchers_without_refresh(NoluLL& ll, std::string org,
                                                                              std::string repo) {
  NoluLLInner& inner = layer_state(ll);
  co_return co_await inner.services->start_realtime_watchers_without_refresh(*inner.data, std::move(org),
                                                                             std::move(repo));
}

// Exactly one of the two starts runs, and its result is passed on unchanged. Choosing refresh
// means the active change is brought up to date before the watchers go in.
platform::Task<Result<void, LLError>> start_watchers_after_open(NoluLL& ll, std::string org, std::string repo,
                                                               bool refresh) {
  if (refresh) co_return co_await start_realtime_watchers(ll, std::move(org), std::move(repo));
  co_return co_await start_realtime_watchers_without_refresh(ll, std::move(org), std::move(repo));
}

platform::Task<void> reset_recreated_repo_presentations(NoluLL& ll, std::string org, std::string repo,
                                                        std::string live_id, vcs::TreeOid root_tree) {
  co_await layer_state(ll).services->reset_recreated_repo_presentations(ll, std::move(org), std::move(repo),
                                                                        std::move(live_id), root_tree);
}

platform::Task<Result<platform::SharedBytes, LLError>> fetch_materialized_conflict(NoluLL& ll, FileWalKey key,
                                                                                   PathConflictOids terms) {
  NoluLLInner& inner = layer_state(ll);
  co_return co_await inner.services->fetch_materialized_conflict(*inner.data, inner.inodes, inner.publications,
                                                                 key, std::move(terms));
}

platform::Task<Result<void, LLError>> upgrade_conflict_backing(NoluLL& ll, Ino ino) {
  NoluLLInner& inner = layer_state(ll);
  co_return co_await inner.services->upgrade_conflict_backing(*inner.data, inner.inodes, inner.publications,
                                                              ino);
}

// Hands over the layer's own inode store and heap, so the node adopted is one that other users of
// the same heap path share.
platform::Task<std::optional<ActiveEphemeralId>> adopt_shared_overlay(NoluLL& ll, Ino ino) {
  NoluLLInner& inner = layer_state(ll);
  co_return co_await inner.services->adopt_shared_overlay(inner.inodes, inner.ephemeral, ino);
}

// The result is an error even when the refresh succeeds: refreshing settles the presentation but
// does not repeat the failed operation. Callers must report what comes back and not take it as
// success. based_on has to be the bound the failed operation was sent with, not one read
// afterwards.
platform::Task<LLError> refresh_after_stale_write_error(NoluLL& ll, std::string org, std::string repo,
                                                        DataError error, std::uint64_t based_on) {
  NoluLLInner& inner = layer_state(ll);
  co_return co_await inner.services->refresh_after_stale_write_error(*inner.data, std::move(org), std::move(repo),
                                                                     std::move(error), based_on);
}

}  // namespace nolu::core
