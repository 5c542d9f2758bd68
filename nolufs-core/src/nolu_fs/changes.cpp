// Changes and bookmarks at the facade: thin steps over the inode layer,
// whose errors travel as `Ll`.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "nolu_data/nolu_data.hpp"
#include "nolu_data/repo_state.hpp"
#include "nolu_fs/nolu_vfs.hpp"

namespace nolu::core {

// Like the other steps here, it takes no place in the order of calls by path. A failure in the
// layer ends it at once and leaves as a VfsError.
platform::Task<Result<vcs::ChangeId, VfsError>> NoluVfs::new_change(std::string org, std::string repo, vcs::Rev rev,
                                                                    std::optional<std::string> message) {
  // The empty root is handed over as a Rev; each other kind goes as text.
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

// Takes two steps, and the order matters: if the current revision cannot be read, no bookmark is
// asked for.
platform::Task<Result<void, VfsError>> NoluVfs::create_bookmark(std::string org, std::string repo, std::string name) {
  // org and repo are passed without a move because the next call still needs them. The bookmark
  // gets the revision read here; it is not read again.
  NOLU_CO_AWAIT_TRY(vcs::Rev rev, ll_->current_rev(org, repo));
  NOLU_CO_AWAIT_TRY_VOID(ll_->create_bookmark(std::move(org), std::move(repo), std::move(name), std::move(rev)));
  co_return Result<void, VfsError>{};
}

// Unlike new_change, this does not branch on the kind of rev: the layer gets the Rev whole.
platform::Task<Result<vcs::ChangeId, VfsError>> NoluVfs::edit_change(std::string org, std::string repo, vcs::Rev rev) {
  NOLU_CO_AWAIT_TRY(vcs::ChangeId id, ll_->edit_change(std::move(org), std::move(repo), std::move(rev)));
  co_return id;
}

// Awaited and unwrapped instead of handing back the layer's task, so a failure takes the facade's
// error type.
platform::Task<Result<CheckoutSnapshot, VfsError>> NoluVfs::current_change(std::string org, std::string repo) {
  NOLU_CO_AWAIT_TRY(CheckoutSnapshot checkout, ll_->current_change(std::move(org), std::move(repo)));
  co_return checkout;
}

// An absent message is passed on as absent; no default text is put in here.
platform::Task<Result<CheckpointChanges, VfsError>> NoluVfs::checkpoint(std::string org, std::string repo,
                                                                       std::optional<std::string> message) {
  NOLU_CO_AWAIT_TRY(CheckpointChanges changes, ll_->checkpoint(std::move(org), std::move(repo), std::move(message)));
  co_return changes;
}

// The limit goes down unchanged, zero included: nothing here clamps it or cuts the list
// afterwards.
platform::Task<Result<std::vector<ChangeListing>, VfsError>> NoluVfs::list_changes(std::string org, std::string repo,
                                                                                   std::uint64_t limit) {
  NOLU_CO_AWAIT_TRY(std::vector<ChangeListing> changes, ll_->list_changes(std::move(org), std::move(repo), limit));
  co_return changes;
}

// The direction of the move is not judged here: allow_backwards goes to the layer, and a refusal
// comes back as its error.
platform::Task<Result<void, VfsError>> NoluVfs::move_bookmark(std::string org, std::string repo, std::string bookmark,
                                                              vcs::Rev rev, bool allow_backwards) {
  NOLU_CO_AWAIT_TRY_VOID(ll_->move_bookmark(std::move(org), std::move(repo), std::move(bookmark), std::move(rev),
                                            allow_backwards));
  co_return Result<void, VfsError>{};
}

// The names keep the layer's order, and an empty list is a success.
platform::Task<Result<std::vector<std::string>, VfsError>> NoluVfs::list_bookmarks(std::string org,
                                                                                  std::string repo) {
  NOLU_CO_AWAIT_TRY(std::vector<std::string> refs, ll_->list_bookmarks(std::move(org), std::move(repo)));
  co_return refs;
}

}  // namespace nolu::core
