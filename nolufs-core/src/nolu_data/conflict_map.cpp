/*
 * Builds and queries the per-repository conflict maps. A replacement turns the service's list into
 * a complete new map and swaps its pointer under the repository's key, while a lookup finds one
 * path in whichever map is current. Since a published map is const, a reader can never meet a
 * half-filled one.
 */
#include "nolu_data/conflict_map.hpp"

#include <utility>

namespace nolu::core {

namespace {

// Keeps the list's order; duplicate ids stay, and an empty list gives an empty container.
template <class Small>
Small to_small(const std::vector<vcs::BlobOid>& ids) {
  Small out;
  for (const vcs::BlobOid& id : ids) out.push_back(id);
  return out;
}

}  // namespace

void ConflictMaps::replace_conflict_map(const RepoKeys& keys, std::string_view org, std::string_view repo,
                                        std::vector<sdk::ConflictInfo> conflicts) {
  auto fresh = std::make_shared<ConflictMap>();
  fresh->reserve(conflicts.size());
  for (sdk::ConflictInfo& c : conflicts) {
    PathConflictOids oids{to_small<StoredOid::Adds>(c.adds), to_small<StoredOid::Removes>(c.removes)};
    fresh->insert_or_assign(std::move(c.path), std::move(oids));  // a later record wins
  }
  std::shared_ptr<const ConflictMap> shared = std::move(fresh);
  // The old map is freed (if this was its last holder) after the shard lock
  // is released.
  std::shared_ptr<const ConflictMap> old;
  maps_.update(keys.repository_key(org, repo), [&](auto& entry) {
    if (entry.occupied()) {
      old = std::exchange(entry.value(), std::move(shared));
    } else {
      // First map for this key: nothing is displaced, so `old` stays null.
      entry.set(std::move(shared));
    }
  });
}

std::optional<PathConflictOids> ConflictMaps::get_conflict_oids(const RepositoryRef& key,
                                                                std::string_view path) const {
  return maps_.read(key,
                    [&](const std::shared_ptr<const ConflictMap>* map) -> std::optional<PathConflictOids> {
                      if (!map) return std::nullopt;
                      auto it = (*map)->find(path);
                      if (it == (*map)->end()) return std::nullopt;
                      // Copies the conflict out during the read, so the answer stays valid after
                      // the map is replaced.
                      return it->second;
                    });
}

}  // namespace nolu::core
