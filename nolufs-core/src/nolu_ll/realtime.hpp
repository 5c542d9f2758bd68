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
#include "nolu_data/write_handle/write_handle.hpp"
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
// repository's path transition: conflict map replaced, checkout advanced
// when the service's evolog is newer, and the presentation reset fully
// when the commit moved (keeping the operation bound it had: the change's
// last operation may count operations the commit lacks). Nothing without
// an active change.
[[nodiscard]] platform::Task<Result<void, LLError>> refresh_active_change_state(NoluLL ll, std::string org,
                                                                               std::string repo);
// ---- the operation bound (presented_ops.hpp) -----------------------------------------

// How long after an operation of another writer that may be ours (its
// answer late) the change is snapshotted by us, unless its writer's own
// snapshot arrived meanwhile.
inline constexpr std::chrono::milliseconds kLateOpSettleDelay{300};
// How long after another writer's operation that no presented commit holds
// the change is snapshotted by us, unless a commit holding it is presented
// meanwhile: its writer's own snapshot normally follows at once, but may
// never come (it failed, or its process was killed in between).
inline constexpr std::chrono::milliseconds kUnsnapshottedOpSettleDelay{2000};

// After a fresh opening of the repository (a new state, perhaps a new
// identity): the presentation shows the opened checkout's commit, and its
// bound is the change's last operation as the opening reported it (the
// watch's first event, the commit's own entry, corrects it). Nothing for an
// opening that found the state loaded.
[[nodiscard]] platform::Task<void> present_opened(NoluLL ll, std::string org, std::string repo,
                                                  const OpenedRepo& opened);
// Presents the commit a snapshot of ours made (`made`), every lock let go:
// under the path transition, nothing when a commit at least as far along
// is presented already; the bound alone when that very commit is presented;
// the commit alone when operations of ours are shown through trees
// computed here and it holds exactly them (the same root tree: nothing to
// reset; the local trees are released); else the full reset to the
// checkout, which presents it (a reset that cannot run stays pending for
// the next advance or refresh).
// With `Announce::Others`, a reset that presents operations past the bound
// shown before publishes their watch events, as a commit advance does: the
// snapshot was a settle's, and what it brought is others' operations (or
// ours whose answer never came, never shown before either). A snapshot of
// our own operation (`Announce::Nothing`) publishes none.
enum class Announce { Nothing, Others };
[[nodiscard]] platform::Task<void> present_snapshot(NoluLL ll, std::string org, std::string repo,
                                                    SnapshotTreeUpdate made, Announce announce = Announce::Nothing);
// Brings the presentation up to the change as the service holds it: reads
// the change (one GetChange, whose conflicts replace the repository's
// conflict map), and unless what is presented holds its last operation
// already (and no operation of ours is shown through trees computed here),
// snapshots it as it stands (against that operation, at once again a few
// times while others arrive: WriteGuard::snapshot_with_later_ops) and
// presents that commit. Afterwards the presentation holds every operation
// the service applied, ours included, and its bound is exact. Data when
// the change cannot be read or snapshotted; nothing without an active
// change. Each snapshot is asked once (the writer is held meanwhile, so
// the client does not retry), and settles of a repository start at most
// every 500 ms: its callers try again on their own schedule, holding
// nothing between tries.
[[nodiscard]] platform::Task<Result<void, LLError>> settle_presentation(NoluLL ll, std::string org,
                                                                        std::string repo);
// Before a change operation takes the change writer: settles the
// presentation when nothing may be sent against it (behind, unconfirmed,
// nothing presented). A refusal that may pass is tried again, holding
// nothing between tries, within one retry budget of the client; after
// that, or at once for a refusal that cannot pass, the settle's error
// (StaleWrite when others' operations kept it from a snapshot), the rest
// left to the background; the operation must not be sent then.
[[nodiscard]] platform::Task<Result<void, LLError>> make_presentation_ready(NoluLL ll, std::string org,
                                                                            std::string repo);
// Settles the presentation in a task of its own after `delay`, holding the
// layer weakly; one such task at a time per repository, which goes on while
// anything is left to settle: an operation of ours missing (behind), a
// bound unconfirmed, operations of ours shown through trees computed here
// (their snapshot owed), an operation asked for by
// `unless_presented_through` (the largest asked so far) that no presented
// bound holds yet, or a settle asked for without one. Tries pause from
// 250 ms, doubling to 4 s while they fail, and snapshot once each: a
// service refusing snapshots is asked at most a few times a second. It
// ends with the repository's watch (stop_realtime_watchers, as `_close()`
// calls it) and with the layer.
void schedule_settle(const NoluLL& ll, const std::string& org, const std::string& repo,
                     std::chrono::milliseconds delay, std::uint64_t unless_presented_through = 0);
// What the caller of a change operation sent against `based_on` hears when
// the service did not answer it with success (`error`). Refused as
// overtaken (the change moved on: nothing of it applied), the presentation
// is brought up to the change and the answer is StaleWrite. When the
// operation may have landed all the same (a lost or late answer:
// VcsError::may_have_applied), the change is read: nothing past `based_on`
// and no answer that can still arrive means it did not land, and the
// service's own error stands; otherwise the presentation is settled to
// what the service holds and the answer is OutcomeUnknown (a late
// operation that lands afterwards is presented when its operation event
// arrives). Anything else is the service's error (`Data`).
[[nodiscard]] platform::Task<LLError> answer_failed_operation(NoluLL ll, std::string org, std::string repo,
                                                              DataError error, std::uint64_t based_on);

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
