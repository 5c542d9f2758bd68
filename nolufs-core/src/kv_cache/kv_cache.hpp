#pragma once
// A small in-memory memo: a concurrent map from a key to a value stamped
// with the instant it was stored, and a time-to-live that decides whether a
// stored value may still be used. No background task: a stale entry is
// dropped when a reader meets it, by a `retain` pass, or (in a memo with a
// capacity) by the next insert.
//
// Threading: any number of tasks and threads may use one memo at once.
// `get` locks only the key's shard (shared, then exclusive to drop a stale
// entry); `insert` and `retain` are additionally serialised by the memo's
// own mutex, so an insert is ordered entirely before or after a prune. None
// of them ever waits on anything but these short locks, so they are plain
// synchronous calls usable from tasks; only `get_or_upsert`, which awaits
// its loader, is a coroutine, and it holds no lock across the loader.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

#include "nolu/platform/concurrent_map.hpp"
#include "nolu/platform/result.hpp"
#include "nolu/platform/task.hpp"

namespace nolu::core {

using KvInstant = std::chrono::steady_clock::time_point;

// Where a memo reads the current instant. Injected so tests (and anything
// that must be deterministic) can move time by hand.
class KvClock {
 public:
  virtual ~KvClock() = default;
  [[nodiscard]] virtual KvInstant now() const = 0;
};

// The monotonic clock; one process-wide instance.
[[nodiscard]] std::shared_ptr<const KvClock> steady_kv_clock();

// A clock that moves only when told to. Thread-safe.
class ManualKvClock final : public KvClock {
 public:
  [[nodiscard]] KvInstant now() const override {
    return KvInstant(std::chrono::nanoseconds(ns_.load(std::memory_order_acquire)));
  }
  void advance(std::chrono::nanoseconds by) noexcept { ns_.fetch_add(by.count(), std::memory_order_acq_rel); }

 private:
  // Far from the epoch, so `now() - ttl` never underflows in a test.
  std::atomic<std::int64_t> ns_{std::int64_t{1} << 50};
};

// An entry is fresh while the time since it was stored is strictly less
// than `ttl`, stale from then on.
struct TtlInvalidationPolicy {
  std::chrono::nanoseconds ttl;

  [[nodiscard]] bool is_fresh(KvInstant inserted_at, KvInstant now) const noexcept { return now - inserted_at < ttl; }
};

template <class V>
struct TtlEntry {
  V value;
  KvInstant inserted_at;
};

template <class K, class V, class Hash = std::hash<K>, class KeyEq = std::equal_to<K>>
class KvMemCache {
 public:
  // `capacity`, when given, bounds the number of entries: every insert
  // first drops the stale entries, and when the memo is still full and the
  // key is new, the oldest entry goes.
  explicit KvMemCache(TtlInvalidationPolicy policy, std::optional<std::size_t> capacity = std::nullopt,
                      std::shared_ptr<const KvClock> clock = steady_kv_clock())
      : policy_(policy), capacity_(capacity), clock_(std::move(clock)) {}
  KvMemCache(const KvMemCache&) = delete;
  KvMemCache& operator=(const KvMemCache&) = delete;

  // A copy of the key's value when a fresh entry exists. A stale entry is
  // removed, its age tested again under the shard's exclusive lock so that
  // an entry refreshed meanwhile stays.
  [[nodiscard]] std::optional<V> get(const K& key) {
    const KvInstant now = clock_->now();
    bool stale = false;
    std::optional<V> hit = entries_.read(key, [&](const TtlEntry<V>* e) -> std::optional<V> {
      if (!e) return std::nullopt;
      if (policy_.is_fresh(e->inserted_at, now)) return e->value;
      stale = true;
      return std::nullopt;
    });
    if (stale) {
      entries_.update(key, [&](auto& entry) {
        if (entry.occupied() && !policy_.is_fresh(entry.value().inserted_at, now)) entry.remove();
      });
    }
    return hit;
  }

  // Stores the pair stamped with the current instant, replacing an entry of
  // the same key.
  void insert(K key, V value) {
    std::lock_guard lock(mu_);
    const KvInstant now = clock_->now();
    if (capacity_) make_room(key, now);
    entries_.insert_or_assign(std::move(key), TtlEntry<V>{std::move(value), now});
  }

  // Keeps exactly the entries that are fresh and for which keep(key, value)
  // holds. Returns how many it removed.
  template <class Keep>
  std::size_t retain(Keep&& keep) {
    std::lock_guard lock(mu_);
    const KvInstant now = clock_->now();
    return entries_.retain([&](const K& k, const TtlEntry<V>& e) {
      return policy_.is_fresh(e.inserted_at, now) && keep(k, std::as_const(e.value));
    });
  }

  // The fresh value, without calling `loader`; otherwise awaits loader()
  // (a Task of Result<V, E>) and, on success, stores its value stamped with
  // the instant it arrived, replacing whatever was stored meanwhile. A
  // failure is returned unchanged and stores nothing. No coalescing: callers
  // that miss at the same time each run their loader, the last insert wins.
  // The memo must outlive the awaited task.
  template <class Loader>
  [[nodiscard]] platform::Task<typename std::invoke_result_t<Loader&>::value_type> get_or_upsert(K key,
                                                                                                 Loader loader) {
    using Out = typename std::invoke_result_t<Loader&>::value_type;
    static_assert(std::is_convertible_v<typename Out::value_type, V>, "the loader must produce the memo's value");
    if (std::optional<V> hit = get(key)) co_return Out(std::move(*hit));
    Out loaded = co_await loader();
    if (loaded) insert(std::move(key), *loaded);
    co_return loaded;
  }

  // Entries, fresh and stale alike.
  [[nodiscard]] std::size_t size() const noexcept { return entries_.size(); }

 private:
  // Called under mu_ before an insert into a memo with a capacity.
  void make_room(const K& key, KvInstant now) {
    entries_.retain([&](const K&, const TtlEntry<V>& e) { return policy_.is_fresh(e.inserted_at, now); });
    if (entries_.size() < *capacity_ || entries_.contains(key)) return;
    std::optional<K> oldest;
    KvInstant oldest_at = KvInstant::max();
    entries_.for_each([&](const K& k, const TtlEntry<V>& e) {
      if (e.inserted_at < oldest_at) {
        oldest_at = e.inserted_at;
        oldest = k;
      }
    });
    if (oldest) (void)entries_.remove(*oldest);
  }

  platform::ConcurrentMap<K, TtlEntry<V>, Hash, KeyEq> entries_;
  TtlInvalidationPolicy policy_;
  std::optional<std::size_t> capacity_;
  std::shared_ptr<const KvClock> clock_;
  std::mutex mu_;  // serialises insert and retain
};

}  // namespace nolu::core
