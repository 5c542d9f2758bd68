#pragma once
// NoluVfs: the path-level filesystem. Every operation that Python code or
// the shell performs by absolute path goes through it: it normalises the
// path lexically (normalize.hpp), walks it from the root inode with the
// inode layer's lookup, following symbolic links, and pins each directory it
// passes so the layer keeps it resident; then it makes the layer's calls.
// docs/nolu_fs.md has the whole picture.
//
// Threading: every operation may run concurrently with any other, but for
// replacements and appends of one file, which a per-inode mutex serialises,
// and the order of calls by path (below). Operations return tasks that take
// their texts by value; the NoluVfs they are called on, and byte spans
// passed in, must outlive the awaited task. The pin map is touched
// synchronously, one shard lock at a time, and inode references are always
// released outside its locks (releasing one takes an inode-table shard
// lock, and the layer calls the invalidator from inside its own operations).
//
// Order: the reads by path (read_bytes, stat, lstat, exists, readlink,
// realpath, get_metadata, the listings) and the changes (write_bytes,
// append_bytes, mkdir, symlink, chmod, utimes, rm, mv, cp, set_metadata,
// clear_metadata) take their place in the order of calls by path
// (call_order.hpp, platform/path_order.hpp) when they are called,
// synchronously, before their task first runs: each comes after every call
// made before it that changes what it reads or changes, and before every
// later one that changes what it reads or changes. So await (or spawn) the
// tasks of calls on related paths in the order they were made: a task made
// first and awaited after a later conflicting one would wait for ever. A
// task dropped unawaited gives its place up. The walks, mkdir_single,
// mkdir_recursive, refuse_too_large and the other helpers are unordered.
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.hpp"
#include "nolu/platform/channel.hpp"
#include "nolu/platform/concurrent_map.hpp"
#include "nolu/platform/keyed_mutex.hpp"
#include "nolu/platform/result.hpp"
#include "nolu/platform/task.hpp"
#include "nolu_fs/call_order.hpp"
#include "nolu_fs/calls_in_flight.hpp"
#include "nolu_fs/error.hpp"
#include "nolu_fs/normalize.hpp"
#include "nolu_ll/cache.hpp"
#include "nolu_ll/handles.hpp"
#include "nolu_ll/nolu_ll.hpp"
#include "nolu_ll/publish_since.hpp"
#include "types/inode.hpp"
#include "types/task_spawner.hpp"

namespace nolu::core {

class NoluVfs;

// One counted reference per directory inode a walk has passed. Filled only
// by NoluVfs::pin_handle, emptied only by VfsInvalidator; no bound.
using PinMap = platform::ConcurrentMap<Ino, ActiveInodeAddr>;

// The facade's observer of the inode layer: drops the pin of an inode the
// layer reports gone (an Inode notice, drop_pinned). Takes no lock but the
// pin map's shard lock, and releases the reference after leaving it.
class VfsInvalidator final : public OnInvalidate {
 public:
  explicit VfsInvalidator(std::shared_ptr<PinMap> pins) noexcept : pins_(std::move(pins)) {}
  void notify(InvalidationNotice notice) override;
  void drop_pinned(Ino ino) override;

 private:
  std::shared_ptr<PinMap> pins_;
};

// A subscription to the layer's watch events: every event published after
// it was made. The binding's watcher waits on `receiver` and sets `closed`.
struct NoluVfsWatcher {
  platform::BroadcastReceiver<WatchEvent> receiver;
  bool closed = false;
};

// A walk's answer: the entry (a counted reference the caller owns), its
// attributes, and "/" followed by the names actually walked.
struct VfsWalk {
  ActiveInodeAddr addr;
  INode attrs;
  std::string resolved;
};

// A found entry: its counted reference and attributes.
struct VfsEntry {
  ActiveInodeAddr addr;
  INode attrs;
};

// A path's parent directory (reached with links followed) and final name.
struct VfsParent {
  ActiveInodeAddr addr;
  INode attrs;
  std::string name;
};

// Metadata to set: key to value; no value deletes the key.
using MetadataEntries = std::map<std::string, std::optional<std::string>>;

// One listed entry.
struct VfsDirEntry {
  std::string name;
  INodeType kind = INodeType::File;
  friend bool operator==(const VfsDirEntry&, const VfsDirEntry&) = default;
};

// What a walk adds to its call's order when it follows a symbolic link:
// the claim `access` on where the link leads, with `entry` appended (the
// final name, for a walk of a path's parent). No call: nothing is added.
struct WalkFor {
  const CallGuard* call = nullptr;
  platform::PathAccess access = platform::PathAccess::read;
  std::string_view entry = {};
};

class NoluVfsBuilder {
 public:
  NoluVfsBuilder(NoluConfig config, TaskSpawner spawner) : config_(std::move(config)), spawner_(std::move(spawner)) {}
  // Builds the inode layer (its own realtime and reset services, the
  // facade's invalidator as observer) and takes the root. The layer's
  // failure is `Ll`.
  [[nodiscard]] platform::Task<Result<NoluVfs, VfsError>> build() &&;

 private:
  NoluConfig config_;
  TaskSpawner spawner_;
};

class NoluVfs {
 public:
  // The most symbolic links one walk follows.
  static constexpr std::uint32_t kMaxSymlinkFollows = 31;
  // The most bytes one read of the inode route asks for.
  static constexpr std::uint32_t kReadChunk = 4 * 1024 * 1024;
  // The longest link target accepted.
  static constexpr std::uint64_t kMaxLinkTarget = 4096;
  // The most walks of one path while the presentation keeps being reset
  // under them (a walk, or a read-only operation, that meets a detached
  // inode walks again from the root).
  static constexpr std::uint32_t kMaxStaleWalks = 8;

  // A builder whose spawner starts tasks on the process-wide runtime.
  [[nodiscard]] static NoluVfsBuilder builder(NoluConfig config) {
    return NoluVfsBuilder(std::move(config), TaskSpawner::runtime());
  }

  NoluVfs(NoluVfs&&) noexcept = default;
  NoluVfs& operator=(NoluVfs&&) noexcept = delete;
  // Releases the layer handle, then the root reference, then the pin map.
  ~NoluVfs();

  // The pins (for tests and diagnostics).
  [[nodiscard]] const PinMap& pins() const noexcept { return *pins_; }

  // Subscribes to the layer's watch events.
  [[nodiscard]] NoluVfsWatcher watch() const;
  // Waits for the calls in flight that may change something at the
  // service (writes, removals, moves, links, modes, metadata), then
  // publishes every dirty write-back entry, trying a failed one again for
  // the buffer's close_patience (publish_all_within), then stops the realtime
  // watchers and gives back the tree and blob caches' memory
  // (CacheBundle::release_memory: later calls work, but keep nothing in
  // those memory tiers). What is still unpublished then fails the call as
  // `Unpublished`, naming the files, with the watchers and caches left
  // running; the facade stays usable.
  [[nodiscard]] platform::Task<Result<void, VfsError>> close();

  // ---- changes and bookmarks (changes.cpp) ------------------------------------
  //
  // A new change on `rev`, checked out: a bookmark or change id goes to the
  // service as a revision expression (its text form), the empty root
  // through the layer's own new_change. Layer errors are `Ll`.
  [[nodiscard]] platform::Task<Result<vcs::ChangeId, VfsError>> new_change(std::string org, std::string repo,
                                                                           vcs::Rev rev,
                                                                           std::optional<std::string> message);
  // Bookmark `name` at the repository's current revision (read first; a
  // switch landing before the bookmark is made does not move it), without
  // switching to it. Layer errors are `Ll`.
  [[nodiscard]] platform::Task<Result<void, VfsError>> create_bookmark(std::string org, std::string repo,
                                                                       std::string name);
  // The layer's own operations, as the layer does them (NoluLL, "changes
  // and bookmarks"). Layer errors are `Ll`.
  [[nodiscard]] platform::Task<Result<vcs::ChangeId, VfsError>> edit_change(std::string org, std::string repo,
                                                                            vcs::Rev rev);
  [[nodiscard]] platform::Task<Result<CheckoutSnapshot, VfsError>> current_change(std::string org, std::string repo);
  [[nodiscard]] platform::Task<Result<CheckpointChanges, VfsError>> checkpoint(std::string org, std::string repo,
                                                                              std::optional<std::string> message);
  [[nodiscard]] platform::Task<Result<std::vector<ChangeListing>, VfsError>> list_changes(std::string org,
                                                                                          std::string repo,
                                                                                          std::uint64_t limit);
  [[nodiscard]] platform::Task<Result<void, VfsError>> move_bookmark(std::string org, std::string repo,
                                                                     std::string bookmark, vcs::Rev rev,
                                                                     bool allow_backwards);
  [[nodiscard]] platform::Task<Result<std::vector<std::string>, VfsError>> list_bookmarks(std::string org,
                                                                                         std::string repo);

  // ---- normalisation (normalize.hpp) --------------------------------------
  [[nodiscard]] static Result<PathComponents, VfsError> normalize_components(std::string_view path) {
    return core::normalize_components(path);
  }
  [[nodiscard]] static Result<PathComponents, VfsError> normalize_components_clamped(std::string_view path) {
    return core::normalize_components_clamped(path);
  }
  [[nodiscard]] Result<std::string, VfsError> resolve_path(std::string_view base, std::string_view path) const {
    return core::resolve_path(base, path);
  }

  // ---- the walk (walk.cpp) ---------------------------------------------------
  //
  // From the root, one inode-layer lookup per component; a symbolic link
  // (every one, or every one but the last without `follow_last`) rewrites
  // the path and restarts from the root, at most kMaxSymlinkFollows times
  // (then SymlinkLoop with the caller's path). A pass that meets a directory
  // detached under it (a remote change reset the repository's presentation)
  // walks the caller's path again, up to kMaxStaleWalks walks in all, as
  // does a pass that met a name missing while any presentation moved since
  // the walk began: a name is reported absent from a walk no reset crossed
  // (or from the last walk). Every
  // directory that serves as a lookup's parent is pinned, also when the
  // lookup failed. A missing
  // component is NotFound, and a component below a file NotDirectory, with
  // the path of the failing pass (the rewritten one after a link); any other
  // layer error is `Ll`. Every link followed is remembered (call_order.hpp)
  // and, for a walk `walk_for` a call, claimed in its order first; a reader
  // that thereby went behind a change walks its path again once that
  // change ended (at most kMaxSymlinkFollows + 1 times).
  [[nodiscard]] platform::Task<Result<VfsWalk, VfsError>> lookup_path_impl(std::string path, bool follow_last,
                                                                           WalkFor walk_for = {});
  [[nodiscard]] platform::Task<Result<VfsEntry, VfsError>> lookup_path(std::string path, WalkFor walk_for = {});
  [[nodiscard]] platform::Task<Result<VfsEntry, VfsError>> lookup_path_nofollow(std::string path,
                                                                                WalkFor walk_for = {});
  // The lexical parent (links followed) and the final name. InvalidArgument
  // "path has no parent directory" for the root, "path has no file name
  // component" for a path ending in "..", "invalid UTF-8 in path component";
  // NotDirectory with `path` when the parent is a file. A link on the way
  // claims (`walk_for`) the final name where the parent leads.
  [[nodiscard]] platform::Task<Result<VfsParent, VfsError>> lookup_parent(std::string path, WalkFor walk_for = {});
  // Keeps `addr` in the pin map unless its inode is pinned already (the
  // given reference is then released, outside the map's lock).
  void pin_handle(ActiveInodeAddr addr);

  // ---- listing, status, links (read.cpp) ------------------------------------
  //
  // These, read_bytes and get_metadata answer from the presentation as it
  // is: one that meets an inode detached under it since its walk is run
  // again from the root (up to kMaxStaleWalks times), so another writer's
  // change never fails a read of something else. Ordered: a read of a
  // path (links followed as the call follows them) comes after the changes
  // under way of it or of a directory above it; a listing also after those
  // of its direct entries.
  // The listing of the directory at `path`, moved out of its handle (no
  // copy of a large listing); NotDirectory for anything else.
  [[nodiscard]] platform::Task<Result<std::vector<DirEntry>, VfsError>> open_listing(std::string path);
  [[nodiscard]] platform::Task<Result<std::vector<VfsDirEntry>, VfsError>> readdir_with_file_types(std::string path);
  [[nodiscard]] platform::Task<Result<std::vector<std::string>, VfsError>> readdir(std::string path);
  [[nodiscard]] platform::Task<Result<INode, VfsError>> stat(std::string path);
  [[nodiscard]] platform::Task<Result<INode, VfsError>> lstat(std::string path);
  // InvalidArgument "not a symlink", "invalid UTF-8 in symlink target".
  [[nodiscard]] platform::Task<Result<std::string, VfsError>> readlink(std::string path);
  [[nodiscard]] platform::Task<Result<std::string, VfsError>> realpath(std::string path);
  // Whether the path (links followed) names anything: false for NotFound
  // and NotDirectory (nothing can be there), every other error as it is.
  [[nodiscard]] platform::Task<Result<bool, VfsError>> exists(std::string path);

  // ---- reading a file (read.cpp) ---------------------------------------------
  //
  // The whole content. The direct route (one ResolvePath, the blob from the
  // store) serves a file the walk would present from the repository's
  // current commit and that has no local state; everything else is walked,
  // opened and read in kReadChunk pieces to the end of what the handle
  // captured as it opened (one whole version, whatever writers do meanwhile).
  // IsDirectory with the caller's path for a directory.
  [[nodiscard]] platform::Task<Result<std::vector<std::uint8_t>, VfsError>> read_bytes(std::string path);
  // Some bytes (read directly), none (walk instead), or an error.
  [[nodiscard]] platform::Task<Result<std::optional<std::vector<std::uint8_t>>, VfsError>> try_read_via_resolve(
      std::string path);

  // ---- prefix hydration (read.cpp) ---------------------------------------------
  //
  // Before a write walks org/repo/d1/../dn/file: the layer presents d1..dn
  // with one BatchStat, and the facade pins what it hands back. Nothing for
  // paths of three components or fewer or outside a configured organisation.
  [[nodiscard]] platform::Task<Result<void, VfsError>> try_hydrate_prefixes(std::string path);

  // ---- writing and appending (write.cpp) ----------------------------------------
  //
  // Both prepare the path (try_hydrate_prefixes), walk it with links
  // followed, and end by publishing the data, empty too, so a tracked
  // file's new content has reached the service when they return.
  // Replacements and appends of one file are serialised (a keyed mutex on
  // its inode number, held from the offset read to the end of the
  // publication). IsDirectory with the caller's path for a directory.

  // Replaces the file's content in one step (NoluLL::replace: a failed or
  // abandoned call leaves the old content, never an empty file), published
  // before it returns, empty data too. One outcome: returned, the service
  // holds the write exactly once; failed, nothing changed here or there,
  // and nothing publishes it later. A missing file is created (0o644)
  // after its missing parents (recursive mkdir; a name over
  // kMaxNameBytes, its own or a parent's, is NameTooLong before any is
  // made); when another task created it meanwhile (EEXIST, and a fresh
  // lookup finds a file) that file is replaced, once. A dangling link at
  // the path stays the layer's Posix(EEXIST). A write a reset took before
  // anything was sent is made again from a fresh walk (at most 8 times,
  // then StaleWrite); the service refusing it as overtaken is StaleWrite,
  // the file then as the service has it.
  [[nodiscard]] platform::Task<Result<void, VfsError>> write_bytes(std::string path, std::span<const std::uint8_t> data);
  // Writes at the file's current size, read under the file's mutex, with
  // write_bytes's outcome and retries. A missing file is made as
  // write_bytes makes it; when another task created it meanwhile, the
  // bytes are appended to that file, once.
  [[nodiscard]] platform::Task<Result<void, VfsError>> append_bytes(std::string path,
                                                                    std::span<const std::uint8_t> data);

  // Content too large to write, known before anything copies it. The
  // binding takes a caller's content as it is when the call is made, so it
  // asks this first: content the write would refuse is never copied.
  //
  // Whether a write or append of `size` bytes at `path` is sure to be
  // refused for its size: the repository that the path names as it stands
  // (where the walk would present one) has given its client its limits,
  // and one file of `size` bytes breaks them. Synchronous, asks nothing.
  // Unknown until the repository's limits were fetched and every directory
  // down to the file walked through (which finds its ignore rules).
  enum class SizeVerdict : std::uint8_t { Accepted, Refused, Unknown };
  [[nodiscard]] SizeVerdict size_verdict(std::string_view path, std::uint64_t size) const;
  [[nodiscard]] bool known_too_large(std::string_view path, std::uint64_t size) const {
    return size_verdict(path, size) == SizeVerdict::Refused;
  }
  // Learns what size_verdict needs for `path`: walks to it and fetches its
  // repository's limits. Changes nothing; its failures are the write's to
  // meet, so it reports none.
  [[nodiscard]] platform::Task<void> learn_size_limits(std::string path);
  // The failure of such a write or append, found without its content and
  // changing nothing (no parent made, nothing buffered or sent): the
  // walk's errors and IsDirectory as the write meets them, the layer's
  // refusal of the file found (refusal_for_size, of the size the file
  // would have), else the repository's refusal as a new file's
  // ("create_file") or, for a file found whose own route knew no limit (a
  // link led elsewhere), a modified one's.
  [[nodiscard]] platform::Task<Result<void, VfsError>> refuse_too_large(std::string path, std::uint64_t size,
                                                                        bool append);

  // ---- making directories (mkdir.cpp) ----------------------------------------------
  //
  // Directories are local (the layer never sends them), bits 0o755. mkdir
  // is ordered as a change of `path`; mkdir_single and mkdir_recursive are
  // its steps, unordered.
  [[nodiscard]] platform::Task<Result<void, VfsError>> mkdir(std::string path, bool recursive);
  // Exactly the last component: NameTooLong for one over kMaxNameBytes
  // before any lookup, AlreadyExists for any existing path ("/" included);
  // a missing parent is the walk's NotFound.
  [[nodiscard]] platform::Task<Result<void, VfsError>> mkdir_single(std::string path);
  // Every missing component, existing directories (and links to them)
  // passed; a file (or a link to no directory) on the way is NotDirectory
  // with the whole path, or AlreadyExists when it is the last name; a name to be made over kMaxNameBytes is
  // NameTooLong before the first is made. A name another task made
  // meanwhile (EEXIST) is looked up and passed when it is a directory or a
  // link to one. Pins the root, every directory passed or made, and the
  // last.
  // `made`, when given, receives the path of each directory this call made,
  // outermost first. `call`, when given, claims a change of the first
  // directory made before making it (a write's parents, taken back if the
  // write fails).
  [[nodiscard]] platform::Task<Result<void, VfsError>> mkdir_recursive(std::string path,
                                                                       std::vector<std::string>* made = nullptr,
                                                                       const CallGuard* call = nullptr);

  // ---- mode, times and links (attrs.cpp) ----------------------------------------
  //
  // Links followed to the end. The layer decides what a mode means (a file
  // gets 0o755 or 0o644, a directory keeps its bits) and accepts times
  // without presenting them.
  // A reset that detached what the walk found before anything was sent
  // walks again (walk_again_after), as for writes.
  [[nodiscard]] platform::Task<Result<void, VfsError>> chmod(std::string path, std::uint32_t mode);
  [[nodiscard]] platform::Task<Result<void, VfsError>> utimes(std::string path, WallTime atime, WallTime mtime);
  // A link at `link` to `target` (kept as given, need not exist):
  // InvalidArgument "invalid UTF-8 in symlink target", "embedded NUL byte
  // in symlink target" and NameTooLong (over kMaxLinkTarget bytes, or a
  // link name over kMaxNameBytes) before any lookup; an existing name (the
  // layer's Posix(EEXIST)) is AlreadyExists with `link`.
  [[nodiscard]] platform::Task<Result<void, VfsError>> symlink(std::string target, std::string link);

  // ---- removing (remove.cpp) -------------------------------------------------------
  //
  // A final link is removed itself, never followed. A directory needs
  // `recursive` (else IsDirectory with the caller's path); before anything
  // is removed, its parent must admit the removal (the layer's refusals of
  // a mutation of that name, e.g. "/" itself, an organisation or a
  // repository root, a layout directory), so a refused removal removes
  // nothing. Then every entry below is removed (files while a listing is
  // read, subdirectories afterwards in reverse listing order, depth first)
  // and the directory last; an entry found that is gone when its turn
  // comes (a directory the service dropped with its last entry, one
  // another writer removed) counts as removed. Each layer removal, once
  // begun, runs to its end even when the caller is cancelled. `force`
  // swallows only a NotFound of the first walk.
  [[nodiscard]] platform::Task<Result<void, VfsError>> rm(std::string path, bool recursive, bool force);
  // Everything below the directory at `root`; the directory itself stays.
  // Within `call`, which claims `root`.
  [[nodiscard]] platform::Task<Result<void, VfsError>> rm_recursive(std::string root, const CallGuard& call);

  // ---- copying and moving (copy_move.cpp) -----------------------------------------
  //
  // A copy carries file content only (new files 0o644, directories 0o755,
  // links recreated with their target inside a recursive copy). A file
  // source (links followed) is read whole and written whole. A directory
  // needs `recursive` (else IsDirectory with the source); a destination at
  // or below the source is InvalidArgument "cannot copy a directory into
  // itself" before anything is made; an existing destination directory is
  // AlreadyExists.
  // Ordered as a read of the source's tree and a change of the destination.
  [[nodiscard]] platform::Task<Result<void, VfsError>> cp(std::string source, std::string destination, bool recursive);
  // Within `call`, which claims both.
  [[nodiscard]] platform::Task<Result<void, VfsError>> cp_recursive(std::string source, std::string destination,
                                                                    const CallGuard& call);
  // rename(2) of the entry (final links not followed), walked again while
  // a reset takes what the walk found (walk_again_after). The layer's rename, once begun, runs to its
  // end even when the caller is cancelled. Refused before renaming, where the rename
  // would destroy a directory: a directory destination for a non-directory
  // (IsDirectory, the destination), a non-directory destination for a
  // directory (NotDirectory, the destination), a non-empty directory
  // destination (`Ll` NotEmpty), a destination below the source
  // (InvalidArgument "cannot move a directory into itself"); before those,
  // a destination name over kMaxNameBytes (NameTooLong). Moving into a
  // directory is the caller's (the shell's) business.
  [[nodiscard]] platform::Task<Result<void, VfsError>> mv(std::string source, std::string destination);

  // ---- metadata (metadata.cpp) ------------------------------------------------
  //
  // The service's keys of the path's repository location, plus "org" and
  // "repo" (links followed). Outside every repository only the synthetic
  // keys that apply, with no call.
  [[nodiscard]] platform::Task<Result<XattrMap, VfsError>> get_metadata(std::string path);
  // Merges `entries` into the path's stored keys: no value, or an empty
  // one, deletes the key. A key "org" or "repo" is InvalidArgument "'{key}'
  // is a reserved, read-only metadata key" before the path is walked. An
  // empty map still makes the call. Outside every repository `Ll`
  // Posix(ENOTSUP); a read-only repository `Ll` Data "repo is read-only".
  [[nodiscard]] platform::Task<Result<void, VfsError>> set_metadata(std::string path, MetadataEntries entries);
  // Removes every stored key of the path ("org" and "repo" still read).
  [[nodiscard]] platform::Task<Result<void, VfsError>> clear_metadata(std::string path);

 private:
  // `body`, a change of what `path` names; when it finds the name missing
  // while the repository's presentation is known to lack operations the
  // service applied (NoluLL::presentation_lags), StaleWrite instead: the
  // name may be there, and the caller tries again as after a refusal.
  [[nodiscard]] platform::Task<Result<void, VfsError>> found_or_overtaken(std::string path,
                                                                         platform::Task<Result<void, VfsError>> body);
  friend class NoluVfsBuilder;
  // Tests and benchmarks that drive the layer under a facade reach it
  // through this (tests/nolu_fs/vfs_test_access.hpp).
  friend struct NoluVfsTestAccess;
  NoluVfs(NoluLL ll, ActiveInodeAddr root, std::shared_ptr<PinMap> pins)
      : ll_(std::move(ll)),
        root_(std::move(root)),
        pins_(std::move(pins)),
        file_locks_(std::make_shared<platform::WeakMutexMap<Ino>>()),
        in_flight_(std::make_shared<CallsInFlight>()),
        order_(std::make_shared<platform::PathOrder>()),
        links_(std::make_shared<LinkMemo>()) {}

  // A call is made: its place in the order of calls by path, for the paths
  // as it names them (and where the links known lead them), taken now; and
  // its count in flight when it claims a change or a modify.
  [[nodiscard]] CallGuard place(std::initializer_list<NamedPath> named);
  // Claims `access` on `path` (normalised, as a call names it, and where
  // the links known lead it) for a call under way; true when a reader must
  // look again (CallGuard::claim).
  [[nodiscard]] platform::Task<bool> claim_named(const CallGuard& call, std::string path, platform::PathAccess access,
                                                 bool follow_last);
  // A read-only operation's single try, and that try run again from the
  // root while it meets inodes detached under it (walk_afresh.hpp), once
  // its call's turn came. The try walks for `call`.
  template <class T>
  using ReadOnce = platform::Task<Result<T, VfsError>> (NoluVfs::*)(const CallGuard&, std::string);
  template <class T>
  [[nodiscard]] platform::Task<Result<T, VfsError>> walked_afresh(ReadOnce<T> once, CallGuard call, std::string path);
  // walked_afresh for a call under way (a listing inside a removal or a
  // move, a read inside a copy), whose claims cover the path.
  template <class T>
  [[nodiscard]] platform::Task<Result<T, VfsError>> walked_afresh_held(ReadOnce<T> once, const CallGuard& call,
                                                                     std::string path);
  // The listing of a directory for a call under way.
  [[nodiscard]] platform::Task<Result<std::vector<VfsDirEntry>, VfsError>> listing_in_call(const CallGuard& call,
                                                                                         std::string path);
  // Whether `error` is the layer's Stale: an inode the operation reached was
  // detached (or presented anew) under it.
  [[nodiscard]] static bool met_detached(const VfsError& error) noexcept;
  // Whether `error` is NotFound and a presentation moved since
  // `moves_before` (NoluLL::presentation_moves) was read: the name may have
  // been missing only from the presentation a reset replaced.
  [[nodiscard]] bool met_replaced_absence(const VfsError& error, std::uint64_t moves_before) const noexcept;
  [[nodiscard]] platform::Task<Result<std::vector<DirEntry>, VfsError>> listing_once(const CallGuard& call,
                                                                                    std::string path);
  [[nodiscard]] platform::Task<Result<INode, VfsError>> stat_once(const CallGuard& call, std::string path);
  [[nodiscard]] platform::Task<Result<INode, VfsError>> lstat_once(const CallGuard& call, std::string path);
  [[nodiscard]] platform::Task<Result<std::string, VfsError>> readlink_once(const CallGuard& call, std::string path);
  [[nodiscard]] platform::Task<Result<std::string, VfsError>> realpath_once(const CallGuard& call, std::string path);
  [[nodiscard]] platform::Task<Result<bool, VfsError>> exists_once(const CallGuard& call, std::string path);
  [[nodiscard]] platform::Task<Result<std::vector<std::uint8_t>, VfsError>> read_bytes_once(const CallGuard& call,
                                                                                          std::string path);
  [[nodiscard]] platform::Task<Result<XattrMap, VfsError>> get_metadata_once(const CallGuard& call, std::string path);
  // One pass of the walk: a result, an error, or the path to restart with.
  // A `rewritten` path (one a link made) is not bounded as a whole.
  struct PassOutcome;
  // Claims for `walk_for` where a link rewrote the walk to (`next`); true
  // when the reader went behind a change and must walk again.
  [[nodiscard]] platform::Task<bool> claim_where_it_leads(WalkFor walk_for, const std::string& next);
  [[nodiscard]] platform::Task<Result<PassOutcome, VfsError>> walk_once(std::string path, bool follow_last,
                                                                        bool rewritten);
  // Where `path` lands once its parent's links are followed (the last
  // component kept as it stands); none when the parent cannot be walked.
  [[nodiscard]] platform::Task<std::optional<std::vector<std::string>>> landing_components(std::string path,
                                                                                          WalkFor walk_for = {});
  // mv's refusals, before anything is renamed.
  [[nodiscard]] platform::Task<Result<void, VfsError>> check_move(const std::string& source,
                                                                  const std::string& destination,
                                                                  const CallGuard& call);
  // The bodies of cp and mv, for their calls.
  [[nodiscard]] platform::Task<Result<void, VfsError>> cp_in(std::string source, std::string destination,
                                                             bool recursive, CallGuard call);
  [[nodiscard]] platform::Task<Result<void, VfsError>> mv_in(std::string source, std::string destination,
                                                             CallGuard call);
  // What creating a missing file ended with.
  enum class Created : std::uint8_t { Written, Collided };
  // The missing-file branch of writes: parents, create, write (`append`:
  // at the size under the file's mutex, after bytes another task appended
  // since the create; else a replacement), publication. Collided when the name
  // exists by now and a fresh lookup finds a file. `since`: when the
  // write was called (the flush's publication budget counts from then).
  // A write that fails takes back the directories it made (when they are
  // still empty), as it takes back the file.
  [[nodiscard]] platform::Task<Result<Created, VfsError>> create_and_write(std::string path,
                                                                         std::span<const std::uint8_t> data,
                                                                         bool append, PublishSince::Instant since,
                                                                         const CallGuard& call);
  // create_and_write with the directories made recorded in `made`.
  [[nodiscard]] platform::Task<Result<Created, VfsError>> create_and_write_in(std::string path,
                                                                            std::span<const std::uint8_t> data,
                                                                            bool append, PublishSince::Instant since,
                                                                            std::vector<std::string>& made,
                                                                            const CallGuard& call);
  using FileLocks = platform::WeakMutexMap<Ino>;
  // Takes back a file a write made, unless the write lands (write.cpp).
  class CreatedUntilWritten;
  // Removes the file a write created, `file` named `name` in `parent`,
  // while it is still that file, empty and never published, under the
  // file's mutex (`held`, or taken here): a file another write published
  // since (empty or not) stays, and a write waiting for the mutex (it
  // found the file) keeps it. Never fails
  // (what it cannot do, it leaves). Static: it may run after its call, the
  // facade gone.
  [[nodiscard]] static platform::Task<void> take_back_created(NoluLL ll, std::shared_ptr<FileLocks> locks,
                                                              ActiveInodeAddr parent, std::string name,
                                                              ActiveInodeAddr file, platform::KeyedMutexGuard held);
  // One write of an existing file under its mutex, held to the end of the
  // publication: a replacement, or with `append` the bytes at the size read
  // there. Published before it returns (empty data too); a failure undoes
  // it; Stale when a reset took it before anything was sent.
  [[nodiscard]] platform::Task<Result<void, VfsError>> write_file_once(const VfsEntry& file,
                                                                       std::span<const std::uint8_t> data,
                                                                       bool append, PublishSince::Instant since,
                                                                       const CallGuard& call);
  // write_bytes and append_bytes for their call: walk, write (or make the
  // file), and again while resets take the write before anything was sent.
  [[nodiscard]] platform::Task<Result<void, VfsError>> write_path(std::string path,
                                                                  std::span<const std::uint8_t> data, bool append,
                                                                  CallGuard call);
  // Whether a mutation of `path` that failed with `error` before it sent
  // anything (its layer call answers Stale for a detached inode, or
  // PathNotFound for a name the presentation lost) is made again after
  // `walks` walks: yes (success) while a reset may have taken what the walk
  // found and walks remain; the caller's NotFound when the path is gone
  // indeed; StaleWrite once the walks are spent; any other error as it is.
  [[nodiscard]] platform::Task<Result<void, VfsError>> walk_again_after(LLError error, const std::string& path,
                                                                        std::uint32_t walks);
  // Removes the entry at `path` (its parent walked afresh): rmdir for a
  // directory, unlink for anything else; walked again while a reset takes
  // what the walk found (walk_again_after).
  [[nodiscard]] platform::Task<Result<void, VfsError>> remove_entry(std::string path, bool directory,
                                                                    const CallGuard& call);
  // The bodies of the other ordered calls, for their calls (placed by the
  // public method of the same name).
  [[nodiscard]] platform::Task<Result<void, VfsError>> rm_in(std::string path, bool recursive, bool force,
                                                             CallGuard call);
  [[nodiscard]] platform::Task<Result<void, VfsError>> mkdir_in(std::string path, bool recursive, CallGuard call);
  [[nodiscard]] platform::Task<Result<void, VfsError>> symlink_in(std::string target, std::string link,
                                                                  CallGuard call);
  [[nodiscard]] platform::Task<Result<void, VfsError>> set_metadata_in(std::string path, MetadataEntries entries,
                                                                       CallGuard call);
  [[nodiscard]] platform::Task<Result<void, VfsError>> clear_metadata_in(std::string path, CallGuard call);
  // chmod and utimes: the walk and the layer's setattr, again while a reset
  // takes what the walk found (walk_again_after).
  [[nodiscard]] platform::Task<Result<void, VfsError>> setattr_path(std::string path, AttrChange change,
                                                                    CallGuard call);
  // One walk of mkdir_recursive; a detached inode met on the way is the
  // layer's Stale.
  [[nodiscard]] platform::Task<Result<void, VfsError>> mkdir_recursive_once(std::string path,
                                                                            std::vector<std::string>* made,
                                                                            const CallGuard* call);
  // The inode route of read_bytes.
  [[nodiscard]] platform::Task<Result<std::vector<std::uint8_t>, VfsError>> read_via_inodes(const CallGuard& call,
                                                                                          std::string path);
  // The repository location of the presentation path `components` where
  // the walk would present that repository there (a layout mount on the
  // path, or an organisation's repository that the mount list admits and
  // no layout directory of the organisation's name shadows); none else.
  // Lexical: links on the path are not followed.
  [[nodiscard]] std::optional<RepoLocation> presented_location(std::span<const std::string> components) const;
  // The size refusal of size_verdict, with the location it is for; none
  // when the content is accepted, `unknown` set when that is not known.
  struct SizeRefusal;
  [[nodiscard]] std::optional<SizeRefusal> known_size_refusal(std::string_view path, std::uint64_t size,
                                                              bool* unknown = nullptr) const;

  std::optional<NoluLL> ll_;
  std::optional<ActiveInodeAddr> root_;
  std::shared_ptr<PinMap> pins_;
  // Per-file serialisation of replacements, appends and the take-back of a
  // file a failed write made, by inode number (shared with a take-back that
  // outlives its call).
  std::shared_ptr<FileLocks> file_locks_;
  // The calls that may change something at the service, which close()
  // waits for; the order of calls by path; the links walks met.
  std::shared_ptr<CallsInFlight> in_flight_;
  std::shared_ptr<platform::PathOrder> order_;
  std::shared_ptr<LinkMemo> links_;
};

}  // namespace nolu::core
