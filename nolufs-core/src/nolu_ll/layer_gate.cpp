/*
 * Hands out pooled gates and lets a holder in only while its ticket's generation is current.
 * Opening and closing each advance the generation by one: a new gate is 1 when open, 2 closed, 3
 * reopened, so ticket 1 stays refused. Entering counts, then checks; closing advances, then waits.
 */
#include "nolu_ll/layer_gate.hpp"

#include <mutex>
#include <thread>
#include <utility>

namespace nolu::core {

namespace {

struct GatePool {
  std::mutex mu;
  LayerGate* free = nullptr;  // guarded by mu; linked through next_free_
};

GatePool& pool() {
  // Never destroyed: tickets may be checked while static objects die.
  static auto* p = new GatePool();
  return *p;
}

std::size_t this_thread_slot(std::size_t slots) {
  static std::atomic<std::size_t> next{0};
  // With 16 slots, the 1st and 17th threads share slot 0, so slots hold counts, not flags.
  thread_local const std::size_t slot = next.fetch_add(1, std::memory_order_relaxed);
  return slot % slots;
}

}  // namespace

LayerTicket LayerGate::open(InodeStore* layer) {
  LayerGate* gate = nullptr;
  {
    std::lock_guard lock(pool().mu);
    gate = pool().free;
    if (gate != nullptr) pool().free = std::exchange(gate->next_free_, nullptr);
  }
  if (gate == nullptr) gate = new LayerGate();  // kept for the process's life
  // Set before the generation moves, so a holder matching the new ticket finds this layer.
  gate->layer_.store(layer, std::memory_order_release);
  const std::uint64_t generation = gate->generation_.fetch_add(1, std::memory_order_seq_cst) + 1;
  return LayerTicket{gate, generation};
}

void LayerGate::close(LayerTicket ticket) noexcept {
  LayerGate* gate = ticket.gate;
  if (gate == nullptr) return;
  gate->generation_.fetch_add(1, std::memory_order_seq_cst);
  for (Slot& slot : gate->slots_) {
    while (slot.inside.load(std::memory_order_seq_cst) != 0) std::this_thread::yield();
  }
  gate->layer_.store(nullptr, std::memory_order_release);
  std::lock_guard lock(pool().mu);
  gate->next_free_ = std::exchange(pool().free, gate);
}

LayerGate::Entered::Entered(LayerTicket ticket) noexcept {
  if (ticket.gate == nullptr) return;
  slot_ = &ticket.gate->slots_[this_thread_slot(kSlots)].inside;
  slot_->fetch_add(1, std::memory_order_seq_cst);
  // Sequentially consistent on both sides: either this load sees close's new generation, or close
  // sees the count above and waits.
  if (ticket.gate->generation_.load(std::memory_order_seq_cst) == ticket.generation) {
    layer_ = ticket.gate->layer_.load(std::memory_order_acquire);
  }
}

LayerGate::Entered::~Entered() {
  // Refused entries were counted too, so they also leave here.
  if (slot_ != nullptr) slot_->fetch_sub(1, std::memory_order_release);
}

}  // namespace nolu::core
