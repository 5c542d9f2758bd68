// Presentation resets (reset.hpp), and the layout scaffolding inside a
// repository mount: which tree really backs a layout directory that lies
// inside another repository's mount, so that the outer repository's own
// entries show through around the layout's.
#include "nolu_ll/reset.hpp"

#include <chrono>
#include <algorithm>
#include <deque>
#include <set>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

#include "nolu/platform/log.hpp"
#include "nolu_ll/inner.hpp"
#include "nolu_ll/log_targets.hpp"
#include "nolu_ll/nolu_ll_internal.hpp"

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
    children[*entry.attrs.parent].push_back(EvictedInode{std::string(entry.name.view()), ino, *entry.attrs.parent});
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

std::vector<EvictedInode> collect_repo_descendants(const NoluLLInner& inner, std::span<const Ino> roots,
                                                   std::vector<Ino>* layout_dirs) {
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
        if (layout_dirs != nullptr) layout_dirs->push_back(child.ino);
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
    co_await detach_pinned_inode(ll, target.ino);
  }
  if (!inner.invalidator) co_return;
  for (const EvictedInode& target : inodes) {
    inner.invalidator->notify(InvalidationNotice{InvalidationNotice::Entry{target.name, target.parent}});
    inner.invalidator->notify(InvalidationNotice{InvalidationNotice::Inode{target.ino}});
  }
}

void forget_names_below(NoluLLInner& inner, std::vector<Ino> roots, std::span<const Ino> layout_dirs) {
  if (roots.empty()) return;
  roots.insert(roots.end(), layout_dirs.begin(), layout_dirs.end());
  const std::size_t dropped = inner.names.collect(inner.inodes.itable, roots);
  NOLU_DEBUG(kLLResetTarget, "dropped name records of the replaced presentation", log::field("dropped", dropped),
             log::field("kept", inner.names.size()));
}

namespace {

// Under `state`: the bound moves with the presentation it describes.
void install_presents(RepoPathPublication& publication, const platform::MutexGuard& state, const Presents& presents) {
  publication.ops(state).present(state, presents);
}

}  // namespace

platform::Task<void> reset_repo_state_to_tree(NoluLL ll, std::string org, std::string repo, vcs::TreeOid tree,
                                              Presents presents, ResetScope scope) {
  NoluLLInner& inner = layer_state(ll);
  const std::shared_ptr<RepoPathPublication> publication = inner.publications.publication(org, repo);
  presents.root = tree;
  // Held to the end, across the awaits: readers of a stable generation and
  // new transitions wait for the whole reset.
  platform::MutexGuard state = co_await publication->lock_state();
  bool was_local = false;
  if (const std::optional<Presents> before = publication->ops(state).presented(state)) was_local = before->local;
  // A presentation through trees computed here is reset only to those
  // trees: its commit's own lack what it shows.
  const bool keeps_ours = !presents.local || (was_local && publication->ops(state).presented(state)->root == tree);
  if (scope == ResetScope::SameChange && (publication->ops(state).would_drop_ours(state, presents) || !keeps_ours)) {
    NOLU_INFO(kLLResetTarget, "kept operations of ours the commit to reset to may lack", log::field("org", org),
              log::field("repo", repo), log::field("commit", presents.commit.to_string()));
    co_return;
  }
  publication->count_reset(state);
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
  std::vector<Ino> layout_dirs;
  std::vector<EvictedInode> descendants = collect_repo_descendants(inner, roots, &layout_dirs);
  NOLU_INFO(kLLResetTarget, "evicting stale descendant inodes", log::field("org", org), log::field("repo", repo),
            log::field("descendant_count", descendants.size()));
  const std::size_t descendant_count = descendants.size();
  co_await detach_loaded_inodes(ll, std::move(descendants));
  forget_names_below(inner, roots, layout_dirs);
  if (inner.invalidator) {
    for (const Ino root : roots) {
      const auto placed = inner.inodes.itable.read(root, [](const InoEntry* e) -> std::optional<std::pair<Ino, std::string>> {
        if (e == nullptr || !e->attrs.parent) return std::nullopt;
        return std::pair(*e->attrs.parent, std::string(e->name.view()));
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
  install_presents(*publication, state, presents);
  // Whatever an earlier advance left unreset is covered now.
  publication->set_reset_pending(state, false);
  // Nothing presented shows the trees computed here any more.
  if (was_local && !presents.local) inner.data->release_local_trees(org, repo);
}

platform::Task<Result<void, LLError>> reset_repo_state(NoluLL ll, std::string org, std::string repo,
                                                       std::optional<PresentedOps::Presented> known) {
  log::Span span(log::Level::Info, kLLResetTarget, "NoluLL::reset_repo_state",
                 {log::field("org", org), log::field("repo", repo)});
  NoluLLInner& inner = layer_state(ll);
  NOLU_CO_AWAIT_TRY(const NoluData::CheckoutRoot root, inner.data->resolve_checkout_root(org, repo));
  // The commit's bound when known; else it stands unconfirmed, above the
  // bound presented before (the checkout only moves forward), and nothing
  // is sent against it until the change is settled.
  Presents presents{root.commit, 0, false};
  vcs::TreeOid tree = root.tree;
  if (known && known->commit == root.commit) {
    presents = *known;
  } else {
    const std::shared_ptr<RepoPathPublication> publication = inner.publications.publication(org, repo);
    const platform::MutexGuard state = co_await publication->lock_state();
    if (const std::optional<PresentedOps::Presented> before = publication->ops(state).presented(state)) {
      presents = before->commit == root.commit ? *before : Presents{root.commit, before->through_op_id, false};
      // The commit presented, with operations of ours it lacks shown
      // through trees computed here: those trees are what it shows.
      if (before->commit == root.commit && before->local) tree = before->root;
    }
  }
  co_await reset_repo_state_to_tree(std::move(ll), std::move(org), std::move(repo), tree, presents);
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
  // Nothing of the retired repository's change is presented any more: the
  // live one's commit is, with the bound its opening learned when it
  // presented that commit, else unconfirmed (read before `state`, which is
  // taken below the checkout's lock).
  std::optional<Presents> live;
  if (auto loaded = co_await inner.data->repo_client_and_checkout(org, repo)) {
    live = Presents{loaded->second.commit_id, 0, false};
  }
  const std::shared_ptr<RepoPathPublication> publication = inner.publications.publication(org, repo);
  platform::MutexGuard state = co_await publication->lock_state_for_reset();
  if (const std::optional<Presents> opened = publication->ops(state).presented(state);
      live && opened && opened->commit == live->commit) {
    live = opened;
  }
  for (const Ino root : retired) {
    repoint_root(inner, root, root_tree, false);
    notify_scaffolds_of_root(inner, root);
  }
  std::vector<Ino> layout_dirs;
  co_await detach_loaded_inodes(ll, collect_repo_descendants(inner, retired, &layout_dirs));
  forget_names_below(inner, retired, layout_dirs);
  if (inner.invalidator) {
    for (const Ino root : retired) inner.invalidator->notify(InvalidationNotice{InvalidationNotice::Inode{root}});
  }
  inner.data->clear_ignore_tracker(org, repo);
  inner.ephemeral.clear_repo(org, repo);
  if (live) install_presents(*publication, state, *live);
}


namespace {

std::string_view trim_slashes(std::string_view path) {
  const std::size_t first = path.find_first_not_of('/');
  if (first == std::string_view::npos) return {};
  return path.substr(first, path.find_last_not_of('/') - first + 1);
}

std::size_t depth_of(std::string_view path) { return path_components(path).size(); }


void notify_inode(const NoluLLInner& inner, Ino ino) {
  if (inner.invalidator) inner.invalidator->notify(InvalidationNotice{InvalidationNotice::Inode{ino}});
}

// The loaded inodes from `start` down (itself included unless it is a
// layout directory), breadth first; nested mounts are left alone.
std::vector<EvictedInode> collect_loaded_subtree(const NoluLLInner& inner, EvictedInode start) {
  ChildrenByParent children = children_by_parent(inner);
  std::deque<EvictedInode> queue{std::move(start)};
  std::vector<EvictedInode> found;
  while (!queue.empty()) {
    EvictedInode next = std::move(queue.front());
    queue.pop_front();
    const std::optional<StructuralNode::Kind> kind = structural_kind(inner, next.ino);
    if (kind && *kind != StructuralNode::Kind::NamespaceDir) continue;
    if (auto listed = children.find(next.ino); listed != children.end()) {
      for (EvictedInode& child : listed->second) queue.push_back(std::move(child));
      children.erase(listed);
    }
    if (!kind) found.push_back(std::move(next));
  }
  return found;
}

// The loaded, attached directory at `path` below `root`; none when a
// component is not loaded or a nested mount stands on the way.
std::optional<Ino> find_loaded_dir_path_from_root(const NoluLLInner& inner, Ino root, std::string_view path) {
  Ino current = root;
  for (const std::string_view component : path_components(path)) {
    const std::optional<Ino> child = inner.names.get(current, component);
    if (!child) return std::nullopt;
    if (structural_kind(inner, *child) == StructuralNode::Kind::RepoMount) return std::nullopt;
    const bool directory = inner.inodes.itable.read(*child, [](const InoEntry* e) {
      return e != nullptr && !e->detached && e->attrs.kind == INodeType::Directory;
    });
    if (!directory) return std::nullopt;
    current = *child;
  }
  return current;
}

// The number the name index gives `path` below `root`, following records
// whether or not their inodes are loaded; none when a component has no
// record, or a nested mount or a loaded entry that is detached or no
// directory stands on the way.
std::optional<Ino> recorded_dir_path_from_root(const NoluLLInner& inner, Ino root, std::string_view path) {
  Ino current = root;
  for (const std::string_view component : path_components(path)) {
    const std::optional<Ino> child = inner.names.get(current, component);
    if (!child || structural_kind(inner, *child)) return std::nullopt;
    const bool passable = inner.inodes.itable.read(*child, [](const InoEntry* e) {
      return e == nullptr || (!e->detached && e->attrs.kind == INodeType::Directory);
    });
    if (!passable) return std::nullopt;
    current = *child;
  }
  return current;
}

// A hinted name whose number is recorded but not loaded (listed, or
// evicted since) loses its record like a loaded one loses its entry: the
// next listing or lookup numbers it afresh, and whatever was recorded
// below it is left for the index's collection. A loaded or structural one
// is the caller's.
void forget_unloaded_name(NoluLLInner& inner, std::optional<Ino> dir, std::string_view name) {
  if (!dir) return;
  const std::optional<Ino> child = inner.names.get(*dir, name);
  if (!child || inner.inodes.itable.contains(*child) || structural_kind(inner, *child)) return;
  (void)inner.names.remove_if(*dir, name, *child);
}

// Whether the loaded `child` (named `name` in the loaded directory `dir`)
// already presents what the new tree holds there: the same object with the
// same permission bits, `dir` presenting its new tree. Hints drained by an
// advance may be older than the presentation (our own operations, whose
// echo moved nothing); such a child, its handles and its unflushed content
// stay. Unknown (no tree, a failed listing) counts as changed.
platform::Task<bool> presents_new_entry(const NoluLLInner& inner, const std::string& org, const std::string& repo,
                                        Ino dir, std::string_view name, Ino child) {
  const std::optional<vcs::TreeOid> tree = inner.inodes.itable.read(dir, [](const InoEntry* e) {
    const vcs::TreeOid* id = e != nullptr && !e->detached ? e->backing.tree_id() : nullptr;
    return id != nullptr ? std::optional(*id) : std::nullopt;
  });
  if (!tree) co_return false;
  auto listed = co_await inner.data->list_tree_shared(org, repo, *tree);
  if (!listed) co_return false;
  const std::optional<TreeEntryRef> entry = (*listed)->find(name);
  if (!entry) co_return false;
  co_return inner.inodes.itable.read(child, [&](const InoEntry* e) {
    if (e == nullptr || e->detached) return false;
    const StoredOid* presented = e->backing.stored_oid();
    return e->backing.kind() == Backing::Kind::Stored && presented != nullptr && *presented == entry->oid &&
           e->attrs.kind == entry->entry_type && e->attrs.perm == git_mode_to_perms(entry->mode);
  });
}

// Detaches what is loaded at `path` below `root` (everything below it too
// when `recursive`), under the publication's `state`, unless it already
// presents the new tree's entry there.
platform::Task<Result<void, LLError>> detach_loaded_path_from_root(NoluLL ll, Ino root, std::string path,
                                                                  bool recursive) {
  NoluLLInner& inner = layer_state(ll);
  Result<RepoNames, LLError> resolved = resolve_org_repo(ll, root);
  if (!resolved) co_return make_unexpected(std::move(resolved).error());
  const RepoNames names = std::move(*resolved);
  const std::shared_ptr<RepoPathPublication> publication = inner.publications.publication(names.org, names.repo);
  platform::MutexGuard state = co_await publication->lock_state_for_reset();
  const std::pair<std::string_view, std::string_view> split = parent_path_and_name(path);
  const std::string_view name = split.second;
  const std::optional<Ino> dir = find_loaded_dir_path_from_root(inner, root, split.first);
  if (!dir) {
    forget_unloaded_name(inner, recorded_dir_path_from_root(inner, root, split.first), name);
    co_return Result<void, LLError>{};
  }
  if (inner.invalidator) inner.invalidator->notify(InvalidationNotice{InvalidationNotice::Entry{std::string(name), *dir}});
  const std::optional<Ino> child = inner.names.get(*dir, name);
  if (!child) co_return Result<void, LLError>{};
  const std::optional<StructuralNode::Kind> kind = structural_kind(inner, *child);
  if (kind && *kind != StructuralNode::Kind::NamespaceDir) co_return Result<void, LLError>{};
  const bool present = inner.inodes.itable.contains(*child);
  EvictedInode target{std::string(name), *child, *dir};
  if (!kind && present) {
    if (co_await presents_new_entry(inner, names.org, names.repo, *dir, name, *child)) co_return Result<void, LLError>{};
    std::vector<EvictedInode> targets;
    if (recursive) {
      targets = collect_loaded_subtree(inner, std::move(target));
    } else {
      targets.push_back(std::move(target));
    }
    co_await detach_loaded_inodes(ll, std::move(targets));
  } else if (kind) {
    // A layout directory stays; what lies below it goes when recursive.
    if (recursive && present) co_await detach_loaded_inodes(ll, collect_loaded_subtree(inner, std::move(target)));
    notify_inode(inner, *child);
  } else {
    forget_unloaded_name(inner, *dir, name);
  }
  co_return Result<void, LLError>{};
}

// Repoints the loaded directories on `parent_path` below `root` at their
// trees in `tree`; a directory the new tree lacks (or holds as a file) is
// detached with everything below it.
platform::Task<Result<void, LLError>> refresh_loaded_dir_path_from_root(NoluLL ll, std::string org, std::string repo,
                                                                       Ino root, std::string parent_path,
                                                                       vcs::TreeOid tree) {
  NoluLLInner& inner = layer_state(ll);
  Ino current = root;
  vcs::TreeOid current_tree = tree;
  std::string prefix;
  for (const std::string_view component : path_components(parent_path)) {
    prefix = prefix.empty() ? std::string(component) : fmt::format("{}/{}", prefix, component);
    NOLU_CO_AWAIT_TRY(std::vector<TreeEntry> listed, inner.data->list_tree(org, repo, current_tree));
    const auto found = std::find_if(listed.begin(), listed.end(), [&](const TreeEntry& e) { return e.name == component; });
    if (found == listed.end() || found->oid.as_tree() == nullptr) {
      co_return co_await detach_loaded_path_from_root(ll, root, prefix, true);
    }
    const vcs::TreeOid child_tree = *found->oid.as_tree();
    const std::optional<Ino> child = inner.names.get(current, component);
    if (!child) co_return Result<void, LLError>{};
    const std::optional<StructuralNode::Kind> kind = structural_kind(inner, *child);
    if (kind == StructuralNode::Kind::RepoMount) co_return Result<void, LLError>{};
    if (!kind) {
      bool updated = false;
      inner.inodes.itable.modify(*child, [&](InoEntry& entry) {
        if (entry.detached || entry.attrs.kind != INodeType::Directory) return;
        entry.backing = Backing::stored(StoredOid::tree(child_tree));
        entry.attrs.perm = git_mode_to_perms(found->mode);
        entry.attrs.size = found->size;
        updated = true;
      });
      if (!updated) co_return Result<void, LLError>{};
    }
    notify_inode(inner, *child);
    current = *child;
    current_tree = child_tree;
  }
  co_return Result<void, LLError>{};
}

platform::Task<Result<void, LLError>> reset_repo_state_selective(NoluLL ll, std::string org, std::string repo,
                                                                 vcs::TreeOid tree,
                                                                 const std::map<std::string, bool>& paths) {
  NoluLLInner& inner = layer_state(ll);
  std::vector<std::pair<std::string, bool>> hints;
  std::set<std::string> parent_set;
  for (const auto& [path, recursive] : paths) {
    const std::string_view trimmed = trim_slashes(path);
    if (trimmed.empty()) co_return make_unexpected(LLError::internal("empty realtime invalidation path"));
    hints.emplace_back(std::string(trimmed), recursive);
    parent_set.insert(std::string(parent_path_and_name(trimmed).first));
  }
  std::vector<std::string> parents(parent_set.begin(), parent_set.end());
  std::stable_sort(parents.begin(), parents.end(),
                   [](const std::string& a, const std::string& b) { return depth_of(a) < depth_of(b); });
  const std::vector<Ino> roots = loaded_repo_roots(inner, org, repo);
  NOLU_INFO(kLLResetTarget, "selectively resetting repo state after realtime update", log::field("org", org),
            log::field("repo", repo), log::field("repo_root_count", roots.size()),
            log::field("path_count", hints.size()), log::field("parent_path_count", parents.size()));
  if (!roots.empty()) {
    for (const Ino root : roots) {
      repoint_root(inner, root, tree, false);
      for (const std::string& parent : parents) {
        NOLU_CO_AWAIT_TRY_VOID(refresh_loaded_dir_path_from_root(ll, org, repo, root, parent, tree));
      }
      for (const std::pair<std::string, bool>& hint : hints) {
        NOLU_CO_AWAIT_TRY_VOID(detach_loaded_path_from_root(ll, root, hint.first, hint.second));
      }
    }
    for (const std::pair<std::string, bool>& hint : hints) {
      const std::pair<std::string_view, std::string_view> split = parent_path_and_name(hint.first);
      if (const ActiveEphemeralId dir = inner.ephemeral.resolve_path(org, repo, split.first)) {
        (void)EphemeralHeap::remove_child(dir, split.second);
      }
    }
    for (const Ino root : roots) notify_inode(inner, root);
  }
  inner.data->clear_ignore_tracker(org, repo);
  co_return Result<void, LLError>{};
}

}  // namespace

bool has_repo_local_state(const NoluLLInner& inner, std::string_view org, std::string_view repo) {
  if (inner.ephemeral.has_repo_entries(org, repo)) return true;
  const std::vector<Ino> roots = loaded_repo_roots(inner, org, repo);
  for (const EvictedInode& loaded : collect_repo_descendants(inner, roots)) {
    const bool overlaid = inner.inodes.itable.read(loaded.ino, [](const InoEntry* e) {
      return e != nullptr && !e->detached && e->backing.kind() == Backing::Kind::StoredWithOverlay &&
             e->backing.overlay() != nullptr;
    });
    if (overlaid) return true;
  }
  return false;
}

platform::Task<void> reset_after_realtime_advance(NoluLL ll, std::string org, std::string repo, vcs::TreeOid tree,
                                                  std::map<std::string, bool> paths, Presents presents) {
  presents.root = tree;
  const bool shows_ours_here =
      layer_state(ll).publications.publication(org, repo)->late_ops().local_hint();
  if (!paths.empty() && !shows_ours_here) {
    if (has_repo_local_state(layer_state(ll), org, repo)) {
      NOLU_INFO(kLLResetTarget, "using full realtime reset to discard local state", log::field("org", org),
                log::field("repo", repo));
    } else {
      Result<void, LLError> selective = co_await reset_repo_state_selective(ll, org, repo, tree, paths);
      if (selective) {
        // Every hinted path is reset; nothing else changed between the
        // commits. The caller's transition keeps every publication out
        // until the bound follows.
        const std::shared_ptr<RepoPathPublication> publication = layer_state(ll).publications.publication(org, repo);
        const platform::MutexGuard state = co_await publication->lock_state();
        install_presents(*publication, state, presents);
        co_return;
      }
      NOLU_WARN(kLLResetTarget, "selective realtime cache invalidation failed; falling back to full repo reset",
                log::field("org", org), log::field("repo", repo),
                log::field("err", selective.error().debug_string()));
    }
  }
  co_await reset_repo_state_to_tree(std::move(ll), std::move(org), std::move(repo), tree, presents);
}

}  // namespace presentation_reset

std::optional<std::string> scaffold_relative_path(const NamespaceLayout& layout, const RepoMountInfo& mount,
                                                  NamespaceNodeId node) {
  if (!mount.namespace_node) return std::nullopt;
  const std::string mount_path = layout.node_path(*mount.namespace_node);
  std::string path = layout.node_path(node);
  if (!std::string_view(path).starts_with(mount_path)) return std::nullopt;
  const std::size_t rest = path.find_first_not_of('/', mount_path.size());
  return rest == std::string::npos ? std::string() : path.substr(rest);
}

std::optional<NamespaceNodeId> scaffold_node(const NoluLL& ll, Ino ino) {
  return layer_state(ll).inodes.structure.nodes.read(
      ino, [](const StructuralNode* n) -> std::optional<NamespaceNodeId> {
        const NamespaceNodeId* node = n != nullptr ? n->namespace_node() : nullptr;
        return node != nullptr ? std::optional(*node) : std::nullopt;
      });
}

platform::Task<Result<Backing, LLError>> effective_dir_backing(const NoluLL& ll, Ino ino, Backing backing) {
  const std::optional<NamespaceNodeId> scaffold = scaffold_node(ll, ino);
  if (!scaffold) co_return backing;
  const std::shared_ptr<const RepoMountInfo> outer = owning_repo_mount(ll, ino);
  if (!outer) co_return backing;
  const std::shared_ptr<const NamespaceLayout> layout = ll.current_namespace();
  if (!layout) co_return backing;
  std::optional<std::string> relative = scaffold_relative_path(*layout, *outer, *scaffold);
  if (!relative) co_return Backing::empty();
  NOLU_CO_AWAIT_TRY(auto tree, resolve_outer_tree_at(ll, std::move(*relative), outer->presentation_root));
  if (!tree) co_return Backing::empty();
  co_return Backing::stored(StoredOid::tree(*tree));
}

platform::Task<Result<std::optional<vcs::TreeOid>, LLError>> resolve_outer_tree_at(const NoluLL& ll,
                                                                                   std::string relative_path,
                                                                                   Ino mount_root) {
  NoluLLInner& inner = layer_state(ll);
  using Found = std::optional<vcs::TreeOid>;
  std::shared_ptr<const RepoMountInfo> mount = inner.inodes.structure.nodes.read(
      mount_root, [](const StructuralNode* n) -> std::shared_ptr<const RepoMountInfo> {
        const auto* m = n != nullptr ? n->mount() : nullptr;
        return m != nullptr ? *m : nullptr;
      });
  if (!mount) co_return Found{};
  // A mount root carries its tree without an overlay.
  Found tree = inner.inodes.itable.read(mount_root, [](const InoEntry* e) -> Found {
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
    NOLU_CO_AWAIT_TRY(auto listed, inner.data->list_tree_shared(mount->org, mount->repo, *tree));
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
