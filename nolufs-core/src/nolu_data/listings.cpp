// Change, bookmark and repository listings: each a pipeline over one service
// listing. None takes a checkout transition or a state lock.
#include <algorithm>
#include <memory>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "nolu/platform/log.hpp"
#include "nolu/sdk/rest.hpp"
#include "nolu/sdk/vcs_client.hpp"
#include "nolu_data/nolu_data.hpp"
#include "nolu_data/rest_status.hpp"
#include "types/entry_name.hpp"

namespace nolu::core {

namespace {

// Gives the three listings below one error shape: the SDK error together with the operation's name
// and the resource being read.
DataError listing_failed(std::string_view op, std::string resource, sdk::SdkError error) {
  return DataError(ErrorWithContext{SdkContext{op, std::move(resource)}, std::move(error)});
}

}  // namespace

// Walks the service's change stream starting from `commit` and stops at `take` entries or at the
// stream's end, whichever comes first. A failed item or an incomplete change fails the whole call,
// and the entries gathered so far are dropped.
platform::Task<Result<std::vector<ChangeListing>, DataError>> NoluData::list_changes(std::string org,
                                                                                   std::string repo,
                                                                                   vcs::CommitOid commit,
                                                                                   std::size_t take) const {
  log::Span span(log::Level::Debug, kDataLogTarget, "NoluData::list_changes",
                 {log::field("org", org), log::field("repo", repo), log::field("take", take)});
  auto entry = repo_entry(org, repo);
  if (!entry) co_return make_unexpected(std::move(entry).error());
  const std::string resource = fmt::format("from={} in {}/{}", commit.to_string(), org, repo);

  // Pulled one by one, so no page beyond the one holding the last wanted
  // change is ever requested.
  sdk::VcsStream<vcs::Change> changes = entry->client->list_changes(commit, std::nullopt, false);
  std::vector<ChangeListing> out;
  // The size is tested before each pull, so a `take` of 0 returns an empty list without asking the
  // stream for anything. With a `take` of 5 and a stream of 2 changes, 2 are returned.
  while (out.size() < take) {
    // Two layers: an empty optional is the end of the stream, while a present item may itself hold
    // an error.
    std::optional<sdk::VcsStream<vcs::Change>::Item> item = co_await changes.next();
    if (!item) break;
    if (!*item) co_return make_unexpected(listing_failed("list_changes", resource, std::move(*item).error()));
    const vcs::Change& change = **item;
    if (!change.id) co_return make_unexpected(DataError::internal("change missing id"));
    // The oid inside the embedded commit wins; the separate oid field is read only when no commit
    // is embedded. A change with neither is an error, since a listing entry needs both ids.
    std::optional<vcs::CommitOid> commit_id;
    if (change.current_commit) commit_id = change.current_commit->oid;
    if (!commit_id) commit_id = change.current_commit_oid;
    if (!commit_id) co_return make_unexpected(DataError::internal("change missing commit oid"));
    out.push_back(ChangeListing{change.id->to_string(), commit_id->to_string()});
  }
  co_return out;
}

// Drains the whole stream with no limit, keeping the service's order. An error part way returns
// that error and no partial list.
platform::Task<Result<std::vector<std::string>, DataError>> NoluData::list_bookmarks(std::string org,
                                                                                   std::string repo) const {
  log::Span span(log::Level::Debug, kDataLogTarget, "NoluData::list_bookmarks",
                 {log::field("org", org), log::field("repo", repo)});
  auto entry = repo_entry(org, repo);
  if (!entry) co_return make_unexpected(std::move(entry).error());
  sdk::VcsStream<std::string> names = entry->client->list_bookmarks();
  std::vector<std::string> out;
  while (auto item = co_await names.next()) {
    if (!*item) {
      co_return make_unexpected(
          listing_failed("list_bookmarks", fmt::format("{}/{}", org, repo), std::move(*item).error()));
    }
    out.push_back(std::move(**item));
  }
  co_return out;
}

// Answers through `repo_lists_`, keyed by organisation, with `fetch_repos` as the loader that
// fills an entry. The memo's entries live under the `kMemoTtl` policy.
platform::Task<Result<std::vector<RepoInfo>, DataError>> NoluData::ls_repos(std::string org) {
  log::Span span(log::Level::Debug, kDataLogTarget, "NoluData::ls_repos", {log::field("org", org)});
  auto loader = [this, org]() -> platform::Task<Result<RepoList, DataError>> { co_return co_await fetch_repos(org); };
  auto list = co_await repo_lists_.get_or_upsert(org, std::move(loader));
  if (!list) co_return make_unexpected(std::move(list).error());
  // The memoised vector is shared and const, so the caller gets a copy of its own to change.
  co_return std::vector<RepoInfo>(**list);
}

// Reads every record before filtering, so a failure part way through the stream logs no warning
// and leaves `missing_repos_` untouched.
platform::Task<Result<RepoList, DataError>> NoluData::fetch_repos(std::string org) {
  auto client = org_client(org);
  if (!client) co_return make_unexpected(std::move(client).error());
  sdk::RepoStream records = sdk::OrgClient(std::move(*client), org).repos().list();
  std::vector<sdk::Repo200ResponseRepo> records_read;
  while (auto item = co_await records.next()) {
    if (!*item) {
      // A not-found answer means the organisation itself is unknown to the service, so it gets its
      // own error kind rather than the general listing failure.
      if (is_rest_not_found(item->error())) co_return make_unexpected(DataError(DataError::OrgNotFound{org}));
      co_return make_unexpected(listing_failed("list_repos", org, std::move(*item).error()));
    }
    records_read.push_back(std::move(**item));
  }
  // A repository's name becomes a directory's: one that cannot be a path
  // component, or repeats an earlier one, is left out (as are tree
  // entries), with one WARN for the listing.
  std::vector<RepoInfo> repos;
  // Room for every record, so no `push_back` below reallocates and the stored names stay where
  // they are.
  repos.reserve(records_read.size());
  ListingNames names(records_read.size());
  for (sdk::Repo200ResponseRepo& record : records_read) {
    if (!names.admissible(record.name)) continue;
    repos.push_back(RepoInfo{std::move(record.name)});
    // Admitted from the stored entry because `record.name` has been moved from by now.
    names.admit(repos.back().name);
  }
  if (names.refused() > 0) {
    NOLU_WARN(kDataLogTarget, "skipped repositories whose names cannot be directory names, or repeat an earlier one",
              log::field("org", org), log::field("skipped", names.refused()));
  }

  // The service has just named these repositories, so the next open of one
  // of them must ask it again rather than trust an older "missing".
  std::unordered_set<std::string_view> listed;
  // The set holds views into the strings of `repos`, which must stay unchanged until `retain` has
  // finished.
  for (const RepoInfo& r : repos) listed.insert(r.name);
  // Keeps an entry when the predicate is true. If organisation `o` lists only `a`, the entry for
  // `o`/`a` goes, while `o`/`b` and `p`/`a` stay.
  missing_repos_.retain(
      [&](const PresenceKey& key, const std::monostate&) { return key.org != org || !listed.contains(key.name); });
  co_return std::make_shared<const std::vector<RepoInfo>>(std::move(repos));
}

}  // namespace nolu::core
