/*
 * Decides whether a failed call is tried again and how long to wait first. A RetryConfig yields a
 * Backoff; start() must set its clock before next_delay() can measure the time used, and no value
 * from next_delay() means give up. AttemptBudget says how long one attempt may take, and two
 * predicates sort out the statuses worth another try. Time and randomness come through RetryEnv.
 */
#include "nolu/sdk/retry.hpp"

#include <algorithm>
#include <cmath>
#include <random>

#include <fmt/format.h>

namespace nolu::sdk {

namespace {

class SystemRetryEnv final : public RetryEnv {
 public:
  RetryInstant now() override { return std::chrono::steady_clock::now(); }
  double uniform() override {
    // One generator per thread: retried calls on different threads never
    // contend for it.
    thread_local std::mt19937_64 generator{std::random_device{}()};
    return std::uniform_real_distribution<double>(0.0, 1.0)(generator);
  }
  RetryDuration wait(RetryDuration delay) override { return delay; }
};

}  // namespace

RetryEnv& system_retry_env() noexcept {
  static SystemRetryEnv env;
  return env;
}

// In each-mode the answer is the floor, and without an environment there is no limit, shown as no
// value. Otherwise the time left is raised to the floor: 200 ms left with a 1 s floor gives 1 s.
std::optional<RetryDuration> AttemptBudget::remaining() const {
  if (each_) return floor_;
  if (env_ == nullptr) return std::nullopt;
  const RetryInstant now = env_->now();
  const RetryDuration left = now >= end_ ? RetryDuration::zero() : std::chrono::duration_cast<RetryDuration>(end_ - now);
  return std::max(left, floor_);
}

Backoff RetryConfig::to_backoff() const { return Backoff(*this); }

RetryConfig RetryConfig::single_attempt() const {
  RetryConfig out = *this;
  out.max_attempts = 1;
  return out;
}

RetryConfig RetryConfig::remaining_after(RetryInstant start) const {
  RetryConfig out = *this;
  if (max_elapsed_time) {
    auto elapsed = environment().now() - start;
    // A 30 s budget leaves 18 s after 12 s, and zero, not a negative time, after 40 s.
    out.max_elapsed_time = elapsed >= *max_elapsed_time ? RetryDuration::zero()
                                                         : *max_elapsed_time - std::chrono::duration_cast<RetryDuration>(elapsed);
  }
  return out;
}

Backoff::Backoff(const RetryConfig& config)
    : current_(config.initial_interval),
      initial_(config.initial_interval),
      randomization_factor_(config.randomization_factor),
      multiplier_(config.multiplier),
      max_interval_(config.max_interval),
      max_elapsed_(config.max_elapsed_time) {}

void Backoff::start(RetryInstant now) noexcept {
  current_ = initial_;
  start_ = now;
}

std::optional<RetryDuration> Backoff::next_delay(RetryInstant now, double unit_random) noexcept {
  const auto elapsed = std::chrono::duration_cast<RetryDuration>(now - start_);
  if (max_elapsed_ && elapsed > *max_elapsed_) return std::nullopt;

  const double cur = static_cast<double>(current_.count());
  const double low = cur * (1.0 - randomization_factor_);
  const double high = cur * (1.0 + randomization_factor_);
  // An interval of 100 ms with a factor of 0.5 spans 50 to 150 ms, so a unit_random of 0.25 gives
  // 75 ms.
  const double drawn = low + unit_random * (high - low);
  const auto delay = RetryDuration(static_cast<RetryDuration::rep>(std::llround(std::max(drawn, 0.0))));

  const double grown = cur * multiplier_;
  // Compared as doubles before the conversion, so a product beyond the integer range becomes
  // max_interval_.
  current_ = grown >= static_cast<double>(max_interval_.count())
                 ? max_interval_
                 : RetryDuration(static_cast<RetryDuration::rep>(std::llround(grown)));

  // Refuses a wait that would end past the budget: 28 s elapsed plus 3 s exceeds 30 s.
  if (max_elapsed_ && elapsed + delay > *max_elapsed_) return std::nullopt;
  return delay;
}

bool is_retryable_grpc(const Status& status) noexcept {
  return code_in_mask(status.code, kTransientStatusMask) && !is_message_too_large(status);
}

bool is_retryable_open_repo(const Status& status) noexcept {
  return code_in_mask(status.code, kOpenRepoTransientMask);
}

std::string format_retry_duration(RetryDuration d) {
  const auto ns = d.count();
  auto scaled = [&](double divisor, std::string_view unit) {
    // Up to nine significant fraction digits, trailing zeros dropped.
    std::string text = fmt::format("{:.9f}", static_cast<double>(ns) / divisor);
    while (!text.empty() && text.back() == '0') text.pop_back();
    if (!text.empty() && text.back() == '.') text.pop_back();
    return text + std::string(unit);
  };
  // 1'500'000 ns becomes 1.5ms; a negative duration stays in ns.
  if (ns >= 1'000'000'000) return scaled(1e9, "s");
  if (ns >= 1'000'000) return scaled(1e6, "ms");
  if (ns >= 1'000) return scaled(1e3, "µs");
  return fmt::format("{}ns", ns);
}

}  // namespace nolu::sdk
