#include "nolu_data/repo_state.hpp"

#include <utility>

namespace nolu::core {

Result<RepoEntry, DataError> LoadedRepos::insert_new(const RepoKeys& keys, std::string_view org,
                                                     std::string_view repo, std::shared_ptr<sdk::VcsClient> client,
                                                     RepoState state, platform::SourceLoc loc) {
  RepoEntry entry{std::move(client), std::make_shared<RepoStateLock>(std::move(state))};
  RepoEntry copy = entry;
  if (!entries_.insert(keys.repository_key(org, repo), std::move(entry))) {
    return make_unexpected(DataError::internal("repo state appeared while transition lock was held", loc));
  }
  return copy;
}

Result<RepoEntry, DataError> LoadedRepos::find(const RepoKeys& keys, std::string_view org, std::string_view repo,
                                               platform::SourceLoc loc) const {
  auto found = entries_.get(keys.repository_key(org, repo));
  if (!found) return make_unexpected(DataError::internal("repo state not initialized", loc));
  return std::move(*found);
}

platform::Task<Result<RepoEntry, DataError>> LoadedRepos::repo_entry(const RepoKeys& keys, std::string_view org,
                                                                     std::string_view repo) const {
  co_return find(keys, org, repo);
}

platform::Task<bool> LoadedRepos::has_repo_state(const RepoKeys& keys, std::string_view org,
                                                 std::string_view repo) const {
  co_return entries_.contains(keys.repository_key(org, repo));
}

platform::Task<Result<CheckoutSnapshot, DataError>> LoadedRepos::current_checkout(const RepoKeys& keys,
                                                                                 std::string_view org,
                                                                                 std::string_view repo) const {
  auto entry = find(keys, org, repo);
  if (!entry) co_return make_unexpected(std::move(entry).error());
  CheckoutSnapshot snapshot;
  {
    auto read = co_await entry->state->read();
    snapshot = CheckoutSnapshot::of(*read);
  }
  co_return snapshot;
}

}  // namespace nolu::core
