/*
 * Checks how the soft open-file limit is raised. The target is the lowest of the hard limit, the
 * kernel ceiling and 2^20, and it is set only when the soft limit lies below it. The fake system
 * records successful sets, so an empty list means the limit was left alone. A probe that fails
 * costs a log line and is not reported to the caller.
 */
#include "sys_limits/sys_limits.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fake_system.hpp"
#include "nolu/platform/log.hpp"

namespace nolu::core::sys_limits {
namespace {

using core::testing::FakeSystem;
using core::testing::kUnlimited;

constexpr std::string_view kTarget = "nolufs_core::sys_limits";

TEST(RaiseOpenFileLimit, RaisesTheSoftLimitToTheLowestCeiling) {
  struct Case {
    const char* name;
    platform::sys::FileLimit limit;
    std::optional<std::uint64_t> kernel_ceiling;
    std::vector<std::uint64_t> set;
  };
  // For {1024, 8192} with no readable ceiling, the hard limit decides: min(8192, 1,048,576) =
  // 8192. A soft limit of 50,000 over a ceiling of 24,576 stays, since the limit is never lowered.
  // Unlimited is the largest 64-bit value, so it compares as above the target.
  const Case cases[] = {
      {"kernel ceiling lowest", {256, kUnlimited}, 24'576, {24'576}},
      {"hard limit lowest", {1024, 4096}, 1'048'576, {4096}},
      {"capped at 2^20", {1024, kUnlimited}, 4'000'000, {1'048'576}},
      {"ceiling unreadable", {1024, 8192}, std::nullopt, {8192}},
      {"already there", {1'048'576, kUnlimited}, 2'000'000, {}},
      {"above the target", {50'000, 50'000}, 24'576, {}},
      {"soft unlimited", {kUnlimited, kUnlimited}, 24'576, {}},
  };
  for (const Case& c : cases) {
    log::ScopedCapture capture;
    FakeSystem sys;
    sys.limit = c.limit;
    sys.kernel_ceiling = c.kernel_ceiling;
    raise_open_file_limit(sys.probes().limits);
    EXPECT_EQ(sys.soft_limits_set, c.set) << c.name;
    if (!c.set.empty()) {
      EXPECT_TRUE(capture->contains(log::Level::Info, kTarget, "raised open-file descriptor limit",
                                    {log::field("from", c.limit.soft), log::field("to", c.set.front())}))
          << c.name;
    }
    // Compared for equality, so the debug line must appear when the ceiling can't be read and must
    // be absent when it can.
    EXPECT_EQ(capture->contains(log::Level::Debug, kTarget, "could not read /proc/sys/fs/nr_open",
                                {log::field("error", "system error: probe failed")}),
              !c.kernel_ceiling)
        << c.name;
  }
}

TEST(RaiseOpenFileLimit, FailuresAreLoggedAndChangeNothing) {
  {
    log::ScopedCapture capture;
    FakeSystem sys;
    sys.limit.reset();
    raise_open_file_limit(sys.probes().limits);
    EXPECT_TRUE(capture->contains(log::Level::Warn, kTarget, "could not read open-file limit",
                                  {log::field("error", "system error: probe failed")}));
  }
  {
    log::ScopedCapture capture;
    FakeSystem sys;
    sys.limit = platform::sys::FileLimit{256, 4096};
    sys.set_fails = true;
    raise_open_file_limit(sys.probes().limits);
    EXPECT_EQ(sys.limit->soft, 256u);
    EXPECT_TRUE(capture->contains(log::Level::Warn, kTarget, "could not raise open-file limit; raise it with `ulimit -n`",
                                  {log::field("error", "system error: probe failed")}));
    // The success line may be logged only after the set has worked.
    EXPECT_FALSE(capture->contains(log::Level::Info, kTarget, "raised open-file descriptor limit"));
  }
}

}  // namespace
}  // namespace nolu::core::sys_limits
