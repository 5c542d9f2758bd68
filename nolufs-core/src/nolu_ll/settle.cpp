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

// Pauses of a background settle that fails: from 1 s, doubling to 15 s.
constexpr std::chrono::milliseconds kSettleRetryFirst{1000};
constexpr std::chrono::milliseconds kSettleRetryCap{15000};
// Failed settles tried for others' operations alone (about 30 s of pauses).
constexpr int kSettleTriesWhenReady = 5;

std::shared_ptr<RepoPathPublication> publication_of(const NoluLL& ll, const std::string& org,
                                                    const std::string& repo) {
  return layer_state(ll).publications.publication(org, repo);
}

platform::Task<PresentedOps::Readiness> readiness_of(RepoPathPublication& publication) {
  const platform::MutexGuard state = co_await publication.lock_state();
  co_return publication.ops(state).readiness(state);
}

// Ends the background settle's turn however its task ends.
struct SettleTurn {
  explicit SettleTurn(std::shared_ptr<RepoPathPublication> held) noexcept : publication(std::move(held)) {}
  std::shared_ptr<RepoPathPublication> publication;
  SettleTurn(const SettleTurn&) = delete;
  SettleTurn& operator=(const SettleTurn&) = delete;
  ~SettleTurn() { publication->late_ops().end_settle(); }
};

platform::Task<void> settle_later(std::weak_ptr<NoluLLInner> weak_layer, std::shared_ptr<RepoPathPublication> publication,
                                  std::string org, std::string repo, std::chrono::milliseconds delay,
                                  std::uint64_t unless_presented_through) {
  const SettleTurn turn{publication};
  std::chrono::milliseconds pause = delay;
  int tries = 0;
  while (true) {
    co_await platform::sleep_for(pause);
    // A commit holding the operation that asked for this was presented
    // meanwhile (its writer's snapshot came): nothing to do, nothing asked.
    const bool required = publication->late_ops().take_settle_required();
    if (tries == 0 && !required && unless_presented_through != 0 &&
        publication->late_ops().confirmed_bound_hint() >= unless_presented_through) {
      co_return;
    }
    std::shared_ptr<NoluLLInner> strong = weak_layer.lock();
    if (!strong) co_return;
    NoluLL ll(std::move(strong));
    Result<void, LLError> settled = co_await settle_presentation(ll, org, repo);
    if (settled) co_return;
    // Tried again while nothing may be sent (an operation of ours missing,
    // a bound unconfirmed), and a few times for others' operations the
    // presentation lacks.
    const PresentedOps::Readiness readiness = co_await readiness_of(*publication);
    if (readiness == PresentedOps::Readiness::Ready && ++tries >= kSettleTriesWhenReady) co_return;
    NOLU_DEBUG(kLLRealtimeTarget, "settling the presentation failed; trying again", log::field("org", org),
               log::field("repo", repo), log::field("err", settled.error().to_string()));
    pause = std::clamp(pause * 2, kSettleRetryFirst, kSettleRetryCap);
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
  const PresentedOps::Presented opened_at = opened.commit_bound
                                                ? PresentedOps::Presented{loaded->second.commit_id, *opened.commit_bound}
                                                : PresentedOps::Presented{loaded->second.commit_id, 0, false};
  const platform::MutexGuard state = co_await publication->lock_state();
  publication->ops(state).start(state, opened_at);
}

platform::Task<void> present_snapshot(NoluLL ll, std::string org, std::string repo, SnapshotTreeUpdate made) {
  const std::shared_ptr<RepoPathPublication> publication = publication_of(ll, org, repo);
  const PresentedOps::Presented target{made.commit_id, made.compacted_through_op_id};
  RepoPathTransition transition = co_await begin_repo_path_transition(ll, org, repo);
  {
    const platform::MutexGuard state = co_await publication->lock_state();
    PresentedOps& ops = publication->ops(state);
    const std::optional<PresentedOps::Presented> presented = ops.presented(state);
    // The commit shows already (a snapshot that found nothing new to
    // record): only its bound was not known.
    if (presented && presented->commit == target.commit && !publication->reset_pending()) {
      ops.present(state, target);
      co_return;
    }
    // An advance presented a later commit meanwhile.
    if (presented && presented->exact && presented->through_op_id >= target.through_op_id) co_return;
  }
  Result<void, LLError> reset = co_await presentation_reset::reset_repo_state(ll, org, repo, target);
  if (!reset) {
    NOLU_WARN(kLLRealtimeTarget, "failed to present a commit of the change", log::field("org", org),
              log::field("repo", repo), log::field("err", reset.error().to_string()));
    const platform::MutexGuard state = co_await publication->lock_state();
    publication->set_reset_pending(state, true);
  }
}

platform::Task<Result<void, LLError>> settle_presentation(NoluLL ll, std::string org, std::string repo) {
  NoluLLInner& inner = layer_state(ll);
  const std::shared_ptr<RepoPathPublication> publication = publication_of(ll, org, repo);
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
      if (presented->through_op_id >= last) {
        // Nothing the service holds is missing here.
        ops.caught_up(state, last);
        co_return Result<void, LLError>{};
      }
    }
    NOLU_CO_AWAIT_TRY(WriteGuard::SnapshotWithLaterOps taken, writer.snapshot_with_later_ops(last));
    made = std::move(taken.update);
  }
  co_await present_snapshot(std::move(ll), std::move(org), std::move(repo), std::move(*made));
  co_return Result<void, LLError>{};
}

platform::Task<Result<void, LLError>> make_presentation_ready(NoluLL ll, std::string org, std::string repo) {
  // (Awaited results are named first throughout: g++ 12 destroys a
  // temporary of a co_await expression twice.)
  const std::shared_ptr<RepoPathPublication> publication = publication_of(ll, org, repo);
  const PresentedOps::Readiness readiness = co_await readiness_of(*publication);
  if (readiness == PresentedOps::Readiness::Ready) co_return Result<void, LLError>{};
  Result<void, LLError> settled = co_await settle_presentation(std::move(ll), std::move(org), std::move(repo));
  // Others' operations kept arriving while the change was snapshotted:
  // nothing was sent, and the caller's operation is overtaken as any other.
  if (!settled && settled.error().is<LLError::Data>() && is_stale_write(*settled.error().get<LLError::Data>())) {
    co_return make_unexpected(LLError::StaleWrite{});
  }
  co_return settled;
}

void schedule_settle(const NoluLL& ll, const std::string& org, const std::string& repo,
                     std::chrono::milliseconds delay, std::uint64_t unless_presented_through) {
  std::shared_ptr<RepoPathPublication> publication = publication_of(ll, org, repo);
  if (!publication->late_ops().begin_settle()) {
    if (unless_presented_through == 0) publication->late_ops().require_settle();
    return;
  }
  platform::spawn_detached(
      settle_later(weak(ll), std::move(publication), org, repo, delay, unless_presented_through));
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
    if (Result<void, LLError> settled = co_await settle_presentation(ll, org, repo); !settled) {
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
    if (Result<void, LLError> settled = co_await settle_presentation(ll, org, repo); !settled) {
      schedule_settle(ll, org, repo, kSettleRetryFirst);
    }
  } else if (!service_last) {
    schedule_settle(ll, org, repo, kSettleRetryFirst);
  }
  co_return LLError(LLError::OutcomeUnknown{});
}

}  // namespace nolu::core::realtime

namespace nolu::core {

Result<void, LLError> base_writer_on_presentation(RepoPathPublication& publication, const platform::MutexGuard& state,
                                                  WriteGuard& writer, Ino stale_addr) {
  PresentedOps& ops = publication.ops(state);
  // Behind, unconfirmed or nothing presented: the caller settles first
  // (realtime::make_presentation_ready) and tries again.
  if (ops.readiness(state) != PresentedOps::Readiness::Ready) return make_unexpected(LLError::Stale{stale_addr});
  writer.base_on(ops.presented(state)->through_op_id);
  return {};
}

}  // namespace nolu::core
