/*
 * Exercises the two channel types, one that carries a single value and one that sends each item to
 * every subscriber. Receivers run either as tasks on the runtime, joined from the test thread, or
 * directly through `try_recv`. Senders and receivers are dropped by moving them into a local of a
 * one-line block, which is how the tests close one side at a chosen moment. The broadcast tests
 * turn every result into text, so that values, lag counts and the close can be compared as one
 * list in order.
 */
#include "nolu/platform/channel.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "async_test_util.hpp"
#include "nolu/platform/runtime.hpp"

namespace nolu::platform {
namespace {

using testing::join_blocking;
using testing::run;

TEST(Oneshot, DeliversTheValueToAWaitingReceiver) {
  auto [tx, rx] = Oneshot<std::string>::create();
  // The receiver is a parameter, not a capture: parameters are moved into the coroutine frame,
  // while the lambda object is a temporary that is gone before the task ends.
  auto receiver = spawn([](OneshotReceiver<std::string> rx) -> Task<Result<std::string, Closed>> {
    co_return co_await std::move(rx).recv();
  }(std::move(rx)));
  ASSERT_TRUE(std::move(tx).send("hello").has_value());
  auto r = join_blocking(std::move(receiver));
  ASSERT_TRUE(r.has_value());
  // Two results are nested: the outer one says whether the task finished, the inner one what the
  // channel delivered.
  EXPECT_EQ(*r, (Result<std::string, Closed>("hello")));
}

TEST(Oneshot, DroppingTheSenderUnsentClosesTheReceiver) {
  auto [tx, rx] = Oneshot<int>::create();
  auto receiver = spawn([](OneshotReceiver<int> rx) -> Task<Result<int, Closed>> {
    co_return co_await std::move(rx).recv();
  }(std::move(rx)));
  { auto dropped = std::move(tx); }
  auto r = join_blocking(std::move(receiver));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, (Result<int, Closed>(make_unexpected(Closed{}))));
}

TEST(Oneshot, SendingToADroppedReceiverGivesTheValueBack) {
  auto [tx, rx] = Oneshot<std::string>::create();
  EXPECT_FALSE(tx.is_closed());
  { auto dropped = std::move(rx); }
  EXPECT_TRUE(tx.is_closed());
  // A failed send carries the value back as its error, so the caller does not lose what it moved
  // in.
  auto r = std::move(tx).send("kept");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "kept");
}

TEST(Oneshot, TryRecvReportsEmptyThenValueThenClosed) {
  using Error = OneshotReceiver<int>::TryRecvError;
  auto [tx, rx] = Oneshot<int>::create();
  EXPECT_EQ(rx.try_recv(), (Result<int, Error>(make_unexpected(Error::Empty))));
  ASSERT_TRUE(std::move(tx).send(3).has_value());
  EXPECT_EQ(rx.try_recv(), (Result<int, Error>(3)));
  // Once the value has been taken the channel reports Closed, not Empty, so a poller knows that
  // nothing more will come.
  EXPECT_EQ(rx.try_recv(), (Result<int, Error>(make_unexpected(Error::Closed))));
}

TEST(Broadcast, ALaggingReceiverLearnsHowManyItemsItMissed) {
  auto [tx, rx] = BroadcastChannel<int>::create(4);
  // `send` returns the number of receivers subscribed at that moment: one here, two once `late`
  // has joined.
  for (int i = 0; i < 10; ++i) EXPECT_EQ(tx.send(i), 1u);
  auto late = tx.subscribe();  // sees only what is sent from now on
  EXPECT_EQ(tx.send(10), 2u);
  { auto gone = std::move(tx); }

  auto drain = [](BroadcastReceiver<int>& rx) -> Task<std::vector<std::string>> {
    std::vector<std::string> seen;
    for (;;) {
      auto r = co_await rx.recv();
      if (r) {
        seen.push_back(std::to_string(*r));
      } else if (auto* lag = std::get_if<Lagged>(&r.error())) {
        seen.push_back("lagged " + std::to_string(lag->skipped));
      } else {
        seen.push_back("closed");
        co_return seen;
      }
    }
  };
  auto seen = run(drain(rx));
  ASSERT_TRUE(seen.has_value());
  // Eleven items, 0 to 10, went into four places, so 7 to 10 remain and 0 to 6 are the seven
  // missed. The lag is reported once, before the oldest item still held.
  EXPECT_EQ(*seen, (std::vector<std::string>{"lagged 7", "7", "8", "9", "10", "closed"}));
  auto seen_late = run(drain(late));
  ASSERT_TRUE(seen_late.has_value());
  EXPECT_EQ(*seen_late, (std::vector<std::string>{"10", "closed"}));
}

struct LagCase {
  std::size_t capacity;
  int sent_before;      // items 0.. sent before the receiver reads
  int read_between;     // results taken in between
  int sent_after;       // further items, then the sender is dropped
  std::vector<std::string> expected;  // every result, drained to the end
};

// Any error that is not a lag is written as "closed".
std::string describe(const Result<int, BroadcastError>& r) {
  if (r) return std::to_string(*r);
  if (auto* lag = std::get_if<Lagged>(&r.error())) return "lagged " + std::to_string(lag->skipped);
  return "closed";
}

TEST(Broadcast, LagCountsAcrossRingWrapAround) {
  // In the case that lags twice, items 0 to 5 leave 2 to 5 in the ring, and the three results read
  // are the lag notice, 2 and 3. The reader then stands at 4. Sending 6 to 10 leaves 7 to 10, so
  // it has missed 4, 5 and 6, which is "lagged 3".
  const LagCase cases[] = {
      {4, 3, 0, 0, {"0", "1", "2", "closed"}},
      {3, 3, 0, 0, {"0", "1", "2", "closed"}},  // exactly full: nothing lost
      {3, 4, 0, 0, {"lagged 1", "1", "2", "3", "closed"}},
      {1, 3, 0, 0, {"lagged 2", "2", "closed"}},
      {4, 10, 0, 0, {"lagged 6", "6", "7", "8", "9", "closed"}},
      // Lags twice: the second count starts from where the reader stood.
      {4, 6, 3, 5, {"lagged 2", "2", "3", "lagged 3", "7", "8", "9", "10", "closed"}},
      // Read up to date, then exactly one lap of the ring: no lag.
      {5, 2, 2, 5, {"0", "1", "2", "3", "4", "5", "6", "closed"}},
      {2, 10007, 0, 0, {"lagged 10005", "10005", "10006", "closed"}},
      {5, 0, 0, 0, {"closed"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("capacity " + std::to_string(c.capacity) + ", sent " + std::to_string(c.sent_before) + "+" +
                 std::to_string(c.sent_after) + ", read between " + std::to_string(c.read_between));
    auto [tx, rx] = BroadcastChannel<int>::create(c.capacity);
    std::vector<std::string> seen;
    // Numbering runs on through both sending loops, so each item equals its position in the whole
    // sequence and the expected lists can be read as positions.
    int next = 0;
    for (; next < c.sent_before; ++next) tx.send(next);
    // A lag notice uses up one of these reads, just as an item does.
    for (int i = 0; i < c.read_between; ++i) {
      auto r = rx.try_recv();
      ASSERT_TRUE(r);
      seen.push_back(describe(*r));
    }
    for (int i = 0; i < c.sent_after; ++i, ++next) tx.send(next);
    { auto gone = std::move(tx); }
    for (;;) {
      // An empty outer result would mean that nothing is pending yet. With the sender gone there
      // must always be an answer, and the loop ends at "closed".
      auto r = rx.try_recv();
      ASSERT_TRUE(r) << "nothing pending on a closed channel";
      seen.push_back(describe(*r));
      if (seen.back() == "closed") break;
    }
    EXPECT_EQ(seen, c.expected);
  }
}

TEST(Broadcast, EveryWaitingReceiverGetsEachItem) {
  auto [tx, rx] = BroadcastChannel<std::string>::create(8);
  std::vector<JoinHandle<std::string>> receivers;
  // `subscribe` runs here on the test thread as the argument is built, so all three are subscribed
  // before the send, even if no task has started yet.
  for (int i = 0; i < 3; ++i)
    receivers.push_back(spawn([](BroadcastReceiver<std::string> rx) -> Task<std::string> {
      auto r = co_await rx.recv();
      co_return r ? *r : std::string("error");
    }(tx.subscribe())));
  // Four, because `rx` from `create` is still subscribed beside the three tasks.
  EXPECT_EQ(tx.send("event"), 4u);
  for (auto& r : receivers) {
    auto got = join_blocking(std::move(r));
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, "event");
  }
}

}  // namespace
}  // namespace nolu::platform
