// Tree-id updates after a write: the directory inodes from the repository
// mount down to the directory written in are given the trees the snapshot
// made, from its per-path tree states or by listing the new trees.
#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "nolu/platform/log.hpp"
#include "nolu_data/write_handle/write_handle.hpp"
#include "nolu_ll/inner.hpp"
#include "nolu_ll/nolu_ll_internal.hpp"

namespace nolu::core {

const TreeEntry* tree_entry_by_name(std::span<const TreeEntry> entries, std::string_view name) noexcept {
  const auto it = std::find_if(entries.begin(), entries.end(), [&](const TreeEntry& e) { return e.name == name; });
  return it == entries.end() ? nullptr : &*it;
}

std::optional<vcs::BlobOid> written_child_blob(const StoredOid& oid) noexcept {
  if (const vcs::BlobOid* blob = oid.as_blob()) return *blob;
  if (const StoredOid::Conflicted* conflict = oid.as_conflicted(); conflict != nullptr && !conflict->adds.empty()) {
    return conflict->adds[0];
  }
  return std::nullopt;
}

namespace {

// One directory of the chain, the repository mount first.
struct ChainLink {
  Ino ino = 0;
  std::string name;  // the mount's own name is never a path component
  bool namespace_dir = false;
};

std::string debug_form(const SnapshotTreeUpdate& update) {
  std::string states;
  for (const SnapshotPathTreeState& s : update.path_tree_states) {
    if (!states.empty()) states += ", ";
    states += fmt::format("(\"{}\", {})", s.path, s.tree_id);
  }
  return fmt::format("SnapshotTreeUpdate {{ commit_id: {}, path_tree_states: [{}], root_tree_id: {} }}",
                     update.commit_id, states, update.root_tree_id);
}

// The steps of one update, over one repository's names.
class TreeIdUpdater {
 public:
  // `ll` and `inner` (its state) must outlive the updater.
  TreeIdUpdater(NoluLL& ll, NoluLLInner& inner, std::string org, std::string repo)
      : ll_(ll), inner_(inner), org_(std::move(org)), repo_(std::move(repo)) {}

  // The chain from the repository mount down to `parent_addr`.
  Result<std::vector<ChainLink>, LLError> walk_up(Ino parent_addr) const {
    std::vector<ChainLink> chain;
    Ino current = parent_addr;
    for (std::size_t examined = 0;; ++examined) {
      if (examined >= kMaxParentWalkDepth) {
        NOLU_ERROR(kLLPathsTarget, "parent chain exceeded MAX_PARENT_WALK_DEPTH", log::field("parent_addr", parent_addr));
        return make_unexpected(
            LLError::internal(fmt::format("parent chain exceeded MAX_PARENT_WALK_DEPTH for inode {}", parent_addr)));
      }
      const auto kind = inner_.inodes.structure.nodes.read(
          current, [](const StructuralNode* n) { return n ? std::optional(n->kind()) : std::nullopt; });
      const bool is_mount = kind == StructuralNode::Kind::RepoMount;
      std::optional<Ino> parent;
      ChainLink link{current, {}, kind == StructuralNode::Kind::NamespaceDir};
      const bool present = inner_.inodes.itable.read(current, [&](const InoEntry* e) {
        if (e == nullptr) return false;
        parent = e->attrs.parent;
        link.name = e->name;
        return true;
      });
      if (!present) return make_unexpected(LLError::missing_active_inode());
      chain.push_back(std::move(link));
      if (is_mount) break;
      if (!parent) return make_unexpected(LLError::internal("walk-up reached None parent on repo-interior inode"));
      current = *parent;
    }
    std::reverse(chain.begin(), chain.end());
    return chain;
  }

  // The snapshot's tree of every chain directory, or none when it lacks one.
  static std::optional<std::vector<vcs::TreeOid>> trees_from_snapshot(const std::vector<ChainLink>& chain,
                                                                      const SnapshotTreeUpdate& update) {
    if (update.path_tree_states.empty()) return std::nullopt;
    std::unordered_map<std::string_view, vcs::TreeOid> by_path;
    by_path.reserve(update.path_tree_states.size());
    for (const SnapshotPathTreeState& s : update.path_tree_states) by_path.insert_or_assign(s.path, s.tree_id);
    std::vector<vcs::TreeOid> trees;
    trees.reserve(chain.size());
    std::string path;
    for (std::size_t k = 0; k < chain.size(); ++k) {
      if (k > 0) {
        if (!path.empty()) path += '/';
        path += chain[k].name;
      }
      const auto it = by_path.find(path);
      if (it == by_path.end()) return std::nullopt;
      trees.push_back(it->second);
    }
    return trees;
  }

  // Gives a chain directory its new tree; layout directories keep theirs.
  void set_tree(const ChainLink& link, const vcs::TreeOid& tree) const {
    if (link.namespace_dir) return;
    set_backing(link.ino, Backing::stored(StoredOid::tree(tree)));
  }

  // The listing route from the new root down. Returns the tree of the last
  // chain directory, or of the deepest one the new tree still has when
  // missing ones were kept. Every tree is found before any is set, so a
  // failed listing leaves the whole chain as it was, never its top alone.
  platform::Task<Result<vcs::TreeOid, LLError>> trees_by_listing(const std::vector<ChainLink>& chain,
                                                                 vcs::TreeOid current, bool preserve_missing_dirs) {
    std::vector<vcs::TreeOid> trees{current};
    std::optional<std::size_t> first_missing;
    while (trees.size() < chain.size()) {
      NOLU_CO_AWAIT_TRY(auto listed, inner_.data->list_tree_shared(org_, repo_, trees.back()));
      const std::optional<TreeEntryRef> next = listed->find(chain[trees.size()].name);
      if (!next) {
        if (!preserve_missing_dirs) {
          co_return make_unexpected(LLError::internal("update_path_oids: directory missing from just-written tree"));
        }
        first_missing = trees.size();
        break;
      }
      const vcs::TreeOid* tree = next->oid.as_tree();
      if (tree == nullptr) {
        co_return make_unexpected(LLError::internal("update_path_oids: expected directory entry, found file"));
      }
      trees.push_back(*tree);
    }
    for (std::size_t k = 0; k < trees.size(); ++k) set_tree(chain[k], trees[k]);
    if (first_missing) {
      auto kept = preserve_pruned_synthetic_dirs(chain, *first_missing);
      if (!kept) co_return make_unexpected(std::move(kept).error());
    }
    co_return trees.back();
  }

 private:
  void set_backing(Ino ino, Backing backing) const {
    // The replaced backing (which may hold heap nodes) goes after the lock.
    inner_.inodes.itable.modify(ino, [&](InoEntry& e) { std::swap(e.backing, backing); });
  }

  // Keeps chain directories from `first_missing` down as local-only
  // directories: a heap directory with the inode's permission bits under its
  // path (an existing child of that name, of whatever kind, is kept), and
  // the empty backing. A heap link that fails is logged and the inode still
  // turns local-only: it stays presented, only its children can't be kept.
  Result<void, LLError> preserve_pruned_synthetic_dirs(const std::vector<ChainLink>& chain,
                                                       std::size_t first_missing) const {
    std::string parent_path;
    for (std::size_t k = 1; k < chain.size(); ++k) {
      if (k >= first_missing) {
        const std::optional<std::uint16_t> perm =
            inner_.inodes.itable.read(chain[k].ino, [](const InoEntry* e) { return e ? std::optional(e->attrs.perm) : std::nullopt; });
        if (!perm) return make_unexpected(LLError::missing_active_inode());
        link_heap_dir(parent_path, chain[k].name, *perm);
        set_backing(chain[k].ino, Backing::empty());
      }
      if (!parent_path.empty()) parent_path += '/';
      parent_path += chain[k].name;
    }
    return {};
  }

  void link_heap_dir(const std::string& parent_path, const std::string& name, std::uint16_t perm) const {
    auto parent = ensure_ephemeral_parent_dir(ll_, org_, repo_, parent_path);
    if (!parent) {
      NOLU_ERROR(kLLPathsTarget, "failed to preserve pruned synthetic dir", log::field("e", parent.error().debug_string()));
      return;
    }
    if (EphemeralHeap::find_child(*parent, name)) return;
    // Never replaces: a child linked meanwhile (a local file or directory
    // made there) keeps its content.
    auto linked = EphemeralHeap::add_child_if_absent(*parent, name, EphemeralHeap::create_dir(perm));
    if (!linked) {
      NOLU_ERROR(kLLPathsTarget, "failed to preserve pruned synthetic dir", log::field("e", linked.error().debug_string()));
    }
  }

  NoluLL& ll_;
  NoluLLInner& inner_;
  std::string org_;
  std::string repo_;
};

}  // namespace

platform::Task<Result<TreeIdUpdate, LLError>> update_path_tree_oids_inner(NoluLL& ll, Ino parent_addr,
                                                                         const SnapshotTreeUpdate& snapshot_update,
                                                                         bool preserve_missing_dirs,
                                                                         bool publication_fenced) {
  std::optional<log::Span> span;
  if (log::enabled(log::Level::Debug)) {
    span.emplace(log::Level::Debug, kLLPathsTarget, "NoluLL::update_path_tree_oids",
                 std::vector{log::field("parent_addr", parent_addr),
                             log::field("snapshot_update", debug_form(snapshot_update)),
                             log::field("preserve_missing_dirs", preserve_missing_dirs),
                             log::field("publication_fenced", publication_fenced)});
  }
  RepoNames names = NOLU_CO_TRY(resolve_org_repo(ll, parent_addr));
  const std::shared_ptr<RepoPathPublication> publication = repo_path_publication(ll, names.org, names.repo);

  // Held to the end: no transition can begin while backings are rewritten.
  std::optional<platform::MutexGuard> state;
  if (!publication_fenced) {
    const std::optional<std::uint64_t> generation = publication->settled_generation();
    if (!generation) co_return make_unexpected(LLError::Stale{parent_addr});
    NOLU_CO_AWAIT_TRY(auto held, publication->lock_state_at(*generation, parent_addr));
    state.emplace(std::move(held));
  }

  TreeIdUpdater updater(ll, layer_state(ll), names.org, names.repo);
  const std::vector<ChainLink> chain = NOLU_CO_TRY(updater.walk_up(parent_addr));

  if (auto trees = TreeIdUpdater::trees_from_snapshot(chain, snapshot_update)) {
    for (std::size_t k = 0; k < chain.size(); ++k) updater.set_tree(chain[k], (*trees)[k]);
    co_return TreeIdUpdate{std::move(names.org), std::move(names.repo), trees->back()};
  }
  NOLU_CO_AWAIT_TRY(auto tree, updater.trees_by_listing(chain, snapshot_update.root_tree_id, preserve_missing_dirs));
  co_return TreeIdUpdate{std::move(names.org), std::move(names.repo), tree};
}

platform::Task<Result<std::optional<vcs::BlobOid>, LLError>> update_path_oids_fenced(
    NoluLL& ll, Ino parent_addr, const SnapshotTreeUpdate& snapshot_update, std::optional<std::string> child_name) {
  NOLU_CO_AWAIT_TRY(auto updated,
                    update_path_tree_oids_inner(ll, parent_addr, snapshot_update, !child_name.has_value(), true));
  if (!child_name) co_return std::optional<vcs::BlobOid>();
  NOLU_CO_AWAIT_TRY(auto listed, layer_state(ll).data->list_tree_shared(updated.org, updated.repo, updated.tree));
  const std::optional<TreeEntryRef> child = listed->find(*child_name);
  co_return child ? written_child_blob(child->oid) : std::nullopt;
}

}  // namespace nolu::core
