// Rename, inside the mutation frame (mutate_frame.hpp). Where the source
// lives decides the route: a tracked source (stored, an ignored file of the
// tree, a created file, a directory the tree lists) is flushed, then moved
// on the service with one operation and its snapshot; a local-only source
// (a heap node, a made directory the tree does not list) moves in the heap
// and nothing is sent. Either way the inode keeps its number, incarnation
// and write-back key, and a displaced destination is detached.
//
// What POSIX rename(2) refuses is refused before anything changes, under
// the fence (so no mutation of the repository makes a destination appear
// in between): a directory moved into itself or below itself (EINVAL), a
// file onto a directory (IsDirectory), a directory onto a file
// (NotDirectory) or onto a directory that holds entries (NotEmpty). A
// rename of an entry onto itself does nothing.
//
// A local file, or an ignored file's local copy, that lands on a path the
// ignore rules do not match would stay invisible to the service and be
// lost at the next reset: it becomes a tracked file there, its content a
// dirty buffer entry that the rename flushes before it returns. A local
// link or a local directory holding local entries cannot follow that way
// and is refused with EXDEV before anything changes.
//
// A tracked directory takes its local subtree along (files created and not
// yet published, local-only entries), and a local node that stood at the
// destination goes with the entry it presented.
#include <cerrno>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "nolu/platform/log.hpp"
#include "nolu_data/nolu_data.hpp"
#include "nolu_ll/inner.hpp"
#include "nolu_ll/mutate_frame.hpp"
#include "nolu_ll/nolu_ll_internal.hpp"
#include "nolu_ll/paths.hpp"

namespace nolu::core {

namespace {

// Parent classification of one rename side (the frame's, before either
// side is entered, so that the old side's errors come first).
Result<void, LLError> rename_parent_is_interior(const NoluLL& ll, Ino parent) {
  if (parent == NoluLL::kRoot) return make_unexpected(LLError::OutsideRepoInterior{NoluLL::kRoot});
  if (is_org_dir(ll, parent)) return make_unexpected(LLError::OutsideRepoInterior{parent});
  if (is_pure_namespace_dir(ll, parent)) return make_unexpected(LLError::NotRepoInterior{parent});
  return {};
}

bool rename_detached(const NoluLL& ll, Ino ino) {
  return inodes(ll).itable.read(ino, [](const InoEntry* e) { return e != nullptr && e->detached; });
}

// What the source is, read from its entry after the lookup.
struct RenameSource {
  Backing backing;
  INodeType kind = INodeType::File;
  std::uint16_t perm = 0644;
};

// The source's entry still stands for (parent, name): present, not
// detached, with that parent and name.
bool rename_source_in_place(const NoluLL& ll, Ino ino, Ino parent, const std::string& name) {
  return inodes(ll).itable.read(ino, [&](const InoEntry* e) {
    return e != nullptr && !e->detached && e->attrs.parent == parent && e->name.view() == name;
  });
}

// A node moved in the heap, kept to put it back.
struct HeapMove {
  ActiveEphemeralId old_dir;
  ActiveEphemeralId source;
  ActiveEphemeralId new_dir;
  ActiveEphemeralId displaced;
};

// Moves the heap node at (old_path, old_name) to (new_path, new_name) of
// org/repo, replacing what stands there; none when the heap has no such
// node. Missing local directories along `new_path` are made. A failed link
// puts the node back and is an internal fault.
Result<std::optional<HeapMove>, LLError> rename_move_heap_node(NoluLL& ll, const std::string& org,
                                                               const std::string& repo, const std::string& old_path,
                                                               const std::string& old_name, const std::string& new_path,
                                                               const std::string& new_name) {
  HeapMove moved;
  moved.old_dir = ephemeral(ll).resolve_path(org, repo, old_path);
  if (!moved.old_dir) return std::optional<HeapMove>();
  std::optional<EphemeralEntry> source = EphemeralHeap::find_child(moved.old_dir, old_name);
  if (!source) return std::optional<HeapMove>();
  moved.source = std::move(source->node);
  moved.new_dir = NOLU_TRY(ensure_ephemeral_parent_dir(ll, org, repo, new_path));
  if (std::optional<EphemeralEntry> displaced = EphemeralHeap::find_child(moved.new_dir, new_name)) {
    moved.displaced = std::move(displaced->node);
  }
  (void)EphemeralHeap::remove_child(moved.old_dir, old_name);
  if (auto added = EphemeralHeap::add_child(moved.new_dir, new_name, moved.source); !added) {
    if (auto restored = EphemeralHeap::add_child(moved.old_dir, old_name, moved.source); !restored) {
      NOLU_ERROR(kLLMutateTarget, "failed to roll back ephemeral rename",
                 log::field("restore_error", restored.error().debug_string()));
    }
    return make_unexpected(LLError::internal("failed to publish ephemeral rename: " + added.error().to_string()));
  }
  return std::optional<HeapMove>(std::move(moved));
}

// Puts a heap move back: the displaced node under the new name, the source
// under the old one. Failures are ignored: nothing better can be done.
void rename_undo_heap_move(const HeapMove& moved, const std::string& old_name, const std::string& new_name) {
  (void)EphemeralHeap::remove_child(moved.new_dir, new_name);
  if (moved.displaced) (void)EphemeralHeap::add_child(moved.new_dir, new_name, moved.displaced);
  (void)EphemeralHeap::add_child(moved.old_dir, old_name, moved.source);
}

// Local content that now stands at a tracked path: `backing` becomes the
// inode's (the blob the tree holds there, or Empty for a file the service
// does not have yet), and `content` the dirty buffer entry under its
// current key, which the caller flushes once it holds no lock but the
// fence. Under `state`. (The tracked route's copy of an ignored file.)
// The inode takes `backing` (unless detached); its buffer key then.
Result<FileWalKey, LLError> rename_install_backing(NoluLL& ll, Ino ino, Backing backing) {
  bool current = false;
  inodes(ll).itable.modify(ino, [&](InoEntry& e) {
    if (e.detached) return;
    std::swap(e.backing, backing);
    current = true;
  });
  if (!current) return make_unexpected(LLError::Stale{ino});
  return current_wal_key(ll, ino);
}

platform::Task<Result<FileWalKey, LLError>> rename_adopt_into_buffer(NoluLL& ll, Ino ino, Backing backing,
                                                                     platform::SharedBytes content) {
  const FileWalKey key = NOLU_CO_TRY(rename_install_backing(ll, ino, std::move(backing)));
  FileWal& wal = *file_wal(ll);
  // Emptied first (never loading: an Empty backing has no base, a stored
  // one's is replaced whole), then written whole.
  if (auto emptied = co_await wal.truncate(key, 0); !emptied) {
    co_return make_unexpected(wal_error_to_ll(std::move(emptied).error()));
  }
  if (auto written = co_await wal.write(key, 0, content.span()); !written) {
    co_return make_unexpected(wal_error_to_ll(std::move(written).error()));
  }
  co_return key;
}

// The same for the local route, as a write its caller publishes itself
// (WalOwner::Caller): a failed publication undoes it in the buffer, so
// that nothing publishes it later. Under `state`.
platform::Task<Result<WrittenBytes, LLError>> rename_adopt_owned(NoluLL& ll, Ino ino, Backing backing,
                                                                 platform::SharedBytes content) {
  const FileWalKey key = NOLU_CO_TRY(rename_install_backing(ll, ino, std::move(backing)));
  auto written = co_await file_wal(ll)->replace_owned(key, content.span(), 0);
  if (!written) co_return make_unexpected(wal_error_to_ll(std::move(written).error()));
  co_return WrittenBytes{static_cast<std::uint32_t>(content.size()), key, *written};
}

platform::Task<Result<void, LLError>> rename_flush_adopted(NoluLL& ll, std::optional<FileWalKey> key) {
  if (!key) co_return Result<void, LLError>{};
  co_return co_await ll.flush_wal_key(*key);
}

// The blob `name` has in the tree the directory `dir` presents; none when
// it presents no tree or the tree lists no file of that name.
platform::Task<Result<std::optional<vcs::BlobOid>, LLError>> rename_tree_blob(NoluLL& ll, const std::string& org,
                                                                             const std::string& repo, Ino dir,
                                                                             std::string name) {
  std::optional<Backing> backing = inodes(ll).itable.read(
      dir, [](const InoEntry* e) { return e != nullptr ? std::optional(e->backing) : std::nullopt; });
  if (!backing) co_return make_unexpected(LLError::missing_active_inode());
  NOLU_CO_AWAIT_TRY(const Backing effective, effective_dir_backing(ll, dir, std::move(*backing)));
  const vcs::TreeOid* tree = effective.tree_id();
  if (tree == nullptr) co_return std::optional<vcs::BlobOid>();
  auto listed = co_await ll.data()->list_tree_shared(org, repo, *tree);
  if (!listed) co_return make_unexpected(LLError(std::move(listed).error()));
  const std::optional<TreeEntryRef> child = (*listed)->find(name);
  if (!child) co_return std::optional<vcs::BlobOid>();
  const vcs::BlobOid* blob = child->oid.as_blob();
  co_return blob != nullptr ? std::optional<vcs::BlobOid>(*blob) : std::nullopt;
}

// One directory of a parent's chain and the backing it presents.
struct PresentedTree {
  Ino ino = 0;
  Backing backing;
};

// The backings of the directories from `dir` up to its repository mount.
std::vector<PresentedTree> rename_presented_trees(const NoluLL& ll, Ino dir) {
  std::vector<PresentedTree> chain;
  std::optional<Ino> current = dir;
  while (current && chain.size() < kMaxParentWalkDepth) {
    std::optional<Ino> parent;
    const bool present = inodes(ll).itable.read(*current, [&](const InoEntry* e) {
      if (e == nullptr) return false;
      chain.push_back(PresentedTree{*current, e->backing});
      parent = e->attrs.parent;
      return true;
    });
    const bool mount = inodes(ll).structure.nodes.read(*current, [](const StructuralNode* n) {
      return n != nullptr && n->kind() == StructuralNode::Kind::RepoMount;
    });
    if (!present || mount) break;
    current = parent;
  }
  return chain;
}

// Puts back what rename_presented_trees saw; the replaced backings go
// after the table's locks.
void rename_restore_trees(NoluLL& ll, std::vector<PresentedTree> chain) {
  for (PresentedTree& dir : chain) {
    inodes(ll).itable.modify(dir.ino, [&](InoEntry& e) {
      if (!e.detached) std::swap(e.backing, dir.backing);
    });
  }
}

// Everything rename carries from its prologue into a branch.
struct RenameArgs {
  Ino old_parent = 0;
  std::string old_name;
  Ino new_parent = 0;
  std::string new_name;
  std::string new_parent_path;
  Ino source = 0;
  RenameSource what;
  // The destination path is one the ignore rules do not match.
  bool tracked_destination = false;
};

// Whether `dir` is `ancestor` or lies below it, by the parents the inode
// table records up to the repository mount.
bool rename_lands_below(const NoluLL& ll, Ino ancestor, Ino dir) {
  std::optional<Ino> current = dir;
  for (std::size_t depth = 0; current && depth < kMaxParentWalkDepth; ++depth) {
    if (*current == ancestor) return true;
    const bool mount = inodes(ll).structure.nodes.read(*current, [](const StructuralNode* n) {
      return n != nullptr && n->kind() == StructuralNode::Kind::RepoMount;
    });
    if (mount) return false;
    current = inodes(ll).itable.read(*current, [](const InoEntry* e) {
      return e != nullptr ? std::optional(e->attrs.parent) : std::nullopt;
    });
  }
  return false;
}

// POSIX rename(2)'s refusals for the destination (new parent, new name),
// with the fence held. True when the destination is the source itself:
// there is nothing to do.
platform::Task<Result<bool, LLError>> rename_check_destination(NoluLL& ll, const ActiveInodeAddr& new_parent,
                                                               const RenameArgs& a) {
  const bool source_is_dir = a.what.kind == INodeType::Directory;
  if (source_is_dir && rename_lands_below(ll, a.source, a.new_parent)) {
    co_return make_unexpected(LLError::Posix{EINVAL});
  }
  Result<FoundChild, LLError> found = co_await ll.lookup(new_parent, a.new_name);
  if (!found) {
    if (found.error().code() == LLError::Code::PathNotFound) co_return false;
    co_return make_unexpected(std::move(found).error());
  }
  const Ino target = found->attrs.ino;
  if (target == a.source) co_return true;
  const bool target_is_dir = found->attrs.kind == INodeType::Directory;
  if (target_is_dir && !source_is_dir) co_return make_unexpected(LLError::IsDirectory{target});
  if (!target_is_dir && source_is_dir) co_return make_unexpected(LLError::NotDirectory{target});
  if (target_is_dir) {
    NOLU_CO_AWAIT_TRY(const ActiveDirHandle listing, ll.opendir(found->addr));
    if (!(co_await readdir(ll, listing)).empty()) {
      co_return make_unexpected(LLError::NotEmpty{a.new_parent, a.new_name});
    }
  }
  co_return false;
}

// The local-only branch: the heap move, then the inode table; nothing sent.
platform::Task<Result<void, LLError>> rename_local(NoluLL& ll, MutationFrame& frame, const RenameArgs& a) {
  const Ino parents[] = {a.old_parent, a.new_parent};
  NOLU_CO_AWAIT_TRY_VOID(frame.lock_refusing(parents));
  if (!rename_source_in_place(ll, a.source, a.old_parent, a.old_name)) {
    co_return make_unexpected(LLError::Stale{a.source});
  }
  const ActiveEphemeralId* node = a.what.backing.local_node();
  // What becomes tracked at the destination: a local file's bytes.
  std::optional<platform::SharedBytes> adopted;
  if (a.tracked_destination && node != nullptr) {
    if (a.what.kind == INodeType::Symlink) co_return make_unexpected(LLError::Posix{EXDEV});
    if (a.what.kind == INodeType::Directory && !EphemeralHeap::list_dir(*node).empty()) {
      co_return make_unexpected(LLError::Posix{EXDEV});
    }
    if (a.what.kind == INodeType::File) adopted = EphemeralHeap::read_file(*node).value_or(platform::SharedBytes{});
  }

  const std::optional<HeapMove> moved =
      NOLU_CO_TRY(rename_move_heap_node(ll, frame.org(), frame.repo(), frame.parent_path(), a.old_name,
                                        a.new_parent_path, a.new_name));
  if (auto published = co_await publish_inode_rename(ll, a.old_parent, a.old_name, a.new_parent, a.new_name);
      !published) {
    if (moved) rename_undo_heap_move(*moved, a.old_name, a.new_name);
    co_return make_unexpected(std::move(published).error());
  }
  touch_mtime(ll, a.old_parent);
  if (a.new_parent != a.old_parent) touch_mtime(ll, a.new_parent);
  if (!adopted) {
    frame.release_state();
    co_return Result<void, LLError>{};
  }
  // The bytes now stand at a tracked path: the move is done once they are
  // published there, and undone here when they cannot be (nothing of it
  // then reaches the service, later or ever).
  std::optional<vcs::BlobOid> blob;
  Result<WrittenBytes, LLError> written = make_unexpected(LLError::Stale{a.source});
  if (auto listed = co_await rename_tree_blob(ll, frame.org(), frame.repo(), a.new_parent, a.new_name)) {
    blob = *listed;
    // Without a tree's file there, the heap node stays as the placeholder
    // of a created file.
    Backing backing = blob ? Backing::stored(StoredOid::blob(*blob)) : Backing::empty();
    written = co_await rename_adopt_owned(ll, a.source, std::move(backing), *adopted);
  } else {
    written = make_unexpected(std::move(listed).error());
  }
  frame.release_state();
  Result<void, LLError> published = make_unexpected(LLError::Stale{a.source});
  if (written) {
    published = co_await ll.publish_write(*written, std::nullopt);
  } else {
    published = make_unexpected(std::move(written).error());
  }
  const std::shared_ptr<RepoPathPublication>& publication = frame.publication();
  const platform::MutexGuard state = co_await publication->lock_state();
  if (published) {
    // The tree's file stood there: the heap node would only shadow it.
    if (blob && moved) (void)EphemeralHeap::remove_child(moved->new_dir, a.new_name);
    co_return Result<void, LLError>{};
  }
  // Back as it was: the local node at its old name, the inode presenting
  // it there. A reset meanwhile dropped the local file with every other
  // local-only entry: nothing is left to put back.
  if (moved) rename_undo_heap_move(*moved, a.old_name, a.new_name);
  bool restored = false;
  inodes(ll).itable.modify(a.source, [&](InoEntry& e) {
    if (e.detached) return;
    e.backing = a.what.backing;
    if (const ActiveEphemeralId* local = a.what.backing.local_node()) e.attrs.size = EphemeralHeap::meta(*local).size;
    restored = true;
  });
  if (restored) (void)co_await publish_inode_rename(ll, a.new_parent, a.new_name, a.old_parent, a.old_name);
  co_return make_unexpected(std::move(published).error());
}

// The tracked branch: the source's own buffered content published first,
// then one move and its snapshot under the writer, `state` and the
// source's incarnation lock.
platform::Task<Result<void, LLError>> rename_tracked(NoluLL& ll, MutationFrame& frame, const RenameArgs& a) {
  const Ino ino = a.source;
  const FileWalKey key = NOLU_CO_TRY(current_wal_key(ll, ino));
  FileWal& wal = *file_wal(ll);
  const Ino parents[] = {a.old_parent, a.new_parent};
  // Declared after the frame's locks, so released before them.
  std::shared_ptr<PathIncarnation> incarnation;
  std::optional<platform::MutexGuard> incarnation_held;
  while (true) {
    // Never flushed holding the writer or `state`: the flush takes both.
    if (auto flushed = co_await wal.flush(key); !flushed) {
      co_return make_unexpected(wal_error_to_ll(std::move(flushed).error()));
    }
    NOLU_CO_AWAIT_TRY_VOID(frame.take_writer());
    NOLU_CO_AWAIT_TRY_VOID(frame.lock_refusing(parents));
    incarnation = inodes(ll).incarnation_of(ino, [&](const InoEntry& e) {
      return !e.detached && e.incarnation_id == key.incarnation && e.attrs.parent == a.old_parent &&
             e.name.view() == a.old_name;
    });
    if (!incarnation) co_return make_unexpected(LLError::Stale{ino});
    incarnation_held.emplace(co_await incarnation->lock.lock());
    NOLU_CO_TRY_VOID(ensure_wal_key_current(ll, key));
    if (names(ll).get(a.old_parent, a.old_name) != ino) co_return make_unexpected(LLError::Stale{ino});
    const auto buffered = wal.inspect(key);
    if (!buffered || !buffered->dirty) break;
    // Written since the flush: everything back, and flush again.
    incarnation_held.reset();
    incarnation.reset();
    frame.release_state();
    frame.release_writer();
  }

  const RepoLocation from = NOLU_CO_TRY(resolve_repo_location(ll, a.old_parent));
  const RepoLocation to = NOLU_CO_TRY(resolve_repo_location(ll, a.new_parent));
  if (from.org != frame.org() || from.repo != frame.repo() || to.org != frame.org() || to.repo != frame.repo()) {
    co_return make_unexpected(LLError::Stale{ino});
  }
  const std::string from_path = child_repo_path(from.path, a.old_name);
  const std::string to_path = child_repo_path(to.path, a.new_name);
  if (frame.writer() == nullptr) co_return make_unexpected(LLError::internal("rename mutation is missing its repo guard"));
  // The name index follows the move from what it holds once `state` is
  // back (a destination a lookup loaded meanwhile is displaced all the
  // same), so `state` is lent to lookups across the call.
  StateLoan loan = frame.lend_state();
  auto update = co_await frame.writer()->move_path(from_path, to_path);
  co_await frame.reclaim_state(std::move(loan));
  if (!update) {
    incarnation_held.reset();
    co_return co_await frame.settle(std::move(update).error());
  }

  // An ignored file's local copy landing on a tracked path: its bytes go to
  // the buffer over the blob the move put there.
  const bool overlay_source =
      a.what.kind == INodeType::File && a.what.backing.kind() == Backing::Kind::StoredWithOverlay;
  const bool becomes_tracked = overlay_source && a.tracked_destination;
  std::optional<std::string> named;
  if (becomes_tracked) named = a.new_name;
  // The service has the move now. Should either parent's update fail, the
  // trees of both chains are put back (no directory may show the move
  // while another does not) and the whole presentation is built again.
  std::vector<PresentedTree> presented = rename_presented_trees(ll, a.old_parent);
  Result<std::optional<vcs::BlobOid>, LLError> moved_blob;
  if (a.new_parent == a.old_parent) {
    moved_blob = co_await update_path_oids_fenced(ll, a.old_parent, *update, named);
  } else {
    std::vector<PresentedTree> new_side = rename_presented_trees(ll, a.new_parent);
    presented.insert(presented.end(), std::make_move_iterator(new_side.begin()), std::make_move_iterator(new_side.end()));
    auto old_side = co_await update_path_oids_fenced(ll, a.old_parent, *update, std::nullopt);
    if (old_side) {
      moved_blob = co_await update_path_oids_fenced(ll, a.new_parent, *update, named);
    } else {
      moved_blob = make_unexpected(std::move(old_side).error());
    }
  }
  if (!moved_blob) {
    rename_restore_trees(ll, std::move(presented));
    incarnation_held.reset();
    co_return co_await frame.landed_unrecorded(std::move(*update), std::move(moved_blob).error());
  }
  frame.landed(*update);
  NOLU_CO_AWAIT_TRY_VOID(publish_inode_rename(ll, a.old_parent, a.old_name, a.new_parent, a.new_name));

  std::optional<FileWalKey> flush_key;
  if (overlay_source) {
    // The local copy moves with the file.
    const std::optional<HeapMove> moved =
        NOLU_CO_TRY(rename_move_heap_node(ll, frame.org(), frame.repo(), from.path, a.old_name, to.path, a.new_name));
    if (becomes_tracked) {
      const ActiveEphemeralId* overlay = a.what.backing.overlay();
      std::optional<platform::SharedBytes> local;
      if (overlay != nullptr) {
        local = EphemeralHeap::read_file(*overlay);
      } else if (moved) {
        local = EphemeralHeap::read_file(moved->source);
      }
      if (moved) (void)EphemeralHeap::remove_child(moved->new_dir, a.new_name);
      Backing backing = *moved_blob ? Backing::stored(StoredOid::blob(**moved_blob)) : Backing::empty();
      if (local) {
        NOLU_CO_AWAIT_TRY(flush_key, rename_adopt_into_buffer(ll, ino, std::move(backing), std::move(*local)));
      } else {
        inodes(ll).itable.modify(ino, [&](InoEntry& e) {
          if (!e.detached) std::swap(e.backing, backing);
        });
      }
    }
  } else {
    // The destination's local node stood for the entry just replaced.
    if (const ActiveEphemeralId dir = ephemeral(ll).resolve_path(frame.org(), frame.repo(), to.path)) {
      (void)EphemeralHeap::remove_child(dir, a.new_name);
    }
    // A directory's local subtree (files created and not yet published,
    // local-only entries) moves with it: left at the old path it would
    // show a second directory there.
    if (a.what.kind == INodeType::Directory) {
      NOLU_CO_TRY_VOID(
          rename_move_heap_node(ll, frame.org(), frame.repo(), from.path, a.old_name, to.path, a.new_name));
    }
  }
  touch_mtime(ll, a.old_parent);
  if (a.new_parent != a.old_parent) touch_mtime(ll, a.new_parent);
  incarnation_held.reset();
  frame.release_state();
  frame.release_writer();
  co_return co_await rename_flush_adopted(ll, flush_key);
}

platform::Task<Result<void, LLError>> rename_body(NoluLL& ll, const ActiveInodeAddr& old_parent, std::string old_name,
                                                  const ActiveInodeAddr& new_parent, std::string new_name) {
  RenameArgs a;
  a.old_parent = old_parent.addr();
  a.new_parent = new_parent.addr();
  a.old_name = old_name;
  a.new_name = std::move(new_name);
  NOLU_CO_TRY_VOID(ensure_namespace_child_mutable(ll, a.old_parent, a.old_name));
  NOLU_CO_TRY_VOID(ensure_namespace_child_mutable(ll, a.new_parent, a.new_name));
  NOLU_CO_TRY_VOID(rename_parent_is_interior(ll, a.old_parent));
  NOLU_CO_TRY_VOID(rename_parent_is_interior(ll, a.new_parent));
  NOLU_CO_TRY_VOID(ensure_same_presentation(ll, a.old_parent, a.new_parent));
  if (rename_detached(ll, a.old_parent)) co_return make_unexpected(LLError::Stale{a.old_parent});
  if (rename_detached(ll, a.new_parent)) co_return make_unexpected(LLError::Stale{a.new_parent});

  // The old side locates the repository, takes its fence and reads the
  // generation; Stale names the old parent whichever side moved.
  MutationFrame frame(ll);
  NOLU_CO_AWAIT_TRY_VOID(frame.enter_child(a.old_parent, std::move(old_name)));
  NOLU_CO_AWAIT_TRY_VOID(ensure_parent_ignores(ll, frame.org(), frame.repo(), frame.parent_path(), old_parent));
  NOLU_CO_AWAIT_TRY(FoundChild source, ll.lookup(old_parent, a.old_name));
  a.source = source.addr.addr();
  std::optional<RenameSource> what =
      inodes(ll).itable.read(a.source, [](const InoEntry* e) -> std::optional<RenameSource> {
        if (e == nullptr) return std::nullopt;
        return RenameSource{e->backing, e->attrs.kind, e->attrs.perm};
      });
  if (!what) co_return make_unexpected(LLError::missing_active_inode());
  a.what = std::move(*what);
  NOLU_CO_AWAIT_TRY(const bool onto_itself, rename_check_destination(ll, new_parent, a));
  if (onto_itself) {
    frame.release();
    co_return Result<void, LLError>{};
  }

  // The source's backing picks the route; a made directory is tracked only
  // once the tree lists it.
  bool tracked = false;
  switch (a.what.backing.kind()) {
    case Backing::Kind::Stored:
    case Backing::Kind::StoredWithOverlay:
      tracked = true;
      break;
    case Backing::Kind::Empty:
      if (a.what.kind == INodeType::Directory) {
        NOLU_CO_AWAIT_TRY(tracked, frame.parent_tree_lists_name());
      } else {
        tracked = true;
      }
      break;
    case Backing::Kind::Local:
      break;
  }

  RepoLocation destination = NOLU_CO_TRY(resolve_repo_location(ll, a.new_parent));
  a.new_parent_path = std::move(destination.path);
  NOLU_CO_AWAIT_TRY_VOID(ensure_parent_ignores(ll, frame.org(), frame.repo(), a.new_parent_path, new_parent));
  a.tracked_destination =
      !ll.data()->is_ignored(frame.org(), frame.repo(), child_repo_path(a.new_parent_path, a.new_name),
                             a.what.kind == INodeType::Directory);

  // Writability follows what the rename may change on the service: a
  // tracked source, or a local one landing on a tracked path.
  if (tracked || (a.tracked_destination && a.what.backing.kind() == Backing::Kind::Local)) {
    NOLU_CO_TRY_VOID(frame.ensure_writable(a.old_parent));
    NOLU_CO_TRY_VOID(frame.ensure_writable(a.new_parent));
  }
  Result<void, LLError> renamed;
  if (tracked) {
    renamed = co_await rename_tracked(ll, frame, a);
  } else {
    renamed = co_await rename_local(ll, frame, a);
  }
  frame.release();
  co_return renamed;
}

}  // namespace

platform::Task<Result<void, LLError>> NoluLL::rename(const ActiveInodeAddr& old_parent, std::string old_name,
                                                     const ActiveInodeAddr& new_parent, std::string new_name) {
  auto fields = [&old_name, &new_name, old = old_parent.addr(), fresh = new_parent.addr()] {
    return std::vector{log::field("old_name", old_name), log::field("new_name", new_name),
                       log::field("old_parent_ino", old), log::field("new_parent_ino", fresh)};
  };
  co_return co_await traced_mutation<void>("rename", fields,
                                           rename_body(*this, old_parent, old_name, new_parent, new_name));
}

}  // namespace nolu::core
