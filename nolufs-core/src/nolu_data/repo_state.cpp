/*
 * Files loaded repositories in the map and looks them up, turning a duplicate insertion or a
 * missing key into an internal error that carries the caller's source location.
 */
#include "nolu_data/repo_state.hpp"

#include <utility>

namespace nolu::core {

Result<RepoEntry, DataError> LoadedRepos::insert_new(RepositoryRef::Id key, std::shared_ptr<sdk::VcsClient> client,
                                                     RepoState state, platform::SourceLoc loc) {
  return insert_new(std::move(key), std::move(client), std::make_shared<RepoStateLock>(std::move(state)), loc);
}

Result<RepoEntry, DataError> LoadedRepos::insert_new(RepositoryRef::Id key, std::shared_ptr<sdk::VcsClient> client,
                                                     std::shared_ptr<RepoStateLock> state, platform::SourceLoc loc) {
  RepoEntry entry{std::move(client), std::move(state)};
  // The insertion consumes `entry`, so the result is copied first; both share one client and one
  // state lock, so the caller works on the state later lookups find.
  RepoEntry copy = entry;
  if (!entries_.insert(RepositoryRef{std::move(key)}, std::move(entry))) {
    return make_unexpected(DataError::internal("repo state appeared while transition lock was held", loc));
  }
  return copy;
}

Result<RepoEntry, DataError> LoadedRepos::find(const RepositoryRef& key, platform::SourceLoc loc) const {
  auto found = entries_.get(key);
  if (!found) return make_unexpected(DataError::internal("repo state not initialized", loc));
  // Moves out of the lookup's own copy of the handles; the map's entry stays intact.
  return std::move(*found);
}

}  // namespace nolu::core
