#pragma once
// The retry loop: repeats an attempt while its error is transient and the
// call's budget lasts, waiting a randomised, growing delay in between and
// logging one warning per retry. Attempts are tasks made afresh for each try
// by the caller's operation, so no request is reused.
#include <cstdint>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>

#include "nolu/platform/log.hpp"
#include "nolu/platform/result.hpp"
#include "nolu/platform/runtime.hpp"
#include "nolu/platform/task.hpp"
#include "nolu/sdk/error.hpp"
#include "nolu/sdk/retry.hpp"

namespace nolu::sdk {

inline constexpr std::string_view kRetryTarget = "nolu_dev::client::retry";

namespace detail {
template <class A>
struct task_value;
template <class T>
struct task_value<platform::Task<T>> {
  using type = T;
};

// Makes one attempt: operations that take the call's remaining budget get
// it; the others are called without it.
template <class Op>
auto make_attempt(Op& op, const AttemptBudget& budget) {
  if constexpr (std::is_invocable_v<Op&, const AttemptBudget&>) {
    return op(budget);
  } else {
    return op();
  }
}

// The Result type an operation's attempts produce.
template <class Op>
using attempt_result_t =
    typename task_value<decltype(make_attempt(std::declval<Op&>(), std::declval<const AttemptBudget&>()))>::type;
}  // namespace detail

// The loop itself. `op()` yields a fresh attempt (Task<Result<T, E>>); an
// `op(const AttemptBudget&)` is given what is left of the call's budget;
// `transient(error)` says whether an error may be retried; `warn(error,
// delay)` is called before each retry's wait. Returns the first value, the
// first permanent error, or the last transient error once no delay is left
// or `max_attempts` were made.
// Runs on the caller's task; attempts never overlap.
template <class Op, class Transient, class Warn>
platform::Task<detail::attempt_result_t<Op>> retry_loop(RetryConfig config, Op op, Transient transient, Warn warn) {
  using R = detail::attempt_result_t<Op>;
  RetryEnv& env = config.environment();
  Backoff backoff = config.to_backoff();
  backoff.start(env.now());
  AttemptBudget first_budget;
  AttemptBudget budget;
  if (config.max_elapsed_time) {
    const RetryInstant end = backoff.start_instant() + *config.max_elapsed_time;
    first_budget = AttemptBudget(env, end, kFirstAttemptMinDeadline);
    budget = AttemptBudget(env, end);
  } else {
    first_budget = AttemptBudget::each(kUnboundedCallAttemptLimit);
    budget = first_budget;
  }
  std::optional<platform::Task<R>> attempt(detail::make_attempt(op, first_budget));
  for (std::uint32_t made = 1;; ++made) {
    R result = co_await std::move(*attempt);
    attempt.reset();
    if (result || !transient(result.error())) co_return result;
    if (config.max_attempts && made >= *config.max_attempts) co_return result;
    const std::optional<RetryDuration> delay = backoff.next_delay(env.now(), env.uniform());
    if (!delay) co_return result;
    warn(result.error(), *delay);
    // The next attempt is prepared when the wait starts and run when it ends.
    attempt.emplace(detail::make_attempt(op, budget));
    const RetryDuration real_wait = env.wait(*delay);
    if (real_wait > RetryDuration::zero()) co_await platform::sleep_for(real_wait);
  }
}

// gRPC calls: attempts end in a value or a Status; `transient` picks the
// retried codes (is_retryable_grpc, or is_retryable_open_repo for OpenRepo).
// A reply over the client's metadata limit (kReplyMetadataOverLimit) fails
// every call of its connection alike: asked once more, a call that only
// shared the connection gets its own answer, while the call that drew it
// draws it again and ends there, instead of for its whole budget.
template <class Op, class Transient>
platform::Task<detail::attempt_result_t<Op>> retry_grpc_if(RetryConfig config, Op op, Transient transient) {
  auto transient_once_over_limit = [transient = std::move(transient), refused = false](const Status& status) mutable {
    if (status.source != kReplyMetadataOverLimit) return transient(status);
    if (refused) return false;
    refused = true;
    return true;
  };
  return retry_loop(std::move(config), std::move(op), std::move(transient_once_over_limit),
                    [](const Status& status, RetryDuration delay) {
                      NOLU_WARN(kRetryTarget, "retrying gRPC call after transient error",
                                nolu::log::field("grpc_code", status_code_description(status.code)),
                                nolu::log::field("retry_after", format_retry_duration(delay)));
                    });
}

template <class Op>
platform::Task<detail::attempt_result_t<Op>> retry_grpc(RetryConfig config, Op op) {
  return retry_grpc_if(std::move(config), std::move(op), [](const Status& s) { return is_retryable_grpc(s); });
}

// REST calls: attempts end in a value or a RestError; retried by
// is_retryable_rest.
template <class Op>
platform::Task<detail::attempt_result_t<Op>> retry_rest(RetryConfig config, Op op) {
  return retry_loop(
      std::move(config), std::move(op), [](const RestError& e) { return is_retryable_rest(e); },
      [](const RestError& error, RetryDuration delay) {
        NOLU_WARN(kRetryTarget, "retrying REST call after transient error",
                  nolu::log::field("error", error.debug_string()),
                  nolu::log::field("retry_after", format_retry_duration(delay)));
      });
}

}  // namespace nolu::sdk
