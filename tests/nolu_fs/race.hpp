#pragma once
// How long the tasks of a race test go on.
#include <atomic>
#include <chrono>
#include <functional>
#include <utility>

namespace nolu::core::test {

// Racing tasks go on for at least `least` (how much racing a round does on
// a quick machine), then until `done()` holds (what the round must have
// seen happen: so many advances of another writer, a write acknowledged to
// each writer), however long that takes on a busy machine, up to a bound
// against a hang. The clock never decides what a round achieves.
// Thread-safe, as is `done()`: every racing task asks going().
class Race {
 public:
  Race(std::chrono::milliseconds least, std::function<bool()> done)
      : until_(Clock::now() + least), give_up_(Clock::now() + kHang), done_(std::move(done)) {}

  [[nodiscard]] bool going() {
    if (over_.load()) return false;
    const Clock::time_point now = Clock::now();
    if (now < until_) return true;
    if (done_()) {
      reached_.store(true);
    } else if (now < give_up_) {
      return true;
    }
    over_.store(true);
    return false;
  }
  // Whether done() held when the race ended (false: the bound ended it).
  [[nodiscard]] bool reached() const { return reached_.load(); }

 private:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds kHang{120};

  Clock::time_point until_;
  Clock::time_point give_up_;
  std::function<bool()> done_;
  std::atomic<bool> over_{false};
  std::atomic<bool> reached_{false};
};

}  // namespace nolu::core::test
