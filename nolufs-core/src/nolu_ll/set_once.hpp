#pragma once
// A slot that is filled at most once and then only read, without a lock:
// readers see either nothing or the one value, never a half-built one.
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

}  // namespace nolu::core
