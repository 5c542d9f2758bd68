/*
 * Remembers the symbolic links that walks have met, and turns a named path into the claims its
 * call takes. append_claims normalises the path, asks the memo where its links lead, then emits
 * the path's own spelling followed by each rewritten path, with the same access. The map changes
 * under the exclusive lock and is read under the shared one; count_ follows its size so an empty
 * memo answers without locking.
 */
#include "nolu_fs/call_order.hpp"

#include <algorithm>
#include <cstddef>
#include <utility>

#include "nolu_fs/nolu_vfs.hpp"
#include "nolu_fs/normalize.hpp"

namespace nolu::core {

void LinkMemo::learned(std::string link, std::string_view target) {
  const std::unique_lock held(mu_);
  auto found = links_.find(link);
  if (found != links_.end()) {
    if (found->second != target) found->second.assign(target);
    return;
  }
  // Reached only for a new link, so a changed target never empties a full memo.
  if (links_.size() >= kMaxLinks) links_.clear();
  links_.emplace(std::move(link), std::string(target));
  count_.store(links_.size(), std::memory_order_release);
}

void LinkMemo::not_a_link(std::string_view path) {
  {
    const std::shared_lock looking(mu_);
    if (!links_.contains(path)) return;
  }
  const std::unique_lock held(mu_);
  // Looked up again: the shared lock was let go before this one was taken, and another thread may
  // have erased the entry.
  if (auto found = links_.find(path); found != links_.end()) links_.erase(found);
  count_.store(links_.size(), std::memory_order_release);
}

void LinkMemo::forget_at_or_below(std::string_view path) {
  if (empty()) return;
  const std::unique_lock held(mu_);
  std::erase_if(links_, [&](const auto& link) { return platform::path_at_or_below(link.first, path); });
  count_.store(links_.size(), std::memory_order_release);
}

void LinkMemo::leads_to(std::string_view path, bool follow_last, std::vector<std::string>& out) const {
  if (empty()) return;
  const std::shared_lock held(mu_);
  const std::size_t first = out.size();
  std::string current(path);
  for (std::uint32_t follows = 0; follows < NoluVfs::kMaxSymlinkFollows; ++follows) {
    // The first link from the root on, as the walk meets it.
    std::string next;
    for (std::size_t end = current.find('/', 1);; end = current.find('/', end + 1)) {
      const bool last = end == std::string::npos;
      const std::string_view prefix = std::string_view(current).substr(0, last ? current.size() : end);
      if (prefix.size() <= 1) break;
      if (!last || follow_last) {
        auto found = links_.find(prefix);
        if (found != links_.end()) {
          const std::string_view target = found->second;
          const std::string_view rest = last ? std::string_view() : std::string_view(current).substr(end + 1);
          if (!target.starts_with('/')) {
            // A relative target starts from the link's own directory: with /a/l leading to b,
            // /a/l/c becomes /a/b/c.
            next = current.substr(0, prefix.rfind('/'));
            next += '/';
          }
          next += target;
          next += '/';
          next += rest;
          break;
        }
      }
      if (last) break;
    }
    if (next.empty()) return;
    auto parts = normalize_rewritten_components(next);
    if (!parts) return;
    // The search restarts from the root, since the target may itself pass through known links.
    current = join_components(*parts);
    // A loop leads nowhere new (the walk gives up on it).
    if (std::find(out.begin() + static_cast<std::ptrdiff_t>(first), out.end(), current) != out.end()) return;
    out.push_back(current);
  }
}

void append_claims(const NamedPath& named, const LinkMemo& links, std::vector<platform::PathClaim>& out) {
  auto parts = normalize_components(named.path);
  if (!parts) return;
  std::string spelled = join_components(*parts);
  std::vector<std::string> leads;
  links.leads_to(spelled, named.follow_last, leads);
  out.push_back(platform::PathClaim{std::move(spelled), named.access});
  for (std::string& to : leads) out.push_back(platform::PathClaim{std::move(to), named.access});
}

}  // namespace nolu::core
