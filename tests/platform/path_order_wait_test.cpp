// Places in a path order waited for by tasks on the runtime's workers (also
// under ThreadSanitizer): places are entered on one thread in order, their
// tasks run in parallel, add claims once running, and some are cancelled
// while they wait. No two tasks run with conflicting claims (but changers
// meeting through later claims, which the order lets run together), and
// every task ends.
#include "nolu/platform/path_order_wait.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "async_test_util.hpp"
#include "nolu/platform/runtime.hpp"

namespace nolu::platform {
namespace {

using testing::join_blocking;

bool writes(const std::vector<PathClaim>& claims) {
  return std::any_of(claims.begin(), claims.end(),
                     [](const PathClaim& c) { return c.access == PathAccess::change || c.access == PathAccess::modify; });
}

// The claims of the tasks running now, and the pairs that should not be.
class Running {
 public:
  void enter(int id, std::vector<PathClaim> claims, bool late) {
    const std::lock_guard held(mu_);
    for (const Task_& other : now_) {
      const bool both_changers_late = writes(claims) && writes(other.claims) && (late || other.late);
      for (const PathClaim& a : claims) {
        for (const PathClaim& b : other.claims) {
          if (path_claims_conflict(a, b) && !both_changers_late) ++wrong_;
        }
      }
    }
    now_.push_back(Task_{id, std::move(claims), late});
  }
  void leave(int id) {
    const std::lock_guard held(mu_);
    std::erase_if(now_, [&](const Task_& t) { return t.id == id; });
  }
  int wrong() const {
    const std::lock_guard held(mu_);
    return wrong_;
  }

 private:
  struct Task_ {
    int id;
    std::vector<PathClaim> claims;
    bool late;
  };
  mutable std::mutex mu_;
  std::vector<Task_> now_;
  int wrong_ = 0;
};

TEST(PathOrderWait, TasksKeepTheOrderAddClaimsAndAllEnd) {
  const std::vector<std::string> paths = {"/", "/a", "/a/x", "/a/y", "/b", "/b/x"};
  const PathAccess reads[] = {PathAccess::read, PathAccess::list, PathAccess::read_tree};
  const PathAccess changes[] = {PathAccess::change, PathAccess::modify};
  PathOrder order;
  Running running;
  std::mt19937 rng(78);
  std::vector<JoinHandle<void>> tasks;
  for (int id = 0; id < 400; ++id) {
    const bool changer = rng() % 3 == 0;
    std::vector<PathClaim> claims;
    for (std::size_t n = 1 + rng() % 2; n > 0; --n) {
      claims.push_back({paths[rng() % paths.size()], changer ? changes[rng() % 2] : reads[rng() % 3]});
    }
    std::optional<PathClaim> later;
    if (rng() % 2 == 0) later = PathClaim{paths[rng() % paths.size()], changer ? changes[rng() % 2] : reads[rng() % 3]};
    PathOrder::Place place = order.enter(claims);
    tasks.push_back(spawn([&running, id, later, place = std::move(place)]() mutable -> Task<void> {
      co_await wait_until_ready(place);
      bool added = false;
      // Off the list however the task ends (cancelled at the yield too).
      struct Leave {
        Running& running;
        int id;
        ~Leave() { running.leave(id); }
      };
      while (true) {
        {
          running.enter(id, place.claims(), added && writes(place.claims()));
          const Leave leave{running, id};
          co_await yield_now();
        }
        if (!later || added) break;
        added = true;
        if (place.add(*later) != PathOrder::Added::kept) co_await wait_until_ready(place);
      }
      place.release();
    }));
    // Some are given up while they wait (or before they first run).
    if (id % 9 == 4) tasks.back().cancel();
  }
  for (auto& task : tasks) static_cast<void>(join_blocking(std::move(task)));
  EXPECT_EQ(running.wrong(), 0);
  EXPECT_EQ(order.live(), 0u);
}

}  // namespace
}  // namespace nolu::platform
