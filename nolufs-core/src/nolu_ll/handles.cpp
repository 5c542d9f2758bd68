// Counted inode references and eviction, path incarnations and repository
// ids, write-buffer key currency; the layer's file-handle and detach
// operations over its FileHandles component.
#include "nolu_ll/handles.hpp"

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
  return FileHandles::matches_incarnation(incarnation, entry);
}

bool NoluLL::file_handle_matches_entry(const ActiveFileHandle& handle, const InoEntry& entry) noexcept {
  return FileHandles::matches_incarnation(handle.incarnation(), entry);
}

platform::Task<Result<ActiveFileHandle, LLError>> NoluLL::capture_file_handle(const ActiveInodeAddr& addr) {
  return inner_->handles.capture(addr, inner_->inodes);
}

platform::Task<Result<std::optional<platform::SharedBytes>, LLError>> NoluLL::snapshot_file_data(
    FileWalKey key, Backing backing) const {
  return FileHandles::snapshot_data(key, std::move(backing), inner_->inodes);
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
  return FileHandles::incarnation_is_current(addr, incarnation, inner_->inodes);
}

// ---- detaching one inode -----------------------------------------------------

void NoluLL::detach_entry(InoEntry& entry) noexcept { FileHandles::detach_entry(entry); }

platform::Task<void> NoluLL::detach_pinned_inode(Ino addr) { return FileHandles::detach(addr, inner_->inodes); }

}  // namespace nolu::core
