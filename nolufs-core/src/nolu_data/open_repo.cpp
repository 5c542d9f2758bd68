// Opening a repository: making sure it has a loaded state, from what is
// already loaded, from the empty root, or from one OpenRepo reply; and
// retiring a loaded state the service no longer has under its id.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "nolu/platform/log.hpp"
#include "nolu/sdk/rest.hpp"
#include "nolu/sdk/vcs_client.hpp"
#include "nolu_data/nolu_data.hpp"
#include "nolu_data/write_handle/checkout_parts.hpp"
#include "nolu_data/write_handle/write_handle.hpp"

namespace nolu::core {

namespace {

// "None", or "Some(<the revision's debug form>)".
std::string optional_rev_debug(const std::optional<vcs::Rev>& rev) {
  return rev ? fmt::format("Some({})", rev->debug_string()) : std::string("None");
}

// The reply's conflicts in the form the conflict map takes them.
std::vector<sdk::ConflictInfo> conflicts_of(std::vector<vcs::ConflictInfo>&& wire) {
  std::vector<sdk::ConflictInfo> out;
  out.reserve(wire.size());
  for (vcs::ConflictInfo& c : wire) {
    out.push_back(sdk::ConflictInfo{std::move(c.path), std::move(c.adds), std::move(c.removes)});
  }
  return out;
}

// The change as it stands at the service, made a commit.
struct StandingCommit {
  vcs::CommitOid commit{};
  vcs::TreeOid root_tree{};
  std::uint64_t evolog_id = 0;
  std::uint64_t through_op_id = 0;
};

// A change may hold operations no commit holds yet: another writer's whose
// snapshot failed or has not come, or a process killed between its
// operation and its snapshot. Presenting the commit the change names would
// show content the service has replaced, and counting the change's last
// operation as its bound would let a write pass over operations the
// presentation lacks. So an opening snapshots the change as it stands,
// against its last operation (against the one a refusal states while
// others' operations keep arriving, two tries in all), and presents that
// commit with its
// exact bound; a snapshot that finds nothing new keeps the commit. None
// when no snapshot could be had (a key that may not snapshot, the service
// refusing or unreachable): the opening then presents the change's commit
// unconfirmed, and the layer settles it in the background. Each snapshot
// is asked once: an opening does not wait out a snapshot outage.
platform::Task<std::optional<StandingCommit>> snapshot_as_it_stands(const sdk::VcsClient& client,
                                                                   vcs::ChangeId change, std::uint64_t last_op_id) {
  constexpr int kTries = 2;
  const sdk::RetryConfig once = client.retry().single_attempt();
  std::optional<std::uint64_t> expected = last_op_id;
  for (int attempt = 0; attempt < kTries && expected; ++attempt) {
    auto snapshot = co_await client.snapshot(change, std::nullopt, *expected, once);
    Result<vcs::SnapshotChangeResponse, DataError> reply =
        context_vcs(std::move(snapshot), "snapshot", change.to_string());
    if (reply) {
      if (!reply->commit_oid || !reply->root_tree_oid) break;
      co_return StandingCommit{*reply->commit_oid, *reply->root_tree_oid, reply->evolog_id,
                               reply->compacted_through_op_id};
    }
    NOLU_DEBUG(kDataLogTarget, "could not snapshot the opened change as it stands",
               log::field("change_id", change.to_string()), log::field("err", reply.error().to_string()));
    expected = stale_write_current_op_id(reply.error());
  }
  co_return std::nullopt;
}

}  // namespace

platform::Task<Result<OpenedRepo, DataError>> NoluData::loaded_repo(std::string org, std::string repo,
                                                                   std::optional<vcs::TreeOid> root_tree,
                                                                   platform::SourceLoc loc) {
  std::optional<std::string> id = keys_.repository_id(org, repo);
  if (!id) {
    co_return make_unexpected(
        DataError::internal(fmt::format("active repository {}/{} has no canonical ID", org, repo), loc));
  }
  if (!root_tree) {
    auto tree = co_await resolve_root_tree(std::move(org), std::move(repo));
    if (!tree) co_return make_unexpected(std::move(tree).error());
    root_tree = *tree;
  }
  co_return OpenedRepo{std::move(*id), *root_tree, true, std::nullopt};
}

platform::Task<Result<OpenedRepo, DataError>> NoluData::open_repo(const CheckoutTransitionGuard& transition,
                                                                 std::string org, std::string repo,
                                                                 std::optional<vcs::Rev> from_revision) {
  log::Span span(log::Level::Debug, kDataLogTarget, "NoluData::open_repo",
                 {log::field("transition", transition.debug_string()), log::field("org", org),
                  log::field("repo", repo), log::field("from_revision", optional_rev_debug(from_revision))});

  if (auto valid = validate_transition_target(transition, org, repo); !valid) {
    co_return make_unexpected(std::move(valid).error());
  }

  // Already loaded: the requested revision does not move the checkout.
  if (has_repo_state(org, repo)) co_return co_await loaded_repo(std::move(org), std::move(repo), std::nullopt);

  // The empty root is a local revision, never sent to the service.
  if (from_revision && from_revision->kind() == vcs::Rev::Kind::EmptyRoot) {
    Result<vcs::TreeOid, DataError> tree = vcs::TreeOid{};
    {
      log::Span load_span(log::Level::Debug, kDataLogTarget, "NoluData::ensure_repo_state",
                          {log::field("transition", transition.debug_string()), log::field("org", org),
                           log::field("repo", repo), log::field("from_revision", from_revision->debug_string())});
      tree = co_await ensure_repo_state(transition, org, repo, *from_revision);
    }
    if (!tree) co_return make_unexpected(std::move(tree).error());
    co_return co_await loaded_repo(std::move(org), std::move(repo), *tree);
  }

  // A name the service recently reported missing is not asked about again.
  PresenceKey presence_key{org, repo};
  if (!from_revision && missing_repos_.get(presence_key)) {
    co_return make_unexpected(DataError(DataError::RepoNotFound{org, repo}));
  }

  auto client = org_client(org);
  if (!client) co_return make_unexpected(std::move(client).error());
  sdk::RepoClient repo_client(sdk::OrgClient(std::move(*client), org), repo);
  auto opened = co_await sdk::open_repo(std::move(repo_client), from_revision);
  if (!opened) {
    if (!from_revision && opened.error().code() == sdk::StatusCode::NOT_FOUND) {
      missing_repos_.insert(std::move(presence_key), std::monostate{});
      co_return make_unexpected(DataError(DataError::RepoNotFound{org, repo}));
    }
    co_return make_unexpected(DataError(ErrorWithContext{SdkContext{"open_repo", fmt::format("{}/{}", org, repo)},
                                                         sdk::SdkError(std::move(opened).error())}));
  }
  vcs::OpenRepoResponse& reply = opened->response;
  const std::string repo_id = reply.repo_id;

  std::string reported_name = reply.repo_name.empty() ? repo : reply.repo_name;
  // A named record: g++ 12 destroys a temporary passed to a coroutine twice.
  ResolvedRepository reported{repo_id, org, std::move(reported_name)};
  if (auto registered = co_await register_in_transition(transition, std::move(reported), repo); !registered) {
    co_return make_unexpected(std::move(registered).error());
  }

  // Loaded under another name before its identity was known here: reuse
  // that state and leave its conflicts alone.
  RepositoryRef::Id key{repo_id};
  if (loaded_.contains(RepositoryRef{key})) {
    co_return co_await loaded_repo(std::move(org), std::move(repo), std::nullopt);
  }

  if (!reply.change) co_return make_unexpected(DataError::internal("OpenRepo response missing change"));
  const std::uint64_t last_op_id = reply.change->last_op_id;
  auto parts = checkout_parts(std::move(*reply.change));
  if (!parts) co_return make_unexpected(std::move(parts).error());
  if (!parts->tree_id) co_return make_unexpected(DataError::internal("OpenRepo response missing root tree id"));

  // An empty repository, or one that may not be changed, starts without an
  // active change.
  const bool active = parts->change_id != vcs::ChangeId{} && !keys_.is_repo_readonly(org, repo);
  std::shared_ptr<sdk::VcsClient> vcs = std::move(opened->client);
  vcs->set_last_op_id(last_op_id);
  std::vector<sdk::ConflictInfo> conflicts = conflicts_of(std::move(reply.conflicts));

  RepoState state{active, parts->change_id, parts->evolog_id, parts->commit_id};
  vcs::TreeOid root_tree = *parts->tree_id;
  std::optional<std::uint64_t> commit_bound;
  if (active) {
    if (std::optional<StandingCommit> standing = co_await snapshot_as_it_stands(*vcs, parts->change_id, last_op_id)) {
      if (standing->commit != state.commit_id) {
        // A new commit: its conflicts are the change's as it stands now.
        if (auto change = co_await vcs->get_change(parts->change_id)) conflicts = std::move(change->conflicts);
      }
      state.commit_id = standing->commit;
      state.evolog_id = std::max(state.evolog_id, standing->evolog_id);
      root_tree = standing->root_tree;
      commit_bound = standing->through_op_id;
      vcs->set_last_op_id(std::max(last_op_id, standing->through_op_id));
    }
  }
  replace_conflict_map(org, repo, std::move(conflicts));

  auto inserted = loaded_.insert_new(std::move(key), std::move(vcs), state);
  if (!inserted) co_return make_unexpected(std::move(inserted).error());
  co_return OpenedRepo{repo_id, root_tree, false, commit_bound};
}

platform::Task<Result<bool, DataError>> NoluData::retire_if_replaced(const CheckoutTransitionGuard& transition,
                                                                     std::string org, std::string repo) {
  if (auto valid = validate_transition_target(transition, org, repo); !valid) {
    co_return make_unexpected(std::move(valid).error());
  }
  const std::optional<std::string> retired = keys_.repository_id(org, repo);
  if (!retired) co_return false;

  auto client = org_client(org);
  if (!client) co_return make_unexpected(std::move(client).error());
  sdk::RepoClient repo_client(sdk::OrgClient(std::move(*client), org), repo);
  auto opened = co_await sdk::open_repo(std::move(repo_client), std::nullopt);
  std::string live;
  if (opened) {
    live = std::move(opened->response.repo_id);
    if (live == *retired) co_return false;
  } else if (opened.error().code() != sdk::StatusCode::NOT_FOUND) {
    co_return make_unexpected(DataError(ErrorWithContext{SdkContext{"open_repo", fmt::format("{}/{}", org, repo)},
                                                         sdk::SdkError(std::move(opened).error())}));
  }

  NOLU_INFO(kDataLogTarget, "retiring a repository the service no longer has under its id", log::field("org", org),
            log::field("repo", repo), log::field("retired", *retired), log::field("live", live));
  const RepositoryRef retired_key = RepositoryRef::by_id(*retired);
  (void)ignore_trackers_.remove(retired_key);
  conflicts_.forget(retired_key);
  (void)loaded_.remove(retired_key);
  (void)keys_.retire_identity(*retired);
  co_return true;
}

}  // namespace nolu::core
