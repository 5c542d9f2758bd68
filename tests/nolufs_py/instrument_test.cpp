// The telemetry wrapper passes results and errors through unchanged.
#include "telemetry/instrument.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "nolu/platform/result.hpp"
#include "nolu/platform/runtime.hpp"

namespace nolu::py {
namespace {

// The unique_ptr makes the result move-only, so a wrapper that copied the value instead of moving
// it through would not compile here. The yield puts a scheduling point before either outcome.
platform::Task<Result<std::unique_ptr<std::string>, std::string>> produce(bool ok) {
  co_await platform::yield_now();
  if (!ok) co_return make_unexpected(std::string("failed"));
  co_return std::make_unique<std::string>("value");
}

TEST(InstrumentBenchmark, YieldsTheWorkResultUnchanged) {
  auto ok = platform::block_on(instrument_benchmark(kSpanRead, produce(true)));
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(**ok, "value");
  auto failed = platform::block_on(instrument_benchmark(kSpanWrite, produce(false)));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), "failed");

  int ran = 0;
  // The counter comes in as a reference parameter, which the coroutine frame keeps; a capture
  // would live in the closure instead.
  platform::block_on(instrument_benchmark(kSpanConnect, [](int& ran) -> platform::Task<void> {
    ++ran;
    co_return;
  }(ran)));
  EXPECT_EQ(ran, 1);
}

}  // namespace
}  // namespace nolu::py
