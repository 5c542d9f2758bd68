#pragma once
// NoluLL: the inode layer. A cheap handle over the shared NoluLLInner; all
// copies see the same state. The path facade builds one per filesystem with
// new_with_runtime_options and takes the root with root().
//
// Threading (docs/inode_layer.md has the whole picture):
// * Operations that only read or change the layer's maps are synchronous:
//   each step holds one shard lock for one callback and never suspends, so
//   they may be called from any thread or task, also from destructors.
// * Operations that wait for an asynchronous lock (a path incarnation's, a
//   publication's, a write fence) or for a cache or the service are
//   coroutines. They take their texts by value; the NoluLL they are called
//   on, and anything passed by reference, must outlive the awaited task.
// * Nothing here holds a lock across a suspension except the asynchronous
//   locks named in the lock order (publication.hpp).
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/config.hpp"
#include "layout/namespace.hpp"
#include "nolu/platform/bytes.hpp"
#include "nolu/platform/result.hpp"
#include "nolu/platform/task.hpp"
#include "nolu_ll/cache.hpp"
#include "nolu_ll/entry.hpp"
#include "nolu_ll/error.hpp"
#include "nolu_ll/handles.hpp"
#include "nolu_ll/paths.hpp"
#include "nolu_ll/publication.hpp"
#include "nolu_ll/structure.hpp"
#include "nolu_ll/wal.hpp"
#include "types/task_spawner.hpp"

namespace nolu::core {

struct NoluLLInner;

// Log targets of the layer's modules.
inline constexpr std::string_view kLLLogTarget = "nolufs_core::nolu_ll";
inline constexpr std::string_view kLLInitTarget = "nolufs_core::nolu_ll::init";
inline constexpr std::string_view kLLHandlesTarget = "nolufs_core::nolu_ll::handles";
inline constexpr std::string_view kLLStructureTarget = "nolufs_core::nolu_ll::structure";
inline constexpr std::string_view kLLPathsTarget = "nolufs_core::nolu_ll::paths";
inline constexpr std::string_view kLLNamespaceTarget = "nolufs_core::nolu_ll::namespace";

// A live child found by name: its number and a snapshot of its attributes.
struct ChildInode {
  Ino ino = 0;
  INode attrs;
};

// A layout child of a directory: its node and whether it is a mount.
struct NamespaceChildRef {
  NamespaceNodeId node = 0;
  NamespaceChildKind kind;
  friend bool operator==(const NamespaceChildRef&, const NamespaceChildRef&) = default;
};

class NoluLL {
 public:
  // The root inode's number.
  static constexpr Ino kRoot = 1;

  explicit NoluLL(std::shared_ptr<NoluLLInner> inner) noexcept : inner_(std::move(inner)) {}

  // ---- construction (init) ----------------------------------------------

  // Builds the layer from `config`: layout checked, data layer, root inode,
  // one directory per organisation whose client builds (each organisation
  // takes a number, built or not), the layout resolved, conflict cache,
  // ephemeral heap, write-back buffer (its sweeper started through
  // `spawner`) and watch-event channel. Runs in the debug span
  // "new_with_runtime_options"; a failure is logged there (debug, field
  // `error`) and returned; whatever was built is released.
  [[nodiscard]] static platform::Task<Result<NoluLL, LLError>> new_with_runtime_options(
      NoluConfig config, TaskSpawner spawner, std::shared_ptr<OnInvalidate> invalidator);

  // A new counted reference to the root (which is never evicted).
  [[nodiscard]] ActiveInodeAddr root() const;
  // The write-back buffer (filled before the layer is handed out).
  [[nodiscard]] const std::shared_ptr<FileWal>& file_wal() const;
  [[nodiscard]] const std::shared_ptr<NoluLLInner>& inner() const noexcept { return inner_; }
  [[nodiscard]] const std::shared_ptr<NoluData>& data() const noexcept;

  // ---- inode numbers (structure) ----------------------------------------

  // The number (parent, name) keeps while its name-index record lives; a
  // new number from the ever-growing counter when it has none. Concurrent
  // callers for one name get one number and the counter moves once. Does
  // not look at the inode table.
  [[nodiscard]] Ino allocate_or_reuse_ino(Ino parent, std::string_view name) const;
  // The live child of that name: its entry exists and is not detached.
  // Takes no counted reference.
  [[nodiscard]] std::optional<ChildInode> active_child_inode(Ino parent, std::string_view name) const;

  // ---- structural inodes (structure) ------------------------------------

  // Pins `record` (a RepoMount's origin becomes its own number) and files
  // it unless its number has an entry: an existing entry stays, gets pinned,
  // takes the mount's origin, and for a NamespaceDir loses its backing.
  // Then records the organisation name (OrgDir) and the node (replacing an
  // earlier one). Returns the attributes the table holds.
  INode register_structural(InoEntry record, StructuralNode node) const;
  [[nodiscard]] std::optional<StructuralNode> structural_node(Ino ino) const;
  [[nodiscard]] bool is_structural_node(Ino ino) const;
  [[nodiscard]] bool is_org_dir(Ino ino) const;
  [[nodiscard]] std::optional<Ino> org_dir_addr(std::string_view org) const;
  [[nodiscard]] bool is_configured_org(std::string_view org) const;
  // Sorted by name bytes, then number.
  [[nodiscard]] std::vector<std::pair<std::string, Ino>> org_dirs() const;
  // The origin stored in the entry; the internal error "itable lookup
  // failed on active inode" without one.
  [[nodiscard]] Result<std::optional<Ino>, LLError> origin_structure_of(Ino ino) const;
  // The same; an absent entry gives none.
  [[nodiscard]] std::optional<Ino> origin_structure_of_sync(Ino ino) const;
  // The mount recorded as the inode's origin; null for the root,
  // organisation directories, layout directories outside mounts, and
  // numbers without an entry.
  [[nodiscard]] std::shared_ptr<const RepoMountInfo> owning_repo_mount(Ino ino) const;

  // ---- layout queries (namespace) -----------------------------------------

  // The layout in force; null without a custom layout.
  [[nodiscard]] std::shared_ptr<const NamespaceLayout> current_namespace() const;
  // The layout node an inode presents: the root is node 0; a namespace
  // directory its own node; a mount the node it was mounted at (none for a
  // mount of an organisation directory); anything else none.
  [[nodiscard]] std::optional<NamespaceNodeId> namespace_node_of(Ino ino) const;
  // The layout child of that name under the node `parent` presents.
  [[nodiscard]] std::optional<NamespaceChildRef> namespace_child_kind(Ino parent, std::string_view name) const;

  // ---- presentation queries (structure) -----------------------------------

  [[nodiscard]] bool is_repo_interior(Ino ino) const;
  [[nodiscard]] bool is_pure_namespace_dir(Ino ino) const;
  [[nodiscard]] std::optional<std::string> org_of(Ino ino) const;
  [[nodiscard]] std::optional<std::string> repo_of(Ino ino) const;
  // OutsideRepoInterior for the side without a mount; CrossDevice between
  // two presentations.
  [[nodiscard]] Result<void, LLError> ensure_same_presentation(Ino source, Ino target) const;
  // Data(ReadOnly) when the owning mount is not writable, or the
  // repository is read-only by canonical id or by (org, name).
  [[nodiscard]] Result<void, LLError> ensure_presentation_writable(Ino ino) const;
  // The heap directory behind a directory inode with a Local backing.
  [[nodiscard]] std::optional<ActiveEphemeralId> get_ephemeral_dir_id(Ino ino) const;
  // The heap node at `path` below the repository's heap root, creating
  // missing directories (0o755). A failed link (a component runs through a
  // file) is logged at error level and fails with Posix(ENOTDIR).
  [[nodiscard]] Result<ActiveEphemeralId, LLError> ensure_ephemeral_parent_dir(std::string_view org,
                                                                             std::string_view repo,
                                                                             std::string_view path) const;
  [[nodiscard]] std::optional<RepoIdentity> repository_identity_for_components(
      std::span<const std::string> components) const;
  [[nodiscard]] std::optional<RepoLocation> repository_path_for_components(
      std::span<const std::string> components) const;
  // The inode's repository location, or none (a failed walk is logged at
  // debug level).
  [[nodiscard]] std::optional<RepoLocation> repo_relative_path(Ino ino) const;
  // NamespaceBusy for a name the layout or the structural tables own.
  [[nodiscard]] Result<void, LLError> ensure_namespace_child_mutable(Ino parent, std::string_view name) const;

  // ---- rename publication (structure) -------------------------------------

  // Makes the layer follow a rename that already happened where the content
  // lives: the source inode keeps its number, incarnation and backing and
  // stands at the new name; a displaced destination is detached. A lost
  // race is undone and answered Stale for the source inode.
  [[nodiscard]] platform::Task<Result<void, LLError>> publish_inode_rename(Ino old_parent, std::string old_name,
                                                                          Ino new_parent, std::string new_name) const;

  // ---- counted references, incarnations, handles (handles) -----------------

  // The pair's interned id (the first pair gets 1).
  [[nodiscard]] RepoId intern_repo_id(std::string_view org, std::string_view repo) const;

  // Opens a file: a handle with its own counted reference, the incarnation
  // lease and a snapshot. `addr` must stay alive until the task ends.
  [[nodiscard]] platform::Task<Result<ActiveFileHandle, LLError>> capture_file_handle(
      const ActiveInodeAddr& addr) const;
  // A file's bytes from the first source that has them: write-back record,
  // heap node, link target, cached conflict rendering; none otherwise.
  [[nodiscard]] platform::Task<Result<std::optional<platform::SharedBytes>, LLError>> snapshot_file_data(
      FileWalKey key, Backing backing) const;
  // Stale when the handle no longer matches its entry, or a transition of
  // its repository runs.
  [[nodiscard]] Result<void, LLError> ensure_file_handle_current(const ActiveFileHandle& handle) const;
  // Call with the entry read under its shard lock.
  [[nodiscard]] static bool file_handle_matches_entry(const ActiveFileHandle& handle, const InoEntry& entry) noexcept;
  [[nodiscard]] static bool file_handle_matches_incarnation(const std::shared_ptr<PathIncarnation>& incarnation,
                                                            const InoEntry& entry) noexcept;

  // ---- write-buffer key currency (handles) ---------------------------------

  // The key of the inode's current incarnation (also when detached); the
  // internal error "itable lookup failed on active inode" without an entry.
  [[nodiscard]] Result<FileWalKey, LLError> current_wal_key(Ino addr) const;
  [[nodiscard]] bool wal_key_is_current(const FileWalKey& key) const;
  // Stale unless the key is current and no transition of its repository
  // runs. A snapshot only: publishing safely takes the write fence and the
  // publication protocol.
  [[nodiscard]] Result<void, LLError> ensure_wal_key_current(const FileWalKey& key) const;
  [[nodiscard]] bool path_incarnation_is_current(Ino addr, const std::shared_ptr<PathIncarnation>& incarnation) const;

  // ---- detaching (handles, structure) --------------------------------------

  // Marks an entry (held under its exclusive shard lock) and its
  // incarnation detached.
  static void detach_entry(InoEntry& entry) noexcept;
  // Ends an inode's standing for its path, leaving it in the table: freezes
  // its data for the open handles, drops its write-back record, marks it
  // detached. Nothing happens to an absent, already detached or
  // re-presented inode.
  [[nodiscard]] platform::Task<void> detach_pinned_inode(Ino addr) const;
  // After unlink removed (parent, name): detaches `expected` and unindexes
  // the name, only while the name still names `expected`.
  [[nodiscard]] platform::Task<void> detach_unlinked_inode(Ino parent, std::string name,
                                                           std::optional<Ino> expected) const;
  // After rmdir removed (parent, name): unindexes the name (only while it
  // names `expected`), tells the observer to drop its pin, and removes the
  // entry when nothing holds it, else detaches it.
  [[nodiscard]] platform::Task<void> detach_local_dir_state(Ino parent, std::string name,
                                                            std::optional<Ino> expected) const;
  // Removes (parent, name) from the name index only while it names `ino`.
  bool remove_from_name_index(Ino parent, std::string_view name, Ino ino) const;

  // ---- path publication and write fences (publication) ---------------------

  // The pair's record, created on first use.
  [[nodiscard]] std::shared_ptr<RepoPathPublication> repo_path_publication(std::string_view org,
                                                                           std::string_view repo) const;
  // Waits (FIFO) until no other transition of the pair runs, then starts one.
  [[nodiscard]] platform::Task<RepoPathTransition> begin_repo_path_transition(std::string org, std::string repo) const;
  // Returns once no transition runs (at once when none does).
  [[nodiscard]] static platform::Task<void> wait_for_repo_path_stability(
      std::shared_ptr<RepoPathPublication> publication);
  // A generation read under `state` while no transition ran.
  [[nodiscard]] static platform::Task<std::uint64_t> stable_repo_path_generation(
      std::shared_ptr<RepoPathPublication> publication);
  // Waits (FIFO) for the pair's write fence.
  [[nodiscard]] platform::Task<RepoWriteFenceGuard> lock_repo_write_fence(std::string org, std::string repo) const;

  // ---- repository locations (paths) ----------------------------------------

  // Walks parent links up to the repository mount, examining at most
  // kMaxParentWalkDepth inodes. Internal errors: "itable lookup failed on
  // active inode", "walk-up reached None parent on repo-interior inode",
  // "parent chain exceeded MAX_PARENT_WALK_DEPTH for inode {addr}".
  [[nodiscard]] Result<RepoLocationWithRoot, LLError> resolve_repo_location_with_root(Ino addr) const;
  [[nodiscard]] Result<RepoLocation, LLError> resolve_repo_location(Ino addr) const;
  [[nodiscard]] Result<RepoNames, LLError> resolve_org_repo(Ino addr) const;
  [[nodiscard]] Result<std::string, LLError> abspath(Ino addr) const;
  [[nodiscard]] static std::pair<std::string_view, std::string_view> split_parent_path(std::string_view path) noexcept {
    return parent_path_and_name(path);
  }
  // Sets the inode's modification time to now (an absent inode is left).
  void touch_mtime(Ino ino) const;
  // The recorded first-seen time of the repository, else now (not stored).
  [[nodiscard]] WallTime repo_create_time(std::string_view org, std::string_view repo) const;
  // Loads the ignore files of the directory `parent` (at `parent_path` in
  // org/repo) and of every ancestor up to the repository's root, so that
  // NoluData::is_ignored of a name in it sees every rule that may decide.
  // The parent's own tree is the one its backing presents; the ancestors'
  // come from the mount's root tree. A directory without a stored tree (a
  // local one) has no ignore files; a failed tree listing is returned as
  // Data. `parent` must stay alive until the task ends.
  [[nodiscard]] platform::Task<Result<void, LLError>> ensure_parent_ignores(std::string org, std::string repo,
                                                                           std::string parent_path,
                                                                           const ActiveInodeAddr& parent) const;

 private:
  std::shared_ptr<NoluLLInner> inner_;
};

}  // namespace nolu::core
