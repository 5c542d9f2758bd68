#pragma once
// A statistics counter that many threads add to at once. A single atomic
// that every thread increments bounces its cache line between the cores on
// each add, which caps a hot path's scaling across threads; here each thread
// adds to one of a few slots on cache lines of their own, and a read sums
// them. Adds are relaxed and never lost; a read taken while others add sees
// some of their adds (like a relaxed load of one atomic). Header-only,
// asio-free.
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

namespace nolu::platform {

class StripedCounter {
 public:
  StripedCounter() = default;
  StripedCounter(const StripedCounter&) = delete;
  StripedCounter& operator=(const StripedCounter&) = delete;

  void fetch_add(std::uint64_t n, std::memory_order = std::memory_order_relaxed) noexcept {
    slots_[thread_slot()].value.fetch_add(n, std::memory_order_relaxed);
  }
  // The sum of all slots.
  [[nodiscard]] std::uint64_t load(std::memory_order = std::memory_order_relaxed) const noexcept {
    std::uint64_t sum = 0;
    for (const Slot& s : slots_) sum += s.value.load(std::memory_order_relaxed);
    return sum;
  }

 private:
  static constexpr std::size_t kSlots = 16;
  struct alignas(64) Slot {
    std::atomic<std::uint64_t> value{0};
  };

  // Threads take slots in turn as they first count anything, so up to
  // kSlots threads (the runtime's workers, typically) never share one.
  static std::size_t thread_slot() noexcept {
    static std::atomic<std::size_t> next{0};
    thread_local const std::size_t slot = next.fetch_add(1, std::memory_order_relaxed) % kSlots;
    return slot;
  }

  std::array<Slot, kSlots> slots_;
};

}  // namespace nolu::platform
