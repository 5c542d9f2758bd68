#pragma once
// Keyed weak read-write locks: over an open-ended set of keys, any number of
// readers or one writer at a time per key. As with keyed mutexes
// (keyed_mutex.hpp), the map holds a weak reference per key, so a key's lock
// exists only while somebody holds it or waits for it, and no shard lock of
// the map is held while a caller waits for the lock itself.
//
// The lock is FIFO and write-preferring (AsyncRwLock): a reader arriving
// after a queued writer waits for that writer, so a reader is ordered after
// every writer that asked before it.
#include <cstddef>
#include <functional>
#include <memory>
#include <utility>

#include "nolu/platform/concurrent_map.hpp"
#include "nolu/platform/sync.hpp"
#include "nolu/platform/task.hpp"
#include "nolu/platform/keyed_mutex.hpp"
#include "nolu/platform/weak_mutex_map.hpp"

namespace nolu::platform {

class KeyedRwGuard;

// One key's lock. Shared by every guard and waiter of the key; never
// reentrant (a task holding a key must not ask for it again, in any mode).
class KeyedRwLock {
 public:
  KeyedRwLock() = default;
  KeyedRwLock(const KeyedRwLock&) = delete;
  KeyedRwLock& operator=(const KeyedRwLock&) = delete;

  // Wait (FIFO) for shared or exclusive access. The strong reference
  // travels with the wait: a cancelled waiter drops it, a granted one hands
  // it to the guard.
  [[nodiscard]] static Task<KeyedRwGuard> read_owned(std::shared_ptr<KeyedRwLock> self);
  [[nodiscard]] static Task<KeyedRwGuard> write_owned(std::shared_ptr<KeyedRwLock> self);

  // Tasks queued for the lock (diagnostics and tests).
  [[nodiscard]] std::size_t waiting() const { return lock_.waiting(); }

 private:
  AsyncRwLock<> lock_;
};

// The owned hold of a key's lock, shared or exclusive. Carries no key, may
// move between tasks and be held across waits, and keeps the lock alive
// whatever happens to the map entry. Dropping it releases the hold first,
// then the strong reference.
class KeyedRwGuard {
 public:
  KeyedRwGuard() = default;
  KeyedRwGuard(KeyedRwGuard&& other) noexcept = default;
  KeyedRwGuard& operator=(KeyedRwGuard&& other) noexcept {
    if (this != &other) {
      unlock();
      lock_ = std::move(other.lock_);
      read_ = std::move(other.read_);
      write_ = std::move(other.write_);
    }
    return *this;
  }
  ~KeyedRwGuard() { unlock(); }

  void unlock() noexcept {
    read_.unlock();
    write_.unlock();
    lock_.reset();
  }
  [[nodiscard]] bool exclusive() const noexcept { return static_cast<bool>(write_); }
  [[nodiscard]] explicit operator bool() const noexcept { return read_ || write_; }

 private:
  friend class KeyedRwLock;
  KeyedRwGuard(std::shared_ptr<KeyedRwLock> lock, ReadGuard<> read) noexcept
      : lock_(std::move(lock)), read_(std::move(read)) {}
  KeyedRwGuard(std::shared_ptr<KeyedRwLock> lock, WriteGuard<> write) noexcept
      : lock_(std::move(lock)), write_(std::move(write)) {}
  std::shared_ptr<KeyedRwLock> lock_;
  ReadGuard<> read_;
  WriteGuard<> write_;
};

inline Task<KeyedRwGuard> KeyedRwLock::read_owned(std::shared_ptr<KeyedRwLock> self) {
  // `self` lives in this frame while we wait, so the lock stays alive for
  // exactly as long as the wait does.
  ReadGuard<> held = co_await self->lock_.read();
  co_return KeyedRwGuard(std::move(self), std::move(held));
}

inline Task<KeyedRwGuard> KeyedRwLock::write_owned(std::shared_ptr<KeyedRwLock> self) {
  WriteGuard<> held = co_await self->lock_.write();
  co_return KeyedRwGuard(std::move(self), std::move(held));
}

template <class K, class Hash = std::hash<K>, class KeyEq = std::equal_to<K>>
using WeakRwLockMap = ConcurrentMap<K, std::weak_ptr<KeyedRwLock>, Hash, KeyEq>;


// Shared or exclusive access to `key` in `map`. The map work is done by the
// call itself, before it returns the wait, so `map` need not outlive the
// returned task.
template <class K, class H, class E>
[[nodiscard]] Task<KeyedRwGuard> lock_keyed_shared(WeakRwLockMap<K, H, E>& map, K key) {
  detail::sweep_lock_map(map);
  return KeyedRwLock::read_owned(detail::acquire_key_lock(map, std::move(key)));
}
template <class K, class H, class E>
[[nodiscard]] Task<KeyedRwGuard> lock_keyed_exclusive(WeakRwLockMap<K, H, E>& map, K key) {
  detail::sweep_lock_map(map);
  return KeyedRwLock::write_owned(detail::acquire_key_lock(map, std::move(key)));
}

}  // namespace nolu::platform
