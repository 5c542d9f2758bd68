/*
 * Formats durations for display and turns them into deadlines on the steady clock. format_duration
 * picks the largest unit whose whole part is not zero, down to nanoseconds; deadline_after gives
 * no value when the deadline would lie past the clock's range.
 */
#include "nolu/shell/limits.hpp"

#include <fmt/format.h>

#include <limits>

namespace nolu::shell {

namespace {

// value + fraction/scale with the fraction's trailing zeros dropped.
std::string with_fraction(std::uint64_t whole, std::uint64_t fraction, int digits, std::string_view unit) {
  if (fraction == 0) return fmt::format("{}{}", whole, unit);
  // Padding keeps the fraction's leading zeros: 50,000,000 ns beyond 1 s is 050000000, then 05,
  // giving 1.05s.
  std::string frac = fmt::format("{:0{}}", fraction, digits);
  while (!frac.empty() && frac.back() == '0') frac.pop_back();
  return fmt::format("{}.{}{}", whole, frac, unit);
}

}  // namespace

std::string format_duration(Duration d) {
  if (d.seconds > 0) return with_fraction(d.seconds, d.nanos, 9, "s");
  if (d.nanos >= 1'000'000) return with_fraction(d.nanos / 1'000'000, d.nanos % 1'000'000, 6, "ms");
  if (d.nanos >= 1'000) return with_fraction(d.nanos / 1'000, d.nanos % 1'000, 3, "\u00b5s");
  return fmt::format("{}ns", d.nanos);
}

std::optional<std::chrono::steady_clock::time_point> deadline_after(std::chrono::steady_clock::time_point now,
                                                                    Duration d) noexcept {
  using Clock = std::chrono::steady_clock;
  using Rep = Clock::rep;
  // Headroom in clock ticks from `now` to the end of the clock's range.
  const auto headroom = Clock::time_point::max() - now;
  const auto max_seconds = std::chrono::duration_cast<std::chrono::seconds>(headroom).count();
  // Tested before the seconds are converted to clock ticks, a step that could overflow.
  if (max_seconds < 0 || d.seconds > static_cast<std::uint64_t>(max_seconds)) return std::nullopt;
  const auto whole = std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(static_cast<Rep>(d.seconds)));
  const auto fraction = std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(d.nanos));
  // Subtracting from the headroom avoids a sum that could overflow.
  if (fraction > headroom - whole) return std::nullopt;
  return now + whole + fraction;
}

}  // namespace nolu::shell
