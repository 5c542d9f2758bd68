#pragma once
// How counted inode references reach the layer without keeping it alive and
// without all writing to one shared counter (a weak_ptr upgrade per release
// would make every thread contend on the layer's control block).
//
// Each layer's inode store (inode_store.hpp) takes a gate from a
// process-wide pool for its life, with a generation unique to it. A holder's
// ticket names the gate and that generation. Entering announces the holder on one of the gate's per-thread
// slots (each on its own cache line), then checks the generation: a closed
// or reused gate turns it away. Closing (the layer's destructor, before any
// of its members goes) moves the generation on and waits until every holder that
// got in has left, so a holder inside always sees a whole layer. Gates are
// never freed, only reused, so a stale ticket can always be checked.
#include <atomic>
#include <cstddef>
#include <cstdint>

namespace nolu::core {

class InodeStore;
class LayerGate;

struct LayerTicket {
  LayerGate* gate = nullptr;
  std::uint64_t generation = 0;
};

class LayerGate {
 public:
  // A gate from the pool, opened for `store`.
  [[nodiscard]] static LayerTicket open(InodeStore* store);
  // Turns later holders away, waits for those inside, and returns the gate
  // to the pool. Must not be called by a thread that is inside this gate.
  static void close(LayerTicket ticket) noexcept;

  // While alive, the inode store of the ticket, or null when it is gone.
  class Entered {
   public:
    explicit Entered(LayerTicket ticket) noexcept;
    ~Entered();
    Entered(const Entered&) = delete;
    Entered& operator=(const Entered&) = delete;
    [[nodiscard]] InodeStore* layer() const noexcept { return layer_; }

   private:
    std::atomic<std::uint64_t>* slot_ = nullptr;
    InodeStore* layer_ = nullptr;
  };

 private:
  static constexpr std::size_t kSlots = 16;
  struct alignas(64) Slot {
    std::atomic<std::uint64_t> inside{0};
  };

  std::atomic<std::uint64_t> generation_{0};
  std::atomic<InodeStore*> layer_{nullptr};
  LayerGate* next_free_ = nullptr;  // while pooled; guarded by the pool's mutex
  Slot slots_[kSlots];
};

}  // namespace nolu::core
