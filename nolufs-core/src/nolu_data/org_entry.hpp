#pragma once
// The organisations the filesystem serves: each is registered once, at
// start, with its service client and a gate. Checkout transitions hold the
// gate shared for their whole length; nothing takes it exclusively today,
// so it never delays them, but it gives an organisation-wide operation a
// place to exclude them all.
#include <atomic>
#include <memory>
#include <set>
#include <string>
#include <string_view>

#include "config/config.hpp"
#include "nolu/platform/concurrent_map.hpp"
#include "nolu/platform/result.hpp"
#include "nolu/platform/sync.hpp"
#include "nolu/platform/task.hpp"
#include "nolu/sdk/client.hpp"
#include "nolu_data/error.hpp"

namespace nolu::core {

class MountList;
class RepoKeys;

// Target of the data layer's spans and events.
inline constexpr std::string_view kDataLogTarget = "nolufs_core::nolu_data";

// The organisation's service client, moved in whole as it was built.
struct OrgClientSlot {
  sdk::NoluClient client;
};

// The gate: a read-write lock over nothing. Only its shared side is taken.
using OrgGate = platform::AsyncRwLock<void>;

// One registered organisation. Shared by the organisation map and by every
// caller that looked it up.
class OrgClient {
 public:
  explicit OrgClient(sdk::NoluClient client);
  OrgClient(const OrgClient&) = delete;
  OrgClient& operator=(const OrgClient&) = delete;

  // The current slot; lock-free, any thread.
  [[nodiscard]] std::shared_ptr<const OrgClientSlot> slot() const { return slot_.load(std::memory_order_acquire); }
  [[nodiscard]] const OrgGate& gate() const noexcept { return gate_; }

 private:
  // Atomically replaceable; nothing replaces it yet, so it holds the client
  // the entry was made with.
  std::atomic<std::shared_ptr<const OrgClientSlot>> slot_;
  OrgGate gate_;
};

// The organisation map: name (byte comparison) -> shared OrgClient. Entries
// are inserted once and never replaced or removed.
class OrgClients {
 public:
  using ReadOnlyNames = std::set<std::string, std::less<>>;

  OrgClients() = default;
  OrgClients(const OrgClients&) = delete;
  OrgClients& operator=(const OrgClients&) = delete;

  // Registers `name` with `client` unless it is registered already (then
  // the existing client and gate stay and `client` is dropped). Either way
  // marks each of `read_only` read-only in `keys` (name form) and records
  // `mode` in `mounts`, replacing an earlier mode. Synchronous; may block
  // the calling thread briefly on a map shard. Meant for start-up, before
  // other tasks use the data layer.
  void add_org_sync(RepoKeys& keys, MountList& mounts, std::string name, sdk::NoluClient client, MountedRepos mode,
                    ReadOnlyNames read_only);

  // Whether `name` is registered. Synchronous, any thread.
  [[nodiscard]] bool has_org_sync(std::string_view name) const;

  // The organisation's entry, or OrgNotFound ("org '{o}' not found").
  // `name` must outlive the awaited task.
  [[nodiscard]] platform::Task<Result<std::shared_ptr<OrgClient>, DataError>> org_client_handle(
      std::string_view name) const;

  // A copy of the organisation's client (sharing its channel and connection
  // pool), or org_client_handle's error. `name` must outlive the awaited
  // task.
  [[nodiscard]] platform::Task<Result<sdk::NoluClient, DataError>> org_client(std::string_view name) const;

  // The entry without waiting (synchronous form of org_client_handle).
  [[nodiscard]] Result<std::shared_ptr<OrgClient>, DataError> find(std::string_view name) const;

 private:
  platform::ConcurrentMap<std::string, std::shared_ptr<OrgClient>> orgs_;
};

}  // namespace nolu::core
