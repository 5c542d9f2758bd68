#pragma once
// The waiting machinery shared by every asynchronous primitive (semaphore,
// mutex, read-write lock, notify, channels).
//
// A waiter is a WaitNode holding the suspended coroutine's completion
// handler. A primitive's state derives from WaitCore, which owns the FIFO
// queue of nodes and one std::mutex guarding the queue and the primitive's
// own counters. The rules every primitive inherits:
//   - a node is granted (marked Granted, its permit taken) under the lock;
//   - the waiter is never resumed on the granting thread: its node is posted
//     to the waiter's own executor, which resumes it there;
//   - a waiter whose task is cancelled while queued leaves the queue at once
//     and is resumed with operation_aborted; one cancelled after being granted
//     but before resuming hands its grant back (the primitive passes it on)
//     and is resumed with operation_aborted too, so no grant is ever lost;
//   - every node keeps its primitive alive until it has been resumed.
#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/cancellation_type.hpp>
#include <asio/post.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <system_error>
#include <utility>

#include "nolu/platform/detail/scheduler.hpp"
#include "nolu/platform/task.hpp"

namespace nolu::platform::detail {

// The runtime's executor: where a waiter is resumed when its handler names
// no executor of its own (coroutine handlers always do). Defined in runtime.cpp.
[[nodiscard]] RuntimeExecutor fallback_executor();

class WaitCore;

class WaitNode {
 public:
  enum class State : std::uint8_t { Idle, Queued, Granted, Cancelled };

  WaitNode(const WaitNode&) = delete;
  WaitNode& operator=(const WaitNode&) = delete;
  virtual ~WaitNode() = default;

  // Primitive-specific request: permits wanted, generation or sequence seen.
  std::uint64_t arg = 0;
  // Primitive-specific kind of request (read-write lock modes).
  std::uint8_t kind = 0;

 protected:
  WaitNode() = default;

  // Connects the waiter's cancellation slot to WaitCore::on_cancel. Runs on
  // the waiter's executor before the node becomes visible to other threads.
  virtual void install_cancellation() = 0;
  // Hands this node (ownership included) to a function posted to the
  // waiter's executor, which calls WaitCore::deliver. Called without any lock.
  virtual void post_delivery() = 0;
  // Resumes the waiter with `ec`. Runs on the waiter's executor.
  virtual void resume(std::error_code ec) = 0;

 private:
  friend class WaitCore;
  friend class WaitList;
  friend class ReadyList;
  WaitNode* prev_ = nullptr;
  WaitNode* next_ = nullptr;
  State state_ = State::Idle;
  bool cancel_seen_ = false;  // guarded by the core's mutex
  std::shared_ptr<WaitCore> core_;
};

// Intrusive FIFO of queued nodes. Not thread-safe: the owning core's mutex
// guards it.
class WaitList {
 public:
  [[nodiscard]] bool empty() const noexcept { return head_ == nullptr; }
  [[nodiscard]] std::size_t size() const noexcept { return size_; }
  [[nodiscard]] WaitNode* front() const noexcept { return head_; }
  [[nodiscard]] static WaitNode* next(const WaitNode& n) noexcept { return n.next_; }
  void push_back(WaitNode& n) noexcept;
  void remove(WaitNode& n) noexcept;

 private:
  WaitNode* head_ = nullptr;
  WaitNode* tail_ = nullptr;
  std::size_t size_ = 0;
};

// Nodes granted under the lock, to be posted once the lock is released.
// Reuses the nodes' own links, so granting never allocates.
class ReadyList {
 public:
  void push(WaitNode& n) noexcept;
  [[nodiscard]] bool empty() const noexcept { return head_ == nullptr; }

 private:
  friend class WaitCore;
  WaitNode* head_ = nullptr;
  WaitNode* tail_ = nullptr;
};

class WaitCore {
 public:
  WaitCore() = default;
  WaitCore(const WaitCore&) = delete;
  WaitCore& operator=(const WaitCore&) = delete;
  virtual ~WaitCore();

  // Starts a wait: grants it at once if the primitive allows, else queues it.
  // Runs on the waiter's executor (from the operation's initiation).
  static void start(std::shared_ptr<WaitCore> core, std::unique_ptr<WaitNode> node);
  // The cancellation hook of a waiting node. Runs on the waiter's executor.
  static void on_cancel(WaitNode& node);
  // Resumes a granted or cancelled node. Runs on the waiter's executor.
  static void deliver(std::unique_ptr<WaitNode> node);

  // Number of queued waiters (diagnostics and tests).
  [[nodiscard]] std::size_t queued() const {
    std::lock_guard lock(mu_);
    return queue_.size();
  }

  // Runs `change` under the lock, then grants whatever it made grantable and
  // posts those waiters. `change` must not resume anything itself.
  template <class F>
  void update(F&& change) {
    ReadyList ready;
    {
      std::lock_guard lock(mu_);
      std::forward<F>(change)();
      collect(ready);
    }
    post_all(ready);
  }

 protected:
  // The hooks below are all called with mu_ held.

  // Whether `n` can be granted without waiting; if so, takes the grant.
  // Must respect queue order (a late arrival never jumps the queue).
  virtual bool try_take_now(WaitNode& n) = 0;
  // Moves every queued node that can now be granted into `out`, taking its
  // grant (use take_from_queue).
  virtual void collect(ReadyList& out) = 0;
  // Undoes the grant of a node that was cancelled before it resumed.
  virtual void give_back(WaitNode& /*n*/) {}
  // Queues `n` (default: at the back of the FIFO).
  virtual void enqueue(WaitNode& n) { queue_.push_back(n); }
  // Removes a queued `n` (default: from the FIFO).
  virtual void unlink(WaitNode& n) { queue_.remove(n); }

  // Removes a queued `n` (through unlink), marks it granted and adds it to `out`.
  void take_from_queue(WaitNode& n, ReadyList& out);

  // Posts every node of `ready`. Called without mu_.
  static void post_all(ReadyList& ready) noexcept;

  mutable std::mutex mu_;
  WaitList queue_;
};

// A node carrying a concrete completion handler.
template <class Handler>
class HandlerNode final : public WaitNode {
 public:
  explicit HandlerNode(Handler handler) : handler_(std::move(handler)) {}

 protected:
  void install_cancellation() override {
    auto slot = asio::get_associated_cancellation_slot(handler_);
    if (slot.is_connected()) slot.template emplace<CancelHook>(this);
  }

  void post_delivery() override {
    auto ex = asio::get_associated_executor(handler_, fallback_executor());
    asio::post(ex, [self = std::unique_ptr<HandlerNode>(this)]() mutable { WaitCore::deliver(std::move(self)); });
  }

  void resume(std::error_code ec) override {
    auto slot = asio::get_associated_cancellation_slot(handler_);
    if (slot.is_connected()) slot.clear();
    Handler h = std::move(handler_);
    std::move(h)(ec);
  }

 private:
  // A constructor of its own: asio builds it as CancelHook(node), which an
  // aggregate allows only from C++20's parenthesised aggregate init, which
  // clang 14 lacks.
  struct CancelHook {
    explicit CancelHook(WaitNode* n) noexcept : node(n) {}
    WaitNode* node;
    void operator()(asio::cancellation_type_t type) const {
      if (type != asio::cancellation_type::none) WaitCore::on_cancel(*node);
    }
  };

  Handler handler_;
};

struct WaitInitiation {
  std::shared_ptr<WaitCore> core;
  std::uint64_t arg;
  std::uint8_t kind;

  template <class Handler>
  void operator()(Handler&& handler) {
    auto node = std::make_unique<HandlerNode<std::decay_t<Handler>>>(std::forward<Handler>(handler));
    node->arg = arg;
    node->kind = kind;
    WaitCore::start(std::move(core), std::move(node));
  }
};

// Waits on `core` until it grants the request (arg, kind). Completes with
// operation_aborted (thrown inside a Task) when the awaiting task is
// cancelled; in that case nothing was granted.
// Takes the core by reference so that callers pass a named variable: no
// resource-owning temporary is built inside their co_await expression.
template <class Core>
[[nodiscard]] auto async_wait(const std::shared_ptr<Core>& core, std::uint64_t arg = 0, std::uint8_t kind = 0) {
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(std::error_code)>(WaitInitiation{core, arg, kind},
                                                                                     asio::use_awaitable);
}

}  // namespace nolu::platform::detail
