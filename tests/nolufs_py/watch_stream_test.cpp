// The subscription a Python watcher reads: order, lag absorbed, the end of
// the channel, and close waking a pending reader without waiting for an
// event.
#include "watcher/watch_stream.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "nolu/platform/runtime.hpp"

namespace nolu::py {
namespace {

using namespace std::chrono_literals;
using core::WatchEvent;
using platform::block_on;
using platform::Task;

// The number goes into the path, so events made from different numbers never compare equal; the
// flag just alternates with parity.
WatchEvent watch_event_n(int n) { return WatchEvent{"/acme/widgets/f" + std::to_string(n), n % 2 == 0}; }

// Waits (bounded) until `ready` holds.
template <class F>
void wait_until_watch(F ready) {
  for (int i = 0; i < 2000 && !ready(); ++i) std::this_thread::sleep_for(1ms);
  // The predicate is asked once more after up to 2000 one-millisecond sleeps. A failed ASSERT
  // returns only from this helper, so the calling test carries on after it.
  ASSERT_TRUE(ready());
}

TEST(WatchStream, YieldsEventsInOrderAndNothingPublishedBeforeIt) {
  auto [tx, first] = platform::BroadcastChannel<WatchEvent>::create(1024);
  tx.send(watch_event_n(0));
  // Subscribing between the sends is the point: event 0 went out while only `first` was listening,
  // so the stream starts at event 1.
  WatchStream stream(core::NoluVfsWatcher{tx.subscribe()});
  tx.send(watch_event_n(1));
  tx.send(watch_event_n(2));
  EXPECT_EQ(block_on(stream.next()), watch_event_n(1));
  EXPECT_EQ(block_on(stream.next()), watch_event_n(2));
}

TEST(WatchStream, AReaderFarBehindGetsTheOldestEventStillHeld) {
  auto [tx, first] = platform::BroadcastChannel<WatchEvent>::create(1024);
  WatchStream stream(core::NoluVfsWatcher{tx.subscribe()});
  // 1030 events into 1024 places push out the oldest six, 0 to 5. The reader gets event 6 straight
  // away, with no sign of the gap.
  for (int i = 0; i < 1030; ++i) tx.send(watch_event_n(i));
  EXPECT_EQ(block_on(stream.next()), watch_event_n(6));
  EXPECT_EQ(block_on(stream.next()), watch_event_n(7));
}

TEST(WatchStream, TheEndOfTheChannelYieldsNothingAfterWhatIsBuffered) {
  auto channel = platform::BroadcastChannel<WatchEvent>::create(1024);
  // The sender sits behind a pointer so that `reset` can destroy it in mid-test, which ends the
  // channel while event 1 is still unread.
  auto tx = std::make_unique<platform::BroadcastSender<WatchEvent>>(std::move(channel.first));
  WatchStream stream(core::NoluVfsWatcher{tx->subscribe()});
  tx->send(watch_event_n(1));
  tx.reset();
  EXPECT_EQ(block_on(stream.next()), watch_event_n(1));
  EXPECT_EQ(block_on(stream.next()), std::nullopt);
}

TEST(WatchStream, CloseWakesAPendingReaderAndLaterReadsYieldNothing) {
  auto [tx, first] = platform::BroadcastChannel<WatchEvent>::create(1024);
  WatchStream stream(core::NoluVfsWatcher{tx.subscribe()});
  auto pending = platform::spawn(stream.next());
  // A second reader queues behind the first.
  auto queued = platform::spawn(stream.next());
  wait_until_watch([&] { return !pending.is_finished(); });
  // Gives both readers time to reach their wait. Nothing has been sent, so a finished task here
  // would mean `next` returned without an event.
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(pending.is_finished());
  block_on(stream.close());
  auto got = block_on(pending.join());
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, std::nullopt);
  auto got_queued = block_on(queued.join());
  ASSERT_TRUE(got_queued);
  EXPECT_EQ(*got_queued, std::nullopt);
  // Events keep arriving into the subscription, unread.
  tx.send(watch_event_n(3));
  // Event 3 reached the subscription, yet a closed stream yields nothing instead of handing it
  // out.
  EXPECT_EQ(block_on(stream.next()), std::nullopt);
  block_on(stream.close());
}

TEST(WatchStream, ACancelledReaderTakesNoEvent) {
  auto [tx, first] = platform::BroadcastChannel<WatchEvent>::create(1024);
  WatchStream stream(core::NoluVfsWatcher{tx.subscribe()});
  auto pending = platform::spawn(stream.next());
  std::this_thread::sleep_for(20ms);
  pending.cancel();
  // Joining before the send makes sure the cancelled reader is gone, so event 4 can go only to the
  // next reader.
  auto got = block_on(pending.join());
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().is_cancelled()) << got.error().to_string();
  tx.send(watch_event_n(4));
  EXPECT_EQ(block_on(stream.next()), watch_event_n(4));
}

}  // namespace
}  // namespace nolu::py
