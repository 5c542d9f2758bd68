// Creating a change on what a revision expression names and checking it
// out, whether or not the repository is loaded yet.
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "nolu/platform/log.hpp"
#include "nolu/sdk/error.hpp"
#include "nolu/sdk/rest.hpp"
#include "nolu/sdk/vcs_client.hpp"
#include "nolu_data/nolu_data.hpp"

namespace nolu::core {

namespace {

// "None", or "Some(\"<text>\")".
std::string optional_text_debug(const std::optional<std::string>& text) {
  return text ? fmt::format("Some({})", sdk::debug_quote(*text)) : std::string("None");
}

}  // namespace

platform::Task<Result<CheckoutTransitionResult, DataError>> NoluData::new_change_from_revspec(
    const CheckoutTransitionGuard& transition, std::string org, std::string repo, std::string revision,
    std::optional<std::string> message) {
  log::Span span(log::Level::Info, kDataLogTarget, "NoluData::new_change_from_revspec",
                 {log::field("transition", transition.debug_string()), log::field("org", org),
                  log::field("repo", repo), log::field("revision", revision),
                  log::field("message", optional_text_debug(message))});

  NOLU_CO_TRY_VOID(validate_transition_target(transition, org, repo));
  NOLU_CO_TRY_VOID(keys_.ensure_writable(org, repo));

  // The transition keeps the route valid: nobody else can load the
  // repository until the guard is dropped.
  auto loaded = repo_entry(org, repo);
  if (!loaded) {
    co_return co_await open_and_create_checkout(transition, std::move(org), std::move(repo), std::move(revision),
                                                std::move(message));
  }

  RepoEntry entry = std::move(*loaded);
  std::string resource = fmt::format("{} in {}/{}", revision, org, repo);
  auto resolving = co_await entry.client->resolve_revspec(std::move(revision));
  const sdk::ResolvedRev resolved =
      NOLU_CO_TRY(context_vcs(std::move(resolving), "resolve_revspec", std::move(resource)));
  co_return co_await create_checkout_through_writer(std::move(entry), std::move(org), std::move(repo),
                                                    resolved.commit_oid, std::move(message));
}

platform::Task<Result<CheckoutTransitionResult, DataError>> NoluData::create_checkout_through_writer(
    RepoEntry entry, std::string org, std::string repo, vcs::CommitOid base, std::optional<std::string> message) {
  WriteHandle handle = co_await WriteHandle::create(std::move(entry.client), std::move(entry.state));
  auto creating = co_await std::move(handle).new_change_from_commit(base, std::move(message));
  PreparedCreatedChange prepared = NOLU_CO_TRY(std::move(creating));
  co_return co_await publish_created_checkout(std::move(org), std::move(repo), std::move(prepared));
}

platform::Task<Result<CheckoutTransitionResult, DataError>> NoluData::open_and_create_checkout(
    const CheckoutTransitionGuard& transition, std::string org, std::string repo, std::string revision,
    std::optional<std::string> message) {
  sdk::NoluClient client_of_org = NOLU_CO_TRY(org_client(org));
  sdk::RepoClient repo_client(sdk::OrgClient(std::move(client_of_org), org), repo);
  // The text as a bookmark first; only a NOT_FOUND for that reading tries
  // it as a change id.
  auto opening = co_await sdk::open_repo_revspec(std::move(repo_client), revision);
  sdk::OpenRepoResult opened = NOLU_CO_TRY(context_vcs(std::move(opening), "open_repo_for_new_change",
                                                       fmt::format("{} in {}/{}", revision, org, repo)));
  vcs::OpenRepoResponse& reply = opened.response;
  const std::string repo_id = reply.repo_id;

  std::string reported_name = reply.repo_name.empty() ? repo : reply.repo_name;
  // A named record: g++ 12 destroys a temporary passed to a coroutine twice.
  ResolvedRepository reported{repo_id, org, std::move(reported_name)};
  NOLU_CO_AWAIT_TRY_VOID(register_in_transition(transition, std::move(reported), repo));

  if (!reply.change) co_return make_unexpected(DataError::internal("OpenRepo response missing change"));
  const CheckoutParts base = NOLU_CO_TRY(checkout_parts(std::move(*reply.change)));

  // Under its canonical id the repository may carry a read-only mark, or a
  // state loaded through another of its names, that the caller's name did
  // not reach before the registration. Honour both: refuse before creating
  // anything, and create through that state's writer rather than build a
  // second state (whose publication would fail after the change exists).
  NOLU_CO_TRY_VOID(keys_.ensure_writable(org, repo));
  if (auto existing = loaded_.find(RepositoryRef{RepositoryRef::Id{repo_id}}); existing) {
    co_return co_await create_checkout_through_writer(std::move(*existing), std::move(org), std::move(repo),
                                                      base.commit_id, std::move(message));
  }

  std::shared_ptr<sdk::VcsClient> client = std::move(opened.client);
  auto creating = co_await client->create_from_commit(base.commit_id, std::move(message));
  vcs::Change change = NOLU_CO_TRY(context_vcs(std::move(creating), "create_from_commit", base.commit_id.to_string()));
  const std::uint64_t created_last_op_id = change.last_op_id;
  const CheckoutParts created = NOLU_CO_TRY(checkout_parts(std::move(change)));
  auto completing = co_await created_checkout_metadata(client, org, repo, created, created_last_op_id);
  CreatedCheckoutMetadata metadata = NOLU_CO_TRY(std::move(completing));

  // Write-locked before it is shared, so nobody reads the new checkout
  // before the caller has published its presentation.
  auto state = std::make_shared<RepoStateLock>(
      RepoState{true, metadata.change_id, metadata.evolog_id, metadata.commit_id});
  std::optional<RepoStateLock::WriteGuard> write = state->try_write();
  if (!write) co_return make_unexpected(DataError::internal("new repository state already locked"));

  // Filed before the conflicts are replaced: if a state appeared meanwhile
  // (an invariant break), that state's conflict map is left alone.
  const RepositoryRef key = keys_.repository_key(org, repo);
  const RepositoryRef::Id* id = key.as_id();
  if (id == nullptr) co_return make_unexpected(DataError::internal("repository identity lost during its opening"));
  if (auto inserted = loaded_.insert_new(*id, client, std::move(state)); !inserted) {
    co_return make_unexpected(std::move(inserted).error());
  }

  replace_conflict_map(org, repo, std::move(metadata.conflicts));
  client->set_last_op_id(metadata.last_op_id);
  const CheckoutSnapshot checkout = CheckoutSnapshot::of(**write);
  co_return CheckoutTransitionResult(std::move(client), std::move(*write), metadata.change_id, checkout,
                                     metadata.root_tree_id);
}

}  // namespace nolu::core
