// Draining the write-back buffer: every dirty entry at close, one
// repository's under its write fence for a checkpoint. Both run the buffer's
// own drain loop, whose flushes publish through flush_stored_content.
#include <cstdint>
#include <optional>
#include <unordered_set>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "nolu/platform/log.hpp"
#include "nolu_ll/inner.hpp"
#include "nolu_ll/nolu_ll_internal.hpp"
#include "nolu_ll/realtime.hpp"

namespace nolu::core {

platform::Task<Result<void, LLError>> NoluLL::drain_all_wals() {
  log::Span span(log::Level::Debug, kLLIoTarget, "drain_all_wals");
  auto drained = co_await (*inner_->inodes.wal())->drain_all();
  if (!drained) co_return make_unexpected(wal_error_to_ll(std::move(drained).error()));
  co_return Result<void, LLError>{};
}

platform::Task<Result<void, NoluLL::Unpublished>> NoluLL::publish_all_within() {
  log::Span span(log::Level::Debug, kLLIoTarget, "publish_all_within");
  const std::shared_ptr<FileWal>& wal = *inner_->inodes.wal();
  const std::chrono::milliseconds patience = wal->config().close_patience;
  auto drained = co_await wal->drain_all_within(patience);
  if (drained) co_return Result<void, Unpublished>{};
  Unpublished out;
  out.patience = patience;
  const auto presented_path = [&](std::string_view org, std::string_view repo, std::string_view path) {
    std::vector<std::string> presented = realtime::presentation_paths_for_repository(*inner_, org, repo, path);
    return presented.empty() ? fmt::format("/{}/{}/{}", org, repo, path) : std::move(presented.front());
  };
  for (const FileWalKey& key : drained.error().keys) {
    auto location = resolve_repo_location(*this, key.addr);
    out.paths.push_back(location ? presented_path(location->org, location->repo, location->path)
                                 : fmt::format("inode {}", key.addr));
  }
  if (drained.error().last) out.last = wal_error_to_ll(std::move(*drained.error().last));
  NOLU_WARN(kLLIoTarget, "buffered changes left unpublished", log::field("count", static_cast<std::uint64_t>(out.paths.size())),
            log::field("error", out.last ? out.last->to_string() : std::string("none tried")));
  co_return make_unexpected(std::move(out));
}

platform::Task<Result<void, LLError>> flush_repo_wal(NoluLL& ll, const RepoWriteFenceGuard& fence) {
  log::Span span(log::Level::Debug, kLLIoTarget, "flush_repo_wal",
                 {log::field("org", fence.org()), log::field("repo", fence.repo())});
  const std::shared_ptr<FileWal>& wal = *layer_state(ll).inodes.wal();
  // The repository's dirty keys, as they stand now: entries dirtied later
  // are left to the next checkpoint (the fence keeps the repository's
  // writers out meanwhile).
  std::unordered_set<FileWalKey, FileWalKeyHash> candidates;
  std::uint64_t skipped = 0;
  for (const FileWalKey& key : wal->dirty_keys()) {
    if (key.repo_id != fence.repo_id()) {
      // An inode can be presented under another interned pair of the same
      // names; one that cannot be placed is not this repository's.
      auto names = resolve_org_repo(ll, key.addr);
      if (!names || names->org != fence.org() || names->repo != fence.repo()) continue;
    }
    if (ensure_wal_key_current(ll, key)) {
      candidates.insert(key);
    } else {
      ++skipped;
    }
  }
  if (skipped != 0) {
    // Publishing the rest would record a checkpoint without the bytes of
    // files whose presentation moved on.
    NOLU_WARN(kLLIoTarget, "checkpoint found dirty WAL keys that are not pathname-current",
              log::field("org", fence.org()), log::field("repo", fence.repo()), log::field("skipped", skipped),
              log::field("flushed_candidates", static_cast<std::uint64_t>(candidates.size())));
    co_return make_unexpected(LLError::internal(fmt::format(
        "checkpoint aborted: {} dirty WAL key(s) for {}/{} are not pathname-current", skipped, fence.org(), fence.repo())));
  }
  if (candidates.empty()) co_return Result<void, LLError>{};
  const auto chosen = [&candidates](const FileWalKey& key) { return candidates.contains(key); };
  auto drained = co_await wal->drain_filtered(chosen);
  if (!drained) co_return make_unexpected(wal_error_to_ll(std::move(drained).error()));
  co_return Result<void, LLError>{};
}

}  // namespace nolu::core
