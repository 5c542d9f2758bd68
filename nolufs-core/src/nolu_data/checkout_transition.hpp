#pragma once
// Checkout transitions: at most one operation at a time loads a
// repository's state or switches its checkout. A transition holds its
// organisation's gate shared and the repository's transition mutex (keyed
// by the repository's current key) from lock_checkout_transition until the
// guard is dropped.
//
// Lock order across the system: organisation gate (shared), repository
// transition mutex, the inode layer's write fence and path transition,
// then the repository's state lock. A task holding a repository's state
// lock or path transition must not open a transition of that repository,
// and the transition mutex is not reentrant.
#include <memory>
#include <string>

#include "nolu/platform/sync.hpp"
#include "nolu/sdk/vcs_client.hpp"
#include "nolu/vcs/ids.hpp"
#include "nolu/platform/keyed_mutex.hpp"
#include "nolu_data/repo_state.hpp"

namespace nolu::core {

class NoluData;

// An open transition of one repository, made only by
// NoluData::lock_checkout_transition, so holding one proves the gate and the
// mutex are held for the names it carries. Movable (a moved-from guard
// holds nothing). Dropping it releases the gate's read permit first, then
// the repository's mutex (and the id's, when the transition had to take it
// too: see keep_id_lock).
class CheckoutTransitionGuard {
 public:
  CheckoutTransitionGuard(CheckoutTransitionGuard&&) noexcept = default;
  CheckoutTransitionGuard& operator=(CheckoutTransitionGuard&& other) noexcept;
  ~CheckoutTransitionGuard() { release(); }

  // The names the caller opened the transition with (the caller's
  // repository name, not the canonical id).
  [[nodiscard]] const std::string& org() const noexcept { return org_; }
  [[nodiscard]] const std::string& repo() const noexcept { return repo_; }

  // The repository mutex this guard holds (identity checks).
  [[nodiscard]] const platform::KeyedMutex* mutex() const noexcept { return repo_guard_.mutex(); }
  [[nodiscard]] bool holds_gate() const noexcept { return static_cast<bool>(org_guard_); }

  // CheckoutTransitionGuard { org: "..", repo: "..", _org_guard: .., _repo_guard: .. }
  [[nodiscard]] std::string debug_string() const;

 private:
  friend class NoluData;
  CheckoutTransitionGuard(std::string org, std::string repo, platform::ReadGuard<> org_guard,
                          platform::KeyedMutexGuard repo_guard) noexcept
      : org_(std::move(org)),
        repo_(std::move(repo)),
        org_guard_(std::move(org_guard)),
        repo_guard_(std::move(repo_guard)) {}

  void release() noexcept {
    org_guard_.unlock();
    id_guard_.unlock();
    repo_guard_.unlock();
  }
  // Keeps `id_guard` until the transition ends: a name locked before its
  // identity was known, whose id turned out to have another name's
  // transition mutex (two names opened at once), waits for that mutex and
  // holds both, so the two transitions never overlap. Set once, by the
  // operation that registers the identity, through the guard it was lent.
  void keep_id_lock(platform::KeyedMutexGuard id_guard) const noexcept { id_guard_ = std::move(id_guard); }

  std::string org_;
  std::string repo_;
  platform::ReadGuard<> org_guard_;
  platform::KeyedMutexGuard repo_guard_;
  mutable platform::KeyedMutexGuard id_guard_;
};

// What a change switch hands back: the new checkout, with the repository's
// state still write-locked until the consumer has published the new
// presentation and drops this. Dropping it releases the client handle
// first, then the write lock.
class CheckoutTransitionResult {
 public:
  CheckoutTransitionResult(std::shared_ptr<sdk::VcsClient> client, RepoStateLock::WriteGuard state,
                           vcs::ChangeId change_id, CheckoutSnapshot checkout, vcs::TreeOid root_tree_id) noexcept
      : client(std::move(client)),
        state(std::move(state)),
        change_id(change_id),
        checkout(checkout),
        root_tree_id(root_tree_id) {}
  CheckoutTransitionResult(CheckoutTransitionResult&&) noexcept = default;
  CheckoutTransitionResult& operator=(CheckoutTransitionResult&& other) noexcept;
  ~CheckoutTransitionResult() { release(); }

  std::shared_ptr<sdk::VcsClient> client;
  RepoStateLock::WriteGuard state;
  vcs::ChangeId change_id{};  // all zero for the empty root
  CheckoutSnapshot checkout;
  vcs::TreeOid root_tree_id{};

 private:
  void release() noexcept {
    client.reset();
    state.unlock();
  }
};

}  // namespace nolu::core
