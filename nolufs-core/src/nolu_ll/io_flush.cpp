// Flushing: a dirty write-back entry published as one create-file or
// modify-file on the repository's current change (snapshotted by the same
// WriteGuard call), then recorded on the inode: its backing becomes the
// blob id of the bytes sent, a created file's placeholder goes, and the
// tree ids along its path follow the snapshot.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "nolu/platform/log.hpp"
#include "nolu_data/write_handle/write_handle.hpp"
#include "nolu_ll/inner.hpp"
#include "nolu_ll/nolu_ll_internal.hpp"
#include "nolu_ll/realtime.hpp"
#include "nolu_ll/repo_services.hpp"

namespace nolu::core {

namespace {

// A file never published (`create_executable` set) is created, with mode
// 100755 when executable; any other is modified.
platform::Task<Result<SnapshotTreeUpdate, DataError>> send_file(WriteGuard& writer, std::string path, vcs::Bytes bytes,
                                                                std::optional<bool> create_executable,
                                                                PublishAttempts attempts) {
  if (create_executable) {
    co_return co_await writer.create_file(std::move(path), std::move(bytes), *create_executable, attempts);
  }
  co_return co_await writer.modify_file(std::move(path), std::move(bytes), attempts);
}

// After our own write of the file `name` in a directory whose tree went
// from `old_tree` to `new_tree`: the new tree's listing is the old one with
// the file's entry set (a created file's mode is the one whose tree id
// matches). Cached only when the old one is and its Git id is the new
// tree's, so that the next lookup in the directory needs no listing.
platform::Task<void> cache_written_listing(const NoluData& data, vcs::TreeOid old_tree, vcs::TreeOid new_tree,
                                           std::string name, vcs::BlobOid blob, std::uint64_t size) {
  std::optional<TreeList> old = co_await data.cached_tree(ObjectKey(old_tree.value.begin(), old_tree.value.end()));
  if (!old) co_return;
  std::vector<TreeEntry> entries = (*old)->to_vector();
  const auto it = std::find_if(entries.begin(), entries.end(), [&](const TreeEntry& e) { return e.name == name; });
  if (it != entries.end()) {
    if (it->entry_type != INodeType::File || it->oid.as_blob() == nullptr) co_return;
    it->oid = StoredOid::blob(blob);
    it->size = size;
    (void)data.cache_tree_if_its_own(new_tree, std::move(entries));
    co_return;
  }
  entries.push_back(TreeEntry{std::move(name), INodeType::File, size, StoredOid::blob(blob), GitMode::regular()});
  if (data.cache_tree_if_its_own(new_tree, entries)) co_return;
  entries.back().mode = GitMode::executable();
  (void)data.cache_tree_if_its_own(new_tree, std::move(entries));
}

}  // namespace

platform::Task<Result<void, LLError>> NoluLL::flush_file(const ActiveInodeAddr& addr,
                                                        std::optional<std::chrono::steady_clock::time_point> since) {
  std::optional<log::Span> span;
  if (log::enabled(log::Level::Debug)) {
    span.emplace(log::Level::Debug, kLLIoTarget, "flush_file", std::vector{log::field("ino", addr.addr())});
  }
  Result<void, LLError> flushed;
  if (auto key = current_wal_key(*this, addr.addr())) {
    flushed = co_await flush_wal_key(*key, since);
  } else {
    flushed = make_unexpected(std::move(key).error());
  }
  if (!flushed) NOLU_DEBUG(kLLIoTarget, "flush_file failed", log::field("error", flushed.error().debug_string()));
  co_return flushed;
}

platform::Task<Result<void, LLError>> NoluLL::flush_wal_key(FileWalKey key,
                                                           std::optional<std::chrono::steady_clock::time_point> since) {
  const PublishSince::Held held = since ? inner_->publish_since.hold(key, *since) : PublishSince::Held();
  auto flushed = co_await (*inner_->inodes.wal())->flush(key);
  if (!flushed) co_return make_unexpected(wal_error_to_ll(std::move(flushed).error()));
  co_return Result<void, LLError>{};
}

platform::Task<Result<void, LLError>> NoluLL::publish_write(WrittenBytes written,
                                                           std::optional<std::chrono::steady_clock::time_point> since) {
  // A heap write (an ignored file) stays here: nothing to publish.
  if (written.write_seq == 0) co_return Result<void, LLError>{};
  const PublishSince::Held held =
      since ? inner_->publish_since.hold(written.key, *since) : PublishSince::Held();
  auto published = co_await (*inner_->inodes.wal())->publish_write(written.key, written.write_seq);
  if (!published) {
    NOLU_DEBUG(kLLIoTarget, "publish_write failed", log::field("key", written.key.debug_string()),
               log::field("error", published.error().debug_string()));
    co_return make_unexpected(wal_error_to_ll(std::move(published).error()));
  }
  if (*published == WalWriteOutcome::Taken) co_return make_unexpected(LLError::Stale{written.key.addr});
  co_return Result<void, LLError>{};
}

bool NoluLL::never_published(const ActiveInodeAddr& addr) const {
  return inner_->inodes.itable.read(addr.addr(), [](const InoEntry* e) {
    return e != nullptr && !e->detached && e->backing.kind() == Backing::Kind::Empty;
  });
}

platform::Task<Result<vcs::BlobOid, LLError>> flush_stored_content(NoluLL& ll, FileWalKey key,
                                                                  std::span<const std::uint8_t> content,
                                                                  PublishAttempts attempts) {
  std::optional<log::Span> span;
  if (log::enabled(log::Level::Debug)) {
    span.emplace(log::Level::Debug, kLLIoTarget, "NoluLL::flush_stored_content",
                 std::vector{log::field("key", key.debug_string()), log::field("ino", key.addr),
                             log::field("content_len", static_cast<std::uint64_t>(content.size()))});
  }
  // The generation seen at the previous retry: a Stale attempt is retried
  // at once the first time, and later only when a transition moved the
  // generation since.
  std::optional<std::uint64_t> retried_at;
  const auto started = layer_state(ll).publish_since.of(key).value_or(std::chrono::steady_clock::now());
  Result<vcs::BlobOid, LLError> published = make_unexpected(LLError::Stale{key.addr});
  while (true) {
    published = co_await flush_stored_content_once(ll, key, content, attempts, started);
    if (published || published.error().code() != LLError::Code::Stale) break;
    if (!ll.wal_key_is_current(key)) break;
    auto names = resolve_org_repo(ll, key.addr);
    if (!names) {
      published = make_unexpected(std::move(names).error());
      break;
    }
    std::shared_ptr<RepoPathPublication> publication = repo_path_publication(ll, names->org, names->repo);
    co_await wait_for_repo_path_stability(publication);
    if (auto current = ensure_wal_key_current(ll, key); !current) {
      published = make_unexpected(std::move(current).error());
      break;
    }
    const std::uint64_t generation = publication->generation();
    if (retried_at == generation) break;
    retried_at = generation;
  }
  if (!published) {
    NOLU_DEBUG(kLLIoTarget, "flush_stored_content failed", log::field("error", published.error().debug_string()));
  }
  co_return published;
}

platform::Task<Result<vcs::BlobOid, LLError>> flush_stored_content_once(NoluLL& ll, FileWalKey key,
                                                                       std::span<const std::uint8_t> content,
                                                                       PublishAttempts attempts,
                                                                       std::chrono::steady_clock::time_point started) {
  NoluLLInner& inner = layer_state(ll);
  const Ino ino = key.addr;
  NOLU_CO_TRY_VOID(ensure_wal_key_current(ll, key));
  const RepoNames names = NOLU_CO_TRY(resolve_org_repo(ll, ino));
  // An operation of ours the presentation lacks is presented first: the
  // file's bytes must not be sent against a bound that misses it.
  NOLU_CO_AWAIT_TRY_VOID(realtime::make_presentation_ready(ll, names.org, names.repo));
  std::shared_ptr<RepoPathPublication> publication = repo_path_publication(ll, names.org, names.repo);
  const std::uint64_t generation = co_await stable_repo_path_generation(publication);
  std::shared_ptr<PathIncarnation> incarnation = inner.inodes.incarnation_of(
      ino, [&](const InoEntry& e) { return !e.detached && e.incarnation_id == key.incarnation; });
  if (!incarnation) co_return make_unexpected(LLError::Stale{ino});

  // Taken in this order and released in the reverse one (declaration order):
  // the change write lock, `state`, the incarnation lock.
  std::optional<WriteGuard> writer;
  {
    NOLU_CO_AWAIT_TRY(WriteHandle handle, inner.data->writeable(names.org, names.repo));
    NOLU_CO_AWAIT_TRY(writer, std::move(handle).lock_write());
    // A publication that already spent a whole retry budget (queued behind
    // others that spent theirs, the service refusing for a while, or
    // attempts a reset made stale) asks once: retried too, it would keep
    // every write queued behind it waiting another budget.
    const std::optional<sdk::RetryDuration> budget = writer->client()->retry().max_elapsed_time;
    if (budget && std::chrono::steady_clock::now() - started >= *budget) attempts = PublishAttempts::One;
  }
  NOLU_CO_AWAIT_TRY(platform::MutexGuard state, publication->lock_state_at(generation, ino));
  // The operation is sent against what the presentation holds of the
  // change, read with the presentation this write's bytes were made on.
  NOLU_CO_TRY_VOID(
      base_writer_on_presentation(*publication, state, *writer, ino, local_tree_source(ll, names.org, names.repo)));
  const std::uint64_t based_on = writer->based_on().value_or(0);
  platform::MutexGuard incarnation_held = co_await incarnation->lock.lock();

  NOLU_CO_TRY_VOID(ensure_wal_key_current(ll, key));
  RepoLocation location = NOLU_CO_TRY(resolve_repo_location(ll, ino));
  if (location.org != names.org || location.repo != names.repo) co_return make_unexpected(LLError::Stale{ino});
  struct FileState {
    bool unpublished = false;
    std::uint16_t perm = 0;
  };
  std::optional<FileState> current = inner.inodes.itable.read(ino, [](const InoEntry* e) -> std::optional<FileState> {
    if (e == nullptr) return std::nullopt;
    return FileState{e->backing.kind() == Backing::Kind::Empty, e->attrs.perm};
  });
  if (!current) co_return make_unexpected(LLError::missing_active_inode());

  // One ApplyOps and one SnapshotChange.
  vcs::Bytes bytes(content.begin(), content.end());
  std::optional<bool> create_executable;
  if (current->unpublished) create_executable = (current->perm & 0111) != 0;
  // Nothing is presented differently until the service answers: lookups
  // may take `state` meanwhile, every other taker waits for the loan.
  StateLoan loan = RepoPathPublication::lend_state(publication, std::move(state));
  Result<SnapshotTreeUpdate, DataError> sent =
      co_await send_file(*writer, std::move(location.path), std::move(bytes), create_executable, attempts);
  state = co_await loan.reclaim();
  // The service holds the operation once it answered: the publication
  // succeeded, whatever fails now. Its snapshot failed, the trees it made
  // were computed here (a local update, the snapshot owed to the
  // background), or, where they could not be, the presentation lacks it
  // until a commit holding it is presented.
  if (sent || is_snapshot_error(sent.error())) {
    if (!sent) {
      NOLU_DEBUG(kLLIoTarget, "the service took the file's operation but not its snapshot",
                 log::field("error", sent.error().to_string()));
    }
    // The inode presents what we sent (so the next publication is a
    // modify-file).
    auto recorded = co_await record_published(ll, key, content, current->unpublished, names.org, names.repo,
                                              sent ? &*sent : nullptr);
    const bool presented = sent && recorded;
    if (presented) {
      publication->ops(state).present(state, presented_by(*sent));
    } else {
      publication->ops(state).fall_behind(state, based_on);
      if (!recorded && sent) {
        NOLU_WARN(kLLIoTarget, "failed to record content the service accepted", log::field("key", key.debug_string()),
                  log::field("error", recorded.error().to_string()));
      }
    }
    if (!recorded) recorded = git_blob_oid(content);
    incarnation_held.unlock();
    state.unlock();
    writer.reset();
    if (presented) {
      if (sent->local) realtime::schedule_settle(ll, names.org, names.repo, std::chrono::milliseconds(0));
      co_return *recorded;
    }
    if (sent && !sent->local) {
      co_await realtime::present_snapshot(ll, names.org, names.repo, std::move(*sent));
    } else if (Result<void, LLError> settled = co_await realtime::make_presentation_ready(ll, names.org, names.repo);
               !settled) {
      NOLU_WARN(kLLIoTarget, "failed to present the change after our operation", log::field("org", names.org),
                log::field("repo", names.repo), log::field("error", settled.error().to_string()));
      realtime::schedule_settle(ll, names.org, names.repo, std::chrono::milliseconds(0));
    }
    co_return *recorded;
  }
  DataError error = std::move(sent).error();
  incarnation_held.unlock();
  state.unlock();
  writer.reset();
  co_return make_unexpected(
      co_await refresh_after_stale_write_error(ll, names.org, names.repo, std::move(error), based_on));
}

platform::Task<Result<vcs::BlobOid, LLError>> record_published(NoluLL& ll, FileWalKey key,
                                                              std::span<const std::uint8_t> content,
                                                              bool created, std::string org, std::string repo,
                                                              const SnapshotTreeUpdate* update) {
  NoluLLInner& inner = layer_state(ll);
  const Ino ino = key.addr;
  NOLU_CO_TRY_VOID(ensure_wal_key_current(ll, key));
  const vcs::BlobOid blob = git_blob_oid(content);
  // The backing, only while the entry is still the key's presentation; the
  // parent and name read with it.
  bool current = false;
  std::optional<Ino> parent;
  std::string name;
  inner.inodes.itable.modify(ino, [&](InoEntry& e) {
    if (e.detached || e.incarnation_id != key.incarnation) return;
    current = true;
    parent = e.attrs.parent;
    name = e.name;
    e.backing = Backing::stored(StoredOid::blob(blob));
  });
  if (!current) co_return make_unexpected(LLError::Stale{ino});
  if (!parent) co_return make_unexpected(LLError::internal("flush: repo-interior file has parent=None"));

  if (created) {
    // The empty placeholder creating the file linked in its parent's local
    // directory, and any link target kept for it, stand for nothing now.
    const std::string parent_path = NOLU_CO_TRY(abspath(ll, *parent));
    if (const ActiveEphemeralId dir = inner.ephemeral.resolve_path(org, repo, parent_path)) {
      (void)EphemeralHeap::remove_child(dir, name);
    }
    inner.inodes.symlink_targets.remove(ino);
  }
  if (update != nullptr) {
    auto parent_tree = [&] {
      return inner.inodes.itable.read(*parent, [](const InoEntry* e) -> std::optional<vcs::TreeOid> {
        const vcs::TreeOid* tree = e != nullptr ? e->backing.tree_id() : nullptr;
        return tree != nullptr ? std::optional(*tree) : std::nullopt;
      });
    };
    const std::optional<vcs::TreeOid> old_tree = parent_tree();
    NOLU_CO_AWAIT_TRY_VOID(update_path_tree_oids_inner(ll, *parent, *update, false, true));
    const std::optional<vcs::TreeOid> new_tree = parent_tree();
    if (old_tree && new_tree && *old_tree != *new_tree) {
      co_await cache_written_listing(*inner.data, *old_tree, *new_tree, name, blob, content.size());
    }
  }
  NOLU_DEBUG(kLLIoTarget, "updated inode backing after flush_stored_content", log::field("addr", ino));
  co_return blob;
}

}  // namespace nolu::core
