// Rename publication: the name index follows a rename that already moved
// the content (name_index.hpp); a displaced destination is detached.
#include "nolu_ll/inner.hpp"
#include "nolu_ll/nolu_ll.hpp"

namespace nolu::core {

platform::Task<Result<void, LLError>> NoluLL::publish_inode_rename(Ino old_parent, std::string old_name,
                                                                   Ino new_parent, std::string new_name) {
  return inner_->names.publish_rename(inner_->inodes.itable, old_parent, std::move(old_name), new_parent,
                                      std::move(new_name), [this](Ino target) { return detach_pinned_inode(target); });
}

}  // namespace nolu::core
