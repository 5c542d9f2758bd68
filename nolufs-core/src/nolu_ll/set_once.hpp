#pragma once
// Slots read without a lock: SetOnce is filled at most once; KeepingSlot
// takes a new value now and then and keeps every value it held. Readers
// see nothing or a whole value, never a half-built one.
#include <atomic>
#include <memory>
#include <utility>

namespace nolu::core {

template <class T>
class SetOnce {
 public:
  SetOnce() = default;
  SetOnce(const SetOnce&) = delete;
  SetOnce& operator=(const SetOnce&) = delete;
  ~SetOnce() { delete slot_.load(std::memory_order_acquire); }

  // Stores `value` unless the slot is filled; returns whether it stored it
  // (a refused value is released before this returns).
  bool set(T value) {
    auto fresh = std::make_unique<T>(std::move(value));
    T* expected = nullptr;
    if (!slot_.compare_exchange_strong(expected, fresh.get(), std::memory_order_acq_rel, std::memory_order_acquire)) {
      return false;
    }
    fresh.release();
    return true;
  }

  // The value, or null while the slot is empty. Valid as long as the slot.
  [[nodiscard]] const T* get() const noexcept { return slot_.load(std::memory_order_acquire); }
  [[nodiscard]] bool is_set() const noexcept { return get() != nullptr; }

 private:
  std::atomic<T*> slot_{nullptr};
};

// A slot whose value is replaced rarely, each value it ever held kept until
// the slot goes, so that what get() returned stays valid as long as the
// slot: a replacement never frees a value a reader may be using.
template <class T>
class KeepingSlot {
 public:
  KeepingSlot() = default;
  KeepingSlot(const KeepingSlot&) = delete;
  KeepingSlot& operator=(const KeepingSlot&) = delete;
  ~KeepingSlot() {
    for (Node* node = latest_.load(std::memory_order_acquire); node != nullptr;) {
      Node* older = node->older;
      delete node;
      node = older;
    }
  }

  // Makes `value` the current one; the one it replaces stays allocated.
  void set(T value) {
    auto* fresh = new Node{std::move(value), latest_.load(std::memory_order_acquire)};
    while (!latest_.compare_exchange_weak(fresh->older, fresh, std::memory_order_acq_rel, std::memory_order_acquire)) {
    }
  }

  // The current value, or null before the first set. Valid as long as the slot.
  [[nodiscard]] const T* get() const noexcept {
    const Node* node = latest_.load(std::memory_order_acquire);
    return node != nullptr ? &node->value : nullptr;
  }

 private:
  struct Node {
    T value;
    Node* older;
  };
  std::atomic<Node*> latest_{nullptr};
};

}  // namespace nolu::core
