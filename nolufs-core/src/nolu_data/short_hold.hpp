#pragma once
// A handful of fetched objects that the caches could not keep, held for a
// short idle time.
//
// The tree and blob caches may decline a value: with the caches switched
// off (no memory, no disk tier), or for a value larger than the memory tier
// when no disk tier can take it either. Without a hold, a file read in
// ranges (one read per range, as a file handle reads) would fetch the whole
// blob again for every range, and waiters coalesced behind one tree load
// would each list the tree again. The hold keeps such a value for `idle`
// after its last use, so the next range or the next waiter is served from
// it; it forgets the value when that time passes without a use, or when a
// newer value needs its slot (the entry idle longest goes first).
//
// Memory: at most `capacity` values, whatever their size. Each is a value
// some caller just fetched in full, so the hold lengthens its life by at
// most `idle`; it never makes the process hold more objects at once than
// `capacity` sequential readers would.
//
// Tasks: at most one timer per hold, started by the `put` that finds none
// running; it sleeps until the earliest deadline, drops what expired, and
// ends once the hold is empty. A timer per entry would outlive the entry a
// newer value displaced: a cache-less walk fetching many objects would keep
// one sleeping task (frame, strand, timer) per fetch of the last `idle`,
// however few values the hold keeps.
//
// Threading: every method is synchronous, safe from any thread, and takes
// one std::mutex for a short step (never across a wait). The timer holds
// only a weak reference to the hold's state and ends at once when the hold
// is gone. Values are destroyed outside the mutex.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "nolu/platform/runtime.hpp"
#include "nolu/platform/task.hpp"
#include "nolu_data/cache/cache_types.hpp"

namespace nolu::core {

template <class V>
class ShortHold {
 public:
  using Clock = std::chrono::steady_clock;

  ShortHold(std::size_t capacity, Clock::duration idle)
      : state_(std::make_shared<State>()), capacity_(capacity), idle_(idle) {}
  ShortHold(const ShortHold&) = delete;
  ShortHold& operator=(const ShortHold&) = delete;

  // The held value of `key`, restarting its idle time; none when absent.
  [[nodiscard]] std::optional<V> get(const ObjectKey& key) const {
    std::lock_guard lock(state_->mu);
    for (Entry& e : state_->entries) {
      if (e.key == key) {
        e.deadline = Clock::now() + idle_;
        return e.value;
      }
    }
    return std::nullopt;
  }

  // Holds `value` under `key` (replacing a held value of the key), giving
  // up the entry idle longest when all slots are taken. Nothing is held
  // with a capacity of 0. Starts the hold's timer when none runs.
  void put(ObjectKey key, V value) {
    if (capacity_ == 0) return;
    std::optional<V> dropped;
    const Clock::time_point deadline = Clock::now() + idle_;
    {
      std::lock_guard lock(state_->mu);
      auto& entries = state_->entries;
      auto same = std::find_if(entries.begin(), entries.end(), [&](const Entry& e) { return e.key == key; });
      if (same != entries.end()) {
        dropped.emplace(std::exchange(same->value, std::move(value)));
        same->deadline = deadline;
        return;  // the timer runs while anything is held
      }
      if (entries.size() >= capacity_) {
        auto oldest = std::min_element(entries.begin(), entries.end(),
                                       [](const Entry& a, const Entry& b) { return a.deadline < b.deadline; });
        dropped.emplace(std::move(oldest->value));
        entries.erase(oldest);
      }
      entries.push_back(Entry{std::move(key), std::move(value), deadline});
      if (state_->timer_running) return;
      state_->timer_running = true;
    }
    // Every deadline set later is later than this one (a use or a put only
    // moves deadlines on), so waking here is never too late.
    platform::spawn_detached(expire(state_, deadline));
  }

  [[nodiscard]] std::size_t size() const {
    std::lock_guard lock(state_->mu);
    return state_->entries.size();
  }

 private:
  struct Entry {
    ObjectKey key;
    V value;
    Clock::time_point deadline;
  };
  struct State {
    std::mutex mu;
    std::vector<Entry> entries;  // guarded by mu; at most capacity_
    bool timer_running = false;  // guarded by mu; set while entries is not empty
  };

  // Sleeps until `deadline`, drops every entry whose deadline passed
  // (values destroyed after the mutex), and goes on to the earliest
  // deadline left; ends when nothing is held, or when the hold is gone.
  static platform::Task<void> expire(std::weak_ptr<State> weak, Clock::time_point deadline) {
    while (true) {
      co_await platform::sleep_until(deadline);
      std::vector<V> dropped;
      std::shared_ptr<State> state = weak.lock();
      if (!state) co_return;
      {
        std::lock_guard lock(state->mu);
        auto& entries = state->entries;
        const Clock::time_point now = Clock::now();
        for (auto it = entries.begin(); it != entries.end();) {
          if (it->deadline > now) {
            ++it;
            continue;
          }
          dropped.push_back(std::move(it->value));
          it = entries.erase(it);
        }
        if (entries.empty()) {
          state->timer_running = false;
          co_return;
        }
        deadline = std::min_element(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
                     return a.deadline < b.deadline;
                   })->deadline;
      }
    }
  }

  std::shared_ptr<State> state_;
  std::size_t capacity_;
  Clock::duration idle_;
};

}  // namespace nolu::core
