#pragma once
// The inode layer's own operations beyond what callers outside it use
// (nolu_ll.hpp): the components, the steps the operations are built from
// (the unfenced and inner variants among them), and the queries and
// changes the layer's modules share. Each is a free function over a layer
// handle, `ll` standing where the method's object stood, and keeps that
// method's rules: the locks it takes or needs held and the threads it may
// run on, as its comment says; nolu_ll.hpp's threading notes hold here too.
// Only the layer's own sources, its tests and its benchmarks include this
// header.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "nolu_ll/nolu_ll.hpp"
#include "nolu_ll/presented_ops.hpp"

namespace nolu::core {

class CheckoutTransitionResult;
class FileHandles;
class InodeStore;
class NameIndex;
class NamespaceSlot;
class Prefetcher;
class RepoPathPublication;
class RepoPathTransition;
class RepoWriteFenceGuard;
class StructuralNode;
class WriteGuard;
struct PathConflictOids;
struct RepoMountInfo;
struct RepositoryRef;
struct SnapshotTreeUpdate;
class LocalTreeSource;
class TreeListing;

// A live child found by name: its number and a snapshot of its attributes.
struct ChildInode {
  Ino ino = 0;
  INode attrs;
};

// A fresh overlay for one inode, made by truncation through an open handle:
// its content, the blob id it derives from, its permission bits.
struct OverlayContents {
  std::vector<std::uint8_t> content;
  vcs::BlobOid base{};
  std::uint16_t perm = 0644;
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

// ---- construction (init) ----------------------------------------------

// The write-back buffer (filled before the layer is handed out).
[[nodiscard]] const std::shared_ptr<FileWal>& file_wal(const NoluLL& ll);
// What background tasks hold: never keeps the layer alive.
[[nodiscard]] std::weak_ptr<NoluLLInner> weak(const NoluLL& ll) noexcept;
// Null when prefetching is off.
[[nodiscard]] const std::shared_ptr<Prefetcher>& prefetcher(const NoluLL& ll) noexcept;

// ---- components -------------------------------------------------------
//
// The parts of the layer's state that stand on their own, each with its
// own lock rules (its header says them); valid while the layer lives. For
// services behind the layer and for the components' own tests.

// Entries, structural nodes, link targets, conflict renderings, the
// write-back buffer.
[[nodiscard]] InodeStore& inodes(const NoluLL& ll) noexcept;
// The name index and the inode-number counter.
[[nodiscard]] NameIndex& names(const NoluLL& ll) noexcept;
// Path publications, interned repository ids, write fences.
[[nodiscard]] PathPublications& publications(const NoluLL& ll) noexcept;
[[nodiscard]] EphemeralHeap& ephemeral(const NoluLL& ll) noexcept;
// The custom layout in force (null without one), behind its short lock.
[[nodiscard]] NamespaceSlot& namespace_slot(const NoluLL& ll) noexcept;
// The handle-number counter and the capture/detach rule of open files.
[[nodiscard]] FileHandles& handles(const NoluLL& ll) noexcept;

// ---- inode numbers (structure) ----------------------------------------

// The number (parent, name) keeps while its name-index record lives; a
// new number from the ever-growing counter when it has none. Concurrent
// callers for one name get one number and the counter moves once. Does
// not look at the inode table.
[[nodiscard]] Ino allocate_or_reuse_ino(NoluLL& ll, Ino parent, std::string_view name);
// The live child of that name: its entry exists and is not detached.
// Takes no counted reference.
[[nodiscard]] std::optional<ChildInode> active_child_inode(const NoluLL& ll, Ino parent, std::string_view name);

// ---- structural inodes (structure) ------------------------------------

// Pins `record` (a RepoMount's origin becomes its own number) and files
// it unless its number has an entry: an existing entry stays, gets pinned,
// takes the mount's origin, and for a NamespaceDir loses its backing.
// Then records the organisation name (OrgDir) and the node (replacing an
// earlier one). Returns the attributes the table holds.
INode register_structural(NoluLL& ll, InoEntry record, StructuralNode node);
[[nodiscard]] std::optional<StructuralNode> structural_node(const NoluLL& ll, Ino ino);
[[nodiscard]] bool is_structural_node(const NoluLL& ll, Ino ino);
[[nodiscard]] bool is_org_dir(const NoluLL& ll, Ino ino);
// Sorted by name bytes, then number.
[[nodiscard]] std::vector<std::pair<std::string, Ino>> org_dirs(const NoluLL& ll);
// The origin stored in the entry; the internal error "itable lookup
// failed on active inode" without one.
[[nodiscard]] Result<std::optional<Ino>, LLError> origin_structure_of(const NoluLL& ll, Ino ino);
// The same; an absent entry gives none.
[[nodiscard]] std::optional<Ino> origin_structure_of_sync(const NoluLL& ll, Ino ino);
// The mount recorded as the inode's origin; null for the root,
// organisation directories, layout directories outside mounts, and
// numbers without an entry.
[[nodiscard]] std::shared_ptr<const RepoMountInfo> owning_repo_mount(const NoluLL& ll, Ino ino);

// ---- layout queries (namespace) -----------------------------------------

// The layout node an inode presents: the root is node 0; a namespace
// directory its own node; a mount the node it was mounted at (none for a
// mount of an organisation directory); anything else none.
[[nodiscard]] std::optional<NamespaceNodeId> namespace_node_of(const NoluLL& ll, Ino ino);

// ---- presentation queries (structure) -----------------------------------

[[nodiscard]] bool is_repo_interior(const NoluLL& ll, Ino ino);
[[nodiscard]] bool is_pure_namespace_dir(const NoluLL& ll, Ino ino);
[[nodiscard]] std::optional<std::string> org_of(const NoluLL& ll, Ino ino);
[[nodiscard]] std::optional<std::string> repo_of(const NoluLL& ll, Ino ino);
// OutsideRepoInterior for the side without a mount; CrossDevice between
// two presentations.
[[nodiscard]] Result<void, LLError> ensure_same_presentation(const NoluLL& ll, Ino source, Ino target);
// Data(ReadOnly) when the owning mount is not writable, or the
// repository is read-only by canonical id or by (org, name).
[[nodiscard]] Result<void, LLError> ensure_presentation_writable(const NoluLL& ll, Ino ino);
// The heap directory behind a directory inode with a Local backing.
[[nodiscard]] std::optional<ActiveEphemeralId> get_ephemeral_dir_id(const NoluLL& ll, Ino ino);
// The heap node at `path` below the repository's heap root, creating
// missing directories (0o755). A failed link (a component runs through a
// file) is logged at error level and fails with Posix(ENOTDIR).
[[nodiscard]] Result<ActiveEphemeralId, LLError> ensure_ephemeral_parent_dir(NoluLL& ll, std::string_view org,
                                                                             std::string_view repo,
                                                                             std::string_view path);
[[nodiscard]] std::optional<RepoIdentity> repository_identity_for_components(const NoluLL& ll,
                                                                             std::span<const std::string> components);
// The inode's repository location, or none (a failed walk is logged at
// debug level).
[[nodiscard]] std::optional<RepoLocation> repo_relative_path(const NoluLL& ll, Ino ino);
// NamespaceBusy for a name the layout or the structural tables own.
[[nodiscard]] Result<void, LLError> ensure_namespace_child_mutable(const NoluLL& ll, Ino parent, std::string_view name);

// ---- rename publication (structure) -------------------------------------

// Makes the layer follow a rename that already happened where the content
// lives: the source inode keeps its number, incarnation and backing and
// stands at the new name; a displaced destination is detached. A lost
// race is undone and answered Stale for the source inode.
[[nodiscard]] platform::Task<Result<void, LLError>> publish_inode_rename(NoluLL& ll, Ino old_parent,
                                                                         std::string old_name, Ino new_parent,
                                                                         std::string new_name);

// ---- counted references, incarnations, handles (handles) -----------------

// The pair's interned id (the first pair gets 1).
[[nodiscard]] RepoId intern_repo_id(NoluLL& ll, std::string_view org, std::string_view repo);
// Opens a file: a handle with its own counted reference, the incarnation
// lease and a snapshot. `addr` must stay alive until the task ends.
[[nodiscard]] platform::Task<Result<ActiveFileHandle, LLError>> capture_file_handle(NoluLL& ll,
                                                                                    const ActiveInodeAddr& addr);
// Stale when the handle no longer matches its entry, or a transition of
// its repository runs.
[[nodiscard]] Result<void, LLError> ensure_file_handle_current(const NoluLL& ll, const ActiveFileHandle& handle);
// Call with the entry read under its shard lock.
[[nodiscard]] bool file_handle_matches_entry(const ActiveFileHandle& handle, const InoEntry& entry) noexcept;

// ---- write-buffer key currency (handles) ---------------------------------

// The key of the inode's current incarnation (also when detached); the
// internal error "itable lookup failed on active inode" without an entry.
[[nodiscard]] Result<FileWalKey, LLError> current_wal_key(const NoluLL& ll, Ino addr);
// Stale unless the key is current and no transition of its repository
// runs. A snapshot only: publishing safely takes the write fence and the
// publication protocol.
[[nodiscard]] Result<void, LLError> ensure_wal_key_current(const NoluLL& ll, const FileWalKey& key);
[[nodiscard]] bool path_incarnation_is_current(const NoluLL& ll, Ino addr,
                                               const std::shared_ptr<PathIncarnation>& incarnation);

// ---- detaching (handles, structure) --------------------------------------

// Marks an entry (held under its exclusive shard lock) and its
// incarnation detached.
void detach_entry(InoEntry& entry) noexcept;
// Ends an inode's standing for its path, leaving it in the table: freezes
// its data for the open handles, drops its write-back record, marks it
// detached. Nothing happens to an absent, already detached or
// re-presented inode.
[[nodiscard]] platform::Task<void> detach_pinned_inode(NoluLL& ll, Ino addr);
// After unlink removed (parent, name): detaches `expected` and unindexes
// the name, only while the name still names `expected`.
[[nodiscard]] platform::Task<void> detach_unlinked_inode(NoluLL& ll, Ino parent, std::string name,
                                                         std::optional<Ino> expected);
// After rmdir removed (parent, name): unindexes the name (only while it
// names `expected`), tells the observer to drop its pin, and removes the
// entry when nothing holds it, else detaches it.
[[nodiscard]] platform::Task<void> detach_local_dir_state(NoluLL& ll, Ino parent, std::string name,
                                                          std::optional<Ino> expected);
// Removes (parent, name) from the name index only while it names `ino`.
bool remove_from_name_index(NoluLL& ll, Ino parent, std::string_view name, Ino ino);

// ---- path publication and write fences (publication) ---------------------

// The pair's record, created on first use.
[[nodiscard]] std::shared_ptr<RepoPathPublication> repo_path_publication(const NoluLL& ll, std::string_view org,
                                                                         std::string_view repo);
// Waits (FIFO) until no other transition of the pair runs, then starts one.
[[nodiscard]] platform::Task<RepoPathTransition> begin_repo_path_transition(NoluLL& ll, std::string org,
                                                                            std::string repo);
// Returns once no transition runs (at once when none does).
[[nodiscard]] platform::Task<void> wait_for_repo_path_stability(std::shared_ptr<RepoPathPublication> publication);
// A generation read under `state` while no transition ran.
[[nodiscard]] platform::Task<std::uint64_t> stable_repo_path_generation(
    std::shared_ptr<RepoPathPublication> publication);
// Waits (FIFO) for the pair's write fence.
[[nodiscard]] platform::Task<RepoWriteFenceGuard> lock_repo_write_fence(NoluLL& ll, std::string org, std::string repo);

// ---- attributes and revalidation (lookup) -------------------------------------

// An open file's attributes: the entry's while the handle still matches
// it, else those frozen when its incarnation was detached, else those
// captured at open. Read under the incarnation's lock, so a detach is
// never seen half done. Never fails. `handle` must outlive the task.
[[nodiscard]] platform::Task<INode> getattr_file_handle(const NoluLL& ll, const ActiveFileHandle& handle);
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
[[nodiscard]] platform::Task<Result<void, LLError>> revalidate_detached_inode(NoluLL& ll, Ino addr);

// ---- layout directories and mount endpoints (namespace) ---------------------
//
// Each answers the presented child's attributes (its number is
// attrs.ino) and takes no counted reference for the caller.

// The live child when it still holds (a structural directory, or a mount
// whose state is current), else realizes it.
[[nodiscard]] platform::Task<Result<INode, LLError>> realize_namespace_child(NoluLL& ll, Ino parent, std::string name,
                                                                             NamespaceChildRef child);
// A pinned layout directory, checked against the tree of an outer
// repository mount it lies in (LayoutAncestorNotDirectory when that tree
// has a non-directory of its name).
[[nodiscard]] platform::Task<Result<INode, LLError>> realize_namespace_directory(NoluLL& ll, Ino parent,
                                                                                 std::string name,
                                                                                 NamespaceNodeId node);
// Opens the endpoint's repository under its checkout-transition lock,
// republishes the layout when the repository was recreated under a new
// id, starts its watchers unless they were healthy, and stores and
// registers the mount inode (a mount presented again keeps its number,
// count and pin, and gets a fresh incarnation and the current root tree).
[[nodiscard]] platform::Task<Result<INode, LLError>> realize_custom_mount(NoluLL& ll, Ino parent, std::string name,
                                                                          std::uint32_t mount_index,
                                                                          NamespaceNodeId node);
// Presents every layout directory and mount breadth-first, children in
// name order; the first error ends the walk.
[[nodiscard]] platform::Task<Result<void, LLError>> initialize_layout_roots(NoluLL& ll);

// ---- layout scaffolding inside a repository (reset) ---------------------------

// The backing a directory's children are resolved and listed against:
// for a layout directory inside a repository mount (with a layout in
// force), the outer repository's tree at the directory's place (Empty when
// there is none); for anything else `backing` unchanged.
[[nodiscard]] platform::Task<Result<Backing, LLError>> effective_dir_backing(const NoluLL& ll, Ino ino,
                                                                             Backing backing);
// The layout node `ino` presents, when it is one; only for those may
// effective_dir_backing differ from the backing it is given.
[[nodiscard]] std::optional<NamespaceNodeId> scaffold_node(const NoluLL& ll, Ino ino);
// The path of layout node `node` below the mount's own layout node, with
// leading "/" removed ("" for the mount node itself); none when the mount
// has no layout node or `node` is not below it.
[[nodiscard]] std::optional<std::string> scaffold_relative_path(const NamespaceLayout& layout,
                                                                const RepoMountInfo& mount, NamespaceNodeId node);
// The tree at `relative_path` ("/"-separated, empty components skipped)
// inside the repository mounted at `mount_root`, walked from the mount
// inode's stored root tree; none when the inode is not a mount with a
// stored tree, or a component is missing or not a tree. A failed listing
// is Data.
[[nodiscard]] platform::Task<Result<std::optional<vcs::TreeOid>, LLError>> resolve_outer_tree_at(
    const NoluLL& ll, std::string relative_path, Ino mount_root);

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
[[nodiscard]] platform::Task<Result<void, LLError>> finish_checkout_transition(NoluLL& ll, std::string org,
                                                                               std::string repo,
                                                                               CheckoutTransitionResult result);
[[nodiscard]] platform::Task<Result<vcs::CommitOid, LLError>> current_commit_oid(NoluLL& ll, std::string org,
                                                                                 std::string repo);
// Sets the description of `rev`'s change (the checkout's when absent);
// the checkout follows the new commit when it is that change.
[[nodiscard]] platform::Task<Result<void, LLError>> describe_change(NoluLL& ll, std::string org, std::string repo,
                                                                    std::string message, std::optional<vcs::Rev> rev);
// The bookmarks whose ref belongs to `change` (by the ref's change id),
// with their commits, in the service's order. Internal "bookmark '{b}'
// has no target" for a matching ref without one.
[[nodiscard]] platform::Task<Result<std::vector<std::pair<std::string, vcs::CommitOid>>, LLError>>
bookmarks_pointing_at(NoluLL& ll, std::string org, std::string repo, vcs::ChangeId change);

// ---- realtime, reset and conflict services (repo_services) ---------------
//
// Forwarded to the layer's RepoServices (repo_services.hpp says what each
// does); the NoluLL must outlive the awaited task.

[[nodiscard]] const std::shared_ptr<RepoServices>& services(const NoluLL& ll) noexcept;
// The revision the configuration names for the repository (the first
// organisation of that name, its first option of that name); none for the
// repository's default.
[[nodiscard]] std::optional<vcs::Rev> configured_revision(const NoluLL& ll, std::string_view org,
                                                          std::string_view repo);
[[nodiscard]] platform::Task<bool> realtime_watcher_is_healthy(const NoluLL& ll, std::string org, std::string repo);
// True when the data layer has no organisation of the mount's name;
// otherwise whether the repository's state is loaded, the mount was
// realized under the id the repository is bound to now (not one retired
// since), and its watchers are healthy. Never fails.
[[nodiscard]] platform::Task<bool> repo_mount_state_is_current(const NoluLL& ll,
                                                               std::shared_ptr<const RepoMountInfo> mount);
[[nodiscard]] platform::Task<Result<void, LLError>> ensure_repo_state_default(NoluLL& ll, std::string org,
                                                                              std::string repo);
[[nodiscard]] platform::Task<Result<void, LLError>> start_realtime_watchers(NoluLL& ll, std::string org,
                                                                            std::string repo);
[[nodiscard]] platform::Task<Result<void, LLError>> start_realtime_watchers_without_refresh(NoluLL& ll, std::string org,
                                                                                            std::string repo);
[[nodiscard]] platform::Task<void> reset_recreated_repo_presentations(NoluLL& ll, std::string org, std::string repo,
                                                                      std::string live_id, vcs::TreeOid root_tree);
[[nodiscard]] platform::Task<Result<platform::SharedBytes, LLError>> fetch_materialized_conflict(
    NoluLL& ll, FileWalKey key, PathConflictOids terms);
[[nodiscard]] platform::Task<Result<void, LLError>> upgrade_conflict_backing(NoluLL& ll, Ino ino);
[[nodiscard]] platform::Task<std::optional<ActiveEphemeralId>> adopt_shared_overlay(NoluLL& ll, Ino ino);

// ---- stored content and overlays (io, overlay) ----------------------------

// The blob id a file's stored backing (without overlay) holds; the
// all-zero id for a stored conflict (no single stored base). Anything
// else, or no entry: internal "stored_oid called on non-blob inode".
[[nodiscard]] Result<vcs::BlobOid, LLError> stored_oid(const NoluLL& ll, Ino ino);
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
[[nodiscard]] platform::Task<Result<std::optional<vcs::Bytes>, LLError>> read_full_blob(NoluLL& ll, Ino ino);
// The heap file an ignored tracked file's change goes to: the one already
// at its path (adopted), else a new copy of blob `base` with the inode's
// permission bits (0644 once it left the table) linked at the path.
// Concurrent callers for one path get one linked node. When the node
// cannot be linked (a path component is not a directory) the error event
// "failed to link overlay into the ephemeral heap" {e} is logged and the
// unlinked node returned: the change stays private to the caller. Does
// not change the inode's backing. Errors: resolve_repo_location's, `Data`
// for the blob, the heap's.
[[nodiscard]] platform::Task<Result<ActiveEphemeralId, LLError>> materialize_shared_overlay(NoluLL& ll, Ino ino,
                                                                                            vcs::BlobOid base);
// Attaches a new heap file holding `contents` to the handle's inode, left
// unlinked in the heap: nothing happens without contents or when the
// inode has an overlay already. Stale when the handle is no longer the
// inode's presentation, or the inode is not an ignored stored blob of id
// contents->base. Blocks on one shard lock.
[[nodiscard]] Result<void, LLError> install_ephemeral_overlay(NoluLL& ll, const ActiveFileHandle& handle,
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

// The write itself, for a caller holding the fence and `state` as
// write_with_wal_key (nolu_ll.hpp) takes them.
// The size becomes max(size, offset + len) (a heap file's: its length),
// the modification time the time the write began; a tracked file's
// cached conflict rendering is dropped. Stale when the inode is detached
// before or after the bytes are stored (they stay stored, but an owned
// write, WalOwner::Caller, is given up: nobody would publish it).
[[nodiscard]] platform::Task<Result<WrittenBytes, LLError>> write_unfenced(NoluLL& ll, const ActiveInodeAddr& addr,
                                                                           std::uint64_t offset,
                                                                           std::span<const std::uint8_t> data,
                                                                           WalOwner owner = WalOwner::Buffer);
// replace's step, for a caller holding the fence and `state`.
[[nodiscard]] platform::Task<Result<WrittenBytes, LLError>> replace_unfenced(NoluLL& ll, const ActiveInodeAddr& addr,
                                                                             std::span<const std::uint8_t> data,
                                                                             WalOwner owner = WalOwner::Buffer);
// Cuts or zero-extends to exactly `size`, for a caller holding the fence
// and `state`. A detached inode is truncated like any other. Both this and
// the write load a base the buffer does not hold yet through
// read_full_blob: never call them holding the file's incarnation lock.
[[nodiscard]] platform::Task<Result<void, LLError>> truncate_unfenced(NoluLL& ll, const ActiveInodeAddr& addr,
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

// The write-back backend's publication of `content` under `key`: one
// attempt, repeated after a Stale while the key stays current and each
// retry sees a new publication generation (waiting for transitions to
// end). Returns the blob id. Debug span "NoluLL::flush_stored_content"
// {key, ino, content_len}; a failure is logged there. `content` must
// outlive the task. With PublishAttempts::One the service is asked once
// per attempt (the buffer's sweeper and bounded drain retry on their own).
[[nodiscard]] platform::Task<Result<vcs::BlobOid, LLError>> flush_stored_content(
    NoluLL& ll, FileWalKey key, std::span<const std::uint8_t> content,
    PublishAttempts attempts = PublishAttempts::Retried);
// Under the publication's `state` and the change writer, before a change
// operation is sent: bases `writer` on what the presentation holds of the
// change (presented_ops.hpp; a presentation never recorded takes the
// writer's checkout and the client's watermark, as the opening left them).
// Stale (`stale_addr`) when an operation of ours is missing from it: the
// caller settles first and tries again.
[[nodiscard]] Result<void, LLError> base_writer_on_presentation(RepoPathPublication& publication,
                                                                const platform::MutexGuard& state, WriteGuard& writer,
                                                                Ino stale_addr,
                                                                std::shared_ptr<LocalTreeSource> trees);
// The trees of (org, repo) as a writer lists them and leaves those it
// computes (LocalLanding): the data layer's, its local trees included.
[[nodiscard]] std::shared_ptr<LocalTreeSource> local_tree_source(const NoluLL& ll, std::string org, std::string repo);
// What the presentation is, as `PresentedOps` records it, for the update
// an operation of ours returned.
[[nodiscard]] PresentedOps::Presented presented_by(const SnapshotTreeUpdate& update);
// After a change operation sent against `based_on` failed with `error`:
// StaleWrite, OutcomeUnknown or `Data` (repo_services.hpp). Call it
// holding neither the change write lock nor `state`.
[[nodiscard]] platform::Task<LLError> refresh_after_stale_write_error(NoluLL& ll, std::string org, std::string repo,
                                                                      DataError error, std::uint64_t based_on);

// ---- draining the write-back buffer (io_drain) -------------------------------

// The checkpoint's flush of one repository, under its held write fence:
// when any dirty entry of the repository no longer names its file's
// current presentation, warns "checkpoint found dirty WAL keys that are
// not pathname-current" and fails with the internal error "checkpoint
// aborted: {n} dirty WAL key(s) for {org}/{repo} are not
// pathname-current", flushing nothing; otherwise drains the repository's
// dirty entries. Debug span "flush_repo_wal" {org, repo}. `fence` must
// outlive the task.
[[nodiscard]] platform::Task<Result<void, LLError>> flush_repo_wal(NoluLL& ll, const RepoWriteFenceGuard& fence);

// ---- opening, reading, listing, links, hydration (io) ------------------------

// A copy of the handle's listing. Debug span "readdir" {fh}.
[[nodiscard]] platform::Task<std::vector<DirEntry>> readdir(const NoluLL& ll, const ActiveDirHandle& handle);

// ---- how a found child is presented (lookup) --------------------------------

// The repository path of `name` in the directory at `parent_path` ("" is
// the repository's root).
[[nodiscard]] std::string child_repo_path(std::string_view parent_path, std::string_view name);
// The backing of a child found in its parent's tree, once the ignore
// files that decide its path are loaded: StoredWithOverlay without a
// local copy when the ignore rules match `child_path` (its local edits
// then stay local), else Stored. `oid` is the entry's id (or the conflict
// it stands for). `repo_key`: the data layer's key of the repository
// (RepoKeys::repository_key).
[[nodiscard]] Backing stored_child_backing(const NoluLL& ll, const RepositoryRef& repo_key, std::string_view child_path,
                                           bool is_dir, StoredOid oid);
[[nodiscard]] Backing stored_child_backing(const NoluLL& ll, std::string_view org, std::string_view repo,
                                           std::string_view child_path, bool is_dir, StoredOid oid);
// The same for `child` listed in `listing` (the tree of the directory at
// `parent_path`): loads that directory's ignore files first (once per
// directory). `listing` and `child` must outlive the awaited task.
[[nodiscard]] platform::Task<Backing> classify_tree_child(NoluLL& ll, std::string org, std::string repo,
                                                          std::string parent_path, const TreeListing& listing,
                                                          const TreeEntry& child);
// The backing of a local-only child (a heap entry): Local when the ignore
// rules match its path, else Empty (a tracked name not yet published).
[[nodiscard]] Backing local_child_backing(const NoluLL& ll, const RepositoryRef& repo_key, std::string_view child_path,
                                          const EphemeralEntry& child);
[[nodiscard]] Backing local_child_backing(const NoluLL& ll, std::string_view org, std::string_view repo,
                                          std::string_view child_path, const EphemeralEntry& child);

// ---- repository locations (paths) ----------------------------------------

// Walks parent links up to the repository mount, examining at most
// kMaxParentWalkDepth inodes. Internal errors: "itable lookup failed on
// active inode", "walk-up reached None parent on repo-interior inode",
// "parent chain exceeded MAX_PARENT_WALK_DEPTH for inode {addr}".
[[nodiscard]] Result<RepoLocationWithRoot, LLError> resolve_repo_location_with_root(const NoluLL& ll, Ino addr);
[[nodiscard]] Result<RepoLocation, LLError> resolve_repo_location(const NoluLL& ll, Ino addr);
[[nodiscard]] Result<RepoNames, LLError> resolve_org_repo(const NoluLL& ll, Ino addr);
[[nodiscard]] Result<std::string, LLError> abspath(const NoluLL& ll, Ino addr);
// Sets the inode's modification time to now (an absent inode is left).
void touch_mtime(NoluLL& ll, Ino ino);
// The recorded first-seen time of the repository, else now (not stored).
[[nodiscard]] WallTime repo_create_time(const NoluLL& ll, std::string_view org, std::string_view repo);
// Records `at` as the time org/repo was opened, as the lookup that opens
// it does; for fixtures that mount a repository directly.
void record_repo_open_time(NoluLL& ll, std::string_view org, std::string_view repo, WallTime at);
// Loads the ignore files of the directory `parent` (at `parent_path` in
// org/repo) and of every ancestor up to the repository's root, so that
// NoluData::is_ignored of a name in it sees every rule that may decide.
// The parent's own tree is the one its backing presents; the ancestors'
// come from the mount's root tree. A directory without a stored tree (a
// local one) has no ignore files; a failed tree listing is returned as
// Data. `parent` must stay alive until the task ends.
[[nodiscard]] platform::Task<Result<void, LLError>> ensure_parent_ignores(NoluLL& ll, std::string org, std::string repo,
                                                                          std::string parent_path,
                                                                          const ActiveInodeAddr& parent);

// ---- tree ids after a write (paths) ---------------------------------------

// For fenced mutations holding `state`: update_path_tree_oids_inner
// (below), keeping missing directories exactly when no child is named;
// then, for a named child, the blob id it has in the parent's new tree
// (written_child_blob), none when the tree has no such name.
[[nodiscard]] platform::Task<Result<std::optional<vcs::BlobOid>, LLError>> update_path_oids_fenced(
    NoluLL& ll, Ino parent_addr, const SnapshotTreeUpdate& snapshot_update, std::optional<std::string> child_name);

// ---- attributes, truncation through a handle, rename (mutate_setattr, mutate_rename) ----

// setattr's body. With `expected_incarnation` (an open handle's
// incarnation id) the inode must still present that incarnation, whose
// lock is held across the change; `change.size` must then be none (the
// truncation may load a base, which takes that lock).
[[nodiscard]] platform::Task<Result<INode, LLError>> setattr_inner(NoluLL& ll, const ActiveInodeAddr& addr,
                                                                   AttrChange change,
                                                                   std::optional<std::uint64_t> expected_incarnation);
// Changes a file through an open handle, answering its attributes. A size
// cuts what the handle sees: the file's base is fetched first (a tracked
// file's into the buffer as a clean entry, an ignored stored file's into
// a private overlay) with only the fence held, installed under `state`
// and the handle's incarnation lock, then truncated there. A mode goes to
// setattr_inner with the handle's incarnation. Stale when the handle is
// no longer its inode's presentation or a transition ran. `handle` must
// outlive the task.
[[nodiscard]] platform::Task<Result<INode, LLError>> setattr_file_handle(NoluLL& ll, const ActiveFileHandle& handle,
                                                                         AttrChange change);
// The private copy an ignored file that the tree holds needs before its
// first truncation through `handle`: the whole blob, its id and `perm`,
// when `backing` is StoredWithOverlay of a blob without overlay; none for
// anything else. `Data` for a failed blob read; Stale when the handle is
// no longer current after the read.
[[nodiscard]] platform::Task<Result<std::optional<OverlayContents>, LLError>> prepare_ephemeral_overlay(
    NoluLL& ll, const ActiveFileHandle& handle, Backing backing, std::uint16_t perm);

// ---- the operations' own steps (lookup, attributes, repo_services, tree_ids, io_flush) ----

// The body of lookup, without span; with `check_namespace` clear the
// layout is not consulted, so a mount endpoint never resolves to itself.
[[nodiscard]] platform::Task<Result<FoundChild, LLError>> lookup_inner(NoluLL& ll, Ino parent, std::string name,
                                                                       bool check_namespace);
// lookup_inner's answer when it needs nothing that suspends, for a name
// inside a repository (the common case: the listing in memory, the
// publication's `state` free); none otherwise, lookup_inner then takes
// the lookup from the start. Spares a lookup its coroutine frames.
[[nodiscard]] std::optional<Result<FoundChild, LLError>> lookup_now(NoluLL& ll, Ino parent, std::string_view name);
[[nodiscard]] platform::Task<Result<INode, LLError>> getattr_inner(NoluLL& ll, Ino ino);
// After a repository was opened: its watchers, with a refresh of the
// active change first when the open says so.
[[nodiscard]] platform::Task<Result<void, LLError>> start_watchers_after_open(NoluLL& ll, std::string org,
                                                                              std::string repo, bool refresh);
// The branches of lookup_inner under the root and under an organisation
// directory.
[[nodiscard]] Result<FoundChild, LLError> lookup_in_root(NoluLL& ll, std::string name);
[[nodiscard]] platform::Task<Result<FoundChild, LLError>> lookup_in_org(NoluLL& ll, Ino org_dir, std::string org,
                                                                        std::string repo);
// A step of the layer's writes (update_path_oids_fenced), which tests and
// benchmarks also run on their own.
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
    NoluLL& ll, Ino parent_addr, const SnapshotTreeUpdate& snapshot_update, bool preserve_missing_dirs,
    bool publication_fenced);
// One publication attempt of flush_stored_content, which started at
// `started` (from then on a whole retry budget spent turns `attempts` to
// One).
[[nodiscard]] platform::Task<Result<vcs::BlobOid, LLError>> flush_stored_content_once(
    NoluLL& ll, FileWalKey key, std::span<const std::uint8_t> content, PublishAttempts attempts,
    std::chrono::steady_clock::time_point started);
// After the service accepted a publication: the key's currency, the
// backing, a created file's placeholder and link target, then (with an
// `update`) the tree ids along its path. Caller holds `state` and the
// file's incarnation lock.
[[nodiscard]] platform::Task<Result<vcs::BlobOid, LLError>> record_published(NoluLL& ll, FileWalKey key,
                                                                             std::span<const std::uint8_t> content,
                                                                             bool created, std::string org,
                                                                             std::string repo,
                                                                             const SnapshotTreeUpdate* update);

}  // namespace nolu::core
