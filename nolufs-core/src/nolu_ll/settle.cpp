// The moves of the presentation's operation bound that take the service's
// word (realtime.hpp, "the operation bound"; presented_ops.hpp has the
// invariant): a fresh opening, a snapshot of ours presented, the
// presentation settled to the change as the service holds it, and the
// answer a caller hears when its change operation failed.
#include <algorithm>
#include <chrono>
#include <memory>
#include <utility>

#include "nolu/platform/log.hpp"
#include "nolu/platform/runtime.hpp"
#include "nolu/sdk/vcs_client.hpp"
#include "nolu_data/nolu_data.hpp"
#include "nolu_data/write_handle/write_handle.hpp"
#include "nolu_ll/inner.hpp"
#include "nolu_ll/log_targets.hpp"
#include "nolu_ll/nolu_ll_internal.hpp"
#include "nolu_ll/realtime.hpp"
#include "nolu_ll/repo_services.hpp"
#include "nolu_ll/reset.hpp"

namespace nolu::core::realtime {
namespace {

// Pauses of the background settle: from 250 ms, doubling to 4 s while it
// fails, so that a service refusing snapshots for good is asked at most a
// few times a second at first and once every 4 s after, and what it
// refused is shown within about 4 s of its refusals ending.
constexpr std::chrono::milliseconds kSettleRetryFirst{250};
constexpr std::chrono::milliseconds kSettleRetryCap{4000};

std::shared_ptr<RepoPathPublication> publication_of(const NoluLL& ll, const std::string& org,
                                                    const std::string& repo) {
  return layer_state(ll).publications.publication(org, repo);
}

// Whether the presentation lacks what the service holds, or shows
// operations of ours no commit holds yet: something for a settle to do.
platform::Task<bool> settle_needed(RepoPathPublication& publication) {
  PresentedOps& ops = publication.late_ops();
  if (ops.take_settle_required()) co_return true;
  const platform::MutexGuard state = co_await publication.lock_state();
  const std::optional<PresentedOps::Presented> presented = ops.presented(state);
  if (!presented) co_return false;
  if (presented->local || ops.readiness(state) != PresentedOps::Readiness::Ready) co_return true;
  co_return ops.wanted_through() > presented->through_op_id;
}

// Whether a failed settle may pass if tried again: the service failing in
// a way that can change (unreachable, overloaded, refusing for now, others'
// operations arriving), not a refusal of what was asked as such (the
// repository or change gone, the request invalid) nor one of ours (a
// read-only repository, an internal fault).
bool settle_may_pass(const LLError& error) {
  const DataError* data = error.get<LLError::Data>();
  const auto* sdk_error = data != nullptr ? data->get<DataError::Sdk>() : nullptr;
  if (sdk_error == nullptr || sdk_error->source.vcs() == nullptr) return false;
  const std::optional<sdk::StatusCode> code = sdk_error->source.vcs()->code();
  if (!code) return true;
  switch (*code) {
    case sdk::StatusCode::NOT_FOUND:
    case sdk::StatusCode::INVALID_ARGUMENT:
    case sdk::StatusCode::OUT_OF_RANGE:
    case sdk::StatusCode::UNIMPLEMENTED:
      return false;
    default:
      return true;
  }
}

// At most one settle of a repository starts every kSettleSpacing: a burst of
// refused operations, each settling before it answers, asks the service a
// few times a second, not once per refusal (with the one try again a
// stale refusal may bring, at most four snapshots a second).
constexpr std::chrono::milliseconds kSettleSpacing{500};

// The watch events of a settle that presented `target` over `before`: the
// paths the operations between their bounds touched, from the hints the
// change-op stream buffered (everything when they are incomplete, or when
// the bound shown before was not known). The hints through the earlier
// bound are operations shown already (ours among them, whose echoes never
// drain them) and are dropped unannounced. Called under the repository's
// path transition.
void publish_settled_events(const NoluLL& ll, const std::string& org, const std::string& repo,
                            const std::optional<PresentedOps::Presented>& before,
                            const PresentedOps::Presented& target) {
  NoluLLInner& inner = layer_state(ll);
  InvalidationOutcome outcome = InvalidationOutcome::make_full();
  if (const auto watch = watch_of(ll, org, repo)) {
    const auto& [change_id, generation] = *watch;
    if (before && before->exact && before->through_op_id > 0) {
      (void)drain_op_invalidations(inner.realtime_watchers, inner.data->keys(), org, repo, change_id, generation,
                                   before->through_op_id);
    }
    InvalidationOutcome brought = drain_op_invalidations(inner.realtime_watchers, inner.data->keys(), org, repo,
                                                         change_id, generation, target.through_op_id);
    if (before && before->exact) outcome = std::move(brought);
  }
  // Nothing between the bounds (a commit of what was shown already): no
  // event, where an empty map would announce the whole repository.
  if (!outcome.full && outcome.paths.empty()) return;
  for (WatchEvent& event : events_for_commit_advance(inner, org, repo, outcome.full ? nullptr : &outcome.paths)) {
    (void)inner.events.send(std::move(event));
  }
}

// Ends the background settle's turn however its task ends.
struct SettleTurn {
  explicit SettleTurn(std::shared_ptr<RepoPathPublication> held) noexcept : publication(std::move(held)) {}
  std::shared_ptr<RepoPathPublication> publication;
  bool held = true;
  SettleTurn(const SettleTurn&) = delete;
  SettleTurn& operator=(const SettleTurn&) = delete;
  ~SettleTurn() {
    if (held) publication->late_ops().end_settle();
  }
};

platform::Task<void> settle_later(std::weak_ptr<NoluLLInner> weak_layer, std::shared_ptr<RepoPathPublication> publication,
                                  std::string org, std::string repo, std::chrono::milliseconds delay) {
  SettleTurn turn{publication};
  std::chrono::milliseconds pause = delay;
  // Known to be needed already (asked right after a settle that succeeded):
  // asking again would take a request that arrived meanwhile as answered.
  bool needed = false;
  while (true) {
    co_await platform::sleep_for(pause);
    if (!std::exchange(needed, false) && !co_await settle_needed(*publication)) {
      // Nothing to do: the turn ends, unless a request came in between the
      // check and the end (its scheduler found the turn taken).
      turn.held = false;
      publication->late_ops().end_settle();
      if (!co_await settle_needed(*publication) || !publication->late_ops().begin_settle()) co_return;
      turn.held = true;
      pause = kSettleRetryFirst;
      continue;
    }
    std::shared_ptr<NoluLLInner> strong = weak_layer.lock();
    if (!strong) co_return;
    NoluLL ll(std::move(strong));
    // Stopped with the repository's watch (the filesystem closed): a later
    // call installs a new one, and whatever it lands asks again.
    if (!watch_of(ll, org, repo)) co_return;
    Result<void, LLError> settled = co_await settle_presentation(ll, org, repo);
    // Growing pauses whatever the outcome: a settle that succeeds and still
    // leaves something to settle (a reset that could not run) is not asked
    // for again at once either.
    pause = std::clamp(pause * 2, kSettleRetryFirst, kSettleRetryCap);
    if (settled) {
      // Done: the turn ends now rather than after the pause, so that the
      // next request (another writer's next operation) is settled after
      // its own delay, not after whatever this turn's pause has grown to.
      needed = co_await settle_needed(*publication);
      if (!needed) pause = std::chrono::milliseconds(0);
      continue;
    }
    if (!settle_may_pass(settled.error())) {
      NOLU_WARN(kLLRealtimeTarget, "settling the presentation failed for good", log::field("org", org),
                log::field("repo", repo), log::field("err", settled.error().to_string()));
      co_return;
    }
    NOLU_DEBUG(kLLRealtimeTarget, "settling the presentation failed; trying again", log::field("org", org),
               log::field("repo", repo), log::field("err", settled.error().to_string()));
  }
}

}  // namespace

platform::Task<void> present_opened(NoluLL ll, std::string org, std::string repo, const OpenedRepo& opened) {
  if (opened.refresh) co_return;
  auto loaded = co_await layer_state(ll).data->repo_client_and_checkout(org, repo);
  if (!loaded) co_return;
  const std::shared_ptr<RepoPathPublication> publication = publication_of(ll, org, repo);
  // The opening's snapshot told the commit's bound. Without it the commit
  // is presented unconfirmed: nothing is sent against it until the change
  // is settled, or the evolution log's entry of the commit gives its bound.
  const PresentedOps::Presented opened_at =
      opened.commit_bound
          ? PresentedOps::Presented{loaded->second.commit_id, *opened.commit_bound, true, opened.root_tree_id}
          : PresentedOps::Presented{loaded->second.commit_id, 0, false, opened.root_tree_id};
  {
    const platform::MutexGuard state = co_await publication->lock_state();
    publication->ops(state).start(state, opened_at);
  }
  // Settled in the background until its bound is known (the evolution
  // log's entry of the commit, or a snapshot once snapshots pass).
  if (!opened.commit_bound) schedule_settle(ll, org, repo, kSettleRetryFirst);
}

platform::Task<void> present_snapshot(NoluLL ll, std::string org, std::string repo, SnapshotTreeUpdate made,
                                      Announce announce) {
  const std::shared_ptr<RepoPathPublication> publication = publication_of(ll, org, repo);
  const PresentedOps::Presented target = presented_by(made);
  RepoPathTransition transition = co_await begin_repo_path_transition(ll, org, repo);
  // What was shown before, for the watch events of what the reset brings.
  std::optional<PresentedOps::Presented> before;
  {
    const platform::MutexGuard state = co_await publication->lock_state();
    PresentedOps& ops = publication->ops(state);
    const std::optional<PresentedOps::Presented> presented = ops.presented(state);
    before = presented;
    if (presented && presented->local) {
      // Operations of ours shown through trees computed here: a commit
      // holding exactly them has those very trees, and only its id is new.
      if (presented->through_op_id == target.through_op_id && presented->root == target.root &&
          !publication->reset_pending()) {
        ops.present(state, target);
        layer_state(ll).data->release_local_trees(org, repo);
        co_return;
      }
      // Ours went on past that commit meanwhile.
      if (presented->through_op_id > target.through_op_id) co_return;
    } else {
      // The commit shows already (a snapshot that found nothing new to
      // record): only its bound was not known.
      if (presented && presented->commit == target.commit && !publication->reset_pending()) {
        ops.present(state, target);
        co_return;
      }
      // An advance presented a later commit meanwhile.
      if (presented && presented->exact && presented->through_op_id >= target.through_op_id) co_return;
    }
  }
  Result<void, LLError> reset = co_await presentation_reset::reset_repo_state(ll, org, repo, target);
  if (!reset) {
    NOLU_WARN(kLLRealtimeTarget, "failed to present a commit of the change", log::field("org", org),
              log::field("repo", repo), log::field("err", reset.error().to_string()));
    const platform::MutexGuard state = co_await publication->lock_state();
    publication->set_reset_pending(state, true);
    co_return;
  }
  // Published under the transition, as an advance's are: no advance can
  // drain the same hints in between.
  if (announce == Announce::Others) publish_settled_events(ll, org, repo, before, target);
}

platform::Task<Result<void, LLError>> settle_presentation(NoluLL ll, std::string org, std::string repo) {
  NoluLLInner& inner = layer_state(ll);
  const std::shared_ptr<RepoPathPublication> publication = publication_of(ll, org, repo);
  const PresentedOps::Clock::time_point turn = publication->late_ops().settle_turn(kSettleSpacing);
  if (turn > PresentedOps::Clock::now()) co_await platform::sleep_for(turn - PresentedOps::Clock::now());
  std::optional<SnapshotTreeUpdate> made;
  {
    NOLU_CO_AWAIT_TRY(WriteHandle handle, inner.data->writeable(org, repo));
    if (handle.state() == nullptr || !handle.state()->has_active_change) co_return Result<void, LLError>{};
    NOLU_CO_AWAIT_TRY(WriteGuard writer, std::move(handle).lock_write());
    auto fetched = co_await writer.client()->get_change(writer.change_id());
    sdk::GetChangeResult change =
        NOLU_CO_TRY(context_vcs(std::move(fetched), "get_change", writer.change_id().to_string()));
    const std::uint64_t last = change.change.last_op_id;
    inner.data->replace_conflict_map(org, repo, std::move(change.conflicts));
    {
      const platform::MutexGuard state = co_await publication->lock_state();
      PresentedOps& ops = publication->ops(state);
      // Nothing presented yet (a state loaded by other means than this
      // layer's opening): the checkout shows as it was loaded, its bound
      // unknown.
      if (!ops.presented(state)) ops.start(state, PresentedOps::Presented{writer.state()->commit_id, 0, false});
      const std::optional<PresentedOps::Presented> presented = ops.presented(state);
      // Nothing the service holds is missing here. Operations of ours
      // shown through trees computed here still want the commit that
      // holds them.
      if (presented->through_op_id >= last && !presented->local) {
        ops.caught_up(state, last);
        co_return Result<void, LLError>{};
      }
      // Wanted until presented, however this try ends.
      ops.want_through(last);
    }
    // Asked once: the writer is held, which nothing may hold while the
    // client retries; callers try again on their own schedule.
    NOLU_CO_AWAIT_TRY(WriteGuard::SnapshotWithLaterOps taken,
                      writer.snapshot_with_later_ops(last, writer.client()->retry().single_attempt()));
    made = std::move(taken.update);
  }
  co_await present_snapshot(std::move(ll), std::move(org), std::move(repo), std::move(*made), Announce::Others);
  co_return Result<void, LLError>{};
}

platform::Task<Result<void, LLError>> make_presentation_ready(NoluLL ll, std::string org, std::string repo) {
  // (Awaited results are named first throughout: g++ 12 destroys a
  // temporary of a co_await expression twice.)
  const std::shared_ptr<RepoPathPublication> publication = publication_of(ll, org, repo);
  std::optional<std::chrono::steady_clock::time_point> deadline;
  std::chrono::milliseconds pause = kSettleRetryFirst;
  int settled_yet_unready = 0;
  while (true) {
    PresentedOps::Readiness readiness = PresentedOps::Readiness::Ready;
    {
      const platform::MutexGuard state = co_await publication->lock_state();
      readiness = publication->ops(state).readiness(state);
    }
    if (readiness == PresentedOps::Readiness::Ready) co_return Result<void, LLError>{};
    if (!deadline) {
      // One retry budget of the repository's client, from the first try.
      std::chrono::nanoseconds budget = std::chrono::seconds(30);
      if (auto loaded = co_await layer_state(ll).data->repo_client_and_checkout(org, repo)) {
        budget = loaded->first->retry().max_elapsed_time.value_or(budget);
      }
      deadline = std::chrono::steady_clock::now() + budget;
    }
    Result<void, LLError> settled = co_await settle_presentation(ll, org, repo);
    if (settled) {
      // Others' operations kept arriving, or what the settle made could not
      // be presented: the caller's operation is overtaken as any other.
      if (++settled_yet_unready >= 3) co_return make_unexpected(LLError::StaleWrite{});
      continue;
    }
    const bool overtaken =
        settled.error().is<LLError::Data>() && is_stale_write(*settled.error().get<LLError::Data>());
    // A refusal that may pass is tried again within the budget, nothing
    // held meanwhile (the evolution log may confirm the bound first); the
    // rest, and whatever is left once the budget is spent, is the
    // background's.
    if (!overtaken && settle_may_pass(settled.error()) && std::chrono::steady_clock::now() + pause < *deadline) {
      co_await platform::sleep_for(pause);
      pause = std::min(pause * 2, std::chrono::milliseconds(1000));
      continue;
    }
    schedule_settle(ll, org, repo, kSettleRetryFirst);
    // Others' operations kept arriving while the change was snapshotted:
    // nothing was sent, and the caller's operation is overtaken as any
    // other.
    if (overtaken) co_return make_unexpected(LLError::StaleWrite{});
    co_return settled;
  }
}

void schedule_settle(const NoluLL& ll, const std::string& org, const std::string& repo,
                     std::chrono::milliseconds delay, std::uint64_t unless_presented_through) {
  std::shared_ptr<RepoPathPublication> publication = publication_of(ll, org, repo);
  // Recorded before the turn is asked for: a settle under way sees it at
  // its next check, however the two race.
  if (unless_presented_through == 0) {
    publication->late_ops().require_settle();
  } else {
    publication->late_ops().want_through(unless_presented_through);
  }
  if (!publication->late_ops().begin_settle()) return;
  platform::spawn_detached(settle_later(weak(ll), std::move(publication), org, repo, delay));
}

platform::Task<LLError> answer_failed_operation(NoluLL ll, std::string org, std::string repo, DataError error,
                                                std::uint64_t based_on) {
  if (!may_have_applied(error)) {
    if (!overtakes_write(error)) co_return LLError(std::move(error));
    // Refused: nothing of it was applied. The caller hears StaleWrite once
    // the presentation is the change as the service holds it (its conflicts
    // too), so that its next try is based on, and sent against, every
    // operation there. Should that fail (others' operations arriving all
    // the while, the service unreachable), the answer is the same: a try
    // sent against what is presented is refused again, never applied over
    // what it lacks.
    if (Result<void, LLError> settled = co_await settle_presentation(ll, org, repo);
        !settled) {
      schedule_settle(ll, org, repo, kSettleRetryFirst);
      NOLU_WARN(kLLRealtimeTarget, "failed to refresh local state after stale write", log::field("org", org),
                log::field("repo", repo), log::field("original_error", error.to_string()),
                log::field("refresh_error", settled.error().to_string()));
    }
    co_return LLError(LLError::StaleWrite{});
  }

  // The answer was lost or late: only the service can tell what it holds.
  const bool late = answer_may_be_late(error);
  std::optional<std::uint64_t> service_last;
  if (auto loaded = co_await layer_state(ll).data->repo_client_and_checkout(org, repo)) {
    const std::shared_ptr<sdk::VcsClient>& client = loaded->first;
    if (auto fetched = co_await client->get_change(loaded->second.change_id)) {
      service_last = fetched->change.last_op_id;
    }
    if (late) {
      // Until then the operation may still arrive at the service.
      const std::chrono::nanoseconds budget = client->retry().max_elapsed_time.value_or(std::chrono::seconds(30));
      publication_of(ll, org, repo)->late_ops().expect_late(PresentedOps::Clock::now() + 2 * budget);
    }
  }
  // Nothing landed after the operation's base, and no answer can still
  // come: the service's own error stands, nothing of it applied.
  if (service_last && *service_last == based_on && !late) co_return LLError(std::move(error));
  NOLU_INFO(kLLRealtimeTarget, "a change operation's answer was lost; presenting what the service holds",
            log::field("org", org), log::field("repo", repo), log::field("based_on", based_on),
            log::field("err", error.to_string()));
  {
    const std::shared_ptr<RepoPathPublication> publication = publication_of(ll, org, repo);
    const platform::MutexGuard state = co_await publication->lock_state();
    publication->ops(state).fall_behind(state, based_on);
  }
  if (service_last && *service_last != based_on) {
    if (Result<void, LLError> settled = co_await settle_presentation(ll, org, repo);
        !settled) {
      schedule_settle(ll, org, repo, kSettleRetryFirst);
    }
  } else if (!service_last) {
    schedule_settle(ll, org, repo, kSettleRetryFirst);
  }
  co_return LLError(LLError::OutcomeUnknown{});
}

}  // namespace nolu::core::realtime

namespace nolu::core {

namespace {

// The data layer's trees of one repository, for a writer's LocalLanding.
class RepoLocalTrees final : public LocalTreeSource {
 public:
  RepoLocalTrees(std::shared_ptr<NoluData> data, std::string org, std::string repo)
      : data_(std::move(data)), org_(std::move(org)), repo_(std::move(repo)) {}

  platform::Task<Result<std::vector<TreeEntry>, DataError>> list(vcs::TreeOid tree) override {
    NOLU_CO_AWAIT_TRY(TreeList listed, data_->list_tree_shared(org_, repo_, tree));
    co_return listed->to_vector();
  }
  void hold(std::vector<std::pair<vcs::TreeOid, std::vector<TreeEntry>>> listings) override {
    data_->hold_local_trees(org_, repo_, std::move(listings));
  }

 private:
  std::shared_ptr<NoluData> data_;
  std::string org_;
  std::string repo_;
};

}  // namespace

std::shared_ptr<LocalTreeSource> local_tree_source(const NoluLL& ll, std::string org, std::string repo) {
  return std::make_shared<RepoLocalTrees>(layer_state(ll).data, std::move(org), std::move(repo));
}

PresentedOps::Presented presented_by(const SnapshotTreeUpdate& update) {
  return PresentedOps::Presented{update.commit_id, update.compacted_through_op_id, true, update.root_tree_id,
                                 update.local};
}

Result<void, LLError> base_writer_on_presentation(RepoPathPublication& publication, const platform::MutexGuard& state,
                                                  WriteGuard& writer, Ino stale_addr,
                                                  std::shared_ptr<LocalTreeSource> trees) {
  PresentedOps& ops = publication.ops(state);
  // Behind, unconfirmed or nothing presented: the caller settles first
  // (realtime::make_presentation_ready) and tries again.
  if (ops.readiness(state) != PresentedOps::Readiness::Ready) return make_unexpected(LLError::Stale{stale_addr});
  const PresentedOps::Presented presented = *ops.presented(state);
  std::optional<LocalLanding> landing;
  if (presented.root != vcs::TreeOid{} && trees) {
    landing = LocalLanding{presented.commit, presented.root, presented.local, std::move(trees)};
  }
  writer.base_on(presented.through_op_id, std::move(landing));
  return {};
}

}  // namespace nolu::core
