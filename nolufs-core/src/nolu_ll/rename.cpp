// Rename publication: the name index follows a rename that already moved
// the content (name_index.hpp); a displaced destination is detached.
#include "nolu_ll/inner.hpp"
#include "nolu_ll/nolu_ll_internal.hpp"

namespace nolu::core {

platform::Task<Result<void, LLError>> publish_inode_rename(NoluLL& ll, Ino old_parent, std::string old_name,
                                                           Ino new_parent, std::string new_name) {
  NoluLLInner& inner = layer_state(ll);
  return inner.names.publish_rename(inner.inodes, old_parent, std::move(old_name), new_parent,
                                    std::move(new_name), [&ll](Ino target) { return detach_pinned_inode(ll, target); });
}

}  // namespace nolu::core
