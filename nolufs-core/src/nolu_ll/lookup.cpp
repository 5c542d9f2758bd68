// Name lookup: the root, organisation and layout branches, the repository
// interior, and how a child found there is presented.
#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "nolu/platform/log.hpp"
#include "nolu_ll/inner.hpp"
#include "nolu_ll/nolu_ll.hpp"

namespace nolu::core {

namespace {

// Files `entry` under its number unless the number has an entry; answers
// the attributes of the entry the table holds. A refused entry is released
// after the shard lock.
INode insert_or_keep(InodeTable& itable, InoEntry entry) {
  std::optional<InoEntry> refused;
  const Ino ino = entry.attrs.ino;
  const INode attrs = itable.with_slot(ino, [&](InodeTable::Slot& slot) {
    if (!slot.occupied()) return slot.set(std::move(entry)).attrs;
    refused.emplace(std::move(entry));
    return slot.value().attrs;
  });
  return attrs;
}

// One lookup under a directory inside a repository. Every answer, positive
// or negative, comes from an attempt during which the repository's
// presentation did not move and the parent stayed presented the same way;
// an attempt that sees the presentation move waits for it to settle and
// starts over (without bound).
//
// An attempt begins at a generation read without the publication's `state`
// while nobody holds it (or, when somebody does, read under it and let go
// at once) and takes `state` once, for its final check-and-act: the
// answer for a loaded child, the new inode of a listed or local child, the
// refusal of a missing one. Only a conflicted file takes it twice (its
// inode is made, rendered with no lock held, then checked again). Never
// across a listing, a probe or a conflict rendering.
class InteriorLookup {
 public:
  // nullopt from a step: start the attempt over.
  using Step = std::optional<Result<FoundChild, LLError>>;

  // `live`: the loaded child the caller found under the name, if any (a
  // hint for the first attempt, checked again under `state`).
  InteriorLookup(NoluLL& ll, NoluLLInner& inner, Ino parent, std::string name, RepoNames names,
                 std::optional<ChildInode> live)
      : ll_(ll),
        inner_(inner),
        parent_(parent),
        name_(std::move(name)),
        org_(std::move(names.org)),
        repo_(std::move(names.repo)),
        publication_(ll.repo_path_publication(org_, repo_)),
        live_hint_(std::move(live)) {}

  platform::Task<Result<FoundChild, LLError>> run() {
    while (true) {
      std::optional<std::uint64_t> generation = publication_->quiet_generation();
      if (!generation) {
        co_await RepoPathPublication::wait_for_stability(publication_);
        const platform::MutexGuard state = co_await publication_->lock_state();
        generation = publication_->settled_generation();
        if (!generation) continue;
      }
      Step answer = co_await attempt(*generation);
      if (answer) co_return std::move(*answer);
      live_hint_ = ll_.active_child_inode(parent_, name_);
    }
  }

 private:
  [[nodiscard]] bool moved() const noexcept { return publication_->moved_since(generation_); }
  [[nodiscard]] bool parent_current() const { return inner_.inodes.presents(parent_, parent_incarnation_); }
  [[nodiscard]] LLError stale() const { return LLError::Stale{parent_}; }

  // One try at `generation`, no lock held until its final step.
  platform::Task<Step> attempt(std::uint64_t generation) {
    generation_ = generation;
    Backing parent_backing;
    const bool present = inner_.inodes.itable.read(parent_, [&](const InoEntry* e) {
      if (e == nullptr || e->detached) return false;
      parent_backing = e->backing;
      parent_incarnation_ = e->incarnation_id;
      origin_ = e->origin();
      return true;
    });
    if (!present) co_return co_await parent_gone();
    if (live_hint_) co_return co_await loaded_child();

    created_ = publication_->opened_at().value_or(std::chrono::system_clock::now());
    auto parent_path = ll_.abspath(parent_);
    if (!parent_path) co_return make_unexpected(std::move(parent_path).error());
    parent_path_ = std::move(*parent_path);
    NOLU_CO_AWAIT_TRY(auto effective, ll_.effective_dir_backing(parent_, std::move(parent_backing)));

    ActiveEphemeralId heap_dir;
    switch (effective.kind()) {
      case Backing::Kind::Stored:
      case Backing::Kind::StoredWithOverlay: {
        // The overlay, if any, holds a file's bytes; a directory's children
        // are those of its stored tree.
        const StoredOid& oid = *effective.stored_oid();
        if (oid.as_blob() != nullptr) {
          co_return make_unexpected(LLError::internal("resolving a child against a non-directory inode"));
        }
        if (oid.as_conflicted() != nullptr) {
          co_return make_unexpected(LLError::internal("conflicted OID used as directory backing"));
        }
        NOLU_CO_AWAIT_TRY(auto listed, inner_.data->list_tree_shared(org_, repo_, *oid.as_tree()));
        const TreeList listing = std::move(listed);
        co_await inner_.data->probe_ignore_files(org_, repo_, parent_path_, *listing);
        if (const std::optional<TreeEntryRef> entry = listing->find(name_)) co_return co_await tree_child(*entry);
        heap_dir = inner_.ephemeral.resolve_path(org_, repo_, parent_path_);
        break;
      }
      case Backing::Kind::Empty:
        heap_dir = inner_.ephemeral.resolve_path(org_, repo_, parent_path_);
        break;
      case Backing::Kind::Local:
        heap_dir = *effective.local_node();
        break;
    }
    if (heap_dir) {
      if (std::optional<EphemeralEntry> local = EphemeralHeap::find_child(heap_dir, name_)) {
        co_return co_await local_child(std::move(*local));
      }
    }
    co_return co_await not_found();
  }

  // The parent was missing or detached when the attempt read it: Stale,
  // unless the presentation moved meanwhile.
  platform::Task<Step> parent_gone() {
    const platform::MutexGuard state = co_await publication_->lock_state();
    if (moved()) co_return std::nullopt;
    const bool present =
        inner_.inodes.itable.read(parent_, [](const InoEntry* e) { return e != nullptr && !e->detached; });
    if (present) co_return std::nullopt;
    co_return make_unexpected(stale());
  }

  // A child already loaded under the name: answered while it still is.
  platform::Task<Step> loaded_child() {
    live_hint_.reset();
    const platform::MutexGuard state = co_await publication_->lock_state();
    if (moved()) co_return std::nullopt;
    if (!parent_current()) co_return make_unexpected(stale());
    const std::optional<ChildInode> live = ll_.active_child_inode(parent_, name_);
    if (!live) co_return std::nullopt;
    co_return FoundChild{ActiveInodeAddr::create(live->ino, inner_.inodes), live->attrs};
  }

  platform::Task<Step> tree_child(const TreeEntryRef& entry) {
    const std::string child_path = NoluLL::child_repo_path(parent_path_, name_);
    const bool is_dir = entry.entry_type == INodeType::Directory;
    Backing backing = ll_.stored_child_backing(org_, repo_, child_path, is_dir, entry.oid);
    std::optional<PathConflictOids> conflicts;
    if (entry.oid.as_blob() != nullptr) conflicts = inner_.data->get_conflict_oids(org_, repo_, child_path);
    const vcs::TreeOid* prefetch = is_dir ? entry.oid.as_tree() : nullptr;
    const bool read_only = repo_read_only();

    FoundChild found;
    {
      const platform::MutexGuard state = co_await publication_->lock_state();
      if (moved()) co_return std::nullopt;
      if (!parent_current()) co_return make_unexpected(stale());
      auto [ino, name] = inner_.names.allocate_or_reuse_named(parent_, name_);
      const NoluConfig& config = inner_.config;
      INode attrs{parent_, created_, created_, ino, entry.size, config.uid, config.gid, git_mode_to_perms(entry.mode),
                  entry.entry_type};
      found.attrs = insert_or_keep(inner_.inodes.itable, new_entry(std::move(name), attrs, std::move(backing), read_only));
      found.addr = ActiveInodeAddr::create(ino, inner_.inodes);
    }
    if (prefetch != nullptr && inner_.prefetcher) inner_.prefetcher->hint(org_, repo_, *prefetch);
    // Checked and made under one hold of `state`: the answer stands.
    if (!conflicts) co_return std::move(found);

    auto key = ll_.current_wal_key(found.addr.addr());
    if (!key) co_return make_unexpected(std::move(key).error());
    auto rendered = co_await ll_.fetch_materialized_conflict(*key, std::move(*conflicts));
    if (!rendered) {
      if (rendered.error().get<LLError::Stale>() != nullptr) co_return std::nullopt;
      co_return make_unexpected(std::move(rendered).error());
    }
    // The rendering set the entry's size to the rendered length.
    std::optional<INode> again = inner_.inodes.itable.read(
        found.addr.addr(), [](const InoEntry* e) { return e != nullptr ? std::optional(e->attrs) : std::nullopt; });
    if (!again) co_return make_unexpected(LLError::missing_active_inode());
    found.attrs = *again;
    co_return co_await commit(std::move(found));
  }

  platform::Task<Step> local_child(EphemeralEntry local) {
    const bool read_only = repo_read_only();
    const platform::MutexGuard state = co_await publication_->lock_state();
    if (moved()) co_return std::nullopt;
    if (!parent_current()) co_return make_unexpected(stale());
    auto [ino, name] = inner_.names.allocate_or_reuse_named(parent_, name_);
    const std::string child_path = NoluLL::child_repo_path(parent_path_, name_);
    Backing backing = ll_.local_child_backing(org_, repo_, child_path, local);
    const NoluConfig& config = inner_.config;
    INode attrs{parent_, created_, created_, ino, local.size, config.uid, config.gid, local.perm, inode_type_of(local.kind)};
    FoundChild found;
    found.attrs = insert_or_keep(inner_.inodes.itable, new_entry(std::move(name), attrs, std::move(backing), read_only));
    found.addr = ActiveInodeAddr::create(ino, inner_.inodes);
    co_return std::move(found);
  }

  platform::Task<Step> not_found() {
    const platform::MutexGuard state = co_await publication_->lock_state();
    if (moved()) co_return std::nullopt;
    if (!parent_current()) co_return make_unexpected(stale());
    co_return make_unexpected(LLError(LLError::PathNotFound{parent_, name_}));
  }

  // The last check of an answer made before a step with no lock held: it
  // stands only if the presentation it was made for is still the current
  // one. A dropped answer releases its reference.
  platform::Task<Step> commit(FoundChild found) {
    const platform::MutexGuard state = co_await publication_->lock_state();
    if (moved()) co_return std::nullopt;
    if (!parent_current()) co_return make_unexpected(stale());
    co_return std::move(found);
  }

  // Read before `state` is taken: RepoKeys is the data layer's, whose
  // shard locks are not among the layer's.
  [[nodiscard]] bool repo_read_only() const {
    const RepoKeys& keys = inner_.data->keys();
    return publication_->read_only(keys.modes_version(), [&] { return keys.is_repo_readonly(org_, repo_); });
  }

  // `name` as the name index holds it, shared with the entry.
  [[nodiscard]] InoEntry new_entry(SharedName name, const INode& attrs, Backing backing, bool read_only) const {
    return InoEntry::new_with_repo(attrs.ino, std::move(name), attrs, std::move(backing), origin_, read_only,
                                   publication_->repo_id());
  }

  NoluLL& ll_;
  NoluLLInner& inner_;
  const Ino parent_;
  const std::string name_;
  const std::string org_;
  const std::string repo_;
  const std::shared_ptr<RepoPathPublication> publication_;
  // A loaded child seen under the name before the attempt began.
  std::optional<ChildInode> live_hint_;
  // Of the running attempt.
  std::uint64_t generation_ = 0;
  std::uint64_t parent_incarnation_ = 0;
  std::optional<Ino> origin_;
  WallTime created_{};
  std::string parent_path_;
};

}  // namespace

// ---- lookup -----------------------------------------------------------------------------

platform::Task<Result<FoundChild, LLError>> NoluLL::lookup(const ActiveInodeAddr& parent, std::string name) {
  std::optional<log::Span> span;
  if (log::enabled(log::Level::Debug)) {
    span.emplace(log::Level::Debug, kLLLookupTarget, "lookup",
                 std::vector{log::field("name", name), log::field("parent_ino", parent.addr())});
  }
  auto found = co_await lookup_inner(parent.addr(), std::move(name), true);
  if (!found) NOLU_DEBUG(kLLLookupTarget, "lookup failed", log::field("error", found.error().debug_string()));
  co_return found;
}

platform::Task<Result<FoundChild, LLError>> NoluLL::lookup_inner(Ino parent, std::string name,
                                                                 bool check_namespace) {
  if (check_namespace) {
    if (std::optional<NamespaceChildRef> child = namespace_child_kind(parent, name)) {
      NOLU_CO_AWAIT_TRY(auto realized, realize_namespace_child(parent, std::move(name), *child));
      co_return FoundChild{ActiveInodeAddr::create(realized.ino, inner_->inodes), realized};
    }
  }

  std::optional<ChildInode> live = active_child_inode(parent, name);
  if (live) {
    // Copies the mount description only: most live children are not
    // structural and cost one shard read here.
    enum class Live { Ordinary, Structural, OrgMount };
    std::shared_ptr<const RepoMountInfo> org_mount;
    const Live kind = inner_->inodes.structure.nodes.read(live->ino, [&](const StructuralNode* n) {
      if (n == nullptr) return Live::Ordinary;
      const auto* mount = n->mount();
      if (mount == nullptr || (*mount)->namespace_node) return Live::Structural;
      org_mount = *mount;
      return Live::OrgMount;
    });
    bool current = kind == Live::Structural;
    if (kind == Live::OrgMount && inner_->data->mount_list().contains(org_mount->org, org_mount->repo)) {
      current = co_await repo_mount_state_is_current(std::move(org_mount));
    }
    if (current) co_return FoundChild{ActiveInodeAddr::create(live->ino, inner_->inodes), live->attrs};
  }

  if (parent == kRoot) co_return lookup_in_root(std::move(name));
  // One read of the parent's node: an organisation directory, a layout
  // directory, or anything else.
  bool layout_dir = false;
  std::optional<std::string> org = inner_->inodes.structure.nodes.read(parent, [&](const StructuralNode* n) {
    const std::string* name = n != nullptr ? n->org_name() : nullptr;
    layout_dir = n != nullptr && n->kind() == StructuralNode::Kind::NamespaceDir;
    return name != nullptr ? std::optional(*name) : std::nullopt;
  });
  if (org) co_return co_await lookup_in_org(parent, std::move(*org), std::move(name));
  // A layout directory outside any repository has only its layout children.
  if (layout_dir && owning_repo_mount(parent) == nullptr) {
    co_return make_unexpected(LLError(LLError::PathNotFound{parent, std::move(name)}));
  }

  NOLU_TRACE(kLLLookupTarget, "repo-block");
  auto names = resolve_org_repo(parent);
  if (!names) co_return make_unexpected(std::move(names).error());
  InteriorLookup interior(*this, *inner_, parent, std::move(name), std::move(*names), std::move(live));
  co_return co_await interior.run();
}

Result<FoundChild, LLError> NoluLL::lookup_in_root(std::string name) {
  NOLU_TRACE(kLLLookupTarget, "root-block");
  if (std::optional<ChildInode> live = active_child_inode(kRoot, name)) {
    return FoundChild{ActiveInodeAddr::create(live->ino, inner_->inodes), live->attrs};
  }
  if (std::optional<Ino> org = org_dir_addr(name)) {
    // The detached flag is not consulted: an organisation directory never
    // leaves its path.
    std::optional<INode> attrs =
        inner_->inodes.itable.read(*org, [](const InoEntry* e) { return e != nullptr ? std::optional(e->attrs) : std::nullopt; });
    if (!attrs) return make_unexpected(LLError::internal("org inode missing from itable — invariant violated"));
    return FoundChild{ActiveInodeAddr::create(*org, inner_->inodes), *attrs};
  }
  NOLU_TRACE(kLLLookupTarget, "failed to find org ino addr");
  return make_unexpected(LLError(LLError::PathNotFound{kRoot, std::move(name)}));
}

platform::Task<Result<FoundChild, LLError>> NoluLL::lookup_in_org(Ino org_dir, std::string org, std::string repo) {
  NOLU_TRACE(kLLLookupTarget, "org-block");
  const std::shared_ptr<NoluData>& data = inner_->data;
  if (!data->mount_list().contains(org, repo)) co_return make_unexpected(LLError(LLError::NotMounted{org, repo}));

  // Fast path, no lock: a realized mount whose state is loaded.
  if (std::optional<ChildInode> live = active_child_inode(org_dir, repo); live && data->has_repo_state(org, repo)) {
    const bool healthy = co_await realtime_watcher_is_healthy(org, repo);
    if (!healthy) {
      NOLU_CO_AWAIT_TRY_VOID(ensure_repo_state_default(org, repo));
    }
    co_return FoundChild{ActiveInodeAddr::create(live->ino, inner_->inodes), live->attrs};
  }

  std::optional<vcs::Rev> revision = configured_revision(org, repo);
  NOLU_CO_AWAIT_TRY(auto guard, data->lock_checkout_transition(org, repo));
  // Another realization may have finished while this one waited.
  if (std::optional<ChildInode> live = active_child_inode(org_dir, repo); live && data->has_repo_state(org, repo)) {
    const bool healthy = co_await realtime_watcher_is_healthy(org, repo);
    if (healthy) co_return FoundChild{ActiveInodeAddr::create(live->ino, inner_->inodes), live->attrs};
  }

  NOLU_CO_AWAIT_TRY(auto opened, data->open_repo(guard, org, repo, std::move(revision)));

  if (std::optional<ChildInode> live = active_child_inode(org_dir, repo)) {
    std::shared_ptr<const std::string> identity =
        inner_->inodes.structure.nodes.read(live->ino, [](const StructuralNode* n) -> std::shared_ptr<const std::string> {
          const auto* mount = n != nullptr ? n->mount() : nullptr;
          return mount != nullptr ? (*mount)->identity : nullptr;
        });
    if (identity && *identity != opened.repo_id) {
      co_await reset_recreated_repo_presentations(org, repo, opened.repo_id, opened.root_tree_id);
    }
  }

  NOLU_CO_AWAIT_TRY_VOID(start_watchers_after_open(org, repo, opened.refresh));

  const WallTime now = std::chrono::system_clock::now();
  inner_->publications.publication(org, repo)->record_opened_at(now);

  const Ino ino = allocate_or_reuse_ino(org_dir, repo);
  const bool read_only = data->keys().is_repo_readonly(org, repo);
  const NoluConfig& config = inner_->config;
  InoEntry entry = InoEntry::new_with_repo(
      ino, repo, INode{org_dir, now, now, ino, 0, config.uid, config.gid, 0755, INodeType::Directory},
      Backing::stored(StoredOid::tree(opened.root_tree_id)), ino, read_only, intern_repo_id(org, repo));
  auto info = std::make_shared<const RepoMountInfo>(RepoMountInfo{
      std::make_shared<const std::string>(opened.repo_id), org, repo, std::nullopt, ino, !read_only});
  const INode attrs = register_structural(std::move(entry), StructuralNode::repo_mount(std::move(info)));
  co_return FoundChild{ActiveInodeAddr::create(ino, inner_->inodes), attrs};
}

// ---- how a found child is presented -----------------------------------------------------

std::string NoluLL::child_repo_path(std::string_view parent_path, std::string_view name) {
  if (parent_path.empty()) return std::string(name);
  std::string path;
  path.reserve(parent_path.size() + 1 + name.size());
  path.append(parent_path).push_back('/');
  path.append(name);
  return path;
}

Backing NoluLL::stored_child_backing(std::string_view org, std::string_view repo, std::string_view child_path,
                                     bool is_dir, StoredOid oid) const {
  // An ignored path keeps its edits local: its overlay is made on the first
  // write, so nothing of it reaches the service.
  if (inner_->data->is_ignored(org, repo, child_path, is_dir)) return Backing::stored_with_overlay(std::move(oid));
  return Backing::stored(std::move(oid));
}

platform::Task<Backing> NoluLL::classify_tree_child(std::string org, std::string repo, std::string parent_path,
                                                    const TreeListing& listing,
                                                    const TreeEntry& child) {
  std::string child_path = child_repo_path(parent_path, child.name);
  co_await inner_->data->probe_ignore_files(org, repo, std::move(parent_path), listing);
  co_return stored_child_backing(org, repo, child_path, child.entry_type == INodeType::Directory, child.oid);
}

Backing NoluLL::local_child_backing(std::string_view org, std::string_view repo, std::string_view child_path,
                                    const EphemeralEntry& child) const {
  if (inner_->data->is_ignored(org, repo, child_path, child.kind == EphemeralKind::Dir)) {
    return Backing::local(child.node);
  }
  return Backing::empty();
}

}  // namespace nolu::core
