#pragma once
// Listings of trees computed here (tree_edit.hpp) for operations of ours
// the service applied without a snapshot: the service does not hold them
// yet, so no cache may evict them while a presentation shows them. Each
// repository holds its own; a tree two hold stays until both let go.
// Thread-safe; nothing suspends.
#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "nolu/vcs/ids.hpp"
#include "nolu_data/cache/cache_types.hpp"

namespace nolu::core {

class LocalTrees {
 public:
  // Keeps `listings` answering for their trees, held by `repo` (an
  // organisation and repository name pair as one key).
  void hold(const std::string& repo, std::vector<std::pair<vcs::TreeOid, TreeList>> listings);
  // Lets go of everything `repo` holds; returns the listings no other
  // repository holds, for the caller to keep where it likes.
  [[nodiscard]] std::vector<std::pair<vcs::TreeOid, TreeList>> release(const std::string& repo);
  [[nodiscard]] std::optional<TreeList> get(const vcs::TreeOid& tree) const;
  // How many trees are held (tests, diagnostics).
  [[nodiscard]] std::size_t size() const;

 private:
  struct Held {
    TreeList listing;
    std::size_t holders = 0;
  };
  mutable std::mutex mu_;
  std::map<vcs::TreeOid, Held> trees_;                         // guarded by mu_
  std::map<std::string, std::vector<vcs::TreeOid>> by_repo_;   // guarded by mu_
};

}  // namespace nolu::core
