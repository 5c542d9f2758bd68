#pragma once
// The inode layer's write-back buffer: WriteWal keyed by FileWalKey,
// versioned by the blob id the buffered content replaces, with
// NoluWalBackend as its backend. The all-zero blob id stands for "no stored
// blob" (a file created here and never published).
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "nolu/platform/result.hpp"
#include "nolu/platform/source_loc.hpp"
#include "nolu/platform/task.hpp"
#include "nolu/vcs/ids.hpp"
#include "nolu_data/write_handle/publish_attempts.hpp"
#include "nolu_ll/error.hpp"
#include "nolu_ll/handles.hpp"
#include "nolu_ll/wal_key.hpp"
#include "write_wal/wal_backend.hpp"
#include "write_wal/write_wal.hpp"

namespace nolu::core {

class InodeStore;
class PathPublications;

// Reads a stored file's whole base content (the layer's read_full_blob: its
// blob, or the rendering of its conflict). The layer's constructor installs
// one that holds the layer weakly and fails with the internal fault
// "NoluLL dropped before WAL backend call" once the layer is gone.
using StoredContentRead =
    std::function<platform::Task<Result<std::optional<std::vector<std::uint8_t>>, LLError>>(Ino)>;
// Publishes a dirty file's bytes (the layer's flush_stored_content; the
// bytes stay valid until the task ends), answering their blob id, asking
// the service as often as the attempts say. Installed like
// StoredContentRead, failing the same way once the layer is gone.
using StoredContentFlush = std::function<platform::Task<Result<vcs::BlobOid, LLError>>(
    FileWalKey, std::span<const std::uint8_t>, PublishAttempts)>;

// Owned by the buffer, which the layer's inode store owns: so it holds the
// two components it reads (the inode store, and the path publications that
// say whether a key's repository is in transition) weakly, and every call
// first makes both strong (failing with the internal fault "NoluLL dropped
// before WAL backend call" once the layer is gone) and keeps them strong
// until the call returns. Takes no lock of its own; calls for different keys
// run concurrently.
class NoluWalBackend {
 public:
  using Error = LLError;
  using Pin = ActiveInodeAddr;

  // Both components, held strongly for one call.
  struct Reached {
    std::shared_ptr<InodeStore> inodes;
    std::shared_ptr<PathPublications> publications;
  };

  NoluWalBackend() = default;
  // Without `read_content` stored content cannot be loaded, without
  // `flush_content` nothing published (as if the layer were gone).
  NoluWalBackend(std::weak_ptr<InodeStore> inodes, std::weak_ptr<PathPublications> publications,
                 StoredContentRead read_content = {}, StoredContentFlush flush_content = {}) noexcept
      : inodes_(std::move(inodes)),
        publications_(std::move(publications)),
        read_content_(std::move(read_content)),
        flush_content_(std::move(flush_content)) {}

  // The components, or the internal fault above located at the caller.
  [[nodiscard]] Result<Reached, LLError> reach(platform::SourceLoc loc = platform::SourceLoc::current()) const;

  // The base content and version of a key the buffer does not hold. A file
  // created here and not yet published (nothing stored behind it) starts
  // from its link target bytes, if any, else empty, at the all-zero id; a
  // stored file from its whole content at its stored_oid (a conflict: its
  // rendering at the all-zero id); anything else fails with
  // stored_oid's error. Stale unless the key is current
  // (InodeStore::ensure_wal_key_current) before and after the read. Takes
  // the file's incarnation lock through the read (overlay.hpp's lock rule):
  // never call it holding that lock.
  [[nodiscard]] platform::Task<Result<WalLoaded<vcs::BlobOid>, LLError>> load(const FileWalKey& key) const;
  // The base version alone; never contacts the service.
  [[nodiscard]] platform::Task<Result<vcs::BlobOid, LLError>> current_version(const FileWalKey& key) const;
  // Publishes a dirty file's bytes through the layer's
  // flush_stored_content; `content` stays valid until the task ends.
  [[nodiscard]] platform::Task<Result<vcs::BlobOid, LLError>> flush(const FileWalKey& key,
                                                                    std::span<const std::uint8_t> content) const;
  // As flush, asking the service once (no retry by the client): the
  // buffer's sweeper and bounded drain retry with pauses of their own.
  [[nodiscard]] platform::Task<Result<vcs::BlobOid, LLError>> flush_once(const FileWalKey& key,
                                                                         std::span<const std::uint8_t> content) const;
  // Whether a failed flush was the service refusing the file's operation
  // for good (a path or content it will never take, or more than the
  // client may send): the buffer then undoes the refused write, or keeps
  // the content out of its sweeps and drains instead of sending it again
  // and again.
  [[nodiscard]] bool refuses(const LLError& error) const noexcept;
  // A refused write was undone: the file's size is `length` again, on its
  // entry if the key still presents it.
  void restored(const FileWalKey& key, std::uint64_t length) const;
  // A counted reference on the key's inode (counting nothing once the layer
  // or the inode is gone). Waits for nothing but that inode's shard lock.
  [[nodiscard]] ActiveInodeAddr pin(const FileWalKey& key) const;

 private:
  std::weak_ptr<InodeStore> inodes_;
  std::weak_ptr<PathPublications> publications_;
  StoredContentRead read_content_;
  StoredContentFlush flush_content_;
};

using FileWal = WriteWal<FileWalKey, vcs::BlobOid, NoluWalBackend, FileWalKeyHash>;

// The buffer's error in the layer's type: a backend error as the LLError it
// carries, a buffer fault as LLError's Fault holding the same fault.
[[nodiscard]] LLError wal_error_to_ll(FileWal::Error error);

}  // namespace nolu::core
