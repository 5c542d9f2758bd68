// Listings of trees computed here (local_trees.hpp).
#include "nolu_data/local_trees.hpp"

namespace nolu::core {

void LocalTrees::hold(const std::string& repo, std::vector<std::pair<vcs::TreeOid, TreeList>> listings) {
  const std::lock_guard lock(mu_);
  std::vector<vcs::TreeOid>& mine = by_repo_[repo];
  for (auto& [tree, listing] : listings) {
    // The first listing held for a tree is kept and later ones only add a holder. A tree repeated
    // within one call counts twice and is filed twice, so `release` takes off exactly as many.
    Held& held = trees_[tree];
    if (!held.listing) held.listing = std::move(listing);
    ++held.holders;
    mine.push_back(tree);
  }
}

std::vector<std::pair<vcs::TreeOid, TreeList>> LocalTrees::release(const std::string& repo) {
  const std::lock_guard lock(mu_);
  std::vector<std::pair<vcs::TreeOid, TreeList>> out;
  const auto mine = by_repo_.find(repo);
  if (mine == by_repo_.end()) return out;
  for (const vcs::TreeOid& tree : mine->second) {
    const auto it = trees_.find(tree);
    // Held by two repositories, a tree has 2 holders: the first release leaves 1 and skips it, the
    // second reaches 0 and hands its listing back.
    if (it == trees_.end() || --it->second.holders > 0) continue;
    out.emplace_back(tree, std::move(it->second.listing));
    trees_.erase(it);
  }
  by_repo_.erase(mine);
  return out;
}

std::optional<TreeList> LocalTrees::get(const vcs::TreeOid& tree) const {
  const std::lock_guard lock(mu_);
  const auto it = trees_.find(tree);
  if (it == trees_.end()) return std::nullopt;
  return it->second.listing;
}

std::size_t LocalTrees::size() const {
  const std::lock_guard lock(mu_);
  return trees_.size();
}

}  // namespace nolu::core
