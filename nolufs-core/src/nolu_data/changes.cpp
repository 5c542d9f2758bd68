// The change writer's gate, creating a change, and installing a created
// change as the repository's checkout.
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "nolu/platform/log.hpp"
#include "nolu_data/nolu_data.hpp"

namespace nolu::core {

platform::Task<Result<WriteHandle, DataError>> NoluData::writeable(std::string org, std::string repo) {
  log::Span span(log::Level::Debug, kDataLogTarget, "NoluData::writeable",
                 {log::field("org", org), log::field("repo", repo)});
  // A read-only repository is refused before anything is waited for, even
  // while another task holds its writer.
  NOLU_CO_TRY_VOID(keys_.ensure_writable(org, repo));
  RepoEntry entry = NOLU_CO_TRY(repo_entry(org, repo));
  co_return co_await WriteHandle::create(std::move(entry.client), std::move(entry.state));
}

platform::Task<Result<NewChangeOutcome, DataError>> NoluData::new_change(const CheckoutTransitionGuard& transition,
                                                                        std::string org, std::string repo,
                                                                        std::optional<std::string> message, vcs::Rev rev,
                                                                        bool do_checkout) {
  NOLU_CO_TRY_VOID(validate_transition_target(transition, org, repo));
  auto writer = co_await writeable(org, repo);
  WriteHandle handle = NOLU_CO_TRY(std::move(writer));
  auto created_change = co_await std::move(handle).new_change(std::move(rev), std::move(message));
  PreparedCreatedChange prepared = NOLU_CO_TRY(std::move(created_change));
  if (!do_checkout) {
    CreatedChange created{prepared.parts};
    {
      // Releases the client, then the write lock; RepoState never changed.
      const PreparedCreatedChange dropped = std::move(prepared);
    }
    co_return NewChangeOutcome(std::move(created));
  }
  auto published = co_await publish_created_checkout(std::move(org), std::move(repo), std::move(prepared));
  CheckoutTransitionResult result = NOLU_CO_TRY(std::move(published));
  co_return NewChangeOutcome(std::move(result));
}

platform::Task<Result<CheckoutTransitionResult, DataError>> NoluData::publish_created_checkout(
    std::string org, std::string repo, PreparedCreatedChange prepared) {
  // Checked before anything is asked or written: without the guard there is
  // no lock to write RepoState under.
  if (!prepared.state || !prepared.client) {
    co_return make_unexpected(DataError::internal("created change published without its state lock or client"));
  }
  // On failure `prepared` dies with this frame: client first, then the lock.
  auto completed =
      co_await created_checkout_metadata(prepared.client, org, repo, prepared.parts, prepared.last_op_id);
  CreatedCheckoutMetadata metadata = NOLU_CO_TRY(std::move(completed));

  // Nothing below suspends: the conflicts, the watermark and RepoState
  // change together, all while the state is write-locked.
  replace_conflict_map(org, repo, std::move(metadata.conflicts));
  prepared.client->set_last_op_id(metadata.last_op_id);
  RepoState& state = *prepared.state;
  state = RepoState{true, metadata.change_id, metadata.evolog_id, metadata.commit_id};
  co_return CheckoutTransitionResult(std::move(prepared.client), std::move(prepared.state), metadata.change_id,
                                     CheckoutSnapshot::of(state), metadata.root_tree_id);
}

platform::Task<Result<CreatedCheckoutMetadata, DataError>> NoluData::created_checkout_metadata(
    std::shared_ptr<const sdk::VcsClient> client, std::string org, std::string repo, CheckoutParts parts,
    std::uint64_t last_op_id) {
  CreatedCheckoutMetadata out;
  std::optional<vcs::TreeOid> tree = parts.tree_id;
  if (!parts.conflicted) {
    out = CreatedCheckoutMetadata{{}, parts.change_id, parts.evolog_id, parts.commit_id, {}, last_op_id};
  } else {
    // The creation reply says the change is conflicted but not where.
    auto fetched = co_await client->get_change(parts.change_id);
    sdk::GetChangeResult reply = NOLU_CO_TRY(context_vcs(
        std::move(fetched), "get_change", fmt::format("{} in {}/{}", parts.change_id.to_string(), org, repo)));
    const std::uint64_t reread_last_op_id = reply.change.last_op_id;
    const CheckoutParts reread = NOLU_CO_TRY(checkout_parts(std::move(reply.change)));
    if (reread.change_id != parts.change_id) {
      co_return make_unexpected(DataError::internal("GetChange returned metadata for a different created change"));
    }
    out = CreatedCheckoutMetadata{std::move(reply.conflicts), reread.change_id, reread.evolog_id, reread.commit_id,
                                  {}, reread_last_op_id};
    tree = reread.tree_id;
  }
  if (!tree) {
    auto fetched_tree = co_await fetch_commit_root_tree(client, org, repo, out.commit_id);
    tree = NOLU_CO_TRY(std::move(fetched_tree));
  }
  out.root_tree_id = *tree;
  co_return out;
}

}  // namespace nolu::core
