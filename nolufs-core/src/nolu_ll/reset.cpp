// Presentation resets (reset.hpp), and the layout scaffolding inside a
// repository mount: which tree really backs a layout directory that lies
// inside another repository's mount, so that the outer repository's own
// entries show through around the layout's.
#include "nolu_ll/reset.hpp"

#include <chrono>
#include <deque>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include "nolu/platform/log.hpp"
#include "nolu_ll/inner.hpp"
#include "nolu_ll/log_targets.hpp"
#include "nolu_ll/nolu_ll.hpp"

namespace nolu::core {

namespace presentation_reset {
namespace {

using ChildrenByParent = std::unordered_map<Ino, std::vector<EvictedInode>>;

// One scan of the inode table: every entry with a parent under it, in scan
// order.
ChildrenByParent children_by_parent(const NoluLLInner& inner) {
  ChildrenByParent children;
  inner.inodes.itable.scan([&](Ino ino, const InoEntry& entry) {
    if (!entry.attrs.parent) return;
    children[*entry.attrs.parent].push_back(EvictedInode{entry.name, ino, *entry.attrs.parent});
  });
  return children;
}

std::optional<StructuralNode::Kind> structural_kind(const NoluLLInner& inner, Ino ino) {
  return inner.inodes.structure.nodes.read(ino, [](const StructuralNode* node) -> std::optional<StructuralNode::Kind> {
    return node != nullptr ? std::optional(node->kind()) : std::nullopt;
  });
}

// Points a root at `tree` (the stored form without overlay); a root that
// left the table is skipped. With `touch`, its modification time becomes
// now.
void repoint_root(NoluLLInner& inner, Ino root, const vcs::TreeOid& tree, bool touch) {
  const WallTime now = std::chrono::system_clock::now();
  inner.inodes.itable.modify(root, [&](InoEntry& entry) {
    if (entry.attrs.kind != INodeType::Directory) {
      NOLU_ERROR(kLLResetTarget, "repo root inode is not a directory — invariant violated", log::field("addr", root),
                 log::field("itype", inode_type_name(entry.attrs.kind)));
    }
    entry.backing = Backing::stored(StoredOid::tree(tree));
    if (touch) entry.attrs.mtime = now;
  });
}

}  // namespace

std::vector<Ino> loaded_repo_roots(const NoluLLInner& inner, std::string_view org, std::string_view repo) {
  const std::optional<std::string> id = inner.data->keys().repository_id(org, repo);
  std::vector<Ino> roots;
  inner.inodes.structure.nodes.for_each([&](Ino ino, const StructuralNode& node) {
    const std::shared_ptr<const RepoMountInfo>* mount = node.mount();
    if (mount == nullptr) return;
    const RepoMountInfo& info = **mount;
    const bool matches = id ? (info.identity && *info.identity == *id) : (info.org == org && info.repo == repo);
    if (matches) roots.push_back(ino);
  });
  return roots;
}

std::vector<EvictedInode> collect_repo_descendants(const NoluLLInner& inner, std::span<const Ino> roots) {
  ChildrenByParent children = children_by_parent(inner);
  std::deque<Ino> queue(roots.begin(), roots.end());
  std::vector<EvictedInode> found;
  while (!queue.empty()) {
    const Ino next = queue.front();
    queue.pop_front();
    auto listed = children.find(next);
    if (listed == children.end()) continue;
    std::vector<EvictedInode> below = std::move(listed->second);
    children.erase(listed);
    for (EvictedInode& child : below) {
      const std::optional<StructuralNode::Kind> kind = structural_kind(inner, child.ino);
      if (!kind) {
        queue.push_back(child.ino);
        found.push_back(std::move(child));
      } else if (*kind == StructuralNode::Kind::NamespaceDir) {
        // Layout scaffolding stays registered; what lies below it is the
        // repository's.
        queue.push_back(child.ino);
      }
      // A nested repository mount or an organisation directory: not ours.
    }
  }
  return found;
}

void notify_scaffolds_of_root(const NoluLLInner& inner, Ino root) {
  if (!inner.invalidator) return;
  std::vector<Ino> scaffolds;
  inner.inodes.structure.nodes.for_each([&](Ino ino, const StructuralNode& node) {
    if (node.namespace_node() != nullptr) scaffolds.push_back(ino);
  });
  for (const Ino scaffold : scaffolds) {
    const std::shared_ptr<const RepoMountInfo> owner = inner.inodes.owning_repo_mount(scaffold);
    if (owner && owner->presentation_root == root) inner.invalidator->notify(InvalidationNotice{InvalidationNotice::Inode{scaffold}});
  }
}

platform::Task<void> detach_loaded_inodes(NoluLL ll, std::vector<EvictedInode> inodes) {
  NoluLLInner& inner = layer_state(ll);
  for (const EvictedInode& target : inodes) {
    (void)inner.names.remove(target.parent, target.name);
    // Nothing holds it: one count taken under the shard lock and released
    // again evicts it the way every last release does (table entry, link
    // target, conflict rendering, write-back record unflushed).
    const bool unheld = inner.inodes.itable.with_slot(target.ino, [](InodeTable::Slot& slot) {
      if (!slot.occupied() || slot.value().refcount != 0 || slot.value().pinned) return false;
      ++slot.value().refcount;
      return true;
    });
    if (unheld) {
      inner.inodes.release_one(target.ino);
      if (!inner.inodes.itable.contains(target.ino)) continue;
      // Someone took a reference meanwhile: detach it in place instead.
    }
    co_await ll.detach_pinned_inode(target.ino);
  }
  if (!inner.invalidator) co_return;
  for (const EvictedInode& target : inodes) {
    inner.invalidator->notify(InvalidationNotice{InvalidationNotice::Entry{target.name, target.parent}});
    inner.invalidator->notify(InvalidationNotice{InvalidationNotice::Inode{target.ino}});
  }
}

platform::Task<void> reset_repo_state_to_tree(NoluLL ll, std::string org, std::string repo, vcs::TreeOid tree) {
  NoluLLInner& inner = layer_state(ll);
  const std::shared_ptr<RepoPathPublication> publication = inner.publications.publication(org, repo);
  // Held to the end, across the awaits: readers of a stable generation and
  // new transitions wait for the whole reset.
  platform::MutexGuard state = co_await publication->lock_state_for_reset();
  const std::vector<Ino> roots = loaded_repo_roots(inner, org, repo);
  NOLU_INFO(kLLResetTarget, "resetting repo state after switch", log::field("org", org), log::field("repo", repo),
            log::field("repo_root_count", roots.size()));
  if (roots.empty()) {
    NOLU_DEBUG(kLLResetTarget, "reset_repo_state: no repo root inodes to update (not yet looked up)",
               log::field("org", org), log::field("repo", repo));
  }
  for (const Ino root : roots) {
    repoint_root(inner, root, tree, true);
    NOLU_DEBUG(kLLResetTarget, "updated repo root backing OID", log::field("root_addr", root));
    notify_scaffolds_of_root(inner, root);
  }
  std::vector<EvictedInode> descendants = collect_repo_descendants(inner, roots);
  NOLU_INFO(kLLResetTarget, "evicting stale descendant inodes", log::field("org", org), log::field("repo", repo),
            log::field("descendant_count", descendants.size()));
  const std::size_t descendant_count = descendants.size();
  co_await detach_loaded_inodes(ll, std::move(descendants));
  if (inner.invalidator) {
    for (const Ino root : roots) {
      const auto placed = inner.inodes.itable.read(root, [](const InoEntry* e) -> std::optional<std::pair<Ino, std::string>> {
        if (e == nullptr || !e->attrs.parent) return std::nullopt;
        return std::pair(*e->attrs.parent, e->name);
      });
      if (placed && !placed->second.empty()) {
        inner.invalidator->notify(InvalidationNotice{InvalidationNotice::Entry{placed->second, placed->first}});
      }
      inner.invalidator->notify(InvalidationNotice{InvalidationNotice::Inode{root}});
    }
    inner.invalidator->flush();
  }
  NOLU_DEBUG(kLLResetTarget, "invalidated FUSE kernel cache entries",
             log::field("invalidated_count", roots.size() + descendant_count));
  inner.data->clear_ignore_tracker(org, repo);
  inner.ephemeral.clear_repo(org, repo);
  // Whatever an earlier advance left unreset is covered now.
  publication->set_reset_pending(state, false);
}

platform::Task<Result<void, LLError>> reset_repo_state(NoluLL ll, std::string org, std::string repo) {
  log::Span span(log::Level::Info, kLLResetTarget, "NoluLL::reset_repo_state",
                 {log::field("org", org), log::field("repo", repo)});
  NOLU_CO_AWAIT_TRY(const vcs::TreeOid tree, layer_state(ll).data->resolve_root_tree(org, repo));
  co_await reset_repo_state_to_tree(std::move(ll), std::move(org), std::move(repo), tree);
  co_return Result<void, LLError>{};
}

platform::Task<void> reset_recreated_repo_presentations(NoluLL ll, std::string org, std::string repo,
                                                        std::string live_id, vcs::TreeOid root_tree) {
  NoluLLInner& inner = layer_state(ll);
  std::vector<Ino> retired;
  inner.inodes.structure.nodes.for_each([&](Ino ino, const StructuralNode& node) {
    const std::shared_ptr<const RepoMountInfo>* mount = node.mount();
    if (mount == nullptr) return;
    const RepoMountInfo& info = **mount;
    if (info.org != org || info.repo != repo) return;
    if (!info.identity || *info.identity != live_id) retired.push_back(ino);
  });
  if (retired.empty()) co_return;
  NOLU_INFO(kLLResetTarget, "resetting presentations realized under a recreated repository's retired identity",
            log::field("org", org), log::field("repo", repo), log::field("live", live_id),
            log::field("root_count", retired.size()));
  const std::shared_ptr<RepoPathPublication> publication = inner.publications.publication(org, repo);
  platform::MutexGuard state = co_await publication->lock_state_for_reset();
  for (const Ino root : retired) {
    repoint_root(inner, root, root_tree, false);
    notify_scaffolds_of_root(inner, root);
  }
  co_await detach_loaded_inodes(ll, collect_repo_descendants(inner, retired));
  if (inner.invalidator) {
    for (const Ino root : retired) inner.invalidator->notify(InvalidationNotice{InvalidationNotice::Inode{root}});
  }
  inner.data->clear_ignore_tracker(org, repo);
  inner.ephemeral.clear_repo(org, repo);
}

}  // namespace presentation_reset

std::optional<std::string> NoluLL::scaffold_relative_path(const NamespaceLayout& layout, const RepoMountInfo& mount,
                                                          NamespaceNodeId node) {
  if (!mount.namespace_node) return std::nullopt;
  const std::string mount_path = layout.node_path(*mount.namespace_node);
  std::string path = layout.node_path(node);
  if (!std::string_view(path).starts_with(mount_path)) return std::nullopt;
  const std::size_t rest = path.find_first_not_of('/', mount_path.size());
  return rest == std::string::npos ? std::string() : path.substr(rest);
}

platform::Task<Result<Backing, LLError>> NoluLL::effective_dir_backing(Ino ino, Backing backing) const {
  const std::optional<NamespaceNodeId> scaffold = inner_->inodes.structure.nodes.read(
      ino, [](const StructuralNode* n) -> std::optional<NamespaceNodeId> {
        const NamespaceNodeId* node = n != nullptr ? n->namespace_node() : nullptr;
        return node != nullptr ? std::optional(*node) : std::nullopt;
      });
  if (!scaffold) co_return backing;
  const std::shared_ptr<const RepoMountInfo> outer = owning_repo_mount(ino);
  if (!outer) co_return backing;
  const std::shared_ptr<const NamespaceLayout> layout = current_namespace();
  if (!layout) co_return backing;
  std::optional<std::string> relative = scaffold_relative_path(*layout, *outer, *scaffold);
  if (!relative) co_return Backing::empty();
  NOLU_CO_AWAIT_TRY(auto tree, resolve_outer_tree_at(std::move(*relative), outer->presentation_root));
  if (!tree) co_return Backing::empty();
  co_return Backing::stored(StoredOid::tree(*tree));
}

platform::Task<Result<std::optional<vcs::TreeOid>, LLError>> NoluLL::resolve_outer_tree_at(std::string relative_path,
                                                                                          Ino mount_root) const {
  using Found = std::optional<vcs::TreeOid>;
  std::shared_ptr<const RepoMountInfo> mount =
      inner_->inodes.structure.nodes.read(mount_root, [](const StructuralNode* n) -> std::shared_ptr<const RepoMountInfo> {
        const auto* m = n != nullptr ? n->mount() : nullptr;
        return m != nullptr ? *m : nullptr;
      });
  if (!mount) co_return Found{};
  // A mount root carries its tree without an overlay.
  Found tree = inner_->inodes.itable.read(mount_root, [](const InoEntry* e) -> Found {
    if (e == nullptr || e->backing.kind() != Backing::Kind::Stored) return std::nullopt;
    const vcs::TreeOid* oid = e->backing.tree_id();
    return oid != nullptr ? Found(*oid) : std::nullopt;
  });
  if (!tree) co_return Found{};

  std::string_view rest = relative_path;
  while (!rest.empty()) {
    const std::size_t slash = rest.find('/');
    const std::string_view component = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (component.empty()) continue;
    NOLU_CO_AWAIT_TRY(auto listed, inner_->data->list_tree_shared(mount->org, mount->repo, *tree));
    Found next;
    if (const std::optional<TreeEntryRef> entry = listed->find(component)) {
      if (const vcs::TreeOid* oid = entry->oid.as_tree()) next = *oid;
    }
    if (!next) co_return Found{};
    tree = next;
  }
  co_return tree;
}

}  // namespace nolu::core
