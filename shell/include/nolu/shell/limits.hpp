#pragma once
// The limits record of an interpreter instance: what ends a runaway script.
// Every limit applies to one run; exceeding any of them ends the run with a
// resource-limit error whose description names the limit and its value.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace nolu::shell {

// A non-negative span of time as whole seconds plus nanoseconds, wide enough
// for any millisecond count a caller can pass (2^64 ms does not fit in
// std::chrono::nanoseconds).
struct Duration {
  std::uint64_t seconds = 0;
  std::uint32_t nanos = 0;  // < 1'000'000'000

  [[nodiscard]] static constexpr Duration from_millis(std::uint64_t ms) noexcept {
    return Duration{ms / 1000, static_cast<std::uint32_t>(ms % 1000) * 1'000'000u};
  }
  [[nodiscard]] static constexpr Duration from_secs(std::uint64_t s) noexcept { return Duration{s, 0}; }

  friend bool operator==(const Duration&, const Duration&) = default;
};

// Short notation: "30s", "1.5s", "250ms", "1.000001s", "20µs", "0ns".
[[nodiscard]] std::string format_duration(Duration d);

// now + d, or nullopt when the sum lies beyond the clock's range (no deadline).
[[nodiscard]] std::optional<std::chrono::steady_clock::time_point> deadline_after(
    std::chrono::steady_clock::time_point now, Duration d) noexcept;

struct Limits {
  // Wall time of one run, waiting for the filesystem included.
  Duration execution_timeout = Duration::from_secs(30);
  // Simple commands executed in one run (built-ins, function calls,
  // assignments, arithmetic and conditional commands).
  std::uint64_t max_commands = 10'000;
  // Nested function calls.
  std::uint32_t max_function_depth = 100;
  // Nesting of compound commands, substitutions and parentheses in the
  // parser; also bounds the script size check below.
  std::uint32_t max_nesting = 100;
  // One budget per run: the variables plus what the run holds that grows
  // with its input (the script and its tree, expanded fields, argument
  // vectors, pipe, substitution and redirection buffers).
  std::uint64_t max_memory = 64ull * 1024 * 1024;

  friend bool operator==(const Limits&, const Limits&) = default;
};

}  // namespace nolu::shell
