#pragma once
// The loaded repositories: per repository whose state was fetched from the
// service, its version-control client and its checkout behind an
// asynchronous read-write lock with upgradable reads. Entries are created
// by the loading operations, inside a checkout transition, and never
// replaced: a loaded repository keeps its client and its lock until the
// service no longer has it under its id (NoluData::retire_if_replaced
// removes it then, inside a transition; holders of the entry keep theirs).
#include <cstdint>
#include <memory>

#include "nolu/platform/concurrent_map.hpp"
#include "nolu/platform/result.hpp"
#include "nolu/platform/sync.hpp"
#include "nolu/vcs/ids.hpp"
#include "nolu_data/error.hpp"
#include "nolu_data/repo_key.hpp"

namespace nolu::sdk {
class VcsClient;
}  // namespace nolu::sdk

namespace nolu::core {

// The checkout of one loaded repository. Plain values: a copy is a
// consistent snapshot. The root tree is not kept; it is derived from the
// commit when needed.
struct RepoState {
  // Whether writes go into the checked-out change. False at the empty root
  // and for a repository that was read-only when the state was set; the
  // change writer then creates a change before its first write.
  bool has_active_change = false;
  vcs::ChangeId change_id{};  // all zero at the empty root
  // The change's evolog id as last taken from the service; updates that keep
  // the change only ever raise it.
  std::uint64_t evolog_id = 0;
  vcs::CommitOid commit_id{};

  friend bool operator==(const RepoState&, const RepoState&) = default;
};

// A RepoState without its active-change flag, copied out under the lock.
struct CheckoutSnapshot {
  vcs::ChangeId change_id{};
  std::uint64_t evolog_id = 0;
  vcs::CommitOid commit_id{};

  [[nodiscard]] static CheckoutSnapshot of(const RepoState& state) noexcept {
    return CheckoutSnapshot{state.change_id, state.evolog_id, state.commit_id};
  }
  friend bool operator==(const CheckoutSnapshot&, const CheckoutSnapshot&) = default;
};

// Shared reads copy something out; the change writer holds the upgradable
// read for the life of its handle; change switches and checkout advances
// write. Inside the change writer; a flush still takes the incarnation and
// tree-load locks under it (docs/architecture.md has the whole order).
using RepoStateLock = platform::AsyncRwLock<RepoState>;

// One loaded repository: new shared handles on every lookup, so a caller
// may keep them beyond the map operation.
struct RepoEntry {
  std::shared_ptr<sdk::VcsClient> client;
  std::shared_ptr<RepoStateLock> state;
};

// The loaded-repository map. Keys come from the caller (the data layer's
// repository_key); every operation is synchronous, takes one shard lock for
// the time of a copy, and is safe from any thread.
class LoadedRepos {
 public:
  LoadedRepos() = default;
  LoadedRepos(const LoadedRepos&) = delete;
  LoadedRepos& operator=(const LoadedRepos&) = delete;

  // Files a newly loaded repository under its canonical id (the only form a
  // loaded state is ever filed under, so one repository cannot hold two
  // states) and returns the new entry. If the id is already present the
  // existing entry stays, the new client and state are dropped, and the
  // result is the internal error "repo state appeared while transition lock
  // was held". The caller holds the repository's checkout-transition guard.
  [[nodiscard]] Result<RepoEntry, DataError> insert_new(RepositoryRef::Id key, std::shared_ptr<sdk::VcsClient> client,
                                                         RepoState state,
                                                         platform::SourceLoc loc = platform::SourceLoc::current());
  // The same with a state lock the caller made, and may already hold (a
  // state published write-locked).
  [[nodiscard]] Result<RepoEntry, DataError> insert_new(RepositoryRef::Id key, std::shared_ptr<sdk::VcsClient> client,
                                                         std::shared_ptr<RepoStateLock> state,
                                                         platform::SourceLoc loc = platform::SourceLoc::current());

  // The entry under `key` (no second lookup under another form), or the
  // internal error "repo state not initialized". Never waits on the state
  // lock.
  [[nodiscard]] Result<RepoEntry, DataError> find(const RepositoryRef& key,
                                                  platform::SourceLoc loc = platform::SourceLoc::current()) const;
  [[nodiscard]] bool contains(const RepositoryRef& key) const { return entries_.contains(key); }
  // Removes the entry under `key`; whether there was one. The caller holds
  // the repository's checkout-transition guard.
  bool remove(const RepositoryRef& key) { return entries_.remove(key).has_value(); }

  [[nodiscard]] std::size_t size() const noexcept { return entries_.size(); }

 private:
  platform::ConcurrentMap<RepositoryRef, RepoEntry, RepositoryRefHash> entries_;
};

}  // namespace nolu::core
