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
  if (recursive) co_return co_await mkdir_recursive(std::move(path));
  co_return co_await mkdir_single(std::move(path));
}

platform::Task<Result<void, VfsError>> NoluVfs::mkdir_single(std::string path) {
  NOLU_CO_TRY_VOID(check_new_final_name(path));
  {
    auto existing = co_await lookup_path(path);
    if (existing) co_return make_unexpected(VfsError::AlreadyExists{std::move(path)});
    if (!existing.error().is<VfsError::NotFound>()) co_return make_unexpected(std::move(existing).error());
  }
  NOLU_CO_AWAIT_TRY(VfsParent parent, lookup_parent(std::move(path)));
  NOLU_CO_AWAIT_TRY_VOID(ll_->mkdir(parent.addr, std::move(parent.name), kDirMode));
  co_return Result<void, VfsError>{};
}

platform::Task<Result<void, VfsError>> NoluVfs::mkdir_recursive(std::string path) {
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
      auto made = co_await ll_->mkdir(current, name, kDirMode);
      // Made by another task meanwhile: judged below like any found name.
      if (!made && !is_name_taken(made.error())) co_return make_unexpected(VfsError(std::move(made).error()));
    }
    auto found = co_await ll_->lookup(current, name);
    if (!found && !creating && found.error().is<LLError::PathNotFound>()) {
      // Every name from here on is made: all of them are checked before
      // the first is.
      for (std::size_t j = i; j < components.size(); ++j) NOLU_CO_TRY_VOID(check_new_name(components[j]));
      creating = true;
      auto made = co_await ll_->mkdir(current, name, kDirMode);
      if (!made && !is_name_taken(made.error())) co_return make_unexpected(VfsError(std::move(made).error()));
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
