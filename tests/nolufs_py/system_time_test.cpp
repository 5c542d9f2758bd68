// Epoch milliseconds into times, and the plain decimal form of doubles in
// its error text.
#include "time/system_time.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace nolu::py {
namespace {

TEST(SystemTimeFromMs, ConvertsAroundTheEpoch) {
  struct Case {
    double ms;
    EpochTime expected;
  };
  // Seconds are rounded down and the nanoseconds count forward from there, so they stay between 0
  // and 999,999,999 even before the epoch. For -1500 ms that gives -2 s plus 500,000,000 ns, and a
  // single nanosecond before the epoch is -1 s plus 999,999,999 ns.
  const std::vector<Case> cases = {
      {0.0, {0, 0}},
      {-0.0, {0, 0}},
      {1500.0, {1, 500'000'000}},
      {-1500.0, {-2, 500'000'000}},  // 1.5 s before the epoch
      {-1000.0, {-1, 0}},
      {1.0, {0, 1'000'000}},
      {0.000001, {0, 1}},
      {-0.000001, {-1, 999'999'999}},
      {1.7e12, {1'700'000'000, 0}},
      {1234.5678, {1, 234'567'800}},
      // 2^63 * 1000 is exact; this is well below it.
      {9.2e21, {9'200'000'000'000'000'000, 0}},
  };
  for (const auto& c : cases) {
    auto t = system_time_from_ms("atime_ms", c.ms);
    ASSERT_TRUE(t.has_value()) << c.ms;
    EXPECT_EQ(t->seconds, c.expected.seconds) << c.ms;
    EXPECT_EQ(t->nanos, c.expected.nanos) << c.ms;
  }
}

TEST(SystemTimeFromMs, RoundsToTheNearestNanosecondTiesToEven) {
  // k / 1024 seconds (k odd) is k * 976,562.5 ns: an exact tie, and
  // 1000 * k / 1024 ms divides back to it exactly.
  const std::vector<std::pair<double, EpochTime>> cases = {
      {0.9765625, {0, 976'562}},                 // 976,562.5 -> even below
      {2.9296875, {0, 2'929'688}},               // 2,929,687.5 -> even above
      {-0.9765625, {-1, 1'000'000'000 - 976'562}},  // the same duration before the epoch
      {999.9999999999, {1, 0}},                  // 999,999,999.9999 ns carries into the second
  };
  for (const auto& [ms, expected] : cases) {
    auto t = system_time_from_ms("mtime_ms", ms);
    ASSERT_TRUE(t.has_value()) << ms;
    EXPECT_EQ(*t, expected) << ms;
  }
}

TEST(SystemTimeFromMs, RefusesNanInfinityAndTooFar) {
  const std::string tail = ": cannot convert float seconds to Duration: value is either too big or NaN";
  struct Case {
    double ms;
    std::string printed;
  };
  // The limit is 2^63 seconds: that value itself is refused, while 9.2e21 ms, a little below it,
  // converts in the first test. It is printed with the shortest digits that identify the double,
  // padded with zeros, so the text is not the exact value 9223372036854775808000.
  const std::vector<Case> cases = {
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
      {1e22, "10000000000000000000000"},
      {-1e22, "-10000000000000000000000"},
      {9.223372036854775808e21, "9223372036854776000000"},  // 2^63 seconds exactly
      {1.8446744073709552e22, "18446744073709552000000"},  // 2^64 seconds
  };
  for (const auto& c : cases) {
    auto t = system_time_from_ms("atime_ms", c.ms);
    ASSERT_FALSE(t.has_value()) << c.printed;
    EXPECT_EQ(t.error(), "invalid atime_ms " + c.printed + tail);
  }
}

TEST(FormatPlainDecimal, ShortestDigitsWithoutExponent) {
  // Negative zero keeps its sign. 5e-324, the smallest positive double, needs 323 zeros after the
  // point before its single digit, so the output can be several hundred characters long.
  const std::vector<std::pair<double, std::string>> cases = {
      {1.5, "1.5"},       {1500.0, "1500"}, {-0.0, "-0"},          {0.1, "0.1"},
      {1e-7, "0.0000001"}, {1e21, "1000000000000000000000"},       {123456789.125, "123456789.125"},
      {5e-324, "0." + std::string(323, '0') + "5"}, {9.223372036854775808e21, "9223372036854776000000"},
      {-2.5e-3, "-0.0025"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(format_plain_decimal(value), text);
}

TEST(WallTimeFromMs, TimesTheSystemClockCannotHoldAreRefusedLikeTheOthers) {
  using namespace std::chrono;
  // A default-constructed time point is the clock's epoch, so the expected times are written as
  // offsets from it.
  const system_clock::time_point epoch{};
  EXPECT_EQ(wall_time_from_ms("atime_ms", -1500.0), epoch - milliseconds(1500));
  EXPECT_EQ(wall_time_from_ms("atime_ms", 1.7e12), epoch + milliseconds(1'700'000'000'000));
  const std::string tail = ": cannot convert float seconds to Duration: value is either too big or NaN";
  // About 317,000 years: a duration, but not a time of the clock.
  EXPECT_EQ(wall_time_from_ms("mtime_ms", 1e16).error(), "invalid mtime_ms 10000000000000000" + tail);
  // 1e16 ms is 1e22 ns, while a signed 64-bit count of nanoseconds ends near 9.2e18, on either
  // side of zero. The conversion has to check this range itself, since 1e13 seconds is well within
  // what the earlier tests accept.
  EXPECT_EQ(wall_time_from_ms("mtime_ms", -1e16).error(), "invalid mtime_ms -10000000000000000" + tail);
  EXPECT_EQ(wall_time_from_ms("atime_ms", std::nan("")).error(), "invalid atime_ms NaN" + tail);
}

TEST(EpochMsOf, MillisecondsEitherSideOfTheEpoch) {
  using namespace std::chrono;
  const system_clock::time_point epoch{};
  EXPECT_EQ(epoch_ms_of(epoch + milliseconds(1500)), 1500.0);
  EXPECT_EQ(epoch_ms_of(epoch - milliseconds(500)), -500.0);
  EXPECT_EQ(epoch_ms_of(epoch - milliseconds(2500)), -2500.0);
  // The expected value is spelled out as seconds plus nanoseconds over 1e9, times 1000, because
  // the comparison is exact and a literal 1e-6 might differ from it in the last bit.
  EXPECT_EQ(epoch_ms_of(epoch + nanoseconds(1)), (0.0 + 1.0 / 1e9) * 1000.0);
  EXPECT_EQ(epoch_ms_of(epoch + seconds(1) + nanoseconds(250'000'000)), 1250.0);
  EXPECT_EQ(epoch_ms_of(epoch), 0.0);
}

}  // namespace
}  // namespace nolu::py
