#pragma once
// InodeStore: every inode's entry, the structural nodes, and what lives and
// dies with an entry (its link target, its cached conflict rendering, its
// write-back record). It is what counted inode references reach (through
// its gate, layer_gate.hpp) and what the write-back buffer's backend reads.
//
// Lock rules: each map is a sharded concurrent map whose shard lock is held
// for one callback only (inode_table.hpp says what a callback may not do);
// no method holds two shard locks at once, and none suspends. `file_wal` is
// filled once before the layer is handed out and read without a lock.
//
// Release order: the gate closes first (the layer closes it before any of
// its own fields go; the destructor closes it when the layer did not), then
// the inode table, the structural tables, link targets, conflict renderings,
// and last the write-back buffer.
#include <memory>
#include <optional>
#include <string_view>

#include "nolu/platform/bytes.hpp"
#include "nolu/platform/concurrent_map.hpp"
#include "nolu/platform/result.hpp"
#include "nolu_data/cache/bundle.hpp"
#include "nolu_ll/error.hpp"
#include "nolu_ll/inode_table.hpp"
#include "nolu_ll/layer_gate.hpp"
#include "nolu_ll/paths.hpp"
#include "nolu_ll/set_once.hpp"
#include "nolu_ll/structure.hpp"
#include "nolu_ll/wal.hpp"
#include "nolu_ll/wal_key.hpp"

namespace nolu::core {

class PathPublications;

// Rendered contents of conflicted files, per file presentation.
using ConflictRenderCache = ConflictCache<FileWalKey, FileWalKeySerializer>;

class InodeStore {
 public:
  explicit InodeStore(ConflictRenderCache conflicts);
  ~InodeStore();
  InodeStore(const InodeStore&) = delete;
  InodeStore& operator=(const InodeStore&) = delete;

  // ---- fields, in reverse release order ----

  // The write-back buffer; null only while the layer is being built.
  SetOnce<std::shared_ptr<FileWal>> file_wal;
  ConflictRenderCache conflicts;
  platform::ConcurrentMap<Ino, platform::SharedBytes> symlink_targets;
  StructuralTables structure;
  InodeTable itable;

  [[nodiscard]] const std::shared_ptr<FileWal>* wal() const noexcept { return file_wal.get(); }
  // Where counted references find this store.
  [[nodiscard]] LayerTicket gate() const noexcept { return gate_; }
  // Turns counted references away and waits for releases in progress; later
  // calls do nothing. Not from a thread inside the gate.
  void close_gate() noexcept;

  // ---- counted references (ActiveInodeAddr) ----
  //
  // Invariant: every entry's parent has an entry. An entry whose parent is
  // not pinned holds one count on it (`counts_parent`), taken before the
  // entry is filed and given back after it leaves the table, so a
  // directory is evicted only once nothing is loaded below it: a walk up
  // from any entry meets every ancestor, whatever dropped the directory's
  // own references meanwhile (a reset's notices, a released pin). Pinned
  // entries never go, so entries below them hold nothing.

  // Takes one count on `addr` if the table holds it; says whether it did.
  bool count_one(Ino addr);
  // Lowers the count of `addr` under its shard lock; the release from 1 to
  // 0 of an unpinned entry evicts it and then, with no lock held, its link
  // target, conflict rendering and write-back record, and gives back the
  // count it held on its parent (which may evict the parent in turn). A
  // count already 0 is logged at error level and left. Never suspends,
  // never throws.
  void release_one(Ino addr) noexcept;

  // What `insert_child` counts for its caller, in the shard step that
  // files the entry (so no release elsewhere can evict it first).
  enum class CountFor {
    Filed,  // the offered entry, when it is filed
    Held,   // whichever entry the table holds under the number
  };
  // What `insert_child` found.
  struct Filed {
    INode attrs;            // of the entry the table holds under the number
    bool inserted = false;  // whether it is the one offered
    bool counted = false;   // whether it took a count for the caller
  };
  // Files `entry` under its number unless the number has an entry, with the
  // count its parent holds; a refused entry is released after the shard
  // lock, with the parent's count it took. The caller holds a reference to
  // the parent, and adopts the count taken for it (ActiveInodeAddr::adopt).
  Filed insert_child(InoEntry entry, CountFor count);
  // One count on the entry of `ino` when it is present and not detached, in
  // one shard step; its attributes then. The caller adopts the count.
  std::optional<INode> count_attached(Ino ino);
  // Moves the entry of `ino` from (from_parent, from_name) to (to_parent,
  // to_name) when it stands there (and, with `attached_only`, is not
  // detached); the count it holds on its parent moves with it. Whether it
  // moved. The caller holds a reference to `to_parent`.
  bool move_entry(Ino ino, Ino from_parent, std::string_view from_name, Ino to_parent, std::string_view to_name,
                  bool attached_only);
  // After `removed` left the table (not through release_one): gives back
  // the count it held on its parent.
  void release_parent_of(const InoEntry& removed) noexcept;

  // ---- presentations ----

  // The shared record of the presentation `ino`'s entry stands for, made
  // now when it has none; null without an entry, or when `wanted(const
  // InoEntry&)` (tested under each lock taken) refuses it. A shared lock,
  // then an exclusive one only to make the record.
  template <class Wanted>
  [[nodiscard]] std::shared_ptr<PathIncarnation> incarnation_of(Ino ino, Wanted&& wanted) {
    bool make = false;
    std::shared_ptr<PathIncarnation> made = itable.read(ino, [&](const InoEntry* e) -> std::shared_ptr<PathIncarnation> {
      if (e == nullptr || !wanted(*e)) return nullptr;
      make = e->incarnation == nullptr;
      return e->incarnation;
    });
    if (!make) return made;
    return itable.with_slot(ino, [&](InodeTable::Slot& slot) -> std::shared_ptr<PathIncarnation> {
      if (!slot.occupied() || !wanted(slot.value())) return nullptr;
      return slot.value().shared_incarnation();
    });
  }
  [[nodiscard]] std::shared_ptr<PathIncarnation> incarnation_of(Ino ino) {
    return incarnation_of(ino, [](const InoEntry&) { return true; });
  }
  // Whether `ino` has an entry that still presents incarnation `id` and is
  // not detached.
  [[nodiscard]] bool presents(Ino ino, std::uint64_t id) const;

  // ---- queries over entries and structural nodes ----

  // The origin stored in the entry; none for an absent entry.
  [[nodiscard]] std::optional<Ino> origin_structure_of(Ino ino) const;
  // The mount recorded as the inode's origin; null for the root,
  // organisation directories, layout directories outside mounts, and
  // numbers without an entry.
  [[nodiscard]] std::shared_ptr<const RepoMountInfo> owning_repo_mount(Ino ino) const;
  // Walks parent links up to the repository mount, examining at most
  // kMaxParentWalkDepth inodes; an ancestor that a concurrent rename let go
  // between two steps starts the walk over from `addr` (at most
  // kMaxParentWalkRestarts times). Internal errors: "itable lookup failed on
  // active inode" (`addr` has no entry), "walk-up reached None parent on
  // repo-interior inode", "parent chain exceeded MAX_PARENT_WALK_DEPTH for
  // inode {addr}".
  [[nodiscard]] Result<RepoLocationWithRoot, LLError> repo_location_with_root(Ino addr) const;

  // The blob id a file's stored backing (without overlay) holds; the
  // all-zero id for a stored conflict. Anything else, or no entry: internal
  // "stored_oid called on non-blob inode". One shard lock.
  [[nodiscard]] Result<vcs::BlobOid, LLError> stored_oid(Ino ino) const;

  // ---- write-buffer key currency ----

  // Whether the entry of key.addr is live and presents the key's
  // incarnation of its repository.
  [[nodiscard]] bool wal_key_is_current(const FileWalKey& key) const;
  // Stale unless the key is current and no transition of its repository
  // runs (`publications` tells). A snapshot only.
  [[nodiscard]] Result<void, LLError> ensure_wal_key_current(const FileWalKey& key,
                                                             PathPublications& publications) const;

 private:
  // One count on `parent` unless it is pinned (or has no entry); whether
  // one was taken.
  bool hold_parent(Ino parent);

  LayerTicket gate_;
};

}  // namespace nolu::core
