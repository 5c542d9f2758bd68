#pragma once
// Asynchronous synchronisation: semaphore, mutex, read-write lock with
// upgradable reads, and notify. All of them:
//   - are cheap handles over shared state (copies refer to the same
//     primitive) and every guard keeps that state alive, so a guard may
//     outlive the handle it came from;
//   - queue waiters in strict FIFO order: a late arrival never jumps the
//     queue, try_* calls included;
//   - resume a woken waiter on its own executor, never inline on the thread
//     that released the lock;
//   - are cancellation-safe: a task cancelled while waiting leaves the queue
//     at once; one cancelled just after being granted passes the grant on.
// Waiting must happen in a task started by spawn()/block_on() (its executor
// serialises cancellation with the task's own steps).
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "nolu/platform/detail/wait_core.hpp"
#include "nolu/platform/task.hpp"

namespace nolu::platform {

namespace detail {

class SemaphoreCore final : public WaitCore {
 public:
  explicit SemaphoreCore(std::size_t permits) noexcept : available_(permits) {}
  // Takes `n` permits if available and nobody is queued.
  [[nodiscard]] bool try_acquire(std::size_t n);
  void release(std::size_t n);
  void add(std::size_t n) { release(n); }
  [[nodiscard]] std::size_t available() const;

 protected:
  bool try_take_now(WaitNode& n) override;
  void collect(ReadyList& out) override;
  void give_back(WaitNode& n) override;

 private:
  std::size_t available_;  // guarded by mu_
};

// Read-write lock bookkeeping. Modes: any number of readers; at most one
// upgradable reader, compatible with readers; one exclusive writer. A queued
// upgrade (the upgradable holder asking to write) stops new readers, so it
// only waits for the readers already in. Queued writes are strictly FIFO
// and hold back everything behind them (write-preferring); a queued
// upgradable request waits only for the upgradable holder, which readers
// do not hinder, so it holds back no reader: readers queued behind it, and
// readers arriving, go on.
class RwCore : public WaitCore {
 public:
  enum Kind : std::uint8_t { kRead = 0, kUpgradable = 1, kWrite = 2, kUpgrade = 3 };

  [[nodiscard]] bool try_lock(Kind kind);
  void unlock(Kind kind);
  // Write -> upgradable, atomically: no writer can get in between.
  void downgrade_write();
  [[nodiscard]] bool upgrade_pending() const;

 protected:
  bool try_take_now(WaitNode& n) override;
  void collect(ReadyList& out) override;
  void give_back(WaitNode& n) override;
  void enqueue(WaitNode& n) override;
  void unlink(WaitNode& n) override;

 private:
  // Whether a request of `kind` fits the modes now held. mu_ held.
  [[nodiscard]] bool compatible(std::uint8_t kind) const noexcept;
  // Records a grant of / a release of `kind`. mu_ held.
  void take(std::uint8_t kind) noexcept;
  void untake(std::uint8_t kind) noexcept;

  // All guarded by mu_.
  std::size_t readers_ = 0;
  bool upgradable_ = false;
  bool writer_ = false;
  WaitNode* upgrade_waiter_ = nullptr;
  // Queued requests of these modes.
  std::size_t queued_writes_ = 0;
  std::size_t queued_upgradables_ = 0;
};

template <class T>
struct RwState final : RwCore {
  template <class... Args>
  explicit RwState(Args&&... args) : value(std::forward<Args>(args)...) {}
  T value;
};

template <>
struct RwState<void> final : RwCore {};

class NotifyCore final : public WaitCore {
 public:
  [[nodiscard]] std::uint64_t generation() const;
  void notify_all();

 protected:
  bool try_take_now(WaitNode& n) override;
  void collect(ReadyList& out) override;

 private:
  std::uint64_t generation_ = 0;  // guarded by mu_
};

}  // namespace detail

// ---------------------------------------------------------------------------
// Semaphore

// Owned permits; released when destroyed (or by release()). Movable.
class SemaphorePermit {
 public:
  SemaphorePermit() = default;
  SemaphorePermit(SemaphorePermit&& other) noexcept
      : core_(std::move(other.core_)), count_(std::exchange(other.count_, 0)) {}
  SemaphorePermit& operator=(SemaphorePermit&& other) noexcept {
    if (this != &other) {
      release();
      core_ = std::move(other.core_);
      count_ = std::exchange(other.count_, 0);
    }
    return *this;
  }
  ~SemaphorePermit() { release(); }

  // Gives the permits back now; the permit becomes empty.
  void release() noexcept;
  [[nodiscard]] std::size_t count() const noexcept { return count_; }
  [[nodiscard]] explicit operator bool() const noexcept { return core_ != nullptr; }

 private:
  friend class AsyncSemaphore;
  friend class AsyncMutex;
  SemaphorePermit(std::shared_ptr<detail::SemaphoreCore> core, std::size_t count) noexcept
      : core_(std::move(core)), count_(count) {}
  std::shared_ptr<detail::SemaphoreCore> core_;
  std::size_t count_ = 0;
};

class AsyncSemaphore {
 public:
  explicit AsyncSemaphore(std::size_t permits);

  // Waits (FIFO) until `n` permits are free and takes them.
  [[nodiscard]] Task<SemaphorePermit> acquire(std::size_t n = 1) const;
  // Takes `n` permits now if they are free and nobody is waiting.
  [[nodiscard]] std::optional<SemaphorePermit> try_acquire(std::size_t n = 1) const;
  [[nodiscard]] std::size_t available() const;
  // Adds permits for good (waking waiters they satisfy).
  void add_permits(std::size_t n) const;
  // Tasks queued for permits (diagnostics and tests).
  [[nodiscard]] std::size_t waiting() const { return core_->queued(); }

 private:
  static Task<SemaphorePermit> acquire_impl(std::shared_ptr<detail::SemaphoreCore> core, std::size_t n);
  std::shared_ptr<detail::SemaphoreCore> core_;
};

// ---------------------------------------------------------------------------
// Mutex

// Owned lock of an AsyncMutex; unlocks when destroyed (or by unlock()).
class MutexGuard {
 public:
  MutexGuard() = default;
  MutexGuard(MutexGuard&&) noexcept = default;
  MutexGuard& operator=(MutexGuard&&) noexcept = default;
  ~MutexGuard() = default;

  void unlock() noexcept { permit_.release(); }
  [[nodiscard]] bool owns_lock() const noexcept { return static_cast<bool>(permit_); }
  [[nodiscard]] explicit operator bool() const noexcept { return owns_lock(); }

 private:
  friend class AsyncMutex;
  explicit MutexGuard(SemaphorePermit permit) noexcept : permit_(std::move(permit)) {}
  SemaphorePermit permit_;
};

// A FIFO asynchronous mutex (the one-permit semaphore).
class AsyncMutex {
 public:
  AsyncMutex();

  [[nodiscard]] Task<MutexGuard> lock() const;
  [[nodiscard]] std::optional<MutexGuard> try_lock() const;
  [[nodiscard]] bool is_locked() const { return core_->available() == 0; }
  // Tasks queued for the lock (diagnostics and tests).
  [[nodiscard]] std::size_t waiting() const { return core_->queued(); }

 private:
  static Task<MutexGuard> lock_impl(std::shared_ptr<detail::SemaphoreCore> core);
  std::shared_ptr<detail::SemaphoreCore> core_;
};

// ---------------------------------------------------------------------------
// Read-write lock

template <class T>
class WriteGuard;
template <class T>
class UpgradableGuard;

// Shared read access. Movable; unlocks when destroyed.
template <class T = void>
class ReadGuard {
 public:
  ReadGuard() = default;
  ReadGuard(ReadGuard&& other) noexcept : state_(std::move(other.state_)) {}
  ReadGuard& operator=(ReadGuard&& other) noexcept {
    if (this != &other) {
      unlock();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~ReadGuard() { unlock(); }

  void unlock() noexcept {
    if (auto s = std::move(state_)) s->unlock(detail::RwCore::kRead);
  }
  [[nodiscard]] explicit operator bool() const noexcept { return state_ != nullptr; }

  template <class U = T>
  requires(!std::is_void_v<U>) [[nodiscard]] const U& operator*() const noexcept { return state_->value; }
  template <class U = T>
  requires(!std::is_void_v<U>) [[nodiscard]] const U* operator->() const noexcept { return &state_->value; }

 private:
  template <class>
  friend class AsyncRwLock;
  explicit ReadGuard(std::shared_ptr<detail::RwState<T>> s) noexcept : state_(std::move(s)) {}
  std::shared_ptr<detail::RwState<T>> state_;
};

// Exclusive access. Movable; unlocks when destroyed.
template <class T = void>
class WriteGuard {
 public:
  WriteGuard() = default;
  WriteGuard(WriteGuard&& other) noexcept : state_(std::move(other.state_)) {}
  WriteGuard& operator=(WriteGuard&& other) noexcept {
    if (this != &other) {
      unlock();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~WriteGuard() { unlock(); }

  void unlock() noexcept {
    if (auto s = std::move(state_)) s->unlock(detail::RwCore::kWrite);
  }
  [[nodiscard]] explicit operator bool() const noexcept { return state_ != nullptr; }

  // Turns this write lock into the upgradable read, with no other writer
  // (or upgradable reader) getting in between; waiting readers may enter.
  [[nodiscard]] UpgradableGuard<T> downgrade() &&;

  template <class U = T>
  requires(!std::is_void_v<U>) [[nodiscard]] U& operator*() const noexcept { return state_->value; }
  template <class U = T>
  requires(!std::is_void_v<U>) [[nodiscard]] U* operator->() const noexcept { return &state_->value; }

 private:
  template <class>
  friend class AsyncRwLock;
  friend class UpgradableGuard<T>;
  explicit WriteGuard(std::shared_ptr<detail::RwState<T>> s) noexcept : state_(std::move(s)) {}
  std::shared_ptr<detail::RwState<T>> state_;
};

// Read access that may later become exclusive. At most one exists at a time;
// it coexists with plain readers. Movable; unlocks when destroyed.
template <class T = void>
class UpgradableGuard {
 public:
  UpgradableGuard() = default;
  UpgradableGuard(UpgradableGuard&& other) noexcept : state_(std::move(other.state_)) {}
  UpgradableGuard& operator=(UpgradableGuard&& other) noexcept {
    if (this != &other) {
      unlock();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~UpgradableGuard() { unlock(); }

  void unlock() noexcept {
    if (auto s = std::move(state_)) s->unlock(detail::RwCore::kUpgradable);
  }
  [[nodiscard]] explicit operator bool() const noexcept { return state_ != nullptr; }

  // Waits until the readers already in have left, then returns the write
  // lock; readers arriving meanwhile wait. The guard is consumed (moved into
  // the task); if the task is cancelled while waiting, the upgradable read is
  // released.
  [[nodiscard]] Task<WriteGuard<T>> upgrade() && { return upgrade_impl(std::move(*this)); }

  template <class U = T>
  requires(!std::is_void_v<U>) [[nodiscard]] const U& operator*() const noexcept { return state_->value; }
  template <class U = T>
  requires(!std::is_void_v<U>) [[nodiscard]] const U* operator->() const noexcept { return &state_->value; }

 private:
  template <class>
  friend class AsyncRwLock;
  friend class WriteGuard<T>;
  explicit UpgradableGuard(std::shared_ptr<detail::RwState<T>> s) noexcept : state_(std::move(s)) {}

  static Task<WriteGuard<T>> upgrade_impl(UpgradableGuard g) {
    const std::shared_ptr<detail::RwCore> core = g.state_;
    co_await detail::async_wait(core, 0, detail::RwCore::kUpgrade);
    // Granted: the upgradable read became the write lock.
    co_return WriteGuard<T>(std::move(g.state_));
  }

  std::shared_ptr<detail::RwState<T>> state_;
};

template <class T>
UpgradableGuard<T> WriteGuard<T>::downgrade() && {
  auto s = std::move(state_);
  s->downgrade_write();
  return UpgradableGuard<T>(std::move(s));
}

// A FIFO, write-preferring asynchronous read-write lock with upgradable
// reads, optionally protecting a value of type T (void: no value).
template <class T = void>
class AsyncRwLock {
 public:
  using ReadGuard = nolu::platform::ReadGuard<T>;
  using UpgradableGuard = nolu::platform::UpgradableGuard<T>;
  using WriteGuard = nolu::platform::WriteGuard<T>;

  AsyncRwLock() : state_(std::make_shared<detail::RwState<T>>()) {}
  template <class U = T>
  requires(!std::is_void_v<U>) explicit AsyncRwLock(U value)
      : state_(std::make_shared<detail::RwState<T>>(std::move(value))) {}

  [[nodiscard]] Task<ReadGuard> read() const { return read_impl(state_); }
  [[nodiscard]] Task<UpgradableGuard> upgradable_read() const { return upgradable_impl(state_); }
  [[nodiscard]] Task<WriteGuard> write() const { return write_impl(state_); }

  // Immediate forms: succeed only if the mode is free now and nobody waits.
  [[nodiscard]] std::optional<ReadGuard> try_read() const {
    if (!state_->try_lock(detail::RwCore::kRead)) return std::nullopt;
    return ReadGuard(state_);
  }
  [[nodiscard]] std::optional<UpgradableGuard> try_upgradable_read() const {
    if (!state_->try_lock(detail::RwCore::kUpgradable)) return std::nullopt;
    return UpgradableGuard(state_);
  }
  [[nodiscard]] std::optional<WriteGuard> try_write() const {
    if (!state_->try_lock(detail::RwCore::kWrite)) return std::nullopt;
    return WriteGuard(state_);
  }

  // Tasks queued for any mode, not counting a pending upgrade (diagnostics
  // and tests).
  [[nodiscard]] std::size_t waiting() const { return state_->queued(); }
  // Whether the upgradable holder is waiting to upgrade.
  [[nodiscard]] bool upgrade_pending() const { return state_->upgrade_pending(); }

 private:
  using State = std::shared_ptr<detail::RwState<T>>;
  static Task<ReadGuard> read_impl(State s) {
    if (!s->try_lock(detail::RwCore::kRead)) {
      const std::shared_ptr<detail::RwCore> core = s;
      co_await detail::async_wait(core, 0, detail::RwCore::kRead);
    }
    co_return ReadGuard(std::move(s));
  }
  static Task<UpgradableGuard> upgradable_impl(State s) {
    if (!s->try_lock(detail::RwCore::kUpgradable)) {
      const std::shared_ptr<detail::RwCore> core = s;
      co_await detail::async_wait(core, 0, detail::RwCore::kUpgradable);
    }
    co_return UpgradableGuard(std::move(s));
  }
  static Task<WriteGuard> write_impl(State s) {
    if (!s->try_lock(detail::RwCore::kWrite)) {
      const std::shared_ptr<detail::RwCore> core = s;
      co_await detail::async_wait(core, 0, detail::RwCore::kWrite);
    }
    co_return WriteGuard(std::move(s));
  }

  State state_;
};

// ---------------------------------------------------------------------------
// Notify

// Wakes every task waiting at the moment notify_all() is called. To wait for
// a condition without missing a wake, register first, then check, then wait:
//   auto w = notify.waiter();
//   if (!ready()) co_await std::move(w).wait();
// A waiter completes at once if notify_all() ran after it was registered.
class Notify {
 public:
  class Waiter {
   public:
    // Completes once notify_all() has been called after this waiter was made.
    // Consumes the waiter.
    [[nodiscard]] Task<void> wait() &&;

   private:
    friend class Notify;
    Waiter(std::shared_ptr<detail::NotifyCore> core, std::uint64_t generation) noexcept
        : core_(std::move(core)), generation_(generation) {}
    std::shared_ptr<detail::NotifyCore> core_;
    std::uint64_t generation_;
  };

  Notify();

  [[nodiscard]] Waiter waiter() const;
  // Shorthand for waiter().wait(): waits for the next notify_all().
  [[nodiscard]] Task<void> notified() const { return waiter().wait(); }
  void notify_all() const;
  // Tasks waiting (diagnostics and tests).
  [[nodiscard]] std::size_t waiting() const { return core_->queued(); }

 private:
  std::shared_ptr<detail::NotifyCore> core_;
};

}  // namespace nolu::platform
