// Layout scaffolding inside a repository mount: which tree really backs a
// layout directory that lies inside another repository's mount, so that the
// outer repository's own entries show through around the layout's.
#include <optional>
#include <string>
#include <utility>

#include "nolu_ll/inner.hpp"
#include "nolu_ll/nolu_ll.hpp"

namespace nolu::core {

std::optional<std::string> NoluLL::scaffold_relative_path(const NamespaceLayout& layout, const RepoMountInfo& mount,
                                                          NamespaceNodeId node) {
  if (!mount.namespace_node) return std::nullopt;
  const std::string mount_path = layout.node_path(*mount.namespace_node);
  std::string path = layout.node_path(node);
  if (!std::string_view(path).starts_with(mount_path)) return std::nullopt;
  const std::size_t rest = path.find_first_not_of('/', mount_path.size());
  return rest == std::string::npos ? std::string() : path.substr(rest);
}

platform::Task<Result<Backing, LLError>> NoluLL::effective_dir_backing(Ino ino, Backing backing) const {
  const std::optional<NamespaceNodeId> scaffold = inner_->inodes.structure.nodes.read(
      ino, [](const StructuralNode* n) -> std::optional<NamespaceNodeId> {
        const NamespaceNodeId* node = n != nullptr ? n->namespace_node() : nullptr;
        return node != nullptr ? std::optional(*node) : std::nullopt;
      });
  if (!scaffold) co_return backing;
  const std::shared_ptr<const RepoMountInfo> outer = owning_repo_mount(ino);
  if (!outer) co_return backing;
  const std::shared_ptr<const NamespaceLayout> layout = current_namespace();
  if (!layout) co_return backing;
  std::optional<std::string> relative = scaffold_relative_path(*layout, *outer, *scaffold);
  if (!relative) co_return Backing::empty();
  NOLU_CO_AWAIT_TRY(auto tree, resolve_outer_tree_at(std::move(*relative), outer->presentation_root));
  if (!tree) co_return Backing::empty();
  co_return Backing::stored(StoredOid::tree(*tree));
}

platform::Task<Result<std::optional<vcs::TreeOid>, LLError>> NoluLL::resolve_outer_tree_at(std::string relative_path,
                                                                                          Ino mount_root) const {
  using Found = std::optional<vcs::TreeOid>;
  std::shared_ptr<const RepoMountInfo> mount =
      inner_->inodes.structure.nodes.read(mount_root, [](const StructuralNode* n) -> std::shared_ptr<const RepoMountInfo> {
        const auto* m = n != nullptr ? n->mount() : nullptr;
        return m != nullptr ? *m : nullptr;
      });
  if (!mount) co_return Found{};
  // A mount root carries its tree without an overlay.
  Found tree = inner_->inodes.itable.read(mount_root, [](const InoEntry* e) -> Found {
    if (e == nullptr || e->backing.kind() != Backing::Kind::Stored) return std::nullopt;
    const vcs::TreeOid* oid = e->backing.tree_id();
    return oid != nullptr ? Found(*oid) : std::nullopt;
  });
  if (!tree) co_return Found{};

  std::string_view rest = relative_path;
  while (!rest.empty()) {
    const std::size_t slash = rest.find('/');
    const std::string_view component = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (component.empty()) continue;
    NOLU_CO_AWAIT_TRY(auto listed, inner_->data->list_tree_shared(mount->org, mount->repo, *tree));
    Found next;
    for (const TreeEntry& entry : *listed) {
      if (entry.name != component) continue;
      if (const vcs::TreeOid* oid = entry.oid.as_tree()) next = *oid;
      break;
    }
    if (!next) co_return Found{};
    tree = next;
  }
  co_return tree;
}

}  // namespace nolu::core
