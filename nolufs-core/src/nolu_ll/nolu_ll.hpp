#pragma once
// NoluLL: the inode layer. A cheap handle over the shared NoluLLInner; all
// copies see the same state. The path facade builds one per filesystem with
// new_with_runtime_options and takes the root with root(). Operations that
// change what the layer presents (entries, names, structural records,
// attributes, watchers) are non-const; queries, counted references and
// publication records made on first use are const.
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
//   locks named in the lock order (docs/inode_layer.md).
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
#include "nolu_data/path_query.hpp"
#include "nolu_ll/cache.hpp"
#include "nolu_ll/entry.hpp"
#include "nolu_ll/error.hpp"
#include "nolu_ll/handles.hpp"
#include "nolu_ll/log_targets.hpp"
#include "nolu_ll/paths.hpp"
#include "nolu_ll/wal.hpp"
#include "nolu_ll/wal_key.hpp"

namespace nolu::platform {
template <class T>
class BroadcastReceiver;
}  // namespace nolu::platform

namespace nolu::sdk {
struct XattrEntry;
}  // namespace nolu::sdk

namespace nolu::core {

struct NoluLLInner;
class CheckoutTransitionResult;
struct ChangeListing;
struct CheckoutSnapshot;
class FileHandles;
class InodeStore;
class NameIndex;
class NamespaceSlot;
class NoluData;
class Prefetcher;
class RepoPathPublication;
class RepoPathTransition;
class RepoServices;
class RepoWriteFenceGuard;
class StructuralNode;
class TaskSpawner;
struct PathConflictOids;
struct RepoMountInfo;
struct RepositoryRef;
struct SnapshotTreeUpdate;
class TreeListing;

// What a checkpoint leaves: the change it saved and the descendant that is
// now the checkout.
struct CheckpointChanges {
  vcs::ChangeId saved{};
  vcs::ChangeId active{};
  friend bool operator==(const CheckpointChanges&, const CheckpointChanges&) = default;
};

// A live child found by name: its number and a snapshot of its attributes.
struct ChildInode {
  Ino ino = 0;
  INode attrs;
};

// What a lookup answers: a counted reference to the child, and a copy of
// its attributes as the table held them when the answer was given.
struct FoundChild {
  ActiveInodeAddr addr;
  INode attrs;
};

// A fresh overlay for one inode, made by truncation through an open handle:
// its content, the blob id it derives from, its permission bits.
struct OverlayContents {
  std::vector<std::uint8_t> content;
  vcs::BlobOid base{};
  std::uint16_t perm = 0644;
};

// The attributes setattr may be asked to change. Times are accepted and
// never read (nothing presents them); owners never change.
struct AttrChange {
  std::optional<std::uint64_t> size{};
  std::optional<std::uint32_t> mode{};
  std::optional<WallTime> atime{};
  std::optional<WallTime> mtime{};
};

// What a write stored: the byte count (clamped to 32 bits) and the inode's
// current write-back key (a heap write's key has no buffer entry).
struct WrittenBytes {
  std::uint32_t count = 0;
  FileWalKey key;
};

// One entry of a directory listing: the child's name and its attributes.
struct DirEntry {
  std::string name;
  INode attrs;
  friend bool operator==(const DirEntry&, const DirEntry&) = default;
};

// A directory's whole listing as opendir built it, in its final order. It
// refers to the caller's counted reference of the directory, which the
// caller keeps alive while it holds the handle; it registers nothing, and
// later changes of the directory never show in it.
class ActiveDirHandle {
 public:
  ActiveDirHandle(std::vector<DirEntry> entries, const ActiveInodeAddr& directory, std::uint64_t fh) noexcept
      : entries_(std::move(entries)), directory_(&directory), fh_(fh) {}

  [[nodiscard]] const std::vector<DirEntry>& entries() const noexcept { return entries_; }
  // Moves the listing out (a caller done with the handle, spared a copy).
  [[nodiscard]] std::vector<DirEntry> take_entries() && noexcept { return std::move(entries_); }
  [[nodiscard]] const ActiveInodeAddr& directory() const noexcept { return *directory_; }
  // Labels the handle in logs; shares its counter with file handles.
  [[nodiscard]] std::uint64_t fh() const noexcept { return fh_; }

 private:
  std::vector<DirEntry> entries_;
  const ActiveInodeAddr* directory_;
  std::uint64_t fh_;
};

// The request of prefix hydration for directory components c1..cN: the
// cumulative prefixes (c1, c1/c2, ...), the directories whose ignore files
// are probed (the repository root "", then every prefix), and the paths
// asked for: every prefix, then each probed directory's ".gitignore" and
// ".noluignore".
struct HydrationPaths {
  std::vector<std::string> prefixes;
  std::vector<std::string> probe_dirs;
  std::vector<std::string> request_paths;
};

// The largest total length, in bytes, of a hydration request's paths.
inline constexpr std::uint64_t kMaxHydrationRequestBytes = 65536;

// The request above; none when its paths would total more than
// kMaxHydrationRequestBytes (checked as each component is added) or a
// length overflows. Pure.
[[nodiscard]] std::optional<HydrationPaths> hydration_paths(std::span<const std::string> components);

// What create hands back: the new file's attributes, a counted reference
// to it and an open handle on it.
struct CreatedFile {
  INode attrs;
  ActiveInodeAddr addr;
  ActiveFileHandle handle;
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
  // `services` null: DefaultRepoServices.
  [[nodiscard]] static platform::Task<Result<NoluLL, LLError>> new_with_runtime_options(
      NoluConfig config, TaskSpawner spawner, std::shared_ptr<OnInvalidate> invalidator,
      std::shared_ptr<RepoServices> services = nullptr);

  // A new counted reference to the root (which is never evicted).
  [[nodiscard]] ActiveInodeAddr root() const;
  // The write-back buffer (filled before the layer is handed out).
  [[nodiscard]] const std::shared_ptr<FileWal>& file_wal() const;
  [[nodiscard]] const std::shared_ptr<NoluData>& data() const noexcept;
  // What background tasks hold: never keeps the layer alive.
  [[nodiscard]] std::weak_ptr<NoluLLInner> weak() const noexcept { return inner_; }
  // Ends the realtime watch of every repository (their tasks are
  // cancelled); the next state entry of a repository starts a new one.
  void stop_realtime_watchers();
  // A receiver of every watch event published after this call (capacity
  // 1024; a receiver further behind loses the oldest and is told so).
  [[nodiscard]] platform::BroadcastReceiver<WatchEvent> subscribe_watch_events() const;
  // Null when prefetching is off.
  [[nodiscard]] const std::shared_ptr<Prefetcher>& prefetcher() const noexcept;
  // The owner's observer the layer notifies; null when built without one.
  [[nodiscard]] const std::shared_ptr<OnInvalidate>& invalidator() const noexcept;

  // ---- components -------------------------------------------------------
  //
  // The parts of the layer's state that stand on their own, each with its
  // own lock rules (its header says them); valid while the layer lives. For
  // services behind the layer and for the components' own tests.

  // Entries, structural nodes, link targets, conflict renderings, the
  // write-back buffer.
  [[nodiscard]] InodeStore& inodes() const noexcept;
  // The name index and the inode-number counter.
  [[nodiscard]] NameIndex& names() const noexcept;
  // Path publications, interned repository ids, write fences.
  [[nodiscard]] PathPublications& publications() const noexcept;
  [[nodiscard]] EphemeralHeap& ephemeral() const noexcept;
  // The custom layout in force (null without one), behind its short lock.
  [[nodiscard]] NamespaceSlot& namespace_slot() const noexcept;
  // The handle-number counter and the capture/detach rule of open files.
  [[nodiscard]] FileHandles& handles() const noexcept;
  // A new counted reference to `ino`, counting nothing when the table has
  // no entry for it.
  [[nodiscard]] ActiveInodeAddr reference(Ino ino) const;

  // ---- inode numbers (structure) ----------------------------------------

  // The number (parent, name) keeps while its name-index record lives; a
  // new number from the ever-growing counter when it has none. Concurrent
  // callers for one name get one number and the counter moves once. Does
  // not look at the inode table.
  [[nodiscard]] Ino allocate_or_reuse_ino(Ino parent, std::string_view name);
  // The live child of that name: its entry exists and is not detached.
  // Takes no counted reference.
  [[nodiscard]] std::optional<ChildInode> active_child_inode(Ino parent, std::string_view name) const;

  // ---- structural inodes (structure) ------------------------------------

  // Pins `record` (a RepoMount's origin becomes its own number) and files
  // it unless its number has an entry: an existing entry stays, gets pinned,
  // takes the mount's origin, and for a NamespaceDir loses its backing.
  // Then records the organisation name (OrgDir) and the node (replacing an
  // earlier one). Returns the attributes the table holds.
  INode register_structural(InoEntry record, StructuralNode node);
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
                                                                             std::string_view path);
  [[nodiscard]] std::optional<RepoIdentity> repository_identity_for_components(
      std::span<const std::string> components) const;
  [[nodiscard]] std::optional<RepoLocation> repository_path_for_components(
      std::span<const std::string> components) const;
  // The inode's repository location, or none (a failed walk is logged at
  // debug level).
  [[nodiscard]] std::optional<RepoLocation> repo_relative_path(Ino ino) const;
  // Every metadata key of the inode: the service's map for its repository
  // path (not asked outside every repository), then "org" and "repo" from
  // the inode's own organisation and repository, replacing stored keys of
  // those names. A data-layer failure is `Data`; a failed service call is
  // `Posix` with xattr_errno's number.
  [[nodiscard]] platform::Task<Result<XattrMap, LLError>> getxattrs_all(Ino addr) const;
  // Merges `entries` into the stored metadata of the inode's repository
  // path (a value sets its key, none removes it; keys not named keep their
  // values) with one call through the repository's writer, held across it.
  // Returns how many keys the service removed. "org" and "repo" are never
  // stored: an entry naming either is Posix(EPERM) before anything is
  // resolved or sent. Outside every repository: Posix(ENOTSUP). No writer
  // (read-only or unloaded repository): `Data`. A failed call: `Posix`
  // with xattr_errno's number. Nothing local changes. Trace span
  // "NoluLL::setxattrs" {addr, n_entries}.
  [[nodiscard]] platform::Task<Result<std::uint64_t, LLError>> setxattrs(Ino addr,
                                                                        std::vector<sdk::XattrEntry> entries) const;
  // Removes all stored metadata of the inode's repository path; whether
  // there was any. Errors as setxattrs (no reserved-key check). Trace span
  // "NoluLL::clearxattrs" {addr}.
  [[nodiscard]] platform::Task<Result<bool, LLError>> clearxattrs(Ino addr) const;
  // NamespaceBusy for a name the layout or the structural tables own.
  [[nodiscard]] Result<void, LLError> ensure_namespace_child_mutable(Ino parent, std::string_view name) const;

  // ---- rename publication (structure) -------------------------------------

  // Makes the layer follow a rename that already happened where the content
  // lives: the source inode keeps its number, incarnation and backing and
  // stands at the new name; a displaced destination is detached. A lost
  // race is undone and answered Stale for the source inode.
  [[nodiscard]] platform::Task<Result<void, LLError>> publish_inode_rename(Ino old_parent, std::string old_name,
                                                                          Ino new_parent, std::string new_name);

  // ---- counted references, incarnations, handles (handles) -----------------

  // The pair's interned id (the first pair gets 1).
  [[nodiscard]] RepoId intern_repo_id(std::string_view org, std::string_view repo);

  // Opens a file: a handle with its own counted reference, the incarnation
  // lease and a snapshot. `addr` must stay alive until the task ends.
  [[nodiscard]] platform::Task<Result<ActiveFileHandle, LLError>> capture_file_handle(
      const ActiveInodeAddr& addr);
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
  [[nodiscard]] platform::Task<void> detach_pinned_inode(Ino addr);
  // After unlink removed (parent, name): detaches `expected` and unindexes
  // the name, only while the name still names `expected`.
  [[nodiscard]] platform::Task<void> detach_unlinked_inode(Ino parent, std::string name,
                                                           std::optional<Ino> expected);
  // After rmdir removed (parent, name): unindexes the name (only while it
  // names `expected`), tells the observer to drop its pin, and removes the
  // entry when nothing holds it, else detaches it.
  [[nodiscard]] platform::Task<void> detach_local_dir_state(Ino parent, std::string name,
                                                            std::optional<Ino> expected);
  // Removes (parent, name) from the name index only while it names `ino`.
  bool remove_from_name_index(Ino parent, std::string_view name, Ino ino);

  // ---- path publication and write fences (publication) ---------------------

  // The pair's record, created on first use.
  [[nodiscard]] std::shared_ptr<RepoPathPublication> repo_path_publication(std::string_view org,
                                                                           std::string_view repo) const;
  // Waits (FIFO) until no other transition of the pair runs, then starts one.
  [[nodiscard]] platform::Task<RepoPathTransition> begin_repo_path_transition(std::string org, std::string repo);
  // Returns once no transition runs (at once when none does).
  [[nodiscard]] static platform::Task<void> wait_for_repo_path_stability(
      std::shared_ptr<RepoPathPublication> publication);
  // A generation read under `state` while no transition ran.
  [[nodiscard]] static platform::Task<std::uint64_t> stable_repo_path_generation(
      std::shared_ptr<RepoPathPublication> publication);
  // Waits (FIFO) for the pair's write fence.
  [[nodiscard]] platform::Task<RepoWriteFenceGuard> lock_repo_write_fence(std::string org, std::string repo);

  // ---- name lookup (lookup) ---------------------------------------------------

  // Resolves `name` under the directory `parent`: a layout child, an
  // organisation directory under the root, a repository under an
  // organisation directory (opened, its watchers started and its mount
  // registered on first use), or a name inside a repository (from its trees
  // and its local-only entries, at a stable presentation). Debug span
  // "lookup" {name, parent_ino}; an error is logged there once (debug,
  // `error`) and returned. `parent` must outlive the awaited task.
  [[nodiscard]] platform::Task<Result<FoundChild, LLError>> lookup(const ActiveInodeAddr& parent,
                                                                   std::string name);

  // ---- attributes and revalidation (lookup) -------------------------------------

  // The inode's attributes as the table holds them, with the size corrected
  // where the content is not the tree entry's: a conflicted file (Stored
  // conflict, after upgrade_conflict_backing) answers its rendering's length
  // unless the write-back buffer holds it, and stores that length while the
  // entry still presents the rendered key and the buffer still has no
  // record (a concurrent write's size is never overwritten); an ignored
  // file without a local copy answers the size of the heap file at its path
  // when there is one (adopt_shared_overlay). A detached inode answers its
  // last attributes. No entry: internal "itable lookup failed on active
  // inode". Debug span "getattr" {ino}; a failure is logged there (debug,
  // `error`, its message). `addr` must outlive the awaited task. Takes the
  // file's incarnation lock through the upgrade and the rendering
  // (overlay.hpp's lock rule): never call it holding that lock.
  [[nodiscard]] platform::Task<Result<INode, LLError>> getattr(const ActiveInodeAddr& addr);
  // An open file's attributes: the entry's while the handle still matches
  // it, else those frozen when its incarnation was detached, else those
  // captured at open. Read under the incarnation's lock, so a detach is
  // never seen half done. Never fails. `handle` must outlive the task.
  [[nodiscard]] platform::Task<INode> getattr_file_handle(const ActiveFileHandle& handle) const;
  // Gives a detached inode its path back when the path still exists in the
  // repository's current presentation: re-resolved from the mount's root
  // tree at a stable generation (a transition meanwhile makes it start
  // over), classified as lookup classifies a child, and published under
  // `state` with a fresh incarnation (times, number, name and flags kept).
  // Not detached: nothing happens. Stale for an absent entry, an inode
  // detached while open, or one without parent; PathNotFound {parent, name}
  // when the path is gone; success without change when another inode now
  // stands for the name; internal "repo root has no current tree backing";
  // Data for a failed listing.
  [[nodiscard]] platform::Task<Result<void, LLError>> revalidate_detached_inode(Ino addr);

  // ---- layout directories and mount endpoints (namespace) ---------------------
  //
  // Each answers the presented child's attributes (its number is
  // attrs.ino) and takes no counted reference for the caller.

  // The live child when it still holds (a structural directory, or a mount
  // whose state is current), else realizes it.
  [[nodiscard]] platform::Task<Result<INode, LLError>> realize_namespace_child(Ino parent, std::string name,
                                                                              NamespaceChildRef child);
  // A pinned layout directory, checked against the tree of an outer
  // repository mount it lies in (LayoutAncestorNotDirectory when that tree
  // has a non-directory of its name).
  [[nodiscard]] platform::Task<Result<INode, LLError>> realize_namespace_directory(Ino parent, std::string name,
                                                                                  NamespaceNodeId node);
  // Opens the endpoint's repository under its checkout-transition lock,
  // republishes the layout when the repository was recreated under a new
  // id, starts its watchers unless they were healthy, and stores and
  // registers the mount inode (a mount presented again keeps its number,
  // count and pin, and gets a fresh incarnation and the current root tree).
  [[nodiscard]] platform::Task<Result<INode, LLError>> realize_custom_mount(Ino parent, std::string name,
                                                                           std::uint32_t mount_index,
                                                                           NamespaceNodeId node);
  // Presents every layout directory and mount breadth-first, children in
  // name order; the first error ends the walk.
  [[nodiscard]] platform::Task<Result<void, LLError>> initialize_layout_roots();

  // ---- layout scaffolding inside a repository (reset) ---------------------------

  // The backing a directory's children are resolved and listed against:
  // for a layout directory inside a repository mount (with a layout in
  // force), the outer repository's tree at the directory's place (Empty when
  // there is none); for anything else `backing` unchanged.
  [[nodiscard]] platform::Task<Result<Backing, LLError>> effective_dir_backing(Ino ino, Backing backing) const;
  // The layout node `ino` presents, when it is one; only for those may
  // effective_dir_backing differ from the backing it is given.
  [[nodiscard]] std::optional<NamespaceNodeId> scaffold_node(Ino ino) const;
  // The path of layout node `node` below the mount's own layout node, with
  // leading "/" removed ("" for the mount node itself); none when the mount
  // has no layout node or `node` is not below it.
  [[nodiscard]] static std::optional<std::string> scaffold_relative_path(const NamespaceLayout& layout,
                                                                         const RepoMountInfo& mount,
                                                                         NamespaceNodeId node);
  // The tree at `relative_path` ("/"-separated, empty components skipped)
  // inside the repository mounted at `mount_root`, walked from the mount
  // inode's stored root tree; none when the inode is not a mount with a
  // stored tree, or a component is missing or not a tree. A failed listing
  // is Data.
  [[nodiscard]] platform::Task<Result<std::optional<vcs::TreeOid>, LLError>> resolve_outer_tree_at(
      std::string relative_path, Ino mount_root) const;

  // ---- changes and bookmarks (vcs) ------------------------------------------
  //
  // Each enters the repository's state first (ensure_repo_state_default),
  // except new_change_from_revspec, which opens it itself; each runs in an
  // info span "NoluLL::{name}" with its arguments as fields. Data-layer
  // failures are `Data`. A switch holds the checkout-transition lock, then
  // the path transition, then (inside the data layer's result) the state's
  // write lock; on success the lock goes before the transition ends, on
  // failure the transition ends first. The NoluLL must outlive the task.

  // The last step of every switch: the presentation reset fully to the new
  // root tree, then the watch reinstalled for the new checkout, with the
  // state still write-locked; the result is dropped (client, then write
  // guard) whatever happened. The caller holds its checkout-transition and
  // path-transition guards across the call.
  [[nodiscard]] platform::Task<Result<void, LLError>> finish_checkout_transition(std::string org, std::string repo,
                                                                                 CheckoutTransitionResult result);
  // A new change on `rev`, checked out; its id.
  [[nodiscard]] platform::Task<Result<vcs::ChangeId, LLError>> new_change(std::string org, std::string repo,
                                                                          vcs::Rev rev,
                                                                          std::optional<std::string> message);
  // Checks out `rev`'s change; its id.
  [[nodiscard]] platform::Task<Result<vcs::ChangeId, LLError>> edit_change(std::string org, std::string repo,
                                                                           vcs::Rev rev);
  // A new change on what the revision expression names, checked out (the
  // repository is opened inside the lock when it was not).
  [[nodiscard]] platform::Task<Result<vcs::ChangeId, LLError>> new_change_from_revspec(
      std::string org, std::string repo, std::string revision, std::optional<std::string> message);
  [[nodiscard]] platform::Task<Result<CheckoutSnapshot, LLError>> current_change(std::string org, std::string repo);
  [[nodiscard]] platform::Task<Result<vcs::CommitOid, LLError>> current_commit_oid(std::string org, std::string repo);
  // The checkout's change, or the empty root without an active change.
  [[nodiscard]] platform::Task<Result<vcs::Rev, LLError>> current_rev(std::string org, std::string repo);
  // At most `limit` changes reachable from the checkout's commit (0: all).
  [[nodiscard]] platform::Task<Result<std::vector<ChangeListing>, LLError>> list_changes(std::string org,
                                                                                         std::string repo,
                                                                                         std::uint64_t limit);
  [[nodiscard]] platform::Task<Result<std::vector<std::string>, LLError>> list_bookmarks(std::string org,
                                                                                        std::string repo);
  // Bookmark `bookmark` at `rev`'s commit, through the repository's writer.
  [[nodiscard]] platform::Task<Result<void, LLError>> create_bookmark(std::string org, std::string repo,
                                                                      std::string bookmark, vcs::Rev rev);
  // Moves every bookmark whose name matches `bookmark` ("*" and "?" are
  // wildcards), whatever it points at, to `rev`'s commit.
  [[nodiscard]] platform::Task<Result<void, LLError>> move_bookmark(std::string org, std::string repo,
                                                                    std::string bookmark, vcs::Rev rev,
                                                                    bool allow_backwards);
  // Sets the description of `rev`'s change (the checkout's when absent);
  // the checkout follows the new commit when it is that change.
  [[nodiscard]] platform::Task<Result<void, LLError>> describe_change(std::string org, std::string repo,
                                                                      std::string message,
                                                                      std::optional<vcs::Rev> rev);
  // The bookmarks whose ref belongs to `change` (by the ref's change id),
  // with their commits, in the service's order. Internal "bookmark '{b}'
  // has no target" for a matching ref without one.
  [[nodiscard]] platform::Task<Result<std::vector<std::pair<std::string, vcs::CommitOid>>, LLError>>
  bookmarks_pointing_at(std::string org, std::string repo, vcs::ChangeId change);
  // Saves the checkout's change C and continues on a fresh descendant N:
  // flushes every dirty write-back entry of the repository into C, sets C's
  // description when `message` is given (the empty text too), creates N on
  // C, moves the bookmarks seen on C at the start (by exact name, only
  // those still at the commits they had after the flush) onto N, and
  // switches the working copy to N. Needs at least one bookmark on C:
  // NotOnBookmark otherwise (also without an active change), before
  // anything is flushed. A bookmark seen at the start but no longer on C
  // after the flush: CheckpointConflict "bookmark '{b}' no longer points at
  // the described change after flush", no descendant made. Fewer moved than
  // seen: CheckpointConflict "expected to move {n} bookmark(s) still at
  // their observed tips, moved {m}". A failed switch after the move:
  // CheckpointCheckoutFailed naming the moved bookmarks and N. The flush's
  // own errors (flush_repo_wal) come back unchanged; data-layer errors are
  // `Data`. Nothing is undone after a failure. Holds, outermost first, the
  // checkout-transition lock, the write fence (from before the flush) and,
  // for the switch only, the path transition; the change write lock only
  // inside each step. Info span "NoluLL::checkpoint" {message, org, repo};
  // a failure is logged there (debug, `error`).
  [[nodiscard]] platform::Task<Result<CheckpointChanges, LLError>> checkpoint(std::string org, std::string repo,
                                                                             std::optional<std::string> message);

  // ---- realtime, reset and conflict services (repo_services) ---------------
  //
  // Forwarded to the layer's RepoServices (repo_services.hpp says what each
  // does); the NoluLL must outlive the awaited task.

  [[nodiscard]] const std::shared_ptr<RepoServices>& services() const noexcept;
  // The revision the configuration names for the repository (the first
  // organisation of that name, its first option of that name); none for the
  // repository's default.
  [[nodiscard]] std::optional<vcs::Rev> configured_revision(std::string_view org, std::string_view repo) const;
  [[nodiscard]] platform::Task<bool> realtime_watcher_is_healthy(std::string org, std::string repo) const;
  // True when the data layer has no organisation of the mount's name;
  // otherwise whether the repository's state is loaded, the mount was
  // realized under the id the repository is bound to now (not one retired
  // since), and its watchers are healthy. Never fails.
  [[nodiscard]] platform::Task<bool> repo_mount_state_is_current(std::shared_ptr<const RepoMountInfo> mount) const;
  [[nodiscard]] platform::Task<Result<void, LLError>> ensure_repo_state_default(std::string org,
                                                                                std::string repo);
  [[nodiscard]] platform::Task<Result<void, LLError>> start_realtime_watchers(std::string org, std::string repo);
  [[nodiscard]] platform::Task<Result<void, LLError>> start_realtime_watchers_without_refresh(std::string org,
                                                                                              std::string repo);
  [[nodiscard]] platform::Task<void> reset_recreated_repo_presentations(std::string org, std::string repo,
                                                                        std::string live_id,
                                                                        vcs::TreeOid root_tree);
  [[nodiscard]] platform::Task<Result<platform::SharedBytes, LLError>> fetch_materialized_conflict(
      FileWalKey key, PathConflictOids terms);
  [[nodiscard]] platform::Task<Result<void, LLError>> upgrade_conflict_backing(Ino ino);
  [[nodiscard]] platform::Task<std::optional<ActiveEphemeralId>> adopt_shared_overlay(Ino ino);

  // ---- stored content and overlays (io, overlay) ----------------------------

  // The blob id a file's stored backing (without overlay) holds; the
  // all-zero id for a stored conflict (no single stored base). Anything
  // else, or no entry: internal "stored_oid called on non-blob inode".
  [[nodiscard]] Result<vcs::BlobOid, LLError> stored_oid(Ino ino) const;
  // The whole current base content of a file inode, after
  // upgrade_conflict_backing: a heap node's file bytes (none for a non-file
  // node), a never-published file's buffered bytes or link target (none
  // without either), the stored blob (the buffer is not consulted), the
  // rendering of a stored conflict. Internal errors "itable lookup failed
  // on active inode", "read_full_blob called on a directory inode",
  // "conflicted file cannot be gitignored"; a failed blob read is `Data`.
  // Takes the file's incarnation lock on the way (overlay.hpp's lock rule):
  // never call it holding that lock. Debug span "NoluLL::read_full_blob"
  // {addr}.
  [[nodiscard]] platform::Task<Result<std::optional<vcs::Bytes>, LLError>> read_full_blob(Ino ino);
  // The heap file an ignored tracked file's change goes to: the one already
  // at its path (adopted), else a new copy of blob `base` with the inode's
  // permission bits (0644 once it left the table) linked at the path.
  // Concurrent callers for one path get one linked node. When the node
  // cannot be linked (a path component is not a directory) the error event
  // "failed to link overlay into the ephemeral heap" {e} is logged and the
  // unlinked node returned: the change stays private to the caller. Does
  // not change the inode's backing. Errors: resolve_repo_location's, `Data`
  // for the blob, the heap's.
  [[nodiscard]] platform::Task<Result<ActiveEphemeralId, LLError>> materialize_shared_overlay(Ino ino,
                                                                                            vcs::BlobOid base);
  // Attaches a new heap file holding `contents` to the handle's inode, left
  // unlinked in the heap: nothing happens without contents or when the
  // inode has an overlay already. Stale when the handle is no longer the
  // inode's presentation, or the inode is not an ignored stored blob of id
  // contents->base. Blocks on one shard lock.
  [[nodiscard]] Result<void, LLError> install_ephemeral_overlay(const ActiveFileHandle& handle,
                                                              std::optional<OverlayContents> contents);

  // ---- writing and truncating (io_write) -------------------------------------
  //
  // A tracked file's bytes go to the write-back buffer under its current
  // key; an ignored file's (its Local node, or the overlay of an ignored
  // tracked file, made on its first change) to the ephemeral heap. Neither
  // reaches the service: flushing does. Internal errors "write called on a
  // directory inode", "write called on a non-file synthetic inode",
  // "conflicted file cannot be gitignored" ("truncate called on .." for
  // truncations); a tracked file or directory of a read-only repository is
  // `Data` "repo is read-only" (ignored files are written there too). `data`
  // and `addr` must outlive the awaited task.

  // write_with_wal_key's count. Debug span "write" {offset, ino, len}; a
  // failure is logged there (debug, `error`) and returned.
  [[nodiscard]] platform::Task<Result<std::uint32_t, LLError>> write(const ActiveInodeAddr& addr, std::uint64_t offset,
                                                                    std::span<const std::uint8_t> data);
  // Fenced: takes the repository's write fence, and holds the publication's
  // `state` (checked at a stable generation; Stale for the inode when a
  // transition ran since) across write_unfenced. An inode outside every
  // repository is written unfenced.
  [[nodiscard]] platform::Task<Result<WrittenBytes, LLError>> write_with_wal_key(const ActiveInodeAddr& addr,
                                                                                std::uint64_t offset,
                                                                                std::span<const std::uint8_t> data);
  // The write itself, for a caller holding the fence and `state` as above.
  // The size becomes max(size, offset + len) (a heap file's: its length),
  // the modification time the time the write began; a tracked file's
  // cached conflict rendering is dropped. Stale when the inode is detached
  // before or after the bytes are stored (they stay stored).
  [[nodiscard]] platform::Task<Result<WrittenBytes, LLError>> write_unfenced(const ActiveInodeAddr& addr,
                                                                            std::uint64_t offset,
                                                                            std::span<const std::uint8_t> data);
  // Sets the file's content to exactly `data`, fenced as write_with_wal_key,
  // in one step under the buffer entry's (or the heap node's) lock, never
  // loading the old content: before it nothing has changed, after it the
  // file holds the new bytes (the flush or the sweeper publishes them), and
  // no reader sees anything between. The size becomes data.size().
  [[nodiscard]] platform::Task<Result<WrittenBytes, LLError>> replace(const ActiveInodeAddr& addr,
                                                                     std::span<const std::uint8_t> data);
  // The same, for a caller holding the fence and `state`.
  [[nodiscard]] platform::Task<Result<WrittenBytes, LLError>> replace_unfenced(const ActiveInodeAddr& addr,
                                                                              std::span<const std::uint8_t> data);
  // Cuts or zero-extends to exactly `size`, for a caller holding the fence
  // and `state`. A detached inode is truncated like any other. Both this and
  // the write load a base the buffer does not hold yet through
  // read_full_blob: never call them holding the file's incarnation lock.
  [[nodiscard]] platform::Task<Result<void, LLError>> truncate_unfenced(const ActiveInodeAddr& addr,
                                                                       std::uint64_t size);

  // ---- flushing to the service (io_flush) -------------------------------------
  //
  // A dirty buffer entry is published as one create-file (a file never
  // published: Empty backing; mode 100755 when any execute bit is set) or
  // modify-file on the repository's current change, snapshotted in the same
  // WriteGuard call; then the inode's backing becomes the Git blob id of the
  // bytes sent, a created file's placeholder in the ephemeral heap and link
  // target go, and the tree ids along its path follow the snapshot. A clean
  // or absent entry sends nothing. After the service accepted the
  // operation, a later failure still fails the flush, but the backing is
  // updated first so that the retry sends modify-file.
  //
  // Locks: the buffer's per-key flush lock, the change write lock (never
  // call these holding the repository's WriteGuard), `state`, the file's
  // incarnation lock; all released before stale-write recovery.

  // The inode's current key. Debug span "flush_file" {ino}; a failure is
  // logged there (debug, `error`). `addr` must outlive the task.
  [[nodiscard]] platform::Task<Result<void, LLError>> flush_file(const ActiveInodeAddr& addr);
  // The key as given: one no longer current fails Stale when published.
  [[nodiscard]] platform::Task<Result<void, LLError>> flush_wal_key(FileWalKey key);
  // The write-back backend's publication of `content` under `key`: one
  // attempt, repeated after a Stale while the key stays current and each
  // retry sees a new publication generation (waiting for transitions to
  // end). Returns the blob id. Debug span "NoluLL::flush_stored_content"
  // {key, ino, content_len}; a failure is logged there. `content` must
  // outlive the task.
  [[nodiscard]] platform::Task<Result<vcs::BlobOid, LLError>> flush_stored_content(
      FileWalKey key, std::span<const std::uint8_t> content);
  // After a change operation failed with `error`: StaleWrite once the
  // repository's change state was refreshed after the service's op-stale
  // refusal, else `Data` with `error` (repo_services.hpp). Call it holding
  // neither the change write lock nor `state`.
  [[nodiscard]] platform::Task<LLError> refresh_after_stale_write_error(std::string org, std::string repo,
                                                                       DataError error);

  // ---- draining the write-back buffer (io_drain) -------------------------------

  // Flushes every dirty entry, one at a time, until none is left but those
  // that failed in this call; returns the first failure. Debug span
  // "drain_all_wals".
  [[nodiscard]] platform::Task<Result<void, LLError>> drain_all_wals();
  // The checkpoint's flush of one repository, under its held write fence:
  // when any dirty entry of the repository no longer names its file's
  // current presentation, warns "checkpoint found dirty WAL keys that are
  // not pathname-current" and fails with the internal error "checkpoint
  // aborted: {n} dirty WAL key(s) for {org}/{repo} are not
  // pathname-current", flushing nothing; otherwise drains the repository's
  // dirty entries. Debug span "flush_repo_wal" {org, repo}. `fence` must
  // outlive the task.
  [[nodiscard]] platform::Task<Result<void, LLError>> flush_repo_wal(const RepoWriteFenceGuard& fence);
  // ---- opening, reading, listing, links, hydration (io) ------------------------

  // Opens a file: first gives a detached inode its path back
  // (revalidate_detached_inode, whose error is returned), then, inside a
  // repository, brings a conflicted file up to date (upgrade_conflict_backing,
  // and the rendering fetched and cached unless the write-back buffer holds
  // the file), then captures the handle. Of `flags` only O_TRUNC is read:
  // the file is then emptied through the new handle (setattr_file_handle,
  // whose error drops the handle and is returned); the other bits are
  // logged and ignored. Errors: internal
  // "itable lookup failed" when the entry is gone at the conflict step,
  // capture_file_handle's (Stale, IsDirectory, ...). Debug span "open"
  // {flags, ino}; a failure is logged there (debug, `error`). `addr` must
  // outlive the awaited task.
  [[nodiscard]] platform::Task<Result<ActiveFileHandle, LLError>> open(const ActiveInodeAddr& addr, std::int32_t flags);
  // Bytes [min(offset, len), min(len, that + size)) of the file behind the
  // handle. A current handle reads the inode's current content: its
  // write-back record, else what its backing names (stored blob, conflict
  // rendering, heap file, adopted overlay, link target; empty for none). A
  // stale handle reads the snapshot its incarnation froze, else its own,
  // never the write-back buffer. Holds the incarnation's lock while it
  // consults the entry, the buffer and the heap, never across a blob fetch
  // or a rendering. Size 0 reads nothing. Errors: internal "read called on
  // a directory inode", "conflicted file cannot be gitignored";
  // resolve_org_repo's; the rendering's; `Data` for a failed blob read.
  // Debug span "read" {offset, size, fh}. `handle` must outlive the task.
  [[nodiscard]] platform::Task<Result<platform::SharedBytes, LLError>> read(const ActiveFileHandle& handle,
                                                                            std::uint64_t offset, std::uint32_t size);
  // The whole listing of a directory inode, built once: the organisation
  // directories (root), the mounted repositories (organisation directory),
  // or the tree entries then the local-only entries not named like one
  // (inside a repository); then a layout node's children replace entries of
  // their names (one that fails to realize is left out, with the warning
  // "skipping unrealizable namespace child in directory listing" {parent,
  // name, error}) and the listing is sorted by name bytes. Every listed name
  // keeps a number in the name index; only layout children get entries.
  // Errors: internal "org inode missing from itable — invariant violated",
  // "itable lookup failed on active inode"; `Data` for a failed repository
  // list or tree listing; resolve_org_repo's, effective_dir_backing's,
  // abspath's. Debug span "opendir" {ino}; a failure is logged there.
  // `directory` must outlive the task and the handle.
  [[nodiscard]] platform::Task<Result<ActiveDirHandle, LLError>> opendir(const ActiveInodeAddr& directory);
  // A copy of the handle's listing. Debug span "readdir" {fh}.
  [[nodiscard]] platform::Task<std::vector<DirEntry>> readdir(const ActiveDirHandle& handle) const;
  // A symbolic link's target, exactly as stored (no decoding): a local
  // link's heap node, else read_full_blob (empty, with a trace event, when
  // it finds nothing). Errors: InvalidArgument "inode is not a symlink";
  // internal "itable lookup failed on active inode" (also for a local node
  // that is no link); read_full_blob's. Debug span "readlink" {ino}. Takes
  // the incarnation lock through read_full_blob: never call it holding it.
  [[nodiscard]] platform::Task<Result<platform::SharedBytes, LLError>> readlink(const ActiveInodeAddr& addr);
  // Presents a chain of tracked directories org/repo/c1/../cN with one
  // BatchStat: none (nothing presented, the caller walks as usual) whenever
  // anything does not fit (a failed lookup, a request too long, a prefix
  // already live or local-only, an ignore file on the chain, a component
  // missing, not a tree-backed directory or ignored, a number taken
  // meanwhile); else counted references to the organisation directory, the
  // repository directory and each component's new inode. Each inode is
  // inserted and counted under one shard lock. Holds the answer's read of
  // the repository's state until it returns and takes no state lock under
  // it. The only error: `Data` when the repository's state is not loaded.
  [[nodiscard]] platform::Task<Result<std::optional<std::vector<ActiveInodeAddr>>, LLError>> try_hydrate_prefixes(
      std::string org, std::string repo, std::vector<std::string> components);

  // ---- reading by repository path (io_resolve) ---------------------------------

  // Whether the layer presents, at the presentation path `components`
  // (whose repository location is `location`), anything the repository's
  // current commit does not show: a conflict of the path, a heap node at
  // it, a live inode on the way whose backing is local, an overlay or a
  // conflict, or a dirty or flushing write-back entry of the file. Walks
  // live inodes only (active_child_inode from the root): no call, no inode
  // made. Blocks on one shard lock at a time.
  [[nodiscard]] bool path_has_local_state(std::span<const std::string> components,
                                          const RepoLocation& location) const;
  // A plain file's whole content from the repository's current commit: the
  // state opened (ensure_repo_state_default, whose error is returned), one
  // ResolvePath, and for a regular or executable file with a blob id and a
  // non-zero size the blob through the store. None for anything else (no
  // entry, a failed call, a directory, a link, a conflict). `Data` when
  // the state is not loaded or the blob read fails.
  [[nodiscard]] platform::Task<Result<std::optional<vcs::Bytes>, LLError>> read_file_via_resolve(std::string org,
                                                                                                std::string repo,
                                                                                                std::string path);

  // ---- mutations (mutate) -------------------------------------------------------
  //
  // Every mutation of a name in a directory runs the same frame
  // (mutate_frame.hpp): NamespaceBusy for a name the layout or a structural
  // inode owns; OutsideRepoInterior under the root (1) or an organisation
  // directory; NotRepoInterior under a pure layout directory; NotDirectory
  // under a file or link; Stale (parent) for a detached parent, and for a
  // presentation that moved between the generation read under the fence
  // and the check under `state`. A tracked target (one the ignore rules do not match) of a
  // read-only presentation is `Data` "repo is read-only"; an ignored one is
  // changed locally there too. A change the service refuses is recovered
  // with no lock held but the fence: StaleWrite after a refreshed op-stale
  // refusal, else `Data`. On success the parent's modification time is now.
  // Each runs in its debug span (target nolufs_core::nolu_ll::mutate) with
  // its arguments as fields; an error is logged there once (debug, `error`)
  // and returned. `parent` must outlive the awaited task.

  // Removes a file or link. When the parent's tree lists the name
  // (ignored or not) one non-recursive delete is sent and snapshotted, the
  // tree ids follow, and the name's local node goes; otherwise the removal
  // is local and nothing is sent: a name the heap and the name index both
  // lack is PathNotFound unless ignored. Then the inode the name index held
  // is detached (open handles keep their content). Span "unlink" {name,
  // parent_ino}.
  [[nodiscard]] platform::Task<Result<void, LLError>> unlink(const ActiveInodeAddr& parent, std::string name);
  // The refusals every mutation of `name` in `parent` starts with, as a
  // query that changes nothing: NamespaceBusy for a name the layout or a
  // structural inode owns; OutsideRepoInterior for the root (1) and an
  // organisation directory, NotRepoInterior for a pure layout directory;
  // Stale (parent) for a detached parent, NotDirectory (parent) for a
  // parent that is no directory. Blocks on shard locks only.
  [[nodiscard]] Result<void, LLError> check_mutable_child(Ino parent, std::string_view name) const;
  // Removes a directory (the kind is not tested). NotEmpty when the child's
  // local node has local children. A local child is removed locally with
  // nothing sent and no writability check, unless it is an empty
  // directory the parent's tree still lists; otherwise the tree must list
  // the name (else PathNotFound) and one non-recursive delete is sent (the
  // service decides about a directory that still holds entries). Span
  // "rmdir" {name, parent_ino}.
  [[nodiscard]] platform::Task<Result<void, LLError>> rmdir(const ActiveInodeAddr& parent, std::string name);
  // Makes a regular file, 0o755 when `mode` has an execute bit, else
  // 0o644, and opens it. Nothing is sent: a tracked file gets an Empty
  // backing, a placeholder in its parent's local directory and an empty
  // dirty write-back entry (its first flush creates it); an ignored one is
  // a heap file. Posix(EEXIST) for a name the parent's tree lists, a
  // non-file local node or live inode of the name; an existing local file
  // is reused. Posix(ENOTDIR) when the parent's local directory cannot take
  // the node. Span "create" {name, mode, parent_ino}.
  [[nodiscard]] platform::Task<Result<CreatedFile, LLError>> create(const ActiveInodeAddr& parent, std::string name,
                                                                  std::uint32_t mode);
  // Makes a local directory with bits `mode` & 0o7777; nothing is ever
  // sent (a tracked one has an Empty backing, an ignored one its heap
  // node). Posix(EEXIST) for a name the parent's tree lists, a non-directory
  // local node or live inode of the name; an existing local directory is
  // reused. Posix(ENOTDIR) as create's. Span "mkdir" {name, mode,
  // parent_ino}.
  [[nodiscard]] platform::Task<Result<FoundChild, LLError>> mkdir(const ActiveInodeAddr& parent, std::string name,
                                                                 std::uint32_t mode);
  // Makes a symbolic link to `target` (kept byte for byte): a tracked one
  // by one link operation and its snapshot (the inode then presents the
  // link's blob), an ignored one as a heap link with its target recorded.
  // Bits 0o777, size the target's length. Posix(EEXIST) for a name the
  // parent's tree lists, a non-link local node or live inode of the name.
  // Span "symlink" {name, parent_ino}.
  [[nodiscard]] platform::Task<Result<FoundChild, LLError>> symlink(const ActiveInodeAddr& parent, std::string name,
                                                                   std::string target);

  // ---- how a found child is presented (lookup) --------------------------------

  // The repository path of `name` in the directory at `parent_path` ("" is
  // the repository's root).
  [[nodiscard]] static std::string child_repo_path(std::string_view parent_path, std::string_view name);
  // The backing of a child found in its parent's tree, once the ignore
  // files that decide its path are loaded: StoredWithOverlay without a
  // local copy when the ignore rules match `child_path` (its local edits
  // then stay local), else Stored. `oid` is the entry's id (or the conflict
  // it stands for). `repo_key`: the data layer's key of the repository
  // (RepoKeys::repository_key).
  [[nodiscard]] Backing stored_child_backing(const RepositoryRef& repo_key, std::string_view child_path, bool is_dir,
                                             StoredOid oid) const;
  [[nodiscard]] Backing stored_child_backing(std::string_view org, std::string_view repo,
                                             std::string_view child_path, bool is_dir, StoredOid oid) const;
  // The same for `child` listed in `listing` (the tree of the directory at
  // `parent_path`): loads that directory's ignore files first (once per
  // directory). `listing` and `child` must outlive the awaited task.
  [[nodiscard]] platform::Task<Backing> classify_tree_child(std::string org, std::string repo,
                                                            std::string parent_path,
                                                            const TreeListing& listing,
                                                            const TreeEntry& child);
  // The backing of a local-only child (a heap entry): Local when the ignore
  // rules match its path, else Empty (a tracked name not yet published).
  [[nodiscard]] Backing local_child_backing(const RepositoryRef& repo_key, std::string_view child_path,
                                            const EphemeralEntry& child) const;
  [[nodiscard]] Backing local_child_backing(std::string_view org, std::string_view repo,
                                            std::string_view child_path, const EphemeralEntry& child) const;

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
  void touch_mtime(Ino ino);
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
                                                                           const ActiveInodeAddr& parent);

  // ---- tree ids after a write (paths) ---------------------------------------

  // For fenced mutations holding `state`: update_path_tree_oids_inner
  // (below), keeping missing directories exactly when no child is named;
  // then, for a named child, the blob id it has in the parent's new tree
  // (written_child_blob), none when the tree has no such name.
  [[nodiscard]] platform::Task<Result<std::optional<vcs::BlobOid>, LLError>> update_path_oids_fenced(
      Ino parent_addr, const SnapshotTreeUpdate& snapshot_update, std::optional<std::string> child_name);

  // ---- attributes, truncation through a handle, rename (mutate_setattr, mutate_rename) ----

  // Changes an inode inside a repository (NotRepoInterior elsewhere, the
  // mount roots included): a size cuts or zero-extends its content
  // (truncate_unfenced: the buffer or the heap; nothing is sent); a mode
  // gives a regular file 0o755 when any of 0o111 is set, else 0o644, a
  // link 0o777, and leaves a directory's bits. Only a file whose bits change
  // does more: a heap node (local, or an ignored file's overlay, copied
  // from its blob first) gets the bits; a tracked published file gets one
  // set-mode operation and snapshot, its parents' tree ids and a backing of
  // its new blob id; a file never published keeps them for its create-file.
  // A tracked inode of a read-only repository is refused "repo is
  // read-only", also for times only. Takes the repository's write fence,
  // the change write lock (a mode on a tracked inode), `state` at a stable
  // generation (Stale when a transition ran since). Debug span "setattr"
  // {size, mode, ino}; a failure is logged there. `addr` must outlive the
  // task.
  [[nodiscard]] platform::Task<Result<INode, LLError>> setattr(const ActiveInodeAddr& addr, AttrChange change);
  // setattr's body. With `expected_incarnation` (an open handle's
  // incarnation id) the inode must still present that incarnation, whose
  // lock is held across the change; `change.size` must then be none (the
  // truncation may load a base, which takes that lock).
  [[nodiscard]] platform::Task<Result<INode, LLError>> setattr_inner(const ActiveInodeAddr& addr, AttrChange change,
                                                                    std::optional<std::uint64_t> expected_incarnation);
  // Changes a file through an open handle, answering its attributes. A size
  // cuts what the handle sees: the file's base is fetched first (a tracked
  // file's into the buffer as a clean entry, an ignored stored file's into
  // a private overlay) with only the fence held, installed under `state`
  // and the handle's incarnation lock, then truncated there. A mode goes to
  // setattr_inner with the handle's incarnation. Stale when the handle is
  // no longer its inode's presentation or a transition ran. `handle` must
  // outlive the task.
  [[nodiscard]] platform::Task<Result<INode, LLError>> setattr_file_handle(const ActiveFileHandle& handle,
                                                                          AttrChange change);
  // The private copy an ignored file that the tree holds needs before its
  // first truncation through `handle`: the whole blob, its id and `perm`,
  // when `backing` is StoredWithOverlay of a blob without overlay; none for
  // anything else. `Data` for a failed blob read; Stale when the handle is
  // no longer current after the read.
  [[nodiscard]] platform::Task<Result<std::optional<OverlayContents>, LLError>> prepare_ephemeral_overlay(
      const ActiveFileHandle& handle, Backing backing, std::uint16_t perm);
  // Moves one entry of any kind to (new_parent, new_name), replacing what
  // holds that name (its inode is detached; open handles keep their
  // content). Both parents must lie in mounts of one presentation root
  // (OutsideRepoInterior, CrossDevice). As rename(2), with nothing changed:
  // Posix(EINVAL) for a directory moved into itself or below itself,
  // IsDirectory (the destination) for a file onto a directory,
  // NotDirectory for a directory onto a file, NotEmpty for a directory
  // onto one that lists entries; an entry renamed onto itself stays as it
  // is. A tracked directory's local subtree moves with it. The source's backing picks the
  // route: a tracked source (stored, an ignored file of the tree, a file
  // never published, a directory the tree lists) has its own buffered
  // content flushed first (a created file is created), then one move and
  // its snapshot are sent and both parents' tree ids follow; a local source
  // (a heap node, a made directory the tree does not list) moves in the
  // heap with nothing sent. Local content that lands on a path the ignore
  // rules do not match becomes tracked there (its bytes a dirty buffer
  // entry, flushed before the rename returns; a failed flush is returned
  // and the entry stays dirty); a local link or a local directory holding
  // local entries is refused with Posix(EXDEV) before anything changes. The
  // inode keeps its number, incarnation and write-back key. Stale (the old
  // parent) when a parent went or the presentation moved; Stale (the
  // source) when the source changed meanwhile. Span "rename" {old_name,
  // new_name, old_parent_ino, new_parent_ino}. Both parents must outlive
  // the task.
  [[nodiscard]] platform::Task<Result<void, LLError>> rename(const ActiveInodeAddr& old_parent, std::string old_name,
                                                             const ActiveInodeAddr& new_parent, std::string new_name);

 private:
  // The body of lookup, without span; with `check_namespace` clear the
  // layout is not consulted, so a mount endpoint never resolves to itself.
  [[nodiscard]] platform::Task<Result<FoundChild, LLError>> lookup_inner(Ino parent, std::string name,
                                                                         bool check_namespace);
  // lookup_inner's answer when it needs nothing that suspends, for a name
  // inside a repository (the common case: the listing in memory, the
  // publication's `state` free); none otherwise, lookup_inner then takes
  // the lookup from the start. Spares a lookup its coroutine frames.
  [[nodiscard]] std::optional<Result<FoundChild, LLError>> lookup_now(Ino parent, std::string_view name);
  [[nodiscard]] platform::Task<Result<INode, LLError>> getattr_inner(Ino ino);
  // After a repository was opened: its watchers, with a refresh of the
  // active change first when the open says so.
  [[nodiscard]] platform::Task<Result<void, LLError>> start_watchers_after_open(std::string org, std::string repo,
                                                                                bool refresh);
  // The branches of lookup_inner under the root and under an organisation
  // directory.
  [[nodiscard]] Result<FoundChild, LLError> lookup_in_root(std::string name);
  [[nodiscard]] platform::Task<Result<FoundChild, LLError>> lookup_in_org(Ino org_dir, std::string org,
                                                                          std::string repo);

  // A step of the layer's writes (update_path_oids_fenced); tests and
  // benchmarks run it through NoluLLInternalSteps (internal_steps.hpp).
  //
  // After a write reached the service and was snapshotted: gives every
  // directory inode from the repository mount down to `parent_addr` the tree
  // the snapshot gave it, so later lookups and listings read the new trees.
  // The ids come from the snapshot's per-path tree states when they name
  // every directory of the chain (nothing is listed), else from listing the
  // new trees from the new root down. Layout directories on the chain keep
  // their backing. A chain directory the new tree lacks is, with
  // `preserve_missing_dirs`, kept as a local-only directory of the
  // ephemeral heap (former permission bits, empty backing), else the
  // internal error "update_path_oids: directory missing from just-written
  // tree"; one holding a file is "update_path_oids: expected directory entry,
  // found file".
  //
  // `publication_fenced`: the caller holds the publication's `state` after
  // checking it, and the update runs under it. Otherwise the update answers
  // Stale (parent_addr) when a transition runs or began or ended since it
  // read the generation, before changing anything, and holds `state` to its
  // end. The snapshot route changes nothing unless it applies whole; the
  // listing route keeps what it wrote above a failure. `snapshot_update`
  // must outlive the task.
  [[nodiscard]] platform::Task<Result<TreeIdUpdate, LLError>> update_path_tree_oids_inner(
      Ino parent_addr, const SnapshotTreeUpdate& snapshot_update, bool preserve_missing_dirs,
      bool publication_fenced);
  // One publication attempt of flush_stored_content.
  [[nodiscard]] platform::Task<Result<vcs::BlobOid, LLError>> flush_stored_content_once(
      FileWalKey key, std::span<const std::uint8_t> content);
  // After the service accepted a publication: the key's currency, the
  // backing, a created file's placeholder and link target, then (with an
  // `update`) the tree ids along its path. Caller holds `state` and the
  // file's incarnation lock.
  [[nodiscard]] platform::Task<Result<vcs::BlobOid, LLError>> record_published(
      FileWalKey key, std::span<const std::uint8_t> content, bool created, std::string org, std::string repo,
      const SnapshotTreeUpdate* update);

  friend struct NoluLLInternalSteps;
  // The layer's own modules written as free functions (realtime, reset).
  friend NoluLLInner& layer_state(const NoluLL& ll) noexcept;

  std::shared_ptr<NoluLLInner> inner_;
};

}  // namespace nolu::core
