// The custom layout as the inode layer sees it: which layout is in force,
// which layout node an inode presents, what kind of layout child a name is
// (synchronous; the layout lock is held only to copy the pointer), and the
// presentation of its directories and mount endpoints.
#include <chrono>
#include <deque>
#include <utility>

#include <fmt/format.h>

#include "nolu/platform/log.hpp"
#include "nolu_ll/inner.hpp"
#include "nolu_ll/nolu_ll_internal.hpp"
#include "nolu_ll/realtime.hpp"

namespace nolu::core {

std::shared_ptr<const NamespaceLayout> NoluLL::current_namespace() const { return inner_->layout.get(); }

std::optional<NamespaceNodeId> namespace_node_of(const NoluLL& ll, Ino ino) {
  if (ino == NoluLL::kRoot) return NamespaceLayout::kRoot;
  return layer_state(ll).inodes.structure.nodes.read(ino,
                                                     [](const StructuralNode* n) -> std::optional<NamespaceNodeId> {
                                                       if (n == nullptr) return std::nullopt;
                                                       if (const NamespaceNodeId* node = n->namespace_node())
                                                         return *node;
                                                       if (const auto* mount = n->mount())
                                                         return (*mount)->namespace_node;
                                                       return std::nullopt;
                                                     });
}

std::optional<NamespaceChildRef> NoluLL::namespace_child_kind(Ino parent, std::string_view name) const {
  // The parent's node first: most lookups run inside repositories, whose
  // directories present no node, and so never touch the layout's lock or
  // its shared count, which every thread would otherwise contend on.
  const std::optional<NamespaceNodeId> node = namespace_node_of(*this, parent);
  if (!node) return std::nullopt;
  const std::shared_ptr<const NamespaceLayout> layout = current_namespace();
  if (!layout || *node >= layout->nodes.size()) return std::nullopt;
  const auto& children = layout->nodes[*node].children;
  const auto it = children.find(name);
  if (it == children.end() || it->second >= layout->nodes.size()) return std::nullopt;
  const TrieNode& child = layout->nodes[it->second];
  return NamespaceChildRef{it->second,
                           child.mount ? NamespaceChildKind::mount(*child.mount) : NamespaceChildKind::directory()};
}

// ---- presenting the layout ------------------------------------------------------------

platform::Task<Result<INode, LLError>> realize_namespace_child(NoluLL& ll, Ino parent, std::string name,
                                                              NamespaceChildRef child) {
  if (std::optional<ChildInode> live = active_child_inode(ll, parent, name)) {
    if (std::optional<StructuralNode> node = structural_node(ll, live->ino)) {
      if (const auto* mount = node->mount()) {
        const bool current = co_await repo_mount_state_is_current(ll, *mount);
        if (current) co_return live->attrs;
      } else {
        co_return live->attrs;
      }
    }
  }
  if (child.kind.is_mount())
    co_return co_await realize_custom_mount(ll, parent, std::move(name), child.kind.mount_index, child.node);
  co_return co_await realize_namespace_directory(ll, parent, std::move(name), child.node);
}

platform::Task<Result<INode, LLError>> realize_namespace_directory(NoluLL& ll, Ino parent, std::string name,
                                                                  NamespaceNodeId node) {
  NoluLLInner& inner = layer_state(ll);
  // Scaffolding inside a repository mount must not stand where the outer
  // repository has a file or a link.
  const std::shared_ptr<const RepoMountInfo> outer = owning_repo_mount(ll, parent);
  const std::shared_ptr<const NamespaceLayout> layout = ll.current_namespace();
  if (outer && layout && node < layout->nodes.size() && layout->nodes[node].parent) {
    if (std::optional<std::string> relative = scaffold_relative_path(*layout, *outer, *layout->nodes[node].parent)) {
      NOLU_CO_AWAIT_TRY(auto tree, resolve_outer_tree_at(ll, std::move(*relative), outer->presentation_root));
      if (tree) {
        NOLU_CO_AWAIT_TRY(auto listed, inner.data->list_tree_shared(outer->org, outer->repo, *tree));
        const std::optional<TreeEntryRef> entry = listed->find(name);
        if (entry && entry->entry_type != INodeType::Directory) {
          co_return make_unexpected(
              LLError(LLError::LayoutAncestorNotDirectory{layout->node_path(node), entry->entry_type}));
        }
      }
    }
  }

  const Ino ino = allocate_or_reuse_ino(ll, parent, name);
  auto origin = origin_structure_of(ll, parent);
  if (!origin) co_return make_unexpected(std::move(origin).error());
  const WallTime now = std::chrono::system_clock::now();
  const std::shared_ptr<const RepoMountInfo> mount = owning_repo_mount(ll, parent);
  const bool read_only = !mount || !mount->writable;
  const NoluConfig& config = inner.config;
  InoEntry entry = InoEntry::create(ino, name, INode{parent, now, now, ino, 0, config.uid, config.gid, 0755,
                                                     INodeType::Directory},
                                    Backing::empty(), *origin, read_only);
  co_return register_structural(ll, std::move(entry), StructuralNode::namespace_dir(node));
}

namespace {

// The endpoint's repository name for every data-layer call, or the
// internal error naming the record's repository id.
Result<std::string, LLError> display_name(const MountRecord& record) {
  if (!record.repository.name) {
    return make_unexpected(LLError::internal(fmt::format("repository {} has no display name", record.repository.id)));
  }
  return *record.repository.name;
}

}  // namespace

platform::Task<Result<INode, LLError>> realize_custom_mount(NoluLL& ll, Ino parent, std::string name,
                                                           std::uint32_t mount_index,
                                                           NamespaceNodeId node) {
  NoluLLInner& inner = layer_state(ll);
  const std::shared_ptr<const NamespaceLayout> layout = ll.current_namespace();
  if (!layout) co_return make_unexpected(LLError::internal("custom mount requested without namespace"));
  const MountRecord record = layout->mount(mount_index);
  auto repo_name = display_name(record);
  if (!repo_name) co_return make_unexpected(std::move(repo_name).error());
  const std::string org = record.repository.org;
  const std::string repo = std::move(*repo_name);
  const std::shared_ptr<NoluData>& data = inner.data;

  // An endpoint inside another mount takes over a name of the outer
  // repository, which must not be a file or a link there.
  if (owning_repo_mount(ll, parent)) {
    const ActiveInodeAddr held_parent = ActiveInodeAddr::create(parent, inner.inodes);
    auto found = co_await lookup_inner(ll, parent, name, false);
    if (found) {
      if (found->attrs.kind != INodeType::Directory) {
        co_return make_unexpected(
            LLError(LLError::LayoutAncestorNotDirectory{render_path(record.components), found->attrs.kind}));
      }
    } else if (found.error().get<LLError::PathNotFound>() == nullptr) {
      co_return make_unexpected(std::move(found).error());
    }
  }

  // Read once, before the lock: the watchers are started below only when
  // they were not already healthy.
  bool healthy = data->has_repo_state(org, repo);
  if (healthy) healthy = co_await realtime_watcher_is_healthy(ll, org, repo);

  NOLU_CO_AWAIT_TRY(auto guard, data->lock_checkout_transition(org, repo));
  NOLU_CO_AWAIT_TRY(auto opened, realtime::open_live_repo(ll, guard, org, repo, record.rev));
  // The layout's record of the repository, republished as it changes.
  std::string recorded = record.repository.id;
  while (true) {
    if (opened.repo_id != recorded) {
      NOLU_INFO(kLLNamespaceTarget, "republishing recreated repository identity in the layout",
                log::field("endpoint", record.path), log::field("retired", recorded),
                log::field("live", opened.repo_id));
      inner.layout.update([&](const NamespaceLayout& installed) {
        return std::make_shared<const NamespaceLayout>(installed.with_repository_id(mount_index, opened.repo_id));
      });
      data->keys().set_repository_mode(opened.repo_id, record.mode);
      co_await reset_recreated_repo_presentations(ll, org, repo, opened.repo_id, opened.root_tree_id);
      recorded = opened.repo_id;
    }
    if (healthy) break;
    Result<void, LLError> watched = co_await start_watchers_after_open(ll, org, repo, opened.refresh);
    if (watched) break;
    // A loaded state whose repository was deleted on the service since:
    // opened again, the live repository is presented in its place.
    NOLU_CO_AWAIT_TRY(std::optional<OpenedRepo> reopened,
                      realtime::reopen_if_recreated(ll, guard, org, repo, record.rev, watched.error()));
    if (!reopened) co_return make_unexpected(std::move(watched).error());
    opened = std::move(*reopened);
  }

  const WallTime now = std::chrono::system_clock::now();
  // Like a mount of an organisation directory: the inodes presented inside
  // keep one time across rebuilds of the mount.
  inner.publications.publication(org, repo)->record_opened_at(now);

  Ino ino = 0;
  if (std::optional<ChildInode> live = active_child_inode(ll, parent, name)) {
    const std::optional<StructuralNode> held = structural_node(ll, live->ino);
    if (held && held->kind() == StructuralNode::Kind::NamespaceDir) {
      co_return make_unexpected(LLError::internal("mount endpoint realized as namespace scaffolding"));
    }
    if (held) {
      ino = live->ino;  // presented again in place
    } else {
      // An ordinary inode of the outer repository had the name: it stops
      // standing for it, and the mount gets a number of its own.
      const Ino old = live->ino;
      inner.names.remove_if(parent, name, old);
      if (inner.invalidator) inner.invalidator->drop_pinned(old);
      inner.inodes.itable.modify(old, [](InoEntry& entry) { entry.detached = true; });
      ino = allocate_or_reuse_ino(ll, parent, name);
    }
  } else {
    ino = allocate_or_reuse_ino(ll, parent, name);
  }

  const NoluConfig& config = inner.config;
  InoEntry entry = InoEntry::new_with_repo(
      ino, name, INode{parent, now, now, ino, 0, config.uid, config.gid, 0755, INodeType::Directory},
      Backing::stored(StoredOid::tree(opened.root_tree_id)), ino, data->keys().is_repo_readonly(org, repo),
      intern_repo_id(ll, org, repo));
  // One exclusive step: a mount presented again takes over the count and the
  // pin of the entry it replaces, so references taken or released
  // meanwhile are never lost. The replaced entry is released after the lock.
  std::optional<InoEntry> replaced;
  inner.inodes.itable.with_slot(ino, [&](InodeTable::Slot& slot) {
    InoEntry stored = entry;
    if (slot.occupied()) {
      stored.refcount = slot.value().refcount;
      stored.pinned = slot.value().pinned;
      stored.counts_parent = slot.value().counts_parent;
      replaced.emplace(std::exchange(slot.value(), std::move(stored)));
    } else {
      slot.set(std::move(stored));
    }
  });
  replaced.reset();

  auto info = std::make_shared<const RepoMountInfo>(RepoMountInfo{std::make_shared<const std::string>(opened.repo_id),
                                                                  org, repo, node, ino,
                                                                  record.mode == MountMode::ReadWrite});
  co_return register_structural(ll, std::move(entry), StructuralNode::repo_mount(std::move(info)));
}

platform::Task<Result<void, LLError>> initialize_layout_roots(NoluLL& ll) {
  const std::shared_ptr<const NamespaceLayout> layout = ll.current_namespace();
  if (!layout) co_return Result<void, LLError>{};
  std::deque<std::pair<Ino, NamespaceNodeId>> queue{{NoluLL::kRoot, NamespaceLayout::kRoot}};
  while (!queue.empty()) {
    const auto [parent, node] = queue.front();
    queue.pop_front();
    for (NamespaceChild& child : layout->children(node)) {
      Result<INode, LLError> presented;
      if (child.kind.is_mount()) {
        presented =
            co_await realize_custom_mount(ll, parent, std::move(child.name), child.kind.mount_index, child.node);
      } else {
        presented = co_await realize_namespace_directory(ll, parent, std::move(child.name), child.node);
      }
      if (!presented) co_return make_unexpected(std::move(presented).error());
      queue.emplace_back(presented->ino, child.node);
    }
  }
  co_return Result<void, LLError>{};
}

}  // namespace nolu::core
