#pragma once
// The inode table (inode number -> InoEntry), a sharded concurrent map.
//
// Every operation locks one shard for the time of one callback: shared for
// reads, exclusive for changes. A callback must be short, must not touch
// another inode-layer map, must not suspend, and must not release anything
// that may hold a counted inode reference (the shard lock is not reentrant,
// and a release takes it). Entries a change removes or displaces are handed
// back to the caller and released after the lock.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>

#include "nolu/platform/concurrent_map.hpp"
#include "nolu_ll/entry.hpp"

namespace nolu::core {

class InodeTable {
 public:
  using Map = platform::ConcurrentMap<Ino, InoEntry>;
  // Exclusive access to one number's slot inside `with_slot`.
  using Slot = Map::Entry;

  static constexpr std::size_t kShards = 128;

  InodeTable() : map_(kShards) {}

  // f(const InoEntry*) under the shared lock of `ino`'s shard; null when
  // absent. Returns what f returns.
  template <class F>
  decltype(auto) read(Ino ino, F&& f) const {
    return map_.read(ino, std::forward<F>(f));
  }
  // f(InoEntry&) under the exclusive lock when `ino` is present; returns
  // whether it was.
  template <class F>
  bool modify(Ino ino, F&& f) {
    return map_.update(ino, [&](Slot& slot) {
      if (!slot.occupied()) return false;
      f(slot.value());
      return true;
    });
  }
  // f(Slot&) under the exclusive lock: inspect, fill, replace or empty the
  // slot. Returns what f returns.
  template <class F>
  decltype(auto) with_slot(Ino ino, F&& f) {
    return map_.update(ino, std::forward<F>(f));
  }

  // A copy of the entry.
  [[nodiscard]] std::optional<InoEntry> get(Ino ino) const { return map_.get(ino); }
  [[nodiscard]] bool contains(Ino ino) const { return map_.contains(ino); }
  // Inserts under entry.attrs.ino unless that number is taken; a refused
  // entry comes back.
  [[nodiscard]] std::optional<InoEntry> insert_if_absent(InoEntry entry);
  // Inserts, or replaces what is there; the replaced entry comes back.
  std::optional<InoEntry> insert_or_replace(InoEntry entry);
  std::optional<InoEntry> remove(Ino ino) { return map_.remove(ino); }

  // f(Ino, const InoEntry&) for every entry, shard by shard (each shard at
  // its own moment).
  template <class F>
  void scan(F&& f) const {
    map_.for_each(std::forward<F>(f));
  }
  [[nodiscard]] std::size_t size() const noexcept { return map_.size(); }

 private:
  Map map_;
};

}  // namespace nolu::core
