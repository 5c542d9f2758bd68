#include "nolu_data/checkout_transition.hpp"

#include <utility>

#include <fmt/format.h>

#include "nolu_data/nolu_data.hpp"

namespace nolu::core {

CheckoutTransitionGuard& CheckoutTransitionGuard::operator=(CheckoutTransitionGuard&& other) noexcept {
  if (this != &other) {
    release();
    org_ = std::move(other.org_);
    repo_ = std::move(other.repo_);
    org_guard_ = std::move(other.org_guard_);
    repo_guard_ = std::move(other.repo_guard_);
    id_guard_ = std::move(other.id_guard_);
  }
  return *this;
}

std::string CheckoutTransitionGuard::debug_string() const {
  return fmt::format(
      "CheckoutTransitionGuard {{ org: {:?}, repo: {:?}, _org_guard: ReadGuard {{ held: {} }}, _repo_guard: "
      "KeyedMutexGuard {{ locked: {} }} }}",
      org_, repo_, static_cast<bool>(org_guard_), repo_guard_.owns_lock());
}

CheckoutTransitionResult& CheckoutTransitionResult::operator=(CheckoutTransitionResult&& other) noexcept {
  if (this != &other) {
    release();
    client = std::move(other.client);
    state = std::move(other.state);
    change_id = other.change_id;
    checkout = other.checkout;
    root_tree_id = other.root_tree_id;
  }
  return *this;
}

platform::Task<Result<CheckoutTransitionGuard, DataError>> NoluData::lock_checkout_transition(std::string org,
                                                                                             std::string repo) {
  auto found = org_client_handle(org);
  if (!found) co_return make_unexpected(std::move(found).error());
  platform::ReadGuard<> gate_guard;
  {
    // Only the gate's permit goes into the guard; the entry handle is let
    // go here.
    const std::shared_ptr<OrgEntry> entry = std::move(*found);
    gate_guard = co_await entry->gate().read();
  }

  RepositoryRef first = keys_.repository_key(org, repo);
  RepositoryRef first_copy = first;
  platform::KeyedMutexGuard repo_guard = co_await platform::lock_weak_keyed_mutex(keys_.transition_locks(), std::move(first_copy));

  RepositoryRef second = keys_.repository_key(org, repo);
  if (!(second == first)) {
    // The canonical id was registered while we waited under the name form.
    // Registration re-filed the live mutex under the id, but callers that
    // arrive by the id now queue behind that one; re-lock there so we
    // serialise with them. The key is not computed a third time.
    repo_guard.unlock();
    repo_guard = co_await platform::lock_weak_keyed_mutex(keys_.transition_locks(), std::move(second));
  }

  co_return CheckoutTransitionGuard(std::move(org), std::move(repo), std::move(gate_guard), std::move(repo_guard));
}

Result<void, DataError> NoluData::validate_transition_target(const CheckoutTransitionGuard& guard,
                                                             std::string_view org, std::string_view repo,
                                                             platform::SourceLoc loc) {
  if (guard.org() != org || guard.repo() != repo) {
    return make_unexpected(DataError::internal(
        fmt::format("checkout transition for {}/{} cannot publish {}/{}", guard.org(), guard.repo(), org, repo),
        loc));
  }
  return {};
}

}  // namespace nolu::core
