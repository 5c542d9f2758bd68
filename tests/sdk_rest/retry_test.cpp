// The retry policy: delay computation, budget, transient sets, and the loop
// with its warnings, on a fake clock so nothing really waits.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "nolu/platform/log.hpp"
#include "nolu/platform/runtime.hpp"
#include "nolu/sdk/retry.hpp"
#include "nolu/sdk/retry_loop.hpp"

namespace {

using namespace std::chrono_literals;
using nolu::sdk::Backoff;
using nolu::sdk::RestError;
using nolu::sdk::RetryConfig;
using nolu::sdk::RetryDuration;
using nolu::sdk::RetryInstant;
using nolu::sdk::Status;
using nolu::sdk::StatusCode;
namespace nlog = nolu::log;
namespace platform = nolu::platform;

// A clock that only moves when a retried call waits (or a test says so),
// and a fixed random draw.
class FakeEnv final : public nolu::sdk::RetryEnv {
 public:
  // `draw` is returned for each random number. The value 0.5 is the middle of the jitter range and
  // leaves a delay at its base, which is why most tests use it.
  explicit FakeEnv(double draw) : draw_(draw) {}
  RetryInstant now() override {
    std::lock_guard lock(mu_);
    return now_;
  }
  double uniform() override { return draw_; }
  // Records the delay, moves the fake clock by all of it and returns zero, so that no real time
  // passes. Elapsed time in these tests is thus the sum of the waits plus whatever `advance` adds.
  RetryDuration wait(RetryDuration delay) override {
    std::lock_guard lock(mu_);
    now_ += delay;
    waits_.push_back(delay);
    return RetryDuration::zero();
  }
  // Moves the clock without recording a wait, so `waits` lists only the delays the retry loop
  // asked for.
  void advance(RetryDuration d) {
    std::lock_guard lock(mu_);
    now_ += d;
  }
  std::vector<RetryDuration> waits() {
    std::lock_guard lock(mu_);
    return waits_;
  }

 private:
  // Guards `now_` and `waits_`, which both the retry loop and the test use. `draw_` needs no lock,
  // since nothing changes it after construction.
  std::mutex mu_;
  double draw_;
  // The clock starts well away from zero. Elapsed time measured from the clock's origin instead of
  // the call's start would exceed a 30 s budget at once.
  RetryInstant now_{std::chrono::hours(1)};
  std::vector<RetryDuration> waits_;
};

// Everything but the environment keeps its default, including the 30 s budget. The test shares
// `env` with the config and can read the waits afterwards.
RetryConfig fake_config(const std::shared_ptr<FakeEnv>& env) {
  RetryConfig config;
  config.env = env;
  return config;
}

TEST(Backoff, BaseIntervalsDoubleUpToTheCap) {
  RetryConfig config;
  // Without a budget no delay is refused, so each result in the loop can be dereferenced.
  config.max_elapsed_time.reset();
  Backoff backoff = config.to_backoff();
  backoff.start(RetryInstant{});
  std::vector<RetryDuration> delays;
  // The time passed in never changes: the interval grows with each call, not with the clock. After
  // 6400 ms, doubling would give 12800 ms, which the cap turns into 10 s.
  for (int k = 0; k < 10; ++k) delays.push_back(*backoff.next_delay(RetryInstant{}, 0.5));
  const std::vector<RetryDuration> expected{100ms, 200ms, 400ms, 800ms, 1600ms, 3200ms, 6400ms, 10s, 10s, 10s};
  EXPECT_EQ(delays, expected);
}

TEST(Backoff, JitterStaysWithinQuarterOfTheBase) {
  RetryConfig config;
  struct Case {
    double draw;
    RetryDuration first;
  };
  // The factor runs from 0.75 to 1.25 as 0.75 + 0.5 * draw. For 0.999999 it is 1.2499995, and 100
  // ms becomes 124999950 ns.
  for (const Case& c : {Case{0.0, 75ms}, Case{0.5, 100ms}, Case{0.999999, 124999950ns}}) {
    Backoff backoff = config.to_backoff();
    backoff.start(RetryInstant{});
    EXPECT_EQ(*backoff.next_delay(RetryInstant{}, c.draw), c.first) << c.draw;
  }
}

TEST(Backoff, BudgetRefusesADelayThatWouldOverrun) {
  RetryConfig config;  // 30 s budget
  const RetryInstant start{};
  Backoff backoff = config.to_backoff();
  backoff.start(start);
  // 29.95 s gone: a 100 ms delay would end past 30 s, so none is given.
  EXPECT_FALSE(backoff.next_delay(start + 29950ms, 0.5));
  // `start` also returns the interval to its first value, so each of these checks deals with a 100
  // ms delay again.
  backoff.start(start);
  EXPECT_EQ(backoff.next_delay(start + 29900ms, 0.5), 100ms);  // ends exactly at 30 s
  backoff.start(start);
  EXPECT_FALSE(backoff.next_delay(start + 31s, 0.5));
}

TEST(RetryConfig, RemainingAfterSaturatesAtZero) {
  auto env = std::make_shared<FakeEnv>(0.5);
  RetryConfig config = fake_config(env);
  const RetryInstant start = env->now();
  env->advance(12s);
  EXPECT_EQ(config.remaining_after(start).max_elapsed_time, RetryDuration(18s));
  env->advance(40s);
  // `remaining_after` returns a new config and leaves the old one alone, so both results count
  // from the full 30 s. After 12 s there are 18 s left; after 52 s the difference would be
  // negative and is held at zero.
  EXPECT_EQ(config.remaining_after(start).max_elapsed_time, RetryDuration::zero());
  config.max_elapsed_time.reset();
  // No budget stays no budget, however much time has passed; it must not turn into zero, which
  // would stop the retries.
  EXPECT_FALSE(config.remaining_after(start).max_elapsed_time);
}

TEST(TransientSets, CodesByCall) {
  std::vector<int> grpc, open;
  // Goes through the whole range of gRPC status codes, so a code wrongly added to either set shows
  // up as well as a missing one.
  for (int code = 0; code <= 16; ++code) {
    Status s(static_cast<StatusCode>(code), "");
    if (nolu::sdk::is_retryable_grpc(s)) grpc.push_back(code);
    if (nolu::sdk::is_retryable_open_repo(s)) open.push_back(code);
  }
  // These are DEADLINE_EXCEEDED, RESOURCE_EXHAUSTED, INTERNAL and UNAVAILABLE. Opening a repo adds
  // only 10, ABORTED.
  EXPECT_EQ(grpc, (std::vector<int>{4, 8, 13, 14}));
  EXPECT_EQ(open, (std::vector<int>{4, 8, 10, 13, 14}));
}

// An operation that fails with the given statuses in turn, then succeeds.
struct Script {
  std::vector<Status> failures;
  int calls = 0;

  // The count goes up before the outcome is chosen, so `calls` includes the successful attempt.
  // The coroutine works on this object, which must outlive the retry loop.
  platform::Task<nolu::Result<int, Status>> attempt() {
    const int k = calls++;
    if (k < static_cast<int>(failures.size())) co_return nolu::make_unexpected(failures[static_cast<std::size_t>(k)]);
    co_return 42;
  }
};

// Runs the script through the loop and blocks until it ends. `open_repo` swaps the default
// transient test for the wider one. `script` is taken by reference so the caller can read its call
// count afterwards.
nolu::Result<int, Status> run_grpc(RetryConfig config, Script& script, bool open_repo = false) {
  auto op = [&script] { return script.attempt(); };
  if (open_repo) {
    return platform::block_on(nolu::sdk::retry_grpc_if(std::move(config), op, [](const Status& s) {
      return nolu::sdk::is_retryable_open_repo(s);
    }));
  }
  return platform::block_on(nolu::sdk::retry_grpc(std::move(config), op));
}

TEST(RetryLoop, UnavailableForeverEndsWhenTheNextDelayWouldPassTheBudget) {
  struct Case {
    double draw;
    int attempts;
    RetryDuration ended_after;
  };
  // Low draws retry once more: 75+150+...+7500+7500 ms; the mid draw stops
  // after 100+200+...+6400+10000 ms.
  for (const Case& c : {Case{0.0, 10, 24525ms}, Case{0.5, 9, 22700ms}}) {
    // For draw 0.0 the first seven waits make 9525 ms and two capped ones of 7500 ms bring 24525
    // ms; another would end at 32025 ms. For 0.5 it is 12700 + 10000 = 22700 ms, and the next
    // would end at 32700 ms. Jitter applies after the cap, hence 7500 and not 10000.
    auto env = std::make_shared<FakeEnv>(c.draw);
    // A hundred failures are more than the budget allows attempts, so the script cannot run out
    // and succeed.
    Script script{std::vector<Status>(100, Status(StatusCode::UNAVAILABLE, "down")), 0};
    nlog::ScopedCapture capture;
    const RetryInstant start = env->now();
    auto result = run_grpc(fake_config(env), script);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), Status(StatusCode::UNAVAILABLE, "down"));
    EXPECT_EQ(script.calls, c.attempts) << c.draw;
    EXPECT_EQ(env->now() - start, c.ended_after) << c.draw;
    auto warnings = capture->find(nlog::Level::Warn, "nolu_dev::client::retry", "retrying gRPC call after transient error");
    // The last failure is returned to the caller without a warning, since no retry follows it.
    EXPECT_EQ(warnings.size(), static_cast<std::size_t>(c.attempts - 1));
  }
}

TEST(RetryLoop, WarningCarriesCodeAndDelay) {
  auto env = std::make_shared<FakeEnv>(0.5);
  Script script{{Status(StatusCode::RESOURCE_EXHAUSTED, "slow down"), Status(StatusCode::INTERNAL, "")}, 0};
  nlog::ScopedCapture capture;
  auto result = run_grpc(fake_config(env), script);
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, 42);
  auto events = capture->find(nlog::Level::Warn, "nolu_dev::client::retry", "retrying gRPC call after transient error");
  ASSERT_EQ(events.size(), 2u);
  // `grpc_code` is the general description of the code, not the message "slow down" that came with
  // the status.
  EXPECT_EQ(events[0].get("grpc_code"), "Some resource has been exhausted");
  EXPECT_EQ(events[0].get("retry_after"), "100ms");
  EXPECT_EQ(events[1].get("grpc_code"), "Internal error");
  EXPECT_EQ(events[1].get("retry_after"), "200ms");
  EXPECT_EQ(env->waits(), (std::vector<RetryDuration>{100ms, 200ms}));
}

TEST(RetryLoop, PermanentCodesEndAtOnceWithoutWarning) {
  for (StatusCode code : {StatusCode::CANCELLED, StatusCode::UNKNOWN, StatusCode::NOT_FOUND,
                          StatusCode::FAILED_PRECONDITION, StatusCode::ABORTED, StatusCode::DATA_LOSS,
                          StatusCode::UNAUTHENTICATED}) {
    auto env = std::make_shared<FakeEnv>(0.5);
    Status failure(code, "no");
    // Metadata is part of the comparison below, so a loop that rebuilt the status from code and
    // message alone would fail.
    failure.metadata = {{"k", "v"}};
    // Only one failure is scripted: a wrong retry would succeed and be caught by the ASSERT_FALSE.
    Script script{{failure}, 0};
    nlog::ScopedCapture capture;
    auto result = run_grpc(fake_config(env), script);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), failure);  // unchanged, metadata included
    EXPECT_EQ(script.calls, 1);
    EXPECT_TRUE(capture->events().empty());
    EXPECT_TRUE(env->waits().empty());
  }
}

TEST(RetryLoop, AbortedIsRetriedOnlyWithTheOpenRepoSet) {
  auto env = std::make_shared<FakeEnv>(0.5);
  Script script{{Status(StatusCode::ABORTED, "busy")}, 0};
  // The same code ends the call at once under the default set, as the test above shows, so the
  // difference comes from the predicate alone.
  auto result = run_grpc(fake_config(env), script, /*open_repo=*/true);
  ASSERT_TRUE(result);
  EXPECT_EQ(script.calls, 2);
}

TEST(RetryLoop, ZeroBudgetStopsAtTheFirstTransientError) {
  auto env = std::make_shared<FakeEnv>(0.5);
  RetryConfig config = fake_config(env);
  const RetryInstant start = env->now();
  env->advance(31s);
  Script script{{Status(StatusCode::UNAVAILABLE, "")}, 0};
  // With 31 s gone the remaining budget is zero. That still allows the first attempt, but no delay
  // fits after it, so the scripted success is never reached.
  auto result = run_grpc(config.remaining_after(start), script);
  ASSERT_FALSE(result);
  EXPECT_EQ(script.calls, 1);
}

// A caller that retries on its own asks for a bounded number of attempts:
// the loop stops after them, transient or not, without waiting; a success
// or a permanent error within them ends it as usual.
TEST(RetryLoop, MaxAttemptsBoundsTheTries) {
  struct Case {
    std::uint32_t max_attempts;
    int failures;
    int calls;
    bool ok;
  };
  // The limit counts attempts, the first one included: with 2 and five failures there are two
  // calls and one wait. With 2 and one failure the second call succeeds, so reaching the limit is
  // not an error in itself.
  for (const Case& c : {Case{1, 5, 1, false}, Case{2, 5, 2, false}, Case{2, 1, 2, true}, Case{1, 0, 1, true}}) {
    auto env = std::make_shared<FakeEnv>(0.5);
    RetryConfig config = fake_config(env);
    config.max_attempts = c.max_attempts;
    Script script{std::vector<Status>(static_cast<std::size_t>(c.failures), Status(StatusCode::RESOURCE_EXHAUSTED, "quota")), 0};
    auto result = run_grpc(config, script);
    EXPECT_EQ(static_cast<bool>(result), c.ok) << c.max_attempts << "/" << c.failures;
    EXPECT_EQ(script.calls, c.calls) << c.max_attempts << "/" << c.failures;
    EXPECT_EQ(env->waits().size(), static_cast<std::size_t>(c.calls - 1));
  }
}

TEST(RetryLoop, EachAttemptIsGivenWhatIsLeftOfTheBudget) {
  // The remaining time each attempt sees (its deadline): the whole budget,
  // then the budget less the waits so far; a call whose budget is already
  // spent still gives its first attempt the minimum.
  struct Case {
    std::string name;
    RetryDuration spent_before;  // of a 30 s budget, when the call starts
    std::vector<RetryDuration> seen;
  };
  // The second attempt sees 30 s less the 100 ms wait, the third loses 200 ms more. With 31 s
  // already spent there is a single attempt, because the raised minimum applies to its deadline
  // and does not pay for another delay.
  const std::vector<Case> cases = {
      {"fresh budget", 0s, {30s, 29900ms, 29700ms}},
      {"budget spent elsewhere", 31s, {nolu::sdk::kFirstAttemptMinDeadline}},
  };
  for (const auto& c : cases) {
    auto env = std::make_shared<FakeEnv>(0.5);
    const RetryInstant start = env->now();
    env->advance(c.spent_before);
    std::vector<RetryDuration> seen;
    int calls = 0;
    // This operation takes the attempt's budget as a parameter, while the ones above take none;
    // `retry_grpc` accepts both forms.
    auto op = [&](const nolu::sdk::AttemptBudget& budget) -> platform::Task<nolu::Result<int, Status>> {
      seen.push_back(*budget.remaining());
      if (++calls < 3) co_return nolu::make_unexpected(Status(StatusCode::DEADLINE_EXCEEDED, ""));
      co_return 7;
    };
    (void)platform::block_on(nolu::sdk::retry_grpc(fake_config(env).remaining_after(start), op));
    EXPECT_EQ(seen, c.seen) << c.name;
  }
  // Without a budget the call retries without end, but every attempt, the
  // later ones as much as the first, is bounded by the default budget.
  auto env = std::make_shared<FakeEnv>(0.5);
  RetryConfig unbounded = fake_config(env);
  unbounded.max_elapsed_time.reset();
  std::vector<RetryDuration> seen;
  auto op = [&](const nolu::sdk::AttemptBudget& budget) -> platform::Task<nolu::Result<int, Status>> {
    // A missing bound is recorded as zero, so it fails the comparison below instead of
    // dereferencing an empty optional.
    seen.push_back(budget.remaining().value_or(RetryDuration::zero()));
    // Each attempt uses up 100 s of fake time, more than the default budget. Seeing the same limit
    // three times shows that it is not reduced by the time already spent.
    env->advance(100s);
    if (seen.size() < 3) co_return nolu::make_unexpected(Status(StatusCode::DEADLINE_EXCEEDED, ""));
    co_return 7;
  };
  EXPECT_EQ(platform::block_on(nolu::sdk::retry_grpc(unbounded, op)), 7);
  EXPECT_EQ(seen, std::vector<RetryDuration>(3, nolu::sdk::kUnboundedCallAttemptLimit));
}

TEST(RetryLoop, RealTimerWaitsBetweenAttempts) {
  // The system environment: short real delays through the runtime's timer.
  RetryConfig config;
  // The base delays are 1 ms and 2 ms, which keeps the test short although it really sleeps.
  config.initial_interval = 1ms;
  config.max_interval = 2ms;
  Script script{{Status(StatusCode::UNAVAILABLE, ""), Status(StatusCode::UNAVAILABLE, "")}, 0};
  auto result = run_grpc(config, script);
  ASSERT_TRUE(result);
  EXPECT_EQ(script.calls, 3);
}

TEST(RetryLoop, RestRetriesByTheRestTest) {
  auto env = std::make_shared<FakeEnv>(0.5);
  std::vector<RestError> failures{RestError::http(503, "busy"), RestError::http(429, "{}")};
  int calls = 0;
  // Captures `calls` and `failures` by reference, so the second half of the test can reset both
  // and run the same operation again.
  auto op = [&]() -> platform::Task<nolu::Result<std::string, RestError>> {
    const int k = calls++;
    if (k < static_cast<int>(failures.size())) co_return nolu::make_unexpected(failures[static_cast<std::size_t>(k)]);
    co_return std::string("ok");
  };
  nlog::ScopedCapture capture;
  auto result = platform::block_on(nolu::sdk::retry_rest(fake_config(env), op));
  ASSERT_TRUE(result);
  EXPECT_EQ(calls, 3);
  auto events = capture->find(nlog::Level::Warn, "nolu_dev::client::retry", "retrying REST call after transient error");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].get("error"), "ServerError { status: 503, body: \"busy\" }");
  // The second delay is double the first, as in the gRPC loop: both follow the same backoff.
  EXPECT_EQ(events[1].get("retry_after"), "200ms");

  calls = 0;
  // A 404 is permanent: one call and no retry, although a second call would have returned "ok".
  failures = {RestError::http(404, "{}")};
  auto not_found = platform::block_on(nolu::sdk::retry_rest(fake_config(env), op));
  ASSERT_FALSE(not_found);
  EXPECT_EQ(calls, 1);
}

TEST(RetryDurationText, Units) {
  // The unit is the largest one that leaves at least 1 before the point, and trailing zeros are
  // dropped: 104250 µs is written as 104.25ms, not as 0.10425s.
  EXPECT_EQ(nolu::sdk::format_retry_duration(1500ms), "1.5s");
  EXPECT_EQ(nolu::sdk::format_retry_duration(104250us), "104.25ms");
  EXPECT_EQ(nolu::sdk::format_retry_duration(12us), "12µs");
  EXPECT_EQ(nolu::sdk::format_retry_duration(7ns), "7ns");
}

}  // namespace
