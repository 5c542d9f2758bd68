#pragma once
// Realtime updates of a repository's presentation (docs/inode_layer.md,
// "Realtime watchers"): the watcher map's installation, health and currency
// checks, the change-op task (follows WatchChangeOps, buffers path hints in
// the repository's RealtimeWatcher), the evolog task (follows WatchEvoLog,
// advances the checkout, drains the hints, resets the presentation and
// publishes watch events), the pull-side refresh of the active change, and
// the repository-state entry built on them.
//
// Every task holds the layer only weakly and upgrades it per check or per
// event; it ends by itself when the layer is gone or its watch was replaced.
// Coroutines take texts by value; the NoluLL passed in is copied (a strong
// handle held for the call only).
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nolu/platform/concurrent_map.hpp"
#include "nolu/platform/result.hpp"
#include "nolu/platform/task.hpp"
#include "nolu/vcs/ids.hpp"
#include "nolu/vcs/rev.hpp"
#include "nolu_data/repo_state.hpp"
#include "nolu_ll/cache.hpp"
#include "nolu_ll/error.hpp"
#include "nolu_ll/realtime_watcher.hpp"

namespace nolu::sdk {
class VcsClient;
}

namespace nolu::core {

class CheckoutTransitionGuard;
class NoluLL;
struct NoluLLInner;
struct OpenedRepo;
class RepoKeys;

namespace realtime {

// The layer's watches, one per repository id.
using WatcherMap = platform::ConcurrentMap<std::string, std::unique_ptr<RealtimeWatcher>>;

// ---- the watcher map ---------------------------------------------------------------

// Replaces the repository's watch with one for `checkout` (none when the
// checkout has no active change) and starts its two tasks. Internal error
// "cannot watch unresolved repository {org}/{repo}" when the data layer has
// no id for the pair (the map is not touched).
[[nodiscard]] platform::Task<Result<void, LLError>> install_watchers(NoluLL ll, std::string org, std::string repo,
                                                                    CheckoutSnapshot checkout,
                                                                    std::shared_ptr<sdk::VcsClient> client);
// Installs for the checkout as loaded; Data when the repository is not.
[[nodiscard]] platform::Task<Result<void, LLError>> start_watchers_without_refresh(NoluLL ll, std::string org,
                                                                                  std::string repo);
// Refreshes the active change first; nothing is installed when it fails.
[[nodiscard]] platform::Task<Result<void, LLError>> start_watchers(NoluLL ll, std::string org, std::string repo);
// True without an active change; otherwise whether the repository's
// watcher is for the checkout's change and alive. Never fails.
[[nodiscard]] platform::Task<bool> watcher_is_healthy(NoluLL ll, std::string org, std::string repo);
// Whether (change_id, generation) is still the repository's live watch and
// the checkout still on that change. Never fails.
[[nodiscard]] platform::Task<bool> watcher_is_current(NoluLL ll, std::string org, std::string repo,
                                                      vcs::ChangeId change_id, std::uint64_t generation);
// Buffers an operation's hints in the watch (change_id, generation) of
// `watchers`, keyed by the repository's id in `keys`; discarded when that is
// not the repository's watch or the repository has no id.
void record_op_invalidation(WatcherMap& watchers, const RepoKeys& keys, std::string_view org, std::string_view repo,
                            const vcs::ChangeId& change_id, std::uint64_t generation, std::uint64_t op_id,
                            std::vector<Invalidation> hints);
// Drains the watch's hints through `bound`; full when it is not the
// repository's watch.
[[nodiscard]] InvalidationOutcome drain_op_invalidations(WatcherMap& watchers, const RepoKeys& keys,
                                                         std::string_view org, std::string_view repo,
                                                         const vcs::ChangeId& change_id, std::uint64_t generation,
                                                         std::uint64_t bound);
// Removes every watch; the removed watchers cancel their tasks (after the
// map's locks are released).
void stop_all(NoluLLInner& inner);
// How many repositories the layer watches. For tests and diagnostics.
[[nodiscard]] std::size_t watch_count(const NoluLL& ll);
// The watcher map's entry of the repository: (change id, generation), none
// without one. For tests and diagnostics.
[[nodiscard]] std::optional<std::pair<vcs::ChangeId, std::uint64_t>> watch_of(const NoluLL& ll, std::string_view org,
                                                                              std::string_view repo);
// How long the tasks wait before opening an ended or transiently failed
// stream again (1 s unless set); read when a task (re)connects.
void set_reconnect_pause(const NoluLL& ll, std::chrono::milliseconds pause);

// ---- state entry and refresh --------------------------------------------------------

// After success the repository's state is loaded and a healthy watch runs
// for it: at once when both hold already (no lock); otherwise under the
// repository's checkout-transition lock, either opening the repository (at
// `revision`, or its default) and starting its watchers, or refreshing the
// active change and reinstalling them. A refresh answered NOT_FOUND asks
// the data layer whether the repository is still there under its id
// (NoluData::retire_if_replaced): when it was deleted, the loaded state is
// retired and the repository opened again, and what was presented under
// the retired id is reset (reset_recreated_repo_presentations); a
// repository deleted and not made again then fails as one never opened.
[[nodiscard]] platform::Task<Result<void, LLError>> ensure_repo_state_default(NoluLL ll,
                                                                             std::optional<vcs::Rev> revision,
                                                                             std::string org, std::string repo);
// For a state entry or a realisation holding `guard`, opened for exactly
// (org, repo), whose call on the loaded repository failed with `failure`:
// when that is the service's NOT_FOUND and the service no longer has the
// repository under its id (NoluData::retire_if_replaced), the loaded state
// is retired, the retired id's watch removed and the repository opened
// again at `revision`; its OpenedRepo then (its id the live one). None when
// `failure` is anything else or the id is still the repository's: the
// caller keeps `failure`.
[[nodiscard]] platform::Task<Result<std::optional<OpenedRepo>, LLError>> reopen_if_recreated(
    NoluLL ll, const CheckoutTransitionGuard& guard, std::string org, std::string repo,
    std::optional<vcs::Rev> revision, const LLError& failure);
// NoluData::open_repo inside `guard`, and when a loaded state it answers
// from fails at the service (its root tree read NOT_FOUND),
// reopen_if_recreated's live repository instead.
[[nodiscard]] platform::Task<Result<OpenedRepo, LLError>> open_live_repo(NoluLL ll,
                                                                        const CheckoutTransitionGuard& guard,
                                                                        std::string org, std::string repo,
                                                                        std::optional<vcs::Rev> revision);
// Pulls the active change from the service (one GetChange) under the
// repository's path transition: conflict map replaced, watermark raised,
// checkout advanced when the service's evolog is newer, and the
// presentation reset fully when the commit moved. Nothing without an active
// change.
[[nodiscard]] platform::Task<Result<void, LLError>> refresh_active_change_state(NoluLL ll, std::string org,
                                                                               std::string repo);
// The presentation of a repository its caller marked reset-pending, with
// every lock let go: under the path transition, the full reset to the
// checkout (unless another reset did it meanwhile), then the watermark
// raised to `through_op_id` (0: left). For a snapshot of ours that took
// other writers' operations through that id
// (WriteGuard::snapshot_with_later_ops), and for a change operation the
// service took whose local bookkeeping failed. A reset that fails stays
// pending for the next advance or refresh.
[[nodiscard]] platform::Task<void> present_anew(NoluLL ll, std::string org, std::string repo,
                                                std::uint64_t through_op_id);
// After a refresh for a write the service refused as stale: when the
// change holds operations past our watermark that no commit we present
// holds (another writer's, its own snapshot not yet arrived), the change is
// snapshotted as it stands and presented (present_anew),
// so that the caller's next try is based on, and sent against, all of
// them. Best effort: a failure is logged and leaves the next try to meet
// the same refusal.
[[nodiscard]] platform::Task<void> catch_up_with_change(NoluLL ll, std::string org, std::string repo);

// ---- watch events --------------------------------------------------------------------

// The absolute paths under which `path` (repository relative, leading and
// trailing "/" ignored) of the repository is presented: "/{org}/{repo}/..."
// without a layout; under every layout mount of the repository that no
// nested mount covers with one.
[[nodiscard]] std::vector<std::string> presentation_paths_for_repository(const NoluLLInner& inner,
                                                                         std::string_view org,
                                                                         std::string_view repo,
                                                                         std::string_view path);
// One event per presentation path of each hinted path (ascending path
// order, the path's flag); without hints (or an empty map) one recursive
// event per presentation root.
[[nodiscard]] std::vector<WatchEvent> events_for_commit_advance(const NoluLLInner& inner, std::string_view org,
                                                                std::string_view repo,
                                                                const std::map<std::string, bool>* paths);

}  // namespace realtime
}  // namespace nolu::core
