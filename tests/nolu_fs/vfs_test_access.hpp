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
};

}  // namespace nolu::core
