#include "nolu_ll/publication.hpp"

namespace nolu::core {

bool RepoPathPublication::in_transition() const noexcept { return active_.load(std::memory_order_acquire) != 0; }

bool RepoPathPublication::moved_since(std::uint64_t generation) const noexcept {
  return in_transition() || generation_.load(std::memory_order_acquire) != generation;
}

std::optional<std::uint64_t> RepoPathPublication::settled_generation() const noexcept {
  if (in_transition()) return std::nullopt;
  return generation_.load(std::memory_order_acquire);
}

std::uint64_t RepoPathPublication::generation() const noexcept { return generation_.load(std::memory_order_acquire); }

platform::Task<platform::MutexGuard> RepoPathPublication::lock_state() { co_return co_await state_.lock(); }

std::optional<platform::MutexGuard> RepoPathPublication::try_lock_state() { return state_.try_lock(); }

platform::Task<platform::MutexGuard> RepoPathPublication::lock_state_for_reset() {
  platform::MutexGuard held = co_await state_.lock();
  count_reset(held);
  co_return held;
}

void RepoPathPublication::count_reset(const platform::MutexGuard& /*held*/) noexcept {
  generation_.fetch_add(1, std::memory_order_seq_cst);
}

platform::Task<Result<platform::MutexGuard, LLError>> RepoPathPublication::lock_state_at(std::uint64_t expected,
                                                                                      Ino addr) {
  platform::MutexGuard held = co_await state_.lock();
  if (moved_since(expected)) co_return make_unexpected(LLError::Stale{addr});
  co_return held;
}

platform::Task<RepoPathTransition> RepoPathPublication::begin_transition(std::shared_ptr<RepoPathPublication> self) {
  platform::MutexGuard transition = co_await self->transition_.lock();
  platform::MutexGuard state = co_await self->state_.lock();
  // Nothing suspends from here to the return: a cancelled beginning has
  // either changed nothing or produced the guard.
  self->active_.fetch_add(1, std::memory_order_seq_cst);
  self->generation_.fetch_add(1, std::memory_order_seq_cst);
  state.unlock();
  co_return RepoPathTransition(std::move(self), std::move(transition));
}

platform::Task<void> RepoPathPublication::wait_for_stability(std::shared_ptr<RepoPathPublication> self) {
  while (true) {
    // Registered before the running count is read, so an end between the
    // read and the wait still wakes us.
    auto waiter = self->notify_.waiter();
    if (!self->in_transition()) co_return;
    co_await std::move(waiter).wait();
  }
}

platform::Task<std::uint64_t> RepoPathPublication::stable_generation(std::shared_ptr<RepoPathPublication> self) {
  while (true) {
    co_await wait_for_stability(self);
    platform::MutexGuard state = co_await self->state_.lock();
    if (const std::optional<std::uint64_t> generation = self->settled_generation()) co_return *generation;
  }
}

RepoPathTransition::~RepoPathTransition() {
  if (!publication_) return;  // moved from
  publication_->generation_.fetch_add(1, std::memory_order_seq_cst);
  publication_->active_.fetch_sub(1, std::memory_order_seq_cst);
  publication_->notify_.notify_all();
  publication_.reset();
  guard_.unlock();
}

std::shared_ptr<RepoPathPublication> PathPublications::publication(std::string_view org, std::string_view repo) {
  RepoPairKey key{std::string(org), std::string(repo)};
  if (auto hit = publications_.get(key)) return std::move(*hit);
  return publications_.update(std::move(key), [](auto& slot) {
    if (!slot.occupied()) slot.set(std::make_shared<RepoPathPublication>());
    return slot.value();
  });
}

RepoId PathPublications::intern_repo_id(std::string_view org, std::string_view repo) {
  RepoPairKey key{std::string(org), std::string(repo)};
  if (auto hit = repo_ids_.get(key)) return *hit;
  return repo_ids_.update(std::move(key), [&](auto& slot) {
    if (slot.occupied()) return slot.value();
    return slot.set(RepoId{next_repo_id_.fetch_add(1, std::memory_order_relaxed)});
  });
}

platform::Task<RepoWriteFenceGuard> PathPublications::lock_write_fence(std::string org, std::string repo) {
  RepoPairKey key{org, repo};
  platform::Task<platform::KeyedMutexGuard> wait = platform::lock_weak_keyed_mutex(write_fences_, std::move(key));
  platform::KeyedMutexGuard guard = co_await std::move(wait);
  const RepoId repo_id = intern_repo_id(org, repo);
  co_return RepoWriteFenceGuard(std::move(org), std::move(repo), std::move(guard), repo_id);
}

}  // namespace nolu::core
