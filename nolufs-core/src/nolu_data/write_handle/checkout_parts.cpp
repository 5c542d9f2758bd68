/*
 * Reduces a change record to checkout fields, rejecting a record that lacks either a change id or
 * any commit id.
 */
#include "nolu_data/write_handle/checkout_parts.hpp"

#include "nolu/vcs/messages.hpp"

namespace nolu::core {

Result<CheckoutParts, DataError> checkout_parts(vcs::Change change, platform::SourceLoc loc) {
  if (!change.id) return make_unexpected(DataError::internal("change has no id", loc));
  std::optional<vcs::CommitOid> commit_id;
  std::optional<vcs::TreeOid> tree_id;
  if (change.current_commit) {
    commit_id = change.current_commit->oid;
    tree_id = change.current_commit->tree_oid;
  }
  // Also reached when the commit record is embedded without its oid; a tree id read from it is
  // kept.
  if (!commit_id) commit_id = change.current_commit_oid;
  if (!commit_id) return make_unexpected(DataError::internal("missing field in server response", loc));
  return CheckoutParts{*change.id, change.evolog_id, *commit_id, tree_id, change.is_conflicted};
}

}  // namespace nolu::core
