// Writing and truncating: a tracked file's bytes into the write-back buffer
// under its current key, an ignored file's into the ephemeral heap (its
// Local node, or the overlay an ignored tracked file gets on its first
// change). Nothing here talks to the service except to load a base the
// buffer or an overlay does not hold yet, and to learn the repository's
// limit on one file's content (once per client, before the fence).
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "nolu/platform/log.hpp"
#include "nolu_ll/inner.hpp"
#include "nolu_ll/nolu_ll_internal.hpp"

namespace nolu::core {

namespace {

// What a write or truncation decides from: a copy of the entry's fields.
struct WriteTarget {
  Backing backing;
  bool read_only = false;
  INodeType kind = INodeType::File;
  std::uint64_t size = 0;  // as the entry records it
};

// Where the bytes of a write or truncation go, decided from the backing.
enum class WriteRoute : std::uint8_t {
  Buffered,             // the write-back buffer, under the current key
  BufferedUnpublished,  // the same, for a file never published (no conflict rendering to drop)
  Heap,                 // a Local node or an existing overlay
  NewOverlay,           // an ignored tracked blob without its local copy yet
};

// The kind of operation, for the texts of refused targets.
struct WriteTexts {
  const char* directory;
  const char* synthetic;
};
constexpr WriteTexts kWriteTexts{"write called on a directory inode", "write called on a non-file synthetic inode"};
constexpr WriteTexts kTruncateTexts{"truncate called on a directory inode",
                                    "truncate called on a non-file synthetic inode"};

// The route of `target`, or the internal error that refuses it. A tracked
// target (Stored, Empty) must be writable first: a read-only repository
// refuses even a directory with "repo is read-only".
Result<WriteRoute, LLError> route_write(const NoluLL& ll, Ino ino, const WriteTarget& target, const WriteTexts& texts,
                                        platform::SourceLoc loc = platform::SourceLoc::current()) {
  const Backing& backing = target.backing;
  const Backing::Kind kind = backing.kind();
  if (kind == Backing::Kind::Stored || kind == Backing::Kind::Empty) {
    NOLU_TRY_VOID(ensure_presentation_writable(ll, ino));
    if (target.read_only) return make_unexpected(LLError(DataError::ReadOnly{}));
  }
  switch (kind) {
    case Backing::Kind::Stored:
      if (backing.tree_id() != nullptr) return make_unexpected(LLError::internal(texts.directory, loc));
      return WriteRoute::Buffered;
    case Backing::Kind::Empty:
      if (target.kind != INodeType::File) return make_unexpected(LLError::internal(texts.synthetic, loc));
      return WriteRoute::BufferedUnpublished;
    case Backing::Kind::Local:
      return WriteRoute::Heap;
    case Backing::Kind::StoredWithOverlay:
      break;
  }
  if (backing.overlay() != nullptr) return WriteRoute::Heap;
  const StoredOid& stored = *backing.stored_oid();
  if (stored.as_tree() != nullptr) return make_unexpected(LLError::internal(texts.directory, loc));
  if (stored.as_conflicted() != nullptr) {
    return make_unexpected(LLError::internal("conflicted file cannot be gitignored", loc));
  }
  return WriteRoute::NewOverlay;
}

// The target of a write to `ino` as its entry holds it now: Stale for a
// detached entry, an internal error for an absent one.
Result<WriteTarget, LLError> read_write_target(InodeTable& itable, Ino ino,
                                               platform::SourceLoc loc = platform::SourceLoc::current()) {
  bool detached = false;
  std::optional<WriteTarget> target = itable.read(ino, [&](const InoEntry* e) -> std::optional<WriteTarget> {
    if (e == nullptr) return std::nullopt;
    detached = e->detached;
    return WriteTarget{e->backing, e->read_only, e->attrs.kind, e->attrs.size};
  });
  if (detached) return make_unexpected(LLError::Stale{ino});
  if (!target) return make_unexpected(LLError::missing_active_inode(loc));
  return std::move(*target);
}

// Content of `size` bytes for a buffered file that its publication could
// never send: the repository's client refuses it as too large for one
// file. Refused here, before the buffer copies it, with the error that
// publication would meet ("create_file" or "modify_file" on the file's
// path, PayloadTooLarge), so such a write changes nothing and costs no copy
// of its content. Judged by the policy the client knows (asked for before
// the fence, ask_content_limits); when it knows none (the service did not
// answer), the write goes on and its publication decides.
Result<void, LLError> refuse_unpublishable(NoluLL& ll, Ino ino, WriteRoute route, std::uint64_t size) {
  if (size == 0) return {};
  RepoLocation location = NOLU_TRY(resolve_repo_location(ll, ino));
  auto entry = layer_state(ll).data->repo_entry(location.org, location.repo);
  if (!entry) return {};
  const std::optional<vcs::GetApplyOpsPolicyResponse> policy = entry->client->known_apply_ops_policy();
  if (!policy) return {};
  Result<void, sdk::VcsError> checked = sdk::VcsClient::check_inline_content(*policy, size);
  if (checked) return {};
  const char* op = route == WriteRoute::BufferedUnpublished ? "create_file" : "modify_file";
  return make_unexpected(LLError(context_vcs(std::move(checked), op, std::move(location.path)).error()));
}

// Before a write of `ino` takes the repository's fence: when its bytes would
// go to the buffer and leave the file non-empty (`size_of` gives the size
// after the write from the size the entry records), asks the repository's
// client for its apply-ops policy (refuse_unpublishable judges by it).
// Asked here, holding nothing, a service slow to answer holds up only this
// write, not every write and lookup of the repository waiting for the
// fence or `state`, and the write waits for it at most one retry budget:
// the client keeps a failed ask, which the write's publication then meets
// instead of asking a second time. What the entry says here only decides
// whether to ask; the write under the fence reads it again.
template <class SizeOf>
platform::Task<void> ask_content_limits(NoluLL& ll, Ino ino, SizeOf size_of) {
  const std::shared_ptr<const RepoMountInfo> mount = owning_repo_mount(ll, ino);
  if (!mount) co_return;
  auto entry = layer_state(ll).data->repo_entry(mount->org, mount->repo);
  if (!entry || entry->client->known_apply_ops_policy()) co_return;
  const Result<WriteTarget, LLError> target = read_write_target(layer_state(ll).inodes.itable, ino);
  if (!target) co_return;
  const Result<WriteRoute, LLError> route = route_write(ll, ino, *target, kWriteTexts);
  if (!route || (*route != WriteRoute::Buffered && *route != WriteRoute::BufferedUnpublished)) co_return;
  if (size_of(target->size) == 0) co_return;
  (void)co_await entry->client->apply_ops_policy();
}

// Records a write on the entry unless it is detached (false then, and
// nothing changes): the modification time, the size size_of(old size),
// and the backing `*backing` holds, if any (the displaced one, which has
// no local copy, comes back in it and is released after the lock). An
// absent entry is left alone.
template <class SizeOf>
bool record_write(InodeTable& itable, Ino ino, WallTime now, SizeOf size_of,
                  std::optional<Backing>* backing = nullptr) {
  bool live = true;
  itable.modify(ino, [&](InoEntry& e) {
    if (e.detached) {
      live = false;
      return;
    }
    e.attrs.mtime = now;
    e.attrs.size = size_of(e.attrs.size);
    if (backing != nullptr && *backing) std::swap(e.backing, **backing);
  });
  return live;
}

// Runs `step` (the unfenced write, a callable giving its task) under the
// repository's write fence, holding the publication's `state` checked at a
// stable generation (Stale for `ino` when a transition ran since). An inode
// outside every repository is written unfenced. `step` refers to the
// caller's frame, which outlives the awaited task.
template <class Step>
platform::Task<Result<WrittenBytes, LLError>> fenced_write(NoluLL& ll, Ino ino, Step step) {
  if (!repo_of(ll, ino)) co_return co_await step();
  const RepoNames names = NOLU_CO_TRY(resolve_org_repo(ll, ino));
  // Released in the reverse order: `state`, the publication, the fence.
  const RepoWriteFenceGuard fence = co_await lock_repo_write_fence(ll, names.org, names.repo);
  std::shared_ptr<RepoPathPublication> publication = repo_path_publication(ll, names.org, names.repo);
  const std::uint64_t generation = co_await stable_repo_path_generation(publication);
  NOLU_CO_AWAIT_TRY(const platform::MutexGuard state, publication->lock_state_at(generation, ino));
  co_return co_await step();
}

}  // namespace

platform::Task<Result<std::uint32_t, LLError>> NoluLL::write(const ActiveInodeAddr& addr, std::uint64_t offset,
                                                            std::span<const std::uint8_t> data) {
  std::optional<log::Span> span;
  if (log::enabled(log::Level::Debug)) {
    span.emplace(log::Level::Debug, kLLIoTarget, "write",
                 std::vector{log::field("offset", offset), log::field("ino", addr.addr()),
                             log::field("len", static_cast<std::uint64_t>(data.size()))});
  }
  auto written = co_await write_with_wal_key(addr, offset, data);
  if (!written) {
    NOLU_DEBUG(kLLIoTarget, "write failed", log::field("error", written.error().debug_string()));
    co_return make_unexpected(std::move(written).error());
  }
  co_return written->count;
}

platform::Task<Result<WrittenBytes, LLError>> NoluLL::write_with_wal_key(const ActiveInodeAddr& addr,
                                                                        std::uint64_t offset,
                                                                        std::span<const std::uint8_t> data,
                                                                        WalOwner owner) {
  const std::uint64_t end = offset <= std::numeric_limits<std::uint64_t>::max() - data.size() ? offset + data.size() : 0;
  auto size_after = [end](std::uint64_t size) { return std::max(size, end); };
  co_await ask_content_limits(*this, addr.addr(), size_after);
  co_return co_await fenced_write(*this, addr.addr(),
                                  [&] { return write_unfenced(*this, addr, offset, data, owner); });
}

platform::Task<Result<WrittenBytes, LLError>> write_unfenced(NoluLL& ll, const ActiveInodeAddr& addr,
                                                            std::uint64_t offset,
                                                            std::span<const std::uint8_t> data, WalOwner owner) {
  NoluLLInner& inner = layer_state(ll);
  const WallTime now = std::chrono::system_clock::now();
  const Ino ino = addr.addr();
  const WriteTarget target = NOLU_CO_TRY(read_write_target(inner.inodes.itable, ino));
  const WriteRoute route = NOLU_CO_TRY(route_write(ll, ino, target, kWriteTexts));

  if (route == WriteRoute::Buffered || route == WriteRoute::BufferedUnpublished) {
    const FileWalKey key = NOLU_CO_TRY(current_wal_key(ll, ino));
    // An end past the largest offset is the buffer's to refuse.
    if (offset <= std::numeric_limits<std::uint64_t>::max() - data.size()) {
      NOLU_CO_TRY_VOID(refuse_unpublishable(ll, ino, route, std::max(target.size, offset + data.size())));
    }
    // A refusal of these bytes for good takes them back out (an append's,
    // or a whole new content's; bytes written over others stay, marked);
    // an owned write's failure of any kind does.
    FileWal& wal = **inner.inodes.wal();
    Result<WalWrite, FileWal::Error> stored = make_unexpected(FileWal::Error::internal("wal write not made"));
    if (owner == WalOwner::Caller) {
      stored = co_await wal.write_owned(key, offset, data);
    } else {
      auto counted = co_await wal.write(key, offset, data, WalUndoable::Yes);
      if (counted) {
        stored = WalWrite{*counted, 0};
      } else {
        stored = make_unexpected(std::move(counted).error());
      }
    }
    if (!stored) co_return make_unexpected(wal_error_to_ll(std::move(stored).error()));
    if (route == WriteRoute::Buffered) inner.inodes.conflicts.remove(key);
    const std::uint64_t end = offset + data.size();  // the buffer refused an overflowing end
    if (!record_write(inner.inodes.itable, ino, now, [end](std::uint64_t old) { return std::max(old, end); })) {
      if (stored->write_seq != 0) wal.abandon_write(key, stored->write_seq);
      co_return make_unexpected(LLError::Stale{ino});
    }
    co_return WrittenBytes{stored->count, key, stored->write_seq};
  }

  // Into the heap: the node the backing holds, or a new overlay.
  ActiveEphemeralId node;
  if (route == WriteRoute::Heap) {
    node = *target.backing.heap_node();
  } else {
    NOLU_CO_AWAIT_TRY(node, materialize_shared_overlay(ll, ino, *target.backing.stored_oid()->as_blob()));
  }
  auto stored = inner.ephemeral.write_file(node, offset, data);
  if (!stored) co_return make_unexpected(LLError::from_ephemeral_heap(stored.error()));
  const std::uint64_t size = EphemeralHeap::meta(node).size;
  std::optional<Backing> with_overlay;
  if (route == WriteRoute::NewOverlay) with_overlay = Backing::stored_with_overlay(*target.backing.stored_oid(), node);
  if (!record_write(inner.inodes.itable, ino, now, [size](std::uint64_t) { return size; }, &with_overlay)) {
    co_return make_unexpected(LLError::Stale{ino});
  }
  const FileWalKey key = NOLU_CO_TRY(current_wal_key(ll, ino));
  co_return WrittenBytes{*stored, key};
}

platform::Task<Result<WrittenBytes, LLError>> NoluLL::replace(const ActiveInodeAddr& addr,
                                                             std::span<const std::uint8_t> data, WalOwner owner) {
  const std::uint64_t size = data.size();
  auto size_after = [size](std::uint64_t) { return size; };
  co_await ask_content_limits(*this, addr.addr(), size_after);
  co_return co_await fenced_write(*this, addr.addr(), [&] { return replace_unfenced(*this, addr, data, owner); });
}

Result<void, LLError> NoluLL::refusal_for_size(const ActiveInodeAddr& addr, std::uint64_t size_after) {
  const Ino ino = addr.addr();
  const WriteTarget target = NOLU_TRY(read_write_target(layer_state(*this).inodes.itable, ino));
  const WriteRoute route = NOLU_TRY(route_write(*this, ino, target, kWriteTexts));
  if (route != WriteRoute::Buffered && route != WriteRoute::BufferedUnpublished) return {};
  return refuse_unpublishable(*this, ino, route, size_after);
}

platform::Task<Result<WrittenBytes, LLError>> replace_unfenced(NoluLL& ll, const ActiveInodeAddr& addr,
                                                              std::span<const std::uint8_t> data, WalOwner owner) {
  NoluLLInner& inner = layer_state(ll);
  const WallTime now = std::chrono::system_clock::now();
  const Ino ino = addr.addr();
  const WriteTarget target = NOLU_CO_TRY(read_write_target(inner.inodes.itable, ino));
  const WriteRoute route = NOLU_CO_TRY(route_write(ll, ino, target, kWriteTexts));
  const std::uint64_t size = data.size();
  const auto count = static_cast<std::uint32_t>(std::min<std::uint64_t>(size, std::numeric_limits<std::uint32_t>::max()));

  if (route == WriteRoute::Buffered || route == WriteRoute::BufferedUnpublished) {
    const FileWalKey key = NOLU_CO_TRY(current_wal_key(ll, ino));
    NOLU_CO_TRY_VOID(refuse_unpublishable(ll, ino, route, size));
    // A refusal of these bytes for good brings the old content back (without
    // an entry, the stored one, of the size the entry records); an owned
    // write's failure of any kind does.
    FileWal& wal = **inner.inodes.wal();
    std::uint64_t write_seq = 0;
    if (owner == WalOwner::Caller) {
      auto stored = co_await wal.replace_owned(key, data, target.size);
      if (!stored) co_return make_unexpected(wal_error_to_ll(std::move(stored).error()));
      write_seq = *stored;
    } else {
      auto stored = co_await wal.replace(key, data, WalUndoable::Yes, target.size);
      if (!stored) co_return make_unexpected(wal_error_to_ll(std::move(stored).error()));
    }
    if (route == WriteRoute::Buffered) inner.inodes.conflicts.remove(key);
    if (!record_write(inner.inodes.itable, ino, now, [size](std::uint64_t) { return size; })) {
      if (write_seq != 0) wal.abandon_write(key, write_seq);
      co_return make_unexpected(LLError::Stale{ino});
    }
    co_return WrittenBytes{count, key, write_seq};
  }

  // Into the heap. An ignored tracked file's first change copies its blob
  // into a new overlay first (the overlay is what its path shares).
  ActiveEphemeralId node;
  if (route == WriteRoute::Heap) {
    node = *target.backing.heap_node();
  } else {
    NOLU_CO_AWAIT_TRY(node, materialize_shared_overlay(ll, ino, *target.backing.stored_oid()->as_blob()));
  }
  auto stored = inner.ephemeral.replace_file(node, data);
  if (!stored) co_return make_unexpected(LLError::from_ephemeral_heap(stored.error()));
  std::optional<Backing> with_overlay;
  if (route == WriteRoute::NewOverlay) with_overlay = Backing::stored_with_overlay(*target.backing.stored_oid(), node);
  if (!record_write(inner.inodes.itable, ino, now, [size](std::uint64_t) { return size; }, &with_overlay)) {
    co_return make_unexpected(LLError::Stale{ino});
  }
  const FileWalKey key = NOLU_CO_TRY(current_wal_key(ll, ino));
  co_return WrittenBytes{count, key};
}

platform::Task<Result<void, LLError>> truncate_unfenced(NoluLL& ll, const ActiveInodeAddr& addr, std::uint64_t size) {
  NoluLLInner& inner = layer_state(ll);
  const WallTime now = std::chrono::system_clock::now();
  const Ino ino = addr.addr();
  std::optional<WriteTarget> target =
      inner.inodes.itable.read(ino, [](const InoEntry* e) -> std::optional<WriteTarget> {
        if (e == nullptr) return std::nullopt;
        return WriteTarget{e->backing, e->read_only, e->attrs.kind};
      });
  if (!target) co_return make_unexpected(LLError::missing_active_inode());
  const WriteRoute route = NOLU_CO_TRY(route_write(ll, ino, *target, kTruncateTexts));

  std::optional<Backing> with_overlay;
  if (route == WriteRoute::Buffered || route == WriteRoute::BufferedUnpublished) {
    const FileWalKey key = NOLU_CO_TRY(current_wal_key(ll, ino));
    auto cut = co_await (*inner.inodes.wal())->truncate(key, size);
    if (!cut) co_return make_unexpected(wal_error_to_ll(std::move(cut).error()));
    if (route == WriteRoute::Buffered) inner.inodes.conflicts.remove(key);
  } else {
    ActiveEphemeralId node;
    if (route == WriteRoute::Heap) {
      node = *target->backing.heap_node();
    } else {
      NOLU_CO_AWAIT_TRY(node, materialize_shared_overlay(ll, ino, *target->backing.stored_oid()->as_blob()));
    }
    auto cut = inner.ephemeral.truncate_file(node, size);
    if (!cut) co_return make_unexpected(LLError::from_ephemeral_heap(cut.error()));
    if (route == WriteRoute::NewOverlay) with_overlay = Backing::stored_with_overlay(*target->backing.stored_oid(), node);
  }
  // Exactly the size asked for, detached or not.
  inner.inodes.itable.modify(ino, [&](InoEntry& e) {
    e.attrs.mtime = now;
    e.attrs.size = size;
    if (with_overlay) std::swap(e.backing, *with_overlay);
  });
  co_return Result<void, LLError>{};
}

}  // namespace nolu::core
