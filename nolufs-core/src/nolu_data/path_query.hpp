#pragma once
// Read-only questions about one path of a loaded repository, each answered
// by one call to the service: the tree entry at the path in the current
// commit (the fast route of whole-file reads) and the metadata map the
// service stores for the path. Neither creates inodes, lists trees or fills
// a cache, and neither opens a repository.
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>

#include "nolu/platform/result.hpp"
#include "nolu/platform/task.hpp"
#include "nolu/sdk/error.hpp"
#include "nolu_data/error.hpp"
#include "types/tree_entry.hpp"

namespace nolu::core {

class LoadedRepos;
class RepoKeys;

using XattrMap = std::unordered_map<std::string, std::string>;

// The entry at `path` (names below the repository root joined by "/", no
// leading "/") in the commit the repository's state holds when it is read.
// The state's shared read is held only to copy the commit id. Any service
// failure, a reply without an entry and an entry that does not convert
// (a submodule, one without a target id) all give no entry. The only error
// is repo_entry's ("repo state not initialized"), and then nothing is sent.
// Runs in the debug span "NoluData::resolve_path" {org, repo, path}.
// Arguments must outlive the awaited task.
[[nodiscard]] platform::Task<Result<std::optional<TreeEntry>, DataError>> resolve_path(const RepoKeys& keys,
                                                                                      const LoadedRepos& loaded,
                                                                                      std::string_view org,
                                                                                      std::string_view repo,
                                                                                      std::string_view path);

// The service's metadata map of `path`, or the client's own error, carried
// unchanged inside the success value. The state is not read. Fails only with
// repo_entry's error, and then nothing is sent. Runs in the debug span
// "NoluData::get_xattrs" {org, repo, path}. Arguments must outlive the
// awaited task.
[[nodiscard]] platform::Task<Result<Result<XattrMap, sdk::VcsError>, DataError>> get_xattrs(const RepoKeys& keys,
                                                                                          const LoadedRepos& loaded,
                                                                                          std::string_view org,
                                                                                          std::string_view repo,
                                                                                          std::string_view path);

// --- the inode layer's whole-metadata read ------------------------------

// An inode's place in a repository: organisation, repository and path
// relative to the repository root.
struct InodeRepoPath {
  std::string org;
  std::string repo;
  std::string path;
};

// What the inode layer knows of one inode: its place in a repository (none
// outside every repository), its organisation and its repository mount's
// name (either may be none).
struct InodeOrigin {
  std::optional<InodeRepoPath> repo_path;
  std::optional<std::string> org;
  std::optional<std::string> repo;
};

// A Linux error number.
struct Errno {
  int value = 0;
  friend bool operator==(const Errno&, const Errno&) = default;
};

// The metadata read's failure: a data-layer error unchanged, or an error
// number.
using XattrReadError = std::variant<DataError, Errno>;

// The error number for a failed metadata call: INVALID_ARGUMENT EINVAL,
// NOT_FOUND ENODATA (Linux's "no such attribute"), ALREADY_EXISTS EEXIST,
// PERMISSION_DENIED and UNAUTHENTICATED EPERM, OUT_OF_RANGE and a payload
// that is too large E2BIG, anything else EIO.
[[nodiscard]] int xattr_errno(const sdk::VcsError& error) noexcept;

// Every metadata key of an inode: the service's map of its repository path
// (not asked when the inode lies outside every repository), then "org" and
// "repo" set from the inode's own organisation and repository, replacing
// stored keys of those names. A failed service call gives its xattr_errno.
// Arguments must outlive the awaited task.
[[nodiscard]] platform::Task<Result<XattrMap, XattrReadError>> getxattrs_all(const RepoKeys& keys,
                                                                             const LoadedRepos& loaded,
                                                                             const InodeOrigin& inode);

}  // namespace nolu::core
