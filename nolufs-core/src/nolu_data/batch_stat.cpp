// Many paths at once, as a snapshot pinned to the repository's checkout.
#include "nolu_data/batch_stat.hpp"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "nolu/platform/log.hpp"
#include "nolu/sdk/vcs_client.hpp"
#include "nolu_data/nolu_data.hpp"

namespace nolu::core {

namespace {

// The results as entries, in order; none when any result does not convert
// or carries neither an entry nor a not-found.
std::optional<std::vector<BatchStatEntry>> convert_results(std::vector<vcs::BatchStatResult>&& results) {
  std::vector<BatchStatEntry> out;
  out.reserve(results.size());
  for (vcs::BatchStatResult& result : results) {
    if (!result.result) return std::nullopt;
    BatchStatEntry converted{std::move(result.path), std::nullopt};
    if (auto* entry = std::get_if<vcs::TreeEntry>(&*result.result)) {
      auto tree_entry = TreeEntry::try_from(std::move(*entry));
      if (!tree_entry) return std::nullopt;
      converted.entry = std::move(*tree_entry);
    }
    out.push_back(std::move(converted));
  }
  return out;
}

}  // namespace

platform::Task<Result<std::optional<BatchStatSnapshot>, DataError>> NoluData::batch_stat(
    std::string org, std::string repo, std::vector<std::string> paths) {
  log::Span span(log::Level::Debug, kDataLogTarget, "NoluData::batch_stat",
                 {log::field("org", org), log::field("repo", repo)});
  auto entry = repo_entry(org, repo);
  if (!entry) co_return make_unexpected(std::move(entry).error());

  // Copied under a short read: a checkout switch may run during the call,
  // and the comparison below then discards the answer.
  RepoState asked;
  {
    auto read = co_await entry->state->read();
    asked = *read;
  }
  std::optional<vcs::view_spec::View> view = vcs::view_spec::View(vcs::CommitView{asked.commit_id});
  auto results = co_await entry->client->batch_stat(std::move(view), std::move(paths));
  // The client has logged the failure; the caller takes its slower road.
  if (!results) co_return std::optional<BatchStatSnapshot>{};

  platform::ReadGuard<RepoState> held = co_await entry->state->read();
  if (*held != asked) co_return std::optional<BatchStatSnapshot>{};
  auto entries = convert_results(std::move(*results));
  if (!entries) co_return std::optional<BatchStatSnapshot>{};
  co_return std::optional<BatchStatSnapshot>(BatchStatSnapshot{std::move(*entries), std::move(held)});
}

}  // namespace nolu::core
