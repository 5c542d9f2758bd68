#pragma once
// Per repository, the conflicted paths of the change it presents and the
// blob ids that make up each conflict. The service reports them with a
// change; whoever establishes which change a repository presents replaces
// the repository's map whole, and the inode layer looks single paths up.
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "nolu/platform/concurrent_map.hpp"
#include "nolu/sdk/vcs_client.hpp"
#include "nolu_data/repo_key.hpp"
#include "types/tree_entry.hpp"

namespace nolu::core {

// The conflict of one path. Up to two adds and one remove (a two-sided
// conflict with its base) are held without an allocation.
struct PathConflictOids {
  StoredOid::Adds adds;        // in the service's order
  StoredOid::Removes removes;  // in the service's order

  friend bool operator==(const PathConflictOids&, const PathConflictOids&) = default;
};

// Repository-relative path, exactly as the service wrote it -> its conflict.
// Immutable once shared: a repository's map is only ever replaced whole.
struct ConflictPathHash {
  using is_transparent = void;
  [[nodiscard]] std::size_t operator()(std::string_view path) const noexcept {
    return std::hash<std::string_view>{}(path);
  }
};
using ConflictMap = std::unordered_map<std::string, PathConflictOids, ConflictPathHash, std::equal_to<>>;

// Both operations are safe from any thread or task and cannot fail. They
// never wait longer than another caller's pointer swap or copy of one entry
// on the same shard, and they neither open spans nor log.
class ConflictMaps {
 public:
  ConflictMaps() = default;
  ConflictMaps(const ConflictMaps&) = delete;
  ConflictMaps& operator=(const ConflictMaps&) = delete;

  // Replaces the repository's map (keyed by keys.repository_key(org, repo))
  // by one built from `conflicts`, in list order: a path listed twice keeps
  // its last record. The map is built before any lock is taken; the shard's
  // write lock covers only the swap. An empty list stores an empty map.
  void replace_conflict_map(const RepoKeys& keys, std::string_view org, std::string_view repo,
                            std::vector<sdk::ConflictInfo> conflicts);

  // Drops the map filed under `key` (a retired identity's).
  void forget(const RepositoryRef& key) { (void)maps_.remove(key); }

  // A copy of the path's conflict, the path compared byte for byte with no
  // normalisation; none without a map for the repository or without the
  // path. Readers see the whole old map or the whole new one.
  [[nodiscard]] std::optional<PathConflictOids> get_conflict_oids(const RepoKeys& keys, std::string_view org,
                                                                  std::string_view repo,
                                                                  std::string_view path) const {
    return get_conflict_oids(keys.repository_key(org, repo), path);
  }
  // The same for the repository's key as RepoKeys::repository_key answers it.
  [[nodiscard]] std::optional<PathConflictOids> get_conflict_oids(const RepositoryRef& key,
                                                                  std::string_view path) const;

 private:
  platform::ConcurrentMap<RepositoryRef, std::shared_ptr<const ConflictMap>, RepositoryRefHash> maps_;
};

}  // namespace nolu::core
