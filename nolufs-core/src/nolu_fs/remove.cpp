// Removal by path. Each removal walks its parent afresh; no directory
// handle outlives one step, so a listing may be out of date by the time an
// entry goes: an entry gone by then counts as removed, and a step that
// meets any other change fails the whole call.
#include <string>
#include <utility>
#include <vector>

#include "nolu_fs/nolu_vfs.hpp"
#include "nolu_fs/to_its_end.hpp"

namespace nolu::core {

namespace {

std::string remove_child_path(const std::string& dir, const std::string& name) {
  return dir.ends_with('/') ? dir + name : dir + "/" + name;
}

// Whether two paths name the same place, component by component.
bool remove_same_place(std::string_view a, std::string_view b) {
  auto x = normalize_components(a);
  auto y = normalize_components(b);
  return x && y && *x == *y;
}

// Inside a recursive removal, an entry it found that is gone when its turn
// comes is removed: the service drops a directory with its last entry, so
// a directory emptied here is gone at the service, and from the
// presentation once any change resets it, before its own removal; another
// writer may have removed an entry meanwhile. Either way nothing is left
// at the path, which is what the call is for, and failing there would
// report as unchanged a tree this call has already removed entries of.
template <class T>
bool gone_already(const Result<T, VfsError>& step) {
  return !step && step.error().template is<VfsError::NotFound>();
}

}  // namespace

platform::Task<Result<void, VfsError>> NoluVfs::walk_again_after(LLError error, const std::string& path,
                                                                 std::uint32_t walks) {
  const bool detached = error.is<LLError::Stale>();
  if (!detached && !error.is<LLError::PathNotFound>()) co_return make_unexpected(VfsError(std::move(error)));
  if (!detached) {
    // The layer did not find the name its walk had found: a reset took it,
    // or it is gone indeed, which the caller hears in its own words.
    auto still = co_await lookup_path_nofollow(path);
    if (!still) co_return make_unexpected(std::move(still).error());
  }
  if (walks >= kMaxStaleWalks) co_return make_unexpected(VfsError(LLError::StaleWrite{}));
  co_return Result<void, VfsError>{};
}

platform::Task<Result<void, VfsError>> NoluVfs::remove_entry(std::string path, bool directory,
                                                             const CallGuard& call) {
  // A parent presented anew between the walk and the removal (the
  // repository's presentation followed a change, ours included) is walked
  // again, as mv does.
  for (std::uint32_t walks = 1;; ++walks) {
    // A file is removed after the write of it under way (ours, made by
    // another task of this process): the removal must leave no file, and
    // that write would otherwise publish it after the removal returned.
    platform::KeyedMutexGuard after_writes;
    if (!directory) {
      if (auto file = co_await lookup_path_nofollow(path, {&call, kClaimChange});
          file && file->attrs.kind == INodeType::File) {
        after_writes = co_await platform::lock_weak_keyed_mutex(*file_locks_, file->attrs.ino);
      }
    }
    // The walk above claimed where the links on the way lead; under the
    // file's mutex nothing more is claimed (a claim may wait for a write
    // that waits for that mutex).
    const WalkFor parent_for = after_writes ? WalkFor{} : WalkFor{&call, kClaimChange};
    NOLU_CO_AWAIT_TRY(VfsParent parent, lookup_parent(path, parent_for));
    // Once begun, the removal runs to its end even without its caller.
    auto removing = start_to_its_end([ll = *ll_, parent = std::move(parent), directory,
                                      call = call.share()]() mutable {
      if (directory) return ll.rmdir(parent.addr, std::move(parent.name));
      return ll.unlink(parent.addr, std::move(parent.name));
    });
    auto removed = co_await join_to_its_end(std::move(removing));
    if (removed) {
      if (auto parts = normalize_components(path)) links_->forget_at_or_below(join_components(*parts));
      co_return Result<void, VfsError>{};
    }
    NOLU_CO_AWAIT_TRY_VOID(walk_again_after(std::move(removed).error(), path, walks));
  }
}

platform::Task<Result<void, VfsError>> NoluVfs::found_or_overtaken(std::string path,
                                                                 platform::Task<Result<void, VfsError>> body) {
  Result<void, VfsError> done = co_await std::move(body);
  if (done) co_return done;
  const LLError* layer = done.error().layer_error();
  if (!done.error().is<VfsError::NotFound>() && (layer == nullptr || !layer->is<LLError::PathNotFound>())) {
    co_return done;
  }
  // Not shown here while the presentation is known to lack operations the
  // service applied: the name may well be there. Overtaken, as a change
  // the service refused as stale is.
  auto parts = normalize_components(path);
  if (!parts) co_return done;
  const std::vector<std::string> components(parts->begin(), parts->end());
  const std::optional<RepoLocation> location = ll_->repository_path_for_components(components);
  if (location && ll_->presentation_lags(location->org, location->repo)) {
    co_return make_unexpected(VfsError(LLError::StaleWrite{}));
  }
  co_return done;
}

platform::Task<Result<void, VfsError>> NoluVfs::rm(std::string path, bool recursive, bool force) {
  CallGuard call = place({{path, kClaimChange, false}});
  std::string named = path;
  return found_or_overtaken(std::move(named), rm_in(std::move(path), recursive, force, std::move(call)));
}

platform::Task<Result<void, VfsError>> NoluVfs::rm_in(std::string path, bool recursive, bool force, CallGuard call) {
  if (!call.ready()) co_await call.turn();
  auto target = co_await lookup_path_nofollow(path, {&call, kClaimChange});
  if (!target) {
    if (force && target.error().is<VfsError::NotFound>()) co_return Result<void, VfsError>{};
    co_return make_unexpected(std::move(target).error());
  }
  if (target->attrs.kind != INodeType::Directory) co_return co_await remove_entry(std::move(path), false, call);
  if (!recursive) co_return make_unexpected(VfsError::IsDirectory{std::move(path)});
  {
    // Refused before anything below is touched: removing the contents of
    // a directory that itself cannot go ("/", an organisation, a
    // repository root, a layout directory) would only destroy them.
    NOLU_CO_AWAIT_TRY(VfsParent parent, lookup_parent(path, {&call, kClaimChange}));
    NOLU_CO_TRY_VOID(ll_->check_mutable_child(parent.attrs.ino, parent.name));
  }
  // One removal per entry, as rm -r makes them: an entry another writer's
  // change overtook is met again by a listing afresh; a directory it added
  // to after the last listing is not empty.
  for (std::uint32_t walks = 1;; ++walks) {
    auto removed = co_await rm_recursive(path, call);
    if (removed) removed = co_await remove_entry(path, true, call);
    if (gone_already(removed)) co_return Result<void, VfsError>{};
    if (removed || walks >= kMaxStaleWalks) co_return removed;
    const LLError* layer = removed.error().layer_error();
    if (layer == nullptr || !layer->is<LLError::StaleWrite>()) co_return removed;
  }
}

platform::Task<Result<void, VfsError>> NoluVfs::rm_recursive(std::string root, const CallGuard& call) {
  struct Work {
    std::string path;
    bool visited = false;
  };
  std::vector<Work> stack{{root, false}};
  while (!stack.empty()) {
    Work work = std::move(stack.back());
    stack.pop_back();
    if (work.visited) {
      if (remove_same_place(work.path, root)) continue;
      auto removed = co_await remove_entry(std::move(work.path), true, call);
      if (!removed && !gone_already(removed)) co_return removed;
      continue;
    }
    stack.push_back(Work{work.path, true});
    auto listed = co_await listing_in_call(call, work.path);
    if (gone_already(listed)) continue;
    if (!listed) co_return make_unexpected(std::move(listed).error());
    for (const VfsDirEntry& entry : *listed) {
      std::string child = remove_child_path(work.path, entry.name);
      if (entry.kind == INodeType::Directory) {
        stack.push_back(Work{std::move(child), false});
        continue;
      }
      auto removed = co_await remove_entry(std::move(child), false, call);
      if (!removed && !gone_already(removed)) co_return removed;
    }
  }
  co_return Result<void, VfsError>{};
}

}  // namespace nolu::core
