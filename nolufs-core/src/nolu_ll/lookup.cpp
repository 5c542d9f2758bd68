// Name lookup: the root, organisation and layout branches, the repository
// interior, and how a child found there is presented.
#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "nolu/platform/log.hpp"
#include "nolu_ll/inner.hpp"
#include "nolu_ll/nolu_ll_internal.hpp"
#include "nolu_ll/realtime.hpp"
#include "nolu_ll/reset.hpp"

namespace nolu::core {

namespace {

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
        publication_(repo_path_publication(ll, org_, repo_)),
        live_hint_(std::move(live)) {}

  platform::Task<Result<FoundChild, LLError>> run() {
    while (true) {
      std::optional<std::uint64_t> generation = publication_->quiet_generation();
      if (!generation) {
        co_await RepoPathPublication::wait_for_stability(publication_);
        const platform::MutexGuard state = co_await publication_->lock_state_for_lookup();
        generation = publication_->settled_generation();
        if (!generation) continue;
      }
      Step answer = co_await attempt(*generation);
      if (answer) co_return std::move(*answer);
      refresh_hint();
    }
  }

  // The first attempt, when it needs nothing that suspends: the listing in
  // memory, the ignore files probed, `state` free, no conflict to render.
  // The same steps and checks as attempt; none when it cannot answer so
  // (run() then takes the lookup from the start).
  Step answer_now() {
    const std::optional<std::uint64_t> generation = publication_->quiet_generation();
    if (!generation) return std::nullopt;
    std::optional<Backing> parent_backing = read_parent(*generation);
    if (!parent_backing) return std::nullopt;
    if (!parent_is_dir_) return not_a_directory();
    if (live_hint_) return under_state_now([&] { return loaded_child_locked(); });
    NOLU_TRY_VOID(read_parent_path());
    // Layout scaffolding's children may come from a tree it must resolve.
    if (scaffold_node(ll_, parent_)) return std::nullopt;
    const Backing& effective = *parent_backing;
    const vcs::TreeOid* tree = NOLU_TRY(children_tree(effective));
    if (tree != nullptr) {
      // Checked before the listing is taken (a hit is counted), as a probe
      // would need a task.
      if (!inner_.data->ignore_files_probed(data_key(), parent_path_)) return std::nullopt;
      const std::optional<TreeList> listing = inner_.data->list_tree_in_memory(org_, repo_, *tree);
      if (!listing) return std::nullopt;
      if (const std::optional<TreeEntryRef> entry = (*listing)->find(name_)) return tree_child_now(*entry);
    }
    if (const std::optional<EphemeralEntry> local = local_entry(effective)) {
      const bool read_only = repo_read_only();
      return under_state_now([&] { return local_child_locked(*local, read_only); });
    }
    return under_state_now([&] { return not_found_locked(); });
  }

 private:
  [[nodiscard]] bool moved() const noexcept { return publication_->moved_since(generation_); }
  [[nodiscard]] bool parent_current() const { return inner_.inodes.presents(parent_, parent_incarnation_); }
  // Whether the parent's tree is another than the one the attempt read.
  // Publishing a file gives its directory a new tree under `state` without
  // moving the presentation; an answer from the old listing (the name
  // missing, or the local placeholder the publication has just removed)
  // would be stale, so the attempt starts over.
  [[nodiscard]] bool parent_retreed() const { return parent_tree() != parent_tree_; }
  [[nodiscard]] std::optional<vcs::TreeOid> parent_tree() const {
    return inner_.inodes.itable.read(parent_, [](const InoEntry* e) -> std::optional<vcs::TreeOid> {
      const vcs::TreeOid* tree = e != nullptr ? e->backing.tree_id() : nullptr;
      return tree != nullptr ? std::optional(*tree) : std::nullopt;
    });
  }
  [[nodiscard]] LLError stale() const { return LLError::Stale{parent_}; }
  // A name looked up under a file or a link (a path through a regular
  // file): nothing can be below it, whatever the presentation does.
  [[nodiscard]] Step not_a_directory() const { return make_unexpected(LLError(LLError::NotDirectory{parent_})); }

  // Before another attempt: the loaded child under the name, if any.
  void refresh_hint() { live_hint_ = active_child_inode(ll_, parent_, name_); }

  // `act` under `state` when nobody holds it; none otherwise. An act that
  // answers none (the presentation moved) refreshes the hint, as run() does
  // before its next attempt.
  template <class Act>
  Step under_state_now(Act act) {
    Step answer;
    {
      const std::optional<platform::MutexGuard> state = publication_->try_lock_state_for_lookup();
      if (!state) return std::nullopt;
      answer = act();
    }
    if (!answer) refresh_hint();
    return answer;
  }

  // The start of an attempt at `generation`: the parent's backing (and
  // whether it is a directory), none when the parent is missing or detached.
  std::optional<Backing> read_parent(std::uint64_t generation) {
    generation_ = generation;
    Backing parent_backing;
    const bool present = inner_.inodes.itable.read(parent_, [&](const InoEntry* e) {
      if (e == nullptr || e->detached) return false;
      parent_backing = e->backing;
      parent_incarnation_ = e->incarnation_id;
      parent_is_dir_ = e->attrs.kind == INodeType::Directory;
      const vcs::TreeOid* tree = e->backing.tree_id();
      parent_tree_ = tree != nullptr ? std::optional(*tree) : std::nullopt;
      origin_ = e->origin();
      return true;
    });
    if (!present) return std::nullopt;
    return parent_backing;
  }

  Result<void, LLError> read_parent_path() {
    created_ = publication_->opened_at().value_or(std::chrono::system_clock::now());
    auto parent_path = abspath(ll_, parent_);
    if (!parent_path) return make_unexpected(std::move(parent_path).error());
    parent_path_ = std::move(*parent_path);
    return {};
  }

  // The tree listing the children of a parent with this (effective)
  // backing; null when they are only local.
  static Result<const vcs::TreeOid*, LLError> children_tree(const Backing& effective) {
    if (effective.kind() != Backing::Kind::Stored && effective.kind() != Backing::Kind::StoredWithOverlay) {
      return nullptr;
    }
    // The overlay, if any, holds a file's bytes; a directory's children
    // are those of its stored tree.
    const StoredOid& oid = *effective.stored_oid();
    if (oid.as_blob() != nullptr) {
      return make_unexpected(LLError::internal("resolving a child against a non-directory inode"));
    }
    if (oid.as_conflicted() != nullptr) {
      return make_unexpected(LLError::internal("conflicted OID used as directory backing"));
    }
    return oid.as_tree();
  }

  // The local child under the name, for a name the parent's tree (if any)
  // does not list.
  std::optional<EphemeralEntry> local_entry(const Backing& effective) const {
    const ActiveEphemeralId heap_dir = effective.kind() == Backing::Kind::Local
                                           ? *effective.local_node()
                                           : inner_.ephemeral.resolve_path(org_, repo_, parent_path_);
    if (!heap_dir) return std::nullopt;
    return EphemeralHeap::find_child(heap_dir, name_);
  }

  // One try at `generation`, no lock held until its final step.
  platform::Task<Step> attempt(std::uint64_t generation) {
    std::optional<Backing> parent_backing = read_parent(generation);
    if (!parent_backing) co_return co_await parent_gone();
    if (!parent_is_dir_) co_return not_a_directory();
    if (live_hint_) co_return co_await loaded_child();
    NOLU_CO_TRY_VOID(read_parent_path());
    NOLU_CO_AWAIT_TRY(auto effective, effective_dir_backing(ll_, parent_, std::move(*parent_backing)));
    const vcs::TreeOid* tree = NOLU_CO_TRY(children_tree(effective));
    if (tree != nullptr) {
      NOLU_CO_AWAIT_TRY(auto listed, inner_.data->list_tree_shared(org_, repo_, *tree));
      const TreeList listing = std::move(listed);
      // Probed already (the common case): no probe task to make.
      if (!inner_.data->ignore_files_probed(data_key(), parent_path_)) {
        co_await inner_.data->probe_ignore_files(org_, repo_, parent_path_, *listing);
      }
      if (const std::optional<TreeEntryRef> entry = listing->find(name_)) co_return co_await tree_child(*entry);
    }
    if (std::optional<EphemeralEntry> local = local_entry(effective)) co_return co_await local_child(std::move(*local));
    co_return co_await not_found();
  }

  // The parent was missing or detached when the attempt read it: Stale,
  // unless the presentation moved meanwhile.
  platform::Task<Step> parent_gone() {
    const platform::MutexGuard state = co_await publication_->lock_state_for_lookup();
    if (moved()) co_return std::nullopt;
    const bool present =
        inner_.inodes.itable.read(parent_, [](const InoEntry* e) { return e != nullptr && !e->detached; });
    if (present) co_return std::nullopt;
    co_return make_unexpected(stale());
  }

  // A child already loaded under the name: answered while it still is.
  platform::Task<Step> loaded_child() {
    const platform::MutexGuard state = co_await publication_->lock_state_for_lookup();
    co_return loaded_child_locked();
  }
  // Holding `state`.
  Step loaded_child_locked() {
    live_hint_.reset();
    if (moved()) return std::nullopt;
    if (!parent_current()) return make_unexpected(stale());
    // Counted in the step that finds it attached: a last release between a
    // check and a count would leave a reference that holds nothing.
    const std::optional<Ino> ino = inner_.names.get(parent_, name_);
    if (!ino) return std::nullopt;
    const std::optional<INode> attrs = inner_.inodes.count_attached(*ino);
    if (!attrs) return std::nullopt;
    return FoundChild{ActiveInodeAddr::adopt(*ino, inner_.inodes), *attrs};
  }

  // What a listed child's inode is made from, read before `state` is taken.
  struct TreeChild {
    Backing backing;
    std::optional<PathConflictOids> conflicts;
    bool read_only = false;
  };
  TreeChild tree_child_facts(const TreeEntryRef& entry) {
    const std::string child_path = child_repo_path(parent_path_, name_);
    const bool is_dir = entry.entry_type == INodeType::Directory;
    const RepositoryRef& repo_key = data_key();
    TreeChild facts{stored_child_backing(ll_, repo_key, child_path, is_dir, entry.oid), std::nullopt, false};
    if (entry.oid.as_blob() != nullptr) facts.conflicts = inner_.data->get_conflict_oids(repo_key, child_path);
    facts.read_only = repo_read_only();
    return facts;
  }
  // Holding `state`: the listed child's number and entry.
  Step tree_child_locked(const TreeEntryRef& entry, TreeChild& facts) {
    if (moved()) return std::nullopt;
    if (!parent_current()) return make_unexpected(stale());
    if (parent_retreed()) return std::nullopt;
    auto [ino, name] = inner_.names.allocate_or_reuse_named(parent_, name_);
    const NoluConfig& config = inner_.config;
    INode attrs{parent_, created_, created_, ino, entry.size, config.uid, config.gid, git_mode_to_perms(entry.mode),
                entry.entry_type};
    FoundChild found;
    found.attrs = inner_.inodes
                      .insert_child(new_entry(std::move(name), attrs, std::move(facts.backing), facts.read_only),
                                    InodeStore::CountFor::Held)
                      .attrs;
    found.addr = ActiveInodeAddr::adopt(ino, inner_.inodes);
    return found;
  }
  void hint_prefetch(const TreeEntryRef& entry) const {
    const vcs::TreeOid* tree = entry.entry_type == INodeType::Directory ? entry.oid.as_tree() : nullptr;
    if (tree != nullptr && inner_.prefetcher) inner_.prefetcher->hint(org_, repo_, *tree);
  }

  // A listed child with no conflict to render, made at once.
  Step tree_child_now(const TreeEntryRef& entry) {
    TreeChild facts = tree_child_facts(entry);
    if (facts.conflicts) return std::nullopt;
    Step made = under_state_now([&] { return tree_child_locked(entry, facts); });
    if (made && *made) hint_prefetch(entry);
    return made;
  }

  platform::Task<Step> tree_child(const TreeEntryRef& entry) {
    TreeChild facts = tree_child_facts(entry);
    Step made;
    {
      const platform::MutexGuard state = co_await publication_->lock_state_for_lookup();
      made = tree_child_locked(entry, facts);
    }
    if (!made || !*made) co_return made;
    FoundChild found = std::move(**made);
    hint_prefetch(entry);
    // Checked and made under one hold of `state`: the answer stands.
    if (!facts.conflicts) co_return std::move(found);

    auto key = current_wal_key(ll_, found.addr.addr());
    if (!key) co_return make_unexpected(std::move(key).error());
    auto rendered = co_await fetch_materialized_conflict(ll_, *key, std::move(*facts.conflicts));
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
    const platform::MutexGuard state = co_await publication_->lock_state_for_lookup();
    co_return local_child_locked(local, read_only);
  }
  // Holding `state`.
  Step local_child_locked(const EphemeralEntry& local, bool read_only) {
    if (moved()) return std::nullopt;
    if (!parent_current()) return make_unexpected(stale());
    if (parent_retreed()) return std::nullopt;
    auto [ino, name] = inner_.names.allocate_or_reuse_named(parent_, name_);
    const std::string child_path = child_repo_path(parent_path_, name_);
    Backing backing = local_child_backing(ll_, data_key(), child_path, local);
    const NoluConfig& config = inner_.config;
    INode attrs{parent_, created_, created_, ino, local.size, config.uid, config.gid, local.perm, inode_type_of(local.kind)};
    FoundChild found;
    found.attrs = inner_.inodes
                      .insert_child(new_entry(std::move(name), attrs, std::move(backing), read_only),
                                    InodeStore::CountFor::Held)
                      .attrs;
    found.addr = ActiveInodeAddr::adopt(ino, inner_.inodes);
    return found;
  }

  platform::Task<Step> not_found() {
    const platform::MutexGuard state = co_await publication_->lock_state_for_lookup();
    co_return not_found_locked();
  }
  // Holding `state`.
  Step not_found_locked() {
    if (moved()) return std::nullopt;
    if (!parent_current()) return make_unexpected(stale());
    if (parent_retreed()) return std::nullopt;
    return make_unexpected(LLError(LLError::PathNotFound{parent_, name_}));
  }

  // The last check of an answer made before a step with no lock held: it
  // stands only if the presentation it was made for is still the current
  // one. A dropped answer releases its reference.
  platform::Task<Step> commit(FoundChild found) {
    const platform::MutexGuard state = co_await publication_->lock_state_for_lookup();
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

  // The data layer's key of the repository, for its conflict and ignore
  // maps: from the publication once bound to the repository's id.
  [[nodiscard]] const RepositoryRef& data_key() {
    const RepoKeys& keys = inner_.data->keys();
    return publication_->data_key(keys.identity_version(), [&] { return keys.repository_key(org_, repo_); },
                                  unbound_key_);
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
  std::optional<vcs::TreeOid> parent_tree_;
  bool parent_is_dir_ = true;
  std::optional<Ino> origin_;
  WallTime created_{};
  std::string parent_path_;
  // The data key while the pair is not bound to an id (see data_key).
  std::optional<RepositoryRef> unbound_key_;
};

// Whether the repository mount `ino` was realized under the identity
// (org, repo) is bound to now; not after the repository was deleted on the
// service and opened again under a new one.
bool realized_under_current_identity(const NoluLLInner& inner, Ino ino, std::string_view org, std::string_view repo) {
  const std::shared_ptr<const std::string> identity =
      inner.inodes.structure.nodes.read(ino, [](const StructuralNode* n) -> std::shared_ptr<const std::string> {
        const auto* mount = n != nullptr ? n->mount() : nullptr;
        return mount != nullptr ? (*mount)->identity : nullptr;
      });
  if (!identity) return true;
  const std::optional<std::string> id = inner.data->keys().repository_id(org, repo);
  return id && *id == *identity;
}

// The repository's checked-out commit; none without a loaded state.
platform::Task<std::optional<vcs::CommitOid>> checkout_commit(const NoluData& data, std::string org, std::string repo) {
  Result<CheckoutSnapshot, DataError> checkout = co_await data.current_checkout(std::move(org), std::move(repo));
  if (!checkout) co_return std::nullopt;
  co_return checkout->commit_id;
}

}  // namespace

// ---- lookup -----------------------------------------------------------------------------

platform::Task<Result<FoundChild, LLError>> NoluLL::lookup(const ActiveInodeAddr& parent, std::string name) {
  std::optional<log::Span> span;
  if (log::enabled(log::Level::Debug)) {
    span.emplace(log::Level::Debug, kLLLookupTarget, "lookup",
                 std::vector{log::field("name", name), log::field("parent_ino", parent.addr())});
  }
  std::optional<Result<FoundChild, LLError>> found = lookup_now(*this, parent.addr(), name);
  if (!found) found = co_await lookup_inner(*this, parent.addr(), std::move(name), true);
  if (!*found) NOLU_DEBUG(kLLLookupTarget, "lookup failed", log::field("error", found->error().debug_string()));
  co_return std::move(*found);
}

platform::Task<Result<FoundChild, LLError>> lookup_inner(NoluLL& ll, Ino parent, std::string name,
                                                         bool check_namespace) {
  NoluLLInner& inner = layer_state(ll);
  if (check_namespace) {
    if (std::optional<NamespaceChildRef> child = ll.namespace_child_kind(parent, name)) {
      NOLU_CO_AWAIT_TRY(auto realized, realize_namespace_child(ll, parent, std::move(name), *child));
      co_return FoundChild{ActiveInodeAddr::create(realized.ino, inner.inodes), realized};
    }
  }

  std::optional<ChildInode> live = active_child_inode(ll, parent, name);
  if (live) {
    // Copies the mount description only: most live children are not
    // structural and cost one shard read here.
    enum class Live { Ordinary, Structural, OrgMount };
    std::shared_ptr<const RepoMountInfo> org_mount;
    const Live kind = inner.inodes.structure.nodes.read(live->ino, [&](const StructuralNode* n) {
      if (n == nullptr) return Live::Ordinary;
      const auto* mount = n->mount();
      if (mount == nullptr || (*mount)->namespace_node) return Live::Structural;
      org_mount = *mount;
      return Live::OrgMount;
    });
    bool current = kind == Live::Structural;
    if (kind == Live::OrgMount && inner.data->mount_list().contains(org_mount->org, org_mount->repo)) {
      current = co_await repo_mount_state_is_current(ll, std::move(org_mount));
    }
    if (current) co_return FoundChild{ActiveInodeAddr::create(live->ino, inner.inodes), live->attrs};
  }

  if (parent == NoluLL::kRoot) co_return lookup_in_root(ll, std::move(name));
  // One read of the parent's node: an organisation directory, a layout
  // directory, or anything else.
  bool layout_dir = false;
  std::optional<std::string> org = inner.inodes.structure.nodes.read(parent, [&](const StructuralNode* n) {
    const std::string* name = n != nullptr ? n->org_name() : nullptr;
    layout_dir = n != nullptr && n->kind() == StructuralNode::Kind::NamespaceDir;
    return name != nullptr ? std::optional(*name) : std::nullopt;
  });
  if (org) co_return co_await lookup_in_org(ll, parent, std::move(*org), std::move(name));
  // A layout directory outside any repository has only its layout children.
  if (layout_dir && owning_repo_mount(ll, parent) == nullptr) {
    co_return make_unexpected(LLError(LLError::PathNotFound{parent, std::move(name)}));
  }

  NOLU_TRACE(kLLLookupTarget, "repo-block");
  auto names = resolve_org_repo(ll, parent);
  if (!names) co_return make_unexpected(std::move(names).error());
  InteriorLookup interior(ll, inner, parent, std::move(name), std::move(*names), std::move(live));
  co_return co_await interior.run();
}

std::optional<Result<FoundChild, LLError>> lookup_now(NoluLL& ll, Ino parent, std::string_view name) {
  NoluLLInner& inner = layer_state(ll);
  // What lookup_inner would route elsewhere than the repository interior
  // is left to it: the root, layout children, structural children, and
  // children of organisation and layout directories.
  if (parent == NoluLL::kRoot || ll.namespace_child_kind(parent, name)) return std::nullopt;
  std::optional<ChildInode> live = active_child_inode(ll, parent, name);
  if (live && inner.inodes.structure.nodes.contains(live->ino)) return std::nullopt;
  const bool interior = inner.inodes.structure.nodes.read(parent, [](const StructuralNode* n) {
    return n == nullptr || (n->org_name() == nullptr && n->kind() != StructuralNode::Kind::NamespaceDir);
  });
  if (!interior) return std::nullopt;
  Result<RepoNames, LLError> names = resolve_org_repo(ll, parent);
  if (!names) return std::nullopt;
  InteriorLookup lookup(ll, inner, parent, std::string(name), std::move(*names), std::move(live));
  return lookup.answer_now();
}

Result<FoundChild, LLError> lookup_in_root(NoluLL& ll, std::string name) {
  NoluLLInner& inner = layer_state(ll);
  NOLU_TRACE(kLLLookupTarget, "root-block");
  if (std::optional<ChildInode> live = active_child_inode(ll, NoluLL::kRoot, name)) {
    return FoundChild{ActiveInodeAddr::create(live->ino, inner.inodes), live->attrs};
  }
  if (std::optional<Ino> org = ll.org_dir_addr(name)) {
    // The detached flag is not consulted: an organisation directory never
    // leaves its path.
    std::optional<INode> attrs = inner.inodes.itable.read(
        *org, [](const InoEntry* e) { return e != nullptr ? std::optional(e->attrs) : std::nullopt; });
    if (!attrs) return make_unexpected(LLError::internal("org inode missing from itable — invariant violated"));
    return FoundChild{ActiveInodeAddr::create(*org, inner.inodes), *attrs};
  }
  NOLU_TRACE(kLLLookupTarget, "failed to find org ino addr");
  return make_unexpected(LLError(LLError::PathNotFound{NoluLL::kRoot, std::move(name)}));
}

platform::Task<Result<FoundChild, LLError>> lookup_in_org(NoluLL& ll, Ino org_dir, std::string org, std::string repo) {
  NoluLLInner& inner = layer_state(ll);
  NOLU_TRACE(kLLLookupTarget, "org-block");
  const std::shared_ptr<NoluData>& data = inner.data;
  if (!data->mount_list().contains(org, repo)) co_return make_unexpected(LLError(LLError::NotMounted{org, repo}));

  // Fast path, no lock: a realized mount whose state is loaded. The state
  // entry may find the repository recreated on the service; the mount is
  // then realized again below, which resets what it presented.
  if (std::optional<ChildInode> live = active_child_inode(ll, org_dir, repo); live && data->has_repo_state(org, repo)) {
    const bool healthy = co_await realtime_watcher_is_healthy(ll, org, repo);
    if (!healthy) {
      NOLU_CO_AWAIT_TRY_VOID(ensure_repo_state_default(ll, org, repo));
    }
    if (realized_under_current_identity(inner, live->ino, org, repo)) {
      co_return FoundChild{ActiveInodeAddr::create(live->ino, inner.inodes), live->attrs};
    }
  }

  std::optional<vcs::Rev> revision = configured_revision(ll, org, repo);
  NOLU_CO_AWAIT_TRY(auto guard, data->lock_checkout_transition(org, repo));
  // Another realization may have finished while this one waited.
  if (std::optional<ChildInode> live = active_child_inode(ll, org_dir, repo);
      live && data->has_repo_state(org, repo) && realized_under_current_identity(inner, live->ino, org, repo)) {
    const bool healthy = co_await realtime_watcher_is_healthy(ll, org, repo);
    if (healthy) co_return FoundChild{ActiveInodeAddr::create(live->ino, inner.inodes), live->attrs};
  }

  // The commit whose tree the opening gives: a loaded state's checkout
  // before the opening (an advance since only makes the test below reset
  // once more than needed), or the one a fresh opening just built, for which
  // no watcher runs yet.
  std::optional<vcs::CommitOid> opened_at = co_await checkout_commit(*data, org, repo);
  NOLU_CO_AWAIT_TRY(auto opened, realtime::open_live_repo(ll, guard, org, repo, revision));
  if (!opened_at) opened_at = co_await checkout_commit(*data, org, repo);
  while (true) {
    if (std::optional<ChildInode> live = active_child_inode(ll, org_dir, repo)) {
      std::shared_ptr<const std::string> identity = inner.inodes.structure.nodes.read(
          live->ino, [](const StructuralNode* n) -> std::shared_ptr<const std::string> {
            const auto* mount = n != nullptr ? n->mount() : nullptr;
            return mount != nullptr ? (*mount)->identity : nullptr;
          });
      if (identity && *identity != opened.repo_id) {
        co_await reset_recreated_repo_presentations(ll, org, repo, opened.repo_id, opened.root_tree_id);
      }
    }
    Result<void, LLError> watched = co_await start_watchers_after_open(ll, org, repo, opened.refresh);
    if (watched) break;
    // A loaded state whose repository was deleted on the service since:
    // opened again, the live repository is realized in its place.
    NOLU_CO_AWAIT_TRY(std::optional<OpenedRepo> reopened,
                      realtime::reopen_if_recreated(ll, guard, org, repo, revision, watched.error()));
    if (!reopened) co_return make_unexpected(std::move(watched).error());
    opened = std::move(*reopened);
    opened_at = co_await checkout_commit(*data, org, repo);
  }

  const WallTime now = std::chrono::system_clock::now();
  inner.publications.publication(org, repo)->record_opened_at(now);

  const Ino ino = allocate_or_reuse_ino(ll, org_dir, repo);
  const bool read_only = data->keys().is_repo_readonly(org, repo);
  const NoluConfig& config = inner.config;
  InoEntry entry = InoEntry::new_with_repo(
      ino, repo, INode{org_dir, now, now, ino, 0, config.uid, config.gid, 0755, INodeType::Directory},
      Backing::stored(StoredOid::tree(opened.root_tree_id)), ino, read_only, intern_repo_id(ll, org, repo));
  auto info = std::make_shared<const RepoMountInfo>(RepoMountInfo{
      std::make_shared<const std::string>(opened.repo_id), org, repo, std::nullopt, ino, !read_only});
  const INode attrs = register_structural(ll, std::move(entry), StructuralNode::repo_mount(std::move(info)));
  // The watchers' first refresh, or a running watcher's advance, may have
  // moved the checkout past that commit while no root of the repository was
  // registered for its reset to repoint: the mount would present the old
  // tree until the next change. Reset now that it is; a reset that cannot
  // run is owed to the next refresh (the watch counts as unhealthy).
  if (co_await checkout_commit(*data, org, repo) != opened_at) {
    if (Result<void, LLError> reset = co_await presentation_reset::reset_repo_state(ll, org, repo); !reset) {
      const std::shared_ptr<RepoPathPublication> publication = inner.publications.publication(org, repo);
      const platform::MutexGuard state = co_await publication->lock_state();
      publication->set_reset_pending(state, true);
    }
  }
  co_return FoundChild{ActiveInodeAddr::create(ino, inner.inodes), attrs};
}

// ---- how a found child is presented -----------------------------------------------------

std::string child_repo_path(std::string_view parent_path, std::string_view name) {
  if (parent_path.empty()) return std::string(name);
  std::string path;
  path.reserve(parent_path.size() + 1 + name.size());
  path.append(parent_path).push_back('/');
  path.append(name);
  return path;
}

Backing stored_child_backing(const NoluLL& ll, const RepositoryRef& repo_key, std::string_view child_path, bool is_dir,
                             StoredOid oid) {
  // An ignored path keeps its edits local: its overlay is made on the first
  // write, so nothing of it reaches the service.
  if (layer_state(ll).data->is_ignored(repo_key, child_path, is_dir))
    return Backing::stored_with_overlay(std::move(oid));
  return Backing::stored(std::move(oid));
}

Backing stored_child_backing(const NoluLL& ll, std::string_view org, std::string_view repo, std::string_view child_path,
                             bool is_dir, StoredOid oid) {
  return stored_child_backing(ll, layer_state(ll).data->keys().repository_key(org, repo), child_path, is_dir,
                              std::move(oid));
}

platform::Task<Backing> classify_tree_child(NoluLL& ll, std::string org, std::string repo, std::string parent_path,
                                            const TreeListing& listing,
                                            const TreeEntry& child) {
  std::string child_path = child_repo_path(parent_path, child.name);
  co_await layer_state(ll).data->probe_ignore_files(org, repo, std::move(parent_path), listing);
  co_return stored_child_backing(ll, org, repo, child_path, child.entry_type == INodeType::Directory, child.oid);
}

Backing local_child_backing(const NoluLL& ll, const RepositoryRef& repo_key, std::string_view child_path,
                            const EphemeralEntry& child) {
  if (layer_state(ll).data->is_ignored(repo_key, child_path, child.kind == EphemeralKind::Dir)) {
    return Backing::local(child.node);
  }
  return Backing::empty();
}

Backing local_child_backing(const NoluLL& ll, std::string_view org, std::string_view repo, std::string_view child_path,
                            const EphemeralEntry& child) {
  return local_child_backing(ll, layer_state(ll).data->keys().repository_key(org, repo), child_path, child);
}

}  // namespace nolu::core
