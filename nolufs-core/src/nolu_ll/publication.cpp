#include "nolu_ll/publication.hpp"

#include "nolu_ll/inner.hpp"
#include "nolu_ll/nolu_ll.hpp"

namespace nolu::core {

platform::Task<platform::MutexGuard> RepoPathPublication::lock_state_for_reset() {
  platform::MutexGuard held = co_await state.lock();
  generation.fetch_add(1, std::memory_order_seq_cst);
  co_return held;
}

platform::Task<Result<platform::MutexGuard, LLError>> RepoPathPublication::lock_state_at(std::uint64_t expected,
                                                                                      Ino addr) {
  platform::MutexGuard held = co_await state.lock();
  if (active.load(std::memory_order_acquire) != 0 || generation.load(std::memory_order_acquire) != expected) {
    co_return make_unexpected(LLError::Stale{addr});
  }
  co_return held;
}

RepoPathTransition::~RepoPathTransition() {
  if (!publication_) return;  // moved from
  publication_->generation.fetch_add(1, std::memory_order_seq_cst);
  publication_->active.fetch_sub(1, std::memory_order_seq_cst);
  publication_->notify.notify_all();
  publication_.reset();
  guard_.unlock();
}

std::shared_ptr<RepoPathPublication> NoluLL::repo_path_publication(std::string_view org, std::string_view repo) const {
  RepoPairKey key{std::string(org), std::string(repo)};
  if (auto hit = inner_->publications.get(key)) return std::move(*hit);
  return inner_->publications.update(std::move(key), [](auto& slot) {
    if (!slot.occupied()) slot.set(std::make_shared<RepoPathPublication>());
    return slot.value();
  });
}

platform::Task<RepoPathTransition> NoluLL::begin_repo_path_transition(std::string org, std::string repo) const {
  std::shared_ptr<RepoPathPublication> publication = repo_path_publication(org, repo);
  platform::MutexGuard transition = co_await publication->transition.lock();
  platform::MutexGuard state = co_await publication->state.lock();
  // Nothing suspends from here to the return: a cancelled beginning has
  // either changed nothing or produced the guard.
  publication->active.fetch_add(1, std::memory_order_seq_cst);
  publication->generation.fetch_add(1, std::memory_order_seq_cst);
  state.unlock();
  co_return RepoPathTransition(std::move(publication), std::move(transition));
}

platform::Task<void> NoluLL::wait_for_repo_path_stability(std::shared_ptr<RepoPathPublication> publication) {
  while (true) {
    // Registered before `active` is read, so an end between the read and
    // the wait still wakes us.
    auto waiter = publication->notify.waiter();
    if (publication->active.load(std::memory_order_acquire) == 0) co_return;
    co_await std::move(waiter).wait();
  }
}

platform::Task<std::uint64_t> NoluLL::stable_repo_path_generation(std::shared_ptr<RepoPathPublication> publication) {
  while (true) {
    co_await wait_for_repo_path_stability(publication);
    platform::MutexGuard state = co_await publication->state.lock();
    if (publication->active.load(std::memory_order_acquire) != 0) continue;
    co_return publication->generation.load(std::memory_order_acquire);
  }
}

platform::Task<RepoWriteFenceGuard> NoluLL::lock_repo_write_fence(std::string org, std::string repo) const {
  RepoPairKey key{org, repo};
  platform::Task<KeyedMutexGuard> wait = lock_weak_keyed_mutex(inner_->write_fences, std::move(key));
  KeyedMutexGuard guard = co_await std::move(wait);
  const RepoId repo_id = intern_repo_id(org, repo);
  co_return RepoWriteFenceGuard(std::move(org), std::move(repo), std::move(guard), repo_id);
}

}  // namespace nolu::core
