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
  auto receiver = spawn([](OneshotReceiver<std::string> rx) -> Task<Result<std::string, Closed>> {
    co_return co_await std::move(rx).recv();
  }(std::move(rx)));
  ASSERT_TRUE(std::move(tx).send("hello").has_value());
  auto r = join_blocking(std::move(receiver));
  ASSERT_TRUE(r.has_value());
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
  EXPECT_EQ(rx.try_recv(), (Result<int, Error>(make_unexpected(Error::Closed))));
}

TEST(Broadcast, ALaggingReceiverLearnsHowManyItemsItMissed) {
  auto [tx, rx] = BroadcastChannel<int>::create(4);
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
  EXPECT_EQ(*seen, (std::vector<std::string>{"lagged 7", "7", "8", "9", "10", "closed"}));
  auto seen_late = run(drain(late));
  ASSERT_TRUE(seen_late.has_value());
  EXPECT_EQ(*seen_late, (std::vector<std::string>{"10", "closed"}));
}

TEST(Broadcast, EveryWaitingReceiverGetsEachItem) {
  auto [tx, rx] = BroadcastChannel<std::string>::create(8);
  std::vector<JoinHandle<std::string>> receivers;
  for (int i = 0; i < 3; ++i)
    receivers.push_back(spawn([](BroadcastReceiver<std::string> rx) -> Task<std::string> {
      auto r = co_await rx.recv();
      co_return r ? *r : std::string("error");
    }(tx.subscribe())));
  EXPECT_EQ(tx.send("event"), 4u);
  for (auto& r : receivers) {
    auto got = join_blocking(std::move(r));
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, "event");
  }
}

}  // namespace
}  // namespace nolu::platform
