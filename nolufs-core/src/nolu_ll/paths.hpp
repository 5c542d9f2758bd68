#pragma once
// Where an inode sits in its repository, found by walking parent links up
// to the repository mount (docs/inode_layer.md).
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>
#include <utility>

#include "nolu/vcs/ids.hpp"
#include "types/inode.hpp"
#include "types/tree_entry.hpp"

namespace nolu::core {

// The most inodes one walk examines, the starting inode included.
inline constexpr std::size_t kMaxParentWalkDepth = 4096;
// How often a walk up starts over from its inode after an ancestor it had
// reached left the table meanwhile (a concurrent rename's evictions).
inline constexpr std::size_t kMaxParentWalkRestarts = 64;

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
// The non-empty components of a "/"-separated path, in order (views into
// `path`).
[[nodiscard]] std::vector<std::string_view> path_components(std::string_view path);

// What a tree-id update after a write leaves behind: the repository and the
// tree that now backs the directory written in (or, when directories the
// new tree lacks were kept as local-only ones, the tree of the deepest
// chain directory the new tree still has).
struct TreeIdUpdate {
  std::string org;
  std::string repo;
  vcs::TreeOid tree{};
  friend bool operator==(const TreeIdUpdate&, const TreeIdUpdate&) = default;
};

// The first entry whose name equals `name` byte for byte, or null.
[[nodiscard]] const TreeEntry* tree_entry_by_name(std::span<const TreeEntry> entries, std::string_view name) noexcept;

// The blob id a written child carries in its parent's new tree: a blob's
// own id, a conflict's first added id; none for a tree or a conflict with no
// added side.
[[nodiscard]] std::optional<vcs::BlobOid> written_child_blob(const StoredOid& oid) noexcept;

}  // namespace nolu::core
