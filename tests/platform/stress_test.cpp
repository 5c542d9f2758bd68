// Bounded stress runs of the primitives under concurrency and cancellation.
// They assert invariants and final states only; a lost wake-up or a leaked
// grant shows up as a hang (ended by the safety limit) or a wrong count.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <asio/post.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "async_test_util.hpp"
#include "nolu/platform/channel.hpp"
#include "nolu/platform/join_set.hpp"
#include "nolu/platform/log.hpp"
#include "nolu/platform/runtime.hpp"
#include "nolu/platform/sync.hpp"

namespace nolu::platform {
namespace {

using namespace std::chrono_literals;
using testing::DropCounter;
using testing::eventually;
using testing::join_blocking;
using testing::run;

// Counts holders of one mode while alive.
struct Held {
  // Points at a counter owned by the test, which must outlive this object; the tests ensure it by
  // joining their tasks before the counters go out of scope.
  std::atomic<int>* n;
  explicit Held(std::atomic<int>& c) : n(&c) { n->fetch_add(1); }
  // A copy would lower the counter a second time without having raised it, so copying is ruled
  // out.
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;
  ~Held() { n->fetch_sub(1); }
};

// One instance is shared by reference among all the tasks of a run. violations only ever grows, so
// a breach seen in any round is still there at the final check.
struct RwCounters {
  std::atomic<int> readers{0};
  std::atomic<int> upgradables{0};
  std::atomic<int> writers{0};
  std::atomic<int> violations{0};

  // Counters are raised after acquiring and lowered before releasing, so
  // they may undercount but never overcount what the lock has granted.
  void check() {
    // The three loads are not one snapshot. That is fine as long as the caller holds the lock
    // while checking: its own mode keeps the conflicting ones out for the whole call, so no false
    // violation can come from a change between loads.
    const int w = writers.load();
    const int u = upgradables.load();
    const int r = readers.load();
    // One upgradable holder next to readers is allowed, so u=1, r=5, w=0 passes. w=1 with r=1, w=1
    // with u=1, or u=2 each count as a violation.
    if (w > 1 || u > 1 || (w == 1 && (r > 0 || u > 0))) violations.fetch_add(1);
  }
};

// Takes the lock one way per mode: 0 reads, 1 reads upgradably, 2 writes, anything else goes
// upgradable, write and back to upgradable. The lock is passed by value, and the copies act on the
// same lock, as the caller's waiting() count of these tasks shows. The yield inside each hold
// gives other tasks a chance to run while the grant is out.
Task<void> rw_step(AsyncRwLock<void> lock, RwCounters& c, int mode) {
  if (mode == 0) {
    // The guard is declared before the Held in each branch. Locals are destroyed in reverse order,
    // so the count drops before the lock is released; swapping the two would let the next owner
    // see a stale count and report a false violation.
    auto g = co_await lock.read();
    Held h(c.readers);
    c.check();
    co_await yield_now();
  } else if (mode == 1) {
    auto g = co_await lock.upgradable_read();
    Held h(c.upgradables);
    c.check();
    co_await yield_now();
  } else if (mode == 2) {
    auto g = co_await lock.write();
    Held h(c.writers);
    c.check();
    co_await yield_now();
  } else {
    auto u = co_await lock.upgradable_read();
    {
      // This scope closes before the upgrade starts, so the upgradable count is already down when
      // the same task counts itself as a writer. Otherwise check() would see w=1 and u=1 from one
      // task.
      Held h(c.upgradables);
      c.check();
      co_await yield_now();
    }
    auto w = co_await std::move(u).upgrade();
    {
      // Scoped for the same reason: the writer count must be gone before the downgrade, which may
      // let readers in at once.
      Held h(c.writers);
      c.check();
      co_await yield_now();
    }
    // Keeps the downgraded grant alive to the end of the branch; the guard itself is not used
    // again.
    auto back = std::move(w).downgrade();
    Held h(c.upgradables);
    c.check();
    co_await yield_now();
  }
}

// Each round queues 48 tasks behind a held write guard, cancels a third of them and then releases.
// The lock must come out of every round idle, and no task may have seen two conflicting modes held
// together.
TEST(Stress, RwLockModesStayExclusiveWhileTasksAreCancelled) {
  AsyncRwLock<void> lock;
  RwCounters counters;
  for (int round = 0; round < 8; ++round) {
    // Readers first, so the release grants a whole batch at once, then every
    // mode. Held back until all are queued; a burst of cancellations (the
    // head's last) right before the release is still being delivered while
    // the grants flow, so it lands on queued waiters, on waiters granted but
    // not yet resumed, and on holders.
    auto gate = lock.try_write();
    // Doubles as a leak check on the round before: a grant that was never returned would make this
    // try fail.
    ASSERT_TRUE(gate) << "round " << round;
    std::vector<JoinHandle<void>> tasks;
    // Tasks 0 to 15 read. From 16 on the mode is i % 4, so 16 reads, 17 takes upgradable, 18
    // writes, 19 upgrades, and so on, giving eight more of each mode.
    for (int i = 0; i < 48; ++i) tasks.push_back(spawn(rw_step(lock, counters, i < 16 ? 0 : i % 4)));
    ASSERT_TRUE(eventually([&] { return lock.waiting() == tasks.size(); }));
    // Counts down from 47 to 0; testing before the decrement keeps the unsigned index from
    // wrapping. The tasks cancelled are 46, 43 and so on down to 1, sixteen in all.
    for (std::size_t i = tasks.size(); i-- > 0;)
      if (i % 3 == 1) tasks[i].cancel();
    gate->unlock();
    // The outcome is ignored because a cancelled task may end without a value. Only the fact that
    // each one ends matters here.
    for (auto& t : tasks) (void)join_blocking(std::move(t));
    EXPECT_EQ(lock.waiting(), 0u);
    EXPECT_FALSE(lock.upgrade_pending());
  }
  EXPECT_EQ(counters.violations.load(), 0);
  // Write access needs every other holder gone, so one success shows that no grant of any mode is
  // still out.
  EXPECT_TRUE(lock.try_write()) << "a grant was lost";
}

TEST(Stress, SemaphorePermitsAreConservedWhileTasksAreCancelled) {
  constexpr std::size_t kPermits = 3;
  AsyncSemaphore sem(kPermits);
  std::atomic<int> held{0};
  std::atomic<int> violations{0};
  std::vector<JoinHandle<void>> tasks;
  for (int i = 0; i < 240; ++i) {
    // Cycles through 1, 2 and 3 permits. A request for 3 needs the whole semaphore, so it can only
    // be met when nobody else holds any.
    const std::size_t want = 1 + static_cast<std::size_t>(i % 3);
    tasks.push_back(spawn([sem, want, &held, &violations]() -> Task<void> {
      auto p = co_await sem.acquire(want);
      // fetch_add returns the old total, so want is added again to get the new one. With 2 already
      // held and want 2 this gives 4, above the 3 permits, and counts as a violation.
      if (held.fetch_add(static_cast<int>(want)) + static_cast<int>(want) > static_cast<int>(kPermits))
        violations.fetch_add(1);
      co_await yield_now();
      held.fetch_sub(static_cast<int>(want));
    }));
    // At i=3 task 1 is cancelled, at i=7 task 5, up to task 237: sixty tasks in all. As two more
    // were spawned in between, the target may by then be unstarted, queued, holding or finished.
    if (i % 4 == 3) tasks[static_cast<std::size_t>(i - 2)].cancel();
  }
  for (auto& t : tasks) (void)join_blocking(std::move(t));
  EXPECT_EQ(violations.load(), 0);
  EXPECT_EQ(sem.waiting(), 0u);
  // A cancelled acquire that kept its permits would leave this below 3; one that gave them back
  // twice would push it above.
  EXPECT_EQ(sem.available(), kPermits);
}

// Four consumers wait until the producer has counted to 400. They need not see every step, only
// the last, so a wake lost at the end leaves a consumer waiting forever and its join hangs.
TEST(Stress, NotifyNeverLosesAWake) {
  constexpr int kRounds = 400;
  Notify notify;
  std::atomic<int> produced{0};
  std::vector<JoinHandle<void>> consumers;
  for (int i = 0; i < 4; ++i)
    consumers.push_back(spawn([notify, &produced]() -> Task<void> {
      for (;;) {
        auto w = notify.waiter();  // registered before the check
        // A consumer that still reads 399 here is already registered, and the notify_all after the
        // 400th increment is yet to come, so it will be woken. Registering after this check would
        // open a gap in which that last wake could be missed.
        if (produced.load() >= kRounds) co_return;
        co_await std::move(w).wait();
      }
    }));
  auto producer = spawn([notify, &produced]() -> Task<void> {
    for (int i = 0; i < kRounds; ++i) {
      // The count must rise before the notify. The other way round, a woken consumer could read
      // the old value and go back to waiting with no further wake to come.
      produced.fetch_add(1);
      notify.notify_all();
      // Yields at i=0, 16, 32 and so on, so wakes arrive in bursts with pauses between them.
      if (i % 16 == 0) co_await yield_now();
    }
  });
  ASSERT_TRUE(join_blocking(std::move(producer)).has_value());
  for (auto& c : consumers) EXPECT_TRUE(join_blocking(std::move(c)).has_value());
  // A consumer that finds the count reached returns without awaiting its waiter, so this also
  // checks that dropping an unawaited waiter unregisters it.
  EXPECT_EQ(notify.waiting(), 0u);
}

// ---------------------------------------------------------------------------
// Releasing never runs the next owner on the releasing thread's stack.

thread_local bool t_releasing = false;

// The steps of one handoff, for one primitive. The closures own what they need through handle
// copies or shared pointers, since make() has returned by the time they run. Guards and channel
// ends sit in a shared_ptr because std::function needs a copyable callable.
struct Handoff {
  std::function<Task<void>()> wait;  // completes once released
  std::function<bool()> queued;
  std::function<void()> release;
};

// make() is called afresh for every round, so no state carries over from one handoff to the next.
struct HandoffCase {
  const char* name;
  std::function<Handoff()> make;
};

std::vector<HandoffCase> handoff_cases() {
  return {
      {"mutex",
       [] {
         AsyncMutex m;
         auto g = std::make_shared<MutexGuard>(*m.try_lock());
         return Handoff{[m]() -> Task<void> { auto l = co_await m.lock(); }, [m] { return m.waiting() == 1; },
                        [g] { g->unlock(); }};
       }},
      {"semaphore",
       [] {
         // Starts with no permits, so acquire(2) has to wait until the release adds exactly two.
         AsyncSemaphore s(0);
         return Handoff{[s]() -> Task<void> { auto p = co_await s.acquire(2); }, [s] { return s.waiting() == 1; },
                        [s] { s.add_permits(2); }};
       }},
      {"rwlock read behind a writer",
       [] {
         AsyncRwLock<void> l;
         auto w = std::make_shared<WriteGuard<void>>(*l.try_write());
         return Handoff{[l]() -> Task<void> { auto r = co_await l.read(); }, [l] { return l.waiting() == 1; },
                        [w] { w->unlock(); }};
       }},
      {"rwlock upgrade behind a reader",
       [] {
         AsyncRwLock<void> l;
         auto r = std::make_shared<ReadGuard<void>>(*l.try_read());
         // An upgradable guard can be held beside the reader, but its upgrade must wait for that
         // reader to leave. The guard is kept in an optional behind a shared_ptr so that the
         // waiting task can move it out through std::move(**u).
         auto u = std::make_shared<std::optional<UpgradableGuard<void>>>(l.try_upgradable_read());
         return Handoff{[u]() -> Task<void> { auto w = co_await std::move(**u).upgrade(); },
                        [l] { return l.upgrade_pending(); }, [r] { r->unlock(); }};
       }},
      {"notify",
       [] {
         Notify n;
         return Handoff{[n] { return n.notified(); }, [n] { return n.waiting() == 1; }, [n] { n.notify_all(); }};
       }},
      {"oneshot",
       [] {
         auto [tx, rx] = Oneshot<int>::create();
         auto sender = std::make_shared<std::optional<OneshotSender<int>>>(std::move(tx));
         auto receiver = std::make_shared<std::optional<OneshotReceiver<int>>>(std::move(rx));
         auto started = std::make_shared<std::atomic<bool>>(false);
         return Handoff{[receiver, started]() -> Task<void> {
                          // Set just before recv() rather than once it is waiting, so the value
                          // may be sent before the waiter suspends. The test still holds then, as
                          // recv() completes on the waiter's own thread, where t_releasing is
                          // false.
                          started->store(true);
                          (void)co_await std::move(**receiver).recv();
                        },
                        [started] { return started->load(); },
                        [sender] { (void)std::move(**sender).send(1); }};
       }},
      {"broadcast",
       [] {
         auto [tx, rx] = BroadcastChannel<int>::create(2);
         auto sender = std::make_shared<BroadcastSender<int>>(std::move(tx));
         auto receiver = std::make_shared<BroadcastReceiver<int>>(std::move(rx));
         auto started = std::make_shared<std::atomic<bool>>(false);
         return Handoff{[receiver, started]() -> Task<void> {
                          // As with the oneshot, this marks that the receive is about to begin,
                          // not that it is already waiting.
                          started->store(true);
                          (void)co_await receiver->recv();
                        },
                        [started] { return started->load(); }, [sender] { (void)sender->send(1); }};
       }},
  };
}

// t_releasing is thread local and true only while release() is on that thread's stack. A waiter
// that reads true right after waking must therefore have been resumed from inside the release.
TEST(Handoff, TheWokenWaiterNeverRunsInsideTheRelease) {
  for (const auto& c : handoff_cases()) {
    SCOPED_TRACE(c.name);
    for (int round = 0; round < 20; ++round) {
      Handoff h = c.make();
      auto waiter = spawn([wait = h.wait]() -> Task<bool> {
        co_await wait();
        // Read straight after the wait, with no suspension in between, so it shows the state of
        // the thread that resumed this task.
        co_return t_releasing;
      });
      ASSERT_TRUE(eventually(h.queued));
      // Released from inside a task as well as from a plain thread.
      if (round % 2 == 0) {
        t_releasing = true;
        h.release();
        t_releasing = false;
      } else {
        // The lambda is called on the spot and its capture lives in the temporary closure, which
        // lasts until the whole expression, including run(), is done.
        ASSERT_TRUE(run([&h]() -> Task<void> {
                      // There must be no co_await between setting and clearing the flag: the task
                      // could move to another thread and leave the flag set on the first.
                      t_releasing = true;
                      h.release();
                      t_releasing = false;
                      co_return;
                    }())
                        .has_value());
      }
      auto r = join_blocking(std::move(waiter));
      ASSERT_TRUE(r.has_value());
      EXPECT_FALSE(*r) << "resumed inline by the releasing call";
    }
  }
}

// ---------------------------------------------------------------------------
// Lifetimes

TEST(Lifetime, QueuedWaitersOutliveEveryHandleOfTheirPrimitive) {
  // Once the waiters are queued, the last handles go; the waiting tasks hold
  // only their pending operations.
  std::optional<AsyncMutex> m(std::in_place);
  auto guard = m->try_lock();
  // The lambda captures nothing and takes the pending lock as a parameter, so the coroutine frame
  // owns that operation but no handle to the mutex. Capturing m would keep a handle alive and
  // defeat the test.
  auto locker = spawn([](Task<MutexGuard> lock) -> Task<void> { auto g = co_await std::move(lock); }(m->lock()));
  std::optional<AsyncRwLock<std::string>> l(std::in_place, "old");
  auto write = l->try_write();
  auto reader = spawn([](Task<ReadGuard<std::string>> read) -> Task<std::string> {
    auto g = co_await std::move(read);
    co_return *g;
  }(l->read()));
  // Both tasks must be queued before the handles are reset, or the test would not cover waiters
  // that are already in line.
  ASSERT_TRUE(eventually([&] { return m->waiting() == 1 && l->waiting() == 1; }));
  m.reset();
  l.reset();

  **write = "new";
  // The new string was written through the guard after the last lock handle was gone. The reader
  // must see "new" and not "old", which shows that guard and waiter still share one value.
  write->unlock();
  guard->unlock();
  EXPECT_TRUE(join_blocking(std::move(locker)).has_value());
  auto seen = join_blocking(std::move(reader));
  ASSERT_TRUE(seen.has_value());
  EXPECT_EQ(*seen, "new");
}

TEST(Lifetime, ADroppedJoinSetReleasesWhatItsTasksHeld) {
  AsyncMutex m;
  std::atomic<int> holding{0};
  {
    // The inner scope ends the set's life while one task holds the mutex and three queue for it.
    // Its destructor alone has to bring them down.
    JoinSet<void> set;
    for (int i = 0; i < 4; ++i)
      set.spawn([m, &holding]() -> Task<void> {
        auto g = co_await m.lock();
        holding.fetch_add(1);
        // Far longer than the test, so the holder lets go of the lock only through cancellation.
        co_await sleep_for(1h);
      });
    ASSERT_TRUE(eventually([&] { return holding.load() == 1 && m.waiting() == 3; }));
  }
  // Every task was cancelled (a waiter may still have been handed the lock
  // before its own cancellation arrived): the lock ends up free.
  ASSERT_TRUE(eventually([&] { return !m.is_locked(); }));
  EXPECT_EQ(m.waiting(), 0u);
}

TEST(Stress, JoinSetCancelledBeforeItsTasksStartStillAccountsForEveryTask) {
  for (int round = 0; round < 40; ++round) {
    auto r = run([]() -> Task<std::size_t> {
      JoinSet<Result<int, std::string>> set;
      // The only task that ends by itself. The other six sleep for an hour, so try_join_all can
      // return in time only by cancelling them once this one fails, and the set must be empty
      // afterwards.
      set.spawn([]() -> Task<Result<int, std::string>> { co_return make_unexpected(std::string("first")); });
      for (int i = 0; i < 6; ++i)
        set.spawn([]() -> Task<Result<int, std::string>> {
          co_await sleep_for(1h);
          co_return 0;
        });
      auto failed = co_await set.try_join_all();
      EXPECT_FALSE(failed.has_value());
      EXPECT_TRUE(set.empty());

      JoinSet<int> other;
      for (int i = 0; i < 6; ++i) other.spawn([i]() -> Task<int> { co_return i; });
      // Comes right after the spawns, so some tasks may have finished and others never started.
      // join_all must still report one entry for each, six in total, whether it was cancelled or
      // gave a value.
      other.cancel_all();
      auto all = co_await other.join_all();
      co_return all.size();
    }());
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*r, 6u);
  }
}

// ---------------------------------------------------------------------------
// Process exit while tasks run

class CountingSubscriber final : public log::Subscriber {
 public:
  // Tasks on several threads may log at once, so the counter is atomic. Relaxed order is enough as
  // no other data depends on it.
  void on_event(const log::Event&) override { events_.fetch_add(1, std::memory_order_relaxed); }

 private:
  std::atomic<std::uint64_t> events_{0};
};

TEST(RuntimeExit, ExitingWhileTasksRunIsClean) {
  // In this style gtest runs the test binary again for the child, so the statement starts in a
  // process without runtime threads inherited from earlier tests.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        log::set_subscriber(std::make_shared<CountingSubscriber>());
        AsyncMutex m;
        std::atomic<int> started{0};
        for (int i = 0; i < 4; ++i)
          spawn_detached([m, &started]() -> Task<void> {
            // Referring to a local is fine here although the task never ends: std::exit does not
            // unwind the stack, so the variable is not destroyed.
            started.fetch_add(1);
            for (;;) {
              auto g = co_await m.lock();
              log::Span span(log::Level::Info, "test", "busy");
              NOLU_INFO("test", "tick", log::field("n", 1));
              co_await yield_now();
            }
          });
        spawn_detached([]() -> Task<void> { co_await sleep_for(1h); });
        auto blocking = spawn([]() -> Task<void> {
          // This job never returns and cannot be interrupted from outside, so the process can only
          // exit if it does not wait for it.
          co_await spawn_blocking([] {
            for (;;) std::this_thread::yield();
          });
        });
        while (started.load() < 4) std::this_thread::yield();
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

// ---------------------------------------------------------------------------
// Shutdown before the process exits

std::size_t thread_count() {
  // Linux lists one entry per thread of the process in this directory, so the number of entries is
  // the number of threads.
  const auto tasks = std::filesystem::directory_iterator("/proc/self/task");
  return static_cast<std::size_t>(std::distance(begin(tasks), end(tasks)));
}

// Exits 0 when `ok`, else names what failed (the death test shows it).
[[noreturn]] void exit_checked(std::initializer_list<std::pair<const char*, bool>> checks) {
  // All checks are gone through even after one fails, so a single run names every failure. The
  // caller's braced list is evaluated left to right before the call, which lets a later entry act
  // after earlier ones were read.
  bool ok = true;
  for (const auto& [what, held] : checks) {
    if (!held) std::fprintf(stderr, "failed: %s\n", what);
    ok = ok && held;
  }
  std::exit(ok ? 0 : 1);
}

// Six tasks cover the kinds of wait: three sleepers, one lock waiter, one that keeps yielding and
// one awaiting a blocking job. started and dropped must both reach 6. The settled callback answers
// false, false, true, as fetch_add returns 0, 1 and 2, so asked must end at 3.
TEST(RuntimeShutdown, EndsEveryKindOfWaitThenRunsNothingMore) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        std::atomic<int> started{0};
        std::atomic<int> dropped{0};
        AsyncMutex mutex;
        auto held = block_on(mutex.lock());
        for (int i = 0; i < 3; ++i) {
          // Capturing by reference works because the block ends in std::exit and its locals are
          // never destroyed.
          spawn_detached([&]() -> Task<void> {
            DropCounter drop(dropped);
            started.fetch_add(1);
            co_await sleep_for(1h);
          });
        }
        spawn_detached([&, mutex]() -> Task<void> {
          DropCounter drop(dropped);
          started.fetch_add(1);
          // The block holds this mutex to the end, so the task can finish only by being stopped
          // while queued.
          auto never = co_await mutex.lock();
        });
        spawn_detached([&]() -> Task<void> {
          DropCounter drop(dropped);
          started.fetch_add(1);
          // Is always ready to run again, so shutdown has to stop it at a yield rather than wait
          // for it to go idle.
          for (;;) co_await yield_now();
        });
        // A task waiting for its blocking job, and a job nobody awaits:
        // shutdown lets both end.
        std::atomic<bool> awaited_job{false};
        std::atomic<bool> plain_job{false};
        auto join_sleeper = spawn([&]() -> Task<void> {
          DropCounter drop(dropped);
          started.fetch_add(1);
          auto job = [&] {
            // Long enough for shutdown to be called while the job is normally still at work, so
            // the flag after it shows the job was allowed to finish.
            std::this_thread::sleep_for(100ms);
            awaited_job = true;
          };
          co_await spawn_blocking(std::move(job));
          co_await sleep_for(1h);
        });
        Runtime::get().post_blocking([&] {
          std::this_thread::sleep_for(100ms);
          plain_job = true;
        });
        while (started.load() < 6) std::this_thread::sleep_for(1ms);

        // settled() is asked only once the tasks are gone; it holds back
        // the end until it has said yes.
        std::atomic<int> asked{0};
        const bool quiet = Runtime::shutdown(20s, [&] { return asked.fetch_add(1) >= 2; });
        const bool all_ended = dropped.load() == 6 && detail::live_task_count() == 0;

        std::atomic<bool> ran_after{false};
        spawn_detached([&]() -> Task<void> {
          // Spawned after shutdown has returned, so this line must not run; the same flag is set
          // by the job posted next to it.
          ran_after = true;
          co_return;
        });
        Runtime::get().post_blocking([&] { ran_after = true; });
        std::this_thread::sleep_for(50ms);
        exit_checked({{"quiet", quiet},
                      {"every task ended", all_ended},
                      {"settled asked until yes", asked.load() == 3},
                      {"blocking jobs ended", awaited_job && plain_job},
                      {"shutting down", Runtime::shutting_down()},
                      {"nothing runs after", !ran_after},
                      {"a second call returns", Runtime::shutdown(20s)}});
      },
      ::testing::ExitedWithCode(0), "");
}

// The first push must run, which proves the loop is live and brings ran to 1. The second comes
// after shutdown, and ran must still be 1 after a 50 ms pause.
TEST(RuntimeShutdown, AnAttachedThreadRunsNothingOnceTheRuntimeIsParked) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        testing::AttachedLoop loop(true);
        std::atomic<int> ran{0};
        loop.push([&] { ran.fetch_add(1); });
        while (ran.load() == 0) std::this_thread::sleep_for(1ms);
        const bool quiet = Runtime::shutdown(20s);
        loop.push([&] { ran.fetch_add(1); });
        std::this_thread::sleep_for(50ms);
        exit_checked({{"quiet", quiet}, {"nothing runs after", ran.load() == 1}});
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(RuntimeShutdown, ARuntimeShutDownAsItStartsParksWhatStartedAndStartsNoMore) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The workers after the first start on a thread of their own: a shutdown
  // that comes meanwhile must neither wait for those never started nor let
  // more start. Each run in a fresh child, where the runtime starts anew.
  EXPECT_EXIT(
      {
        for (int run = 0; run < 20; ++run) {
          // The forking process never starts a runtime itself, so each child brings one up with
          // its first spawn.
          const pid_t child = ::fork();
          if (child == 0) {
            std::atomic<bool> ran{false};
            spawn_detached([&]() -> Task<void> {
              // Once this is seen, at least one worker is running while others may still be
              // starting, which is the moment shutdown is meant to hit.
              ran = true;
              co_return;
            });
            while (!ran.load()) std::this_thread::yield();
            const bool quiet = Runtime::shutdown(20s);
            // Workers only: the starter thread itself may still be ending.
            const std::size_t workers = testing::worker_thread_count();
            // Gives a late worker time to appear. The count is taken before and after, and any
            // growth makes the child exit with 1.
            std::this_thread::sleep_for(20ms);
            ::_exit(quiet && testing::worker_thread_count() == workers ? 0 : 1);
          }
          int status = -1;
          ::waitpid(child, &status, 0);
          // One failed child ends the whole run with 1, which the expected exit code of 0 turns
          // into a test failure.
          if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) std::exit(1);
        }
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

// Shutdown is first called with no runtime: it must return true, leave shutting_down() false and
// add no thread. Then it is called with a job that outlasts its 20 ms bound, and must return
// false.
TEST(RuntimeShutdown, ParksAnywayAtTheBoundAndNeverStartsARuntime) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        const std::size_t threads = thread_count();
        const bool unstarted = Runtime::shutdown(1s) && !Runtime::shutting_down() && thread_count() == threads;
        // A job that outlasts the bound: it ends only once shutdown has
        // warned that work was still running at the deadline. Shutdown
        // reports it and still returns; the job's thread parks when the job
        // ends.
        log::ScopedCapture capture;
        std::atomic<bool> job_started{false};
        std::atomic<bool> job_ended{false};
        auto slow = spawn([&]() -> Task<void> {
          auto job = [&] {
            // Waited for before the fork and the shutdown, so the job is certain to occupy a
            // thread by then.
            job_started = true;
            // Caps the wait at 60000 sleeps of at least 1 ms, about a minute or more, so the job
            // ends even if the warning never comes.
            for (int i = 0; i < 60000; ++i) {
              if (capture->contains(log::Level::Warn, "nolu::platform::runtime",
                                    "runtime shutdown: work still running at the deadline, stopping anyway")) {
                break;
              }
              std::this_thread::sleep_for(1ms);
            }
            // Set whether or not the warning was found. It must already be true when the checks
            // are read after shutdown returns.
            job_ended = true;
          };
          co_await spawn_blocking(std::move(job));
        });
        while (!job_started) std::this_thread::sleep_for(1ms);
        // A child forked now has a copy of the runtime without its threads:
        // shutdown leaves it alone instead of waiting for them.
        const pid_t child = ::fork();
        if (child == 0) {
          ::_exit(!Runtime::started_here() && Runtime::shutdown(1h) && !Runtime::shutting_down() ? 0 : 1);
        }
        int status = -1;
        ::waitpid(child, &status, 0);
        const bool child_left_it = WIFEXITED(status) && WEXITSTATUS(status) == 0;
        const bool quiet = Runtime::shutdown(20ms);
        exit_checked({{"nothing started", unstarted},
                      {"a forked copy is left alone", Runtime::started_here() && child_left_it},
                      {"not quiet", !quiet},
                      {"job ended before parking", job_ended}});
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace nolu::platform
