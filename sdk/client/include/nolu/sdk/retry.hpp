#pragma once
// The retry policy shared by every service call: its configuration, the
// per-call delay state (randomised exponential back-off inside a time
// budget) and the transient tests of gRPC statuses. The asynchronous retry
// loops over these are in retry_loop.hpp.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "nolu/sdk/error.hpp"

namespace nolu::sdk {

using RetryDuration = std::chrono::nanoseconds;
using RetryInstant = std::chrono::steady_clock::time_point;

// The clock, timer and random source of retried calls. The default one is
// the steady clock, the runtime's timer and a per-thread generator; tests
// install a fake whose waits only move its own clock forward.
class RetryEnv {
 public:
  virtual ~RetryEnv() = default;
  [[nodiscard]] virtual RetryInstant now() = 0;
  // A uniform draw from [0, 1).
  [[nodiscard]] virtual double uniform() = 0;
  // Called when a retried call is about to wait `delay`; returns how long
  // the call really waits on the runtime's timer.
  [[nodiscard]] virtual RetryDuration wait(RetryDuration delay) = 0;
};

// The real clock, timer and per-thread random generator.
[[nodiscard]] RetryEnv& system_retry_env() noexcept;

class Backoff;

// What is left of one retried call's time budget, handed to each attempt.
// An attempt asks for the remaining time when it starts and uses it as its
// bound: a unary attempt as its deadline, a stream as its idle limit (no
// message for that long ends it). So a stalled attempt ends within the
// budget instead of outliving it.
class AttemptBudget {
 public:
  // No budget: the attempt runs as long as it needs (the watch streams).
  AttemptBudget() = default;
  // The budget of a call that ends at `end` on `env`'s clock, never less
  // than `floor` from the attempt's start. `env` must outlive the attempt
  // (the retry loop's configuration holds it).
  AttemptBudget(RetryEnv& env, RetryInstant end, RetryDuration floor = RetryDuration::zero()) noexcept
      : env_(&env), end_(end), floor_(floor) {}
  // Each attempt gets `limit`, however long the call has run: the attempts
  // of a call retried without a time budget.
  [[nodiscard]] static AttemptBudget each(RetryDuration limit) noexcept {
    AttemptBudget budget;
    budget.floor_ = limit;
    budget.each_ = true;
    return budget;
  }

  [[nodiscard]] bool bounded() const noexcept { return env_ != nullptr || each_; }
  // The time left from now (at least the floor); nullopt without a budget.
  [[nodiscard]] std::optional<RetryDuration> remaining() const;

 private:
  RetryEnv* env_ = nullptr;
  RetryInstant end_{};
  RetryDuration floor_{};
  bool each_ = false;
};

// The bound of each attempt of a call whose `max_elapsed_time` is absent:
// such a call retries without end, but no single attempt waits on a silent
// service longer than the default budget.
inline constexpr RetryDuration kUnboundedCallAttemptLimit = std::chrono::seconds(30);

// The shortest deadline a call's first attempt gets, however little of its
// budget is left when it starts: a call that shares a budget another call
// has spent (the bookmark-create recovery) still makes one real attempt, as
// does a call configured with a zero budget. Later attempts get exactly what
// is left.
inline constexpr RetryDuration kFirstAttemptMinDeadline = std::chrono::seconds(1);

struct RetryConfig {
  // Total budget of one retried call from its start; nullopt = unbounded.
  std::optional<RetryDuration> max_elapsed_time = std::chrono::seconds(30);
  double multiplier = 2.0;
  double randomization_factor = 0.25;
  RetryDuration initial_interval = std::chrono::milliseconds(100);
  RetryDuration max_interval = std::chrono::seconds(10);
  // At most this many attempts (1: never retried, the budget still bounding
  // the one attempt); nullopt = as many as the budget allows.
  std::optional<std::uint32_t> max_attempts;
  // Where time and randomness come from; null = system_retry_env().
  std::shared_ptr<RetryEnv> env;

  [[nodiscard]] RetryEnv& environment() const noexcept { return env ? *env : system_retry_env(); }

  // A fresh delay state (started by the call that uses it).
  [[nodiscard]] Backoff to_backoff() const;
  // A copy whose budget is what remains of this one after `start`,
  // saturating at zero; an absent budget stays absent. For a second call
  // that must share the first one's budget.
  [[nodiscard]] RetryConfig remaining_after(RetryInstant start) const;
  // A copy limited to one attempt, the budget still bounding it: for a
  // caller that tries again on its own schedule, or that holds something
  // nobody may hold while the client retries.
  [[nodiscard]] RetryConfig single_attempt() const;

  // Equal when the policy is; the environment is not compared.
  friend bool operator==(const RetryConfig& a, const RetryConfig& b) noexcept {
    return a.max_elapsed_time == b.max_elapsed_time && a.max_attempts == b.max_attempts && a.multiplier == b.multiplier &&
           a.randomization_factor == b.randomization_factor && a.initial_interval == b.initial_interval &&
           a.max_interval == b.max_interval;
  }
};

// The delay state of one retried call.
class Backoff {
 public:
  explicit Backoff(const RetryConfig& config);

  // Resets the base interval and takes `now` as the call's start.
  void start(RetryInstant now) noexcept;
  // The next delay, drawn uniformly (by `unit_random` in [0, 1)) within
  // +-randomization_factor of the current base interval, which then grows
  // by `multiplier` up to `max_interval`. nullopt when the budget is spent
  // or the delay would carry the call past it.
  [[nodiscard]] std::optional<RetryDuration> next_delay(RetryInstant now, double unit_random) noexcept;

  [[nodiscard]] RetryDuration current_interval() const noexcept { return current_; }
  [[nodiscard]] RetryInstant start_instant() const noexcept { return start_; }

 private:
  RetryDuration current_;
  RetryDuration initial_;
  double randomization_factor_;
  double multiplier_;
  RetryDuration max_interval_;
  RetryInstant start_{};
  std::optional<RetryDuration> max_elapsed_;
};

// Transient status sets as bit masks over codes 0..14.
inline constexpr std::uint32_t kTransientStatusMask = 0x6110;  // 4, 8, 13, 14
inline constexpr std::uint32_t kOpenRepoTransientMask = 0x6510;  // the above and ABORTED (10)

// Whether `code` is in `mask`; codes above 14 never are.
[[nodiscard]] constexpr bool code_in_mask(StatusCode code, std::uint32_t mask) noexcept {
  auto c = static_cast<std::uint32_t>(code);
  return c <= 14 && ((mask >> c) & 1U) != 0;
}
// The transient status set of every call except OpenRepo; a message too
// large is not transient, whatever its code.
[[nodiscard]] bool is_retryable_grpc(const Status& status) noexcept;
// The transient status set of OpenRepo (also retries ABORTED).
[[nodiscard]] bool is_retryable_open_repo(const Status& status) noexcept;

// A duration as the retry warning prints it: "1.5s", "104.25ms", "12µs", "7ns".
[[nodiscard]] std::string format_retry_duration(RetryDuration d);

}  // namespace nolu::sdk
