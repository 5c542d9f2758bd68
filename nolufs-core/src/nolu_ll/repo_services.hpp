#pragma once
// RepoServices: what the inode layer asks of the realtime, reset and
// conflict machinery (watchers and their health, loading a repository's
// state, resetting presentations of a recreated repository, conflict
// renderings and overlays). The layer reaches it only through the functions
// of the same names (nolu_ll_internal.hpp), so the machinery behind them can
// be replaced whole, and tests can script it.
//
// DefaultRepoServices is the layer's own machinery (realtime.hpp, reset.hpp,
// overlay.hpp); the tests' double that scripts the realtime side is
// BasicRepoServices (tests/nolu_ll/basic_repo_services.hpp).
//
// Threading: every method may be called from any task, any number at once.
// Coroutines take texts by value; what is passed by reference must outlive
// the awaited task (the layer's forwarding functions pass its own
// components, and their callers keep the layer alive by its own rule).
#include <memory>
#include <optional>
#include <string>

#include "ephemeral_heap/ephemeral_heap.hpp"
#include "nolu/platform/bytes.hpp"
#include "nolu/platform/result.hpp"
#include "nolu/platform/task.hpp"
#include "nolu/vcs/ids.hpp"
#include "nolu/vcs/rev.hpp"
#include "nolu_ll/error.hpp"
#include "nolu_ll/wal_key.hpp"
#include "types/inode.hpp"

namespace nolu::core {

class InodeStore;
class NoluData;
class NoluLL;
class PathPublications;
struct NoluLLInner;
struct PathConflictOids;

// Each call receives the components of the layer it may use (inode_store.hpp
// and nolu_data.hpp say their lock rules), valid until the awaited task
// ends. Only the reset of a recreated repository receives the layer: it
// detaches presentations, which takes the layer's own operations.
class RepoServices {
 public:
  virtual ~RepoServices() = default;

  // Whether the repository's watchers are installed and running. Never fails.
  [[nodiscard]] virtual platform::Task<bool> realtime_watcher_is_healthy(std::string org, std::string repo) = 0;
  // After this succeeds the repository's state is loaded and its watchers
  // run (the fast path takes no lock; otherwise the checkout-transition
  // lock is taken). `revision`: what the configuration names for the
  // repository (none for its default).
  [[nodiscard]] virtual platform::Task<Result<void, LLError>> ensure_repo_state_default(
      NoluData& data, std::optional<vcs::Rev> revision, std::string org, std::string repo) = 0;
  // Refreshes the active change, then installs the watchers.
  [[nodiscard]] virtual platform::Task<Result<void, LLError>> start_realtime_watchers(NoluData& data,
                                                                                      std::string org,
                                                                                      std::string repo) = 0;
  // Installs the watchers for the checkout as loaded.
  [[nodiscard]] virtual platform::Task<Result<void, LLError>> start_realtime_watchers_without_refresh(
      NoluData& data, std::string org, std::string repo) = 0;
  // Detaches what is still presented under a retired identity of a
  // repository recreated on the service. Never fails. Called with the
  // repository's checkout-transition lock held.
  [[nodiscard]] virtual platform::Task<void> reset_recreated_repo_presentations(NoluLL& ll, std::string org,
                                                                                std::string repo,
                                                                                std::string live_id,
                                                                                vcs::TreeOid root_tree) = 0;
  // The rendered content of a conflicted file; sets the inode's size to its
  // length. Stale when `key` is not the inode's current presentation. May
  // take the file's incarnation lock (overlay.hpp's lock rule): never call
  // it holding that lock. `publications` tells whether the key's repository
  // is in transition.
  [[nodiscard]] virtual platform::Task<Result<platform::SharedBytes, LLError>> fetch_materialized_conflict(
      NoluData& data, InodeStore& inodes, PathPublications& publications, FileWalKey key,
      PathConflictOids terms) = 0;
  // Brings a file's stored blob backing in line with the repository's
  // conflict map. Takes the file's incarnation lock, as above.
  [[nodiscard]] virtual platform::Task<Result<void, LLError>> upgrade_conflict_backing(
      NoluData& data, InodeStore& inodes, PathPublications& publications, Ino ino) = 0;
  // The heap file at the inode's repository path, recorded as the overlay
  // of a StoredWithOverlay backing that has none. Never fails.
  [[nodiscard]] virtual platform::Task<std::optional<ActiveEphemeralId>> adopt_shared_overlay(
      InodeStore& inodes, EphemeralHeap& ephemeral, Ino ino) = 0;
  // What a failed change operation of the repository, sent against the
  // operation bound `based_on`, answers, `error` being the data layer's:
  // StaleWrite for the service's op-stale refusal and for a modify-file of
  // a path the service no longer has, once the presentation holds the
  // change as the service does (a refresh that failed is logged: warning
  // "failed to refresh local state after stale write" {org, repo,
  // original_error, refresh_error}); OutcomeUnknown when the
  // operation may have landed all the same (its answer lost or late), the
  // presentation settled to what the service holds; for anything else
  // `Data` with `error`. Called holding neither the repository's change
  // write lock nor its publication's `state`; it may reset the
  // repository's presentation.
  [[nodiscard]] virtual platform::Task<LLError> refresh_after_stale_write_error(NoluData& data, std::string org,
                                                                               std::string repo, DataError error,
                                                                               std::uint64_t based_on) = 0;
};

// Whether a change operation failed because what it was made on is not
// what the service holds: the service's op-stale refusal, or an operation
// on a path it no longer has (operation_on_a_vanished_path). What
// refresh_after_stale_write_error answers with StaleWrite after a
// successful refresh.
[[nodiscard]] bool operation_on_a_vanished_path(const DataError& error) noexcept;
[[nodiscard]] bool overtakes_write(const DataError& error) noexcept;

// The layer's own machinery, what construction installs unless given
// another: realtime watches kept in the layer's watcher map, state entry
// with the active-change refresh, presentation resets of recreated
// repositories, and overlay.hpp's conflicts. It reaches the layer through
// `attach` (weakly: the layer owns the services), set once before the layer
// is handed out; an unattached or released layer answers unhealthy and
// fails the rest with the internal error "inode layer is gone".
class DefaultRepoServices : public RepoServices {
 public:
  void attach(std::weak_ptr<NoluLLInner> layer) noexcept { layer_ = std::move(layer); }

  [[nodiscard]] platform::Task<bool> realtime_watcher_is_healthy(std::string org, std::string repo) override;
  [[nodiscard]] platform::Task<Result<void, LLError>> ensure_repo_state_default(NoluData& data,
                                                                                std::optional<vcs::Rev> revision,
                                                                                std::string org,
                                                                                std::string repo) override;
  [[nodiscard]] platform::Task<Result<void, LLError>> start_realtime_watchers(NoluData& data, std::string org,
                                                                              std::string repo) override;
  [[nodiscard]] platform::Task<Result<void, LLError>> start_realtime_watchers_without_refresh(
      NoluData& data, std::string org, std::string repo) override;
  [[nodiscard]] platform::Task<void> reset_recreated_repo_presentations(NoluLL& ll, std::string org,
                                                                        std::string repo, std::string live_id,
                                                                        vcs::TreeOid root_tree) override;
  // overlay::fetch_materialized_conflict and overlay::upgrade_conflict_backing.
  [[nodiscard]] platform::Task<Result<platform::SharedBytes, LLError>> fetch_materialized_conflict(
      NoluData& data, InodeStore& inodes, PathPublications& publications, FileWalKey key,
      PathConflictOids terms) override;
  [[nodiscard]] platform::Task<Result<void, LLError>> upgrade_conflict_backing(NoluData& data, InodeStore& inodes,
                                                                               PathPublications& publications,
                                                                               Ino ino) override;
  [[nodiscard]] platform::Task<std::optional<ActiveEphemeralId>> adopt_shared_overlay(InodeStore& inodes,
                                                                                      EphemeralHeap& ephemeral,
                                                                                      Ino ino) override;
  // realtime::answer_failed_operation (the refresh runs under the
  // repository's path transition: the caller must not hold it).
  [[nodiscard]] platform::Task<LLError> refresh_after_stale_write_error(NoluData& data, std::string org,
                                                                       std::string repo, DataError error,
                                                                       std::uint64_t based_on) override;

 private:
  std::weak_ptr<NoluLLInner> layer_;
};

}  // namespace nolu::core
