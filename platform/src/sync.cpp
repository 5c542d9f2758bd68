#include "nolu/platform/sync.hpp"

#include <asio/error.hpp>
#include <cassert>

namespace nolu::platform {
namespace detail {

// ---------------------------------------------------------------------------
// Lists

void WaitList::push_back(WaitNode& n) noexcept {
  n.next_ = nullptr;
  n.prev_ = tail_;
  if (tail_)
    tail_->next_ = &n;
  else
    head_ = &n;
  tail_ = &n;
  ++size_;
}

void WaitList::remove(WaitNode& n) noexcept {
  if (n.prev_)
    n.prev_->next_ = n.next_;
  else
    head_ = n.next_;
  if (n.next_)
    n.next_->prev_ = n.prev_;
  else
    tail_ = n.prev_;
  n.prev_ = n.next_ = nullptr;
  --size_;
}

void ReadyList::push(WaitNode& n) noexcept {
  n.next_ = nullptr;
  if (tail_)
    tail_->next_ = &n;
  else
    head_ = &n;
  tail_ = &n;
}

// ---------------------------------------------------------------------------
// WaitCore

WaitCore::~WaitCore() {
  // Queued nodes keep their core alive, so none can be left here.
  assert(queue_.empty());
}

void WaitCore::take_from_queue(WaitNode& n, ReadyList& out) {
  unlink(n);
  n.state_ = WaitNode::State::Granted;
  out.push(n);
}

void WaitCore::post_all(ReadyList& ready) noexcept {
  WaitNode* n = ready.head_;
  ready.head_ = ready.tail_ = nullptr;
  while (n) {
    WaitNode* next = n->next_;
    n->next_ = nullptr;
    n->post_delivery();  // ownership passes to the posted function
    n = next;
  }
}

void WaitCore::start(std::shared_ptr<WaitCore> core, std::unique_ptr<WaitNode> node) {
  // The hook goes in before anyone else can see the node; a cancellation
  // cannot run before this function returns because it is delivered on the
  // waiter's own executor, which is running us.
  node->install_cancellation();
  WaitCore& c = *core;
  node->core_ = std::move(core);
  bool granted = false;
  {
    std::lock_guard lock(c.mu_);
    if (c.try_take_now(*node)) {
      node->state_ = WaitNode::State::Granted;
      granted = true;
    } else {
      node->state_ = WaitNode::State::Queued;
      c.enqueue(*node);
    }
  }
  // Queued: the core's queue owns the node until it is granted or cancelled.
  WaitNode* raw = node.release();
  if (granted) raw->post_delivery();
}

void WaitCore::on_cancel(WaitNode& node) {
  // Keep the core alive across this call even if the node goes away.
  std::shared_ptr<WaitCore> core = node.core_;
  ReadyList ready;
  bool dequeued = false;
  {
    std::lock_guard lock(core->mu_);
    if (node.state_ == WaitNode::State::Queued) {
      core->unlink(node);
      node.state_ = WaitNode::State::Cancelled;
      dequeued = true;
      // Leaving may unblock those queued behind (e.g. readers behind a writer).
      core->collect(ready);
    } else if (node.state_ == WaitNode::State::Granted) {
      // Already on its way: deliver() hands the grant back.
      node.cancel_seen_ = true;
    }
  }
  post_all(ready);
  if (dequeued) node.post_delivery();
}

void WaitCore::deliver(std::unique_ptr<WaitNode> node) {
  std::shared_ptr<WaitCore> core = std::move(node->core_);
  std::error_code ec;
  if (node->state_ == WaitNode::State::Cancelled) {
    ec = asio::error::operation_aborted;
  } else {
    ReadyList ready;
    {
      std::lock_guard lock(core->mu_);
      if (node->cancel_seen_) {
        core->give_back(*node);
        core->collect(ready);
        ec = asio::error::operation_aborted;
      }
    }
    post_all(ready);
  }
  node->resume(ec);
}

// ---------------------------------------------------------------------------
// Semaphore

bool SemaphoreCore::try_acquire(std::size_t n) {
  std::lock_guard lock(mu_);
  if (!queue_.empty() || available_ < n) return false;
  available_ -= n;
  return true;
}

void SemaphoreCore::release(std::size_t n) {
  if (n == 0) return;
  update([&] { available_ += n; });
}

std::size_t SemaphoreCore::available() const {
  std::lock_guard lock(mu_);
  return available_;
}

bool SemaphoreCore::try_take_now(WaitNode& n) {
  if (!queue_.empty() || available_ < n.arg) return false;
  available_ -= n.arg;
  return true;
}

void SemaphoreCore::collect(ReadyList& out) {
  // Strict FIFO: a large request at the head holds back smaller ones behind it.
  while (WaitNode* head = queue_.front()) {
    if (available_ < head->arg) break;
    available_ -= head->arg;
    take_from_queue(*head, out);
  }
}

void SemaphoreCore::give_back(WaitNode& n) { available_ += n.arg; }

// ---------------------------------------------------------------------------
// Read-write lock

bool RwCore::compatible(std::uint8_t kind) const noexcept {
  switch (kind) {
    case kRead:
      return !writer_ && upgrade_waiter_ == nullptr;
    case kUpgradable:
      return !writer_ && !upgradable_;
    case kWrite:
      return !writer_ && !upgradable_ && readers_ == 0;
    case kUpgrade:
      return readers_ == 0;
  }
  return false;
}

void RwCore::take(std::uint8_t kind) noexcept {
  switch (kind) {
    case kRead:
      ++readers_;
      break;
    case kUpgradable:
      upgradable_ = true;
      break;
    case kWrite:
      writer_ = true;
      break;
    case kUpgrade:
      upgradable_ = false;
      writer_ = true;
      break;
  }
}

void RwCore::untake(std::uint8_t kind) noexcept {
  switch (kind) {
    case kRead:
      --readers_;
      break;
    case kUpgradable:
      upgradable_ = false;
      break;
    case kWrite:
      writer_ = false;
      break;
    case kUpgrade:
      // Back to the upgradable read the upgrading task still holds.
      writer_ = false;
      upgradable_ = true;
      break;
  }
}

bool RwCore::try_lock(Kind kind) {
  std::lock_guard lock(mu_);
  if (!queue_.empty() || !compatible(kind)) return false;
  take(kind);
  return true;
}

void RwCore::unlock(Kind kind) {
  update([&] { untake(kind); });
}

bool RwCore::upgrade_pending() const {
  std::lock_guard lock(mu_);
  return upgrade_waiter_ != nullptr;
}

void RwCore::downgrade_write() {
  update([&] {
    writer_ = false;
    upgradable_ = true;
  });
}

bool RwCore::try_take_now(WaitNode& n) {
  bool in_turn = false;
  switch (n.kind) {
    case kUpgrade:
      in_turn = true;
      break;
    case kRead:
      // Only a queued write is ahead of a reader; queued upgradable
      // requests wait for the upgradable holder, not for readers.
      in_turn = queued_writes_ == 0;
      break;
    case kUpgradable:
      in_turn = queued_writes_ == 0 && queued_upgradables_ == 0;
      break;
    default:
      in_turn = queue_.empty();
      break;
  }
  if (!in_turn || !compatible(n.kind)) return false;
  take(n.kind);
  return true;
}

void RwCore::enqueue(WaitNode& n) {
  if (n.kind == kUpgrade) {
    // Only the single upgradable holder can ask, so there is at most one.
    upgrade_waiter_ = &n;
    return;
  }
  if (n.kind == kWrite) ++queued_writes_;
  if (n.kind == kUpgradable) ++queued_upgradables_;
  queue_.push_back(n);
}

void RwCore::unlink(WaitNode& n) {
  if (&n == upgrade_waiter_) {
    upgrade_waiter_ = nullptr;
    return;
  }
  if (n.kind == kWrite) --queued_writes_;
  if (n.kind == kUpgradable) --queued_upgradables_;
  queue_.remove(n);
}

void RwCore::collect(ReadyList& out) {
  if (upgrade_waiter_ && compatible(kUpgrade)) {
    WaitNode& n = *upgrade_waiter_;
    take(kUpgrade);
    take_from_queue(n, out);
  }
  // In queue order: a write is granted only with nothing before it still
  // waiting, and everything behind a waiting write waits for it; an
  // upgradable request waits behind an earlier one; a reader waits only for
  // a write before it (or for what stops readers: a writer, an upgrade).
  bool waiting_before = false;
  bool upgradable_waiting = false;
  for (WaitNode* n = queue_.front(); n != nullptr;) {
    WaitNode* next = WaitList::next(*n);
    bool grant = false;
    switch (n->kind) {
      case kRead:
        grant = compatible(kRead);
        break;
      case kUpgradable:
        grant = !upgradable_waiting && compatible(kUpgradable);
        break;
      default:
        grant = !waiting_before && compatible(n->kind);
        break;
    }
    if (grant) {
      take(n->kind);
      take_from_queue(*n, out);
    } else {
      if (n->kind == kWrite) break;
      waiting_before = true;
      if (n->kind == kUpgradable) upgradable_waiting = true;
    }
    n = next;
  }
}

void RwCore::give_back(WaitNode& n) { untake(n.kind); }

// ---------------------------------------------------------------------------
// Notify

std::uint64_t NotifyCore::generation() const {
  std::lock_guard lock(mu_);
  return generation_;
}

void NotifyCore::notify_all() {
  update([&] { ++generation_; });
}

bool NotifyCore::try_take_now(WaitNode& n) { return generation_ != n.arg; }

void NotifyCore::collect(ReadyList& out) {
  while (WaitNode* head = queue_.front()) {
    if (generation_ == head->arg) break;  // registered after the last notify
    take_from_queue(*head, out);
  }
}

}  // namespace detail

// ---------------------------------------------------------------------------
// Handles

void SemaphorePermit::release() noexcept {
  // Local copy: the permit may hold the last reference to the semaphore.
  if (auto core = std::move(core_)) core->release(std::exchange(count_, 0));
}

AsyncSemaphore::AsyncSemaphore(std::size_t permits) : core_(std::make_shared<detail::SemaphoreCore>(permits)) {}

Task<SemaphorePermit> AsyncSemaphore::acquire(std::size_t n) const { return acquire_impl(core_, n); }

Task<SemaphorePermit> AsyncSemaphore::acquire_impl(std::shared_ptr<detail::SemaphoreCore> core, std::size_t n) {
  if (!core->try_acquire(n)) co_await detail::async_wait(core, n);
  co_return SemaphorePermit(std::move(core), n);
}

std::optional<SemaphorePermit> AsyncSemaphore::try_acquire(std::size_t n) const {
  if (!core_->try_acquire(n)) return std::nullopt;
  return SemaphorePermit(core_, n);
}

std::size_t AsyncSemaphore::available() const { return core_->available(); }

void AsyncSemaphore::add_permits(std::size_t n) const { core_->add(n); }

AsyncMutex::AsyncMutex() : core_(std::make_shared<detail::SemaphoreCore>(1)) {}

Task<MutexGuard> AsyncMutex::lock() const { return lock_impl(core_); }

Task<MutexGuard> AsyncMutex::lock_impl(std::shared_ptr<detail::SemaphoreCore> core) {
  if (!core->try_acquire(1)) co_await detail::async_wait(core, 1);
  co_return MutexGuard(SemaphorePermit(std::move(core), 1));
}

std::optional<MutexGuard> AsyncMutex::try_lock() const {
  if (!core_->try_acquire(1)) return std::nullopt;
  return MutexGuard(SemaphorePermit(core_, 1));
}

Notify::Notify() : core_(std::make_shared<detail::NotifyCore>()) {}

Notify::Waiter Notify::waiter() const { return Waiter(core_, core_->generation()); }

void Notify::notify_all() const { core_->notify_all(); }

Task<void> Notify::Waiter::wait() && {
  // Moved into the frame so the waiter may be a temporary.
  return [](std::shared_ptr<detail::NotifyCore> core, std::uint64_t generation) -> Task<void> {
    co_await detail::async_wait(core, generation);
  }(std::move(core_), generation_);
}

}  // namespace nolu::platform
