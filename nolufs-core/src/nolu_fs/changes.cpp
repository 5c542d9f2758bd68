// Changes and bookmarks at the facade: thin steps over the inode layer,
// whose errors travel as `Ll`.
#include <string>
#include <utility>

#include "nolu_fs/nolu_vfs.hpp"

namespace nolu::core {

platform::Task<Result<vcs::ChangeId, VfsError>> NoluVfs::new_change(std::string org, std::string repo, vcs::Rev rev,
                                                                    std::optional<std::string> message) {
  if (rev.kind() == vcs::Rev::Kind::EmptyRoot) {
    NOLU_CO_AWAIT_TRY(vcs::ChangeId id, ll_->new_change(std::move(org), std::move(repo), std::move(rev),
                                                        std::move(message)));
    co_return id;
  }
  // The service resolves the text: nothing here tells a bookmark from a
  // change id any further.
  NOLU_CO_AWAIT_TRY(vcs::ChangeId id, ll_->new_change_from_revspec(std::move(org), std::move(repo), rev.to_string(),
                                                                   std::move(message)));
  co_return id;
}

platform::Task<Result<void, VfsError>> NoluVfs::create_bookmark(std::string org, std::string repo, std::string name) {
  NOLU_CO_AWAIT_TRY(vcs::Rev rev, ll_->current_rev(org, repo));
  NOLU_CO_AWAIT_TRY_VOID(ll_->create_bookmark(std::move(org), std::move(repo), std::move(name), std::move(rev)));
  co_return Result<void, VfsError>{};
}

}  // namespace nolu::core
