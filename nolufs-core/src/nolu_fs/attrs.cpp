// Mode and times by path (one walk, one setattr), and links.
#include <string>
#include <utility>

#include "nolu_fs/nolu_vfs.hpp"
#include "nolu_fs/to_its_end.hpp"
#include "nolu_fs/utf8.hpp"

namespace nolu::core {

platform::Task<Result<void, VfsError>> NoluVfs::setattr_path(std::string path, AttrChange change, CallGuard call) {
  if (!call.ready()) co_await call.turn();
  // An inode a reset detached between the walk and the change (nothing
  // sent yet) is walked to again, as writes are.
  for (std::uint32_t walks = 1;; ++walks) {
    NOLU_CO_AWAIT_TRY(VfsEntry entry, lookup_path(path, {&call, kClaimModify}));
    // A mode change may send an operation: once begun it runs to its end
    // even without its caller, so one the service applies is presented.
    auto changing = start_to_its_end([ll = *ll_, addr = std::move(entry.addr), change, call = call.share()]() mutable {
      return ll.setattr(addr, change);
    });
    auto changed = co_await join_to_its_end(std::move(changing));
    if (changed) co_return Result<void, VfsError>{};
    NOLU_CO_AWAIT_TRY_VOID(walk_again_after(std::move(changed).error(), path, walks));
  }
}

platform::Task<Result<void, VfsError>> NoluVfs::chmod(std::string path, std::uint32_t mode) {
  AttrChange change;
  change.mode = mode;
  CallGuard call = place({{path, kClaimModify, true}});
  std::string named = path;
  return found_or_overtaken(std::move(named), setattr_path(std::move(path), change, std::move(call)));
}

platform::Task<Result<void, VfsError>> NoluVfs::utimes(std::string path, WallTime atime, WallTime mtime) {
  AttrChange change;
  change.atime = atime;
  change.mtime = mtime;
  CallGuard call = place({{path, kClaimModify, true}});
  return setattr_path(std::move(path), change, std::move(call));
}

platform::Task<Result<void, VfsError>> NoluVfs::symlink(std::string target, std::string link) {
  CallGuard call = place({{link, kClaimChange, false}});
  return symlink_in(std::move(target), std::move(link), std::move(call));
}

platform::Task<Result<void, VfsError>> NoluVfs::symlink_in(std::string target, std::string link, CallGuard call) {
  if (!vfs_utf8::is_valid(target)) {
    co_return make_unexpected(VfsError::invalid_argument("invalid UTF-8 in symlink target"));
  }
  // A target is a path: no system call takes one holding a NUL.
  if (target.find('\0') != std::string::npos) {
    co_return make_unexpected(VfsError::invalid_argument("embedded NUL byte in symlink target"));
  }
  if (target.size() > kMaxLinkTarget) co_return make_unexpected(VfsError::NameTooLong{target.size(), kMaxLinkTarget});
  NOLU_CO_TRY_VOID(check_new_final_name(link));
  if (!call.ready()) co_await call.turn();
  for (std::uint32_t walks = 1;; ++walks) {
    NOLU_CO_AWAIT_TRY(VfsParent parent, lookup_parent(link, {&call, kClaimChange}));
    // Once begun, the link is made to its end even without its caller.
    auto making = start_to_its_end([ll = *ll_, parent = std::move(parent), target, call = call.share()]() mutable {
      return ll.symlink(parent.addr, std::move(parent.name), std::move(target));
    });
    auto made = co_await join_to_its_end(std::move(making));
    if (made) {
      if (auto parts = normalize_components(link)) links_->learned(join_components(*parts), target);
      co_return Result<void, VfsError>{};
    }
    // The name is taken (by anything, a dangling link too): said of the
    // link's path, as the other refusals of a path say it.
    if (is_name_taken(made.error())) co_return make_unexpected(VfsError::AlreadyExists{std::move(link)});
    NOLU_CO_AWAIT_TRY_VOID(walk_again_after(std::move(made).error(), link, walks));
  }
}

}  // namespace nolu::core
