#pragma once
// NoluLL: the inode layer. A cheap handle over the shared NoluLLInner; all
// copies see the same state. The path facade builds one per filesystem with
// new_with_runtime_options and takes the root with root(). Operations that
// change what the layer presents (entries, names, structural records,
// attributes, watchers) are non-const; queries, counted references and
// publication records made on first use are const.
//
// This header holds what callers outside the layer use: the path facade,
// and the tests and benchmarks that drive a layer under it. The layer's own
// operations beyond it (its components, the steps its operations are built
// from, the unfenced and inner variants among them, and the queries its
// modules share) are free functions over the handle in nolu_ll_internal.hpp,
// which only the layer's sources, its tests and its benchmarks include.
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
#include <chrono>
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
struct ChangeListing;
struct CheckoutSnapshot;
class NoluData;
class RepoServices;
class TaskSpawner;

// What a checkpoint leaves: the change it saved and the descendant that is
// now the checkout.
struct CheckpointChanges {
  vcs::ChangeId saved{};
  vcs::ChangeId active{};
  friend bool operator==(const CheckpointChanges&, const CheckpointChanges&) = default;
};

// What a lookup answers: a counted reference to the child, and a copy of
// its attributes as the table held them when the answer was given.
struct FoundChild {
  ActiveInodeAddr addr;
  INode attrs;
};

// The attributes setattr may be asked to change. Times are accepted and
// never read (nothing presents them); owners never change.
struct AttrChange {
  std::optional<std::uint64_t> size{};
  std::optional<std::uint32_t> mode{};
  std::optional<WallTime> atime{};
  std::optional<WallTime> mtime{};
};

// What a write stored: the byte count (clamped to 32 bits), the inode's
// current write-back key (a heap write's key has no buffer entry) and, for
// a write its caller publishes (WalOwner::Caller into the buffer), the
// write's number; 0 for any other.
struct WrittenBytes {
  std::uint32_t count = 0;
  FileWalKey key;
  std::uint64_t write_seq = 0;
};

// Whether a created tracked file gets an empty dirty write-back entry,
// which the buffer publishes (its sweeper, a drain), or none: its creator
// writes the content and publishes it itself (WalOwner::Caller), so that
// nothing of the file reaches the service unless that write does.
enum class CreatedContent : bool { Buffered, ByCreator };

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
  // A new counted reference to `ino`, counting nothing when the table has
  // no entry for it.
  [[nodiscard]] ActiveInodeAddr reference(Ino ino) const;
  [[nodiscard]] const std::shared_ptr<NoluData>& data() const noexcept;
  // Ends the realtime watch of every repository (their tasks are
  // cancelled); the next state entry of a repository starts a new one.
  void stop_realtime_watchers();
  // A receiver of every watch event published after this call (capacity
  // 1024; a receiver further behind loses the oldest and is told so).
  [[nodiscard]] platform::BroadcastReceiver<WatchEvent> subscribe_watch_events() const;
  // The owner's observer the layer notifies; null when built without one.
  [[nodiscard]] const std::shared_ptr<OnInvalidate>& invalidator() const noexcept;

  // ---- structural inodes (structure) ------------------------------------

  [[nodiscard]] std::optional<Ino> org_dir_addr(std::string_view org) const;
  [[nodiscard]] bool is_configured_org(std::string_view org) const;

  // ---- layout queries (namespace) -----------------------------------------

  // The layout in force; null without a custom layout.
  [[nodiscard]] std::shared_ptr<const NamespaceLayout> current_namespace() const;
  // The layout child of that name under the node `parent` presents.
  [[nodiscard]] std::optional<NamespaceChildRef> namespace_child_kind(Ino parent, std::string_view name) const;

  // ---- presentation queries (structure) -----------------------------------

  [[nodiscard]] std::optional<RepoLocation> repository_path_for_components(
      std::span<const std::string> components) const;
  // How often the presentation of any repository moved (a transition's
  // beginning or end, a reset): the same count before and after a step
  // means nothing that step saw was replaced meanwhile.
  [[nodiscard]] std::uint64_t presentation_moves() const noexcept;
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

  // ---- write-buffer key currency (handles) ---------------------------------

  [[nodiscard]] bool wal_key_is_current(const FileWalKey& key) const;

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

  // ---- changes and bookmarks (vcs) ------------------------------------------
  //
  // Each enters the repository's state first (ensure_repo_state_default),
  // except new_change_from_revspec, which opens it itself; each runs in an
  // info span "NoluLL::{name}" with its arguments as fields. Data-layer
  // failures are `Data`. A switch holds the checkout-transition lock, then
  // the path transition, then (inside the data layer's result) the state's
  // write lock; on success the lock goes before the transition ends, on
  // failure the transition ends first. The NoluLL must outlive the task.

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
  // transition ran since) across the write itself. An inode outside every
  // repository is written without a fence.
  // `owner`: WalOwner::Caller makes a buffered write its caller's to
  // publish with publish_write (which it must then call, whatever happens).
  [[nodiscard]] platform::Task<Result<WrittenBytes, LLError>> write_with_wal_key(
      const ActiveInodeAddr& addr, std::uint64_t offset, std::span<const std::uint8_t> data,
      WalOwner owner = WalOwner::Buffer);
  // Sets the file's content to exactly `data`, fenced as write_with_wal_key,
  // in one step under the buffer entry's (or the heap node's) lock, never
  // loading the old content: before it nothing has changed, after it the
  // file holds the new bytes (the flush or the sweeper publishes them), and
  // no reader sees anything between. The size becomes data.size().
  [[nodiscard]] platform::Task<Result<WrittenBytes, LLError>> replace(const ActiveInodeAddr& addr,
                                                                     std::span<const std::uint8_t> data,
                                                                     WalOwner owner = WalOwner::Buffer);
  // What a write leaving the file `size_after` bytes long would be refused
  // with before its content is looked at: a route's refusal (read-only, not
  // a file), or, for content bound for the service, the limit its client
  // knows ("create_file" / "modify_file" on the file's path,
  // PayloadTooLarge). Nothing when none applies, the limit being unknown
  // too. Synchronous, unfenced, changes nothing.
  [[nodiscard]] Result<void, LLError> refusal_for_size(const ActiveInodeAddr& addr, std::uint64_t size_after);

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
  // logged there (debug, `error`). `addr` must outlive the task. `since`:
  // when the caller's operation began (its write may have waited for other
  // publications before it buffered); a publication from then on that has
  // spent a whole retry budget asks the service once.
  [[nodiscard]] platform::Task<Result<void, LLError>> flush_file(
      const ActiveInodeAddr& addr, std::optional<std::chrono::steady_clock::time_point> since = std::nullopt);
  // The key as given: one no longer current fails Stale when published.
  [[nodiscard]] platform::Task<Result<void, LLError>> flush_wal_key(
      FileWalKey key, std::optional<std::chrono::steady_clock::time_point> since = std::nullopt);
  // Publishes the caller's own write (`written`, made with WalOwner::Caller;
  // a heap write has nothing to publish) and answers its one outcome:
  // success once the service holds it; Stale when a reset took it before
  // anything was sent (nothing of it is left: the caller may write again
  // where the path now leads); any other error once the write is undone
  // (the file as before it, or, after StaleWrite, as the service has it).
  // `since` as flush_file's.
  [[nodiscard]] platform::Task<Result<void, LLError>> publish_write(
      WrittenBytes written, std::optional<std::chrono::steady_clock::time_point> since = std::nullopt);
  // Whether the file is one created here that no publication has reached
  // (its backing still Empty): nothing of it is on the service. Synchronous.
  [[nodiscard]] bool never_published(const ActiveInodeAddr& addr) const;

  // ---- draining the write-back buffer (io_drain) -------------------------------

  // Flushes every dirty entry, one at a time, until none is left but those
  // that failed in this call; returns the first failure. Debug span
  // "drain_all_wals".
  [[nodiscard]] platform::Task<Result<void, LLError>> drain_all_wals();
  // What publish_all_within could not publish: the files' absolute paths
  // ("inode N" where none is known any more), in key order, and the last
  // error one of them met (none when time ran out before any was tried).
  struct Unpublished {
    std::vector<std::string> paths;
    std::optional<LLError> last;
    std::chrono::milliseconds patience{0};
  };
  // As drain_all_wals, but a file whose publication fails (the service
  // unreachable, a quota) is tried again, after a growing pause, for as
  // long as the buffer's close_patience lasts; fails only with what is
  // still unpublished then. A change refused for good is not retried: its
  // write failed.
  [[nodiscard]] platform::Task<Result<void, Unpublished>> publish_all_within();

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
  // The same range of the content the handle captured when it was opened,
  // whatever was written since: the bytes it copied (a buffered, local,
  // link or rendered file), else the blob its backing named (an id never
  // changes content; the empty blob is answered without a fetch). What it
  // captured nothing of (a conflict not yet rendered, an ignored file
  // another presentation copied) is read as `read` reads it. So pieces read
  // one after another make one whole version. Errors as `read`.
  [[nodiscard]] platform::Task<Result<platform::SharedBytes, LLError>> read_as_opened(const ActiveFileHandle& handle,
                                                                                      std::uint64_t offset,
                                                                                      std::uint32_t size);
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
  // Whether the repository's presentation is known to lack operations the
  // service applied (another writer's no commit holds yet, or anything
  // after the commit an opening could not snapshot): a name it does not
  // show may be there. Reads the publication's hints, no lock, no call.
  [[nodiscard]] bool presentation_lags(std::string_view org, std::string_view repo) const;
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
  // the node. Span "create" {name, mode, parent_ino}. `content`:
  // CreatedContent::ByCreator leaves a tracked file without a buffer entry.
  [[nodiscard]] platform::Task<Result<CreatedFile, LLError>> create(const ActiveInodeAddr& parent, std::string name,
                                                                  std::uint32_t mode,
                                                                  CreatedContent content = CreatedContent::Buffered);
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

  // ---- attributes, truncation through a handle, rename (mutate_setattr, mutate_rename) ----

  // Changes an inode inside a repository (NotRepoInterior elsewhere, the
  // mount roots included): a size cuts or zero-extends its content
  // (in the buffer or the heap; nothing is sent); a mode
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
  // The layer's operations beyond this header are free functions over the
  // handle (nolu_ll_internal.hpp, and the modules in realtime.hpp and
  // reset.hpp); they reach its state, and hold it weakly, through these.
  friend NoluLLInner& layer_state(const NoluLL& ll) noexcept;
  friend std::weak_ptr<NoluLLInner> weak(const NoluLL& ll) noexcept;

  std::shared_ptr<NoluLLInner> inner_;
};

// Whether a write's publication failed because its content is refused for
// good (the service calls it invalid, or it is larger than the client or
// the service takes): the buffer then took the write back out of the file.
[[nodiscard]] bool refused_for_good(const LLError& error) noexcept;

}  // namespace nolu::core
