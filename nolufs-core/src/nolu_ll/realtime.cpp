// Realtime watchers, the active-change refresh and the repository-state
// entry (realtime.hpp).
#include "nolu_ll/realtime.hpp"

#include <chrono>
#include <utility>

#include <fmt/format.h>

#include "nolu/platform/log.hpp"
#include "nolu/platform/runtime.hpp"
#include "nolu/sdk/client.hpp"
#include "nolu/sdk/vcs_client.hpp"
#include "nolu_data/error.hpp"
#include "nolu_ll/inner.hpp"
#include "nolu_ll/log_targets.hpp"
#include "nolu_ll/nolu_ll_internal.hpp"
#include "nolu_ll/reset.hpp"

namespace nolu::core::realtime {
namespace {

std::optional<NoluLL> from_weak(const std::weak_ptr<NoluLLInner>& weak) {
  std::shared_ptr<NoluLLInner> strong = weak.lock();
  if (!strong) return std::nullopt;
  return NoluLL(std::move(strong));
}

bool is_zero(const vcs::ChangeId& change) { return change == vcs::ChangeId{}; }

// Statuses after which a watch stream is simply opened again: Cancelled,
// Unknown, DeadlineExceeded, ResourceExhausted, Internal, Unavailable.
bool is_transient(const sdk::VcsError& error) {
  const std::optional<sdk::StatusCode> code = error.code();
  if (!code) return false;
  const auto value = static_cast<unsigned>(*code);
  return value <= 14 && ((0x6116U >> value) & 1U) != 0;
}

std::chrono::milliseconds reconnect_pause(const NoluLLInner& inner) {
  return std::chrono::milliseconds(inner.realtime_reconnect_pause_ms.load(std::memory_order_relaxed));
}

// Removes the repository's watcher; it is destroyed (its tasks cancelled)
// after the shard lock is released.
void remove_watcher(WatcherMap& watchers, const std::string& id) {
  std::optional<std::unique_ptr<RealtimeWatcher>> removed = watchers.remove(id);
  removed.reset();
}

// What both task kinds hold for their whole life (besides the client).
struct WatchIdentity {
  std::string org;
  std::string repo;
  std::weak_ptr<NoluLLInner> weak;
  vcs::ChangeId change_id;
  std::uint64_t generation = 0;
};

// Whether the layer lives and this task's watch is still the repository's.
platform::Task<bool> watch_is_live(const WatchIdentity& watch) {
  std::optional<NoluLL> ll = from_weak(watch.weak);
  if (!ll) co_return false;
  co_return co_await watcher_is_current(*ll, watch.org, watch.repo, watch.change_id, watch.generation);
}

// The reconnect loop both tasks share: while the layer lives and the watch
// is current, opens the stream (`open()`), hands each event to
// `on_event(event)` (a Task<bool>: false ends the task), and opens it again
// after the pause when it ends or fails transiently; any other failure
// ends the task with `stopped` logged. A failure that finds the watch no
// longer current (replaced, removed, or the layer gone: the cancellation of
// a replaced watch ends its stream with CANCELLED) ends the task without a
// word: nothing is reconnecting or stopping that anyone still follows.
// Between events only the weak reference is held.
template <class Event, class Open, class OnEvent>
platform::Task<void> follow_watch_stream(const WatchIdentity& watch, std::string_view reconnecting,
                                         std::string_view stopped, Open& open, OnEvent& on_event) {
  while (true) {
    std::chrono::milliseconds pause{};
    {
      std::optional<NoluLL> ll = from_weak(watch.weak);
      if (!ll) co_return;
      pause = reconnect_pause(layer_state(*ll));
    }
    if (!co_await watch_is_live(watch)) co_return;
    sdk::VcsStream<Event> stream = open();
    while (true) {
      std::optional<typename sdk::VcsStream<Event>::Item> item = co_await stream.next();
      if (!item) break;  // ended: opened again after the pause
      if (!item->has_value()) {
        if (!co_await watch_is_live(watch)) co_return;
        const sdk::VcsError& error = item->error();
        const bool transient = is_transient(error);
        NOLU_WARN(kLLRealtimeTarget, std::string(transient ? reconnecting : stopped), log::field("org", watch.org),
                  log::field("repo", watch.repo), log::field("err", error.debug_string()));
        if (!transient) co_return;
        break;
      }
      if (!co_await on_event(**item)) co_return;
    }
    co_await platform::sleep_for(pause);
  }
}

platform::Task<void> watch_change_ops_loop(WatchIdentity watch, std::shared_ptr<sdk::VcsClient> client,
                                           std::uint64_t resume) {
  auto open = [&] { return client->watch_change_ops(watch.change_id, resume); };
  auto on_event = [&](vcs::OpEvent& event) -> platform::Task<bool> {
    if (!event.change_id) {
      NOLU_WARN(kLLRealtimeTarget, "watch_change_ops event missing change id", log::field("org", watch.org),
                log::field("repo", watch.repo));
      co_return true;
    }
    resume = event.op_id;
    if (*event.change_id != watch.change_id) co_return true;
    std::optional<NoluLL> ll = from_weak(watch.weak);
    if (!ll) co_return false;
    if (!co_await watcher_is_current(*ll, watch.org, watch.repo, watch.change_id, watch.generation)) co_return false;
    std::vector<Invalidation> hints;
    hints.reserve(event.invalidations.size());
    for (vcs::FsInvalidation& hint : event.invalidations) hints.push_back(Invalidation{std::move(hint.path), hint.recursive});
    // The operation bound stays: publications are sent against it, and
    // this operation's content is presented only once the evolution log's
    // event for a commit holding it has reset what it touched.
    NoluLLInner& inner = layer_state(*ll);
    record_op_invalidation(inner.realtime_watchers, inner.data->keys(), watch.org, watch.repo, watch.change_id,
                           watch.generation, event.op_id, std::move(hints));
    // An operation of ours whose answer never came may land now; nobody
    // snapshots it, so no event of the evolution log would present it.
    // Another writer's is snapshotted by its writer, unless that writer
    // failed or died in between: then by us, a moment later.
    const PresentedOps& ops = inner.publications.publication(watch.org, watch.repo)->late_ops();
    if (ops.expects_late(PresentedOps::Clock::now())) {
      schedule_settle(*ll, watch.org, watch.repo, kLateOpSettleDelay);
    } else if (event.op_id > ops.confirmed_bound_hint()) {
      schedule_settle(*ll, watch.org, watch.repo, kUnsnapshottedOpSettleDelay, event.op_id);
    }
    co_return true;
  };
  co_await follow_watch_stream<vcs::OpEvent>(watch, "change op watcher reconnecting", "change op watcher stopped",
                                             open, on_event);
}

// Resets after the checkout advanced to a new commit: the hinted paths
// only when the hints cover the advance, else everything. Fails only when
// the new root tree cannot be resolved; the repository is then marked
// reset-pending so the reset is not lost.
platform::Task<Result<void, LLError>> reset_after_realtime_advance(NoluLL ll, std::string org, std::string repo,
                                                                   InvalidationOutcome outcome,
                                                                   presentation_reset::Presents presents) {
  NoluLLInner& inner = layer_state(ll);
  Result<vcs::TreeOid, DataError> tree = co_await inner.data->resolve_root_tree(org, repo);
  if (!tree) {
    const std::shared_ptr<RepoPathPublication> publication = inner.publications.publication(org, repo);
    platform::MutexGuard state = co_await publication->lock_state();
    publication->set_reset_pending(state, true);
    co_return make_unexpected(LLError(std::move(tree).error()));
  }
  std::map<std::string, bool> paths;
  if (!outcome.full) paths = std::move(outcome.paths);
  co_await presentation_reset::reset_after_realtime_advance(std::move(ll), std::move(org), std::move(repo), *tree,
                                                            std::move(paths), presents);
  co_return Result<void, LLError>{};
}

// An event that did not move the checkout: when it names the commit the
// presentation shows (the entry of the commit a watch was installed from,
// the echo of our own snapshot, a commit a refresh presented), its bound is
// that commit's own. A presentation of another commit (the checkout ahead
// of it, its reset still to come) learns nothing from it.
platform::Task<void> confirm_presented(NoluLL& ll, const std::string& org, const std::string& repo,
                                       const vcs::EvoLogEvent& event, std::uint64_t change_last_op_id) {
  const std::shared_ptr<RepoPathPublication> publication = layer_state(ll).publications.publication(org, repo);
  std::optional<PresentedOps::Presented> presented;
  {
    const platform::MutexGuard state = co_await publication->lock_state();
    PresentedOps& ops = publication->ops(state);
    ops.confirm(state, *event.commit_oid, event.compacted_through_op_id);
    presented = ops.presented(state);
  }
  // The change held operations past the commit presented when it was
  // opened (their stream starts after them): presented once snapshotted.
  if (presented && presented->exact && presented->commit == *event.commit_oid &&
      presented->through_op_id < change_last_op_id) {
    schedule_settle(ll, org, repo, kUnsnapshottedOpSettleDelay, change_last_op_id);
  }
}

// One evolog event that may move the checkout (the task holds `ll` for the
// event only).
platform::Task<void> apply_evolog_event(NoluLL ll, const std::string& org, const std::string& repo,
                                        const std::shared_ptr<sdk::VcsClient>& client, const vcs::ChangeId& change_id,
                                        std::uint64_t generation, const vcs::EvoLogEvent& event) {
  NoluLLInner& inner = layer_state(ll);
  // Most events that cannot move the commit are the echoes of this layer's
  // own snapshots. Beginning a transition for them would move the
  // publication generation under a mutation made right after our own
  // change, which then fails Stale for nothing; they are settled without
  // one. The checkout only moves forward, so the advance below still
  // decides any event let through.
  // The advance's answer, its failure logged as false.
  auto answer = [&](const Result<bool, DataError>& moved) {
    if (moved) return *moved;
    NOLU_WARN(kLLRealtimeTarget, "failed to advance checkout from evolog event", log::field("org", org),
              log::field("repo", repo), log::field("err", moved.error().to_string()));
    return false;
  };
  if (!answer(co_await inner.data->settle_evolog_entry(org, repo, change_id, event.id, *event.commit_oid))) {
    co_await confirm_presented(ll, org, repo, event, 0);
    co_return;
  }
  // Held to the end: lookups and writers of the repository wait for the
  // whole advance, and a refresh cannot interleave.
  RepoPathTransition transition = co_await begin_repo_path_transition(ll, org, repo);
  if (!answer(co_await inner.data->advance_checkout_commit(org, repo, change_id, event.id, *event.commit_oid))) {
    co_return;
  }
  const bool pending = transition.publication()->reset_pending();
  InvalidationOutcome outcome = InvalidationOutcome::make_full();
  if (event.compacted_through_op_id != 0) {
    outcome = drain_op_invalidations(inner.realtime_watchers, inner.data->keys(), org, repo, change_id, generation,
                                     event.compacted_through_op_id);
  }
  // A reset owed from before covers every path: the hints cannot tell it.
  if (pending) outcome = InvalidationOutcome::make_full();
  Result<sdk::GetChangeResult, sdk::VcsError> change = co_await client->get_change(change_id);
  if (!change) {
    NOLU_WARN(kLLRealtimeTarget, "failed to refresh conflict metadata after evolog event", log::field("org", org),
              log::field("repo", repo), log::field("err", change.error().debug_string()));
  } else {
    inner.data->replace_conflict_map(org, repo, std::move(change->conflicts));
  }
  // The reset presents the new commit with its bound: the operations it
  // holds, never one of another writer's it lacks (the transition keeps
  // every publication out until it is done).
  std::vector<WatchEvent> events =
      events_for_commit_advance(inner, org, repo, outcome.full ? nullptr : &outcome.paths);
  const presentation_reset::Presents presents{*event.commit_oid, event.compacted_through_op_id};
  Result<void, LLError> reset = co_await reset_after_realtime_advance(ll, org, repo, std::move(outcome), presents);
  if (!reset) {
    NOLU_ERROR(kLLRealtimeTarget, "failed to reset repo state after realtime commit advance", log::field("org", org),
               log::field("repo", repo), log::field("err", reset.error().to_string()));
    co_return;
  }
  for (WatchEvent& watch_event : events) (void)inner.events.send(std::move(watch_event));
}

platform::Task<void> watch_evo_log_loop(WatchIdentity watch, std::shared_ptr<sdk::VcsClient> client,
                                        std::uint64_t evolog_id, vcs::CommitOid install_commit) {
  // From the installed commit's own entry on: its bound (the operations
  // that commit holds) confirms or corrects the one the opening took from
  // the change, which may count operations no commit held yet.
  std::uint64_t resume = evolog_id != 0 ? evolog_id - 1 : 0;
  // From position 0 the stream replays the change's history: events up to
  // the one naming the installed commit are old news.
  bool caught_up = evolog_id != 0;
  auto open = [&] { return client->watch_evo_log(watch.change_id, resume); };
  auto on_event = [&](vcs::EvoLogEvent& event) -> platform::Task<bool> {
    // Before any test: a skipped or failed event is not received again.
    resume = event.id;
    if (!event.change_id) {
      NOLU_WARN(kLLRealtimeTarget, "evolog event missing change id", log::field("org", watch.org),
                log::field("repo", watch.repo));
      co_return true;
    }
    if (!event.commit_oid) {
      NOLU_WARN(kLLRealtimeTarget, "evolog event missing commit oid", log::field("org", watch.org),
                log::field("repo", watch.repo));
      co_return true;
    }
    if (*event.change_id != watch.change_id) co_return true;
    if (!caught_up) {
      caught_up = *event.commit_oid == install_commit;
      if (!caught_up) co_return true;
      // The installed commit's own entry: it only confirms the bound.
      std::optional<NoluLL> ll = from_weak(watch.weak);
      if (!ll) co_return false;
      co_await confirm_presented(*ll, watch.org, watch.repo, event, client->last_op_id());
      co_return true;
    }
    std::optional<NoluLL> ll = from_weak(watch.weak);
    if (!ll) co_return false;
    if (!co_await watcher_is_current(*ll, watch.org, watch.repo, watch.change_id, watch.generation)) co_return false;
    co_await apply_evolog_event(std::move(*ll), watch.org, watch.repo, client, watch.change_id, watch.generation,
                                event);
    co_return true;
  };
  co_await follow_watch_stream<vcs::EvoLogEvent>(watch, "evolog watcher reconnecting", "evolog watcher stopped", open,
                                                 on_event);
}

}  // namespace

// ---- the watcher map ---------------------------------------------------------------

platform::Task<Result<void, LLError>> install_watchers(NoluLL ll, std::string org, std::string repo,
                                                      CheckoutSnapshot checkout,
                                                      std::shared_ptr<sdk::VcsClient> client) {
  NoluLLInner& inner = layer_state(ll);
  std::optional<std::string> id = inner.data->keys().repository_id(org, repo);
  if (!id) co_return make_unexpected(LLError::internal(fmt::format("cannot watch unresolved repository {}/{}", org, repo)));
  if (is_zero(checkout.change_id)) {
    // No active change: nothing to watch.
    remove_watcher(inner.realtime_watchers, *id);
    co_return Result<void, LLError>{};
  }
  const std::uint64_t generation = inner.watcher_generation.fetch_add(1, std::memory_order_relaxed) + 1;
  remove_watcher(inner.realtime_watchers, *id);
  (void)inner.realtime_watchers.insert(*id, std::make_unique<RealtimeWatcher>(checkout.change_id, generation));

  // Hints are wanted for every operation the presentation does not hold.
  // An unconfirmed presentation's commit may lack operations before the
  // change's last one that the stream will not replay: the advance that
  // follows resets fully.
  std::uint64_t resume = client->last_op_id();
  bool hints_start_late = true;
  {
    const std::shared_ptr<RepoPathPublication> publication = inner.publications.publication(org, repo);
    const platform::MutexGuard state = co_await publication->lock_state();
    PresentedOps& ops = publication->ops(state);
    if (const std::optional<PresentedOps::Presented> presented = ops.presented(state); presented && presented->exact) {
      resume = presented->through_op_id;
      hints_start_late = false;
    } else if (!presented) {
      ops.start(state, PresentedOps::Presented{checkout.commit_id, 0, false});
    }
  }
  if (hints_start_late) {
    (void)inner.realtime_watchers.update(*id, [&](WatcherMap::Entry& entry) {
      if (entry.occupied() && entry.value()->generation() == generation) entry.value()->hints_missing_through(resume);
      return true;
    });
  }
  const WatchIdentity watch{org, repo, weak(ll), checkout.change_id, generation};
  platform::JoinHandle<void> change_ops =
      inner.spawner(sdk::without_benchmark_headers(watch_change_ops_loop(watch, client, resume)));
  platform::JoinHandle<void> evolog = inner.spawner(sdk::without_benchmark_headers(
      watch_evo_log_loop(watch, std::move(client), checkout.evolog_id, checkout.commit_id)));

  const bool installed = inner.realtime_watchers.update(*id, [&](WatcherMap::Entry& entry) {
    if (!entry.occupied()) return false;  // the handles go; each task ends at its first check
    return entry.value()->install_tasks(checkout.change_id, generation, std::move(change_ops), std::move(evolog));
  });
  if (!installed) {
    NOLU_WARN(kLLRealtimeTarget, "realtime watcher replaced before task handles were installed",
              log::field("org", org), log::field("repo", repo));
  }
  co_return Result<void, LLError>{};
}

platform::Task<Result<void, LLError>> start_watchers_without_refresh(NoluLL ll, std::string org, std::string repo) {
  NOLU_CO_AWAIT_TRY(auto loaded, layer_state(ll).data->repo_client_and_checkout(org, repo));
  co_return co_await install_watchers(std::move(ll), std::move(org), std::move(repo), loaded.second,
                                      std::move(loaded.first));
}

platform::Task<Result<void, LLError>> start_watchers(NoluLL ll, std::string org, std::string repo) {
  NOLU_CO_AWAIT_TRY_VOID(refresh_active_change_state(ll, org, repo));
  co_return co_await start_watchers_without_refresh(std::move(ll), std::move(org), std::move(repo));
}

platform::Task<bool> watcher_is_healthy(NoluLL ll, std::string org, std::string repo) {
  NoluLLInner& inner = layer_state(ll);
  Result<CheckoutSnapshot, DataError> checkout = co_await inner.data->current_checkout(org, repo);
  if (!checkout) co_return false;
  if (is_zero(checkout->change_id)) co_return true;
  const std::optional<std::string> id = inner.data->keys().repository_id(org, repo);
  if (!id) co_return false;
  // An advance whose reset could not run is repaired by the next entry.
  if (inner.publications.publication(org, repo)->reset_pending()) co_return false;
  co_return inner.realtime_watchers.read(*id, [&](const std::unique_ptr<RealtimeWatcher>* watcher) {
    return watcher != nullptr && (*watcher)->change_id() == checkout->change_id && (*watcher)->is_alive();
  });
}

platform::Task<bool> watcher_is_current(NoluLL ll, std::string org, std::string repo, vcs::ChangeId change_id,
                                        std::uint64_t generation) {
  NoluLLInner& inner = layer_state(ll);
  const std::optional<std::string> id = inner.data->keys().repository_id(org, repo);
  if (!id) co_return false;
  const bool listed = inner.realtime_watchers.read(*id, [&](const std::unique_ptr<RealtimeWatcher>* watcher) {
    return watcher != nullptr && (*watcher)->change_id() == change_id && (*watcher)->generation() == generation;
  });
  if (!listed) co_return false;
  Result<CheckoutSnapshot, DataError> checkout = co_await inner.data->current_checkout(org, repo);
  co_return checkout && checkout->change_id == change_id;
}

void record_op_invalidation(WatcherMap& watchers, const RepoKeys& keys, std::string_view org, std::string_view repo,
                            const vcs::ChangeId& change_id, std::uint64_t generation, std::uint64_t op_id,
                            std::vector<Invalidation> hints) {
  const std::optional<std::string> id = keys.repository_id(org, repo);
  if (!id) {
    NOLU_WARN(kLLRealtimeTarget, "discarding realtime invalidation for unresolved repository",
              log::field("org", org), log::field("repo", repo));
    return;
  }
  const std::size_t path_count = hints.size();
  const bool recorded = watchers.update(*id, [&](WatcherMap::Entry& entry) {
    if (!entry.occupied()) return false;
    RealtimeWatcher& watcher = *entry.value();
    if (watcher.change_id() != change_id || watcher.generation() != generation) return false;
    watcher.record_invalidations(op_id, std::move(hints));
    return true;
  });
  if (recorded) {
    NOLU_DEBUG(kLLRealtimeTarget, "recorded realtime op invalidation hints", log::field("org", org),
               log::field("repo", repo), log::field("op_id", op_id), log::field("path_count", path_count));
  }
}

InvalidationOutcome drain_op_invalidations(WatcherMap& watchers, const RepoKeys& keys, std::string_view org,
                                           std::string_view repo, const vcs::ChangeId& change_id,
                                           std::uint64_t generation, std::uint64_t bound) {
  const std::optional<std::string> id = keys.repository_id(org, repo);
  if (!id) return InvalidationOutcome::make_full();
  InvalidationOutcome outcome = watchers.update(*id, [&](WatcherMap::Entry& entry) {
    if (!entry.occupied()) return InvalidationOutcome::make_full();
    RealtimeWatcher& watcher = *entry.value();
    if (watcher.change_id() != change_id || watcher.generation() != generation) {
      return InvalidationOutcome::make_full();
    }
    return watcher.drain_invalidations_through(bound);
  });
  if (!outcome.full) {
    NOLU_DEBUG(kLLRealtimeTarget, "drained realtime op invalidation hints after commit advance",
               log::field("org", org), log::field("repo", repo), log::field("path_count", outcome.paths.size()));
  }
  return outcome;
}

void stop_all(NoluLLInner& inner) {
  std::vector<std::string> ids;
  inner.realtime_watchers.for_each(
      [&](const std::string& id, const std::unique_ptr<RealtimeWatcher>&) { ids.push_back(id); });
  for (const std::string& id : ids) remove_watcher(inner.realtime_watchers, id);
}

void set_reconnect_pause(const NoluLL& ll, std::chrono::milliseconds pause) {
  layer_state(ll).realtime_reconnect_pause_ms.store(pause.count(), std::memory_order_relaxed);
}

std::size_t watch_count(const NoluLL& ll) { return layer_state(ll).realtime_watchers.size(); }

std::optional<std::pair<vcs::ChangeId, std::uint64_t>> watch_of(const NoluLL& ll, std::string_view org,
                                                                std::string_view repo) {
  const NoluLLInner& inner = layer_state(ll);
  const std::optional<std::string> id = inner.data->keys().repository_id(org, repo);
  if (!id) return std::nullopt;
  return inner.realtime_watchers.read(
      *id, [](const std::unique_ptr<RealtimeWatcher>* watcher) -> std::optional<std::pair<vcs::ChangeId, std::uint64_t>> {
        if (watcher == nullptr) return std::nullopt;
        return std::pair((*watcher)->change_id(), (*watcher)->generation());
      });
}

// ---- state entry and refresh --------------------------------------------------------

namespace {

// A call on the loaded repository that the service answered NOT_FOUND: the
// repository, or the change, is gone under the id the state was loaded by.
bool answered_not_found(const LLError& error) {
  const DataError* data = error.get<DataError>();
  const auto* sdk_error = data != nullptr ? data->get<DataError::Sdk>() : nullptr;
  if (sdk_error == nullptr || sdk_error->source.vcs() == nullptr) return false;
  return sdk_error->source.vcs()->code() == sdk::StatusCode::NOT_FOUND;
}

}  // namespace

platform::Task<Result<void, LLError>> ensure_repo_state_default(NoluLL ll, std::optional<vcs::Rev> revision,
                                                               std::string org, std::string repo) {
  NoluLLInner& inner = layer_state(ll);
  NoluData& data = *inner.data;
  if (data.has_repo_state(org, repo) && co_await watcher_is_healthy(ll, org, repo)) {
    co_return Result<void, LLError>{};
  }
  NOLU_CO_AWAIT_TRY(CheckoutTransitionGuard guard, data.lock_checkout_transition(org, repo));
  // The watchers are started before the guard goes, so no second caller
  // sees a loaded state without a watch and starts a second pair.
  if (data.has_repo_state(org, repo)) {
    // Another task may have finished the work while this one waited.
    if (co_await watcher_is_healthy(ll, org, repo)) co_return Result<void, LLError>{};
    Result<void, LLError> refreshed = co_await refresh_active_change_state(ll, org, repo);
    if (refreshed) co_return co_await start_watchers_without_refresh(std::move(ll), std::move(org), std::move(repo));
    NOLU_CO_AWAIT_TRY(std::optional<OpenedRepo> reopened,
                      reopen_if_recreated(ll, guard, org, repo, std::move(revision), refreshed.error()));
    if (!reopened) co_return refreshed;
    // What was presented under the retired identity goes now (its
    // buffered writes with it), before anything else could publish it
    // into the live repository.
    co_await reset_recreated_repo_presentations(ll, org, repo, reopened->repo_id, reopened->root_tree_id);
    if (reopened->refresh) co_return co_await start_watchers(std::move(ll), std::move(org), std::move(repo));
    co_return co_await start_watchers_without_refresh(std::move(ll), std::move(org), std::move(repo));
  }
  NOLU_CO_AWAIT_TRY(OpenedRepo opened, data.open_repo(guard, org, repo, std::move(revision)));
  co_await present_opened(ll, org, repo, opened);
  if (opened.refresh) co_return co_await start_watchers(std::move(ll), std::move(org), std::move(repo));
  co_return co_await start_watchers_without_refresh(std::move(ll), std::move(org), std::move(repo));
}

platform::Task<Result<OpenedRepo, LLError>> open_live_repo(NoluLL ll, const CheckoutTransitionGuard& guard,
                                                           std::string org, std::string repo,
                                                           std::optional<vcs::Rev> revision) {
  Result<OpenedRepo, DataError> opened = co_await layer_state(ll).data->open_repo(guard, org, repo, revision);
  if (opened) {
    co_await present_opened(ll, org, repo, *opened);
    co_return std::move(*opened);
  }
  LLError failure(std::move(opened).error());
  NOLU_CO_AWAIT_TRY(std::optional<OpenedRepo> reopened,
                    reopen_if_recreated(std::move(ll), guard, std::move(org), std::move(repo), std::move(revision),
                                        failure));
  if (!reopened) co_return make_unexpected(std::move(failure));
  co_return std::move(*reopened);
}

platform::Task<Result<std::optional<OpenedRepo>, LLError>> reopen_if_recreated(NoluLL ll,
                                                                               const CheckoutTransitionGuard& guard,
                                                                               std::string org, std::string repo,
                                                                               std::optional<vcs::Rev> revision,
                                                                               const LLError& failure) {
  if (!answered_not_found(failure)) co_return std::optional<OpenedRepo>();
  NoluLLInner& inner = layer_state(ll);
  NoluData& data = *inner.data;
  // Deleted on the service, perhaps made again under the same name: the
  // loaded state is let go and the live repository opened in its place.
  const std::optional<std::string> retired = data.keys().repository_id(org, repo);
  NOLU_CO_AWAIT_TRY(const bool replaced, data.retire_if_replaced(guard, org, repo));
  if (!replaced) co_return std::optional<OpenedRepo>();
  if (retired) remove_watcher(inner.realtime_watchers, *retired);
  NOLU_CO_AWAIT_TRY(OpenedRepo opened, data.open_repo(guard, org, repo, std::move(revision)));
  co_await present_opened(std::move(ll), std::move(org), std::move(repo), opened);
  co_return std::optional<OpenedRepo>(std::move(opened));
}

platform::Task<Result<void, LLError>> refresh_active_change_state(NoluLL ll, std::string org, std::string repo) {
  NoluLLInner& inner = layer_state(ll);
  NOLU_CO_AWAIT_TRY(auto loaded, inner.data->repo_client_and_checkout(org, repo));
  std::shared_ptr<sdk::VcsClient> client = std::move(loaded.first);
  const CheckoutSnapshot checkout = loaded.second;
  if (is_zero(checkout.change_id)) co_return Result<void, LLError>{};
  // Released before the client, on every path.
  RepoPathTransition transition = co_await begin_repo_path_transition(ll, org, repo);
  Result<sdk::GetChangeResult, sdk::VcsError> fetched = co_await client->get_change(checkout.change_id);
  Result<sdk::GetChangeResult, DataError> answered =
      context_vcs(std::move(fetched), "get_change", checkout.change_id.to_string());
  if (!answered) co_return make_unexpected(LLError(std::move(answered).error()));
  sdk::GetChangeResult polled = std::move(*answered);
  const vcs::Change& change = polled.change;
  std::optional<vcs::CommitOid> active = change.current_commit_oid;
  if (change.current_commit && change.current_commit->oid) active = change.current_commit->oid;
  // Replaced before the commit is tested: a change without a commit still
  // gets its conflict map.
  inner.data->replace_conflict_map(org, repo, std::move(polled.conflicts));
  if (!active) co_return make_unexpected(LLError::internal("get_change returned no current commit"));
  // The watermark stays: the change's last operation id may count
  // operations no commit holds yet, which the reset below cannot present.
  // The evolution log's entry for the commit raises it to what the commit
  // holds.
  NOLU_CO_AWAIT_TRY(const bool advanced, inner.data->advance_checkout_commit(org, repo, checkout.change_id,
                                                                             change.evolog_id, *active));
  // A reset an earlier advance could not run is owed as well.
  if (!advanced && !transition.publication()->reset_pending()) co_return Result<void, LLError>{};
  Result<void, LLError> reset = co_await presentation_reset::reset_repo_state(ll, org, repo);
  if (!reset) {
    // The checkout already names the new commit: without the mark no later
    // refresh or advance would see a reason to reset.
    platform::MutexGuard state = co_await transition.publication()->lock_state();
    transition.publication()->set_reset_pending(state, true);
  }
  co_return reset;
}

// ---- watch events --------------------------------------------------------------------

std::vector<std::string> presentation_paths_for_repository(const NoluLLInner& inner, std::string_view org,
                                                           std::string_view repo, std::string_view path) {
  const std::size_t first = path.find_first_not_of('/');
  const std::string_view trimmed =
      first == std::string_view::npos ? std::string_view() : path.substr(first, path.find_last_not_of('/') - first + 1);
  const std::shared_ptr<const NamespaceLayout> layout = inner.layout.get();
  if (!layout) {
    std::string joined = fmt::format("/{}/{}", org, repo);
    if (!trimmed.empty()) fmt::format_to(std::back_inserter(joined), "/{}", trimmed);
    return {std::move(joined)};
  }
  const std::optional<std::string> id = inner.data->keys().repository_id(org, repo);
  if (!id) return {};
  const std::vector<std::string_view> inside = path_components(trimmed);
  std::vector<std::string> paths;
  for (const MountRecord& mount : layout->mounts) {
    if (mount.repository.id != *id) continue;
    std::vector<std::string> components = mount.components;
    components.insert(components.end(), inside.begin(), inside.end());
    const std::optional<MountMatch> deepest = layout->resolve(std::span<const std::string>(components));
    // A nested mount of another repository covers the path.
    if (deepest && deepest->mount != mount.index) continue;
    std::string presented = mount.path;
    if (!trimmed.empty()) {
      if (presented.empty() || presented.back() != '/') presented.push_back('/');
      presented.append(trimmed);
    }
    paths.push_back(std::move(presented));
  }
  return paths;
}

std::vector<WatchEvent> events_for_commit_advance(const NoluLLInner& inner, std::string_view org,
                                                  std::string_view repo, const std::map<std::string, bool>* paths) {
  std::vector<WatchEvent> events;
  if (paths == nullptr || paths->empty()) {
    for (std::string& root : presentation_paths_for_repository(inner, org, repo, "")) {
      events.push_back(WatchEvent{std::move(root), true});
    }
    return events;
  }
  for (const auto& [path, recursive] : *paths) {
    for (std::string& presented : presentation_paths_for_repository(inner, org, repo, path)) {
      events.push_back(WatchEvent{std::move(presented), recursive});
    }
  }
  return events;
}

}  // namespace nolu::core::realtime
