// Switching a loaded repository's checkout to an existing change.
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "nolu/platform/log.hpp"
#include "nolu/sdk/vcs_client.hpp"
#include "nolu_data/empty_root.hpp"
#include "nolu_data/nolu_data.hpp"

namespace nolu::core {

platform::Task<Result<CheckoutTransitionResult, DataError>> NoluData::edit_change(
    const CheckoutTransitionGuard& transition, std::string org, std::string repo, vcs::Rev rev) {
  log::Span span(log::Level::Info, kDataLogTarget, "NoluData::edit_change",
                 {log::field("transition", transition.debug_string()), log::field("org", org),
                  log::field("repo", repo), log::field("rev", rev.debug_string())});

  NOLU_CO_TRY_VOID(validate_transition_target(transition, org, repo));
  RepoEntry entry = NOLU_CO_TRY(repo_entry(org, repo));

  // The write lock is taken before the service is asked, so no reader can
  // see the old checkout after the new one has been decided, nor a mixture.
  // Every early return below releases it.
  RepoStateLock::WriteGuard write = co_await entry.state->write();

  std::string resource = fmt::format("{} in {}/{}", rev.debug_string(), org, repo);
  auto resolving = co_await entry.client->resolve_rev(std::move(rev));
  const sdk::ResolvedRev resolved = NOLU_CO_TRY(context_vcs(std::move(resolving), "resolve_rev", std::move(resource)));

  if (resolved.change_id == vcs::ChangeId{}) {
    // The empty root: nothing to ask the service, and no change to write
    // into, so the watermark keeps following whatever it followed.
    replace_conflict_map(org, repo, std::vector<sdk::ConflictInfo>{});
    *write = RepoState{false, vcs::ChangeId{}, 0, resolved.commit_oid};
    const CheckoutSnapshot checkout = CheckoutSnapshot::of(*write);
    co_return CheckoutTransitionResult(std::move(entry.client), std::move(write), resolved.change_id, checkout,
                                       kEmptyTreeOid);
  }

  auto reading = co_await working_checkout(entry.client, org, repo, resolved.change_id, resolved.commit_oid);
  WorkingCheckout working = NOLU_CO_TRY(std::move(reading));

  replace_conflict_map(org, repo, std::move(working.conflicts));
  entry.client->set_last_op_id(working.last_op_id);
  // A read-only repository may be looked at in any change, never written.
  *write = RepoState{!keys_.is_repo_readonly(org, repo), working.checkout.change_id, working.checkout.evolog_id,
                     working.checkout.commit_id};
  co_return CheckoutTransitionResult(std::move(entry.client), std::move(write), resolved.change_id, working.checkout,
                                     working.root_tree_id);
}

}  // namespace nolu::core
