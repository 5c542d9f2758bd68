#pragma once
// What outlives one inode-layer operation and must stay tied to the inode it
// was made for: counted inode references, path incarnations (the identity
// of one presentation of a path), open file handles and their leases.
//
// Threading: all of these may move between tasks and threads. Releasing an
// ActiveInodeAddr takes the inode table's shard lock of its number
// (blocking, never suspending) and may evict the inode on the releasing
// thread; so never release one, or drop anything that may hold one (a
// handle, a write-back record), inside a callback of an inode-layer map.
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

#include "nolu/platform/bytes.hpp"
#include "nolu/platform/sync.hpp"
#include "nolu_ll/entry.hpp"
#include "nolu_ll/layer_gate.hpp"
#include "nolu_ll/set_once.hpp"
#include "nolu_ll/wal_key.hpp"
#include "types/inode.hpp"

namespace nolu::core {

class InodeStore;

// A file as it was at one moment: its attributes, its backing, and its
// bytes when they live outside a stored blob (write-back buffer, local heap,
// link target, conflict rendering); absent bytes are read through the
// backing. Copying shares the bytes.
struct FileHandleSnapshot {
  INode attrs;
  Backing backing;
  std::optional<platform::SharedBytes> data;
};

// The shared record of one presentation of one inode's path, made when an
// open, a detach or a conflict rendering first needs it (the entry holds
// the presentation's id and repository inline until then). Shared: the
// inode's entry holds it, and so do open handles, their leases and detaches
// in progress; compared by identity (the record), while write-back keys,
// which outlive records, compare `id`. Flags only ever go from false to
// true.
class PathIncarnation {
 public:
  // The next process-wide presentation id (the first is 1).
  [[nodiscard]] static std::uint64_t next_id() noexcept;
  // The record of presentation `id` of `repo_id`.
  [[nodiscard]] static std::shared_ptr<PathIncarnation> make(std::uint64_t id, RepoId repo_id);

  PathIncarnation(const PathIncarnation&) = delete;
  PathIncarnation& operator=(const PathIncarnation&) = delete;

  [[nodiscard]] std::uint64_t id() const noexcept { return id_; }
  [[nodiscard]] RepoId repo_id() const noexcept { return repo_id_; }
  // The write-back key of inode `addr` under this incarnation.
  [[nodiscard]] FileWalKey key_for(Ino addr) const noexcept { return FileWalKey{addr, id_, repo_id_}; }

  // Handles captured under this incarnation whose lease is alive
  // (acquire-release additions, acquire reads).
  std::atomic<std::uint64_t> open_handles{0};
  // Held by a capture and by a detach across their whole work, so the two
  // never interleave. Guards no data.
  platform::AsyncMutex lock;
  // The inode as it was detached, for handles that outlive the detach.
  SetOnce<FileHandleSnapshot> frozen;
  // Set (release) by detaching; read with acquire.
  std::atomic<bool> detached{false};
  // Set (release) by detaching while handles were open; such an inode is
  // never given its path back.
  std::atomic<bool> held_open{false};

 private:
  struct Private {};

 public:
  PathIncarnation(Private, std::uint64_t id, RepoId repo_id) noexcept : id_(id), repo_id_(repo_id) {}

 private:
  const std::uint64_t id_;
  const RepoId repo_id_;
};

// Counts one open handle on an incarnation while alive: created after
// raising `open_handles`, lowers it when the last holder lets go.
class IncarnationLease {
 public:
  explicit IncarnationLease(std::shared_ptr<PathIncarnation> incarnation) noexcept
      : incarnation_(std::move(incarnation)) {}
  ~IncarnationLease() {
    if (incarnation_) incarnation_->open_handles.fetch_sub(1, std::memory_order_acq_rel);
  }
  IncarnationLease(const IncarnationLease&) = delete;
  IncarnationLease& operator=(const IncarnationLease&) = delete;

  [[nodiscard]] const std::shared_ptr<PathIncarnation>& incarnation() const noexcept { return incarnation_; }

 private:
  std::shared_ptr<PathIncarnation> incarnation_;
};

// A counted reference to one inode: while it lives, the inode's entry is not
// evicted. Move-only; each value stands for at most one count.
//
// It holds the layer weakly (a ticket of its inode store's gate,
// layer_gate.hpp), so it never keeps the layer alive, and releasing it
// touches no counter shared with other inodes' references. It records
// whether it took a count: one made while the number had no entry, or while
// the layer was gone, counts nothing and releases nothing, so it can never
// take a count from a later entry under the same number.
//
// Releasing (destruction, move-assignment, reset) lowers the count under the
// entry's shard lock; the release from 1 to 0 of an unpinned entry evicts
// it: the entry, its link target, its cached conflict rendering and its
// write-back record go; its name keeps its number. Synchronous, never
// throws, never suspends, so it is safe in destructors and in the unwinding
// of a cancelled task.
class ActiveInodeAddr {
 public:
  // A reference that counts nothing.
  ActiveInodeAddr() noexcept = default;

  // Counts one more reference on `addr` when the store's table holds it.
  [[nodiscard]] static ActiveInodeAddr create(Ino addr, InodeStore& store);
  // The same for a holder of a weak reference (the write-back buffer's
  // backend): counts nothing when the store is gone.
  [[nodiscard]] static ActiveInodeAddr unchecked(Ino addr, const std::weak_ptr<InodeStore>& store);
  // Files `entry` under its number (attrs.ino) already counted once for
  // the reference returned, all under one shard lock, unless the number has
  // an entry: none then (the refused entry is released after the lock).
  // Between the insert and the count no release elsewhere can evict it.
  [[nodiscard]] static std::optional<ActiveInodeAddr> insert_counted(InoEntry entry, InodeStore& store);
  // The reference for a count the caller has just taken on the entry of
  // `addr` in a shard step of its own (InodeStore::insert_child,
  // count_attached): checking an entry and counting it in two steps would
  // let a last release evict it in between, and the reference count nothing.
  [[nodiscard]] static ActiveInodeAddr adopt(Ino addr, InodeStore& store) noexcept;

  ActiveInodeAddr(ActiveInodeAddr&& other) noexcept
      : layer_(other.layer_), addr_(other.addr_), counted_(std::exchange(other.counted_, false)) {}
  ActiveInodeAddr& operator=(ActiveInodeAddr&& other) noexcept {
    if (this != &other) {
      release();
      layer_ = other.layer_;
      addr_ = other.addr_;
      counted_ = std::exchange(other.counted_, false);
    }
    return *this;
  }
  ActiveInodeAddr(const ActiveInodeAddr&) = delete;
  ActiveInodeAddr& operator=(const ActiveInodeAddr&) = delete;
  ~ActiveInodeAddr() { release(); }

  [[nodiscard]] Ino addr() const noexcept { return addr_; }
  // Whether this reference holds a count.
  [[nodiscard]] bool counted() const noexcept { return counted_; }
  // Releases now (see above); the reference counts nothing afterwards.
  void reset() noexcept { release(); }

 private:
  ActiveInodeAddr(LayerTicket layer, Ino addr, bool counted) noexcept : layer_(layer), addr_(addr), counted_(counted) {}
  void release() noexcept;

  LayerTicket layer_;
  Ino addr_ = 0;
  bool counted_ = false;
};

// An open file: a counted reference of its own on the inode, the snapshot
// taken at capture, the incarnation it was captured under and the lease
// that counts it open there, and its handle number.
//
// While it matches its inode's entry (the entry holds its incarnation and
// neither is detached) reads through it see the inode's live state; after
// that they read the incarnation's frozen snapshot when detaching made one,
// else the handle's own.
//
// Released in this order: the inode reference (which may evict the inode),
// the snapshot, the incarnation, the lease.
class ActiveFileHandle {
 public:
  ActiveFileHandle(ActiveInodeAddr addr, FileHandleSnapshot snapshot, std::shared_ptr<PathIncarnation> incarnation,
                   std::shared_ptr<IncarnationLease> lease, std::uint64_t id) noexcept
      : addr_(std::move(addr)),
        snapshot_(std::move(snapshot)),
        incarnation_(std::move(incarnation)),
        lease_(std::move(lease)),
        id_(id) {}
  ActiveFileHandle(ActiveFileHandle&&) noexcept = default;
  ActiveFileHandle& operator=(ActiveFileHandle&&) = delete;
  ActiveFileHandle(const ActiveFileHandle&) = delete;
  ~ActiveFileHandle() {
    addr_.reset();
    snapshot_.reset();
    incarnation_.reset();
    lease_.reset();
  }

  [[nodiscard]] const ActiveInodeAddr& addr() const noexcept { return addr_; }
  [[nodiscard]] const FileHandleSnapshot& snapshot() const noexcept { return *snapshot_; }
  [[nodiscard]] const std::shared_ptr<PathIncarnation>& incarnation() const noexcept { return incarnation_; }
  [[nodiscard]] const std::shared_ptr<IncarnationLease>& lease() const noexcept { return lease_; }
  [[nodiscard]] std::uint64_t id() const noexcept { return id_; }

 private:
  ActiveInodeAddr addr_;
  std::optional<FileHandleSnapshot> snapshot_;
  std::shared_ptr<PathIncarnation> incarnation_;
  std::shared_ptr<IncarnationLease> lease_;
  std::uint64_t id_;
};

}  // namespace nolu::core
