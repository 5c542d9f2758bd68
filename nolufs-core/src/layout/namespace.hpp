#pragma once
// A resolved layout: the trie of path components that the inode layer
// presents (plain directories and mount endpoints) and one record per mount.
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "layout/layout.hpp"
#include "nolu/vcs/rev.hpp"

namespace nolu::core {

// What the service reported for one repository name of a layout.
struct ResolvedRepository {
  std::string id;                   // no two mounts may resolve to the same id
  std::string org;                  // the owning organisation
  std::optional<std::string> name;  // display name

  friend bool operator==(const ResolvedRepository&, const ResolvedRepository&) = default;
};

// Index of a trie node in `NamespaceLayout::nodes`; 0 is the root.
using NamespaceNodeId = std::uint32_t;

struct TrieNode {
  std::map<std::string, NamespaceNodeId, std::less<>> children;  // by the bytes of the name
  std::string name;                                 // component leading here; empty for the root
  std::optional<NamespaceNodeId> parent;            // none only for the root
  std::optional<std::uint32_t> mount;               // set on mount endpoints

  friend bool operator==(const TrieNode&, const TrieNode&) = default;
};

struct MountRecord {
  std::string path;                     // the endpoint's absolute path
  std::vector<std::string> components;  // the endpoint's path components
  ResolvedRepository repository;        // `name` always present
  std::optional<vcs::Rev> rev;               // the document's revision, if any
  std::uint32_t index = 0;              // position in `NamespaceLayout::mounts`
  MountMode mode = MountMode::ReadOnly;

  friend bool operator==(const MountRecord&, const MountRecord&) = default;
};

// A child of a trie node in a directory listing: a mount endpoint (with its
// mount index) or a plain directory.
struct NamespaceChildKind {
  enum class Kind : std::uint8_t { Mount, Directory };
  Kind kind = Kind::Directory;
  std::uint32_t mount_index = 0;  // meaningful for Mount only

  [[nodiscard]] static NamespaceChildKind mount(std::uint32_t index) noexcept { return {Kind::Mount, index}; }
  [[nodiscard]] static NamespaceChildKind directory() noexcept { return {Kind::Directory, 0}; }
  [[nodiscard]] bool is_mount() const noexcept { return kind == Kind::Mount; }

  friend bool operator==(const NamespaceChildKind&, const NamespaceChildKind&) = default;
};

struct NamespaceChild {
  std::string name;
  NamespaceNodeId node = 0;
  NamespaceChildKind kind;

  friend bool operator==(const NamespaceChild&, const NamespaceChild&) = default;
};

// The deepest mount on a path and the components below it (the path inside
// that mount's repository).
struct MountMatch {
  std::uint32_t mount = 0;
  std::vector<std::string> remaining;

  friend bool operator==(const MountMatch&, const MountMatch&) = default;
};

class NamespaceLayout {
 public:
  static constexpr NamespaceNodeId kRoot = 0;

  std::string org;                  // the organisation all mounts resolve in
  std::vector<MountRecord> mounts;  // index = mount index
  std::vector<TrieNode> nodes;      // index = NamespaceNodeId; node 0 is the root

  // The record of a mount index handed out by this layout. Any other index
  // is a programming error and aborts.
  [[nodiscard]] const MountRecord& mount(std::uint32_t index) const;

  // "/" followed by the names from the root's child down to the node; "/"
  // for the root and for ids that are not nodes of this layout.
  [[nodiscard]] std::string node_path(NamespaceNodeId node) const;

  // The deepest mount endpoint on the path below the layout's root, with the
  // components that remain below it; none when no endpoint lies on the path.
  [[nodiscard]] std::optional<MountMatch> resolve(std::span<const std::string> components) const;
  [[nodiscard]] std::optional<MountMatch> resolve(std::span<const std::string_view> components) const;

  // A copy in which mount `index` has the repository id `id`; this layout
  // is unchanged. The index must be one this layout handed out (aborts
  // otherwise).
  [[nodiscard]] NamespaceLayout with_repository_id(std::uint32_t index, std::string id) const;

  // The children of a node in the byte order of their names; none for ids
  // that are not nodes of this layout.
  [[nodiscard]] std::vector<NamespaceChild> children(NamespaceNodeId node) const;

  friend bool operator==(const NamespaceLayout&, const NamespaceLayout&) = default;
};

// "/" followed by the components joined by "/"; "/" for none.
[[nodiscard]] std::string render_path(std::span<const std::string> components);

}  // namespace nolu::core
