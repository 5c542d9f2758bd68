#pragma once
// A hash map (and set) that many threads read and write at once, locking one
// shard at a time. Header-only and asio-free.
//
// Every operation locks only the shard that holds its key (shared for
// lookups, exclusive for changes) and never calls out while holding it,
// except into the callback it was given; callbacks must be short and must not
// touch the same map (the shard lock is not reentrant) nor suspend.
// Whole-map operations (retain, for_each) visit the shards one after another,
// so they see each shard at a different moment.
//
// Each map draws its own seed, mixed into the shard choice, so keys spread
// differently from one map to the next.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <type_traits>
#include <unordered_map>
#include <utility>

namespace nolu::platform {

namespace detail {

inline std::uint64_t mix64(std::uint64_t x) noexcept {
  x += 0x9e3779b97f4a7c15ULL;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

// A fresh seed per call: a process-wide counter mixed with the clock.
inline std::uint64_t fresh_map_seed() noexcept {
  static std::atomic<std::uint64_t> counter{0};
  const auto tick = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  return mix64(tick ^ mix64(counter.fetch_add(1, std::memory_order_relaxed)));
}

}  // namespace detail

template <class K, class V, class Hash = std::hash<K>, class KeyEq = std::equal_to<K>>
class ConcurrentMap {
  using Inner = std::unordered_map<K, V, Hash, KeyEq>;

 public:
  static constexpr std::size_t kDefaultShards = 32;

  // Exclusive view of one key's slot, handed to the callback of `update`
  // while the key's shard is locked for writing. Not to be kept beyond it.
  class Entry {
   public:
    Entry(const Entry&) = delete;
    Entry& operator=(const Entry&) = delete;

    [[nodiscard]] bool occupied() const noexcept { return it_ != map_.end(); }
    // The key as stored, or the caller's key while the slot is vacant.
    [[nodiscard]] const K& key() const noexcept { return occupied() ? it_->first : key_; }
    // Requires occupied().
    [[nodiscard]] V& value() noexcept { return it_->second; }
    // Fills a vacant slot, moving the caller's key into the map; on an
    // occupied slot replaces the value (the caller's key is discarded).
    V& set(V value) {
      if (occupied()) {
        it_->second = std::move(value);
      } else {
        it_ = map_.emplace(std::move(key_), std::move(value)).first;
        count_.fetch_add(1, std::memory_order_relaxed);
      }
      return it_->second;
    }
    // Empties an occupied slot and returns its value; none when vacant.
    std::optional<V> remove() {
      if (!occupied()) return std::nullopt;
      std::optional<V> out(std::move(it_->second));
      key_ = it_->first;
      map_.erase(it_);
      it_ = map_.end();
      count_.fetch_sub(1, std::memory_order_relaxed);
      return out;
    }

   private:
    friend class ConcurrentMap;
    Entry(Inner& map, std::atomic<std::size_t>& count, K&& key)
        : map_(map), count_(count), it_(map.find(key)), key_(std::move(key)) {}
    Inner& map_;
    std::atomic<std::size_t>& count_;
    typename Inner::iterator it_;
    // The caller's key; meaningful while the slot is vacant. (Held as a
    // plain value: an optional here trips g++'s maybe-uninitialized
    // analysis on every fill of a map with integer keys.)
    K key_;
  };

  ConcurrentMap() : ConcurrentMap(kDefaultShards) {}
  explicit ConcurrentMap(std::size_t shard_count)
      : shard_count_(shard_count == 0 ? 1 : shard_count),
        shard_mask_((shard_count_ & (shard_count_ - 1)) == 0 ? shard_count_ - 1 : 0),
        shards_(std::make_unique<Shard[]>(shard_count_)),
        seed_(detail::fresh_map_seed()) {}
  ConcurrentMap(const ConcurrentMap&) = delete;
  ConcurrentMap& operator=(const ConcurrentMap&) = delete;

  // Calls f(const V*) under the key's shared shard lock; the pointer is null
  // when the key is absent. Returns what f returns.
  template <class F>
  decltype(auto) read(const K& key, F&& f) const {
    const Shard& s = shard_for(key);
    std::shared_lock lock(s.mu);
    auto it = s.map.find(key);
    return std::forward<F>(f)(it == s.map.end() ? static_cast<const V*>(nullptr) : &it->second);
  }

  // Calls f(const K*, const V*) under the shared lock of the shard of
  // `key`, a value of another type that the map's hash and key equality
  // both accept (each declares is_transparent): no key is built to look
  // one up. Both pointers null when absent. Returns what f returns.
  template <class Q, class F>
    requires requires { typename Hash::is_transparent; typename KeyEq::is_transparent; }
  decltype(auto) read_as(const Q& key, F&& f) const {
    const Shard& s = shards_[index_for(key)];
    std::shared_lock lock(s.mu);
    auto it = s.map.find(key);
    if (it == s.map.end()) return std::forward<F>(f)(static_cast<const K*>(nullptr), static_cast<const V*>(nullptr));
    return std::forward<F>(f)(&it->first, &it->second);
  }

  // Calls f(Entry&) under the key's exclusive shard lock. The key is moved
  // into the map only if f fills the vacant slot. Returns what f returns.
  template <class F>
  decltype(auto) update(K key, F&& f) {
    Shard& s = shard_for(key);
    std::unique_lock lock(s.mu);
    Entry entry(s.map, count_, std::move(key));
    return std::forward<F>(f)(entry);
  }

  // A copy of the key's value.
  [[nodiscard]] std::optional<V> get(const K& key) const {
    return read(key, [](const V* v) { return v ? std::optional<V>(*v) : std::nullopt; });
  }
  [[nodiscard]] bool contains(const K& key) const {
    return read(key, [](const V* v) { return v != nullptr; });
  }
  // Inserts when the key is absent; an existing value stays. Returns whether
  // it inserted.
  bool insert(K key, V value) {
    return update(std::move(key), [&](Entry& e) {
      if (e.occupied()) return false;
      e.set(std::move(value));
      return true;
    });
  }
  void insert_or_assign(K key, V value) {
    update(std::move(key), [&](Entry& e) { e.set(std::move(value)); });
  }
  std::optional<V> remove(const K& key) {
    Shard& s = shard_for(key);
    std::unique_lock lock(s.mu);
    auto it = s.map.find(key);
    if (it == s.map.end()) return std::nullopt;
    std::optional<V> out(std::move(it->second));
    s.map.erase(it);
    count_.fetch_sub(1, std::memory_order_relaxed);
    return out;
  }

  // Removes every entry for which keep(const K&, V&) is false, shard by
  // shard under each shard's exclusive lock. Returns how many it removed.
  template <class P>
  std::size_t retain(P&& keep) {
    std::size_t removed = 0;
    for (std::size_t i = 0; i < shard_count_; ++i) {
      Shard& s = shards_[i];
      std::unique_lock lock(s.mu);
      for (auto it = s.map.begin(); it != s.map.end();) {
        if (keep(it->first, it->second)) {
          ++it;
        } else {
          it = s.map.erase(it);
          ++removed;
          count_.fetch_sub(1, std::memory_order_relaxed);
        }
      }
    }
    return removed;
  }

  // Calls f(const K&, const V&) for every entry, shard by shard under each
  // shard's shared lock.
  template <class F>
  void for_each(F&& f) const {
    for (std::size_t i = 0; i < shard_count_; ++i) {
      const Shard& s = shards_[i];
      std::shared_lock lock(s.mu);
      for (const auto& [k, v] : s.map) f(k, v);
    }
  }

  // The number of entries; exact when no change is under way.
  [[nodiscard]] std::size_t size() const noexcept { return count_.load(std::memory_order_relaxed); }
  [[nodiscard]] bool empty() const noexcept { return size() == 0; }

 private:
  // A cache line (at least) of its own: readers on different shards then
  // never write the same line when they take their shard's lock.
  struct alignas(64) Shard {
    mutable std::shared_mutex mu;
    Inner map;  // guarded by mu
  };

  template <class Q>
  [[nodiscard]] std::size_t index_for(const Q& key) const {
    const auto mixed = static_cast<std::size_t>(detail::mix64(static_cast<std::uint64_t>(Hash{}(key)) ^ seed_));
    // A power-of-two shard count (the default) needs no division.
    return shard_mask_ != 0 ? (mixed & shard_mask_) : mixed % shard_count_;
  }
  [[nodiscard]] Shard& shard_for(const K& key) { return shards_[index_for(key)]; }
  [[nodiscard]] const Shard& shard_for(const K& key) const { return shards_[index_for(key)]; }

  std::size_t shard_count_;
  std::size_t shard_mask_;  // shard_count_ - 1 when a power of two, else 0
  std::unique_ptr<Shard[]> shards_;
  std::uint64_t seed_;
  std::atomic<std::size_t> count_{0};
};

// A set on the same scheme.
template <class K, class Hash = std::hash<K>, class KeyEq = std::equal_to<K>>
class ConcurrentSet {
  struct Unit {};

 public:
  ConcurrentSet() = default;
  explicit ConcurrentSet(std::size_t shard_count) : map_(shard_count) {}

  // Returns whether the key was new; a present key stays as it is.
  bool insert(K key) { return map_.insert(std::move(key), Unit{}); }
  // Returns whether the key was present.
  bool remove(const K& key) { return map_.remove(key).has_value(); }
  [[nodiscard]] bool contains(const K& key) const { return map_.contains(key); }
  [[nodiscard]] std::size_t size() const noexcept { return map_.size(); }
  [[nodiscard]] bool empty() const noexcept { return map_.empty(); }
  // Calls f(const K&) for every key, shard by shard.
  template <class F>
  void for_each(F&& f) const {
    map_.for_each([&](const K& k, const Unit&) { f(k); });
  }

 private:
  ConcurrentMap<K, Unit, Hash, KeyEq> map_;
};

}  // namespace nolu::platform
