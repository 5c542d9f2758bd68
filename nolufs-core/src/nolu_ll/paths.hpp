#pragma once
// Where an inode sits in its repository, found by walking parent links up
// to the repository mount (docs/inode_layer.md).
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "types/inode.hpp"

namespace nolu::core {

// The most inodes one walk examines, the starting inode included.
inline constexpr std::size_t kMaxParentWalkDepth = 4096;

struct RepoNames {
  std::string org;
  std::string repo;
  friend bool operator==(const RepoNames&, const RepoNames&) = default;
};

// The path holds the names from below the mount down to the inode, joined
// with "/" (no leading or trailing "/"); empty for the mount itself.
struct RepoLocation {
  std::string org;
  std::string repo;
  std::string path;
  friend bool operator==(const RepoLocation&, const RepoLocation&) = default;
};

struct RepoLocationWithRoot {
  std::string org;
  std::string repo;
  std::string path;
  Ino root = 0;  // the repository mount reached
  friend bool operator==(const RepoLocationWithRoot&, const RepoLocationWithRoot&) = default;
};

// What a path of absolute components names in a repository.
struct RepoIdentity {
  std::string org;
  std::string repo;
  std::optional<std::string> repository_id;  // none until the service told it
  std::string path;
  friend bool operator==(const RepoIdentity&, const RepoIdentity&) = default;
};

// Splits a repository path at its last "/": "a/b/c" -> ("a/b", "c"),
// "c" -> ("", "c"), "a/" -> ("a", ""). Both parts view `path`.
[[nodiscard]] std::pair<std::string_view, std::string_view> parent_path_and_name(std::string_view path) noexcept;

}  // namespace nolu::core
