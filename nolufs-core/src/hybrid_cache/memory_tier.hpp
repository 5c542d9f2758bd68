#pragma once
// The memory tier of the hybrid cache: a sharded map of shared immutable
// values whose weights count against one capacity for the whole tier, with
// CLOCK eviction over one ring of all entries. Header-only and asio-free.
//
// Threading: every operation may be called from any thread.
//  * A hit (`get`, `lookup`) takes only its shard's shared lock; it marks the
//    entry referenced with a relaxed store and copies the value handle.
//  * Changes (`insert`, `remove`, `resize` and the evictions they cause)
//    take the tier's writer mutex, then the exclusive lock of one shard at a
//    time (lock order: writer mutex, then a shard). Changes are therefore
//    serialised; reads of other shards go on meanwhile.
//  * Values leave the map under the locks but are destroyed after they are
//    released, so freeing a large buffer blocks nobody.
//
// Accounting: `usage()` is the sum of the weights of the entries present,
// never above the capacity once a change has returned. A value heavier than
// the whole capacity is not kept. At capacity 0 nothing is kept, not even
// values that weigh 0.
//
// Eviction: the CLOCK hand walks the ring, clearing the referenced bit of
// entries read since it last passed and taking the first entry without it.
// An inserted (or replaced) entry starts referenced and is placed just
// behind the hand, so it is the last the hand reaches.
//
// Each shard carries a version, raised under its exclusive lock by every
// insert and remove (whether or not the key was present). A reader that
// fetched a value elsewhere after a `lookup` promotes it with
// `insert_if_unchanged`, which refuses when the shard changed meanwhile, so
// a slow read can never put back a value that was replaced or removed.
#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <unordered_map>
#include <utility>
#include <vector>

namespace nolu::hybrid_cache {

// Hash must be a good 64-bit hash (the shard is chosen from its high bits).
template <class K, class V, class Hash, class KeyEq = std::equal_to<K>>
class MemoryTier {
 public:
  static constexpr std::size_t kDefaultShards = 64;

  struct Lookup {
    std::optional<V> value;
    std::uint64_t version = 0;  // of the key's shard, at the lookup
  };

  explicit MemoryTier(std::uint64_t capacity, std::size_t shards = kDefaultShards)
      : shard_bits_(static_cast<unsigned>(std::bit_width(std::bit_ceil(shards < 1 ? 1 : shards)) - 1)),
        shards_(std::make_unique<Shard[]>(std::size_t{1} << shard_bits_)),
        capacity_(capacity) {}
  MemoryTier(const MemoryTier&) = delete;
  MemoryTier& operator=(const MemoryTier&) = delete;

  // The key's value, marking it recently used; nullopt on a miss.
  [[nodiscard]] std::optional<V> get(const K& key) const { return lookup(key).value; }

  // As get, plus the shard version for a later insert_if_unchanged.
  [[nodiscard]] Lookup lookup(const K& key) const {
    const Shard& s = shards_[index_for(key)];
    std::shared_lock lock(s.mu);
    auto it = s.map.find(key);
    if (it == s.map.end()) return Lookup{std::nullopt, s.version};
    const Node& n = it->second;
    if (!n.referenced.load(std::memory_order_relaxed)) n.referenced.store(true, std::memory_order_relaxed);
    return Lookup{n.value, s.version};
  }

  // Inserts or replaces. Returns whether the value is kept: false when it
  // weighs more than the capacity (or the capacity is 0), in which case any
  // previous value of the key is dropped too.
  bool insert(K key, V value, std::uint64_t weight) {
    return put(std::move(key), std::move(value), weight, std::nullopt);
  }

  // Inserts only if the key's shard is still at `version` (see lookup) and
  // the key is absent. Returns whether it inserted.
  bool insert_if_unchanged(K key, V value, std::uint64_t weight, std::uint64_t version) {
    return put(std::move(key), std::move(value), weight, version);
  }

  // Returns whether the key was present.
  bool remove(const K& key) {
    std::optional<V> dropped;  // destroyed after the locks
    std::lock_guard writer(writer_mu_);
    const std::size_t index = index_for(key);
    Shard& s = shards_[index];
    std::unique_lock lock(s.mu);
    ++s.version;
    auto it = s.map.find(key);
    if (it == s.map.end()) return false;
    dropped.emplace(std::move(it->second.value));
    erase(s, it);
    return true;
  }

  // Sets the capacity; evicts at once when it shrank.
  void resize(std::uint64_t capacity) {
    std::vector<V> victims;  // destroyed after the lock
    std::lock_guard writer(writer_mu_);
    capacity_.store(capacity, std::memory_order_relaxed);
    evict_to_fit(victims);
  }

  [[nodiscard]] std::uint64_t capacity() const noexcept { return capacity_.load(std::memory_order_relaxed); }
  [[nodiscard]] std::uint64_t usage() const noexcept { return usage_.load(std::memory_order_relaxed); }
  [[nodiscard]] std::size_t entries() const noexcept { return entries_.load(std::memory_order_relaxed); }
  [[nodiscard]] std::size_t shard_count() const noexcept { return std::size_t{1} << shard_bits_; }

 private:
  // An entry. All entries form one circular list, the CLOCK ring, guarded
  // by the writer mutex; their addresses are stable while in the map.
  struct Node {
    Node(V v, std::uint64_t w, std::size_t shard_index) : value(std::move(v)), weight(w), shard(shard_index) {}
    V value;
    std::uint64_t weight;
    std::size_t shard;
    const K* key = nullptr;  // the map's copy
    Node* prev = nullptr;
    Node* next = nullptr;
    mutable std::atomic<bool> referenced{true};
  };
  using Map = std::unordered_map<K, Node, Hash, KeyEq>;

  // Cache-line aligned so readers of different shards never share a line.
  struct alignas(64) Shard {
    mutable std::shared_mutex mu;
    Map map;                    // guarded by mu (changed only under the writer mutex too)
    std::uint64_t version = 0;  // guarded by mu
  };

  [[nodiscard]] std::size_t index_for(const K& key) const noexcept {
    if (shard_bits_ == 0) return 0;
    // Fibonacci mixing, so shards do not follow the low bits the map's
    // buckets use.
    const std::uint64_t h = static_cast<std::uint64_t>(Hash{}(key)) * 0x9e3779b97f4a7c15ULL;
    return static_cast<std::size_t>(h >> (64 - shard_bits_));
  }

  bool put(K key, V value, std::uint64_t weight, std::optional<std::uint64_t> expected_version) {
    std::optional<V> dropped;  // these are destroyed after the locks
    std::vector<V> victims;
    std::lock_guard writer(writer_mu_);
    const std::uint64_t cap = capacity();
    const bool fits = cap > 0 && weight <= cap;
    const std::size_t index = index_for(key);
    Shard& s = shards_[index];
    {
      std::unique_lock lock(s.mu);
      auto it = s.map.find(key);
      if (expected_version) {
        if (!fits || s.version != *expected_version || it != s.map.end()) return false;
      } else {
        ++s.version;
      }
      if (it != s.map.end()) {
        Node& n = it->second;
        dropped.emplace(std::move(n.value));
        if (!fits) {
          erase(s, it);
          return false;
        }
        n.value = std::move(value);
        usage_.fetch_add(weight, std::memory_order_relaxed);
        usage_.fetch_sub(n.weight, std::memory_order_relaxed);
        n.weight = weight;
        n.referenced.store(true, std::memory_order_relaxed);
        // A new value is a new entry: behind the hand, or the hand could
        // take it before anything older.
        detach(n);
        link(n);
      } else {
        if (!fits) return false;
        auto pos = s.map.try_emplace(std::move(key), std::move(value), weight, index).first;
        pos->second.key = &pos->first;
        link(pos->second);
        usage_.fetch_add(weight, std::memory_order_relaxed);
        entries_.fetch_add(1, std::memory_order_relaxed);
      }
    }
    evict_to_fit(victims);
    return true;
  }

  // Puts a node just behind the hand. Requires the writer mutex.
  void link(Node& n) {
    if (!hand_) {
      n.prev = n.next = &n;
      hand_ = &n;
      return;
    }
    n.next = hand_;
    n.prev = hand_->prev;
    n.prev->next = &n;
    hand_->prev = &n;
  }

  // Takes a node out of the ring. Requires the writer mutex.
  void detach(Node& n) {
    if (n.next == &n) {
      hand_ = nullptr;
    } else {
      n.prev->next = n.next;
      n.next->prev = n.prev;
      if (hand_ == &n) hand_ = n.next;
    }
  }

  // Takes an entry out of the ring and its shard's map. Requires the writer
  // mutex and the shard's exclusive lock.
  void erase(Shard& s, typename Map::iterator it) {
    detach(it->second);
    usage_.fetch_sub(it->second.weight, std::memory_order_relaxed);
    entries_.fetch_sub(1, std::memory_order_relaxed);
    s.map.erase(it);
  }

  [[nodiscard]] bool over_capacity() const noexcept {
    const std::uint64_t cap = capacity();
    return usage() > cap || (cap == 0 && entries() > 0);
  }

  // Evicts until the tier fits, moving the victims' values out. Requires
  // the writer mutex.
  void evict_to_fit(std::vector<V>& victims) {
    while (over_capacity() && hand_) {
      while (hand_->referenced.exchange(false, std::memory_order_relaxed)) hand_ = hand_->next;
      Node& n = *hand_;
      Shard& s = shards_[n.shard];
      std::unique_lock lock(s.mu);
      victims.push_back(std::move(n.value));
      erase(s, s.map.find(*n.key));
    }
  }

  unsigned shard_bits_;
  std::unique_ptr<Shard[]> shards_;
  std::mutex writer_mu_;
  Node* hand_ = nullptr;  // guarded by writer_mu_; null when empty
  std::atomic<std::uint64_t> capacity_;
  std::atomic<std::uint64_t> usage_{0};
  std::atomic<std::size_t> entries_{0};
};

}  // namespace nolu::hybrid_cache
