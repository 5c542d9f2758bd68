#pragma once
// An organisation as the data layer registers it at start: its service
// client and its gate. Checkout transitions hold the gate shared for their
// whole length and layout resolution holds it shared per repository;
// nothing takes it exclusively today, so it never delays them, but it gives
// an organisation-wide operation a place to exclude them all.
#include <atomic>
#include <memory>

#include "nolu/platform/sync.hpp"
#include "nolu/sdk/client.hpp"

namespace nolu::core {

// The organisation's service client, moved in whole as it was built.
struct OrgClientSlot {
  sdk::NoluClient client;
};

// The gate: a read-write lock over nothing. Only its shared side is taken.
using OrgGate = platform::AsyncRwLock<void>;

// One registered organisation (not to be confused with the client's own
// light `sdk::OrgClient` handle). Shared by the data layer's organisation
// map and by every caller that looked it up; lives as long as its last
// holder.
class OrgEntry {
 public:
  explicit OrgEntry(sdk::NoluClient client)
      : slot_(std::make_shared<const OrgClientSlot>(OrgClientSlot{std::move(client)})) {}
  OrgEntry(const OrgEntry&) = delete;
  OrgEntry& operator=(const OrgEntry&) = delete;

  // The current slot; lock-free, any thread.
  [[nodiscard]] std::shared_ptr<const OrgClientSlot> slot() const { return slot_.load(std::memory_order_acquire); }
  [[nodiscard]] const OrgGate& gate() const noexcept { return gate_; }

 private:
  // Atomically replaceable; nothing replaces it yet, so it holds the client
  // the entry was made with.
  std::atomic<std::shared_ptr<const OrgClientSlot>> slot_;
  OrgGate gate_;
};

}  // namespace nolu::core
