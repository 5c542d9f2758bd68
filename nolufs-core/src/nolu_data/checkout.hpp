#pragma once
// Root trees and checkout queries. A loaded repository's state records its
// checkout's commit but not the commit's root tree, which is fetched from
// the service whenever it is needed; nothing here is cached. None of these
// opens a checkout transition.
#include <cstdint>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "nolu/platform/result.hpp"
#include "nolu/platform/task.hpp"
#include "nolu/sdk/vcs_client.hpp"
#include "nolu/vcs/ids.hpp"
#include "nolu_data/error.hpp"
#include "nolu_data/repo_state.hpp"

namespace nolu::core {

class RepoKeys;

// The checkout of a given change and commit as the service describes it.
struct WorkingCheckout {
  CheckoutSnapshot checkout;
  std::uint64_t last_op_id = 0;  // the change's last_op_id
  vcs::TreeOid root_tree_id{};
  std::vector<sdk::ConflictInfo> conflicts;  // as the service reported them
};

// The root tree of one commit: one GetCommit. Fails with
// DataError::Sdk {"get_commit", "{commit hex} in {org}/{repo}"} when the
// call fails, or with the internal error "commit has no tree OID". Takes no
// lock and touches no shared state; `client`, `org` and `repo` must outlive
// the awaited task.
[[nodiscard]] platform::Task<Result<vcs::TreeOid, DataError>> fetch_commit_root_tree(const sdk::VcsClient& client,
                                                                                    std::string_view org,
                                                                                    std::string_view repo,
                                                                                    vcs::CommitOid commit_id);

// The checkout of `change_id` at `commit_id`: one GetChange, plus one
// GetCommit only when the reply's current commit carries no tree id. The
// evolog id is the change's only when the reply's current commit is
// `commit_id`; otherwise 0. Takes no lock; arguments must outlive the
// awaited task.
[[nodiscard]] platform::Task<Result<WorkingCheckout, DataError>> working_checkout(const sdk::VcsClient& client,
                                                                                 std::string_view org,
                                                                                 std::string_view repo,
                                                                                 vcs::ChangeId change_id,
                                                                                 vcs::CommitOid commit_id);

// The root tree of the loaded repository's current checkout, fetched afresh
// through its commit (the state's shared read is held only for the copy).
// Runs in the span "NoluData::resolve_root_tree" {org, repo}.
[[nodiscard]] platform::Task<Result<vcs::TreeOid, DataError>> resolve_root_tree(const RepoKeys& keys,
                                                                               const LoadedRepos& loaded,
                                                                               std::string_view org,
                                                                               std::string_view repo);

// Moves the checkout to a newer commit of the same change: under the state's
// exclusive lock, when the state's change is `change_id` and `evolog_id` is
// greater than the stored one, stores the evolog id and, if it differs, the
// commit id. True when the commit was replaced. No RPC; the active-change
// flag is left alone.
[[nodiscard]] platform::Task<Result<bool, DataError>> advance_checkout_commit(const RepoKeys& keys,
                                                                             const LoadedRepos& loaded,
                                                                             std::string_view org,
                                                                             std::string_view repo,
                                                                             vcs::ChangeId change_id,
                                                                             std::uint64_t evolog_id,
                                                                             vcs::CommitOid commit_id);

// The loaded repository's client and a snapshot of its checkout. No RPC.
[[nodiscard]] platform::Task<Result<std::pair<std::shared_ptr<sdk::VcsClient>, CheckoutSnapshot>, DataError>>
repo_client_and_checkout(const RepoKeys& keys, const LoadedRepos& loaded, std::string_view org,
                         std::string_view repo);

}  // namespace nolu::core
