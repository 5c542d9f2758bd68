#pragma once
// Presentation resets: bringing what the layer has loaded of a repository
// in line with a new root tree (after a change switch, a refresh that found
// the change moved, a realtime advance, or a recreated repository). Root
// inodes keep their numbers and are repointed; everything loaded below them
// is detached (evicted when nothing holds it), so the next lookup builds it
// afresh under new numbers and incarnations. Buffered writes of detached
// files are dropped unflushed (a write whose caller publishes it, the only
// kind the facade makes, then finds it taken and is made again where its
// path leads); the repository's local-only entries and ignore rules go too.
//
// Every reset runs under the repository publication's `state`
// (lock_state_for_reset: the generation moves first), never begins a
// transition and never reads a stable generation. Table entries are changed
// one at a time under their shard locks, never across a suspension.
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "nolu/platform/result.hpp"
#include "nolu/platform/task.hpp"
#include "nolu/vcs/ids.hpp"
#include "nolu_ll/error.hpp"
#include "nolu_ll/presented_ops.hpp"
#include "types/inode.hpp"

namespace nolu::core {

class NoluLL;
struct NoluLLInner;

// One loaded inode to detach: its name in its parent, its number, the parent.
struct EvictedInode {
  std::string name;
  Ino ino = 0;
  Ino parent = 0;
  friend bool operator==(const EvictedInode&, const EvictedInode&) = default;
};

namespace presentation_reset {

// What a reset presents, for the operation bound the presentation owns
// (presented_ops.hpp): the commit whose tree it installs and that
// commit's bound.
using Presents = PresentedOps::Presented;

// The root inodes of every presentation of the repository: mounts of its
// canonical id once the data layer knows it, else of its (org, name).
[[nodiscard]] std::vector<Ino> loaded_repo_roots(const NoluLLInner& inner, std::string_view org,
                                                 std::string_view repo);
// The loaded inodes below `roots`, breadth first; layout directories are
// walked through but not listed (`layout_dirs`, when given, receives them);
// nested repository mounts (and organisation directories) are left alone.
[[nodiscard]] std::vector<EvictedInode> collect_repo_descendants(const NoluLLInner& inner, std::span<const Ino> roots,
                                                                 std::vector<Ino>* layout_dirs = nullptr);
// Inode notices for the layout directories inside the presentation rooted
// at `root`. Nothing without an observer.
void notify_scaffolds_of_root(const NoluLLInner& inner, Ino root);
// Takes each inode out of the name index, evicts it when nothing counts or
// pins it, else detaches it in place; then, with an observer, sends Entry
// and Inode notices for each, in list order.
[[nodiscard]] platform::Task<void> detach_loaded_inodes(NoluLL ll, std::vector<EvictedInode> inodes);
// After a reset replaced what the presentations rooted at `roots` showed:
// the name index forgets every name listed or looked up below them (a
// layout child or nested mount keeps its record) and what only those names
// reached, so the next listing numbers the new tree afresh.
void forget_names_below(NoluLLInner& inner, std::vector<Ino> roots, std::span<const Ino> layout_dirs);
// Whether a reset presents the repository's change again, or another
// change (a switch).
enum class ResetScope : bool { SameChange, AnotherChange };
// The full reset to `tree`, the tree of `presents.commit`. Never fails.
// Within the same change, nothing is reset while the presentation shows
// operations of ours through trees computed here that `presents` may lack
// (PresentedOps::would_drop_ours): they would vanish from this instance
// while the service holds them. The commit that holds them comes later
// (their settle, or an advance past them) and resets then. A reset that
// ends such a presentation releases its local trees.
[[nodiscard]] platform::Task<void> reset_repo_state_to_tree(NoluLL ll, std::string org, std::string repo,
                                                            vcs::TreeOid tree, Presents presents,
                                                            ResetScope scope = ResetScope::SameChange);
// The full reset to the root tree of the repository's current checkout;
// Data (and nothing reset) when that tree cannot be resolved. `known`: the
// bound of a commit the caller knows (its snapshot made it), taken when
// that is the checkout's commit; otherwise the bound presented so far
// stays (lower than the new commit's, which the evolution log confirms),
// or, with none, the client's watermark from the opening. Info span
// "NoluLL::reset_repo_state" {org, repo}.
[[nodiscard]] platform::Task<Result<void, LLError>> reset_repo_state(
    NoluLL ll, std::string org, std::string repo, std::optional<PresentedOps::Presented> known = std::nullopt);
// Points the mounts of (org, repo) still realized under another id than
// `live_id` at `root_tree` and detaches what is loaded below them. Never
// fails; nothing happens when no mount carries a retired id.
[[nodiscard]] platform::Task<void> reset_recreated_repo_presentations(NoluLL ll, std::string org, std::string repo,
                                                                      std::string live_id, vcs::TreeOid root_tree);

// After a realtime advance to `tree`: the full reset for a full outcome
// (or no hinted path), for a repository holding local-only state, and for
// a presentation showing operations of ours through trees computed here;
// otherwise the selective reset of the hinted paths, falling back to the
// full reset when it fails. Never fails.
[[nodiscard]] platform::Task<void> reset_after_realtime_advance(NoluLL ll, std::string org, std::string repo,
                                                                vcs::TreeOid tree, std::map<std::string, bool> paths,
                                                                Presents presents);
// Whether the repository holds local-only state: entries of its heap tree,
// or a loaded, attached inode with an overlay of its own.
[[nodiscard]] bool has_repo_local_state(const NoluLLInner& inner, std::string_view org, std::string_view repo);

}  // namespace presentation_reset
}  // namespace nolu::core
