// Change switching, listing, bookmarks and descriptions at the layer's
// level (nolu_ll.hpp, "changes and bookmarks").
#include <algorithm>
#include <limits>
#include <utility>
#include <variant>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "nolu/platform/log.hpp"
#include "nolu/sdk/vcs_client.hpp"
#include "nolu_data/nolu_data.hpp"
#include "nolu_data/write_handle/bookmark_refs.hpp"
#include "nolu_data/write_handle/bookmark_selection.hpp"
#include "nolu_data/write_handle/write_handle.hpp"
#include "nolu_ll/inner.hpp"
#include "nolu_ll/log_targets.hpp"
#include "nolu_ll/nolu_ll_internal.hpp"
#include "nolu_ll/realtime.hpp"
#include "nolu_ll/reset.hpp"

namespace nolu::core {
namespace {

// The `{:?}` format quotes and escapes the text, so a message reading None shows as Some("None")
// and can't be mistaken for an absent one, which shows as None.
std::string message_field(const std::optional<std::string>& message) {
  return message ? fmt::format("Some({:?})", *message) : std::string("None");
}

// The caller keeps the returned span in a named local, so that it covers the rest of the caller's
// scope; an unnamed result would end at once.
log::Span info_span(std::string_view name, std::vector<log::Field> fields) {
  return log::Span(log::Level::Info, kLLVcsTarget, std::string(name), std::move(fields));
}

// The guards of a running switch, released in the order its outcome asks
// for: on success the checkout-transition lock goes first, so the next
// switch may queue while readers still wait for the transition's end; on
// failure the transition ends first, so no reader waits on a lock that is
// about to go anyway.
struct SwitchGuards {
  // Declared before the transition, so that if the struct is destroyed without a call to release,
  // reverse member order ends the transition first, as on failure.
  std::optional<CheckoutTransitionGuard> lock;
  std::optional<RepoPathTransition> transition;

  void release(bool succeeded) {
    if (succeeded) {
      lock.reset();
      transition.reset();
    } else {
      transition.reset();
      lock.reset();
    }
  }
};

// Runs one checkout switch: the checkout-transition lock, the path
// transition, `perform(lock)` (the data layer's switch, handing back the
// state write-locked), then finish_checkout_transition; the guards are
// released in the order the outcome asks for. The new change's id.
template <class Perform>
platform::Task<Result<vcs::ChangeId, LLError>> run_switch(NoluLL& ll, NoluData& data, std::string org,
                                                          std::string repo, Perform& perform) {
  // Takes the lock first and begins the transition only under it, so a failed lock returns with no
  // transition begun and nothing to release.
  SwitchGuards guards;
  Result<CheckoutTransitionGuard, DataError> locked = co_await data.lock_checkout_transition(org, repo);
  if (!locked) co_return make_unexpected(LLError(std::move(locked).error()));
  guards.lock.emplace(std::move(*locked));
  guards.transition.emplace(co_await begin_repo_path_transition(ll, org, repo));
  // `perform` is held by reference and gets the lock on loan: the caller must keep the callable
  // alive until this task ends, and the lock stays owned by `guards`.
  Result<CheckoutTransitionResult, LLError> switched = co_await perform(*guards.lock);
  if (!switched) {
    guards.release(false);
    co_return make_unexpected(std::move(switched).error());
  }
  // Copied out now, because the next call consumes the whole result.
  const vcs::ChangeId change = switched->change_id;
  Result<void, LLError> finished = co_await finish_checkout_transition(ll, org, repo, std::move(*switched));
  // The data layer has already switched by this point. A failure of the finishing step changes the
  // release order and the returned result, but nothing here switches back.
  guards.release(finished.has_value());
  if (!finished) co_return make_unexpected(std::move(finished).error());
  co_return change;
}

// Shared by describe_change and checkpoint, so a description is logged under the same span name
// from either. It takes references and formats them at once, so callers must build the span before
// they move the strings away.
log::Span describe_span(const std::string& message, const std::string& org, const std::string& repo,
                        const std::optional<vcs::Rev>& rev) {
  return info_span("NoluLL::describe_change",
                   {log::field("message", message), log::field("org", org), log::field("repo", repo),
                    log::field("rev", rev ? fmt::format("Some({})", *rev) : std::string("None"))});
}

// The description itself, through the repository's writer, for a caller
// that already entered the repository's state (the checkpoint holds the
// checkout-transition lock, which a state entry could need).
platform::Task<Result<void, LLError>> describe_through_writer(NoluData& data, std::string org, std::string repo,
                                                              std::string message, std::optional<vcs::Rev> rev) {
  // The strings and the revision are taken by value, so they live in the coroutine's own frame
  // across its suspensions. The handle is used up by the one description it makes.
  NOLU_CO_AWAIT_TRY(WriteHandle handle, data.writeable(std::move(org), std::move(repo)));
  NOLU_CO_AWAIT_TRY_VOID(std::move(handle).describe_change(std::move(rev), std::move(message)));
  co_return Result<void, LLError>{};
}

// The guards of a checkpoint, taken outermost first as it goes and released
// innermost first on every exit: the path transition (so readers waiting
// for the new presentation go first), then the write fence (so queued
// writers write into the new change), then the checkout-transition lock.
struct CheckpointGuards {
  std::optional<CheckoutTransitionGuard> lock;
  std::optional<RepoWriteFenceGuard> fence;
  std::optional<RepoPathTransition> transition;

  // Deleting the copy constructor also removes the implicit default one, so it is asked for here.
  // No move constructor exists either, which ties the guards to the frame of the checkpoint that
  // took them.
  CheckpointGuards() = default;
  CheckpointGuards(const CheckpointGuards&) = delete;
  CheckpointGuards& operator=(const CheckpointGuards&) = delete;
  // Runs on early exits too, when some guards were never taken; resetting an empty optional does
  // nothing. If the flush fails, for example, only the fence and then the lock are released.
  ~CheckpointGuards() {
    transition.reset();
    fence.reset();
    lock.reset();
  }
};

// Names in the order given: "main" and "dev" become "main, dev", and an empty list becomes an
// empty string.
std::string joined_names(const std::vector<std::string>& names) { return fmt::format("{}", fmt::join(names, ", ")); }

}  // namespace

// Both callers hold the checkout-transition lock and a path transition while this runs. The steps
// are: reset the presented tree, restart the record of presented operations, schedule the
// settling, install the watchers, drop the result. Only the watcher installation can yield an
// error, so when one is returned the earlier steps have been done. `result` is taken by value
// because it carries the state's write guard, which must be given up here.
platform::Task<Result<void, LLError>> finish_checkout_transition(NoluLL& ll, std::string org, std::string repo,
                                                                 CheckoutTransitionResult result) {
  // Another change, presented at its commit. That commit's bound is not
  // known (the change may hold operations no commit holds yet), so nothing
  // of the old change is missing and nothing is sent until the change is
  // settled, which starts at once, in the background.
  const PresentedOps::Presented switched{result.checkout.commit_id, 0, false};
  // The same `switched` value goes to the reset here and to the operations record below, so both
  // start from one commit.
  co_await presentation_reset::reset_repo_state_to_tree(ll, org, repo, result.root_tree_id, switched,
                                                       presentation_reset::ResetScope::AnotherChange);
  {
    // The inner block gives the state lock back before the settling is scheduled and the watchers
    // are awaited. The publication is declared before the guard, so its shared pointer outlives
    // the lock taken on it.
    const std::shared_ptr<RepoPathPublication> publication = layer_state(ll).publications.publication(org, repo);
    const platform::MutexGuard state = co_await publication->lock_state();
    publication->ops(state).start(state, switched);
  }
  realtime::schedule_settle(ll, org, repo, std::chrono::milliseconds(0));
  // A copy of the pointer, so that `result` stays whole: its checkout is still read by the call
  // below, and its own client reference is dropped with it afterwards, in the order its members
  // need.
  std::shared_ptr<sdk::VcsClient> client = result.client;
  Result<void, LLError> installed =
      co_await realtime::install_watchers(ll, std::move(org), std::move(repo), result.checkout, std::move(client));
  // Dropping the result releases the client, then the state's write guard.
  { CheckoutTransitionResult released(std::move(result)); }
  // Returned only after the explicit drop above. A coroutine's parameters otherwise live as long
  // as its frame, which could keep the write guard held after the caller resumes.
  co_return installed;
}

// The repository's state is entered before run_switch takes the checkout-transition lock, because
// entering it may need that same lock. Reversing the two could leave the call waiting on itself.
platform::Task<Result<vcs::ChangeId, LLError>> NoluLL::new_change(std::string org, std::string repo, vcs::Rev rev,
                                                                  std::optional<std::string> message) {
  log::Span span = info_span("NoluLL::new_change", {log::field("rev", rev), log::field("message", message_field(message)),
                                                    log::field("org", org), log::field("repo", repo)});
  NOLU_CO_AWAIT_TRY_VOID(ensure_repo_state_default(*this, org, repo));
  // Works for one call only: it moves `message` and `rev` out of the enclosing frame. The span
  // above has already recorded both.
  auto perform = [&](const CheckoutTransitionGuard& lock) -> platform::Task<Result<CheckoutTransitionResult, LLError>> {
    NOLU_CO_AWAIT_TRY(NewChangeOutcome created,
                      inner_->data->new_change(lock, org, repo, std::move(message), std::move(rev), true));
    // The final `true` asked for a checkout, so the other alternative breaks the data layer's
    // contract; it is reported as an internal error instead of being read as a switch.
    auto* checked_out = std::get_if<CheckoutTransitionResult>(&created);
    if (checked_out == nullptr) {
      co_return make_unexpected(LLError::internal("new_change(do_checkout=true) must return CheckedOut"));
    }
    co_return std::move(*checked_out);
  };
  co_return co_await run_switch(*this, *inner_->data, org, repo, perform);
}

platform::Task<Result<vcs::ChangeId, LLError>> NoluLL::edit_change(std::string org, std::string repo, vcs::Rev rev) {
  log::Span span = info_span("NoluLL::edit_change", {log::field("org", org), log::field("repo", repo),
                                                     log::field("rev", rev)});
  // Wrapped in a lambda so that a failure of the state entry and one of the switch both reach the
  // single debug log below. The lambda needs a name: its coroutine reads the captures through the
  // closure object, which must live until the await ends.
  auto switched = [&]() -> platform::Task<Result<vcs::ChangeId, LLError>> {
    NOLU_CO_AWAIT_TRY_VOID(ensure_repo_state_default(*this, org, repo));
    auto perform = [&](const CheckoutTransitionGuard& lock) -> platform::Task<Result<CheckoutTransitionResult, LLError>> {
      NOLU_CO_AWAIT_TRY(CheckoutTransitionResult edited, inner_->data->edit_change(lock, org, repo, rev));
      co_return edited;
    };
    co_return co_await run_switch(*this, *inner_->data, org, repo, perform);
  };
  Result<vcs::ChangeId, LLError> result = co_await switched();
  if (!result) NOLU_DEBUG(kLLVcsTarget, "edit_change failed", log::field("error", result.error().debug_string()));
  co_return result;
}

platform::Task<Result<vcs::ChangeId, LLError>> NoluLL::new_change_from_revspec(std::string org, std::string repo,
                                                                               std::string revision,
                                                                               std::optional<std::string> message) {
  log::Span span = info_span("NoluLL::new_change_from_revspec",
                             {log::field("revision", revision), log::field("message", message_field(message)),
                              log::field("org", org), log::field("repo", repo)});
  // No state entry: the data layer opens the repository inside the lock
  // when it is not loaded.
  auto perform = [&](const CheckoutTransitionGuard& lock) -> platform::Task<Result<CheckoutTransitionResult, LLError>> {
    // The revision text goes on unparsed. This call yields a checkout result directly, so it needs
    // no check of alternatives as new_change does. Both arguments are moved, so the lambda can run
    // only once.
    NOLU_CO_AWAIT_TRY(CheckoutTransitionResult created,
                      inner_->data->new_change_from_revspec(lock, org, repo, std::move(revision), std::move(message)));
    co_return created;
  };
  co_return co_await run_switch(*this, *inner_->data, org, repo, perform);
}

platform::Task<Result<CheckoutSnapshot, LLError>> NoluLL::current_change(std::string org, std::string repo) {
  log::Span span = info_span("NoluLL::current_change", {log::field("org", org), log::field("repo", repo)});
  NOLU_CO_AWAIT_TRY_VOID(ensure_repo_state_default(*this, org, repo));
  NOLU_CO_AWAIT_TRY(CheckoutSnapshot checkout, inner_->data->current_checkout(org, repo));
  co_return checkout;
}

platform::Task<Result<vcs::CommitOid, LLError>> current_commit_oid(NoluLL& ll, std::string org, std::string repo) {
  log::Span span = info_span("NoluLL::current_commit_oid", {log::field("org", org), log::field("repo", repo)});
  NOLU_CO_AWAIT_TRY_VOID(ensure_repo_state_default(ll, org, repo));
  NOLU_CO_AWAIT_TRY(CheckoutSnapshot checkout, layer_state(ll).data->current_checkout(org, repo));
  co_return checkout.commit_id;
}

platform::Task<Result<vcs::Rev, LLError>> NoluLL::current_rev(std::string org, std::string repo) {
  log::Span span = info_span("NoluLL::current_rev", {log::field("org", org), log::field("repo", repo)});
  NOLU_CO_AWAIT_TRY_VOID(ensure_repo_state_default(*this, org, repo));
  NOLU_CO_AWAIT_TRY(CheckoutSnapshot checkout, inner_->data->current_checkout(org, repo));
  // A default-constructed change id means that no change is checked out, and the answer is then
  // the empty root revision. checkpoint tests for the same value and refuses to run on it.
  if (checkout.change_id == vcs::ChangeId{}) co_return vcs::Rev::empty_root();
  co_return vcs::Rev::change(checkout.change_id);
}

platform::Task<Result<std::vector<ChangeListing>, LLError>> NoluLL::list_changes(std::string org, std::string repo,
                                                                                 std::uint64_t limit) {
  log::Span span = info_span("NoluLL::list_changes",
                             {log::field("org", org), log::field("repo", repo), log::field("limit", limit)});
  NOLU_CO_AWAIT_TRY_VOID(ensure_repo_state_default(*this, org, repo));
  // The listing starts from the commit checked out at this moment; a switch that happens later
  // does not alter the start already read.
  NOLU_CO_AWAIT_TRY(vcs::CommitOid head, current_commit_oid(*this, org, repo));
  // Zero means no limit: 0 becomes the largest size_t, while 20 stays 20.
  const std::size_t take = limit == 0 ? std::numeric_limits<std::size_t>::max() : static_cast<std::size_t>(limit);
  NOLU_CO_AWAIT_TRY(std::vector<ChangeListing> changes, inner_->data->list_changes(org, repo, head, take));
  co_return changes;
}

platform::Task<Result<std::vector<std::string>, LLError>> NoluLL::list_bookmarks(std::string org, std::string repo) {
  log::Span span = info_span("NoluLL::list_bookmarks", {log::field("org", org), log::field("repo", repo)});
  NOLU_CO_AWAIT_TRY_VOID(ensure_repo_state_default(*this, org, repo));
  NOLU_CO_AWAIT_TRY(std::vector<std::string> names, inner_->data->list_bookmarks(org, repo));
  co_return names;
}

platform::Task<Result<void, LLError>> NoluLL::create_bookmark(std::string org, std::string repo, std::string bookmark,
                                                              vcs::Rev rev) {
  log::Span span = info_span("NoluLL::create_bookmark", {log::field("org", org), log::field("repo", repo),
                                                         log::field("bookmark", bookmark), log::field("rev", rev)});
  NOLU_CO_AWAIT_TRY_VOID(ensure_repo_state_default(*this, org, repo));
  // The writer is asked for only after the state entry has succeeded. The name and revision are
  // moved into the call below, after the span has copied them.
  NOLU_CO_AWAIT_TRY(WriteHandle handle, inner_->data->writeable(org, repo));
  NOLU_CO_AWAIT_TRY_VOID(handle.create_bookmark(std::move(bookmark), std::move(rev)));
  co_return Result<void, LLError>{};
}

platform::Task<Result<void, LLError>> NoluLL::move_bookmark(std::string org, std::string repo, std::string bookmark,
                                                            vcs::Rev rev, bool allow_backwards) {
  log::Span span =
      info_span("NoluLL::move_bookmark", {log::field("allow_backwards", allow_backwards), log::field("org", org),
                                          log::field("repo", repo), log::field("bookmark", bookmark),
                                          log::field("rev", rev)});
  NOLU_CO_AWAIT_TRY_VOID(ensure_repo_state_default(*this, org, repo));
  NOLU_CO_AWAIT_TRY(WriteHandle handle, inner_->data->writeable(org, repo));
  // `allow_backwards` is handed on as given; this layer does not itself compare the bookmark's old
  // and new positions.
  NOLU_CO_AWAIT_TRY_VOID(handle.move_bookmark(std::move(bookmark), std::move(rev), allow_backwards));
  co_return Result<void, LLError>{};
}

// Not for a caller that holds the checkout-transition lock, since the state entry may need it;
// such a caller uses describe_through_writer. An absent `rev` is passed on as absent, leaving the
// choice of change to the writer.
platform::Task<Result<void, LLError>> describe_change(NoluLL& ll, std::string org, std::string repo,
                                                      std::string message, std::optional<vcs::Rev> rev) {
  log::Span span = describe_span(message, org, repo, rev);
  NOLU_CO_AWAIT_TRY_VOID(ensure_repo_state_default(ll, org, repo));
  co_return co_await describe_through_writer(*layer_state(ll).data, std::move(org), std::move(repo), std::move(message),
                                             std::move(rev));
}

// Matches bookmarks by change id, not by commit, so one is still found after its change has been
// rewritten into a new commit. The commits returned are those at the time of reading. There is no
// state entry here, as checkpoint calls this with the checkout-transition lock held.
platform::Task<Result<std::vector<std::pair<std::string, vcs::CommitOid>>, LLError>> bookmarks_pointing_at(
    NoluLL& ll, std::string org, std::string repo, vcs::ChangeId change) {
  NOLU_CO_AWAIT_TRY(auto loaded, layer_state(ll).data->repo_client_and_checkout(org, repo));
  NOLU_CO_AWAIT_TRY(std::vector<vcs::RefInfo> refs,
                    list_bookmark_refs(*loaded.first, fmt::format("refs/heads/ in {}/{}", org, repo)));
  std::vector<std::pair<std::string, vcs::CommitOid>> found;
  for (vcs::RefInfo& ref : refs) {
    // A ref that carries no change id never matches.
    if (!ref.change_id || *ref.change_id != change) continue;
    std::string name = bookmark_name_of(std::move(ref.ref_name));
    // One matching bookmark without a target fails the whole call. Skipping it would give
    // checkpoint an incomplete list that looks complete.
    if (!ref.target_oid) co_return make_unexpected(LLError::internal(fmt::format("bookmark '{}' has no target", name)));
    found.emplace_back(std::move(name), vcs::CommitOid{ref.target_oid->value});
  }
  co_return found;
}

// Closes the current change and moves on to a new one. With bookmark "main" on change A: pending
// writes are flushed into A, A is described if a message was given, change B is created from A,
// "main" moves to B, and B is checked out. The result is the pair A, B. Later steps rely on
// earlier ones, and a failure does not undo those already done.
platform::Task<Result<CheckpointChanges, LLError>> NoluLL::checkpoint(std::string org, std::string repo,
                                                                     std::optional<std::string> message) {
  log::Span span = info_span("NoluLL::checkpoint", {log::field("message", message_field(message)),
                                                    log::field("org", org), log::field("repo", repo)});
  // The guards are locals of this inner coroutine, so they are already released when the failure
  // is logged below.
  auto run = [&]() -> platform::Task<Result<CheckpointChanges, LLError>> {
    NoluData& data = *inner_->data;
    NOLU_CO_AWAIT_TRY_VOID(ensure_repo_state_default(*this, org, repo));
    CheckpointGuards guards;
    NOLU_CO_AWAIT_TRY(CheckoutTransitionGuard locked, data.lock_checkout_transition(org, repo));
    guards.lock.emplace(std::move(locked));
    // Read under the checkout-transition lock, which run_switch also takes, so no switch through
    // it can replace the current change while the checkpoint works.
    NOLU_CO_AWAIT_TRY(CheckoutSnapshot checkout, data.current_checkout(org, repo));
    const vcs::ChangeId saved = checkout.change_id;
    if (saved == vcs::ChangeId{}) co_return make_unexpected(LLError(LLError::NotOnBookmark{}));
    std::vector<std::string> observed;
    {
      NOLU_CO_AWAIT_TRY(auto on_saved, bookmarks_pointing_at(*this, org, repo, saved));
      // Having no bookmark on the change gives the same error as having no change. It also ensures
      // `observed` is not empty, which the call to front() in the last error needs.
      if (on_saved.empty()) co_return make_unexpected(LLError(LLError::NotOnBookmark{}));
      // Only the names are kept. The commits are read again later, because the flush and the
      // description can give the change a new commit.
      for (auto& bookmark : on_saved) observed.push_back(std::move(bookmark.first));
    }

    // No write of the repository through the layer starts from here on,
    // so the flush leaves nothing behind.
    guards.fence.emplace(co_await lock_repo_write_fence(*this, org, repo));
    NOLU_CO_AWAIT_TRY_VOID(flush_repo_wal(*this, *guards.fence));
    if (message) {
      // Not describe_change: its state entry may need the
      // checkout-transition lock held here.
      log::Span described = describe_span(*message, org, repo, vcs::Rev::change(saved));
      NOLU_CO_AWAIT_TRY_VOID(describe_through_writer(data, org, repo, std::move(*message), vcs::Rev::change(saved)));
    }

    // Every bookmark seen at the start must still be on the saved change;
    // its commit now (after the flush and the description) is the one the
    // move may take it from.
    std::vector<vcs::CommitOid> tips;
    {
      NOLU_CO_AWAIT_TRY(auto on_saved, bookmarks_pointing_at(*this, org, repo, saved));
      // Follows the order of `observed`, so tips[i] belongs to observed[i]. With "main" and "dev"
      // observed, and "dev", "main" and "x" found now, the tips are those of "main" then "dev";
      // "x" arrived later and is left alone.
      for (const std::string& name : observed) {
        auto found = std::find_if(on_saved.begin(), on_saved.end(), [&](const auto& b) { return b.first == name; });
        if (found == on_saved.end()) {
          co_return make_unexpected(LLError(LLError::CheckpointConflict{
              fmt::format("bookmark '{}' no longer points at the described change after flush", name)}));
        }
        tips.push_back(found->second);
      }
    }

    // Created without a checkout, so the bookmarks can be moved first and the presentation
    // switched last. The absent message gives the new change no description from here.
    NOLU_CO_AWAIT_TRY(NewChangeOutcome created,
                      data.new_change(*guards.lock, org, repo, std::nullopt, vcs::Rev::change(saved), false));
    auto* made = std::get_if<CreatedChange>(&created);
    if (made == nullptr) {
      co_return make_unexpected(LLError::internal("new_change(do_checkout=false) must return Created"));
    }
    const vcs::ChangeId active = made->parts.change_id;
    {
      // Exact names: a name holding "*" or "?" must not take along other
      // bookmarks that happen to sit on an observed tip.
      NOLU_CO_AWAIT_TRY(WriteHandle handle, data.writeable(org, repo));
      NOLU_CO_AWAIT_TRY(const std::uint64_t moved,
                        handle.move_bookmarks_from_commits(observed, std::move(tips), vcs::Rev::change(active), false,
                                                           BookmarkNames::Exact));
      // With two names observed and one moved, the checkpoint stops here, before the path
      // transition begins, so readers are still presented with the saved change.
      if (moved != observed.size()) {
        co_return make_unexpected(LLError(LLError::CheckpointConflict{fmt::format(
            "expected to move {} bookmark(s) still at their observed tips, moved {}", observed.size(), moved)}));
      }
    }

    // Begun only now, so readers do not wait through the flush, the description and the bookmark
    // moves.
    guards.transition.emplace(co_await begin_repo_path_transition(*this, org, repo));
    std::string detail;
    // Not unwrapped with the usual macro: the bookmarks have already moved, so a plain data error
    // would hide how far the checkpoint got.
    Result<CheckoutTransitionResult, DataError> switched =
        co_await data.edit_change(*guards.lock, org, repo, vcs::Rev::change(active));
    if (switched) {
      Result<void, LLError> finished = co_await finish_checkout_transition(*this, org, repo, std::move(*switched));
      if (finished) co_return CheckpointChanges{saved, active};
      detail = finished.error().to_string();
    } else {
      detail = switched.error().to_string();
    }
    // Reached when either the switch or its finishing step fails. It names the moved bookmarks,
    // the first of them alone, and the new change, so the caller knows what already exists and can
    // check it out.
    co_return make_unexpected(LLError(LLError::CheckpointCheckoutFailed{joined_names(observed), observed.front(),
                                                                        active, std::move(detail)}));
  };
  Result<CheckpointChanges, LLError> result = co_await run();
  if (!result) NOLU_DEBUG(kLLVcsTarget, "checkpoint failed", log::field("error", result.error().debug_string()));
  co_return result;
}

}  // namespace nolu::core
