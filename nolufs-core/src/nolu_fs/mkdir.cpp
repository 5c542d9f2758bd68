// Making directories by path. The facade walks and decides; the layer makes
// each directory locally (nothing is sent).
#include <string>
#include <utility>
#include <vector>

#include "nolu_fs/nolu_vfs.hpp"

namespace nolu::core {

namespace {

constexpr std::uint32_t kDirMode = 0755;

}  // namespace

platform::Task<Result<void, VfsError>> NoluVfs::mkdir(std::string path, bool recursive) {
  CallGuard call = place({{path, kClaimChange, false}});
  return mkdir_in(std::move(path), recursive, std::move(call));
}

platform::Task<Result<void, VfsError>> NoluVfs::mkdir_in(std::string path, bool recursive, CallGuard call) {
  if (!call.ready()) co_await call.turn();
  if (recursive) co_return co_await mkdir_recursive(std::move(path));
  co_return co_await mkdir_single(std::move(path));
}

platform::Task<Result<void, VfsError>> NoluVfs::mkdir_single(std::string path) {
  NOLU_CO_TRY_VOID(check_new_final_name(path));
  // A parent a reset detached between the walk and the making is walked to
  // again.
  for (std::uint32_t walks = 1;; ++walks) {
    {
      auto existing = co_await lookup_path(path);
      if (existing) co_return make_unexpected(VfsError::AlreadyExists{std::move(path)});
      if (!existing.error().is<VfsError::NotFound>()) co_return make_unexpected(std::move(existing).error());
    }
    NOLU_CO_AWAIT_TRY(VfsParent parent, lookup_parent(path));
    auto made = co_await ll_->mkdir(parent.addr, std::move(parent.name), kDirMode);
    if (made) co_return Result<void, VfsError>{};
    if (!made.error().is<LLError::Stale>()) co_return make_unexpected(VfsError(std::move(made).error()));
    if (walks >= kMaxStaleWalks) co_return make_unexpected(VfsError(LLError::StaleWrite{}));
  }
}

platform::Task<Result<void, VfsError>> NoluVfs::mkdir_recursive(std::string path, std::vector<std::string>* made,
                                                                const CallGuard* call) {
  // Every directory walked or made may be detached by a reset on the way:
  // the whole path is walked again from the root.
  // A name missing from the layer while the presentation moved was taken
  // by a reset too (local directories go with it).
  for (std::uint32_t walks = 1;; ++walks) {
    const std::uint64_t moves = ll_->presentation_moves();
    auto walked = co_await mkdir_recursive_once(path, made, call);
    if (walked) co_return walked;
    const LLError* layer = walked.error().layer_error();
    const bool taken = met_detached(walked.error()) ||
                       (layer != nullptr && layer->is<LLError::PathNotFound>() && ll_->presentation_moves() != moves);
    if (!taken) co_return walked;
    if (walks >= kMaxStaleWalks) co_return make_unexpected(VfsError(LLError::StaleWrite{}));
  }
}

platform::Task<Result<void, VfsError>> NoluVfs::mkdir_recursive_once(std::string path,
                                                                     std::vector<std::string>* made,
                                                                     const CallGuard* call) {
  std::vector<std::string> components;
  {
    const PathComponents parts = NOLU_CO_TRY(normalize_components(path));
    components.assign(parts.begin(), parts.end());
  }
  if (components.empty()) co_return Result<void, VfsError>{};
  ActiveInodeAddr current = ll_->root();
  std::string walked = "/";
  bool creating = false;
  for (std::size_t i = 0; i < components.size(); ++i) {
    const std::string& name = components[i];
    if (!walked.ends_with('/')) walked += '/';
    walked += name;
    std::optional<FoundChild> child;
    if (creating) {
      auto dir = co_await ll_->mkdir(current, name, kDirMode);
      // Made by another task meanwhile: judged below like any found name.
      if (!dir && !is_name_taken(dir.error())) co_return make_unexpected(VfsError(std::move(dir).error()));
      if (dir && made != nullptr) made->push_back(walked);
    }
    auto found = co_await ll_->lookup(current, name);
    if (!found && !creating && found.error().is<LLError::PathNotFound>()) {
      // Every name from here on is made: all of them are checked before
      // the first is.
      for (std::size_t j = i; j < components.size(); ++j) NOLU_CO_TRY_VOID(check_new_name(components[j]));
      creating = true;
      // What is made here shows in the listing above it: for the call
      // making it (a write that takes it back should it fail), a change.
      if (call != nullptr) {
        static_cast<void>(co_await claim_named(*call, walked, kClaimChange, false));
      }
      auto dir = co_await ll_->mkdir(current, name, kDirMode);
      if (!dir && !is_name_taken(dir.error())) co_return make_unexpected(VfsError(std::move(dir).error()));
      if (dir && made != nullptr) made->push_back(walked);
      found = co_await ll_->lookup(current, name);
    }
    if (!found) co_return make_unexpected(VfsError(std::move(found).error()));
    // Something other than a directory: the path itself exists when it is
    // the last name; below it, nothing can (ENOTDIR, as mkdir(2) says).
    auto not_a_directory = [&]() -> VfsError {
      if (i + 1 == components.size()) return VfsError::AlreadyExists{std::move(path)};
      return VfsError::NotDirectory{std::move(path)};
    };
    if (found->attrs.kind == INodeType::Directory) {
      child = std::move(*found);
    } else if (found->attrs.kind == INodeType::Symlink) {
      NOLU_CO_AWAIT_TRY(VfsEntry target, lookup_path(walked));
      if (target.attrs.kind != INodeType::Directory) co_return make_unexpected(not_a_directory());
      child = FoundChild{std::move(target.addr), target.attrs};
    } else {
      co_return make_unexpected(not_a_directory());
    }
    pin_handle(std::move(current));
    current = std::move(child->addr);
  }
  pin_handle(std::move(current));
  co_return Result<void, VfsError>{};
}

}  // namespace nolu::core
