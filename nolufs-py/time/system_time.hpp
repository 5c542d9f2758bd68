#pragma once
// Epoch milliseconds from Python (a float) into a time: the conversion the
// time-setting methods use for their arguments.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "nolu/platform/result.hpp"

namespace nolu::py {

// A point in time as whole seconds from the Unix epoch (negative before it)
// and nanoseconds into that second (0 to 999,999,999), like a timespec.
struct EpochTime {
  std::int64_t seconds = 0;
  std::uint32_t nanos = 0;

  friend bool operator==(const EpochTime&, const EpochTime&) = default;
};

// `ms` milliseconds from the epoch: |ms| / 1000 seconds, rounded to the
// nearest nanosecond (ties to even), before the epoch when `ms` is negative
// (-0.0 is the epoch). A NaN, an infinity or |ms| / 1000 of 2^63 seconds or
// more is refused with "invalid {name} {ms}: cannot convert float seconds to
// Duration: value is either too big or NaN", `ms` printed by
// `format_plain_decimal`. `name` is the argument's name.
[[nodiscard]] Result<EpochTime, std::string> system_time_from_ms(std::string_view name, double ms);

// As system_time_from_ms, as a time of the system clock (the inode layer's
// times: nanoseconds in 64 bits, about 292 years either side of the epoch);
// a time beyond its range is refused with the same message.
[[nodiscard]] Result<std::chrono::system_clock::time_point, std::string> wall_time_from_ms(std::string_view name,
                                                                                         double ms);

// Milliseconds from the epoch as a double: the distance from the epoch as
// seconds + nanoseconds / 1e9, times 1000 (times -1000 before the epoch).
[[nodiscard]] double epoch_ms_of(std::chrono::system_clock::time_point time);

// `value` in plain decimal notation, never with an exponent, from the
// shortest digits that read back as the same double ("1.5", "1500",
// "10000000000000000000000", "-0"); "inf", "-inf" and "NaN" for the
// special values.
[[nodiscard]] std::string format_plain_decimal(double value);

}  // namespace nolu::py
