// Opening and reading files through handles, and reading symbolic links.
//
// A read takes its bytes from whichever store holds the file's current
// content; the incarnation's lock orders it with captures, detaches, flushes
// and conflict upgrades, and is let go before any blob fetch or rendering so
// that no network wait blocks the file's writers.
#include <fcntl.h>

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "nolu/platform/log.hpp"
#include "nolu_ll/inner.hpp"
#include "nolu_ll/nolu_ll_internal.hpp"

namespace nolu::core {

namespace {

using ReadResult = Result<platform::SharedBytes, LLError>;

// Gives a conflicted file its rendering (cached under its key, its size set
// to the rendering's length) unless the write-back buffer holds the file.
platform::Task<Result<void, LLError>> io_read_materialize_conflict(NoluLL& ll, NoluLLInner& inner, Ino ino) {
  // The backing is copied out of the table, so the checks below work on one consistent value even
  // if the entry changes meanwhile.
  std::optional<Backing> backing = inner.inodes.itable.read(
      ino, [](const InoEntry* e) { return e != nullptr ? std::optional(e->backing) : std::nullopt; });
  if (!backing) co_return make_unexpected(LLError::internal("itable lookup failed"));
  // A conflict sits in a plain stored backing; local, empty and overlaid files leave here
  // successfully with nothing to render.
  if (backing->kind() != Backing::Kind::Stored) co_return Result<void, LLError>{};
  const StoredOid::Conflicted* conflict = backing->stored_oid()->as_conflicted();
  if (conflict == nullptr) co_return Result<void, LLError>{};
  const FileWalKey key = NOLU_CO_TRY(current_wal_key(ll, ino));
  // Buffered bytes win over the rendering in io_read_range as well, so rendering here would do
  // work that no read of this file uses.
  if (const std::shared_ptr<FileWal>* wal = inner.inodes.wal(); wal != nullptr && (*wal)->contains(key)) {
    co_return Result<void, LLError>{};
  }
  // The bytes themselves are dropped. The call is made for the cached rendering and the size it
  // sets, which a later read and the capture in io_read_open rely on.
  NOLU_CO_AWAIT_TRY(auto rendering,
                    fetch_materialized_conflict(ll, key, PathConflictOids{conflict->adds, conflict->removes}));
  (void)rendering;
  co_return Result<void, LLError>{};
}

// The order matters: revalidation and both conflict steps may change what the inode presents, so
// the handle is captured after them and its snapshot shows their result. An error in an earlier
// step ends the open before a handle exists.
platform::Task<Result<ActiveFileHandle, LLError>> io_read_open(NoluLL& ll, NoluLLInner& inner,
                                                               const ActiveInodeAddr& addr, std::int32_t flags) {
  const Ino ino = addr.addr();
  NOLU_CO_AWAIT_TRY_VOID(revalidate_detached_inode(ll, ino));
  // An inode that belongs to no repository skips both conflict steps and goes straight to the
  // capture.
  if (repo_of(ll, ino)) {
    NOLU_CO_AWAIT_TRY_VOID(upgrade_conflict_backing(ll, ino));
    NOLU_CO_AWAIT_TRY_VOID(io_read_materialize_conflict(ll, inner, ino));
  }
  NOLU_CO_AWAIT_TRY(ActiveFileHandle handle, capture_file_handle(ll, addr));
  // Emptied through the handle, so the cut applies to what it presents; a
  // failure drops the handle.
  if ((flags & O_TRUNC) != 0) NOLU_CO_AWAIT_TRY_VOID(setattr_file_handle(ll, handle, AttrChange{.size = 0}));
  co_return std::move(handle);
}

// The range of a heap node's file; empty for a node that is no file.
platform::SharedBytes io_read_heap_range(const ActiveEphemeralId& node, std::uint64_t offset, std::uint32_t size) {
  std::optional<platform::SharedBytes> bytes = EphemeralHeap::read_file_range(node, offset, size);
  return bytes ? std::move(*bytes) : platform::SharedBytes{};
}

// Callers must pass a size above zero, since a length of 0 would fetch to the end of the blob;
// both callers return early for it. It waits on a fetch, so io_read_range lets go of the
// incarnation's lock before calling it.
platform::Task<ReadResult> io_read_blob_range(NoluLL& ll, NoluLLInner& inner, Ino ino, vcs::BlobOid blob,
                                              std::uint64_t offset, std::uint32_t size) {
  const RepoNames names = NOLU_CO_TRY(resolve_org_repo(ll, ino));
  NOLU_CO_AWAIT_TRY(vcs::Bytes bytes, inner.data->read_blob(names.org, names.repo, blob, offset, size));
  co_return platform::SharedBytes::adopt(std::move(bytes));
}

// First settles which backing the handle stands for: the live entry's if the handle still matches
// it, otherwise a snapshot's. Then it tries the sources for that backing in order, local bytes
// before stored ones, and fetches from the repository when nothing local answers.
platform::Task<ReadResult> io_read_range(NoluLL& ll, NoluLLInner& inner, const ActiveFileHandle& handle,
                                         std::uint64_t offset, std::uint32_t size) {
  // A blob read of length 0 would mean "to the end".
  if (size == 0) co_return platform::SharedBytes{};
  const Ino ino = handle.addr().addr();
  const std::shared_ptr<PathIncarnation>& incarnation = handle.incarnation();
  // Held while the source is chosen and while heap or buffered bytes are copied out. The two slow
  // paths unlock it by hand; every other return releases it through the guard.
  platform::MutexGuard held = co_await incarnation->lock.lock();

  // The match and the copy happen in one table read, so the backing surely belongs to the entry
  // that matched. A missing entry and a mismatch both count as stale.
  std::optional<Backing> current = inner.inodes.itable.read(ino, [&](const InoEntry* e) -> std::optional<Backing> {
    if (e == nullptr || !file_handle_matches_entry(handle, *e)) return std::nullopt;
    return e->backing;
  });
  const bool is_current = current.has_value();
  Backing backing;
  if (is_current) {
    backing = std::move(*current);
  } else {
    // For a stale handle the incarnation's frozen state takes precedence over what the handle
    // captured at open. A snapshot that carries data answers at once; one without data only
    // supplies a backing, which then goes through the same switch as a live one.
    const FileHandleSnapshot* frozen = incarnation->frozen.get();
    const FileHandleSnapshot& snapshot = frozen != nullptr ? *frozen : handle.snapshot();
    if (snapshot.data) co_return snapshot.data->slice(offset, size);
    backing = snapshot.backing;
  }

  // The write-back record of this presentation; a stale handle's key
  // belongs to a presentation that is gone.
  const FileWalKey key = incarnation->key_for(ino);
  // No value means "not buffered here", and the caller goes on to its next source. A present but
  // empty result is still an answer and ends the read, because the callers test for presence, not
  // length.
  auto buffered = [&]() -> std::optional<platform::SharedBytes> {
    const std::shared_ptr<FileWal>* wal = inner.inodes.wal();
    if (!is_current || wal == nullptr) return std::nullopt;
    return (*wal)->read(key, offset, size);
  };

  // Local and empty backings return inside the switch. What leaves it is a stored backing, or an
  // overlaid one whose overlay node is absent, so the stored id can be dereferenced below.
  switch (backing.kind()) {
    case Backing::Kind::Local:
      co_return io_read_heap_range(*backing.local_node(), offset, size);
    // With no stored content behind it, the file is its buffered bytes, else a recorded symlink
    // target, else zero bytes.
    case Backing::Kind::Empty: {
      if (std::optional<platform::SharedBytes> bytes = buffered()) co_return std::move(*bytes);
      std::optional<platform::SharedBytes> target = inner.inodes.symlink_targets.get(ino);
      co_return target ? target->slice(offset, size) : platform::SharedBytes{};
    }
    case Backing::Kind::StoredWithOverlay:
      if (const ActiveEphemeralId* overlay = backing.overlay()) co_return io_read_heap_range(*overlay, offset, size);
      break;
    case Backing::Kind::Stored:
      break;
  }

  const StoredOid& oid = *backing.stored_oid();
  if (oid.as_tree() != nullptr) co_return make_unexpected(LLError::internal("read called on a directory inode"));
  if (const StoredOid::Conflicted* conflict = oid.as_conflicted()) {
    if (backing.kind() == Backing::Kind::StoredWithOverlay) {
      co_return make_unexpected(LLError::internal("conflicted file cannot be gitignored"));
    }
    if (std::optional<platform::SharedBytes> bytes = buffered()) co_return std::move(*bytes);
    // The terms are copied and the key was computed while the lock was held, so nothing after the
    // unlock depends on the table entry.
    PathConflictOids terms{conflict->adds, conflict->removes};
    held.unlock();
    NOLU_CO_AWAIT_TRY(platform::SharedBytes rendering, fetch_materialized_conflict(ll, key, std::move(terms)));
    // The conflict is rendered whole and the asked range cut from it, as the offsets refer to the
    // rendered text.
    co_return rendering.slice(offset, size);
  }
  // Trees and conflicts have returned above, which leaves a blob. The id is copied so that it can
  // be used after the unlock.
  const vcs::BlobOid blob = *oid.as_blob();
  // A plain stored file may have buffered writes. An overlaid one asks instead for a shared local
  // copy, still under the lock; the result is tested twice, once for a value and once for a
  // non-null node.
  if (backing.kind() == Backing::Kind::Stored) {
    if (std::optional<platform::SharedBytes> bytes = buffered()) co_return std::move(*bytes);
  } else if (std::optional<ActiveEphemeralId> adopted = co_await adopt_shared_overlay(ll, ino); adopted && *adopted) {
    // An ignored file whose local copy another presentation made.
    co_return io_read_heap_range(*adopted, offset, size);
  }
  held.unlock();
  co_return co_await io_read_blob_range(ll, inner, ino, blob, offset, size);
}

// Serves the content as it was at open when the snapshot has data or a plain blob. For example, a
// file opened at blob A and then written to still reads as A here, while io_read_range returns the
// buffered bytes. Other backings, conflicts included, fall through to io_read_range and so show
// current content.
platform::Task<ReadResult> io_read_as_opened(NoluLL& ll, NoluLLInner& inner, const ActiveFileHandle& handle,
                                             std::uint64_t offset, std::uint32_t size) {
  // Needed here too, because the blob path below does not pass through the same check in
  // io_read_range.
  if (size == 0) co_return platform::SharedBytes{};
  const FileHandleSnapshot& opened = handle.snapshot();
  if (opened.data) co_return opened.data->slice(offset, size);
  if (opened.backing.kind() == Backing::Kind::Stored) {
    if (const vcs::BlobOid* blob = opened.backing.stored_oid()->as_blob()) {
      // Computed once, on first use. An empty blob has no bytes at any offset, so the answer needs
      // no fetch.
      static const vcs::BlobOid kEmptyBlob = git_blob_oid({});
      if (*blob == kEmptyBlob) co_return platform::SharedBytes{};
      co_return co_await io_read_blob_range(ll, inner, handle.addr().addr(), *blob, offset, size);
    }
  }
  co_return co_await io_read_range(ll, inner, handle, offset, size);
}

// Either read, in its debug span "read" {offset, size, fh}.
platform::Task<ReadResult> io_read_logged(NoluLL& ll, NoluLLInner& inner, const ActiveFileHandle& handle,
                                          std::uint64_t offset, std::uint32_t size, bool as_opened) {
  // Lives to the end of the coroutine, so the span covers the awaited read; its fields are built
  // only when debug logging is on.
  std::optional<log::Span> span;
  if (log::enabled(log::Level::Debug)) {
    span.emplace(log::Level::Debug, kLLIoTarget, "read",
                 std::vector{log::field("offset", offset), log::field("size", size), log::field("fh", handle.id())});
  }
  // Not a conditional expression with an await in each branch: g++ 12
  // miscompiles those.
  ReadResult bytes;
  if (as_opened) {
    bytes = co_await io_read_as_opened(ll, inner, handle, offset, size);
  } else {
    bytes = co_await io_read_range(ll, inner, handle, offset, size);
  }
  if (!bytes) NOLU_DEBUG(kLLIoTarget, "read failed", log::field("error", bytes.error().debug_string()));
  co_return bytes;
}

// A link with a local node is read from the heap; any other takes its target from the full content
// of its blob. A missing inode and an inode of another type give different errors.
platform::Task<ReadResult> io_read_link(NoluLL& ll, NoluLLInner& inner, Ino ino) {
  std::optional<INodeType> kind = inner.inodes.itable.read(
      ino, [](const InoEntry* e) { return e != nullptr ? std::optional(e->attrs.kind) : std::nullopt; });
  if (!kind) co_return make_unexpected(LLError::missing_active_inode());
  if (*kind != INodeType::Symlink) co_return make_unexpected(LLError::InvalidArgument{"inode is not a symlink"});
  // Read again: the entry may have changed or gone in between.
  std::optional<Backing> backing = inner.inodes.itable.read(
      ino, [](const InoEntry* e) { return e != nullptr ? std::optional(e->backing) : std::nullopt; });
  if (!backing) co_return make_unexpected(LLError::missing_active_inode());
  if (const ActiveEphemeralId* node = backing->local_node()) {
    std::optional<platform::SharedBytes> target = EphemeralHeap::read_symlink(*node);
    if (!target) co_return make_unexpected(LLError::missing_active_inode());
    co_return std::move(*target);
  }
  // Nothing below uses the copy, so it is let go before the await instead of staying in the
  // coroutine frame during the read.
  backing.reset();
  NOLU_CO_AWAIT_TRY(std::optional<vcs::Bytes> content, read_full_blob(ll, ino));
  // Absent content is traced and answered with an empty target, not an error.
  if (!content) {
    NOLU_TRACE(kLLIoTarget, "readlink: no blob content, returning empty", log::field("addr", ino));
    co_return platform::SharedBytes{};
  }
  co_return platform::SharedBytes::adopt(std::move(*content));
}

}  // namespace

platform::Task<Result<ActiveFileHandle, LLError>> NoluLL::open(const ActiveInodeAddr& addr, std::int32_t flags) {
  std::optional<log::Span> span;
  if (log::enabled(log::Level::Debug)) {
    span.emplace(log::Level::Debug, kLLIoTarget, "open",
                 std::vector{log::field("flags", flags), log::field("ino", addr.addr())});
  }
  auto opened = co_await io_read_open(*this, *inner_, addr, flags);
  if (!opened) NOLU_DEBUG(kLLIoTarget, "open failed", log::field("error", opened.error().debug_string()));
  co_return opened;
}

// Not a coroutine itself: it hands on the task of io_read_logged, which keeps `handle` by
// reference, so the handle must outlive the returned task.
platform::Task<Result<platform::SharedBytes, LLError>> NoluLL::read(const ActiveFileHandle& handle,
                                                                    std::uint64_t offset, std::uint32_t size) {
  return io_read_logged(*this, *inner_, handle, offset, size, false);
}

platform::Task<Result<platform::SharedBytes, LLError>> NoluLL::read_as_opened(const ActiveFileHandle& handle,
                                                                              std::uint64_t offset,
                                                                              std::uint32_t size) {
  return io_read_logged(*this, *inner_, handle, offset, size, true);
}

platform::Task<Result<platform::SharedBytes, LLError>> NoluLL::readlink(const ActiveInodeAddr& addr) {
  std::optional<log::Span> span;
  if (log::enabled(log::Level::Debug)) {
    span.emplace(log::Level::Debug, kLLIoTarget, "readlink", std::vector{log::field("ino", addr.addr())});
  }
  auto target = co_await io_read_link(*this, *inner_, addr.addr());
  if (!target) NOLU_DEBUG(kLLIoTarget, "readlink failed", log::field("error", target.error().debug_string()));
  co_return target;
}

}  // namespace nolu::core
