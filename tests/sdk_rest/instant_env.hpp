#pragma once
// A retry clock for the REST tests: waits never really happen, the clock
// jumps instead, so the real retry policy runs in microseconds.
#include <atomic>

#include "nolu/sdk/retry.hpp"

namespace nolu::sdk::test {

class InstantEnv final : public RetryEnv {
 public:
  RetryInstant now() override { return now_.load(); }
  double uniform() override { return 0.5; }
  RetryDuration wait(RetryDuration d) override {
    now_ = now_.load() + d;
    return RetryDuration::zero();
  }

 private:
  std::atomic<RetryInstant> now_{RetryInstant{}};
};

}  // namespace nolu::sdk::test
