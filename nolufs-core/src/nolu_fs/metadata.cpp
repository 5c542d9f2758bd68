// Metadata by path: the inode layer's calls on the walked inode, which stays
// counted until the call ends.
#include <string>
#include <utility>

#include "nolu_fs/nolu_vfs.hpp"

namespace nolu::core {

platform::Task<Result<XattrMap, VfsError>> NoluVfs::get_metadata(std::string path) {
  NOLU_CO_AWAIT_TRY(VfsEntry entry, lookup_path(std::move(path)));
  NOLU_CO_AWAIT_TRY(XattrMap map, ll_->getxattrs_all(entry.addr.addr()));
  co_return map;
}

}  // namespace nolu::core
