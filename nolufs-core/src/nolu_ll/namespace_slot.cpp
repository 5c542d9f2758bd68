// The layout slot's copy and swap.
#include "nolu_ll/namespace_slot.hpp"

namespace nolu::core {

NamespaceSlot::NamespaceSlot(std::shared_ptr<const NamespaceLayout> layout) noexcept : layout_(std::move(layout)) {}

std::shared_ptr<const NamespaceLayout> NamespaceSlot::get() const {
  std::shared_lock lock(mu_);
  // The returned copy is made before `lock` releases, so no swap can overlap it.
  return layout_;
}

void NamespaceSlot::replace(std::shared_ptr<const NamespaceLayout> layout) {
  std::unique_lock lock(mu_);
  // The old layout lands in the parameter, which outlives `lock`, so it is released after the
  // mutex.
  layout_.swap(layout);
}

}  // namespace nolu::core
