#include "nolu_ll/inode_store.hpp"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "nolu/platform/log.hpp"
#include "nolu_ll/handles.hpp"
#include "nolu_ll/log_targets.hpp"
#include "nolu_ll/publication.hpp"
#include "nolu_ll/shared_name.hpp"

namespace nolu::core {

InodeStore::InodeStore(ConflictRenderCache conflicts) : conflicts(std::move(conflicts)), gate_(LayerGate::open(this)) {}

InodeStore::~InodeStore() { close_gate(); }

void InodeStore::close_gate() noexcept { LayerGate::close(std::exchange(gate_, LayerTicket{})); }

bool InodeStore::count_one(Ino addr) {
  return itable.modify(addr, [](InoEntry& entry) { ++entry.refcount; });
}

void InodeStore::release_one(Ino addr) noexcept {
  // A loop rather than a recursion: each eviction may release its parent's
  // last count in turn, up a chain of any depth.
  for (std::optional<Ino> next = addr; next;) {
    const Ino current = *next;
    next.reset();
    bool underflow = false;
    std::optional<InoEntry> evicted = itable.with_slot(current, [&](InodeTable::Slot& slot) {
      std::optional<InoEntry> out;
      if (!slot.occupied()) return out;
      InoEntry& entry = slot.value();
      if (entry.refcount == 0) {
        underflow = true;
        return out;
      }
      if (--entry.refcount > 0 || entry.pinned) return out;
      out = slot.remove();
      return out;
    });
    if (underflow) {
      NOLU_ERROR(kLLHandlesTarget, "inode refcount underflow — invariant violated, skipping decrement",
                 log::field("addr", current));
      return;
    }
    if (!evicted) return;
    NOLU_DEBUG(kLLHandlesTarget, "evicting inode (refcount → 0)", log::field("addr", current));
    // Each removal takes only its own map's lock. The buffer record's pin,
    // released here, finds no entry any more and does nothing.
    symlink_targets.remove(current);
    const FileWalKey key = evicted->key_for(current);
    conflicts.remove(key);
    if (const std::shared_ptr<FileWal>* buffer = wal()) (*buffer)->forget_sync(key);
    if (evicted->counts_parent) next = evicted->attrs.parent;
  }
}

bool InodeStore::hold_parent(Ino parent) {
  bool held = false;
  itable.modify(parent, [&](InoEntry& entry) {
    if (entry.pinned) return;
    ++entry.refcount;
    held = true;
  });
  return held;
}

void InodeStore::release_parent_of(const InoEntry& removed) noexcept {
  if (removed.counts_parent && removed.attrs.parent) release_one(*removed.attrs.parent);
}

InodeStore::Filed InodeStore::insert_child(InoEntry entry, CountFor count) {
  const Ino ino = entry.attrs.ino;
  entry.counts_parent = entry.attrs.parent && hold_parent(*entry.attrs.parent);
  entry.refcount = 1;
  std::optional<InoEntry> refused;
  const Filed filed = itable.with_slot(ino, [&](InodeTable::Slot& slot) {
    if (!slot.occupied()) return Filed{slot.set(std::move(entry)).attrs, true, true};
    refused.emplace(std::move(entry));
    if (count == CountFor::Filed) return Filed{slot.value().attrs, false, false};
    ++slot.value().refcount;
    return Filed{slot.value().attrs, false, true};
  });
  if (refused) release_parent_of(*refused);
  return filed;
}

std::optional<INode> InodeStore::count_attached(Ino ino) {
  return itable.with_slot(ino, [](InodeTable::Slot& slot) -> std::optional<INode> {
    if (!slot.occupied() || slot.value().detached) return std::nullopt;
    ++slot.value().refcount;
    return slot.value().attrs;
  });
}

bool InodeStore::move_entry(Ino ino, Ino from_parent, std::string_view from_name, Ino to_parent,
                            std::string_view to_name, bool attached_only) {
  SharedName name(to_name);  // made before the lock
  const bool held = hold_parent(to_parent);
  bool moved = false;
  bool released = false;
  itable.modify(ino, [&](InoEntry& entry) {
    if (attached_only && entry.detached) return;
    if (entry.attrs.parent != from_parent || entry.name != from_name) return;
    entry.attrs.parent = to_parent;
    entry.name = std::move(name);
    released = entry.counts_parent;
    entry.counts_parent = held;
    moved = true;
  });
  if (!moved) {
    if (held) release_one(to_parent);
    return false;
  }
  if (released) release_one(from_parent);
  return true;
}

bool InodeStore::presents(Ino ino, std::uint64_t id) const {
  return itable.read(ino, [&](const InoEntry* e) {
    return e != nullptr && !e->detached && e->incarnation_id == id &&
           (!e->incarnation || !e->incarnation->detached.load(std::memory_order_acquire));
  });
}

std::optional<Ino> InodeStore::origin_structure_of(Ino ino) const {
  return itable.read(ino, [](const InoEntry* e) { return e ? e->origin() : std::nullopt; });
}

std::shared_ptr<const RepoMountInfo> InodeStore::owning_repo_mount(Ino ino) const {
  const std::optional<Ino> origin = origin_structure_of(ino);
  if (!origin) return nullptr;
  return structure.nodes.read(*origin, [](const StructuralNode* n) -> std::shared_ptr<const RepoMountInfo> {
    if (n == nullptr) return nullptr;
    const auto* mount = n->mount();
    return mount ? *mount : nullptr;
  });
}

Result<RepoLocationWithRoot, LLError> InodeStore::repo_location_with_root(Ino addr) const {
  // The entries' own name blocks, shared (no copy per component), from the
  // inode up.
  std::vector<SharedName> names;
  Ino current = addr;
  std::size_t examined = 0;
  std::size_t restarts = 0;
  for (;;) {
    if (examined++ >= kMaxParentWalkDepth) {
      NOLU_ERROR(kLLPathsTarget, "parent chain exceeded MAX_PARENT_WALK_DEPTH", log::field("addr", addr));
      return make_unexpected(
          LLError::internal(fmt::format("parent chain exceeded MAX_PARENT_WALK_DEPTH for inode {}", addr)));
    }
    // Only a repository mount ends the walk; every other structural inode
    // is passed through like a directory.
    std::shared_ptr<const RepoMountInfo> mount =
        structure.nodes.read(current, [](const StructuralNode* n) -> std::shared_ptr<const RepoMountInfo> {
          if (n == nullptr) return nullptr;
          const auto* m = n->mount();
          return m ? *m : nullptr;
        });
    if (mount) {
      std::string path;
      std::size_t bytes = names.size();
      for (const SharedName& name : names) bytes += name.view().size();
      path.reserve(bytes);
      for (auto name = names.rbegin(); name != names.rend(); ++name) {
        if (name != names.rbegin()) path.push_back('/');
        path.append(name->view());
      }
      return RepoLocationWithRoot{mount->org, mount->repo, std::move(path), current};
    }
    enum class Step { Up, Missing, Top };
    std::optional<Ino> parent;
    const Step step = itable.read(current, [&](const InoEntry* e) {
      if (e == nullptr) return Step::Missing;
      if (!e->attrs.parent) return Step::Top;
      parent = e->attrs.parent;
      names.push_back(e->name);
      return Step::Up;
    });
    if (step == Step::Missing) {
      // Each step reads one entry, so between two of them a rename may move
      // the entry below to another directory and give back its count on
      // this one, which a last release then evicts: an ancestor read a step
      // ago may be gone. The walk starts over from the inode, whose chain
      // is whole again (every entry's parent has an entry). Only the inode
      // itself missing, or a chain still broken after many fresh starts,
      // is an error.
      if (current == addr || restarts++ >= kMaxParentWalkRestarts) {
        return make_unexpected(LLError::missing_active_inode());
      }
      names.clear();
      current = addr;
      examined = 0;
      continue;
    }
    if (step == Step::Top) {
      return make_unexpected(LLError::internal("walk-up reached None parent on repo-interior inode"));
    }
    current = *parent;
  }
}

bool InodeStore::wal_key_is_current(const FileWalKey& key) const {
  return itable.read(key.addr, [&](const InoEntry* e) {
    return e != nullptr && !e->detached && e->incarnation_id == key.incarnation && e->repo_id() == key.repo_id;
  });
}

Result<void, LLError> InodeStore::ensure_wal_key_current(const FileWalKey& key, PathPublications& publications) const {
  if (!wal_key_is_current(key)) return make_unexpected(LLError::Stale{key.addr});
  if (!owning_repo_mount(key.addr)) return {};
  RepoLocationWithRoot location = NOLU_TRY(repo_location_with_root(key.addr));
  if (publications.publication(location.org, location.repo)->in_transition()) {
    return make_unexpected(LLError::Stale{key.addr});
  }
  return {};
}

}  // namespace nolu::core
