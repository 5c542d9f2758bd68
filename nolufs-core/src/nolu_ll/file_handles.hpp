#pragma once
// FileHandles: opening files and ending a presentation under open handles.
// It owns the handle-number counter and the rule that ties a capture to a
// detach of the same inode; the entries, link targets, conflict renderings
// and write-back records it reads belong to the inode store it is given.
//
// Lock rules: a capture and a detach of one inode each hold the inode's
// path incarnation's `lock` across their whole work, so a handle is
// captured entirely before a detach (which then sees it open and freezes
// its bytes) or fails Stale after it. Inside that lock they take one inode
// shard lock at a time, for one callback. Nothing else of the layer is held.
// Whoever calls them must not hold that incarnation's lock.
//
// Threading: coroutines and synchronous queries alike may run on any thread
// or task; the store passed by reference must outlive the awaited task.
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>

#include "nolu/platform/bytes.hpp"
#include "nolu/platform/result.hpp"
#include "nolu/platform/task.hpp"
#include "nolu_ll/entry.hpp"
#include "nolu_ll/error.hpp"
#include "nolu_ll/handles.hpp"
#include "nolu_ll/wal_key.hpp"

namespace nolu::core {

class InodeStore;

class FileHandles {
 public:
  FileHandles() = default;
  FileHandles(const FileHandles&) = delete;
  FileHandles& operator=(const FileHandles&) = delete;

  // Opens the file `addr` stands for: a handle with its own counted
  // reference, a lease on the current incarnation and a snapshot of the
  // file (snapshot_data). Internal "itable lookup failed on active inode"
  // without an entry; Stale when the entry no longer presents the
  // incarnation it had or is detached; IsDirectory for a directory. Takes
  // the next handle number only once nothing can fail. `addr` and `inodes`
  // must outlive the task.
  [[nodiscard]] platform::Task<Result<ActiveFileHandle, LLError>> capture(const ActiveInodeAddr& addr,
                                                                          InodeStore& inodes);

  // Ends an inode's standing for its path, leaving it in the table: when
  // someone besides the entry may still read the presentation, freezes its
  // data on the incarnation (a failed read is logged at warning level and
  // freezes attributes only); drops its write-back record; marks it held
  // open when handles are; marks it detached. Nothing happens to an absent,
  // already detached or re-presented inode.
  [[nodiscard]] static platform::Task<void> detach(Ino addr, InodeStore& inodes);

  // A file's bytes from the first source that has them: write-back record,
  // heap node, link target, cached conflict rendering; none otherwise.
  [[nodiscard]] static platform::Task<Result<std::optional<platform::SharedBytes>, LLError>> snapshot_data(
      FileWalKey key, Backing backing, const InodeStore& inodes);

  // Whether `incarnation` is the one `entry` presents and neither is
  // detached. Call with the entry read under its shard lock.
  [[nodiscard]] static bool matches_incarnation(const std::shared_ptr<PathIncarnation>& incarnation,
                                                const InoEntry& entry) noexcept;
  // Whether the inode's entry still presents `incarnation` (one shard lock).
  [[nodiscard]] static bool incarnation_is_current(Ino addr, const std::shared_ptr<PathIncarnation>& incarnation,
                                                   const InodeStore& inodes);
  // Marks an entry (held under its exclusive shard lock) and its
  // incarnation detached.
  static void detach_entry(InoEntry& entry) noexcept;

  // The number the next capture takes.
  [[nodiscard]] std::uint64_t next_handle() const noexcept { return next_handle_.load(std::memory_order_relaxed); }

 private:
  // File and directory handle numbers share it (fetch-and-add; the old
  // value is the one taken).
  std::atomic<std::uint64_t> next_handle_{0};
};

}  // namespace nolu::core
