#pragma once
// Layer mutations that must not be abandoned halfway. A mutation that sends
// an operation to the service cannot be taken back once sent: abandoned
// while the service applies it, the service would hold a change (a move, a
// removal) that the layer never presents and that nothing snapshots, and
// the next call on that path would fail against it. So the facade runs
// such a mutation in a task of its own, which the caller's cancellation
// does not reach; the caller, when not cancelled, gets its result. The task
// holds the call's guard (CallGuard::share), so the call's paths stay
// locked until the mutation has ended, whoever awaits it.
#include <string>
#include <utility>

#include "nolu/platform/result.hpp"
#include "nolu/platform/runtime.hpp"
#include "nolu/platform/task.hpp"
#include "nolu_ll/error.hpp"

namespace nolu::core {

// Starts the mutation made by `make` (a callable that owns what it needs,
// returning Task<Result<T, LLError>>), where its caller runs (it is joined
// at once). Deliberately not a coroutine: g++ 12 destroys a closure handed
// by value to a coroutine twice, so the callable goes straight to the
// runtime and only the join is awaited.
template <class Make>
[[nodiscard]] auto start_to_its_end(Make make) {
  return platform::spawn_for_join(std::move(make));
}

// The started mutation's result. A task that ended by a fault of its own is
// an internal error.
template <class T>
[[nodiscard]] platform::Task<Result<T, LLError>> join_to_its_end(platform::JoinHandle<Result<T, LLError>> running) {
  auto joined = co_await running.join();
  if (!joined) co_return make_unexpected(LLError::internal("layer mutation ended abnormally: " + joined.error().to_string()));
  co_return std::move(*joined);
}

}  // namespace nolu::core
