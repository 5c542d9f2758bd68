#pragma once
// Keyed weak mutexes: at most one task at a time works on a given key, over
// an open-ended set of keys. The lock map (lock_map.hpp) holds a weak
// reference per key, so a key's mutex exists only while somebody holds it or
// waits for it; no shard lock of the map is held while a caller waits for the
// mutex itself.
#include <memory>
#include <utility>

#include "nolu/platform/sync.hpp"
#include "nolu/platform/task.hpp"
#include "nolu/platform/weak_mutex_map.hpp"

namespace nolu::platform {

class KeyedMutexGuard;

// One key's FIFO, cancellation-safe mutex. Shared by every guard and waiter
// of the key; never reentrant.
class KeyedMutex {
 public:
  KeyedMutex() = default;
  KeyedMutex(const KeyedMutex&) = delete;
  KeyedMutex& operator=(const KeyedMutex&) = delete;

  // Waits (FIFO) for the mutex. The strong reference travels with the wait:
  // a cancelled waiter drops it, a granted one hands it to the guard.
  [[nodiscard]] static Task<KeyedMutexGuard> lock_owned(std::shared_ptr<KeyedMutex> self);

  [[nodiscard]] bool is_locked() const { return mutex_.is_locked(); }
  // Tasks queued for the mutex (diagnostics and tests).
  [[nodiscard]] std::size_t waiting() const { return mutex_.waiting(); }

 private:
  AsyncMutex mutex_;
};

// The owned lock of a key's mutex. Carries no key, may move between tasks and
// be held across waits, and keeps the mutex alive whatever happens to the
// map entry. Dropping it releases the permit first, then the strong
// reference.
class KeyedMutexGuard {
 public:
  KeyedMutexGuard() = default;
  KeyedMutexGuard(KeyedMutexGuard&& other) noexcept = default;
  KeyedMutexGuard& operator=(KeyedMutexGuard&& other) noexcept {
    if (this != &other) {
      unlock();
      mutex_ = std::move(other.mutex_);
      guard_ = std::move(other.guard_);
    }
    return *this;
  }
  ~KeyedMutexGuard() = default;  // guard_ (declared last) goes first

  // Releases the permit and then the strong reference; the guard is empty
  // afterwards.
  void unlock() noexcept {
    guard_.unlock();
    mutex_.reset();
  }
  [[nodiscard]] bool owns_lock() const noexcept { return guard_.owns_lock(); }
  [[nodiscard]] explicit operator bool() const noexcept { return owns_lock(); }
  // The mutex this guard holds (identity checks).
  [[nodiscard]] const KeyedMutex* mutex() const noexcept { return mutex_.get(); }

 private:
  friend class KeyedMutex;
  KeyedMutexGuard(std::shared_ptr<KeyedMutex> mutex, MutexGuard guard) noexcept
      : mutex_(std::move(mutex)), guard_(std::move(guard)) {}
  std::shared_ptr<KeyedMutex> mutex_;
  MutexGuard guard_;
};

namespace detail {

// Step 1 of a lock call: from kLockMapSweepThreshold entries on, removes
// every dead entry. Takes the shards' exclusive locks one after another.
template <class Lock, class K, class H, class E>
void sweep_lock_map(ConcurrentMap<K, std::weak_ptr<Lock>, H, E>& map) {
  if (map.size() < kLockMapSweepThreshold) return;
  map.retain([](const K&, const std::weak_ptr<Lock>& w) { return !w.expired(); });
}

// Step 2: under the key's exclusive shard lock, the key's live lock, or a
// new one stored in place of a dead entry or under a new entry. Upgrading a
// weak reference fails once its count reached zero, so a key never has two
// live locks.
template <class Lock, class K, class H, class E>
std::shared_ptr<Lock> acquire_key_lock(ConcurrentMap<K, std::weak_ptr<Lock>, H, E>& map, K key) {
  return map.update(std::move(key), [](auto& entry) {
    if (entry.occupied()) {
      if (auto live = entry.value().lock()) return live;
    }
    auto fresh = std::make_shared<Lock>();
    entry.set(fresh);
    return fresh;
  });
}

template <class K, class H, class E>
std::shared_ptr<KeyedMutex> acquire_key_mutex(WeakMutexMap<K, H, E>& map, K key) {
  return acquire_key_lock(map, std::move(key));
}

}  // namespace detail

// Locks `key` in `map`: awaiting the result gives the owned guard once the
// caller holds the key's mutex. The key is moved into the map only when a
// new entry is made. The map work (sweep, entry) is done by this call itself,
// before it returns the wait; the returned task owns a strong reference to
// the mutex and touches the map no more, so `map` need not outlive it. No
// shard lock is held while waiting. Cancelling the wait (or dropping the
// task) releases that strong reference: if nobody else owns the mutex, the
// entry becomes dead. Never lock a key whose guard the calling task already
// holds.
template <class K, class H, class E>
[[nodiscard]] Task<KeyedMutexGuard> lock_weak_keyed_mutex(WeakMutexMap<K, H, E>& map, K key) {
  detail::sweep_lock_map(map);
  return KeyedMutex::lock_owned(detail::acquire_key_mutex(map, std::move(key)));
}

}  // namespace nolu::platform
