#pragma once
// BasicRepoServices: a scriptable double of the inode layer's realtime side
// (repo_services.hpp), for tests and benchmarks of the layer without a
// service. Never linked into the shipped libraries.
#include <atomic>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "nolu/platform/concurrent_map.hpp"
#include "nolu/platform/result.hpp"
#include "nolu/platform/task.hpp"
#include "nolu/vcs/ids.hpp"
#include "nolu/vcs/rev.hpp"
#include "nolu_data/nolu_data.hpp"
#include "nolu_ll/error.hpp"
#include "nolu_ll/repo_services.hpp"
#include "nolu_ll/wal_key.hpp"

namespace nolu::core {

class NoluLL;

// One call of reset_recreated_repo_presentations, as recorded.
struct RecreatedRepoReset {
  std::string org;
  std::string repo;
  std::string live_id;
  vcs::TreeOid root_tree{};
  friend bool operator==(const RecreatedRepoReset&, const RecreatedRepoReset&) = default;
};

// A scriptable double for tests of the layer without a service: a
// repository's watchers are a started mark (healthy while marked), state
// entry opens the repository under its checkout-transition lock and marks
// it, a reset of a recreated repository is only recorded, and a stale
// write refreshes nothing (`Data` with the error, never StaleWrite).
// Conflicts and overlays are the layer's own.
class BasicRepoServices : public DefaultRepoServices {
 public:
  [[nodiscard]] platform::Task<bool> realtime_watcher_is_healthy(std::string org, std::string repo) override {
    co_return watchers_started(org, repo);
  }
  [[nodiscard]] platform::Task<Result<void, LLError>> ensure_repo_state_default(NoluData& data,
                                                                                std::optional<vcs::Rev> revision,
                                                                                std::string org,
                                                                                std::string repo) override {
    if (data.has_repo_state(org, repo) && watchers_started(org, repo)) co_return Result<void, LLError>{};
    NOLU_CO_AWAIT_TRY(auto guard, data.lock_checkout_transition(org, repo));
    if (data.has_repo_state(org, repo)) {
      // Another task may have finished the work while this one waited.
      if (!watchers_started(org, repo)) mark_started(org, repo);
      co_return Result<void, LLError>{};
    }
    NOLU_CO_AWAIT_TRY_VOID(data.open_repo(guard, org, repo, std::move(revision)));
    // Started before the guard goes, so no second caller sees a loaded state
    // without watchers.
    mark_started(org, repo);
    co_return Result<void, LLError>{};
  }
  [[nodiscard]] platform::Task<Result<void, LLError>> start_realtime_watchers(NoluData&, std::string org,
                                                                              std::string repo) override {
    mark_started(org, repo);
    co_return Result<void, LLError>{};
  }
  [[nodiscard]] platform::Task<Result<void, LLError>> start_realtime_watchers_without_refresh(
      NoluData&, std::string org, std::string repo) override {
    mark_started(org, repo);
    co_return Result<void, LLError>{};
  }
  [[nodiscard]] platform::Task<void> reset_recreated_repo_presentations(NoluLL&, std::string org, std::string repo,
                                                                        std::string live_id,
                                                                        vcs::TreeOid root_tree) override {
    std::lock_guard lock(resets_mu_);
    resets_.push_back(RecreatedRepoReset{std::move(org), std::move(repo), std::move(live_id), root_tree});
    co_return;
  }
  [[nodiscard]] platform::Task<LLError> refresh_after_stale_write_error(NoluData&, std::string, std::string,
                                                                       DataError error, std::uint64_t) override {
    co_return LLError(std::move(error));
  }

  // Synchronous views of the marks, for owners and tests.
  [[nodiscard]] bool watchers_started(std::string_view org, std::string_view repo) const {
    return started_.contains(RepoPairKey{std::string(org), std::string(repo)});
  }
  // Forgets the mark, as if the watchers had ended.
  void stop_realtime_watchers(std::string_view org, std::string_view repo) {
    started_.remove(RepoPairKey{std::string(org), std::string(repo)});
  }
  // How many times watchers were started (with or without refresh).
  [[nodiscard]] std::size_t watcher_starts() const noexcept { return starts_.load(std::memory_order_relaxed); }
  [[nodiscard]] std::vector<RecreatedRepoReset> recreated_resets() const {
    std::lock_guard lock(resets_mu_);
    return resets_;
  }

 private:
  void mark_started(const std::string& org, const std::string& repo) {
    starts_.fetch_add(1, std::memory_order_relaxed);
    started_.insert_or_assign(RepoPairKey{org, repo}, true);
  }

  platform::ConcurrentMap<RepoPairKey, bool, RepoPairKeyHash> started_;
  std::atomic<std::size_t> starts_{0};
  mutable std::mutex resets_mu_;
  std::vector<RecreatedRepoReset> resets_;
};

}  // namespace nolu::core
