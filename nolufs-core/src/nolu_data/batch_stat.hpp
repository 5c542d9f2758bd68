#pragma once
// The answer of NoluData::batch_stat: many paths of one repository looked up
// at once, true of the repository's checkout for as long as it is held.
#include <optional>
#include <string>
#include <vector>

#include "nolu/platform/sync.hpp"
#include "nolu_data/repo_state.hpp"
#include "types/tree_entry.hpp"

namespace nolu::core {

// One path of the answer: its entry, or none when the service reported the
// path as not found.
struct BatchStatEntry {
  std::string path;
  std::optional<TreeEntry> entry;

  friend bool operator==(const BatchStatEntry&, const BatchStatEntry&) = default;
};

// The entries of every asked path, in the service's order, together with a
// shared read of the repository's RepoStateLock. While the snapshot lives,
// nothing can move the checkout (change switches, the change writer's
// advance after a snapshot, the advance after a remote change all wait), so
// the entries stay true of the current checkout.
//
// The holder must not take the same repository's RepoStateLock again while
// it keeps the snapshot: not for writing or upgrading (it would wait for
// its own read), and not even for a plain read, because the lock is
// write-preferring and FIFO, so a read queued behind a waiting writer waits
// for that writer, which waits for this snapshot. Drop the snapshot (or call
// release()) before anything that may lock the repository's state: a
// checkout transition, a write through the change writer,
// current_checkout, resolve_path, batch_stat itself.
//
// Movable, not copyable.
struct BatchStatSnapshot {
  std::vector<BatchStatEntry> entries;
  platform::ReadGuard<RepoState> state;

  // The checkout the entries describe (read through the held guard).
  [[nodiscard]] const RepoState& checkout() const noexcept { return *state; }
  // Ends the hold early; the entries stay.
  void release() noexcept { state.unlock(); }
};

}  // namespace nolu::core
