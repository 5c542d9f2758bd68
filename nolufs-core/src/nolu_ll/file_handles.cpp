// Capturing file handles, the snapshot of a file's bytes, and the detach of
// one inode that a capture never interleaves with.
#include "nolu_ll/file_handles.hpp"

#include <limits>
#include <utility>

#include "nolu/platform/log.hpp"
#include "nolu/platform/sync.hpp"
#include "nolu_ll/inode_store.hpp"
#include "nolu_ll/log_targets.hpp"

namespace nolu::core {

namespace {

// What a capture or a detach copies out of the entry under its shard lock.
struct EntryCopy {
  INode attrs;
  Backing backing;
};

// The entry's shared record, made now when it has none.
std::shared_ptr<PathIncarnation> incarnation_of(Ino ino, InodeStore& inodes) { return inodes.incarnation_of(ino); }

}  // namespace

bool FileHandles::matches_incarnation(const std::shared_ptr<PathIncarnation>& incarnation,
                                      const InoEntry& entry) noexcept {
  return !incarnation->detached.load(std::memory_order_acquire) && !entry.detached &&
         entry.incarnation == incarnation;
}

bool FileHandles::incarnation_is_current(Ino addr, const std::shared_ptr<PathIncarnation>& incarnation,
                                         const InodeStore& inodes) {
  return inodes.itable.read(addr,
                            [&](const InoEntry* e) { return e != nullptr && matches_incarnation(incarnation, *e); });
}

void FileHandles::detach_entry(InoEntry& entry) noexcept {
  if (entry.incarnation) entry.incarnation->detached.store(true, std::memory_order_release);
  entry.detached = true;
}

platform::Task<Result<ActiveFileHandle, LLError>> FileHandles::capture(const ActiveInodeAddr& addr,
                                                                       InodeStore& inodes) {
  const Ino ino = addr.addr();
  std::shared_ptr<PathIncarnation> incarnation = incarnation_of(ino, inodes);
  if (!incarnation) co_return make_unexpected(LLError::missing_active_inode());

  // Held to the end: a detach runs either entirely before this capture or
  // entirely after it.
  platform::MutexGuard held = co_await incarnation->lock.lock();

  std::optional<EntryCopy> copied = inodes.itable.read(ino, [&](const InoEntry* e) -> std::optional<EntryCopy> {
    if (e == nullptr || !matches_incarnation(incarnation, *e)) return std::nullopt;
    return EntryCopy{e->attrs, e->backing};
  });
  if (!copied) co_return make_unexpected(LLError::Stale{ino});
  if (copied->attrs.kind == INodeType::Directory) co_return make_unexpected(LLError::IsDirectory{ino});

  NOLU_CO_AWAIT_TRY(auto data, snapshot_data(incarnation->key_for(ino), copied->backing, inodes));

  // Nothing below can fail.
  const std::uint64_t id = next_handle_.fetch_add(1, std::memory_order_relaxed);
  ActiveInodeAddr own = ActiveInodeAddr::create(ino, inodes);
  incarnation->open_handles.fetch_add(1, std::memory_order_acq_rel);
  auto lease = std::make_shared<IncarnationLease>(incarnation);
  held.unlock();
  co_return ActiveFileHandle(std::move(own),
                             FileHandleSnapshot{copied->attrs, std::move(copied->backing), std::move(data)},
                             std::move(incarnation), std::move(lease), id);
}

platform::Task<Result<std::optional<platform::SharedBytes>, LLError>> FileHandles::snapshot_data(
    FileWalKey key, Backing backing, const InodeStore& inodes) {
  using Bytes = std::optional<platform::SharedBytes>;
  if (const std::shared_ptr<FileWal>* wal = inodes.wal()) {
    if (Bytes buffered = (*wal)->read(key, 0, std::numeric_limits<std::uint32_t>::max())) co_return buffered;
  }
  if (const ActiveEphemeralId* node = backing.heap_node()) {
    if (Bytes local = EphemeralHeap::read_file_range(*node, 0, std::numeric_limits<std::uint64_t>::max())) {
      co_return local;
    }
  }
  if (Bytes target = inodes.symlink_targets.get(key.addr)) co_return target;
  if (backing.kind() == Backing::Kind::Stored && backing.stored_oid()->as_conflicted() != nullptr) {
    if (Bytes rendered = co_await inodes.conflicts.get(key)) co_return rendered;
  }
  co_return Bytes{};
}

platform::Task<void> FileHandles::detach(Ino addr, InodeStore& inodes) {
  std::shared_ptr<PathIncarnation> incarnation = incarnation_of(addr, inodes);
  if (!incarnation) co_return;
  platform::MutexGuard held = co_await incarnation->lock.lock();

  std::optional<EntryCopy> copied = inodes.itable.read(addr, [&](const InoEntry* e) -> std::optional<EntryCopy> {
    if (e == nullptr || e->detached || e->incarnation != incarnation) return std::nullopt;
    return EntryCopy{e->attrs, e->backing};
  });
  if (!copied) co_return;
  const FileWalKey key = incarnation->key_for(addr);

  // The entry's reference, ours, and at least one more (an open handle, a
  // lease, another operation): someone may still read this presentation.
  if (incarnation.use_count() >= 3) {
    auto data = co_await snapshot_data(key, copied->backing, inodes);
    std::optional<platform::SharedBytes> bytes;
    if (data) {
      bytes = std::move(*data);
    } else {
      NOLU_WARN(kLLHandlesTarget, "failed to freeze detached inode data", log::field("addr", addr),
                log::field("error", data.error().to_string()));
    }
    incarnation->frozen.set(FileHandleSnapshot{copied->attrs, copied->backing, std::move(bytes)});
  }
  // After the snapshot, which read the record first. Dropping a dirty
  // record releases its pin, which may evict the inode at once.
  if (const std::shared_ptr<FileWal>* wal = inodes.wal()) (*wal)->forget_sync(key);
  if (incarnation->open_handles.load(std::memory_order_acquire) != 0) {
    incarnation->held_open.store(true, std::memory_order_release);
  }
  inodes.itable.modify(addr, [&](InoEntry& entry) {
    if (entry.incarnation == incarnation) detach_entry(entry);
  });
}

}  // namespace nolu::core
