#include "nolu/platform/runtime.hpp"

#include <gtest/gtest.h>

#include <asio/any_io_executor.hpp>
#include <asio/post.hpp>
#include <sched.h>

#include <csignal>
#include <cstdlib>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "async_test_util.hpp"
#include "nolu/platform/join_set.hpp"
#include "nolu/platform/log.hpp"
#include "nolu/platform/sync.hpp"
#include "nolu/platform/thread_hook.hpp"

namespace nolu::platform {
namespace {

using namespace std::chrono_literals;
using testing::DropCounter;
using testing::eventually;
using testing::join_blocking;
using testing::run;
using testing::worker_thread_count;

Task<void> sleep_forever(std::atomic<int>& dropped) {
  DropCounter guard(dropped);
  co_await sleep_for(1h);
}

TEST(Runtime, BlockOnReturnsTheValueAndRunsAsARuntimeThread) {
  EXPECT_EQ(block_on([]() -> Task<int> { co_return 7; }()), 7);
  EXPECT_TRUE(block_on([]() -> Task<bool> { co_return Runtime::in_runtime_thread(); }()));
  EXPECT_FALSE(Runtime::in_runtime_thread());
  EXPECT_GE(Runtime::get().worker_threads(), 2u);
}

TEST(Runtime, BlockOnRunsEveryStepOnTheCallingThreadAndSpawnsOnWorkers) {
  // Resumed by the timer thread, the blocking pool and a worker in turn, the
  // task comes back to the thread waiting for it each time; what it spawns
  // runs on a worker.
  const auto caller = std::this_thread::get_id();
  auto steps = block_on([caller]() -> Task<std::vector<bool>> {
    std::vector<bool> on_caller{std::this_thread::get_id() == caller};
    co_await sleep_for(1ms);
    on_caller.push_back(std::this_thread::get_id() == caller);
    co_await spawn_blocking([] {});
    on_caller.push_back(std::this_thread::get_id() == caller);
    auto child = co_await spawn([]() -> Task<std::thread::id> { co_return std::this_thread::get_id(); }).join();
    on_caller.push_back(child.value() == caller);
    on_caller.push_back(std::this_thread::get_id() == caller);
    co_return on_caller;
  }());
  EXPECT_EQ(steps, (std::vector<bool>{true, true, true, false, true}));
}

TEST(Runtime, WorkPostedToAFinishedBlockOnTaskStillRunsOnAWorker) {
  // Nothing is left to the thread that waited once block_on has returned.
  auto executor = block_on([]() -> Task<asio::any_io_executor> { co_return co_await asio::this_coro::executor; }());
  std::promise<bool> ran;
  asio::post(executor, [&ran] { ran.set_value(Runtime::in_runtime_thread()); });
  auto on_worker = ran.get_future();
  ASSERT_EQ(on_worker.wait_for(testing::kSafetyLimit), std::future_status::ready);
  EXPECT_TRUE(on_worker.get());
}

TEST(Runtime, SpawnHereRunsTheStepsBeforeTheFirstWaitOnTheCallerAndTheRestOnWorkers) {
  // A task that never waits has finished, on this thread, when spawn_here
  // returns; one that waits goes on on a worker, through the same strand
  // (so an executor copy taken on the caller still reaches it). Either may
  // go to a worker before its first step if the caller's time here ran out
  // first (this thread preempted on a loaded machine, an instrumented
  // build): what ran here is checked only when the time was there.
  const auto caller = std::this_thread::get_id();
  auto had_its_time = [](std::chrono::steady_clock::time_point began) {
    return std::chrono::steady_clock::now() - began < std::chrono::milliseconds(1);
  };
  auto began = std::chrono::steady_clock::now();
  auto quick = spawn_here([caller]() -> Task<bool> {
    co_return std::this_thread::get_id() == caller && Runtime::in_runtime_thread();
  }());
  const bool quick_had_its_time = had_its_time(began);
  if (quick_had_its_time) {
    EXPECT_TRUE(quick.is_finished());
  }
  const bool quick_ran_here = join_blocking(std::move(quick)).value();
  if (quick_had_its_time) {
    EXPECT_TRUE(quick_ran_here);
  }
  EXPECT_FALSE(Runtime::in_runtime_thread());

  std::promise<void> release;
  auto gate = release.get_future().share();
  // The task's inputs are its parameters, not captures: the lambda object
  // is gone once spawn_here returns, and the task runs on after that.
  began = std::chrono::steady_clock::now();
  auto waits = spawn_here([](std::thread::id caller, std::shared_future<void> gate) -> Task<std::vector<bool>> {
    std::vector<bool> on_caller{std::this_thread::get_id() == caller};
    co_await spawn_blocking([&gate] { gate.wait(); });  // g++ 12: no owning temporary in a co_await
    on_caller.push_back(std::this_thread::get_id() == caller);
    co_await yield_now();
    on_caller.push_back(std::this_thread::get_id() == caller && Runtime::in_runtime_thread());
    co_return on_caller;
  }(caller, gate));
  const bool waits_had_its_time = had_its_time(began);
  EXPECT_FALSE(waits.is_finished());
  release.set_value();
  const std::vector<bool> steps_on_caller = join_blocking(std::move(waits)).value();
  if (waits_had_its_time) {
    EXPECT_TRUE(steps_on_caller[0]);
  }
  EXPECT_EQ(steps_on_caller, (std::vector<bool>{steps_on_caller[0], false, false}));

  // A task its first steps start near runs its own first step here too,
  // once they wait for it, unless the caller's time here ran out first; a
  // plain spawn goes to a worker.
  began = std::chrono::steady_clock::now();
  auto joins = spawn_here([](std::thread::id caller) -> Task<std::vector<bool>> {
    auto near = co_await spawn_for_join([caller]() -> Task<bool> {
                  co_return std::this_thread::get_id() == caller;
                }).join();
    auto plain = co_await spawn([caller]() -> Task<bool> { co_return std::this_thread::get_id() == caller; }).join();
    co_return std::vector<bool>{near.value(), plain.value()};
  }(caller));
  const bool within_time = had_its_time(began);
  const std::vector<bool> on_caller = join_blocking(std::move(joins)).value();
  if (within_time) {
    EXPECT_TRUE(on_caller[0]);
  }
  EXPECT_FALSE(on_caller[1]);

  // Cancelled while it waits on a worker's side, it unwinds there.
  std::atomic<int> dropped{0};
  auto held = spawn_here(sleep_forever(dropped));
  held.cancel();
  EXPECT_TRUE(join_blocking(std::move(held)).error().is_cancelled());
  EXPECT_EQ(dropped.load(), 1);
}

TEST(Runtime, SpawnHereHandsATaskThatNeverWaitsToTheWorkers) {
  // A task that only computes (it yields, but never waits for anything)
  // would hold the caller for as long as it runs: spawn_here returns after
  // a short while and the task goes on on a worker until told to stop.
  const auto caller = std::this_thread::get_id();
  std::atomic<bool> stop{false};
  auto busy = spawn_here([](std::thread::id caller, std::atomic<bool>& stop) -> Task<bool> {
    bool left_caller = false;
    while (!stop.load()) {
      co_await yield_now();
      if (std::this_thread::get_id() != caller) left_caller = true;
    }
    co_return left_caller;
  }(caller, stop));
  stop.store(true);
  EXPECT_TRUE(join_blocking(std::move(busy)).value());
}

TEST(Runtime, AnAttachedThreadRunsTheStepsItResumesAndWhatTheyPostWhenAsked) {
  // A task the loop resumes goes on on the loop's thread; a task it starts
  // then runs there too (with its joiner) when the loop runs what its step
  // posted, else on a worker.
  // The resumption runs on the loop's thread only if the task's strand is
  // free when the loop dispatches to it; the worker whose step suspended
  // may still be releasing it (then the task rightly goes on on a worker),
  // so the case is run until the loop got the strand.
  for (const bool here : {true, false}) {
    SCOPED_TRACE(here);
    testing::AttachedLoop loop(here);
    bool resumed_on_loop = false;
    for (int attempt = 0; attempt < 200 && !resumed_on_loop; ++attempt) {
      auto ids = run([&loop]() -> Task<std::vector<std::thread::id>> {
        co_await loop.event();
        const auto resumed = std::this_thread::get_id();
        auto started = co_await spawn([]() -> Task<std::thread::id> { co_return std::this_thread::get_id(); }).join();
        co_return std::vector<std::thread::id>{resumed, started.value(), std::this_thread::get_id()};
      }());
      ASSERT_TRUE(ids.has_value());
      if ((*ids)[0] != loop.id()) continue;
      resumed_on_loop = true;
      EXPECT_EQ((*ids)[1] == loop.id(), here);
      EXPECT_EQ((*ids)[2] == loop.id(), here);
    }
    EXPECT_TRUE(resumed_on_loop);
  }
}

// Keeps the calling worker busy, without suspending, until `flag` is set;
// false if it never is.
bool spin_until(const std::atomic<bool>& flag) {
  const auto deadline = std::chrono::steady_clock::now() + testing::kSafetyLimit;
  while (!flag.load())
    if (std::chrono::steady_clock::now() > deadline) return false;
  return true;
}

TEST(Runtime, ATaskWokenByATaskThatKeepsRunningStillRuns) {
  // A task started or woken from a worker is queued to run next on that
  // worker; while the waking step goes on without suspending, another worker
  // has to take it over.
  const std::vector<std::pair<const char*, Task<bool> (*)()>> cases = {
      {"spawn",
       []() -> Task<bool> {
         std::atomic<bool> ran{false};
         auto child = spawn([&ran]() -> Task<void> {
           ran = true;
           co_return;
         });
         const bool ok = spin_until(ran);
         (void)co_await child.join();
         co_return ok;
       }},
      {"lock hand-off",
       []() -> Task<bool> {
         AsyncMutex m;
         auto guard = m.try_lock();
         std::atomic<bool> ran{false};
         auto locker = spawn([m, &ran]() -> Task<void> {
           auto g = co_await m.lock();
           ran = true;
         });
         while (m.waiting() == 0) co_await sleep_for(100us);
         guard->unlock();
         const bool ok = spin_until(ran);
         (void)co_await locker.join();
         co_return ok;
       }},
  };
  for (const auto& [name, body] : cases) {
    SCOPED_TRACE(name);
    for (int round = 0; round < 5; ++round) {
      auto r = run(body());
      ASSERT_TRUE(r.has_value());
      EXPECT_TRUE(*r);
    }
  }
}

// Brings every worker up (they start as work finds none free) and lets
// them all go to sleep.
void await_every_worker() {
  testing::hold_workers_at_once(Runtime::get().worker_threads());
  std::this_thread::sleep_for(20ms);
}

// Where a step posted from outside the runtime ran, and when it was posted.
std::thread::id run_posted_step() {
  std::promise<std::thread::id> ran;
  asio::post(Runtime::get().executor(), [&ran] { ran.set_value(std::this_thread::get_id()); });
  auto where = ran.get_future();
  if (where.wait_for(testing::kSafetyLimit) != std::future_status::ready) std::abort();
  return where.get();
}

TEST(Scheduler, AnIdleRuntimeWakesTheWorkerThatWentIdleLast) {
  // Steps posted one at a time to a runtime whose workers all sleep between
  // them: the worker that ran the previous step went idle last and takes the
  // next. Waking the longest-idle worker instead would rotate through them
  // all. A stray step elsewhere in the process may move one of them.
  constexpr int kSteps = 10;
  await_every_worker();  // a worker starting meanwhile would be the last idle
  std::thread::id previous = run_posted_step();
  int same = 0;
  for (int i = 1; i < kSteps; ++i) {
    std::this_thread::sleep_for(10ms);  // far past any polling: every worker sleeps
    const std::thread::id current = run_posted_step();
    same += current == previous ? 1 : 0;
    previous = current;
  }
  EXPECT_GE(same, kSteps - 4);
}

// CPU ticks (1/100 s) used so far by the runtime's workers.
long worker_cpu_ticks() {
  long ticks = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(entry.path() / "comm");
    std::string name;
    std::getline(comm, name);
    if (name.rfind("nolu-rt-", 0) != 0 || name == "nolu-rt-io") continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    std::getline(stat, line);
    // Fields after the parenthesised name: state is field 3, utime 14, stime 15.
    std::istringstream fields(line.substr(line.rfind(')') + 2));
    std::vector<std::string> f{std::istream_iterator<std::string>(fields), {}};
    if (f.size() > 12) ticks += std::stol(f[11]) + std::stol(f[12]);
  }
  return ticks;
}

TEST(Scheduler, AnIdleRuntimeUsesNoCpu) {
  // Workers poll briefly after their last step, then sleep: a runtime with
  // nothing to do (a Python host between calls) must not spin.
  await_every_worker();  // not their starts' CPU
  ASSERT_EQ(block_on([]() -> Task<int> {
              JoinSet<int> set;
              for (int i = 0; i < 64; ++i) set.spawn([i]() -> Task<int> { co_return i; });
              auto all = co_await set.join_all();
              int sum = 0;
              for (auto& r : all) sum += r.value();
              co_return sum;
            }()),
            64 * 63 / 2);
  std::this_thread::sleep_for(20ms);
  const long before = worker_cpu_ticks();
  std::this_thread::sleep_for(500ms);
  // One spinning worker would use some 50 ticks here.
  EXPECT_LE(worker_cpu_ticks() - before, 10);
}

TEST(Scheduler, AStepWaitingForWhatItPostedIsTakenOverByASleepingWorker) {
  // A worker's step posts a step (to its own slot) and then waits for it
  // without returning, with every other worker asleep: only a sleeping
  // worker taking the slot over can run it. Repeated, since the first
  // rounds may find a worker still awake.
  for (int round = 0; round < 20; ++round) {
    std::this_thread::sleep_for(2ms);  // the workers go back to sleep
    std::promise<bool> done;
    asio::post(Runtime::get().executor(), [&done] {
      std::promise<void> ran;
      asio::post(Runtime::get().executor(), [&ran] { ran.set_value(); });
      done.set_value(ran.get_future().wait_for(testing::kSafetyLimit) == std::future_status::ready);
    });
    auto result = done.get_future();
    ASSERT_EQ(result.wait_for(2 * testing::kSafetyLimit), std::future_status::ready);
    ASSERT_TRUE(result.get()) << "round " << round;
  }
}

TEST(Scheduler, SleepingWorkersWakeForEveryStepPostedFromOutside) {
  // Bursts of steps posted from a plain thread, each burst after the
  // workers went to sleep, and each step spawning another: all of them run.
  for (int round = 0; round < 10; ++round) {
    std::this_thread::sleep_for(2ms);
    constexpr int kSteps = 32;
    std::atomic<int> ran{0};
    std::promise<void> all;
    for (int i = 0; i < kSteps; ++i) {
      asio::post(Runtime::get().executor(), [&] {
        asio::post(Runtime::get().executor(), [&] {
          if (ran.fetch_add(1) + 1 == kSteps) all.set_value();
        });
      });
    }
    ASSERT_EQ(all.get_future().wait_for(testing::kSafetyLimit), std::future_status::ready) << "round " << round;
  }
}

// Holds its worker, counted in `running`, until `release` is set.
Task<void> hold_worker_until(std::atomic<int>* running, std::atomic<bool>* release) {
  running->fetch_add(1);
  while (!release->load()) std::this_thread::sleep_for(1ms);
  co_return;
}

// Holds its worker until the task it spawns (left in this worker's slot)
// has run elsewhere.
Task<bool> hold_worker_until_spawned_runs() {
  auto ran = std::make_shared<std::atomic<bool>>(false);
  spawn_detached([](std::shared_ptr<std::atomic<bool>> flag) -> Task<void> {
    flag->store(true);
    co_return;
  }(ran));
  const auto deadline = std::chrono::steady_clock::now() + testing::kSafetyLimit;
  while (!ran->load()) {
    if (std::chrono::steady_clock::now() > deadline) co_return false;
    std::this_thread::sleep_for(1ms);
  }
  co_return true;
}

TEST(Runtime, WorkersStartWhenWorkFindsNoneFree) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // In a fresh child, where the runtime starts anew: one worker until work
  // finds it busy; then more for tasks queued behind busy ones and for a
  // task left in a busy worker's slot, but not every worker the bound
  // allows (the test's own joins take a worker for a moment too).
  EXPECT_EXIT(
      {
        Runtime& rt = Runtime::get();
        std::this_thread::sleep_for(50ms);
        const bool one_at_first = worker_thread_count() == 1;
        testing::hold_workers_at_once(2);
        const bool slot_taken_over = run(hold_worker_until_spawned_runs()).value_or(false);
        std::this_thread::sleep_for(50ms);
        const bool not_all = rt.worker_threads() < 6 || worker_thread_count() < rt.worker_threads();
        std::exit(one_at_first && slot_taken_over && not_all ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(Runtime, WorkersAreSizedByTheCpusTheProcessMayUse) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  cpu_set_t mine;
  ASSERT_EQ(sched_getaffinity(0, sizeof(mine), &mine), 0);
  if (CPU_COUNT(&mine) < 3) GTEST_SKIP() << "needs 3 usable CPUs, has " << CPU_COUNT(&mine);
  // In a fresh child restricted to three of them, before the runtime exists.
  EXPECT_EXIT(
      {
        cpu_set_t three;
        CPU_ZERO(&three);
        for (int cpu = 0, kept = 0; cpu < CPU_SETSIZE && kept < 3; ++cpu) {
          if (CPU_ISSET(cpu, &mine)) {
            CPU_SET(cpu, &three);
            ++kept;
          }
        }
        if (sched_setaffinity(0, sizeof(three), &three) != 0) std::exit(2);
        Runtime& rt = Runtime::get();
        // Four tasks that each hold their worker: three run, and the fourth
        // waits for one of them rather than starting a fourth worker.
        std::atomic<int> running{0};
        std::atomic<bool> release{false};
        std::vector<JoinHandle<void>> held;
        for (int i = 0; i < 4; ++i) held.push_back(spawn(hold_worker_until(&running, &release)));
        for (int i = 0; i < 1000 && running.load() < 3; ++i) std::this_thread::sleep_for(5ms);
        std::this_thread::sleep_for(50ms);
        const bool capped = running.load() == 3 && worker_thread_count() == 3;
        release = true;
        for (auto& handle : held) static_cast<void>(join_blocking(std::move(handle)));
        std::exit(rt.worker_threads() == 3 && capped && rt.blocking_threads() == 16 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(Runtime, BlockOnFromARuntimeThreadAbortsInsteadOfDeadlocking) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Inside another block_on (the waiting thread runs that task) and on a worker.
  EXPECT_DEATH(block_on([]() -> Task<void> {
                 block_on([]() -> Task<void> { co_return; }());
                 co_return;
               }()),
               "block_on called on an async runtime thread");
  EXPECT_DEATH((void)run([]() -> Task<void> {
                 block_on([]() -> Task<void> { co_return; }());
                 co_return;
               }()),
               "block_on called on an async runtime thread");
}

std::atomic<std::size_t> g_hooked_threads{0};

TEST(Runtime, EveryRuntimeThreadRunsTheStartHookAndBlockingThreadsKeepFatalSignals) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // In a fresh child process: the runtime must not exist before the hook.
  EXPECT_EXIT(
      {
        set_thread_start_hook([]() noexcept { g_hooked_threads.fetch_add(1); });
        Runtime& rt = Runtime::get();
        // The workers, once work has brought them all up, and the timer
        // thread; a blocking-pool thread once blocking work comes.
        testing::hold_workers_at_once(rt.worker_threads());
        const std::size_t expected = rt.worker_threads() + 1;
        for (int i = 0; i < 1000 && g_hooked_threads.load() < expected; ++i) std::this_thread::sleep_for(5ms);
        const bool before = g_hooked_threads.load() == expected;
        const auto blocked = block_on(spawn_blocking([] {
          sigset_t mask;
          pthread_sigmask(SIG_BLOCK, nullptr, &mask);
          return std::pair(sigismember(&mask, SIGSEGV) == 1, sigismember(&mask, SIGINT) == 1);
        }));
        const bool after = g_hooked_threads.load() == expected + rt.blocking_threads_started();
        std::exit(before && after && !blocked.first && blocked.second ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(Runtime, TheBlockingPoolStartsAThreadOnlyWhenEveryStartedOneIsTaken) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        Runtime& rt = Runtime::get();
        const bool none_at_start = rt.blocking_threads_started() == 0;
        // One job after another reuses the threads there are (the next may
        // be posted while the last one's thread is still handing back, so
        // a second or, on a loaded machine, a third may start).
        constexpr std::size_t kTogether = 6;
        for (int i = 0; i < 50; ++i) block_on(spawn_blocking([] {}));
        const bool one_for_serial_jobs = rt.blocking_threads_started() >= 1 && rt.blocking_threads_started() < kTogether;
        // Jobs that can only end together each need a thread of their own:
        // they must all run at once, or none ends.
        std::atomic<std::size_t> arrived{0};
        std::atomic<std::size_t> ended{0};
        for (std::size_t i = 0; i < kTogether; ++i) {
          rt.post_blocking([&] {
            arrived.fetch_add(1);
            for (int spin = 0; spin < 4000 && arrived.load() < kTogether; ++spin) std::this_thread::sleep_for(1ms);
            if (arrived.load() == kTogether) ended.fetch_add(1);
          });
        }
        for (int i = 0; i < 5000 && ended.load() < kTogether; ++i) std::this_thread::sleep_for(1ms);
        const bool together = ended.load() == kTogether && rt.blocking_threads_started() == kTogether;
        std::exit(none_at_start && one_for_serial_jobs && together ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(Runtime, JoinReturnsTheTaskValue) {
  auto handle = spawn([]() -> Task<std::string> {
    co_await yield_now();
    co_return "done";
  });
  auto r = join_blocking(std::move(handle));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, "done");
}

TEST(Runtime, CancelUnwindsASuspendedTaskAndJoinReportsCancelled) {
  std::atomic<int> dropped{0};
  auto handle = spawn(sleep_forever(dropped));
  handle.cancel();
  auto r = join_blocking(std::move(handle));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is_cancelled());
  EXPECT_EQ(dropped.load(), 1);
}

TEST(Runtime, ATaskThatThrowsIsReportedAsAPanicAndLogged) {
  log::ScopedCapture capture;
  auto r = run([]() -> Task<int> {
    co_await yield_now();
    throw std::runtime_error("boom");
  }());
  ASSERT_FALSE(r.has_value());
  ASSERT_TRUE(r.error().is_panic());
  ASSERT_NE(r.error().fault(), nullptr);
  EXPECT_EQ(r.error().fault()->kind(), Fault::Kind::Internal);
  EXPECT_EQ(r.error().fault()->message(), "task panicked: boom");
  EXPECT_TRUE(
      capture->contains(log::Level::Error, "nolu::platform::runtime", "task panicked", {log::Field{"error", "boom"}}));
}

TEST(Runtime, DroppingAJoinHandleDetachesButAbortOnDropCancels) {
  auto [tx, rx] = Oneshot<int>::create();
  {
    auto detached = spawn([tx = std::move(tx)]() mutable -> Task<void> {
      co_await sleep_for(1ms);
      (void)std::move(tx).send(5);
    });
  }
  auto got = block_on(std::move(rx).recv());
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, 5);

  std::atomic<int> dropped{0};
  { AbortOnDrop<void> owned(spawn(sleep_forever(dropped))); }
  EXPECT_TRUE(eventually([&] { return dropped.load() == 1; }));
}

TEST(Runtime, SpawnBlockingRunsOffTheRuntimeAndResumesOnIt) {
  auto r = run([]() -> Task<bool> {
    int borrowed = 20;
    auto pool_side = co_await spawn_blocking([&] {
      borrowed += 1;  // the awaiting frame stays alive while f runs
      return std::make_pair(Runtime::in_runtime_thread(), borrowed * 2);
    });
    EXPECT_FALSE(pool_side.first);
    EXPECT_EQ(pool_side.second, 42);
    // A closure owning resources (bound to a named local: see docs/platform.md).
    auto owning = [owned = std::make_shared<std::string>("moved along")] { return owned->size(); };
    EXPECT_EQ(co_await spawn_blocking(std::move(owning)), 11u);
    co_await spawn_blocking([] {});
    co_return Runtime::in_runtime_thread();
  }());
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(*r);
}

TEST(Runtime, SpawnBlockingExceptionBecomesAPanicOfTheAwaitingTask) {
  log::ScopedCapture capture;
  auto r =
      run([]() -> Task<int> { co_return co_await spawn_blocking([]() -> int { throw std::logic_error("bad"); }); }());
  ASSERT_FALSE(r.has_value());
  ASSERT_TRUE(r.error().is_panic());
  EXPECT_EQ(r.error().fault()->message(), "task panicked: bad");
}

TEST(Runtime, CancellationRequestedDuringSpawnBlockingTakesEffectAfterIt) {
  std::atomic<bool> release{false};
  std::atomic<bool> entered{false};
  std::atomic<int> finished_blocking{0};
  auto handle = spawn([&]() -> Task<void> {
    co_await spawn_blocking([&] {
      entered = true;
      while (!release.load()) std::this_thread::yield();
      finished_blocking = 1;
    });
    co_await sleep_for(1h);
  });
  ASSERT_TRUE(eventually([&] { return entered.load(); }));
  handle.cancel();
  release = true;
  auto r = join_blocking(std::move(handle));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is_cancelled());
  EXPECT_EQ(finished_blocking.load(), 1);
}

thread_local bool t_spawning = false;

TEST(Runtime, ATaskSpawnedFromATaskNeverStartsOnTheSpawnersStack) {
  // Started inline, the child would run inside whatever the spawner holds
  // (its std::mutex locks, its stack), and spawn chains would nest unboundedly.
  auto r = run([]() -> Task<std::vector<bool>> {
    auto [tx, rx] = Oneshot<bool>::create();
    JoinSet<bool> set;
    t_spawning = true;
    auto child = spawn([]() -> Task<bool> { co_return t_spawning; });
    set.spawn([]() -> Task<bool> { co_return t_spawning; });
    spawn_detached([tx = std::move(tx)]() mutable -> Task<void> {
      (void)std::move(tx).send(t_spawning);
      co_return;
    });
    t_spawning = false;
    std::vector<bool> inline_runs;
    auto joined = co_await child.join();
    inline_runs.push_back(joined.value());
    auto next = co_await set.join_next();
    inline_runs.push_back(next.value().value());
    auto sent = co_await std::move(rx).recv();
    inline_runs.push_back(sent.value());
    co_return inline_runs;
  }());
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, (std::vector<bool>{false, false, false}));
}

TEST(Runtime, SleepForWaitsAtLeastTheDuration) {
  auto start = std::chrono::steady_clock::now();
  block_on(sleep_for(20ms));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 20ms);
}

TEST(Runtime, IntervalSkipsMissedTicks) {
  auto r = run([]() -> Task<std::chrono::steady_clock::duration> {
    const auto period = 20ms;
    const auto start = std::chrono::steady_clock::now();
    Interval interval(period);
    co_await interval.tick();                     // at once
    co_await sleep_for(3 * period + period / 2);  // miss three ticks
    co_await interval.tick();                     // late: at once
    co_await interval.tick();                     // back on schedule: start + 4 periods, not a burst
    co_return std::chrono::steady_clock::now() - start;
  }());
  ASSERT_TRUE(r.has_value());
  EXPECT_GE(*r, 80ms);
}

TEST(Runtime, SpansNestPerTaskAcrossSuspensions) {
  log::ScopedCapture capture;
  Notify resume_a;
  auto [tx, rx] = Oneshot<int>::create();
  auto a = spawn([&resume_a, tx = std::move(tx)]() mutable -> Task<void> {
    log::Span span(log::Level::Info, "test", "task_a");
    auto w = resume_a.waiter();
    (void)std::move(tx).send(1);
    co_await std::move(w).wait();
    NOLU_INFO("test", "a resumed");
  });
  auto b = spawn([&resume_a, rx = std::move(rx)]() mutable -> Task<void> {
    (void)co_await std::move(rx).recv();  // a is inside its span, suspended
    NOLU_INFO("test", "b runs");
    log::Span span(log::Level::Info, "test", "task_b");
    resume_a.notify_all();
    co_await yield_now();
    NOLU_INFO("test", "b resumed");
  });
  ASSERT_TRUE(join_blocking(std::move(b)).has_value());
  ASSERT_TRUE(join_blocking(std::move(a)).has_value());

  auto spans_of = [&](const char* message) {
    auto found = capture->find(log::Level::Info, "test", message);
    EXPECT_EQ(found.size(), 1u) << message;
    std::vector<std::string> names;
    if (!found.empty())
      for (const auto& s : found[0].spans) names.push_back(s.name);
    return names;
  };
  EXPECT_EQ(spans_of("a resumed"), std::vector<std::string>{"task_a"});
  EXPECT_EQ(spans_of("b runs"), std::vector<std::string>{});
  EXPECT_EQ(spans_of("b resumed"), std::vector<std::string>{"task_b"});
  // Nothing leaked onto the test thread's own stack.
  EXPECT_TRUE(log::current_span_stack().frames.empty());
}

// ---------------------------------------------------------------------------
// JoinSet

TEST(JoinSet, DestroyingTheSetCancelsItsTasks) {
  std::atomic<int> dropped{0};
  {
    JoinSet<void> set;
    for (int i = 0; i < 4; ++i) set.spawn(sleep_forever(dropped));
    EXPECT_EQ(set.size(), 4u);
  }
  EXPECT_TRUE(eventually([&] { return dropped.load() == 4; }));
}

TEST(JoinSet, JoinAllReturnsOutcomesInSpawnOrder) {
  auto r = run([]() -> Task<std::vector<int>> {
    JoinSet<int> set;
    for (int i = 0; i < 5; ++i)
      set.spawn([i]() -> Task<int> {
        co_await sleep_for(std::chrono::milliseconds(5 - i));  // finish in reverse
        co_return i;
      });
    std::vector<int> values;
    for (auto& outcome : co_await set.join_all()) values.push_back(outcome.value());
    EXPECT_TRUE(set.empty());
    co_return values;
  }());
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, (std::vector<int>{0, 1, 2, 3, 4}));
}

TEST(JoinSet, TryJoinAllReturnsTheFirstErrorAndCancelsTheRest) {
  std::atomic<int> dropped{0};
  auto r = run([&]() -> Task<void> {
    JoinSet<Result<int, std::string>> set;
    set.spawn([]() -> Task<Result<int, std::string>> { co_return 1; });
    for (int i = 0; i < 3; ++i)
      set.spawn([&dropped]() -> Task<Result<int, std::string>> {
        co_await sleep_forever(dropped);
        co_return 0;
      });
    set.spawn([]() -> Task<Result<int, std::string>> {
      co_await yield_now();
      co_return make_unexpected(std::string("boom"));
    });
    auto all = co_await set.try_join_all();
    EXPECT_FALSE(all.has_value());
    if (!all) {
      EXPECT_EQ(all.error(), TryJoinError<std::string>("boom"));
    }
    // The rest were cancelled and have ended by the time it returns.
    EXPECT_EQ(dropped.load(), 3);
    EXPECT_TRUE(set.empty());
  }());
  EXPECT_TRUE(r.has_value());
}

TEST(JoinSet, TryJoinAllCollectsEveryValue) {
  auto r = run([]() -> Task<void> {
    JoinSet<Result<int, std::string>> values;
    for (int i = 0; i < 3; ++i) values.spawn([i]() -> Task<Result<int, std::string>> { co_return i * 10; });
    auto all = co_await values.try_join_all();
    EXPECT_EQ(all, (Result<std::vector<int>, TryJoinError<std::string>>(std::vector<int>{0, 10, 20})));

    JoinSet<Result<void, std::string>> units;
    units.spawn([]() -> Task<Result<void, std::string>> { co_return Result<void, std::string>(); });
    EXPECT_TRUE((co_await units.try_join_all()).has_value());
  }());
  EXPECT_TRUE(r.has_value());
}

}  // namespace
}  // namespace nolu::platform
