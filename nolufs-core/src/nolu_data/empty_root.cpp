#include "nolu_data/empty_root.hpp"

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "nolu/platform/log.hpp"
#include "nolu/sdk/client.hpp"
#include "nolu/sdk/rest.hpp"
#include "nolu/sdk/vcs_client.hpp"
#include "nolu_data/checkout.hpp"
#include "nolu_data/checkout_transition.hpp"
#include "nolu_data/conflict_map.hpp"
#include "nolu_data/org_client.hpp"
#include "nolu_data/repo_key.hpp"
#include "nolu_data/repo_state.hpp"

namespace nolu::core {

platform::Task<Result<vcs::TreeOid, DataError>> ensure_repo_state(const OrgClients& orgs, RepoKeys& keys,
                                                                 LoadedRepos& loaded, ConflictMaps& conflicts,
                                                                 const CheckoutTransitionGuard& transition,
                                                                 std::string_view org, std::string_view repo,
                                                                 const Rev& rev) {
  log::Span span(log::Level::Debug, kDataLogTarget, "NoluData::ensure_repo_state",
                 {log::field("transition", transition.debug_string()), log::field("org", org),
                  log::field("repo", repo), log::field("from_revision", rev.debug_string())});

  if (auto valid = validate_transition_target(transition, org, repo); !valid) {
    co_return make_unexpected(std::move(valid).error());
  }

  // The transition mutex keeps the answer valid until the insert below.
  if (co_await loaded.has_repo_state(keys, org, repo)) {
    co_return co_await resolve_root_tree(keys, loaded, org, repo);
  }

  auto org_client = co_await orgs.org_client(org);
  if (!org_client) co_return make_unexpected(std::move(org_client).error());

  const sdk::RepoClient rest_repo = sdk::OrgClient(*org_client, std::string(org)).repo(std::string(repo));
  auto record = co_await rest_repo.get();
  if (!record) {
    const sdk::RestError& error = record.error();
    if (error.kind() == sdk::RestError::Kind::ClientError && error.status() == 404) {
      co_return make_unexpected(DataError(DataError::RepoNotFound{std::string(org), std::string(repo)}));
    }
    co_return make_unexpected(DataError(ErrorWithContext{SdkContext{"vcs_channel", fmt::format("{}/{}", org, repo)},
                                                         sdk::SdkError(std::move(record).error())}));
  }

  // Only the canonical id is used; the connection is made on the first call.
  std::shared_ptr<sdk::VcsClient> client =
      sdk::VcsClient::create(org_client->channel(), org_client->api_key(), record->id, org_client->retry());

  if (auto registered = keys.register_repository_identity(
          ResolvedRepository{record->id, std::string(org), std::string(repo)});
      !registered) {
    co_return make_unexpected(std::move(registered).error());
  }

  // Another name of the same repository may have loaded it meanwhile; its
  // transition lock was a different one until the identity was registered.
  if (co_await loaded.has_repo_state(keys, org, repo)) {
    co_return co_await resolve_root_tree(keys, loaded, org, repo);
  }

  auto resolved = context_vcs(co_await client->resolve_rev(rev), "resolve_rev", fmt::format("{}/{}", org, repo));
  if (!resolved) co_return make_unexpected(std::move(resolved).error());

  conflicts.replace_conflict_map(keys, org, repo, std::vector<sdk::ConflictInfo>{});
  RepoState state{false, vcs::ChangeId{}, 0, resolved->commit_oid};
  auto inserted = loaded.insert_new(keys, org, repo, std::move(client), state);
  if (!inserted) co_return make_unexpected(std::move(inserted).error());
  co_return kEmptyTreeOid;
}

}  // namespace nolu::core
