// A file's stored content: the blob id its backing holds (stored_oid) and its
// whole base content (read_full_blob), which the write-back buffer's
// backend loads before the buffer first holds the file.
#include <cstdint>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include "nolu/platform/log.hpp"
#include "nolu_ll/inner.hpp"
#include "nolu_ll/nolu_ll_internal.hpp"

namespace nolu::core {

namespace {

vcs::Bytes io_copy_of(const platform::SharedBytes& bytes) {
  const std::span<const std::uint8_t> view = bytes.span();
  return vcs::Bytes(view.begin(), view.end());
}

}  // namespace

Result<vcs::BlobOid, LLError> InodeStore::stored_oid(Ino ino) const {
  // The id is returned by value, because pointers into the entry hold only while the callback
  // runs.
  std::optional<vcs::BlobOid> oid = itable.read(ino, [](const InoEntry* e) -> std::optional<vcs::BlobOid> {
    if (e == nullptr || e->backing.kind() != Backing::Kind::Stored) return std::nullopt;
    const StoredOid& stored = *e->backing.stored_oid();
    if (const vcs::BlobOid* blob = stored.as_blob()) return *blob;
    // A conflict has no single stored base.
    if (stored.as_conflicted() != nullptr) return vcs::BlobOid{};
    // A tree id ends here, so a directory gets the same error as a number without an entry.
    return std::nullopt;
  });
  if (!oid) return make_unexpected(LLError::internal("stored_oid called on non-blob inode"));
  return *oid;
}

Result<vcs::BlobOid, LLError> stored_oid(const NoluLL& ll, Ino ino) { return layer_state(ll).inodes.stored_oid(ino); }

platform::Task<Result<std::optional<vcs::Bytes>, LLError>> read_full_blob(NoluLL& ll, Ino ino) {
  NoluLLInner& inner = layer_state(ll);
  using Content = std::optional<vcs::Bytes>;
  std::optional<log::Span> span;
  if (log::enabled(log::Level::Debug)) {
    span.emplace(log::Level::Debug, kLLIoTarget, "NoluLL::read_full_blob", std::vector{log::field("addr", ino)});
  }
  // Awaited before the backing is read, so that the copy taken below reflects any change this step
  // makes to it.
  NOLU_CO_AWAIT_TRY_VOID(upgrade_conflict_backing(ll, ino));
  // A copy, since the steps below suspend and no shard lock may be held across that. The answer
  // follows the backing as it stood here, even if the entry changes meanwhile.
  std::optional<Backing> read = inner.inodes.itable.read(
      ino, [](const InoEntry* e) { return e != nullptr ? std::optional(e->backing) : std::nullopt; });
  if (!read) co_return make_unexpected(LLError::missing_active_inode());
  const Backing backing = std::move(*read);

  // Tested before the kind, so a local copy wins over the stored id beneath it.
  if (const ActiveEphemeralId* node = backing.heap_node()) {
    std::optional<platform::SharedBytes> file = EphemeralHeap::read_file(*node);
    if (!file) co_return Content{};
    co_return Content(io_copy_of(*file));
  }
  // Nothing is published for this inode yet: its bytes can only be in the write-back buffer or,
  // for a link, in its kept target, asked in that order.
  if (backing.kind() == Backing::Kind::Empty) {
    const FileWalKey key = NOLU_CO_TRY(current_wal_key(ll, ino));
    // Offset 0 with the largest 32-bit length, 4294967295, asks for everything the buffer holds.
    if (std::optional<platform::SharedBytes> buffered =
            (*inner.inodes.wal())->read(key, 0, std::numeric_limits<std::uint32_t>::max())) {
      co_return Content(io_copy_of(*buffered));
    }
    if (std::optional<platform::SharedBytes> target = inner.inodes.symlink_targets.get(ino)) {
      co_return Content(io_copy_of(*target));
    }
    // No content at all, which the caller can tell from a file of zero bytes: that one comes back
    // as an engaged, empty vector.
    co_return Content{};
  }
  if (backing.kind() == Backing::Kind::Local) co_return Content{};  // a Local backing always has its node

  // Stored, or StoredWithOverlay without its local copy.
  const StoredOid& stored = *backing.stored_oid();
  // Also serves an overlay without its local copy: such a file reads as its stored blob.
  if (const vcs::BlobOid* blob = stored.as_blob()) {
    const RepoNames names = NOLU_CO_TRY(resolve_org_repo(ll, ino));
    NOLU_CO_AWAIT_TRY(vcs::Bytes content, inner.data->read_blob(names.org, names.repo, *blob, 0, 0));
    co_return Content(std::move(content));
  }
  if (stored.as_tree() != nullptr) co_return make_unexpected(LLError::internal("read_full_blob called on a directory inode"));
  // Reached only with an id that is neither blob nor tree, since both returned above.
  if (backing.kind() == Backing::Kind::StoredWithOverlay) {
    co_return make_unexpected(LLError::internal("conflicted file cannot be gitignored"));
  }
  // The dereference relies on the blob and tree cases having returned already.
  const StoredOid::Conflicted& conflict = *stored.as_conflicted();
  // The rendering is fetched for one presentation of the file, so failing to get a current key
  // ends the read with that error.
  const FileWalKey key = NOLU_CO_TRY(current_wal_key(ll, ino));
  NOLU_CO_AWAIT_TRY(platform::SharedBytes rendering,
                    fetch_materialized_conflict(ll, key, PathConflictOids{conflict.adds, conflict.removes}));
  co_return Content(io_copy_of(rendering));
}

}  // namespace nolu::core
