/*
 * Checks how the async lock, semaphore, read-write lock and notifier behave when coroutines queue
 * for them, are granted, or are cancelled while blocked. A typical test takes a hold with an
 * immediate try call, spawns tasks that block behind it, and polls waiting() or upgrade_pending()
 * through eventually() until the queue has a known shape. It then releases the hold or cancels a
 * task, and judges the outcome by joining. Tasks capture the primitives by value, yet the test
 * sees their waiters through its own object, so copies are handles to one shared state. The last
 * part runs one cancellation scenario over a table of closures, which also covers the oneshot and
 * broadcast channels.
 */
#include "nolu/platform/sync.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "async_test_util.hpp"
#include "nolu/platform/channel.hpp"
#include "nolu/platform/runtime.hpp"

namespace nolu::platform {
namespace {

using namespace std::chrono_literals;
using testing::DropCounter;
using testing::eventually;
using testing::join_blocking;
using testing::run;

// ---------------------------------------------------------------------------
// Mutex and semaphore

TEST(AsyncMutex, GrantsTheLockInArrivalOrder) {
  AsyncMutex m;
  auto held = m.try_lock();
  // The test holds the lock before any task exists, so all eight tasks must queue rather than the
  // first one slipping straight in.
  ASSERT_TRUE(held);
  std::mutex order_mu;
  std::vector<int> order;
  std::vector<JoinHandle<void>> tasks;
  for (int i = 0; i < 8; ++i) {
    tasks.push_back(spawn([m, i, &order_mu, &order]() -> Task<void> {
      auto g = co_await m.lock();
      {
        // The tasks may run on different threads, so the vector has its own mutex. The inner scope
        // ends before the co_await, which keeps a blocking std::mutex from being held across a
        // suspension.
        std::lock_guard lock(order_mu);
        order.push_back(i);
      }
      co_await yield_now();  // hold it across a suspension
    }));
    // The next task is spawned only once this one is seen in the queue. Without that wait, the
    // scheduler could enqueue the tasks in another order than i, and the expected 0 to 7 would
    // prove nothing.
    ASSERT_TRUE(eventually([&] { return m.waiting() == static_cast<std::size_t>(i + 1); }));
  }
  held->unlock();
  for (auto& t : tasks) ASSERT_TRUE(join_blocking(std::move(t)).has_value());
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7}));
  // With all tasks joined, each guard has gone out of scope, so a lock still held here would mean
  // a grant was not given back.
  EXPECT_FALSE(m.is_locked());
}

TEST(AsyncMutex, ExcludesConcurrentHoldersAcrossSuspensions) {
  AsyncMutex m;
  int counter = 0;  // deliberately unsynchronised: the mutex alone must protect it
  std::vector<JoinHandle<void>> tasks;
  for (int t = 0; t < 8; ++t)
    tasks.push_back(spawn([m, &counter]() -> Task<void> {
      for (int i = 0; i < 50; ++i) {
        auto g = co_await m.lock();
        int seen = counter;
        // The suspension between reading and writing invites a lost update. If two holders
        // overlapped, both could read 5 and both write 6, and the final count would fall short of
        // 400.
        co_await yield_now();
        counter = seen + 1;
      }
    }));
  for (auto& t : tasks) ASSERT_TRUE(join_blocking(std::move(t)).has_value());
  EXPECT_EQ(counter, 8 * 50);
}

TEST(AsyncMutex, CancelledWaiterLeavesTheQueueAndOthersProceed) {
  AsyncMutex m;
  auto held = m.try_lock();
  std::mutex order_mu;
  std::vector<int> order;
  std::atomic<int> dropped{0};
  std::vector<JoinHandle<void>> tasks;
  for (int i = 0; i < 3; ++i) {
    tasks.push_back(spawn([m, i, &order_mu, &order, &dropped]() -> Task<void> {
      DropCounter d(dropped);
      auto g = co_await m.lock();
      std::lock_guard lock(order_mu);
      order.push_back(i);
    }));
    // Fixes the queue as 0, 1, 2, so that index 1 is known to be the middle waiter when it is
    // cancelled.
    ASSERT_TRUE(eventually([&] { return m.waiting() == static_cast<std::size_t>(i + 1); }));
  }
  tasks[1].cancel();
  // The lock is still held here, so the queue must shrink from 3 to 2 through the cancellation
  // itself and not because a grant came round.
  EXPECT_TRUE(eventually([&] { return m.waiting() == 2; }));
  auto cancelled = join_blocking(std::move(tasks[1]));
  ASSERT_FALSE(cancelled.has_value());
  EXPECT_TRUE(cancelled.error().is_cancelled());
  // Tasks 0 and 2 are still suspended in lock() with their own counters alive, so the single drop
  // can only come from the cancelled task's frame.
  EXPECT_EQ(dropped.load(), 1);

  held->unlock();
  EXPECT_TRUE(join_blocking(std::move(tasks[0])).has_value());
  EXPECT_TRUE(join_blocking(std::move(tasks[2])).has_value());
  // Reading the vector without order_mu is fine at this point, because the two tasks that write to
  // it have been joined.
  EXPECT_EQ(order, (std::vector<int>{0, 2}));
}

TEST(AsyncSemaphore, ALateArrivalNeverJumpsTheQueue) {
  AsyncSemaphore sem(1);
  auto first = sem.try_acquire();
  ASSERT_TRUE(first);
  // The permit is a temporary that lives until the end of the co_return expression, so the task
  // reports the count and then gives the permits back.
  auto big = spawn([sem]() -> Task<std::size_t> { co_return (co_await sem.acquire(2)).count(); });
  // The request for two must be at the head before the smaller one is spawned, or the order under
  // test would be left to chance.
  ASSERT_TRUE(eventually([&] { return sem.waiting() == 1; }));
  auto small = spawn([sem]() -> Task<std::size_t> { co_return (co_await sem.acquire(1)).count(); });
  ASSERT_TRUE(eventually([&] { return sem.waiting() == 2; }));

  first->release();
  // One permit is free, but the head wants two: neither the queued small
  // request nor a newcomer may take it.
  EXPECT_EQ(sem.available(), 1u);
  EXPECT_EQ(sem.waiting(), 2u);
  // An immediate attempt must fail although one permit is free, since taking it would overtake the
  // waiters and could starve the request for two.
  EXPECT_FALSE(sem.try_acquire(1));

  // Cancelling the head lets the one behind it through.
  big.cancel();
  auto big_r = join_blocking(std::move(big));
  ASSERT_FALSE(big_r.has_value());
  EXPECT_TRUE(big_r.error().is_cancelled());
  auto small_r = join_blocking(std::move(small));
  ASSERT_TRUE(small_r.has_value());
  EXPECT_EQ(*small_r, 1u);
  // The small task returned its permit when it finished, and the cancelled request took none, so
  // the count is back at the original 1.
  EXPECT_EQ(sem.available(), 1u);
}

TEST(AsyncMutex, GrantRacingCancelNeverLosesThePermit) {
  AsyncMutex m;
  int granted = 0;
  int cancelled = 0;
  for (int i = 0; i < 200; ++i) {
    // The lock has to be free at the start of each round. If the previous round's race had lost
    // the grant, this try_lock would fail and name the iteration.
    auto held = m.try_lock();
    ASSERT_TRUE(held) << "iteration " << i;
    auto waiter = spawn([m]() -> Task<void> { auto g = co_await m.lock(); });
    ASSERT_TRUE(eventually([&] { return m.waiting() == 1; }));
    // Each order reaches a different window: cancelled while queued,
    // cancelled between grant and resumption, or granted before the cancel.
    if (i % 3 == 0) {
      held->unlock();
      waiter.cancel();
    } else if (i % 3 == 1) {
      waiter.cancel();
      held->unlock();
    } else {
      std::thread canceller([&] { waiter.cancel(); });
      held->unlock();
      // The thread calls cancel() on the handle by reference, so it must finish before the handle
      // is moved into join_blocking below.
      canceller.join();
    }
    auto r = join_blocking(std::move(waiter));
    // Either outcome is acceptable, since the race may go both ways. What must hold is that the
    // task ends and the queue is empty afterwards.
    if (r.has_value())
      ++granted;
    else
      ++cancelled;
    EXPECT_EQ(m.waiting(), 0u);
  }
  EXPECT_TRUE(m.try_lock());
  EXPECT_EQ(granted + cancelled, 200);
}

TEST(AsyncSemaphore, ReleasesRacingCancellationsReturnEveryPermit) {
  constexpr int kWaiters = 12;
  for (int round = 0; round < 30; ++round) {
    // Starting with no permits makes all twelve tasks queue, so each permit added later is handed
    // out while the cancellations are running.
    AsyncSemaphore sem(0);
    std::vector<JoinHandle<void>> waiters;
    for (int i = 0; i < kWaiters; ++i)
      waiters.push_back(spawn([sem]() -> Task<void> {
        auto p = co_await sem.acquire();
        // Holding the permit across a suspension lets a cancellation also arrive after the grant,
        // when the permit must come back through the guard's destruction.
        co_await yield_now();
      }));
    ASSERT_TRUE(eventually([&] { return sem.waiting() == kWaiters; }));
    std::thread canceller([&] {
      // Cancels the six even-numbered waiters, 0 to 10, while the test thread adds twelve permits,
      // enough for every waiter whether or not it is cancelled.
      for (int i = 0; i < kWaiters; i += 2) waiters[i].cancel();
    });
    for (int i = 0; i < kWaiters; ++i) sem.add_permits(1);
    canceller.join();
    for (auto& w : waiters) (void)join_blocking(std::move(w));
    EXPECT_EQ(sem.waiting(), 0u);
    // Finished tasks return what they took and cancelled ones must not keep any, so all twelve
    // permits are available whichever way the race went.
    ASSERT_EQ(sem.available(), static_cast<std::size_t>(kWaiters)) << "round " << round;
  }
}

// ---------------------------------------------------------------------------
// Read-write lock

struct TryCase {
  // Names the mode taken before the probes. The three flags that follow say whether an immediate
  // read, upgradable read and write should then succeed.
  const char* held;
  bool read;
  bool upgradable;
  bool write;
};

TEST(AsyncRwLock, TryLocksRespectTheModesHeld) {
  const TryCase cases[] = {
      {"nothing", true, true, true},
      {"read", true, true, false},
      {"upgradable", true, false, false},
      {"write", false, false, false},
  };
  for (const auto& c : cases) {
    AsyncRwLock<int> lock(0);
    // The guards are declared outside the ifs so that the chosen hold lasts through all three
    // probes. At most one of them is filled per row.
    std::optional<ReadGuard<int>> r;
    std::optional<UpgradableGuard<int>> u;
    std::optional<WriteGuard<int>> w;
    std::string held = c.held;
    if (held == "read") r = lock.try_read();
    if (held == "upgradable") u = lock.try_upgradable_read();
    if (held == "write") w = lock.try_write();
    // Each probe's guard is a temporary released at the end of its statement, so a successful
    // probe does not disturb the next. In the "nothing" row all three succeed one after another.
    EXPECT_EQ(lock.try_read().has_value(), c.read) << c.held;
    EXPECT_EQ(lock.try_upgradable_read().has_value(), c.upgradable) << c.held;
    EXPECT_EQ(lock.try_write().has_value(), c.write) << c.held;
  }
}

TEST(AsyncRwLock, UpgradeWaitsForReadersAndHoldsBackNewOnes) {
  AsyncRwLock<int> lock(1);
  auto reader = lock.try_read();
  auto up = lock.try_upgradable_read();
  ASSERT_TRUE(reader && up);
  // The guard moves into the task because upgrade() is called on an rvalue and uses it up. The
  // lambda is mutable since a const capture could not be moved from.
  auto upgrader = spawn([up = std::move(*up)]() mutable -> Task<int> {
    auto w = co_await std::move(up).upgrade();
    *w = 2;
    auto back = std::move(w).downgrade();
    co_return *back;
  });
  ASSERT_TRUE(eventually([&] { return lock.upgrade_pending(); }));
  EXPECT_FALSE(lock.try_read()) << "a new reader must wait behind the pending upgrade";
  auto late_reader = spawn([lock]() -> Task<int> { co_return *co_await lock.read(); });
  ASSERT_TRUE(eventually([&] { return lock.waiting() == 1; }));
  // The first reader still holds the lock, so the upgrade cannot have completed yet. Releasing
  // that reader is what lets it proceed.
  EXPECT_FALSE(upgrader.is_finished());

  reader->unlock();
  auto up_r = join_blocking(std::move(upgrader));
  ASSERT_TRUE(up_r.has_value());
  EXPECT_EQ(*up_r, 2);
  auto late_r = join_blocking(std::move(late_reader));
  ASSERT_TRUE(late_r.has_value());
  EXPECT_EQ(*late_r, 2);  // it got in only after the write
}

// A second upgradable request waits for the holder, which readers do not
// hinder: readers already queued behind it and readers arriving go on. A
// queued write still holds back everything behind it.
TEST(AsyncRwLock, AWaitingUpgradableRequestHoldsBackNoReaderButAWriteDoes) {
  AsyncRwLock<int> lock(1);
  auto up = lock.try_upgradable_read();
  ASSERT_TRUE(up);
  auto second = spawn([lock]() -> Task<int> { co_return *co_await lock.upgradable_read(); });
  ASSERT_TRUE(eventually([&] { return lock.waiting() == 1; }));
  EXPECT_TRUE(lock.try_read().has_value() == false) << "the immediate form waits for an empty queue";
  // Unlike the immediate try_read above, the awaited read may pass the queued upgradable request,
  // so it finishes while that request is still waiting.
  auto reader = spawn([lock]() -> Task<int> { co_return *co_await lock.read(); });
  ASSERT_TRUE(eventually([&] { return reader.is_finished(); })) << "a reader waits behind the upgradable request";
  auto joined = join_blocking(std::move(reader));
  ASSERT_TRUE(joined.has_value());
  EXPECT_EQ(*joined, 1);
  EXPECT_FALSE(second.is_finished());

  auto writer = spawn([lock]() -> Task<int> {
    auto w = co_await lock.write();
    *w = 2;
    co_return 2;
  });
  ASSERT_TRUE(eventually([&] { return lock.waiting() == 2; }));
  auto late_reader = spawn([lock]() -> Task<int> { co_return *co_await lock.read(); });
  // The queue is now the second upgradable request, the writer and the late reader. Waiting for
  // each count in turn fixes that order, so a final value of 2 shows that the reader did not pass
  // the writer.
  ASSERT_TRUE(eventually([&] { return lock.waiting() == 3; }));
  up->unlock();
  auto second_r = join_blocking(std::move(second));
  ASSERT_TRUE(second_r.has_value());
  auto writer_r = join_blocking(std::move(writer));
  ASSERT_TRUE(writer_r.has_value());
  auto late_r = join_blocking(std::move(late_reader));
  ASSERT_TRUE(late_r.has_value());
  EXPECT_EQ(*late_r, 2);  // behind the write
}

TEST(AsyncRwLock, DowngradeLetsNoWriterInBetween) {
  AsyncRwLock<int> lock(0);
  auto w = lock.try_write();
  ASSERT_TRUE(w);
  **w = 1;
  auto writer = spawn([lock]() -> Task<void> {
    auto g = co_await lock.write();
    *g = 100;
  });
  ASSERT_TRUE(eventually([&] { return lock.waiting() == 1; }));
  auto reader = spawn([lock]() -> Task<int> { co_return *co_await lock.read(); });
  // Both the writer and the reader behind it must be queued before the downgrade, otherwise there
  // would be no one to slip in between.
  ASSERT_TRUE(eventually([&] { return lock.waiting() == 2; }));

  auto u = std::move(*w).downgrade();
  // The queued writer was not granted, and no one else can write now.
  EXPECT_EQ(lock.waiting(), 2u);
  EXPECT_FALSE(lock.try_write());
  // Still 1 and not 100, so the value has not changed between the write hold and the downgraded
  // one.
  EXPECT_EQ(*u, 1);

  u.unlock();
  ASSERT_TRUE(join_blocking(std::move(writer)).has_value());
  auto seen = join_blocking(std::move(reader));
  ASSERT_TRUE(seen.has_value());
  EXPECT_EQ(*seen, 100);  // FIFO: the reader queued behind the writer
}

TEST(AsyncRwLock, UpgradeRacingCancelLeavesTheLockFree) {
  AsyncRwLock<void> lock;
  for (int i = 0; i < 200; ++i) {
    // The extra reader forces the upgrade to wait, which gives the cancellation something to race
    // with. Both holds also need a lock left clean by the previous iteration.
    auto reader = lock.try_read();
    auto up = lock.try_upgradable_read();
    ASSERT_TRUE(reader && up) << "iteration " << i;
    auto upgrader = spawn([up = std::move(*up)]() mutable -> Task<void> { auto w = co_await std::move(up).upgrade(); });
    ASSERT_TRUE(eventually([&] { return lock.upgrade_pending(); }));
    if (i % 3 == 0) {
      reader->unlock();
      upgrader.cancel();
    } else if (i % 3 == 1) {
      upgrader.cancel();
      reader->unlock();
    } else {
      std::thread canceller([&] { upgrader.cancel(); });
      reader->unlock();
      canceller.join();
    }
    (void)join_blocking(std::move(upgrader));
    EXPECT_FALSE(lock.upgrade_pending());
    // A write needs the lock to itself, so its success shows that neither the reader, the
    // upgradable hold nor a half-granted upgrade was left behind. The temporary guard frees the
    // lock for the next round.
    EXPECT_TRUE(lock.try_write()) << "iteration " << i;
  }
}

TEST(AsyncRwLock, GuardsKeepTheLockAndValueAlive) {
  std::optional<WriteGuard<std::string>> w;
  {
    AsyncRwLock<std::string> lock("before");
    // The lock object dies at the closing brace while its write guard lives on, so the accesses
    // below work only if the guard shares ownership of the state and the string.
    w = lock.try_write();
  }
  ASSERT_TRUE(w);
  **w = "after";
  EXPECT_EQ(**w, "after");
  w->unlock();
}

// ---------------------------------------------------------------------------
// Guards move ownership: only the last owner releases.

template <class G>
void check_guard_moves(std::optional<G> g, const std::function<bool()>& is_free) {
  // A fatal assertion returns from this helper only, so the calling test still goes on to its next
  // guard type.
  ASSERT_TRUE(g);
  EXPECT_FALSE(is_free());
  G moved(std::move(*g));
  // Destroys the source of the move. Had the move left it owning the hold, the primitive would be
  // free now and the next check would fail.
  g.reset();  // the moved-from guard releases nothing
  EXPECT_FALSE(is_free());
  // A default-constructed guard holds nothing, so the following move assignment is tested on an
  // empty target first and on a holding one at the end.
  G assigned;
  assigned = std::move(moved);
  { G gone = std::move(moved); }  // moved-from again: still nothing
  EXPECT_FALSE(is_free());
  assigned = G();  // assigning over a held guard releases it
  EXPECT_TRUE(is_free());
}

TEST(Guards, MovingTransfersTheHoldAndOnlyTheLastOwnerReleases) {
  {
    // The helper's failures all point at the same lines, so the trace tells which guard type was
    // being checked.
    SCOPED_TRACE("mutex");
    AsyncMutex m;
    check_guard_moves(m.try_lock(), [&] { return !m.is_locked(); });
  }
  {
    SCOPED_TRACE("semaphore permit");
    AsyncSemaphore s(3);
    // Two of three permits are taken, which leaves 1 available. Only a full return to 3 counts as
    // free, so a partial release would be noticed.
    check_guard_moves(s.try_acquire(2), [&] { return s.available() == 3; });
  }
  AsyncRwLock<int> l(0);
  // A write attempt is refused by a hold of any mode, so one probe serves all three guards. Its
  // own guard is dropped before the lambda returns and does not occupy the lock.
  auto free = [&] { return l.try_write().has_value(); };
  {
    SCOPED_TRACE("read");
    check_guard_moves(l.try_read(), free);
  }
  {
    SCOPED_TRACE("upgradable");
    check_guard_moves(l.try_upgradable_read(), free);
  }
  {
    SCOPED_TRACE("write");
    check_guard_moves(l.try_write(), free);
  }
}

// ---------------------------------------------------------------------------
// Notify

TEST(Notify, AWaiterRegisteredBeforeTheCheckNeverMissesTheWake) {
  Notify notify;
  // Registration happens here, not when wait() is awaited. That is why a notification sent in
  // between still reaches this waiter.
  auto waiter = notify.waiter();
  notify.notify_all();  // between the check and the wait
  auto r = run(std::move(waiter).wait());
  EXPECT_TRUE(r.has_value());
}

TEST(Notify, WakesEveryCurrentWaiterButNotLaterOnes) {
  Notify notify;
  std::vector<JoinHandle<void>> waiting;
  for (int i = 0; i < 3; ++i) waiting.push_back(spawn(notify.notified()));
  // A spawned task registers only once it runs, so notifying before all three are counted could
  // miss one and leave its join waiting.
  ASSERT_TRUE(eventually([&] { return notify.waiting() == 3; }));
  notify.notify_all();
  for (auto& w : waiting) EXPECT_TRUE(join_blocking(std::move(w)).has_value());

  auto later = spawn(notify.notified());
  ASSERT_TRUE(eventually([&] { return notify.waiting() == 1; }));
  // The earlier notify_all must leave nothing behind for newcomers, so cancelling is how this
  // waiter ends. A cancelled result shows it had not been woken before.
  later.cancel();
  auto r = join_blocking(std::move(later));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is_cancelled());
}

// ---------------------------------------------------------------------------
// Cancelling a task blocked on each primitive

struct Blocked {
  // The closures capture handles and shared pointers by value, so the primitive and its blocker
  // outlive the make() call that created them.
  std::function<Task<void>()> wait;  // blocks until the task is cancelled
  std::function<bool()> queued;      // the wait is registered
  std::function<bool()> recovered;   // the primitive works normally afterwards
  std::shared_ptr<void> keep;        // whatever keeps it blocked
};

struct BlockedCase {
  const char* name;
  std::function<Blocked()> make;
};

// Taking the lock task by value moves it into this coroutine's frame, so the pending request lives
// and dies with the task that is blocked on it.
Task<void> hold(Task<MutexGuard> lock) { auto g = co_await std::move(lock); }

std::vector<BlockedCase> blocked_cases() {
  return {
      {"mutex lock",
       [] {
         AsyncMutex m;
         // The mutex is new, so the attempt succeeds and the optional can be dereferenced
         // directly. Sharing the guard lets recovered release the same hold that keep retains.
         auto g = std::make_shared<MutexGuard>(*m.try_lock());
         return Blocked{[m] { return hold(m.lock()); }, [m] { return m.waiting() == 1; },
                        [m, g] {
                          // Frees the lock first, then tries to take it. A cancelled waiter still
                          // in the queue would stand in the way of the immediate attempt.
                          g->unlock();
                          return m.try_lock().has_value();
                        },
                        g};
       }},
      {"semaphore acquire",
       [] {
         AsyncSemaphore s(0);
         return Blocked{[s]() -> Task<void> { auto p = co_await s.acquire(); }, [s] { return s.waiting() == 1; },
                        [s] {
                          // With the cancelled request gone, the new permit must remain available
                          // for the immediate acquire instead of going to a dead waiter.
                          s.add_permits(1);
                          return s.try_acquire().has_value();
                        },
                        nullptr};
       }},
      {"rwlock write behind a reader",
       [] {
         AsyncRwLock<void> l;
         auto r = std::make_shared<ReadGuard<void>>(*l.try_read());
         return Blocked{[l]() -> Task<void> { auto w = co_await l.write(); }, [l] { return l.waiting() == 1; },
                        [l, r] {
                          r->unlock();
                          return l.try_write().has_value();
                        },
                        r};
       }},
      {"rwlock read behind a writer",
       [] {
         AsyncRwLock<void> l;
         auto w = std::make_shared<WriteGuard<void>>(*l.try_write());
         return Blocked{[l]() -> Task<void> { auto r = co_await l.read(); }, [l] { return l.waiting() == 1; },
                        [l, w] {
                          w->unlock();
                          return l.try_write().has_value();
                        },
                        w};
       }},
      {"rwlock upgrade behind a reader",
       [] {
         AsyncRwLock<void> l;
         auto r = std::make_shared<ReadGuard<void>>(*l.try_read());
         // The upgrade has to move the guard out, but the closure is copied and called as const.
         // Going through a shared pointer to the optional makes that move possible.
         auto u = std::make_shared<std::optional<UpgradableGuard<void>>>(l.try_upgradable_read());
         return Blocked{[u]() -> Task<void> { auto w = co_await std::move(**u).upgrade(); },
                        [l] { return l.upgrade_pending(); },
                        [l, r] {
                          // The upgradable read went with the cancelled task.
                          if (!l.try_upgradable_read()) return false;
                          // The upgradable probe comes first, while the reader still holds,
                          // because the two modes can coexist. Only after the reader is released
                          // can the write succeed.
                          r->unlock();
                          return l.try_write().has_value();
                        },
                        r};
       }},
      {"notify",
       [] {
         Notify n;
         return Blocked{[n] { return n.notified(); }, [n] { return n.waiting() == 1; },
                        [n] { return n.waiting() == 0; }, nullptr};
       }},
      {"oneshot recv",
       [] {
         auto [tx, rx] = Oneshot<int>::create();
         auto sender = std::make_shared<OneshotSender<int>>(std::move(tx));
         auto receiver = std::make_shared<std::optional<OneshotReceiver<int>>>(std::move(rx));
         // Calling recv() on an rvalue gives the receiver up to the cancelled task, which is why
         // the later send is expected to fail.
         return Blocked{[receiver]() -> Task<void> { (void)co_await std::move(**receiver).recv(); },
                        [] { return true; },
                        [sender] { return !std::move(*sender).send(1).has_value(); },  // receiver gone
                        sender};
       }},
      {"broadcast recv",
       [] {
         auto [tx, rx] = BroadcastChannel<int>::create(4);
         auto sender = std::make_shared<BroadcastSender<int>>(std::move(tx));
         auto receiver = std::make_shared<BroadcastReceiver<int>>(std::move(rx));
         // The receiver is only borrowed here and stays usable, so recovered can send a value
         // after the cancellation and expect that same receiver to deliver it.
         return Blocked{[receiver]() -> Task<void> { (void)co_await receiver->recv(); }, [] { return true; },
                        [sender, receiver] {
                          (void)sender->send(9);
                          auto got = receiver->try_recv();  // the cancelled recv consumed nothing
                          return got && got->has_value() && **got == 9;
                        },
                        sender};
       }},
  };
}

TEST(Cancellation, ABlockedTaskLeavesEveryPrimitiveConsistent) {
  for (const auto& c : blocked_cases()) {
    SCOPED_TRACE(c.name);
    // Built afresh for each case and kept in scope until the recovery check, so the blocker cannot
    // vanish while the task is waiting.
    Blocked b = c.make();
    std::atomic<int> dropped{0};
    auto task = spawn([&dropped, wait = b.wait]() -> Task<void> {
      DropCounter d(dropped);
      co_await wait();
    });
    ASSERT_TRUE(eventually(b.queued));
    task.cancel();
    auto r = join_blocking(std::move(task));
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().is_cancelled());
    EXPECT_EQ(dropped.load(), 1);
    // Runs after the join, when the cancelled task has ended, so it tests what the task left
    // behind and not a cancellation still in progress.
    EXPECT_TRUE(b.recovered());
  }
}

}  // namespace
}  // namespace nolu::platform
