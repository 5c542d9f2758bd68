// Conflicted files (rendering, recording, upgrade) and overlays of ignored
// tracked files (materialised at the path, installed through a handle).
#include "nolu_ll/overlay.hpp"

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "conflict/conflict.hpp"
#include "nolu/platform/join_set.hpp"
#include "nolu/platform/log.hpp"
#include "nolu_ll/inner.hpp"
#include "nolu_ll/nolu_ll_internal.hpp"

namespace nolu::core {

namespace {

// One fetched term: its index in the term list (adds, then removes) and
// its blob's content.
struct OverlayTermContent {
  std::size_t index = 0;
  vcs::Bytes content;
};

// The entry still stands for the presentation `key` names.
bool overlay_entry_is_key(const InoEntry* e, const FileWalKey& key) noexcept {
  return e != nullptr && !e->detached && e->incarnation_id == key.incarnation;
}

// ... and presents its stored blob, so it may become a conflict.
bool overlay_entry_upgradable(const InoEntry* e, const FileWalKey& key) noexcept {
  return overlay_entry_is_key(e, key) && e->backing.kind() == Backing::Kind::Stored &&
         e->backing.stored_oid()->as_blob() != nullptr;
}

bool overlay_wal_holds(const InodeStore& inodes, const FileWalKey& key) {
  const std::shared_ptr<FileWal>* wal = inodes.wal();
  return wal != nullptr && (*wal)->contains(key);
}

}  // namespace

namespace overlay {

platform::Task<Result<platform::SharedBytes, LLError>> fetch_materialized_conflict(NoluData& data, InodeStore& inodes,
                                                                                 PathPublications& publications,
                                                                                 FileWalKey key,
                                                                                 PathConflictOids terms) {
  const std::size_t adds = terms.adds.size();
  if (adds == 0 || adds != terms.removes.size() + 1) {
    co_return make_unexpected(LLError::internal(conflict::ConflictCountError{adds, terms.removes.size()}.message()));
  }
  // A hit neither locks nor checks currency: recording the size is the
  // entry update's own check.
  if (std::optional<platform::SharedBytes> cached = co_await inodes.conflicts.get(key)) {
    NOLU_CO_TRY_VOID(update_conflict_inode_metadata(inodes, key, terms, cached->size()));
    co_return std::move(*cached);
  }
  const RepoLocationWithRoot location = NOLU_CO_TRY(inodes.repo_location_with_root(key.addr));
  // Each fetch holds the data layer, so a fetch still winding down after
  // its set was dropped never outlives it.
  const std::shared_ptr<NoluData> shared_data = data.shared_from_this();

  // Every term is asked for before any answer is awaited; results are
  // placed by index, so the rendering does not depend on arrival order.
  // Returning early drops the set, which cancels the fetches still running.
  using Fetched = Result<OverlayTermContent, DataError>;
  platform::JoinSet<Fetched> fetches;
  std::size_t index = 0;
  for (const std::span<const vcs::BlobOid> ids : {std::span<const vcs::BlobOid>(terms.adds.data(), adds),
                                                  std::span<const vcs::BlobOid>(terms.removes.data(),
                                                                                terms.removes.size())}) {
    for (const vcs::BlobOid& id : ids) {
      fetches.spawn([data = shared_data, org = location.org, repo = location.repo, index, id]() -> platform::Task<Fetched> {
        auto blob = co_await data->read_blob(org, repo, id, 0, 0);
        if (!blob) co_return make_unexpected(std::move(blob).error());
        co_return OverlayTermContent{index, std::move(*blob)};
      });
      ++index;
    }
  }
  std::vector<vcs::Bytes> contents(index);
  while (auto next = co_await fetches.join_next()) {
    if (!*next) co_return make_unexpected(LLError(DataError::system(next->error().to_string())));
    if (!**next) co_return make_unexpected(LLError(std::move(**next).error()));
    contents[(**next)->index] = std::move((**next)->content);
  }

  // Rendered here, on the polling thread: it is pure and bounded by the
  // terms' size.
  const std::span<const vcs::Bytes> all(contents);
  auto rendered = conflict::materialize_conflict(all.first(adds), all.subspan(adds));
  if (!rendered) co_return make_unexpected(LLError::internal(rendered.error().message()));
  platform::SharedBytes rendering = platform::SharedBytes::adopt(std::move(*rendered));
  NOLU_CO_AWAIT_TRY_VOID(publish_materialized_conflict(inodes, publications, key, std::move(terms), rendering));
  co_return rendering;
}

Result<void, LLError> update_conflict_inode_metadata(InodeStore& inodes, const FileWalKey& key,
                                                     const PathConflictOids& terms, std::uint64_t size) {
  // Buffered content defines the file, and its size.
  if (overlay_wal_holds(inodes, key)) return {};
  Backing replaced = Backing::stored(StoredOid::conflicted(terms.adds, terms.removes));
  bool recorded = false;
  inodes.itable.modify(key.addr, [&](InoEntry& e) {
    if (!overlay_entry_is_key(&e, key)) return;
    // The former backing (it may hold a heap node) is released after the lock.
    std::swap(e.backing, replaced);
    e.attrs.size = size;
    recorded = true;
  });
  if (!recorded) return make_unexpected(LLError::Stale{key.addr});
  return {};
}

platform::Task<Result<void, LLError>> publish_materialized_conflict(InodeStore& inodes,
                                                                   PathPublications& publications, FileWalKey key,
                                                                   PathConflictOids terms,
                                                                   platform::SharedBytes rendering) {
  std::shared_ptr<PathIncarnation> incarnation =
      inodes.incarnation_of(key.addr, [&](const InoEntry& e) { return overlay_entry_is_key(&e, key); });
  if (!incarnation) co_return Result<void, LLError>{};
  const platform::MutexGuard held = co_await incarnation->lock.lock();
  // A presentation that moved on (or is moving) keeps neither size nor cache.
  if (!inodes.ensure_wal_key_current(key, publications)) co_return Result<void, LLError>{};
  NOLU_CO_TRY_VOID(update_conflict_inode_metadata(inodes, key, terms, rendering.size()));
  inodes.conflicts.insert(key, std::move(rendering));
  co_return Result<void, LLError>{};
}

platform::Task<Result<void, LLError>> upgrade_conflict_backing(NoluData& data, InodeStore& inodes,
                                                              PathPublications& publications, Ino ino) {
  std::optional<FileWalKey> current = inodes.itable.read(ino, [&](const InoEntry* e) -> std::optional<FileWalKey> {
    if (e == nullptr) return std::nullopt;
    return e->key_for(ino);
  });
  if (!current) co_return make_unexpected(LLError::missing_active_inode());
  const FileWalKey key = *current;
  // Buffered edits keep the plain view.
  if (overlay_wal_holds(inodes, key)) co_return Result<void, LLError>{};
  const bool upgradable = inodes.itable.read(ino, [&](const InoEntry* e) { return overlay_entry_upgradable(e, key); });
  if (!upgradable) co_return Result<void, LLError>{};
  const RepoLocationWithRoot location = NOLU_CO_TRY(inodes.repo_location_with_root(ino));
  std::optional<PathConflictOids> terms = data.get_conflict_oids(location.org, location.repo, location.path);
  if (!terms) co_return Result<void, LLError>{};
  // Only a file that does become a conflict needs its presentation's record.
  std::shared_ptr<PathIncarnation> incarnation =
      inodes.incarnation_of(ino, [&](const InoEntry& e) { return overlay_entry_upgradable(&e, key); });
  if (!incarnation) co_return Result<void, LLError>{};

  const platform::MutexGuard held = co_await incarnation->lock.lock();
  NOLU_CO_TRY_VOID(inodes.ensure_wal_key_current(key, publications));
  // Tested again under the shard lock: a reset, a detach or a flush may
  // have come between the first read and the lock.
  Backing replaced = Backing::stored(StoredOid::conflicted(std::move(terms->adds), std::move(terms->removes)));
  bool switched = false;
  inodes.itable.modify(ino, [&](InoEntry& e) {
    if (!overlay_entry_upgradable(&e, key)) return;
    std::swap(e.backing, replaced);
    switched = true;
  });
  // The next read renders the conflict anew.
  if (switched) inodes.conflicts.remove(key);
  co_return Result<void, LLError>{};
}

}  // namespace overlay

// ---- overlays of ignored tracked files ---------------------------------------------

platform::Task<Result<ActiveEphemeralId, LLError>> materialize_shared_overlay(NoluLL& ll, Ino ino,
                                                                                    vcs::BlobOid base) {
  NoluLLInner& inner = layer_state(ll);
  if (std::optional<ActiveEphemeralId> adopted = co_await adopt_shared_overlay(ll, ino); adopted && *adopted) {
    co_return std::move(*adopted);
  }
  const RepoLocation location = NOLU_CO_TRY(resolve_repo_location(ll, ino));
  NOLU_CO_AWAIT_TRY(vcs::Bytes content, inner.data->read_blob(location.org, location.repo, base, 0, 0));
  const std::uint16_t perm = inner.inodes.itable.read(
      ino, [](const InoEntry* e) { return e != nullptr ? e->attrs.perm : static_cast<std::uint16_t>(0644); });
  auto created = inner.ephemeral.create_file(content, perm);
  if (!created) co_return make_unexpected(LLError::from_ephemeral_heap(created.error()));
  ActiveEphemeralId node = std::move(*created);

  const auto [parent_path, name] = parent_path_and_name(location.path);
  auto dir = ensure_ephemeral_parent_dir(ll, location.org, location.repo, parent_path);
  if (!dir) {
    NOLU_ERROR(overlay::kLogTarget, "failed to link overlay into the ephemeral heap",
               log::field("e", dir.error().debug_string()));
    co_return node;
  }
  // A concurrent materialisation of the path may have linked its node
  // first: that one is the result, and ours is dropped.
  auto linked = EphemeralHeap::add_child_if_absent(*dir, name, node);
  if (!linked) {
    NOLU_ERROR(overlay::kLogTarget, "failed to link overlay into the ephemeral heap",
               log::field("e", linked.error().debug_string()));
    co_return node;
  }
  co_return std::move(*linked);
}

Result<void, LLError> install_ephemeral_overlay(NoluLL& ll, const ActiveFileHandle& handle,
                                                std::optional<OverlayContents> contents) {
  NoluLLInner& inner = layer_state(ll);
  if (!contents) return {};
  auto created = inner.ephemeral.create_file(contents->content, contents->perm);
  if (!created) return make_unexpected(LLError::from_ephemeral_heap(created.error()));
  ActiveEphemeralId node = std::move(*created);  // released after the lock when not installed

  const Ino ino = handle.addr().addr();
  const std::shared_ptr<PathIncarnation>& incarnation = handle.incarnation();
  bool current = false;
  inner.inodes.itable.modify(ino, [&](InoEntry& e) {
    if (incarnation->detached.load(std::memory_order_acquire) || e.detached || e.incarnation != incarnation) return;
    if (e.backing.kind() != Backing::Kind::StoredWithOverlay) return;
    const vcs::BlobOid* blob = e.backing.stored_oid()->as_blob();
    if (blob == nullptr || *blob != contents->base) return;
    current = true;
    if (e.backing.overlay() != nullptr) return;  // the first overlay stays
    e.backing = Backing::stored_with_overlay(*e.backing.stored_oid(), std::move(node));
  });
  if (!current) return make_unexpected(LLError::Stale{ino});
  return {};
}

}  // namespace nolu::core
