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
// Threading: every method is synchronous, safe from any thread, and takes
// one std::mutex for a short step (never across a wait). `put` starts a
// detached timer task on the runtime per new entry; the timer holds only a
// weak reference to the hold's state and ends at once when the hold is
// gone. Values are destroyed outside the mutex.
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
  // with a capacity of 0. Starts the entry's timer on the runtime.
  void put(ObjectKey key, V value) {
    if (capacity_ == 0) return;
    std::optional<V> dropped;
    std::uint64_t id = 0;
    const Clock::time_point deadline = Clock::now() + idle_;
    {
      std::lock_guard lock(state_->mu);
      auto& entries = state_->entries;
      auto same = std::find_if(entries.begin(), entries.end(), [&](const Entry& e) { return e.key == key; });
      if (same != entries.end()) {
        dropped.emplace(std::exchange(same->value, std::move(value)));
        same->deadline = deadline;
        return;  // its timer is running and follows the new deadline
      }
      if (entries.size() >= capacity_) {
        auto oldest = std::min_element(entries.begin(), entries.end(),
                                       [](const Entry& a, const Entry& b) { return a.deadline < b.deadline; });
        dropped.emplace(std::move(oldest->value));
        entries.erase(oldest);
      }
      id = state_->next_id++;
      entries.push_back(Entry{std::move(key), std::move(value), deadline, id});
    }
    platform::spawn_detached(expire(state_, id, deadline));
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
    std::uint64_t id = 0;
  };
  struct State {
    std::mutex mu;
    std::vector<Entry> entries;  // guarded by mu; at most capacity_
    std::uint64_t next_id = 0;   // guarded by mu
  };

  // Sleeps until the entry's deadline, following it while uses push it
  // back, then drops the entry. Ends early when the entry was replaced or
  // the hold is gone.
  static platform::Task<void> expire(std::weak_ptr<State> weak, std::uint64_t id, Clock::time_point deadline) {
    while (true) {
      co_await platform::sleep_until(deadline);
      std::optional<V> dropped;
      {
        std::shared_ptr<State> state = weak.lock();
        if (!state) co_return;
        std::lock_guard lock(state->mu);
        auto& entries = state->entries;
        auto it = std::find_if(entries.begin(), entries.end(), [&](const Entry& e) { return e.id == id; });
        if (it == entries.end()) co_return;
        if (it->deadline > Clock::now()) {
          deadline = it->deadline;
          continue;
        }
        dropped.emplace(std::move(it->value));
        entries.erase(it);
      }
      co_return;
    }
  }

  std::shared_ptr<State> state_;
  std::size_t capacity_;
  Clock::duration idle_;
};

}  // namespace nolu::core
