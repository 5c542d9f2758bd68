#include "time/system_time.hpp"

#include <array>
#include <charconv>
#include <cmath>

#include <fmt/format.h>

namespace nolu::py {

namespace {

constexpr std::uint64_t kNanosPerSecond = 1'000'000'000;
// 2^63: the first whole number of seconds an EpochTime cannot hold.
constexpr double kSecondsLimit = 9223372036854775808.0;

// The nanoseconds of a fraction 0 <= frac < 1, rounded to nearest with ties
// to even, computed exactly: frac = m * 2^e with a 53-bit integer m, so
// frac * 10^9 = m * 10^9 / 2^-e, whose numerator fits 128 bits.
std::uint64_t round_nanos(double frac) {
  if (frac == 0.0) return 0;
  int exp = 0;
  const double mantissa = std::frexp(frac, &exp);  // frac = mantissa * 2^exp, mantissa in [0.5, 1)
  const auto m = static_cast<std::uint64_t>(std::ldexp(mantissa, 53));
  const int shift = 53 - exp;  // frac = m / 2^shift, shift >= 54
  const unsigned __int128 product = static_cast<unsigned __int128>(m) * kNanosPerSecond;
  if (shift >= 128) return 0;  // below 2^-74 ns: rounds to zero
  const unsigned __int128 one = 1;
  unsigned __int128 quotient = product >> shift;
  const unsigned __int128 remainder = product & ((one << shift) - 1);
  const unsigned __int128 half = one << (shift - 1);
  if (remainder > half || (remainder == half && (quotient & 1) != 0)) ++quotient;
  return static_cast<std::uint64_t>(quotient);
}

}  // namespace

std::string format_plain_decimal(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  // The shortest round-trip digits, in scientific form ("-9.223372036854776e+21"),
  // laid out again without the exponent: the digits, then zeros, or a
  // decimal point among or before them.
  std::array<char, 32> buffer;
  const auto result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value, std::chars_format::scientific);
  std::string_view text(buffer.data(), static_cast<std::size_t>(result.ptr - buffer.data()));
  std::string out;
  if (text.front() == '-') {
    out.push_back('-');
    text.remove_prefix(1);
  }
  const std::size_t e_pos = text.find('e');
  std::string digits;
  for (char c : text.substr(0, e_pos)) {
    if (c != '.') digits.push_back(c);
  }
  int exponent = 0;
  std::string_view exp_text = text.substr(e_pos + 1);
  if (exp_text.front() == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);
  const long point = static_cast<long>(exponent) + 1;  // digits before the decimal point
  const auto count = static_cast<long>(digits.size());
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else if (point >= count) {
    out += digits;
    out.append(static_cast<std::size_t>(point - count), '0');
  } else {
    out.append(digits, 0, static_cast<std::size_t>(point));
    out.push_back('.');
    out.append(digits, static_cast<std::size_t>(point));
  }
  return out;
}

namespace {

std::string refusal(std::string_view name, double ms) {
  return fmt::format("invalid {} {}: cannot convert float seconds to Duration: value is either too big or NaN", name,
                     format_plain_decimal(ms));
}

}  // namespace

Result<EpochTime, std::string> system_time_from_ms(std::string_view name, double ms) {
  const double seconds = std::fabs(ms) / 1000.0;
  if (!std::isfinite(seconds) || seconds >= kSecondsLimit) return make_unexpected(refusal(name, ms));
  const double whole = std::floor(seconds);
  auto secs = static_cast<std::uint64_t>(whole);
  std::uint64_t nanos = round_nanos(seconds - whole);  // the subtraction is exact
  if (nanos == kNanosPerSecond) {
    ++secs;
    nanos = 0;
  }
  // secs < 2^63 here: doubles at and above 2^52 have no fraction to carry.
  if (!std::signbit(ms)) return EpochTime{static_cast<std::int64_t>(secs), static_cast<std::uint32_t>(nanos)};
  if (nanos == 0) return EpochTime{-static_cast<std::int64_t>(secs), 0};
  return EpochTime{-static_cast<std::int64_t>(secs) - 1, static_cast<std::uint32_t>(kNanosPerSecond - nanos)};
}

Result<std::chrono::system_clock::time_point, std::string> wall_time_from_ms(std::string_view name, double ms) {
  using namespace std::chrono;
  const EpochTime time = NOLU_TRY(system_time_from_ms(name, ms));
  using Clock = system_clock;
  // Whole seconds the clock can hold with a nanosecond part added.
  constexpr std::int64_t kMaxSeconds = duration_cast<seconds>(Clock::duration::max()).count() - 1;
  if (time.seconds > kMaxSeconds || time.seconds < -kMaxSeconds) return make_unexpected(refusal(name, ms));
  return Clock::time_point(duration_cast<Clock::duration>(seconds(time.seconds) + nanoseconds(time.nanos)));
}

double epoch_ms_of(std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  const auto since = time.time_since_epoch();
  const bool before = since < decltype(since)::zero();
  const nanoseconds distance = duration_cast<nanoseconds>(before ? -since : since);
  const auto whole = duration_cast<seconds>(distance);
  const double secs = static_cast<double>(whole.count()) + static_cast<double>((distance - whole).count()) / 1e9;
  return secs * (before ? -1000.0 : 1000.0);
}

}  // namespace nolu::py
