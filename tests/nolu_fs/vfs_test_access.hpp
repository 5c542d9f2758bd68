#pragma once
// The inode layer under a facade, for tests and benchmarks that set up
// or look at what the facade's own operations do not reach (a dirty write
// left unflushed, a counted reference, the layer's observer, the data
// layer). No production caller goes around the facade.
#include "nolu_fs/nolu_vfs.hpp"
#include "nolu_ll/nolu_ll.hpp"

namespace nolu::core {

struct NoluVfsTestAccess {
  [[nodiscard]] static NoluLL& ll(NoluVfs& vfs) noexcept { return *vfs.ll_; }
  // The per-file mutexes of replacements, appends and take-backs.
  [[nodiscard]] static NoluVfs::FileLocks& file_locks(NoluVfs& vfs) noexcept { return *vfs.file_locks_; }
  // The order of calls by path, and the links walks met.
  [[nodiscard]] static platform::PathOrder& order(NoluVfs& vfs) noexcept { return *vfs.order_; }
  [[nodiscard]] static LinkMemo& links(NoluVfs& vfs) noexcept { return *vfs.links_; }
  // What a write that made `file` and failed (or was abandoned) runs.
  [[nodiscard]] static platform::Task<void> take_back_created(NoluVfs& vfs, const ActiveInodeAddr& parent,
                                                              std::string name, const ActiveInodeAddr& file) {
    return NoluVfs::take_back_created(*vfs.ll_, vfs.file_locks_, vfs.ll_->reference(parent.addr()), std::move(name),
                                      vfs.ll_->reference(file.addr()), {});
  }
};

}  // namespace nolu::core
