// Loading a repository that has no state yet at the empty root: no change is
// checked out, the commit is the all-zero root commit and the root tree is
// the empty tree. The only service request is the REST lookup of the
// repository's record, which reveals its canonical id; the first write later
// creates the repository's first change.
#include "nolu_data/empty_root.hpp"

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "nolu/sdk/client.hpp"
#include "nolu/sdk/rest.hpp"
#include "nolu/sdk/vcs_client.hpp"
#include "nolu_data/nolu_data.hpp"
#include "nolu_data/rest_status.hpp"

namespace nolu::core {

platform::Task<Result<vcs::TreeOid, DataError>> NoluData::ensure_repo_state(const CheckoutTransitionGuard& transition,
                                                                           std::string org, std::string repo,
                                                                           vcs::Rev rev) {
  if (auto valid = validate_transition_target(transition, org, repo); !valid) {
    co_return make_unexpected(std::move(valid).error());
  }

  // The transition mutex keeps the answer valid until the insert below.
  if (has_repo_state(org, repo)) co_return co_await resolve_root_tree(org, repo);

  auto org_client_copy = org_client(org);
  if (!org_client_copy) co_return make_unexpected(std::move(org_client_copy).error());
  const sdk::NoluClient& client_of_org = *org_client_copy;

  const sdk::RepoClient rest_repo = sdk::OrgClient(client_of_org, org).repo(repo);
  auto record = co_await rest_repo.get();
  if (!record) {
    if (is_rest_not_found(record.error())) {
      co_return make_unexpected(DataError(DataError::RepoNotFound{org, repo}));
    }
    co_return make_unexpected(DataError(ErrorWithContext{SdkContext{"vcs_channel", fmt::format("{}/{}", org, repo)},
                                                         sdk::SdkError(std::move(record).error())}));
  }

  // Only the canonical id and name are used; the connection is made on the
  // first call.
  std::shared_ptr<sdk::VcsClient> client = sdk::VcsClient::create(client_of_org.channel(), client_of_org.api_key(),
                                                                  record->id, client_of_org.retry(),
                                                                  client_of_org.max_blob_bytes());
  std::optional<std::string> reported_name;
  if (!record->name.empty()) reported_name = record->name;
  // A named record: g++ 12 destroys a temporary passed to a coroutine twice.
  ResolvedRepository reported{record->id, org, std::move(reported_name)};
  if (auto registered = co_await register_in_transition(transition, std::move(reported), repo); !registered) {
    co_return make_unexpected(std::move(registered).error());
  }

  // Another name of the same repository may have loaded it before its
  // identity was known here; its transition lock was a different one then.
  RepositoryRef::Id key{record->id};
  if (loaded_.contains(RepositoryRef{key})) co_return co_await resolve_root_tree(org, repo);

  auto resolved = context_vcs(co_await client->resolve_rev(rev), "resolve_rev", fmt::format("{}/{}", org, repo));
  if (!resolved) co_return make_unexpected(std::move(resolved).error());

  replace_conflict_map(org, repo, std::vector<sdk::ConflictInfo>{});
  const RepoState state{false, vcs::ChangeId{}, 0, resolved->commit_oid};
  auto inserted = loaded_.insert_new(std::move(key), std::move(client), state);
  if (!inserted) co_return make_unexpected(std::move(inserted).error());
  co_return kEmptyTreeOid;
}

}  // namespace nolu::core
