/*
 * Lets work on a repository's presentation go ahead only while nothing replaces that presentation.
 * A caller takes a generation reading, works without the lock, then takes the state mutex and asks
 * moved_since before it acts. A transition holds its own mutex from beginning to end but the state
 * mutex only while beginning, and moves the generation at both ends. During a loan the state mutex
 * is free for lookups, while lent_ sends other takers off to wait. PathPublications hands out one
 * shared record per org and repo pair, along with the pair's id and write fence.
 */
#include "nolu_ll/publication.hpp"

#include <chrono>

namespace nolu::core {

bool RepoPathPublication::in_transition() const noexcept { return active_.load(std::memory_order_acquire) != 0; }

// A reading of 4 becomes 5 when a transition begins and 6 when it ends, so it never matches again.
// The running check is still needed: a 5 read through generation() in the middle would otherwise
// compare equal until the end.
bool RepoPathPublication::moved_since(std::uint64_t generation) const noexcept {
  return in_transition() || generation_.load(std::memory_order_acquire) != generation;
}

// These are two separate loads. A transition beginning between them would slip through, which a
// caller holding the state mutex rules out, since a beginning needs that mutex.
std::optional<std::uint64_t> RepoPathPublication::settled_generation() const noexcept {
  if (in_transition()) return std::nullopt;
  return generation_.load(std::memory_order_acquire);
}

std::uint64_t RepoPathPublication::generation() const noexcept { return generation_.load(std::memory_order_acquire); }

std::optional<std::uint64_t> RepoPathPublication::quiet_generation() const {
  if (in_transition()) return std::nullopt;
  const std::uint64_t generation = generation_.load(std::memory_order_acquire);
  // Read after the generation, through the mutex's own lock: a holder that
  // let go before this read is seen whole; one that takes it later and
  // moves the generation does so after the reading above.
  if (state_.is_locked()) return std::nullopt;
  return generation;
}

std::optional<WallTime> RepoPathPublication::opened_at() const noexcept {
  const std::int64_t at = opened_at_.load(std::memory_order_acquire);
  // The marker is the lowest 64-bit value rather than 0, so the epoch itself remains a time that
  // can be recorded.
  if (at == kNotOpened) return std::nullopt;
  return WallTime(std::chrono::duration_cast<WallTime::duration>(std::chrono::nanoseconds(at)));
}

void RepoPathPublication::record_opened_at(WallTime at) noexcept {
  std::int64_t expected = kNotOpened;
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count();
  // Succeeds only from the marker, so a later caller leaves the first time standing and the result
  // can be ignored. The weak form may fail for no reason and would then lose the time.
  opened_at_.compare_exchange_strong(expected, nanos, std::memory_order_acq_rel);
}

platform::Task<platform::MutexGuard> RepoPathPublication::lock_state() {
  while (true) {
    // Made before the loan is looked at, so a loan ending in between
    // still wakes us.
    auto loan_ended = loan_ended_.waiter();
    platform::MutexGuard held = co_await state_.lock();
    // Checked with the mutex held: lend_state sets the flag before it unlocks, so whoever gets the
    // mutex during a loan sees it.
    if (!lent_.load(std::memory_order_acquire)) co_return held;
    // Let go before waiting, because the lender needs this mutex to reclaim and so end the loan;
    // waiting with it held would block both.
    held.unlock();
    co_await std::move(loan_ended).wait();
  }
}

std::optional<platform::MutexGuard> RepoPathPublication::try_lock_state() {
  std::optional<platform::MutexGuard> held = state_.try_lock();
  // The guard just taken is dropped on this return, leaving the mutex free for lookups and for the
  // lender.
  if (held && lent_.load(std::memory_order_acquire)) return std::nullopt;
  return held;
}

platform::Task<platform::MutexGuard> RepoPathPublication::lock_state_for_lookup() { co_return co_await state_.lock(); }

std::optional<platform::MutexGuard> RepoPathPublication::try_lock_state_for_lookup() { return state_.try_lock(); }

StateLoan RepoPathPublication::lend_state(std::shared_ptr<RepoPathPublication> self, platform::MutexGuard held) {
  // Set before the unlock; in the other order a writer could take the mutex in between and see no
  // loan.
  self->lent_.store(true, std::memory_order_release);
  held.unlock();
  return StateLoan(std::move(self));
}

void RepoPathPublication::end_loan() noexcept {
  // Cleared before the wake-up, since a woken taker looks at the flag again and, finding it still
  // set, would wait for a notice already given.
  lent_.store(false, std::memory_order_release);
  loan_ended_.notify_all();
}

platform::Task<platform::MutexGuard> StateLoan::reclaim() {
  // The lender's own: no loan to wait for.
  platform::MutexGuard held = co_await publication_->state_.lock();
  // Ended only once the mutex is held, so the writers this wakes queue behind the lender and
  // cannot change what it checked before lending.
  end();
  co_return held;
}

void StateLoan::end() noexcept {
  // Moving the pointer out leaves it null, so the destructor after a reclaim, or on a moved-from
  // loan, ends nothing a second time.
  if (std::shared_ptr<RepoPathPublication> publication = std::move(publication_)) publication->end_loan();
}

platform::Task<platform::MutexGuard> RepoPathPublication::lock_state_for_reset() {
  platform::MutexGuard held = co_await lock_state();
  count_reset(held);
  co_return held;
}

void RepoPathPublication::count_reset(const platform::MutexGuard& /*held*/) noexcept { move_generation(); }

void RepoPathPublication::move_generation() noexcept {
  generation_.fetch_add(1, std::memory_order_seq_cst);
  if (moves_) moves_->fetch_add(1, std::memory_order_seq_cst);
}

platform::Task<Result<platform::MutexGuard, LLError>> RepoPathPublication::lock_state_at(std::uint64_t expected,
                                                                                      Ino addr) {
  platform::MutexGuard held = co_await lock_state();
  // The wait may have let a transition or reset through, so the check comes after the lock. With 4
  // expected and 6 found, the guard is given back and the caller gets Stale.
  if (moved_since(expected)) co_return make_unexpected(LLError::Stale{addr});
  co_return held;
}

platform::Task<RepoPathTransition> RepoPathPublication::begin_transition(std::shared_ptr<RepoPathPublication> self) {
  // Taken before the state mutex: waiting for a running transition with state held would keep
  // readers out for as long as that transition lasts.
  platform::MutexGuard transition = co_await self->transition_.lock();
  platform::MutexGuard state = co_await self->lock_state();
  // Nothing suspends from here to the return: a cancelled beginning has
  // either changed nothing or produced the guard.
  self->active_.fetch_add(1, std::memory_order_seq_cst);
  self->move_generation();
  state.unlock();
  co_return RepoPathTransition(std::move(self), std::move(transition));
}

platform::Task<void> RepoPathPublication::wait_for_stability(std::shared_ptr<RepoPathPublication> self) {
  while (true) {
    // Registered before the running count is read, so an end between the
    // read and the wait still wakes us.
    auto waiter = self->notify_.waiter();
    if (!self->in_transition()) co_return;
    // Loops afterwards, because another transition may have begun by the time this task runs.
    co_await std::move(waiter).wait();
  }
}

platform::Task<std::uint64_t> RepoPathPublication::stable_generation(std::shared_ptr<RepoPathPublication> self) {
  while (true) {
    co_await wait_for_stability(self);
    // A lender moves nothing: its loan need not end for a reading.
    platform::MutexGuard state = co_await self->state_.lock();
    // A transition may begin between the wait and the lock; then there is no reading, the mutex is
    // released and the wait starts over.
    if (const std::optional<std::uint64_t> generation = self->settled_generation()) co_return *generation;
  }
}

RepoPathTransition::~RepoPathTransition() {
  if (!publication_) return;  // moved from
  publication_->move_generation();
  publication_->active_.fetch_sub(1, std::memory_order_seq_cst);
  publication_->notify_.notify_all();
  publication_.reset();
  // Released last, so the next transition cannot count itself in active_ before this one has been
  // taken off.
  guard_.unlock();
}

// The first lookup uses the borrowed names and builds no key strings when the record exists.
std::shared_ptr<RepoPathPublication> PathPublications::publication(std::string_view org, std::string_view repo) {
  std::shared_ptr<RepoPathPublication> hit = publications_.read_as(
      RepoPairView{org, repo},
      [](const RepoPairKey*, const std::shared_ptr<RepoPathPublication>* p) { return p != nullptr ? *p : nullptr; });
  if (hit) return hit;
  // Interned first: no callback touches another map.
  const RepoId repo_id = intern_repo_id(org, repo);
  return publications_.update(RepoPairKey{std::string(org), std::string(repo)}, [&](auto& slot) {
    // Another caller may have filled the slot since the lookup above; its record is kept, so all
    // callers for the pair share one.
    if (!slot.occupied()) slot.set(std::make_shared<RepoPathPublication>(repo_id, moves_));
    return slot.value();
  });
}

RepoId PathPublications::intern_repo_id(std::string_view org, std::string_view repo) {
  const std::optional<RepoId> hit = repo_ids_.read_as(RepoPairView{org, repo}, [](const RepoPairKey*, const RepoId* id) {
    return id != nullptr ? std::optional(*id) : std::nullopt;
  });
  if (hit) return *hit;
  return repo_ids_.update(RepoPairKey{std::string(org), std::string(repo)}, [&](auto& slot) {
    if (slot.occupied()) return slot.value();
    // The counter moves only for an empty slot, so a pair asked for again keeps its id. Relaxed
    // order is enough, as the ids need only be distinct.
    return slot.set(RepoId{next_repo_id_.fetch_add(1, std::memory_order_relaxed)});
  });
}

platform::Task<RepoWriteFenceGuard> PathPublications::lock_write_fence(std::string org, std::string repo) {
  // The key copies the names because the originals are moved into the guard at the end. They are
  // taken by value, so they live across the wait.
  RepoPairKey key{org, repo};
  platform::Task<platform::KeyedMutexGuard> wait = platform::lock_weak_keyed_mutex(write_fences_, std::move(key));
  platform::KeyedMutexGuard guard = co_await std::move(wait);
  const RepoId repo_id = intern_repo_id(org, repo);
  co_return RepoWriteFenceGuard(std::move(org), std::move(repo), std::move(guard), repo_id);
}

}  // namespace nolu::core
