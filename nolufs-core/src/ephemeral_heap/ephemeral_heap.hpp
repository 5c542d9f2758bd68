#pragma once
// The ephemeral heap: the local-only part of every repository (files,
// directories and links that exist only on this machine, and the overlay
// copies the inode layer makes of repository files). One in-memory tree per
// (organisation, repository); file contents and link targets live in heap
// byte vectors of a memory-mapped heap the ephemeral heap owns. Nothing
// survives a restart.
//
// Ownership: nodes are shared (ActiveEphemeralId); a node lives while any
// handle does, also after it is unlinked, so the inode layer can keep using
// a node it holds. A node must not be read or written once the heap is gone.
//
// Threading: every operation is synchronous, takes its own blocking locks and
// releases them before it returns; no caller ever holds one. Lock order: the
// roots lock before a root's node lock; a parent's node lock before a
// child's; a node's write lock before the memory-mapped heap's locks.
// Handles that a call gives up (a replaced child, a removed root) are
// released after the locks are dropped.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "mmap_heap/io_error.hpp"
#include "mmap_heap/mmap_heap.hpp"
#include "nolu/platform/bytes.hpp"
#include "nolu/platform/result.hpp"

namespace nolu::core {

class EphemeralHeapError {
 public:
  enum class Kind : std::uint8_t { Heap, WrongNodeKind, OffsetOverflow };

  // The memory-mapped heap gave no storage.
  [[nodiscard]] static EphemeralHeapError heap(IoError error) {
    return EphemeralHeapError(Kind::Heap, std::move(error));
  }
  // Writing or truncating a node that is not a file; linking into one that
  // is not a directory.
  [[nodiscard]] static EphemeralHeapError wrong_node_kind() { return EphemeralHeapError(Kind::WrongNodeKind, {}); }
  // A write whose offset plus length exceeds the 64-bit range.
  [[nodiscard]] static EphemeralHeapError offset_overflow() { return EphemeralHeapError(Kind::OffsetOverflow, {}); }

  [[nodiscard]] Kind kind() const noexcept { return kind_; }
  // The heap's error for Kind::Heap, else null.
  [[nodiscard]] const IoError* io_error() const noexcept { return io_ ? &*io_ : nullptr; }
  // The I/O error's text; "ephemeral heap: wrong node kind for operation";
  // "write offset overflow".
  [[nodiscard]] std::string to_string() const;
  // "Heap(<I/O error debug form>)", "WrongNodeKind", "OffsetOverflow".
  [[nodiscard]] std::string debug_string() const;

  friend bool operator==(const EphemeralHeapError&, const EphemeralHeapError&) = default;

 private:
  EphemeralHeapError(Kind kind, std::optional<IoError> io) : kind_(kind), io_(std::move(io)) {}
  Kind kind_;
  std::optional<IoError> io_;
};

// One node: a file, a link or a directory behind its own read-write lock.
// Defined in the source; callers only hold and compare handles.
class EphemeralNode;
// A shared handle to one node; the node's identity. Null means "no node".
using ActiveEphemeralId = std::shared_ptr<EphemeralNode>;

// The kind as reported to callers.
enum class EphemeralKind : std::uint8_t { File = 0, Dir = 1, Symlink = 2 };

// What meta() reports: permission bits (0o777 for a link), kind, and size
// (content length, target length, or number of children).
struct EphemeralMeta {
  std::uint16_t perm = 0;
  EphemeralKind kind = EphemeralKind::File;
  std::uint64_t size = 0;

  friend bool operator==(const EphemeralMeta&, const EphemeralMeta&) = default;
};

// One child as find_child / list_dir report it.
struct EphemeralEntry {
  std::string name;
  ActiveEphemeralId node;
  std::uint64_t size = 0;
  std::uint16_t perm = 0;
  EphemeralKind kind = EphemeralKind::File;
};

class EphemeralHeap {
 public:
  // Takes `chunk_dir` for the memory-mapped heap (HeapDir rules: created
  // 0700, locked, stale chunk files removed; a file or link standing there
  // replaced; when another filesystem holds it, or it cannot be used, a
  // private temporary directory instead; on a disk without room for it,
  // made at the first growth) with chunks of at least `base_size` bytes,
  // none made before the first contents. No repository roots yet.
  [[nodiscard]] static Result<EphemeralHeap, EphemeralHeapError> create(const std::filesystem::path& chunk_dir,
                                                                       std::uint64_t base_size);
  // Over a heap made by the caller.
  explicit EphemeralHeap(MmapHeap heap);

  EphemeralHeap(EphemeralHeap&&) noexcept = default;
  EphemeralHeap& operator=(EphemeralHeap&&) noexcept = default;
  // Releases every repository tree (their storage goes back to the heap),
  // then drops the heap. The owner releases its own node handles first.
  ~EphemeralHeap();

  [[nodiscard]] const MmapHeap& mmap_heap() const noexcept { return heap_; }

  // --- repositories

  // The repository's root directory, created (0o755) on first use, at most
  // once also under contention.
  [[nodiscard]] ActiveEphemeralId repo_root(std::string_view org, std::string_view repo);
  // The node at `path` below the repository's root (created if missing):
  // components split at '/', empty ones skipped, "." and ".." ordinary
  // names. Null when a component is missing or runs through a non-directory.
  // Not atomic against concurrent renames.
  [[nodiscard]] ActiveEphemeralId resolve_path(std::string_view org, std::string_view repo, std::string_view path);
  // Whether the repository has a root with at least one child. Never
  // creates the root.
  [[nodiscard]] bool has_repo_entries(std::string_view org, std::string_view repo) const;
  // Drops the repository's root; nodes held elsewhere live on, detached.
  void clear_repo(std::string_view org, std::string_view repo);

  // --- node creation (the new node is linked nowhere)

  [[nodiscard]] static ActiveEphemeralId create_dir(std::uint16_t perm);
  [[nodiscard]] Result<ActiveEphemeralId, EphemeralHeapError> create_file(std::span<const std::uint8_t> contents,
                                                                        std::uint16_t perm);
  [[nodiscard]] Result<ActiveEphemeralId, EphemeralHeapError> create_symlink(std::span<const std::uint8_t> target);

  // --- directories

  [[nodiscard]] static std::optional<EphemeralEntry> find_child(const ActiveEphemeralId& dir, std::string_view name);
  // In unspecified order; empty for a node that is not a directory.
  [[nodiscard]] static std::vector<EphemeralEntry> list_dir(const ActiveEphemeralId& dir);
  // Links `node` under `name`, replacing any child of that name.
  [[nodiscard]] static Result<void, EphemeralHeapError> add_child(const ActiveEphemeralId& dir, std::string_view name,
                                                                  ActiveEphemeralId node);
  // Links `node` unless `name` is taken; returns the node linked under
  // `name` afterwards (so racing creators agree on one).
  [[nodiscard]] static Result<ActiveEphemeralId, EphemeralHeapError> add_child_if_absent(const ActiveEphemeralId& dir,
                                                                                       std::string_view name,
                                                                                       ActiveEphemeralId node);
  // Unlinks `name`; returns the unlinked node, or null.
  [[nodiscard]] static ActiveEphemeralId remove_child(const ActiveEphemeralId& dir, std::string_view name);

  // --- nodes

  [[nodiscard]] static EphemeralMeta meta(const ActiveEphemeralId& node);
  // A copy of a file's contents; none for another kind.
  [[nodiscard]] static std::optional<platform::SharedBytes> read_file(const ActiveEphemeralId& node);
  // A copy of bytes [offset, min(length, offset + size)) (empty when the
  // offset is at or past the end); none for another kind.
  [[nodiscard]] static std::optional<platform::SharedBytes> read_file_range(const ActiveEphemeralId& node,
                                                                            std::uint64_t offset, std::uint64_t size);
  // A copy of a link's target; none for another kind.
  [[nodiscard]] static std::optional<platform::SharedBytes> read_symlink(const ActiveEphemeralId& node);
  // Writes `data` at `offset` (a gap past the end reads as zeros); returns
  // data.size() clamped to 32 bits. On error the file is unchanged.
  [[nodiscard]] Result<std::uint32_t, EphemeralHeapError> write_file(const ActiveEphemeralId& node, std::uint64_t offset,
                                                                   std::span<const std::uint8_t> data);
  // Sets the file's content to exactly `data`, under the node's lock; on
  // error the file is unchanged.
  [[nodiscard]] Result<void, EphemeralHeapError> replace_file(const ActiveEphemeralId& node,
                                                            std::span<const std::uint8_t> data);
  // Shortens (keeping the storage) or zero-extends the file to `length`.
  [[nodiscard]] Result<void, EphemeralHeapError> truncate_file(const ActiveEphemeralId& node, std::uint64_t length);
  // Files and directories take the bits; a link has none and is left as is.
  static void set_permissions(const ActiveEphemeralId& node, std::uint16_t perm);

 private:
  struct RepoKey {
    std::string org;
    std::string repo;
    friend bool operator==(const RepoKey&, const RepoKey&) = default;
  };
  struct RepoKeyHash {
    [[nodiscard]] std::size_t operator()(const RepoKey& key) const noexcept;
  };
  struct Roots {
    mutable std::shared_mutex mu;
    std::unordered_map<RepoKey, ActiveEphemeralId, RepoKeyHash> map;  // guarded by mu
  };

  MmapHeap heap_;
  std::unique_ptr<Roots> roots_;
};

}  // namespace nolu::core
