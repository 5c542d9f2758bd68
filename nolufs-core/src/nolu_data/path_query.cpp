/*
 * Answers two questions about a path in a loaded repository: which tree entry it names, and which
 * extended attributes it has. Both first look up the repository's entry and return that error if
 * there is none, then ask the service through the entry's client. They differ in how later
 * failures surface: path resolution turns them into an empty optional, while the attribute query
 * hands the service's error back.
 */
#include "nolu_data/path_query.hpp"

#include <memory>
#include <utility>

#include "nolu/platform/log.hpp"
#include "nolu/sdk/vcs_client.hpp"
#include "nolu/vcs/messages.hpp"
#include "nolu_data/nolu_data.hpp"

namespace nolu::core {

platform::Task<Result<std::optional<TreeEntry>, DataError>> NoluData::resolve_path(std::string org,
                                                                                  std::string repo,
                                                                                  std::string path) const {
  log::Span span(log::Level::Debug, kDataLogTarget, "NoluData::resolve_path",
                 {log::field("org", org), log::field("repo", repo), log::field("path", path)});
  auto entry = repo_entry(org, repo);
  if (!entry) co_return make_unexpected(std::move(entry).error());

  // Only the copy is made under the read lock, so a checkout switch never
  // waits for the request.
  vcs::CommitOid commit{};
  {
    auto read = co_await entry->state->read();
    commit = read->commit_id;
  }
  // Naming the copied commit ties the answer to that commit, even if the checkout switches while
  // the request is in flight.
  std::optional<vcs::view_spec::View> view = vcs::view_spec::View(vcs::CommitView{commit});

  auto response = co_await entry->client->resolve_path(std::move(view), std::move(path));
  // The caller cannot act on why there is no entry: every case sends the
  // read down the inode walk.
  if (!response || !response->entry) co_return std::optional<TreeEntry>{};
  auto converted = TreeEntry::try_from(std::move(*response->entry));
  if (!converted) co_return std::optional<TreeEntry>{};
  co_return std::optional<TreeEntry>(std::move(*converted));
}

// The outer error means the repository entry could not be had, so no request was made; the inner
// result is the service's own answer, error included, for the caller to interpret.
platform::Task<Result<Result<XattrMap, sdk::VcsError>, DataError>> NoluData::get_xattrs(std::string org,
                                                                                       std::string repo,
                                                                                       std::string path) const {
  log::Span span(log::Level::Debug, kDataLogTarget, "NoluData::get_xattrs",
                 {log::field("org", org), log::field("repo", repo), log::field("path", path)});
  auto entry = repo_entry(org, repo);
  if (!entry) co_return make_unexpected(std::move(entry).error());
  auto result = co_await entry->client->get_xattrs(std::move(path));
  co_return Result<Result<XattrMap, sdk::VcsError>, DataError>(std::move(result));
}

}  // namespace nolu::core
