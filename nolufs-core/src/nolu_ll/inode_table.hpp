#pragma once
// The inode table (inode number -> InoEntry) and the name index ((parent,
// name) -> inode number), both sharded concurrent maps.
//
// Every operation locks one shard for the time of one callback: shared for
// reads, exclusive for changes. A callback must be short, must not touch
// another inode-layer map, must not suspend, and must not release anything
// that may hold a counted inode reference (the shard lock is not reentrant,
// and a release takes it). Entries a change removes or displaces are handed
// back to the caller and released after the lock.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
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

// (parent inode number, name), the name compared byte for byte.
struct NameKey {
  Ino parent = 0;
  std::string name;
  friend bool operator==(const NameKey&, const NameKey&) = default;
};

// Deliberately not noexcept: libstdc++ then keeps each node's hash, so a
// lookup compares stored hashes along a bucket's chain instead of hashing
// every name it passes again.
struct NameKeyHash {
  [[nodiscard]] std::size_t operator()(const NameKey& key) const {  // NOLINT(performance-noexcept-*)
    return std::hash<std::string_view>{}(key.name) ^ (std::hash<Ino>{}(key.parent) * 0x9e3779b97f4a7c15ULL);
  }
};

// Which number a name under a parent has been given; a name keeps its
// number while its record lives (eviction included).
class NameIndex {
 public:
  using Map = platform::ConcurrentMap<NameKey, Ino, NameKeyHash>;
  static constexpr std::size_t kShards = 128;

  NameIndex() : map_(kShards) {}

  [[nodiscard]] std::optional<Ino> get(Ino parent, std::string_view name) const {
    return map_.get(NameKey{parent, std::string(name)});
  }
  // Records (parent, name) -> ino unless a record exists; never overwrites.
  // Returns whether it recorded.
  bool insert_if_absent(Ino parent, std::string_view name, Ino ino) {
    return map_.insert(NameKey{parent, std::string(name)}, ino);
  }
  // Removes the record only while it names `expected`: a newer number under
  // the name is never unindexed. Returns whether it removed.
  bool remove_if(Ino parent, std::string_view name, Ino expected);
  // Removes the record whatever it names; returns what it named.
  std::optional<Ino> remove(Ino parent, std::string_view name) {
    return map_.remove(NameKey{parent, std::string(name)});
  }
  // The recorded number, or the result of `draw()` recorded under the
  // exclusive lock when the name has none (so concurrent callers agree and
  // nothing is drawn in vain).
  template <class Draw>
  Ino get_or_record(Ino parent, std::string_view name, Draw&& draw) {
    NameKey key{parent, std::string(name)};
    if (auto hit = map_.get(key)) return *hit;
    return map_.update(std::move(key), [&](Map::Entry& slot) {
      if (slot.occupied()) return slot.value();
      return slot.set(draw());
    });
  }
  [[nodiscard]] std::size_t size() const noexcept { return map_.size(); }

 private:
  Map map_;
};

}  // namespace nolu::core
