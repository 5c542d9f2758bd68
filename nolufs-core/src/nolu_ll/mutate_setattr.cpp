// Attribute changes: a size goes through the write-back buffer or the heap
// and reaches the service only when the file is flushed; permission bits
// of a tracked, published file become one set-mode operation on the
// repository's change at once. Truncation through an open handle first
// fetches the content the cut applies to (with only the write fence held),
// then installs and cuts it under `state` and the handle's incarnation lock,
// so no service call or blob fetch runs under those two.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "nolu/platform/log.hpp"
#include "nolu_data/nolu_data.hpp"
#include "nolu_data/write_handle/write_handle.hpp"
#include "nolu_ll/inner.hpp"
#include "nolu_ll/mutate_frame.hpp"
#include "nolu_ll/nolu_ll_internal.hpp"

namespace nolu::core {

namespace {

// The bits a regular file gets for a requested mode: whether any execute
// bit is asked is all that counts.
constexpr std::uint16_t setattr_file_perm(std::uint32_t mode) noexcept { return (mode & 0111) != 0 ? 0755 : 0644; }

// Content the buffer holds (tracked), as opposed to the heap.
bool setattr_buffer_backed(const Backing& backing) noexcept {
  return backing.kind() == Backing::Kind::Stored || backing.kind() == Backing::Kind::Empty;
}

template <class T>
std::string setattr_optional_debug(const std::optional<T>& value) {
  return value ? fmt::format("Some({})", *value) : std::string("None");
}

}  // namespace

platform::Task<Result<INode, LLError>> NoluLL::setattr(const ActiveInodeAddr& addr, AttrChange change) {
  auto fields = [&change, ino = addr.addr()] {
    return std::vector{log::field("size", setattr_optional_debug(change.size)),
                       log::field("mode", setattr_optional_debug(change.mode)), log::field("ino", ino)};
  };
  co_return co_await traced_mutation<INode>("setattr", fields, setattr_inner(*this, addr, change, std::nullopt));
}

platform::Task<Result<INode, LLError>> setattr_inner(NoluLL& ll, const ActiveInodeAddr& addr, AttrChange change,
                                                    std::optional<std::uint64_t> expected_incarnation) {
  NoluLLInner& inner = layer_state(ll);
  const Ino ino = addr.addr();
  InodeTable& itable = inner.inodes.itable;
  if (!is_repo_interior(ll, ino)) co_return make_unexpected(LLError::NotRepoInterior{ino});

  // Writability follows where the content lives: the buffer's (tracked,
  // or an entry gone meanwhile) is checked, the heap's is not.
  const bool tracked = itable.read(ino, [](const InoEntry* e) { return e == nullptr || setattr_buffer_backed(e->backing); });
  if (tracked) NOLU_CO_TRY_VOID(ensure_presentation_writable(ll, ino));
  auto stale = [&] {
    return itable.read(ino, [&](const InoEntry* e) {
      return e == nullptr || e->detached || (expected_incarnation && e->incarnation_id != *expected_incarnation);
    });
  };
  if (stale()) co_return make_unexpected(LLError::Stale{ino});
  NOLU_CO_AWAIT_TRY_VOID(ll.getattr(addr));

  // The frame (fence, publication, change write lock, `state`) is released
  // after the incarnation and its lock, which are declared after it.
  MutationFrame frame(ll);
  const bool changes_content = change.size.has_value() || change.mode.has_value();
  if (changes_content) {
    RepoNames names = NOLU_CO_TRY(resolve_org_repo(ll, ino));
    co_await frame.enter_repo(std::move(names.org), std::move(names.repo), ino);
  }
  std::shared_ptr<PathIncarnation> incarnation;
  std::optional<platform::MutexGuard> incarnation_held;
  if (expected_incarnation) {
    incarnation = inner.inodes.incarnation_of(
        ino, [&](const InoEntry& e) { return !e.detached && e.incarnation_id == *expected_incarnation; });
    if (!incarnation) co_return make_unexpected(LLError::Stale{ino});
  }
  // A mode on tracked content may become a service operation: the change
  // write lock comes before `state` (and makes the change when there is none).
  if (change.mode && itable.read(ino, [](const InoEntry* e) { return e == nullptr || setattr_buffer_backed(e->backing); })) {
    NOLU_CO_AWAIT_TRY_VOID(frame.take_writer());
  }
  if (changes_content) NOLU_CO_AWAIT_TRY_VOID(frame.lock_refusing());
  if (incarnation) incarnation_held.emplace(co_await incarnation->lock.lock());
  if (stale()) co_return make_unexpected(LLError::Stale{ino});

  if (change.size) NOLU_CO_AWAIT_TRY_VOID(truncate_unfenced(ll, addr, *change.size));

  std::optional<INode> attrs = itable.read(ino, [](const InoEntry* e) { return e != nullptr ? std::optional(e->attrs) : std::nullopt; });
  if (!attrs) co_return make_unexpected(LLError::Stale{ino});
  if (!change.mode) co_return *attrs;

  const std::optional<Backing> backing =
      itable.read(ino, [](const InoEntry* e) { return e != nullptr ? std::optional(e->backing) : std::nullopt; });
  std::uint16_t perm = attrs->perm;
  if (attrs->kind == INodeType::Symlink) perm = 0777;
  const std::uint16_t file_perm = setattr_file_perm(*change.mode);
  if (attrs->kind == INodeType::File && file_perm != attrs->perm) {
    perm = file_perm;
    const Backing::Kind kind = backing ? backing->kind() : Backing::Kind::Stored;
    const ActiveEphemeralId* heap_node = backing ? backing->heap_node() : nullptr;
    const vcs::BlobOid* overlay_base = kind == Backing::Kind::StoredWithOverlay && heap_node == nullptr
                                           ? backing->stored_oid()->as_blob()
                                           : nullptr;
    if (heap_node != nullptr) {
      EphemeralHeap::set_permissions(*heap_node, perm);
    } else if (overlay_base != nullptr) {
      // An ignored file's first local change: its copy carries the bits.
      NOLU_CO_AWAIT_TRY(ActiveEphemeralId node, materialize_shared_overlay(ll, ino, *overlay_base));
      EphemeralHeap::set_permissions(node, perm);
      Backing with_overlay = Backing::stored_with_overlay(*backing->stored_oid(), std::move(node));
      itable.modify(ino, [&](InoEntry& e) { std::swap(e.backing, with_overlay); });
    } else if (kind == Backing::Kind::Empty) {
      // Never published: its create-file will carry the bits.
    } else {
      const bool executable = (*change.mode & 0111) != 0;
      // The backing turned tracked after the writer was decided on.
      if (frame.writer() == nullptr) co_return make_unexpected(LLError::Stale{ino});
      const RepoLocation location = NOLU_CO_TRY(resolve_repo_location(ll, ino));
      if (location.org != frame.org() || location.repo != frame.repo()) co_return make_unexpected(LLError::Stale{ino});
      if (expected_incarnation) {
        NOLU_CO_TRY_VOID(ensure_wal_key_current(ll, FileWalKey{ino, *expected_incarnation, incarnation->repo_id()}));
      }
      // Nothing presented changed yet unless a size was cut above: then
      // `state` is kept, else lent to lookups across the call.
      std::optional<StateLoan> loan;
      if (!change.size) loan.emplace(frame.lend_state());
      auto update = co_await frame.writer()->set_mode(location.path, executable);
      if (loan) co_await frame.reclaim_state(std::move(*loan));
      if (!update && !is_snapshot_error(update.error())) {
        // Recovery may reset the presentation: nothing but the fence is held.
        incarnation_held.reset();
        co_return make_unexpected(co_await frame.recover(std::move(update).error()));
      }
      // The service holds the new mode from here on, whatever fails.
      Result<std::optional<vcs::BlobOid>, LLError> recorded = make_unexpected(LLError::Stale{ino});
      if (update) {
        struct Place {
          std::optional<Ino> parent;
          std::string name;
        };
        const std::optional<Place> place = itable.read(ino, [](const InoEntry* e) -> std::optional<Place> {
          if (e == nullptr) return std::nullopt;
          return Place{e->attrs.parent, e->name.str()};
        });
        if (!place) co_return make_unexpected(LLError::missing_active_inode());
        if (!place->parent) co_return make_unexpected(LLError::internal("setattr: file has parent=None"));
        recorded = co_await update_path_oids_fenced(ll, *place->parent, *update, place->name);
      }
      if (!recorded) {
        // Presented once a commit holding it is: the file then carries the
        // mode from its new tree.
        attrs->perm = perm;
        incarnation_held.reset();
        std::optional<SnapshotTreeUpdate> made;
        if (update) made = std::move(*update);
        co_await frame.settle_landed(std::move(made));
        co_return *attrs;
      }
      frame.landed(*update);
      if (const std::optional<vcs::BlobOid>& blob = *recorded) {
        bool current = false;
        itable.modify(ino, [&](InoEntry& e) {
          if (e.detached || (expected_incarnation && e.incarnation_id != *expected_incarnation)) return;
          e.backing = Backing::stored(StoredOid::blob(*blob));
          current = true;
        });
        if (!current) co_return make_unexpected(LLError::Stale{ino});
      }
    }
  }

  // Rewritten for every kind, also with the bits it had.
  bool updated = false;
  itable.modify(ino, [&](InoEntry& e) {
    if (e.detached || (expected_incarnation && e.incarnation_id != *expected_incarnation)) return;
    e.attrs.perm = perm;
    updated = true;
  });
  if (!updated) co_return make_unexpected(LLError::Stale{ino});
  attrs->perm = perm;
  incarnation_held.reset();
  frame.release();
  co_return *attrs;
}

platform::Task<Result<INode, LLError>> setattr_file_handle(NoluLL& ll, const ActiveFileHandle& handle,
                                                           AttrChange change) {
  NoluLLInner& inner = layer_state(ll);
  NOLU_CO_TRY_VOID(ensure_file_handle_current(ll, handle));
  const Ino ino = handle.addr().addr();
  if (change.size) {
    const std::uint64_t size = *change.size;
    // Released after the incarnation lock, which is taken after it.
    MutationFrame frame(ll);
    const bool in_repo = repo_of(ll, ino).has_value();
    if (in_repo) {
      RepoNames names = NOLU_CO_TRY(resolve_org_repo(ll, ino));
      co_await frame.enter_repo(std::move(names.org), std::move(names.repo), ino);
    }
    struct Copied {
      Backing backing;
      std::uint16_t perm = 0;
    };
    std::optional<Copied> copied = inner.inodes.itable.read(ino, [&](const InoEntry* e) -> std::optional<Copied> {
      if (e == nullptr || !file_handle_matches_entry(handle, *e)) return std::nullopt;
      return Copied{e->backing, e->attrs.perm};
    });
    if (!copied) co_return make_unexpected(LLError::Stale{ino});

    // The content the cut applies to, fetched before the locks below.
    const FileWalKey key = handle.incarnation()->key_for(ino);
    FileWal& wal = **inner.inodes.wal();
    std::optional<WalPrepared<vcs::BlobOid>> prepared_base;
    if (setattr_buffer_backed(copied->backing)) {
      auto prepared = co_await wal.prepare_truncate(key, size);
      if (!prepared) co_return make_unexpected(wal_error_to_ll(std::move(prepared).error()));
      prepared_base = std::move(*prepared);
    }
    NOLU_CO_AWAIT_TRY(std::optional<OverlayContents> prepared_overlay,
                      prepare_ephemeral_overlay(ll, handle, copied->backing, copied->perm));

    if (in_repo) NOLU_CO_AWAIT_TRY_VOID(frame.lock_refusing());
    platform::MutexGuard incarnation_held = co_await handle.incarnation()->lock.lock();
    NOLU_CO_TRY_VOID(ensure_file_handle_current(ll, handle));
    if (prepared_base) {
      if (auto installed = wal.install_prepared(key, std::move(*prepared_base)); !installed) {
        co_return make_unexpected(wal_error_to_ll(std::move(installed).error()));
      }
    }
    NOLU_CO_TRY_VOID(install_ephemeral_overlay(ll, handle, std::move(prepared_overlay)));
    NOLU_CO_AWAIT_TRY_VOID(truncate_unfenced(ll, handle.addr(), size));
    incarnation_held.unlock();
    frame.release();
  }
  if (change.mode) {
    change.size.reset();
    co_return co_await setattr_inner(ll, handle.addr(), change, handle.incarnation()->id());
  }
  co_return co_await getattr_file_handle(ll, handle);
}

platform::Task<Result<std::optional<OverlayContents>, LLError>> prepare_ephemeral_overlay(
    NoluLL& ll, const ActiveFileHandle& handle, Backing backing, std::uint16_t perm) {
  using Prepared = std::optional<OverlayContents>;
  if (backing.kind() != Backing::Kind::StoredWithOverlay || backing.overlay() != nullptr) co_return Prepared{};
  const vcs::BlobOid* base = backing.stored_oid()->as_blob();
  if (base == nullptr) co_return Prepared{};
  const RepoNames names = NOLU_CO_TRY(resolve_org_repo(ll, handle.addr().addr()));
  NOLU_CO_AWAIT_TRY(vcs::Bytes content, layer_state(ll).data->read_blob(names.org, names.repo, *base, 0, 0));
  NOLU_CO_TRY_VOID(ensure_file_handle_current(ll, handle));
  co_return Prepared{OverlayContents{std::move(content), *base, perm}};
}

}  // namespace nolu::core
