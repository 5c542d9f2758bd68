// Counted inode references and eviction, path incarnations and repository
// ids, file handles, write-buffer key currency, and the detach of one inode.
#include "nolu_ll/handles.hpp"

#include <limits>

#include "nolu/platform/log.hpp"
#include "nolu_ll/inner.hpp"
#include "nolu_ll/nolu_ll.hpp"

namespace nolu::core {

namespace {

// Shared by every inode layer of the process and never reset, so no two
// presentations anywhere in the process share an id.
constinit std::atomic<std::uint64_t> next_path_incarnation{1};

}  // namespace

std::uint64_t PathIncarnation::next_id() noexcept {
  return next_path_incarnation.fetch_add(1, std::memory_order_relaxed);
}

std::shared_ptr<PathIncarnation> PathIncarnation::make(std::uint64_t id, RepoId repo_id) {
  return std::make_shared<PathIncarnation>(Private{}, id, repo_id);
}

// ---- counted references ------------------------------------------------------

ActiveInodeAddr ActiveInodeAddr::create(Ino addr, InodeStore& store) {
  return ActiveInodeAddr(store.gate(), addr, store.count_one(addr));
}

ActiveInodeAddr ActiveInodeAddr::unchecked(Ino addr, const std::weak_ptr<InodeStore>& store) {
  const std::shared_ptr<InodeStore> strong = store.lock();
  if (!strong) return ActiveInodeAddr(LayerTicket{}, addr, false);
  return create(addr, *strong);
}

void ActiveInodeAddr::release() noexcept {
  if (!std::exchange(counted_, false)) return;
  // Inside the gate the store cannot be destroyed, even if the last NoluLL
  // goes meanwhile; a store already gone turns us away.
  const LayerGate::Entered entered(layer_);
  if (InodeStore* store = entered.layer()) store->release_one(addr_);
}

// ---- repository ids --------------------------------------------------------

RepoId NoluLL::intern_repo_id(std::string_view org, std::string_view repo) {
  return inner_->publications.intern_repo_id(org, repo);
}

// ---- path publication and write fences --------------------------------------

std::shared_ptr<RepoPathPublication> NoluLL::repo_path_publication(std::string_view org, std::string_view repo) const {
  return inner_->publications.publication(org, repo);
}

platform::Task<RepoPathTransition> NoluLL::begin_repo_path_transition(std::string org, std::string repo) {
  return RepoPathPublication::begin_transition(repo_path_publication(org, repo));
}

platform::Task<void> NoluLL::wait_for_repo_path_stability(std::shared_ptr<RepoPathPublication> publication) {
  return RepoPathPublication::wait_for_stability(std::move(publication));
}

platform::Task<std::uint64_t> NoluLL::stable_repo_path_generation(std::shared_ptr<RepoPathPublication> publication) {
  return RepoPathPublication::stable_generation(std::move(publication));
}

platform::Task<RepoWriteFenceGuard> NoluLL::lock_repo_write_fence(std::string org, std::string repo) {
  return inner_->publications.lock_write_fence(std::move(org), std::move(repo));
}

// ---- file handles ----------------------------------------------------------

bool NoluLL::file_handle_matches_incarnation(const std::shared_ptr<PathIncarnation>& incarnation,
                                             const InoEntry& entry) noexcept {
  return !incarnation->detached.load(std::memory_order_acquire) && !entry.detached &&
         entry.incarnation == incarnation;
}

bool NoluLL::file_handle_matches_entry(const ActiveFileHandle& handle, const InoEntry& entry) noexcept {
  return file_handle_matches_incarnation(handle.incarnation(), entry);
}

platform::Task<Result<ActiveFileHandle, LLError>> NoluLL::capture_file_handle(const ActiveInodeAddr& addr) {
  const Ino ino = addr.addr();
  std::shared_ptr<PathIncarnation> incarnation = inner_->inodes.incarnation_of(ino);
  if (!incarnation) co_return make_unexpected(LLError::missing_active_inode());

  // Held to the end: a detach runs either entirely before this capture or
  // entirely after it.
  platform::MutexGuard held = co_await incarnation->lock.lock();

  struct Copied {
    INode attrs;
    Backing backing;
  };
  std::optional<Copied> copied = inner_->inodes.itable.read(ino, [&](const InoEntry* e) -> std::optional<Copied> {
    if (e == nullptr || !file_handle_matches_incarnation(incarnation, *e)) return std::nullopt;
    return Copied{e->attrs, e->backing};
  });
  if (!copied) co_return make_unexpected(LLError::Stale{ino});
  if (copied->attrs.kind == INodeType::Directory) co_return make_unexpected(LLError::IsDirectory{ino});

  NOLU_CO_AWAIT_TRY(auto data, snapshot_file_data(incarnation->key_for(ino), copied->backing));

  // Nothing below can fail.
  const std::uint64_t id = inner_->next_handle.fetch_add(1, std::memory_order_relaxed);
  ActiveInodeAddr own = ActiveInodeAddr::create(ino, inner_->inodes);
  incarnation->open_handles.fetch_add(1, std::memory_order_acq_rel);
  auto lease = std::make_shared<IncarnationLease>(incarnation);
  held.unlock();
  co_return ActiveFileHandle(std::move(own), FileHandleSnapshot{copied->attrs, std::move(copied->backing), std::move(data)},
                             std::move(incarnation), std::move(lease), id);
}

platform::Task<Result<std::optional<platform::SharedBytes>, LLError>> NoluLL::snapshot_file_data(
    FileWalKey key, Backing backing) const {
  using Bytes = std::optional<platform::SharedBytes>;
  if (const std::shared_ptr<FileWal>* wal = inner_->inodes.wal()) {
    if (Bytes buffered = (*wal)->read(key, 0, std::numeric_limits<std::uint32_t>::max())) co_return buffered;
  }
  if (const ActiveEphemeralId* node = backing.heap_node()) {
    if (Bytes local = EphemeralHeap::read_file_range(*node, 0, std::numeric_limits<std::uint64_t>::max())) {
      co_return local;
    }
  }
  if (Bytes target = inner_->inodes.symlink_targets.get(key.addr)) co_return target;
  if (backing.kind() == Backing::Kind::Stored && backing.stored_oid()->as_conflicted() != nullptr) {
    if (Bytes rendered = co_await inner_->inodes.conflicts.get(key)) co_return rendered;
  }
  co_return Bytes{};
}

Result<void, LLError> NoluLL::ensure_file_handle_current(const ActiveFileHandle& handle) const {
  const Ino ino = handle.addr().addr();
  const bool matches =
      inner_->inodes.itable.read(ino, [&](const InoEntry* e) { return e != nullptr && file_handle_matches_entry(handle, *e); });
  if (!matches) return make_unexpected(LLError::Stale{ino});
  if (!repo_of(ino)) return {};
  RepoNames names = NOLU_TRY(resolve_org_repo(ino));
  if (repo_path_publication(names.org, names.repo)->in_transition()) {
    return make_unexpected(LLError::Stale{ino});
  }
  return {};
}

// ---- write-buffer key currency ---------------------------------------------

Result<FileWalKey, LLError> NoluLL::current_wal_key(Ino addr) const {
  auto key = inner_->inodes.itable.read(addr, [&](const InoEntry* e) -> std::optional<FileWalKey> {
    if (e == nullptr) return std::nullopt;
    return e->key_for(addr);
  });
  if (!key) return make_unexpected(LLError::missing_active_inode());
  return *key;
}

bool NoluLL::wal_key_is_current(const FileWalKey& key) const { return inner_->inodes.wal_key_is_current(key); }

Result<void, LLError> NoluLL::ensure_wal_key_current(const FileWalKey& key) const {
  return inner_->inodes.ensure_wal_key_current(key, inner_->publications);
}

bool NoluLL::path_incarnation_is_current(Ino addr, const std::shared_ptr<PathIncarnation>& incarnation) const {
  return inner_->inodes.itable.read(
      addr, [&](const InoEntry* e) { return e != nullptr && file_handle_matches_incarnation(incarnation, *e); });
}

// ---- detaching one inode -----------------------------------------------------

void NoluLL::detach_entry(InoEntry& entry) noexcept {
  if (entry.incarnation) entry.incarnation->detached.store(true, std::memory_order_release);
  entry.detached = true;
}

platform::Task<void> NoluLL::detach_pinned_inode(Ino addr) {
  std::shared_ptr<PathIncarnation> incarnation = inner_->inodes.incarnation_of(addr);
  if (!incarnation) co_return;
  platform::MutexGuard held = co_await incarnation->lock.lock();

  struct Copied {
    INode attrs;
    Backing backing;
  };
  std::optional<Copied> copied = inner_->inodes.itable.read(addr, [&](const InoEntry* e) -> std::optional<Copied> {
    if (e == nullptr || e->detached || e->incarnation != incarnation) return std::nullopt;
    return Copied{e->attrs, e->backing};
  });
  if (!copied) co_return;
  const FileWalKey key = incarnation->key_for(addr);

  // The entry's reference, ours, and at least one more (an open handle, a
  // lease, another operation): someone may still read this presentation.
  if (incarnation.use_count() >= 3) {
    auto data = co_await snapshot_file_data(key, copied->backing);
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
  if (const std::shared_ptr<FileWal>* wal = inner_->inodes.wal()) (*wal)->forget_sync(key);
  if (incarnation->open_handles.load(std::memory_order_acquire) != 0) {
    incarnation->held_open.store(true, std::memory_order_release);
  }
  inner_->inodes.itable.modify(addr, [&](InoEntry& entry) {
    if (entry.incarnation == incarnation) detach_entry(entry);
  });
}

}  // namespace nolu::core
