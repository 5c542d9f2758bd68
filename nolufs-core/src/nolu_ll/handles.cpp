// Counted inode references and eviction, path incarnations and repository
// ids, write-buffer key currency; the layer's file-handle and detach
// operations over its FileHandles component.
#include "nolu_ll/handles.hpp"

#include "nolu_ll/inner.hpp"
#include "nolu_ll/nolu_ll_internal.hpp"

namespace nolu::core {

namespace {

// Shared by every inode layer of the process and never reset, so no two
// presentations anywhere in the process share an id.
constinit std::atomic<std::uint64_t> next_path_incarnation{1};

}  // namespace

std::uint64_t PathIncarnation::next_id() noexcept {
  // The atomic add alone makes each id distinct, so relaxed order is enough: nothing else is
  // published through the counter. It returns the value before the add, so the first caller gets 1
  // and the next 2.
  return next_path_incarnation.fetch_add(1, std::memory_order_relaxed);
}

std::shared_ptr<PathIncarnation> PathIncarnation::make(std::uint64_t id, RepoId repo_id) {
  // make_shared needs a public constructor; the Private tag is what this factory passes to reach
  // it.
  return std::make_shared<PathIncarnation>(Private{}, id, repo_id);
}

// ---- counted references ------------------------------------------------------

ActiveInodeAddr ActiveInodeAddr::create(Ino addr, InodeStore& store) {
  // What count_one answers becomes the counted flag, so a number without an entry yields a
  // reference whose release does nothing.
  return ActiveInodeAddr(store.gate(), addr, store.count_one(addr));
}

ActiveInodeAddr ActiveInodeAddr::unchecked(Ino addr, const std::weak_ptr<InodeStore>& store) {
  const std::shared_ptr<InodeStore> strong = store.lock();
  // The strong pointer keeps the store alive until create has taken its count. With the store
  // gone, the number is kept but the ticket is empty.
  if (!strong) return ActiveInodeAddr(LayerTicket{}, addr, false);
  return create(addr, *strong);
}

std::optional<ActiveInodeAddr> ActiveInodeAddr::insert_counted(InoEntry entry, InodeStore& store) {
  // Read before the entry is moved away on the next line.
  const Ino ino = entry.attrs.ino;
  // CountFor::Filed takes the count in the same step as the insert, which is why adopt follows and
  // not create: create would count a second time, and that extra count would never be released.
  if (!store.insert_child(std::move(entry), InodeStore::CountFor::Filed).inserted) return std::nullopt;
  return adopt(ino, store);
}

ActiveInodeAddr ActiveInodeAddr::adopt(Ino addr, InodeStore& store) noexcept {
  // Nothing is checked here. Without a count already taken by the caller, the later release would
  // lower one that belongs to another reference.
  return ActiveInodeAddr(store.gate(), addr, true);
}

void ActiveInodeAddr::release() noexcept {
  // Clearing the flag first makes release idempotent: after reset() the destructor finds false and
  // stops here, as does a moved-from reference.
  if (!std::exchange(counted_, false)) return;
  // Inside the gate the store cannot be destroyed, even if the last NoluLL
  // goes meanwhile; a store already gone turns us away.
  const LayerGate::Entered entered(layer_);
  if (InodeStore* store = entered.layer()) store->release_one(addr_);
}

// ---- repository ids --------------------------------------------------------

RepoId intern_repo_id(NoluLL& ll, std::string_view org, std::string_view repo) {
  return layer_state(ll).publications.intern_repo_id(org, repo);
}

// ---- path publication and write fences --------------------------------------

std::shared_ptr<RepoPathPublication> repo_path_publication(const NoluLL& ll, std::string_view org,
                                                           std::string_view repo) {
  return layer_state(ll).publications.publication(org, repo);
}

platform::Task<RepoPathTransition> begin_repo_path_transition(NoluLL& ll, std::string org, std::string repo) {
  // The publication is looked up during this call, and the task shares its ownership; org and repo
  // end when this function returns.
  return RepoPathPublication::begin_transition(repo_path_publication(ll, org, repo));
}

platform::Task<void> wait_for_repo_path_stability(std::shared_ptr<RepoPathPublication> publication) {
  return RepoPathPublication::wait_for_stability(std::move(publication));
}

platform::Task<std::uint64_t> stable_repo_path_generation(std::shared_ptr<RepoPathPublication> publication) {
  return RepoPathPublication::stable_generation(std::move(publication));
}

platform::Task<RepoWriteFenceGuard> lock_repo_write_fence(NoluLL& ll, std::string org, std::string repo) {
  return layer_state(ll).publications.lock_write_fence(std::move(org), std::move(repo));
}

// ---- file handles ----------------------------------------------------------

bool file_handle_matches_entry(const ActiveFileHandle& handle, const InoEntry& entry) noexcept {
  return FileHandles::matches_incarnation(handle.incarnation(), entry);
}

platform::Task<Result<ActiveFileHandle, LLError>> capture_file_handle(NoluLL& ll, const ActiveInodeAddr& addr) {
  NoluLLInner& inner = layer_state(ll);
  // Captures draw their numbers from the layer's one FileHandles. The task keeps references to
  // `addr` and the store, so both must outlive it.
  return inner.handles.capture(addr, inner.inodes);
}

// Two checks, both failing as Stale: the entry must still present the handle's incarnation, and
// its repository's path must not be in transition. The answer holds only for the moment of the
// call, since no lock is kept.
Result<void, LLError> ensure_file_handle_current(const NoluLL& ll, const ActiveFileHandle& handle) {
  const Ino ino = handle.addr().addr();
  const bool matches = layer_state(ll).inodes.itable.read(
      ino, [&](const InoEntry* e) { return e != nullptr && file_handle_matches_entry(handle, *e); });
  if (!matches) return make_unexpected(LLError::Stale{ino});
  // An inode outside a repository has no publication to consult, so the entry match decides alone.
  if (!repo_of(ll, ino)) return {};
  RepoNames names = NOLU_TRY(resolve_org_repo(ll, ino));
  if (repo_path_publication(ll, names.org, names.repo)->in_transition()) {
    return make_unexpected(LLError::Stale{ino});
  }
  return {};
}

// ---- write-buffer key currency ---------------------------------------------

Result<FileWalKey, LLError> current_wal_key(const NoluLL& ll, Ino addr) {
  // The key is copied out under the shard lock. It may stop being current as soon as the lock is
  // dropped, so later users recheck it with ensure_wal_key_current.
  auto key = layer_state(ll).inodes.itable.read(addr, [&](const InoEntry* e) -> std::optional<FileWalKey> {
    if (e == nullptr) return std::nullopt;
    return e->key_for(addr);
  });
  if (!key) return make_unexpected(LLError::missing_active_inode());
  return *key;
}

bool NoluLL::wal_key_is_current(const FileWalKey& key) const { return inner_->inodes.wal_key_is_current(key); }

Result<void, LLError> ensure_wal_key_current(const NoluLL& ll, const FileWalKey& key) {
  NoluLLInner& inner = layer_state(ll);
  return inner.inodes.ensure_wal_key_current(key, inner.publications);
}

bool path_incarnation_is_current(const NoluLL& ll, Ino addr, const std::shared_ptr<PathIncarnation>& incarnation) {
  return FileHandles::incarnation_is_current(addr, incarnation, layer_state(ll).inodes);
}

// ---- detaching one inode -----------------------------------------------------

void detach_entry(InoEntry& entry) noexcept { FileHandles::detach_entry(entry); }

platform::Task<void> detach_pinned_inode(NoluLL& ll, Ino addr) {
  // With one open handle the record has four owners (entry, detach, handle, lease), which reaches
  // the threshold of three, so the data is frozen; with no other holder there are two and nothing
  // is.
  return FileHandles::detach(addr, layer_state(ll).inodes);
}

}  // namespace nolu::core
