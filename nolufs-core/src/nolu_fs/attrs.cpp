// Mode and times by path: one walk, one setattr.
#include <string>
#include <utility>

#include "nolu_fs/nolu_vfs.hpp"

namespace nolu::core {

platform::Task<Result<void, VfsError>> NoluVfs::chmod(std::string path, std::uint32_t mode) {
  NOLU_CO_AWAIT_TRY(VfsEntry entry, lookup_path(std::move(path)));
  AttrChange change;
  change.mode = mode;
  NOLU_CO_AWAIT_TRY_VOID(ll_->setattr(entry.addr, change));
  co_return Result<void, VfsError>{};
}

platform::Task<Result<void, VfsError>> NoluVfs::utimes(std::string path, WallTime atime, WallTime mtime) {
  NOLU_CO_AWAIT_TRY(VfsEntry entry, lookup_path(std::move(path)));
  AttrChange change;
  change.atime = atime;
  change.mtime = mtime;
  NOLU_CO_AWAIT_TRY_VOID(ll_->setattr(entry.addr, change));
  co_return Result<void, VfsError>{};
}

}  // namespace nolu::core
