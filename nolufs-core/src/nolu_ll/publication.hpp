#pragma once
// The per-repository mechanisms that keep readers and writers off a
// presentation while it changes (docs/inode_layer.md has the protocol its
// users follow):
//
// * RepoPathPublication: a transition mutex serialising presentation
//   changes, a generation that moves whenever a change begins, ends or a
//   reset happens, whether a transition runs, a short state mutex that makes
//   a generation check and the action depending on it indivisible, and a
//   notifier woken when a transition ends. Its counters are private: readers
//   ask `in_transition()` and `moved_since(generation)`, and retry through
//   `retry_while_moving`.
// * the write fence: one asynchronous mutex per repository serialising its
//   fenced writers (RepoWriteFenceGuard).
// * PathPublications: the layer's records of both, and the repository ids it
//   interns, per (org, repo) pair.
//
// The publication record also keeps what every inode the pair presents
// carries (its interned id, the time it was first opened, whether it is
// read-only), so a lookup reads them from the record it already holds
// instead of building keys into other maps.
//
// Lock order: checkout-transition lock, write fence, `transition` (with
// `state` briefly inside its beginning), change write lock, `state`, a path
// incarnation's lock, then the inode table's shard locks.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "nolu/platform/concurrent_map.hpp"
#include "nolu/platform/keyed_mutex.hpp"
#include "nolu/platform/result.hpp"
#include "nolu/platform/sync.hpp"
#include "nolu/platform/task.hpp"
#include "nolu_data/repo_key.hpp"
#include "nolu_ll/error.hpp"
#include "nolu_ll/presented_ops.hpp"
#include "nolu_ll/set_once.hpp"
#include "nolu_ll/wal_key.hpp"
#include "types/inode.hpp"

namespace nolu::core {

class RepoPathTransition;
class StateLoan;

// One per (organisation, repository) pair, created on first request and
// kept for the layer's life. Every method may be called from any thread or
// task; the coroutines take the record by shared pointer so it outlives
// their waits.
class RepoPathPublication {
 public:
  // `repo_id`: the pair's interned id. `moves`, when given, counts every
  // move of the generation of every pair that shares it (the layer's).
  explicit RepoPathPublication(RepoId repo_id = RepoId{},
                               std::shared_ptr<std::atomic<std::uint64_t>> moves = nullptr) noexcept
      : repo_id_(repo_id), moves_(std::move(moves)) {}
  RepoPathPublication(const RepoPathPublication&) = delete;
  RepoPathPublication& operator=(const RepoPathPublication&) = delete;

  // ---- the pair's facts its inodes carry

  [[nodiscard]] RepoId repo_id() const noexcept { return repo_id_; }
  // When a lookup first opened the repository; none before.
  [[nodiscard]] std::optional<WallTime> opened_at() const noexcept;
  // Records `at` unless a time is recorded already (the first one stays).
  void record_opened_at(WallTime at) noexcept;
  // Whether the repository is read-only, as `compute()` answers it, cached
  // against `modes_version`: the version of the read-only modes it was
  // computed under (RepoKeys::modes_version). A version other than the
  // cached one computes again, so a mode changed since is never missed.
  template <class Compute>
  [[nodiscard]] bool read_only(std::uint64_t modes_version, Compute&& compute) {
    const std::uint64_t cached = read_only_cache_.load(std::memory_order_acquire);
    if (cached != kNoReadOnly && cached >> 1 == modes_version) return (cached & 1) != 0;
    const bool answer = std::forward<Compute>(compute)();
    read_only_cache_.store(modes_version << 1 | static_cast<std::uint64_t>(answer), std::memory_order_release);
    return answer;
  }

  // The data layer's key of the pair (RepoKeys::repository_key), which its
  // conflict and ignore maps are filed under. Once the pair is bound to the
  // repository's id the key is that id until the identity is retired (the
  // repository deleted on the service): an answer of the id is kept here
  // with `identity_version` (RepoKeys::identity_version, read before
  // `compute()` runs) and serves while that version stands; otherwise
  // `compute()` answers, into `scratch` (the answer refers to the record or
  // to `scratch`, valid as long as both).
  template <class Compute>
  [[nodiscard]] const RepositoryRef& data_key(std::uint64_t identity_version, Compute&& compute,
                                              std::optional<RepositoryRef>& scratch) {
    if (const BoundKey* bound = data_key_.get(); bound != nullptr && bound->identity_version == identity_version) {
      return bound->key;
    }
    scratch.emplace(std::forward<Compute>(compute)());
    if (scratch->is_id()) data_key_.set(BoundKey{*scratch, identity_version});
    return *scratch;
  }

  // ---- transitions and the check-and-act lock

  // Whether a transition runs now.
  [[nodiscard]] bool in_transition() const noexcept;
  // Whether the presentation may have changed since `generation` was read
  // while no transition ran: a transition runs now, or one began or ended,
  // or a reset happened since.
  [[nodiscard]] bool moved_since(std::uint64_t generation) const noexcept;
  // The generation now, none while a transition runs. Stable only while the
  // caller holds `state`.
  [[nodiscard]] std::optional<std::uint64_t> settled_generation() const noexcept;
  // The generation now: only equality of two readings means anything.
  [[nodiscard]] std::uint64_t generation() const noexcept;
  // A generation read without `state`, for an attempt that takes `state`
  // only for its final check-and-act: none while a transition runs or while
  // anyone holds `state` (a reset or another check-and-act may be half
  // done). Anything the caller reads after it either happened before the
  // generation was read or moves it (a transition, a reset), so the final
  // check under `state` (moved_since) sees it, as for a generation read
  // under `state`.
  [[nodiscard]] std::optional<std::uint64_t> quiet_generation() const;

  // Waits (FIFO) until no other transition of the pair runs, then starts
  // one; it ends when the returned guard is released.
  [[nodiscard]] static platform::Task<RepoPathTransition> begin_transition(std::shared_ptr<RepoPathPublication> self);
  // Returns once no transition runs (at once when none does).
  [[nodiscard]] static platform::Task<void> wait_for_stability(std::shared_ptr<RepoPathPublication> self);
  // A generation read under `state` while no transition ran.
  [[nodiscard]] static platform::Task<std::uint64_t> stable_generation(std::shared_ptr<RepoPathPublication> self);

  // Runs `attempt(state, generation)` until it answers, and returns the
  // answer. Each try starts once no transition runs, with `state` held and
  // the generation read under it; the attempt releases `state` before any
  // long step (a listing, an ignore probe, a rendering) and answers
  // std::nullopt to start over, which it does when a later check under
  // `state` finds moved_since(generation). No bound on the tries.
  // `Attempt`: (platform::MutexGuard, std::uint64_t) ->
  // platform::Task<std::optional<T>>; it must outlive the awaited task.
  template <class T, class Attempt>
  [[nodiscard]] static platform::Task<T> retry_while_moving(std::shared_ptr<RepoPathPublication> self,
                                                           Attempt& attempt) {
    while (true) {
      co_await wait_for_stability(self);
      platform::MutexGuard state = co_await self->lock_state();
      const std::optional<std::uint64_t> generation = self->settled_generation();
      if (!generation) continue;
      std::optional<T> answer = co_await attempt(std::move(state), *generation);
      if (answer) co_return std::move(*answer);
    }
  }

  // Waits (FIFO) for the short state mutex. May be held across suspension.
  // While `state` is lent (lend_state) it is taken only after the loan.
  [[nodiscard]] platform::Task<platform::MutexGuard> lock_state();
  [[nodiscard]] std::optional<platform::MutexGuard> try_lock_state();
  // `state` for a lookup's check-and-act, which reads the presentation and
  // adds loaded entries to it, never suspending while it holds `state`:
  // taken during a loan too.
  [[nodiscard]] platform::Task<platform::MutexGuard> lock_state_for_lookup();
  [[nodiscard]] std::optional<platform::MutexGuard> try_lock_state_for_lookup();
  // For a holder of `state` (`held`) about to wait for the service with
  // nothing of the presentation changed or half changed (a flush's one
  // ApplyOps): lets `state` go for lookups, while every other taker
  // (writers, flushes, mutations, resets, transitions) waits for the
  // loan's end. So a lookup of any path never waits for another file's
  // publication, and nothing the holder checked under `state` changes
  // before it takes `state` back (StateLoan::reclaim). One loan at a time:
  // only the holder of `state` may lend it, and no other holder can take
  // it while it is lent.
  [[nodiscard]] static StateLoan lend_state(std::shared_ptr<RepoPathPublication> self, platform::MutexGuard held);
  // For a presentation reset: waits for `state`, moves the generation and
  // returns the held lock; the reset runs under it. No reset can forget the
  // move.
  [[nodiscard]] platform::Task<platform::MutexGuard> lock_state_for_reset();
  // A reset by a caller already holding `state` (`held` is its guard):
  // moves the generation.
  void count_reset(const platform::MutexGuard& held) noexcept;
  // The check-and-act step of fenced writers, flushes and tree-id updates:
  // waits for `state` and returns it held only while no transition runs
  // and the generation still equals `expected` (a stable reading taken
  // before); otherwise gives it back and answers Stale for `addr`.
  [[nodiscard]] platform::Task<Result<platform::MutexGuard, LLError>> lock_state_at(std::uint64_t expected, Ino addr);

  // A presentation reset owed after the checkout advanced but the reset
  // could not run (its new root tree did not resolve): while set, the
  // realtime watch counts as unhealthy, so the next state entry refreshes,
  // and every refresh or realtime advance resets fully. Changed only under
  // `state` (`held` is its guard); a successful full reset clears it.
  [[nodiscard]] bool reset_pending() const noexcept { return reset_pending_.load(std::memory_order_acquire); }
  void set_reset_pending(const platform::MutexGuard& held, bool pending) noexcept {
    (void)held;
    reset_pending_.store(pending, std::memory_order_release);
  }

  // What the presentation holds of the change, and so what a change
  // operation is sent against (presented_ops.hpp). Touched only under
  // `state`.
  [[nodiscard]] PresentedOps& ops(const platform::MutexGuard& held) noexcept {
    (void)held;
    return ops_;
  }
  // The same record, for its window of late answers only (no lock).
  [[nodiscard]] PresentedOps& late_ops() noexcept { return ops_; }

  // Diagnostics and tests: tasks queued for either mutex (for `state`, or
  // for the end of its loan), whether it is held, and whether `state` is
  // lent.
  [[nodiscard]] std::size_t transition_waiters() const { return transition_.waiting(); }
  [[nodiscard]] bool transition_locked() const { return transition_.is_locked(); }
  [[nodiscard]] std::size_t state_waiters() const { return state_.waiting() + loan_ended_.waiting(); }
  [[nodiscard]] bool state_locked() const { return state_.is_locked(); }
  [[nodiscard]] bool state_lent() const noexcept { return lent_.load(std::memory_order_acquire); }

 private:
  friend class RepoPathTransition;
  friend class StateLoan;

  // Ends the loan: takers waiting for it go on.
  void end_loan() noexcept;
  // Every move of the generation: +1, and +1 to the shared count.
  void move_generation() noexcept;

  // Held by the running transition from its beginning to its end.
  platform::AsyncMutex transition_;
  // +1 when a transition begins, +1 when it ends, +1 per presentation
  // reset. Sequentially consistent additions, acquire reads.
  std::atomic<std::uint64_t> generation_{0};
  // Running transitions: 0 or 1.
  std::atomic<std::uint64_t> active_{0};
  // Short sections that must not interleave with a beginning or a reset:
  // the beginning's two additions, stable generation reads, resets, and the
  // check-and-act of readers and writers.
  platform::AsyncMutex state_;
  // Woken at the end of every transition.
  platform::Notify notify_;
  // Set while the holder of `state` has lent it; loan_ended_ woken when it
  // is cleared.
  std::atomic<bool> lent_{false};
  platform::Notify loan_ended_;
  std::atomic<bool> reset_pending_{false};
  PresentedOps ops_;  // guarded by state_

  static constexpr std::uint64_t kNoReadOnly = ~std::uint64_t{0};
  const RepoId repo_id_;
  const std::shared_ptr<std::atomic<std::uint64_t>> moves_;
  // Nanoseconds since the epoch of the first open; kNotOpened before.
  static constexpr std::int64_t kNotOpened = std::numeric_limits<std::int64_t>::min();
  std::atomic<std::int64_t> opened_at_{kNotOpened};
  // (modes version << 1) | read-only, or kNoReadOnly before the first answer.
  std::atomic<std::uint64_t> read_only_cache_{kNoReadOnly};
  // The data layer's key once bound to the repository's id, and the
  // identity version it was bound under.
  struct BoundKey {
    RepositoryRef key;
    std::uint64_t identity_version = 0;
  };
  KeepingSlot<BoundKey> data_key_;
};

// The running transition of one pair. Releasing it (scope end, error path,
// cancelled task alike) ends the transition: the generation moves, then the
// transition stops counting as running, then every stability waiter is
// woken; then the record is let go and, last, the transition mutex. Ending
// with the generation first means a stable reading never returns a value
// the end is about to move.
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

// `state` lent by its holder across one wait for the service
// (RepoPathPublication::lend_state). `reclaim` takes it back (FIFO, behind
// the lookups queued for it) and ends the loan; a loan dropped without
// being reclaimed (an error, a cancelled task) ends too, its lender no
// longer holding `state`. The lender keeps the locks it holds below
// `state` (a flush, its file's incarnation lock) across the loan: only
// lookups' check-and-act, which takes none of them, holds `state` then.
class StateLoan {
 public:
  StateLoan(StateLoan&& other) noexcept = default;
  StateLoan& operator=(StateLoan&&) = delete;
  StateLoan(const StateLoan&) = delete;
  ~StateLoan() { end(); }

  // `state` held again, the loan ended. Called once.
  [[nodiscard]] platform::Task<platform::MutexGuard> reclaim();

 private:
  friend class RepoPathPublication;
  explicit StateLoan(std::shared_ptr<RepoPathPublication> publication) noexcept
      : publication_(std::move(publication)) {}
  void end() noexcept;

  std::shared_ptr<RepoPathPublication> publication_;
};

// The held write fence of one pair, with the pair's interned repository
// id. Released in this order: the names, the fence's permit, the guard's
// reference to the fence mutex.
class RepoWriteFenceGuard {
 public:
  RepoWriteFenceGuard(std::string org, std::string repo, platform::KeyedMutexGuard guard, RepoId repo_id) noexcept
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
  platform::KeyedMutexGuard guard_;
  RepoId repo_id_;
};

// The layer's per-(org, repo) records: path publications, interned
// repository ids and write fences. Publications and ids are created on
// first use and never removed; a write fence entry lives while someone
// holds or waits for the fence, and dead entries are reused by their pair
// or pruned once the map holds 1024 entries. Synchronous methods take one
// shard lock for one step and never suspend: callable from any thread or
// task, and from destructors.
class PathPublications {
 public:
  PathPublications() = default;
  PathPublications(const PathPublications&) = delete;
  PathPublications& operator=(const PathPublications&) = delete;

  // The pair's record, created on first use (names compare byte for byte)
  // with the pair's interned id.
  [[nodiscard]] std::shared_ptr<RepoPathPublication> publication(std::string_view org, std::string_view repo);
  // The pair's interned id (the first pair gets 1).
  [[nodiscard]] RepoId intern_repo_id(std::string_view org, std::string_view repo);
  // Waits (FIFO) for the pair's write fence. The PathPublications must
  // outlive the awaited task.
  [[nodiscard]] platform::Task<RepoWriteFenceGuard> lock_write_fence(std::string org, std::string repo);

  // How often the presentation of any pair moved (a transition's
  // beginning or end, a reset): a reader that saw the same count before and
  // after a step knows no presentation was replaced under it.
  [[nodiscard]] std::uint64_t moves() const noexcept { return moves_->load(std::memory_order_acquire); }
  // Records made so far, and write fence entries (live and dead).
  [[nodiscard]] std::size_t publication_count() const noexcept { return publications_.size(); }
  [[nodiscard]] std::size_t write_fence_entries() const noexcept { return write_fences_.size(); }

 private:
  // Released in the reverse order: publications, ids, fences.
  platform::WeakMutexMap<RepoPairKey, RepoPairKeyHash> write_fences_;
  // Shared with every record (RepoPathPublication::move_generation).
  std::shared_ptr<std::atomic<std::uint64_t>> moves_ = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::atomic<std::uint64_t> next_repo_id_{1};  // fetch-and-add; the old value is the id
  platform::ConcurrentMap<RepoPairKey, RepoId, RepoPairKeyHash, RepoPairKeyEq> repo_ids_;
  platform::ConcurrentMap<RepoPairKey, std::shared_ptr<RepoPathPublication>, RepoPairKeyHash, RepoPairKeyEq>
      publications_;
};

}  // namespace nolu::core
