#pragma once
// Buffered changes a presentation reset takes out of the write-back buffer.
//
// Invariant: a change the buffer held dirty (written here, not yet on the
// service, not refused for good) is never dropped by a reset. A reset
// detaches every loaded inode below the repository, and with it the
// buffer's entries, which are keyed by inode and incarnation; the dirty
// ones are copied out first, by repository path, and published from here
// once the reset is over (create-file for a file never published, else
// modify-file, each followed by a selective reset of its path so that the
// presentation shows it). A quota or an unreachable service leaves them
// queued and retried with growing pauses, never holding up the others; a
// later write, removal or move of the path here supersedes the queued copy
// (the layer's writes and mutations call `supersede`). A write whose
// publication another writer overtook (its caller was told StaleWrite, the
// file is then presented as the service has it) is marked and not taken,
// unless written again since.
//
// Threading: the queue is guarded by its own mutex, held only for
// synchronous steps; at most one publisher task runs at a time, holding the
// layer weakly between attempts.
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "nolu/platform/bytes.hpp"
#include "nolu/platform/runtime.hpp"
#include "nolu/platform/task.hpp"
#include "nolu_ll/reset.hpp"
#include "nolu_ll/wal_key.hpp"

namespace nolu::core {

class NoluLL;
struct NoluLLInner;

// One taken change: where it goes and its whole content (shared, so the
// publisher's copies of a queued change cost no copy of its bytes).
struct SalvagedChange {
  std::string org;
  std::string repo;
  std::string path;  // repository relative
  platform::SharedBytes content;
  bool created = false;  // never published: created on the service
  bool executable = false;
};

class SalvagedChanges {
 public:
  SalvagedChanges() = default;
  SalvagedChanges(const SalvagedChanges&) = delete;
  SalvagedChanges& operator=(const SalvagedChanges&) = delete;
  // Cancels a running publisher.
  ~SalvagedChanges();

  // Queues `changes` (one queued for the same path is replaced, keeping its
  // place). True when no publisher runs: the caller starts one and hands
  // its handle to `started`.
  [[nodiscard]] bool add(std::vector<SalvagedChange> changes);
  void started(platform::JoinHandle<void> publisher);

  // The oldest queued change, a copy, with the queue's front generation.
  struct Front {
    SalvagedChange change;
    std::uint64_t generation = 0;
  };
  // The oldest change; none, and the publisher counted as stopped, when the
  // queue is empty.
  [[nodiscard]] std::optional<Front> front_or_stop();
  // Removes the oldest change when it is still the one `front_or_stop`
  // gave; a newer copy of its path queued meanwhile stays.
  void pop_if_front(const Front& published);
  // Drops the queued changes of `path` and of everything below it: written,
  // removed or moved here since the reset, the file's later state wins.
  void supersede(std::string_view org, std::string_view repo, std::string_view path);
  // Moves the oldest change to the back, so that one the service keeps
  // refusing does not hold up the others.
  void rotate();

  // The buffered content of `key` at `generation` was refused because
  // another writer overtook it: a reset drops it rather than take it.
  void mark_overtaken(const FileWalKey& key, std::uint64_t generation);
  // Whether `key` was marked at exactly `generation`; forgets the mark.
  [[nodiscard]] bool take_overtaken_mark(const FileWalKey& key, std::uint64_t generation);

  [[nodiscard]] bool empty() const;
  [[nodiscard]] std::size_t size() const;
  // Every queued change, oldest first (their bytes shared, not copied).
  [[nodiscard]] std::vector<SalvagedChange> queued() const;

 private:
  mutable std::mutex mu_;
  std::deque<SalvagedChange> queue_;            // guarded by mu_
  std::uint64_t front_generation_ = 0;          // guarded by mu_: bumped whenever the front changes
  bool running_ = false;                        // guarded by mu_
  std::unordered_map<FileWalKey, std::uint64_t, FileWalKeyHash> overtaken_;  // guarded by mu_
  std::optional<platform::JoinHandle<void>> publisher_;  // guarded by mu_
};

namespace salvage {

// Copies out the dirty, unrefused buffer entries of `inodes` before a reset
// detaches them. Needs the repository publication's state held for the
// reset (no write lands in between) and every inode still attached.
[[nodiscard]] std::vector<std::pair<FileWalKey, SalvagedChange>> take_before_detach(const NoluLL& ll,
                                                                                     std::span<const EvictedInode> inodes);
// Queues what the detach really took out of the buffer (entries still there
// stay the buffer's) and starts the publisher if none runs.
void queue_after_detach(const NoluLL& ll, std::vector<std::pair<FileWalKey, SalvagedChange>> taken);
// A write or mutation of `ino` (a file or directory of a repository) is
// about to change it here: queued copies of it, or below it, give way.
void supersede_at(const NoluLL& ll, Ino ino);
// As supersede_at, by repository path.
void supersede_path(const NoluLL& ll, std::string_view org, std::string_view repo, std::string_view path);

}  // namespace salvage
}  // namespace nolu::core
