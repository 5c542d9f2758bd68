// Attributes (getattr, getattr_file_handle) and giving a detached inode its
// path back (revalidate_detached_inode).
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "nolu/platform/log.hpp"
#include "nolu_ll/inner.hpp"
#include "nolu_ll/nolu_ll_internal.hpp"

namespace nolu::core {

// ---- getattr ------------------------------------------------------------------------

namespace {

// What getattr read from the entry.
struct AttrRead {
  INode attrs;
  std::optional<PathConflictOids> conflict;  // a Stored conflict: its terms
  bool overlay_candidate = false;            // StoredWithOverlay of a blob, no local copy yet
};

}  // namespace

platform::Task<Result<INode, LLError>> NoluLL::getattr(const ActiveInodeAddr& addr) {
  std::optional<log::Span> span;
  if (log::enabled(log::Level::Debug)) {
    span.emplace(log::Level::Debug, kLLLookupTarget, "getattr", std::vector{log::field("ino", addr.addr())});
  }
  auto got = co_await getattr_inner(*this, addr.addr());
  if (!got) NOLU_DEBUG(kLLLookupTarget, "getattr failed", log::field("error", got.error().to_string()));
  co_return got;
}

platform::Task<Result<INode, LLError>> getattr_inner(NoluLL& ll, Ino ino) {
  NoluLLInner& inner = layer_state(ll);
  NOLU_CO_AWAIT_TRY_VOID(upgrade_conflict_backing(ll, ino));

  std::optional<AttrRead> read = inner.inodes.itable.read(ino, [](const InoEntry* e) -> std::optional<AttrRead> {
    if (e == nullptr) return std::nullopt;
    AttrRead out{e->attrs, std::nullopt, false};
    const StoredOid* oid = e->backing.stored_oid();
    if (e->backing.kind() == Backing::Kind::Stored && oid->as_conflicted() != nullptr) {
      out.conflict = PathConflictOids{oid->as_conflicted()->adds, oid->as_conflicted()->removes};
    } else if (e->backing.kind() == Backing::Kind::StoredWithOverlay && oid->as_blob() != nullptr &&
               e->backing.overlay() == nullptr) {
      out.overlay_candidate = true;
    }
    return out;
  });
  if (!read) co_return make_unexpected(LLError::missing_active_inode());
  INode attrs = read->attrs;

  if (read->overlay_candidate) {
    if (std::optional<ActiveEphemeralId> overlay = co_await adopt_shared_overlay(ll, ino); overlay && *overlay) {
      attrs.size = EphemeralHeap::meta(*overlay).size;
    }
  }

  if (read->conflict) {
    auto key = current_wal_key(ll, ino);
    if (!key) co_return make_unexpected(std::move(key).error());
    // The buffer holds the file's content; writes keep the size.
    if ((*inner.inodes.wal())->contains(*key)) co_return attrs;
    NOLU_CO_AWAIT_TRY(auto rendered, fetch_materialized_conflict(ll, *key, std::move(*read->conflict)));
    const std::uint64_t length = rendered.size();
    if (length != attrs.size) {
      attrs.size = length;
      // Stored only for the presentation rendered, and not once a write
      // made the buffer the file's content: a write's size stays.
      if (!(*inner.inodes.wal())->contains(*key)) {
        inner.inodes.itable.modify(ino, [&](InoEntry& e) {
          if (!e.detached && e.incarnation_id == key->incarnation) e.attrs.size = length;
        });
      }
    }
  }
  co_return attrs;
}

platform::Task<INode> getattr_file_handle(const NoluLL& ll, const ActiveFileHandle& handle) {
  const std::shared_ptr<PathIncarnation>& incarnation = handle.incarnation();
  // Under the incarnation's lock a detach is either done (the frozen
  // snapshot is set) or not begun.
  platform::MutexGuard held = co_await incarnation->lock.lock();
  std::optional<INode> live =
      layer_state(ll).inodes.itable.read(handle.addr().addr(), [&](const InoEntry* e) -> std::optional<INode> {
        if (e == nullptr || !file_handle_matches_entry(handle, *e)) return std::nullopt;
        return e->attrs;
      });
  if (live) co_return *live;
  if (const FileHandleSnapshot* frozen = incarnation->frozen.get()) co_return frozen->attrs;
  co_return handle.snapshot().attrs;
}

// ---- revalidation -----------------------------------------------------------------------

namespace {

// What the path names in the repository's current tree.
struct ResolvedTarget {
  TreeEntry entry;
  Backing backing;
};

// One revalidation of inode `ino`, which stood for `name` in `parent`.
class Revalidation {
 public:
  using Attempt = std::optional<Result<void, LLError>>;  // nullopt: start over

  // `ll` and `inner` (its state) must outlive the revalidation.
  Revalidation(NoluLL& ll, NoluLLInner& inner, Ino ino, Ino parent, std::string name,
               RepoLocationWithRoot location)
      : ll_(ll),
        inner_(inner),
        ino_(ino),
        parent_(parent),
        name_(std::move(name)),
        location_(std::move(location)),
        publication_(repo_path_publication(ll, location_.org, location_.repo)) {}

  platform::Task<Result<void, LLError>> run() {
    auto attempt = [this](platform::MutexGuard state, std::uint64_t generation) {
      return once(std::move(state), generation);
    };
    co_return co_await RepoPathPublication::retry_while_moving<Result<void, LLError>>(publication_, attempt);
  }

 private:
  [[nodiscard]] bool moved() const noexcept { return publication_->moved_since(generation_); }
  [[nodiscard]] bool held_open() const {
    return inner_.inodes.itable.read(ino_, [](const InoEntry* e) {
      return e != nullptr && e->incarnation && e->incarnation->held_open.load(std::memory_order_acquire);
    });
  }

  // One try, begun under `state` (released before the tree is resolved)
  // at `generation`.
  platform::Task<Attempt> once(platform::MutexGuard state, std::uint64_t generation) {
    generation_ = generation;
    vcs::TreeOid root;
    {
      const platform::MutexGuard held = std::move(state);
      std::optional<vcs::TreeOid> tree = inner_.inodes.itable.read(location_.root, [](const InoEntry* e) {
        const vcs::TreeOid* t = e != nullptr ? e->backing.tree_id() : nullptr;
        return t != nullptr ? std::optional(*t) : std::nullopt;
      });
      if (!tree) co_return make_unexpected(LLError::internal("repo root has no current tree backing"));
      root = *tree;
    }

    NOLU_CO_AWAIT_TRY(auto target, resolve(root));
    if (!target) {
      platform::MutexGuard state = co_await publication_->lock_state();
      if (moved()) co_return std::nullopt;
      co_return make_unexpected(LLError(LLError::PathNotFound{parent_, name_}));
    }
    co_return co_await publish(std::move(*target));
  }

  // Walks the path from `root`. Every directory passed has its ignore files
  // loaded (a repository's rules can be dropped while its inodes live), and
  // the target is classified as lookup classifies a child: an ignored path
  // gets an overlay backing, so its edits stay local.
  platform::Task<Result<std::optional<ResolvedTarget>, LLError>> resolve(vcs::TreeOid tree) {
    std::vector<std::string_view> components;
    for (std::size_t start = 0; start <= location_.path.size();) {
      const std::size_t slash = std::min(location_.path.find('/', start), location_.path.size());
      if (slash > start) components.push_back(std::string_view(location_.path).substr(start, slash - start));
      start = slash + 1;
    }
    std::string dir;
    for (std::size_t i = 0; i < components.size(); ++i) {
      NOLU_CO_AWAIT_TRY(auto listed, inner_.data->list_tree_shared(location_.org, location_.repo, tree));
      const TreeList listing = std::move(listed);
      const std::optional<TreeEntryRef> entry = listing->find(components[i]);
      if (!entry) co_return std::nullopt;
      if (i + 1 < components.size()) {
        const vcs::TreeOid* next = entry->oid.as_tree();
        if (next == nullptr) co_return std::nullopt;
        co_await inner_.data->probe_ignore_files(location_.org, location_.repo, dir, *listing);
        tree = *next;
        if (!dir.empty()) dir += '/';
        dir += components[i];
        continue;
      }
      ResolvedTarget target{entry->to_entry(), Backing::empty()};
      if (entry->oid.as_blob() != nullptr) {
        if (std::optional<PathConflictOids> terms =
                inner_.data->get_conflict_oids(location_.org, location_.repo, location_.path)) {
          target.entry.oid = StoredOid::conflicted(std::move(terms->adds), std::move(terms->removes));
        }
      }
      target.backing = co_await classify_tree_child(ll_, location_.org, location_.repo, dir, *listing, target.entry);
      co_return std::optional(std::move(target));
    }
    co_return std::nullopt;  // the mount itself has no path to resolve
  }

  platform::Task<Attempt> publish(ResolvedTarget target) {
    platform::MutexGuard state = co_await publication_->lock_state();
    if (moved()) co_return std::nullopt;
    if (held_open()) co_return make_unexpected(LLError(LLError::Stale{ino_}));
    if (std::optional<Ino> named = inner_.names.get(parent_, name_); named && *named != ino_) {
      co_return Result<void, LLError>{};  // another inode stands for the name now
    }
    auto key = current_wal_key(ll_, ino_);
    if (!key) co_return make_unexpected(std::move(key).error());
    // The replaced backing and incarnation record are let go after the lock.
    std::shared_ptr<PathIncarnation> replaced;
    Backing backing = std::move(target.backing);
    bool changed = false;
    inner_.inodes.itable.modify(ino_, [&](InoEntry& e) {
      if (!e.detached) return;  // another revalidation got there first
      e.attrs.perm = git_mode_to_perms(target.entry.mode);
      e.attrs.size = target.entry.size;
      e.attrs.kind = target.entry.entry_type;
      std::swap(e.backing, backing);
      replaced = e.renew_incarnation(key->repo_id);
      e.detached = false;
      changed = true;
    });
    if (changed) {
      // Under `state` the name named this inode or nothing; a record made
      // meanwhile by anyone else is never overwritten.
      (void)inner_.names.insert_if_absent(parent_, name_, ino_);
      (void)inner_.inodes.symlink_targets.remove(ino_);
      inner_.inodes.conflicts.remove(*key);
    }
    co_return Result<void, LLError>{};
  }

  NoluLL& ll_;
  NoluLLInner& inner_;
  const Ino ino_;
  const Ino parent_;
  const std::string name_;
  const RepoLocationWithRoot location_;
  const std::shared_ptr<RepoPathPublication> publication_;
  std::uint64_t generation_ = 0;  // of the running attempt
};

}  // namespace

platform::Task<Result<void, LLError>> revalidate_detached_inode(NoluLL& ll, Ino addr) {
  NoluLLInner& inner = layer_state(ll);
  struct Seen {
    std::optional<Ino> parent;
    std::string name;
    bool detached = false;
  };
  std::optional<Seen> seen = inner.inodes.itable.read(addr, [](const InoEntry* e) -> std::optional<Seen> {
    if (e == nullptr) return std::nullopt;
    return Seen{e->attrs.parent, e->name.str(), e->detached};
  });
  if (!seen) co_return make_unexpected(LLError(LLError::Stale{addr}));
  if (!seen->detached) co_return Result<void, LLError>{};
  // An inode detached while open keeps its frozen data for its handles and
  // never gets its path back.
  const bool held_open = inner.inodes.itable.read(addr, [](const InoEntry* e) {
    return e != nullptr && e->incarnation && e->incarnation->held_open.load(std::memory_order_acquire);
  });
  if (held_open || !seen->parent) co_return make_unexpected(LLError(LLError::Stale{addr}));

  RepoLocationWithRoot location = NOLU_CO_TRY(resolve_repo_location_with_root(ll, addr));
  Revalidation revalidation(ll, inner, addr, *seen->parent, std::move(seen->name), std::move(location));
  co_return co_await revalidation.run();
}

}  // namespace nolu::core
