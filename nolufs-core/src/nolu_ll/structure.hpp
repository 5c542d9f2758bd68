#pragma once
// Structural inodes: the directories that come from no repository tree (an
// organisation's directory, a custom layout's directories, the directory a
// repository is mounted at), what each stands for, and the tables that
// record them. Every registered inode is pinned; nothing unregisters one.
// The root (inode 1) is never registered: every query answers for it as for
// an inode that is not structural.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "layout/namespace.hpp"
#include "nolu/platform/concurrent_map.hpp"
#include "nolu/platform/result.hpp"
#include "nolu_ll/error.hpp"
#include "nolu_ll/inode_table.hpp"

namespace nolu::core {

// One mounted presentation of a repository, shared (immutable) by its
// structural node and by everyone who asked which mount owns an inode.
struct RepoMountInfo {
  std::shared_ptr<const std::string> identity;  // canonical repository id
  std::string org;
  std::string repo;
  // The layout node of a mount realised from a custom layout; none for a
  // mount reached through an organisation directory.
  std::optional<NamespaceNodeId> namespace_node;
  // The mount directory's own inode number: two inodes lie in the same
  // presentation exactly when their mounts carry equal values.
  Ino presentation_root = 0;
  // False when the mount presents the repository read-only.
  bool writable = true;
};

// What a structural inode stands for, one of three kinds in this order.
class StructuralNode {
 public:
  enum class Kind : std::uint8_t { OrgDir, NamespaceDir, RepoMount };

  [[nodiscard]] static StructuralNode org_dir(std::string name) {
    return StructuralNode(Value(std::in_place_index<0>, std::move(name)));
  }
  [[nodiscard]] static StructuralNode namespace_dir(NamespaceNodeId node) {
    return StructuralNode(Value(std::in_place_index<1>, node));
  }
  [[nodiscard]] static StructuralNode repo_mount(std::shared_ptr<const RepoMountInfo> info) {
    return StructuralNode(Value(std::in_place_index<2>, std::move(info)));
  }

  [[nodiscard]] Kind kind() const noexcept { return static_cast<Kind>(value_.index()); }
  // Null unless it is that kind.
  [[nodiscard]] const std::string* org_name() const noexcept { return std::get_if<0>(&value_); }
  [[nodiscard]] const NamespaceNodeId* namespace_node() const noexcept { return std::get_if<1>(&value_); }
  [[nodiscard]] const std::shared_ptr<const RepoMountInfo>* mount() const noexcept { return std::get_if<2>(&value_); }

 private:
  using Value = std::variant<std::string, NamespaceNodeId, std::shared_ptr<const RepoMountInfo>>;
  explicit StructuralNode(Value value) : value_(std::move(value)) {}
  Value value_;
};

struct StructuralTables {
  platform::ConcurrentMap<Ino, StructuralNode> nodes;
  platform::ConcurrentMap<std::string, Ino> org_dirs_by_name;
};

// Construction's strict registration of an organisation directory, before
// the layer is shared: pins `record`, files it under attrs.ino, records the
// organisation's name and the node. Fails, leaving every table as it was,
// with the internal errors "org directory {name} already registered" and
// "structural inode {n} already present in itable". Returns the record's
// attributes.
[[nodiscard]] Result<INode, LLError> seed_structural_node_into(InodeTable& itable, StructuralTables& tables,
                                                               InoEntry record, StructuralNode node);

}  // namespace nolu::core
