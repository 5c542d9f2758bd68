#pragma once
// Channels between tasks: a one-shot value and a bounded broadcast.
// Receiving is cancellation-safe (a cancelled receive consumes nothing), and
// a woken receiver resumes on its own executor, never on the sender's stack.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "nolu/platform/detail/wait_core.hpp"
#include "nolu/platform/result.hpp"
#include "nolu/platform/task.hpp"

namespace nolu::platform {

// The other side is gone: the sender was dropped without sending, or every
// broadcast sender was dropped and the buffered items were all received.
struct Closed {
  friend bool operator==(Closed, Closed) noexcept { return true; }
};

// ---------------------------------------------------------------------------
// Oneshot

namespace detail {
template <class T>
class OneshotCore final : public WaitCore {
 public:
  // All members guarded by mu_.
  std::optional<T> value;
  bool sender_gone = false;
  bool receiver_gone = false;

  std::mutex& mutex() const noexcept { return mu_; }

 protected:
  bool try_take_now(WaitNode&) override { return value.has_value() || sender_gone; }
  void collect(ReadyList& out) override {
    if (!value && !sender_gone) return;
    while (WaitNode* n = queue_.front()) take_from_queue(*n, out);
  }
};
}  // namespace detail

template <class T>
class OneshotSender {
 public:
  OneshotSender(OneshotSender&&) noexcept = default;
  OneshotSender& operator=(OneshotSender&& other) noexcept {
    if (this != &other) {
      drop();
      core_ = std::move(other.core_);
    }
    return *this;
  }
  ~OneshotSender() { drop(); }

  // Delivers the value; gives it back if the receiver is already gone.
  // Consumes the sender.
  [[nodiscard]] Result<void, T> send(T value) && {
    auto core = std::move(core_);
    bool delivered = false;
    core->update([&] {
      if (core->receiver_gone) return;
      core->value.emplace(std::move(value));
      delivered = true;
    });
    if (!delivered) return make_unexpected(std::move(value));
    return {};
  }
  // Whether the receiver has been dropped (sending would be pointless).
  [[nodiscard]] bool is_closed() const {
    std::lock_guard lock(core_->mutex());
    return core_->receiver_gone;
  }

 private:
  template <class>
  friend struct Oneshot;
  explicit OneshotSender(std::shared_ptr<detail::OneshotCore<T>> core) noexcept : core_(std::move(core)) {}
  void drop() noexcept {
    if (auto core = std::move(core_)) core->update([&] { core->sender_gone = true; });
  }
  std::shared_ptr<detail::OneshotCore<T>> core_;
};

template <class T>
class OneshotReceiver {
 public:
  enum class TryRecvError { Empty, Closed };

  OneshotReceiver(OneshotReceiver&&) noexcept = default;
  OneshotReceiver& operator=(OneshotReceiver&& other) noexcept {
    if (this != &other) {
      drop();
      core_ = std::move(other.core_);
    }
    return *this;
  }
  ~OneshotReceiver() { drop(); }

  // Waits for the value, or Closed if the sender was dropped unsent (or the
  // receiver was already consumed). Consumes the receiver.
  [[nodiscard]] Task<Result<T, Closed>> recv() && { return recv_impl(std::move(*this)); }

  // The value if it has arrived.
  [[nodiscard]] Result<T, TryRecvError> try_recv() {
    std::lock_guard lock(core_->mutex());
    if (core_->value) {
      T v = std::move(*core_->value);
      core_->value.reset();
      core_->sender_gone = true;  // a oneshot delivers once
      return v;
    }
    return make_unexpected(core_->sender_gone ? TryRecvError::Closed : TryRecvError::Empty);
  }

 private:
  template <class>
  friend struct Oneshot;
  explicit OneshotReceiver(std::shared_ptr<detail::OneshotCore<T>> core) noexcept : core_(std::move(core)) {}

  static Task<Result<T, Closed>> recv_impl(OneshotReceiver rx) {
    auto core = rx.core_;
    if (!core) co_return make_unexpected(Closed{});  // already received
    for (;;) {
      {
        std::lock_guard lock(core->mutex());
        if (core->value) {
          T v = std::move(*core->value);
          core->value.reset();
          core->sender_gone = true;
          co_return v;
        }
        if (core->sender_gone) co_return make_unexpected(Closed{});
      }
      co_await detail::async_wait(core);
    }
  }

  void drop() noexcept {
    if (auto core = std::move(core_)) {
      std::lock_guard lock(core->mutex());
      core->receiver_gone = true;
      core->value.reset();
    }
  }
  std::shared_ptr<detail::OneshotCore<T>> core_;
};

// A single value from one sender to one receiver.
//   auto [tx, rx] = Oneshot<int>::create();
template <class T>
struct Oneshot {
  using Sender = OneshotSender<T>;
  using Receiver = OneshotReceiver<T>;

  [[nodiscard]] static std::pair<Sender, Receiver> create() {
    auto core = std::make_shared<detail::OneshotCore<T>>();
    return {Sender(core), Receiver(core)};
  }
};

// ---------------------------------------------------------------------------
// Broadcast

// The receiver fell more than the channel's capacity behind; `skipped` items
// were dropped for it and it continues with the oldest one still buffered.
struct Lagged {
  std::uint64_t skipped;
  friend bool operator==(Lagged, Lagged) = default;
};

using BroadcastError = std::variant<Lagged, Closed>;

namespace detail {
template <class T>
class BroadcastCore final : public WaitCore {
 public:
  explicit BroadcastCore(std::size_t capacity) : ring(capacity == 0 ? 1 : capacity) {}

  std::mutex& mutex() const noexcept { return mu_; }

  // All guarded by mu_. Items head..tail-1 are buffered; item s lives at
  // ring[s % ring.size()].
  std::vector<std::optional<T>> ring;
  std::uint64_t head = 0;
  std::uint64_t tail = 0;
  std::size_t senders = 0;
  std::size_t receivers = 0;

 protected:
  // A receiver waiting at sequence `arg` wakes when an item past it exists or
  // the channel closes.
  bool try_take_now(WaitNode& n) override { return tail > n.arg || senders == 0; }
  void collect(ReadyList& out) override {
    WaitNode* n = queue_.front();
    while (n) {
      WaitNode* next = WaitList::next(*n);
      if (tail > n->arg || senders == 0) take_from_queue(*n, out);
      n = next;
    }
  }
};
}  // namespace detail

template <class T>
class BroadcastReceiver;

// Sends to every receiver subscribed at the time. Copyable; the channel
// closes when the last sender is gone.
template <class T>
class BroadcastSender {
 public:
  BroadcastSender(const BroadcastSender& other) : core_(other.core_) {
    std::lock_guard lock(core_->mutex());
    ++core_->senders;
  }
  BroadcastSender(BroadcastSender&& other) noexcept : core_(std::move(other.core_)) {}
  BroadcastSender& operator=(BroadcastSender other) noexcept {
    std::swap(core_, other.core_);
    return *this;
  }
  ~BroadcastSender() {
    if (auto core = std::move(core_)) core->update([&] { --core->senders; });
  }

  // Buffers the item (evicting the oldest when full) and wakes receivers.
  // Returns how many receivers were subscribed; with none, nothing is kept.
  std::size_t send(T item) const {
    std::size_t receivers = 0;
    core_->update([&] {
      receivers = core_->receivers;
      if (receivers == 0) return;
      auto& c = *core_;
      if (c.tail - c.head == c.ring.size()) {
        c.ring[c.head % c.ring.size()].reset();
        ++c.head;
      }
      c.ring[c.tail % c.ring.size()].emplace(std::move(item));
      ++c.tail;
    });
    return receivers;
  }

  // A new receiver that sees items sent from now on.
  [[nodiscard]] BroadcastReceiver<T> subscribe() const { return BroadcastReceiver<T>(core_); }

  [[nodiscard]] std::size_t receiver_count() const {
    std::lock_guard lock(core_->mutex());
    return core_->receivers;
  }

 private:
  template <class>
  friend struct BroadcastChannel;
  explicit BroadcastSender(std::shared_ptr<detail::BroadcastCore<T>> core) : core_(std::move(core)) {
    std::lock_guard lock(core_->mutex());
    ++core_->senders;
  }
  std::shared_ptr<detail::BroadcastCore<T>> core_;
};

// One subscriber's cursor into the channel. Movable. Items are copies.
template <class T>
class BroadcastReceiver {
 public:
  BroadcastReceiver(BroadcastReceiver&& other) noexcept : core_(std::move(other.core_)), next_(other.next_) {}
  BroadcastReceiver& operator=(BroadcastReceiver&& other) noexcept {
    if (this != &other) {
      drop();
      core_ = std::move(other.core_);
      next_ = other.next_;
    }
    return *this;
  }
  ~BroadcastReceiver() { drop(); }

  // The next item; Lagged{n} once after falling behind (the next call
  // returns the oldest item still buffered); Closed when every sender is
  // gone and everything buffered was received. The receiver must outlive
  // the returned task.
  [[nodiscard]] Task<Result<T, BroadcastError>> recv() {
    for (;;) {
      if (auto r = try_take()) co_return std::move(*r);
      co_await detail::async_wait(core_, next_);
    }
  }

  // Like recv() but never waits: std::nullopt when nothing is pending.
  [[nodiscard]] std::optional<Result<T, BroadcastError>> try_recv() { return try_take(); }

  // Another receiver at the current end of the channel.
  [[nodiscard]] BroadcastReceiver resubscribe() const { return BroadcastReceiver(core_); }

 private:
  friend class BroadcastSender<T>;
  template <class>
  friend struct BroadcastChannel;
  explicit BroadcastReceiver(std::shared_ptr<detail::BroadcastCore<T>> core) : core_(std::move(core)) {
    std::lock_guard lock(core_->mutex());
    ++core_->receivers;
    next_ = core_->tail;
  }

  std::optional<Result<T, BroadcastError>> try_take() {
    auto& c = *core_;
    std::lock_guard lock(c.mutex());
    if (next_ < c.head) {
      std::uint64_t skipped = c.head - next_;
      next_ = c.head;
      return Result<T, BroadcastError>(make_unexpected(BroadcastError(Lagged{skipped})));
    }
    if (next_ < c.tail) {
      T item = *c.ring[next_ % c.ring.size()];
      ++next_;
      return Result<T, BroadcastError>(std::move(item));
    }
    if (c.senders == 0) return Result<T, BroadcastError>(make_unexpected(BroadcastError(Closed{})));
    return std::nullopt;
  }

  void drop() noexcept {
    if (auto core = std::move(core_)) {
      std::lock_guard lock(core->mutex());
      --core->receivers;
    }
  }

  std::shared_ptr<detail::BroadcastCore<T>> core_;
  std::uint64_t next_ = 0;
};

// A bounded multi-producer, multi-consumer broadcast: every receiver sees
// every item sent after it subscribed, unless it falls more than `capacity`
// items behind, in which case it skips the oldest and is told how many.
//   auto [tx, rx] = BroadcastChannel<Event>::create(1024);
template <class T>
struct BroadcastChannel {
  using Sender = BroadcastSender<T>;
  using Receiver = BroadcastReceiver<T>;

  [[nodiscard]] static std::pair<Sender, Receiver> create(std::size_t capacity) {
    auto core = std::make_shared<detail::BroadcastCore<T>>(capacity);
    Sender tx(core);
    Receiver rx(core);
    return {std::move(tx), std::move(rx)};
  }
};

}  // namespace nolu::platform
