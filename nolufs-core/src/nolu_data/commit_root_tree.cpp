// The root tree of one commit. Kept in a translation unit of its own, as is
// working_checkout: with the checkout queries in one unit, g++ 12 inlines
// asio's frame allocator across the coroutines and raises a false
// -Wmismatched-new-delete.
#include <string>

#include <fmt/format.h>

#include "nolu_data/nolu_data.hpp"

namespace nolu::core {

platform::Task<Result<vcs::TreeOid, DataError>> NoluData::fetch_commit_root_tree(
    std::shared_ptr<const sdk::VcsClient> client, std::string org, std::string repo, vcs::CommitOid commit_id) {
  auto fetched = co_await client->get_commit(commit_id);
  auto commit =
      context_vcs(std::move(fetched), "get_commit", fmt::format("{} in {}/{}", commit_id.to_string(), org, repo));
  if (!commit) co_return make_unexpected(std::move(commit).error());
  if (!commit->tree_oid) co_return make_unexpected(DataError::internal("commit has no tree OID"));
  co_return *commit->tree_oid;
}

}  // namespace nolu::core
