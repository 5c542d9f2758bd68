#pragma once
// What a facade call claims in the order of calls by path
// (platform/path_order.hpp), computed synchronously when the call is made:
// each path as the call names it, and each path the symbolic links this
// facade knows lead it to, the way the walk would rewrite it. A link met
// only by the call's walk adds its claim then (NoluVfs::WalkFor).
//
// The links known are a memo, not the truth: another writer may have
// changed one since. A stale link claims where it used to lead (the call
// only waits longer); a link the memo lacks or a target it has wrong is
// claimed by the walk when it meets it. So the memo only ever saves a wait
// after a call has begun; what a call is ordered with never depends on it.
#include <atomic>
#include <cstddef>
#include <functional>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "nolu/platform/path_order.hpp"

namespace nolu::core {

// What the facade's calls claim: reads, listings, a copy's source, modes
// and metadata (modify), and writes, removals, moves, links (change).
inline constexpr platform::PathAccess kClaimRead = platform::PathAccess::read;
inline constexpr platform::PathAccess kClaimList = platform::PathAccess::list;
inline constexpr platform::PathAccess kClaimReadTree = platform::PathAccess::read_tree;
inline constexpr platform::PathAccess kClaimModify = platform::PathAccess::modify;
inline constexpr platform::PathAccess kClaimChange = platform::PathAccess::change;

// A path as a call names it, what the call does there, and whether the
// call follows a link at its last name.
struct NamedPath {
  std::string_view path;
  platform::PathAccess access = platform::PathAccess::read;
  bool follow_last = true;
};

// The links met, by the normalised path of the link ("/" and names joined
// by "/"), with their targets as read. Thread-safe; cheap to ask while it
// knows no link. Holds at most kMaxLinks (then forgets them all: the walks
// learn them again).
class LinkMemo {
 public:
  static constexpr std::size_t kMaxLinks = 4096;

  void learned(std::string link, std::string_view target);
  // The walk found something else at `path`.
  void not_a_link(std::string_view path);
  // `path` was removed or moved away, with whatever was below it.
  void forget_at_or_below(std::string_view path);
  // Appends the normalised paths `path` (normalised) leads to through the
  // links known, one per link followed, in the order the walk would
  // rewrite it (at most NoluVfs::kMaxSymlinkFollows).
  void leads_to(std::string_view path, bool follow_last, std::vector<std::string>& out) const;
  [[nodiscard]] bool empty() const noexcept { return count_.load(std::memory_order_acquire) == 0; }

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
  };
  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, std::string, Hash, std::equal_to<>> links_;  // guarded by mu_
  std::atomic<std::size_t> count_{0};
};

// Appends the claims of `named`: its normalised spelling and every path the
// links in `links` lead it to. A path that does not normalise claims
// nothing (the call refuses it itself).
void append_claims(const NamedPath& named, const LinkMemo& links, std::vector<platform::PathClaim>& out);

}  // namespace nolu::core
