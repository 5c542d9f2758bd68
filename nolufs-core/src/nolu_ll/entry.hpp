#pragma once
// One record of the inode table (InoEntry) and what an inode presents
// (Backing). An entry becomes visible only once inserted into the table;
// from then on its fields change in place under the table's shard lock of
// its number (inode_table.hpp), by the operations that own each change.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "ephemeral_heap/ephemeral_heap.hpp"
#include "nolu_ll/shared_name.hpp"
#include "nolu_ll/wal_key.hpp"
#include "types/inode.hpp"
#include "types/tree_entry.hpp"

namespace nolu::core {

class PathIncarnation;

// What an inode presents, one of four kinds in this order:
//   Stored             content the service holds under an object id (a tree,
//                      a blob, or a conflict between blobs)
//   Empty              nothing behind the inode (the root, organisation and
//                      layout directories, a tracked file created here and
//                      not yet published, a local child the ignore rules do
//                      not match)
//   Local              a node of the ephemeral heap (an ignored local-only
//                      file, directory or link)
//   StoredWithOverlay  stored content edited only locally (an ignored path
//                      that exists in the tree), with the heap file holding
//                      the local copy once one was made
// Copying shares the heap nodes it holds. The rare overlay case lives in a
// shared immutable block, so a backing is no larger than a stored id.
class Backing {
 public:
  enum class Kind : std::uint8_t { Stored, Empty, Local, StoredWithOverlay };

  Backing() = default;  // Empty
  [[nodiscard]] static Backing stored(StoredOid oid) { return Backing(Value(std::in_place_index<0>, std::move(oid))); }
  [[nodiscard]] static Backing empty() { return Backing(); }
  [[nodiscard]] static Backing local(ActiveEphemeralId node) {
    return Backing(Value(std::in_place_index<2>, std::move(node)));
  }
  // `overlay` null: no local copy yet.
  [[nodiscard]] static Backing stored_with_overlay(StoredOid oid, ActiveEphemeralId overlay = {}) {
    auto shared = std::make_shared<const Overlay>(Overlay{std::move(oid), std::move(overlay)});
    return Backing(Value(std::in_place_index<3>, std::move(shared)));
  }

  [[nodiscard]] Kind kind() const noexcept { return static_cast<Kind>(value_.index()); }
  // The object id of Stored and StoredWithOverlay; null for the others.
  [[nodiscard]] const StoredOid* stored_oid() const noexcept;
  // The stored tree id, with or without an overlay; null for anything else.
  [[nodiscard]] const vcs::TreeOid* tree_id() const noexcept;
  // The node of a Local backing; null for the others.
  [[nodiscard]] const ActiveEphemeralId* local_node() const noexcept { return std::get_if<2>(&value_); }
  // The local copy of StoredWithOverlay; null without one or for the others.
  [[nodiscard]] const ActiveEphemeralId* overlay() const noexcept;
  // The heap node that holds the inode's bytes: the Local node or the
  // overlay; null when there is none.
  [[nodiscard]] const ActiveEphemeralId* heap_node() const noexcept;

  // "Stored(..)", "Empty", "Local", "StoredWithOverlay { oid: .., overlay: true }".
  [[nodiscard]] std::string debug_string() const;

  // An overlay compares by its id and node.
  friend bool operator==(const Backing& a, const Backing& b) noexcept;

 private:
  struct Overlay {
    StoredOid oid;
    ActiveEphemeralId node;
    friend bool operator==(const Overlay&, const Overlay&) = default;
  };
  using Value = std::variant<StoredOid, std::monostate, ActiveEphemeralId, std::shared_ptr<const Overlay>>;
  explicit Backing(Value value) : value_(std::move(value)) {}
  Value value_{std::in_place_index<1>};
};

// One inode. Fields other than the attributes, origin, name and backing are
// changed only by the operations that own them: the counted references
// (refcount, counts_parent), detaching (detached), structural registration
// and the root (pinned), revalidation (the incarnation).
//
// Every entry holds only what every inode needs, packed: the shared record
// of its presentation (lock, open-handle count, frozen data) is made when an
// open, a detach or a conflict rendering first needs it, the name is the
// block the name index's record holds, and the flags share a word with the
// repository id.
struct InoEntry {
  // Repository ids are interned per layer, one per repository: far below
  // this bound, which leaves room for the flags beside them.
  static constexpr std::uint64_t kMaxRepoId = (std::uint64_t{1} << 28) - 1;

  INode attrs;
  Backing backing;
  SharedName name;  // inside its parent; empty for the root
  // The shared record of this presentation, made on first need
  // (InodeStore::incarnation_of) and kept until the presentation is
  // renewed; null until then. When set, its id and repository are
  // `incarnation_id` and `repo_id`.
  std::shared_ptr<PathIncarnation> incarnation;
  // This presentation of the inode's path: process-unique, fresh per entry
  // and per renewal. Write-back keys carry it.
  std::uint64_t incarnation_id = 0;
  std::uint32_t refcount = 0;  // live counted references

 private:
  std::uint32_t repo_ : 28 = 0;  // the presentation's repository (repo_id())

 public:
  bool read_only : 1 = false;  // the inode's repository refuses writes
  bool detached : 1 = false;   // no longer stands for its path
  bool pinned : 1 = false;     // never evicted at refcount 0
  // The entry holds one count on its parent's entry (InodeStore: set only
  // by the store's insertions and moves, which take that count).
  bool counts_parent : 1 = false;

  // The presentation's repository.
  [[nodiscard]] RepoId repo_id() const noexcept { return RepoId{repo_}; }

  // The repository mount the inode is presented under: none for the root,
  // organisation directories and layout directories outside any mount; the
  // mount's own number for a mount; the parent's for everything inside.
  [[nodiscard]] std::optional<Ino> origin() const noexcept {
    return origin_ != 0 ? std::optional<Ino>(origin_) : std::nullopt;
  }
  void set_origin(std::optional<Ino> origin) noexcept { origin_ = origin.value_or(0); }

  // The write-back key of inode `addr` under this presentation.
  [[nodiscard]] FileWalKey key_for(Ino addr) const noexcept { return FileWalKey{addr, incarnation_id, repo_id()}; }
  // The shared record of this presentation, made now when there is none.
  // Under the exclusive shard lock of the entry's number.
  const std::shared_ptr<PathIncarnation>& shared_incarnation();
  // Starts a new presentation of `repo_id` (a fresh id, no record yet);
  // the old record comes back, to be released after the shard lock. An id
  // above kMaxRepoId throws std::length_error.
  [[nodiscard]] std::shared_ptr<PathIncarnation> renew_incarnation(RepoId repo_id);

  // A new entry with a fresh path incarnation of `repo_id`, count 0, no
  // flag set. The entry's number is attrs.ino; `ino` is only a check for
  // the caller's eyes (callers pass the same value). An id above
  // kMaxRepoId throws std::length_error.
  [[nodiscard]] static InoEntry new_with_repo(Ino ino, SharedName name, INode attrs, Backing backing,
                                              std::optional<Ino> origin, bool read_only, RepoId repo_id);
  // The same with repository id 0 (outside any repository).
  [[nodiscard]] static InoEntry create(Ino ino, SharedName name, INode attrs, Backing backing,
                                       std::optional<Ino> origin, bool read_only);

 private:
  void set_repo(RepoId repo_id);

 private:
  Ino origin_ = 0;  // 0: none (no inode has number 0)
};

// The inode kind of a heap node's kind.
[[nodiscard]] INodeType inode_type_of(EphemeralKind kind) noexcept;

// Permission bits of a tree entry's Git mode: regular 0o644, executable,
// tree and submodule 0o755, symlink 0o777.
[[nodiscard]] std::uint16_t git_mode_to_perms(GitMode mode) noexcept;

// The Git blob id of `content`: SHA-1 over "blob {len}\0" and the bytes.
[[nodiscard]] vcs::BlobOid git_blob_oid(std::span<const std::uint8_t> content);

}  // namespace nolu::core
