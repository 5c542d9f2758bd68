#pragma once
// NamespaceSlot: the resolved custom layout the layer presents, replaced
// whole (copy on write) when a mount records its repository's identity.
//
// Lock rule: a short std::shared_mutex, held only to copy or swap the
// pointer and taken alone (no other lock of the layer is held with it, and
// nothing suspends under it). A replaced layout is released after the lock.
// Any thread or task.
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include "layout/namespace.hpp"

namespace nolu::core {

class NamespaceSlot {
 public:
  // Null: no custom layout.
  explicit NamespaceSlot(std::shared_ptr<const NamespaceLayout> layout) noexcept;
  NamespaceSlot(const NamespaceSlot&) = delete;
  NamespaceSlot& operator=(const NamespaceSlot&) = delete;

  // The layout in force; null without one.
  [[nodiscard]] std::shared_ptr<const NamespaceLayout> get() const;
  // Replaces the layout (null removes it).
  void replace(std::shared_ptr<const NamespaceLayout> layout);
  // Replaces an installed layout by f(installed) under one write lock, so
  // two concurrent edits never lose one another; nothing happens without a
  // layout. `f` must not suspend or take the slot again.
  template <class F>
  void update(F&& f) {
    std::shared_ptr<const NamespaceLayout> previous;
    std::unique_lock lock(mu_);
    if (!layout_) return;
    previous = std::exchange(layout_, f(*layout_));
  }

 private:
  mutable std::shared_mutex mu_;
  std::shared_ptr<const NamespaceLayout> layout_;
};

}  // namespace nolu::core
