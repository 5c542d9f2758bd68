// The checkout of a given change, as the service describes it (own
// translation unit: see commit_root_tree.cpp).
#include <optional>
#include <string>

#include <fmt/format.h>

#include "nolu_data/nolu_data.hpp"

namespace nolu::core {

platform::Task<Result<WorkingCheckout, DataError>> NoluData::working_checkout(
    std::shared_ptr<const sdk::VcsClient> client, std::string org, std::string repo, vcs::ChangeId change_id,
    vcs::CommitOid commit_id) {
  WorkingCheckout out;
  std::optional<vcs::TreeOid> reply_tree;
  {
    auto fetched = co_await client->get_change(change_id);
    auto reply = context_vcs(std::move(fetched), "get_change", fmt::format("{} in {}/{}", change_id.to_string(), org, repo));
    if (!reply) co_return make_unexpected(std::move(reply).error());
    const vcs::Change& change = reply->change;
    const std::optional<vcs::Commit>& current = change.current_commit;
    // The evolog id describes the reply's commit; it belongs to the checkout
    // only when that is the commit asked for. The tree id is taken from the
    // reply's commit even when that is another commit.
    const bool same_commit = current && current->oid && *current->oid == commit_id;
    out.checkout = CheckoutSnapshot{change_id, same_commit ? change.evolog_id : 0, commit_id};
    out.last_op_id = change.last_op_id;
    if (current) reply_tree = current->tree_oid;
    out.conflicts = std::move(reply->conflicts);
  }

  if (reply_tree) {
    out.root_tree_id = *reply_tree;
  } else {
    NOLU_CO_AWAIT_TRY(auto fetched_tree, fetch_commit_root_tree(client, org, repo, commit_id));
    out.root_tree_id = fetched_tree;
  }
  co_return out;
}

}  // namespace nolu::core
