#pragma once
// Stored metadata of paths: the map type NoluData::get_xattrs answers with,
// and the inode layer's whole-metadata read over it, kept here until the
// inode layer exists.
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>

#include "nolu/platform/result.hpp"
#include "nolu/platform/task.hpp"
#include "nolu/sdk/error.hpp"
#include "nolu_data/error.hpp"

namespace nolu::core {

class NoluData;

using XattrMap = std::unordered_map<std::string, std::string>;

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
// `data` and `inode` must outlive the awaited task.
[[nodiscard]] platform::Task<Result<XattrMap, XattrReadError>> getxattrs_all(const NoluData& data,
                                                                             const InodeOrigin& inode);

}  // namespace nolu::core
