// The order of calls by path from many tasks at once while links are
// learned and forgotten: calls placed and released, reads and changes of
// related paths, every task ends and the order drains. In-process
// (organisations whose clients never connect); also built under
// ThreadSanitizer (nolu_fs_race_test).
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "nolu/platform/runtime.hpp"
#include "nolu_fs/nolu_vfs.hpp"
#include "vfs_test_access.hpp"

namespace nolu::core {
namespace {

NoluConfig order_race_config() {
  NoluConfig config;
  config.api_base_url = "http://127.0.0.1:9";
  config.prefetch_enabled = false;
  config.orgs.push_back(OrgConfig{"acme", platform::SecretString("key"), {}, MountedRepos::all()});
  return config;
}

TEST(OrderRace, CallsPlacedFromManyTasksWhileLinksAreLearnedAndForgotten) {
  auto built = platform::block_on(NoluVfs::builder(order_race_config()).build());
  ASSERT_TRUE(built) << built.error().to_string();
  NoluVfs& vfs = *built;
  LinkMemo& links = NoluVfsTestAccess::links(vfs);

  constexpr int kRounds = 200;
  std::atomic<bool> running{true};
  std::vector<platform::JoinHandle<int>> callers;
  for (int c = 0; c < 4; ++c) {
    callers.push_back(platform::spawn([&vfs, c]() -> platform::Task<int> {
      int answered = 0;
      for (int i = 0; i < kRounds; ++i) {
        // Reads of the organisation and of names beside it (through the
        // links the memo holds now: into the organisation), and changes
        // the layer refuses or finds nothing for: each is placed, waits
        // its turn, and lets go. Nothing here asks the service.
        const std::string link = "/l" + std::to_string(i % 4);
        if ((i + c) % 3 == 0) {
          answered += (co_await vfs.stat("/acme")) ? 1 : 0;
        } else if ((i + c) % 3 == 1) {
          answered += (co_await vfs.exists(link + "/x")) ? 1 : 0;
        } else {
          answered += (co_await vfs.chmod("/acme", 0755)) ? 0 : 1;
        }
        auto made = vfs.rm(link, false, true);
        answered += (co_await std::move(made)) ? 1 : 0;
      }
      co_return answered;
    }));
  }
  std::thread learner([&] {
    for (int i = 0; running.load(); ++i) {
      const std::string link = "/l" + std::to_string(i % 4);
      links.learned(link, i % 2 == 0 ? "/acme" : "l" + std::to_string((i + 1) % 4));
      std::vector<std::string> leads;
      links.leads_to(link + "/x", true, leads);
      if (i % 5 == 0) links.forget_at_or_below("/l" + std::to_string((i + 2) % 4));
      if (i % 7 == 0) links.not_a_link(link);
    }
  });
  int answered = 0;
  for (auto& caller : callers) {
    auto joined = platform::block_on(caller.join());
    ASSERT_TRUE(joined);
    answered += *joined;
  }
  running.store(false);
  learner.join();
  EXPECT_EQ(answered, 4 * kRounds * 2);
  EXPECT_EQ(NoluVfsTestAccess::order(vfs).live(), 0u);
}

}  // namespace
}  // namespace nolu::core
