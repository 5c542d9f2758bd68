#include "nolu_data/checkout.hpp"

#include <string>

#include <fmt/format.h>

#include "nolu/platform/log.hpp"
#include "nolu_data/org_client.hpp"
#include "nolu_data/repo_key.hpp"

namespace nolu::core {

platform::Task<Result<vcs::TreeOid, DataError>> resolve_root_tree(const RepoKeys& keys, const LoadedRepos& loaded,
                                                                 std::string_view org, std::string_view repo) {
  log::Span span(log::Level::Debug, kDataLogTarget, "NoluData::resolve_root_tree",
                 {log::field("org", org), log::field("repo", repo)});
  auto entry = loaded.find(keys, org, repo);
  if (!entry) co_return make_unexpected(std::move(entry).error());
  vcs::CommitOid commit{};
  {
    auto read = co_await entry->state->read();
    commit = read->commit_id;
  }
  // The client and state handles stay held until the fetch is over.
  co_return co_await fetch_commit_root_tree(*entry->client, org, repo, commit);
}

platform::Task<Result<bool, DataError>> advance_checkout_commit(const RepoKeys& keys, const LoadedRepos& loaded,
                                                               std::string_view org, std::string_view repo,
                                                               vcs::ChangeId change_id, std::uint64_t evolog_id,
                                                               vcs::CommitOid commit_id) {
  auto entry = loaded.find(keys, org, repo);
  if (!entry) co_return make_unexpected(std::move(entry).error());
  bool replaced = false;
  {
    auto write = co_await entry->state->write();
    // Only a newer evolog entry of the same change moves the checkout, so
    // callers racing each other never move it backwards.
    if (write->change_id == change_id && evolog_id > write->evolog_id) {
      write->evolog_id = evolog_id;
      if (write->commit_id != commit_id) {
        write->commit_id = commit_id;
        replaced = true;
      }
    }
  }
  co_return replaced;
}

platform::Task<Result<std::pair<std::shared_ptr<sdk::VcsClient>, CheckoutSnapshot>, DataError>>
repo_client_and_checkout(const RepoKeys& keys, const LoadedRepos& loaded, std::string_view org,
                         std::string_view repo) {
  auto entry = loaded.find(keys, org, repo);
  if (!entry) co_return make_unexpected(std::move(entry).error());
  CheckoutSnapshot snapshot;
  {
    auto read = co_await entry->state->read();
    snapshot = CheckoutSnapshot::of(*read);
  }
  entry->state.reset();
  co_return std::pair{std::move(entry->client), snapshot};
}

}  // namespace nolu::core
