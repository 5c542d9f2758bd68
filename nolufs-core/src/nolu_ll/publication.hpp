#pragma once
// The two per-repository mechanisms that keep readers and writers off a
// presentation while it changes (see docs/inode_layer.md for the protocol
// its users follow):
//
// * RepoPathPublication: a transition mutex serialising presentation
//   changes, a generation that moves whenever a change begins, ends or a
//   reset happens, a count of running transitions, a short state mutex that
//   makes a generation check and the action depending on it indivisible,
//   and a notifier woken when a transition ends.
// * the write fence: one asynchronous mutex per repository serialising its
//   fenced writers (RepoWriteFenceGuard).
//
// Lock order: checkout-transition lock, write fence, `transition` (with
// `state` briefly inside its beginning), change write lock, `state`, a path
// incarnation's lock, then the inode table's shard locks.
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "nolu/platform/sync.hpp"
#include "nolu/platform/task.hpp"
#include "nolu_data/keyed_mutex.hpp"
#include "nolu/platform/result.hpp"
#include "nolu_ll/error.hpp"
#include "nolu_ll/wal_key.hpp"
#include "types/inode.hpp"

namespace nolu::core {

// One per (organisation, repository) pair, created on first request and
// kept for the layer's life.
struct RepoPathPublication {
  // Held by the running transition from its beginning to its end.
  platform::AsyncMutex transition;
  // +1 when a transition begins, +1 when it ends, +1 per presentation
  // reset; only equality of two readings means anything. Sequentially
  // consistent additions, acquire reads.
  std::atomic<std::uint64_t> generation{0};
  // Running transitions: 0 or 1.
  std::atomic<std::uint64_t> active{0};
  // Short sections that must not interleave with a beginning or a reset:
  // the beginning's two additions, stable generation reads, resets, and the
  // check-and-act of readers and writers. May be held across suspension.
  platform::AsyncMutex state;
  // Woken at the end of every transition.
  platform::Notify notify;

  // For a presentation reset: waits for `state`, adds 1 to `generation`
  // and returns the held lock; the reset runs under it. No reset can
  // forget the addition.
  [[nodiscard]] platform::Task<platform::MutexGuard> lock_state_for_reset();
  // The check-and-act step of fenced writers, flushes and tree-id updates:
  // waits for `state` and returns it held only while no transition runs
  // and `generation` still equals `expected` (a stable reading taken
  // before); otherwise gives it back and answers Stale for `addr`.
  [[nodiscard]] platform::Task<Result<platform::MutexGuard, LLError>> lock_state_at(std::uint64_t expected, Ino addr);
};

// The running transition of one pair. Releasing it (scope end, error path,
// cancelled task alike) ends the transition: +1 to `generation`, then -1 to
// `active`, then every stability waiter is woken; then the record is let go
// and, last, the transition mutex. Ending with the generation first means a
// stable reading never returns a value the end is about to move.
class RepoPathTransition {
 public:
  RepoPathTransition(std::shared_ptr<RepoPathPublication> publication, platform::MutexGuard guard) noexcept
      : publication_(std::move(publication)), guard_(std::move(guard)) {}
  RepoPathTransition(RepoPathTransition&& other) noexcept = default;
  RepoPathTransition& operator=(RepoPathTransition&&) = delete;
  RepoPathTransition(const RepoPathTransition&) = delete;
  ~RepoPathTransition();

  [[nodiscard]] const std::shared_ptr<RepoPathPublication>& publication() const noexcept { return publication_; }

 private:
  std::shared_ptr<RepoPathPublication> publication_;
  platform::MutexGuard guard_;
};

// The held write fence of one pair, with the pair's interned repository
// id. Released in this order: the names, the fence's permit, the guard's
// reference to the fence mutex.
class RepoWriteFenceGuard {
 public:
  RepoWriteFenceGuard(std::string org, std::string repo, KeyedMutexGuard guard, RepoId repo_id) noexcept
      : org_(std::move(org)), repo_(std::move(repo)), guard_(std::move(guard)), repo_id_(repo_id) {}
  RepoWriteFenceGuard(RepoWriteFenceGuard&&) noexcept = default;
  RepoWriteFenceGuard& operator=(RepoWriteFenceGuard&&) = delete;
  RepoWriteFenceGuard(const RepoWriteFenceGuard&) = delete;
  ~RepoWriteFenceGuard() {
    std::string().swap(org_);
    std::string().swap(repo_);
    guard_.unlock();
  }

  [[nodiscard]] const std::string& org() const noexcept { return org_; }
  [[nodiscard]] const std::string& repo() const noexcept { return repo_; }
  [[nodiscard]] RepoId repo_id() const noexcept { return repo_id_; }
  [[nodiscard]] bool owns_lock() const noexcept { return guard_.owns_lock(); }

 private:
  std::string org_;
  std::string repo_;
  KeyedMutexGuard guard_;
  RepoId repo_id_;
};

}  // namespace nolu::core
