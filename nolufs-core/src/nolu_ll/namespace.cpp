// The custom layout as the inode layer sees it: which layout is in force,
// which layout node an inode presents, what kind of layout child a name is.
// Synchronous; the layout lock is held only to copy the pointer.
#include "nolu_ll/inner.hpp"
#include "nolu_ll/nolu_ll.hpp"

namespace nolu::core {

std::shared_ptr<const NamespaceLayout> NoluLL::current_namespace() const { return inner_->layout.get(); }

std::optional<NamespaceNodeId> NoluLL::namespace_node_of(Ino ino) const {
  if (ino == kRoot) return NamespaceLayout::kRoot;
  return inner_->structure.nodes.read(ino, [](const StructuralNode* n) -> std::optional<NamespaceNodeId> {
    if (n == nullptr) return std::nullopt;
    if (const NamespaceNodeId* node = n->namespace_node()) return *node;
    if (const auto* mount = n->mount()) return (*mount)->namespace_node;
    return std::nullopt;
  });
}

std::optional<NamespaceChildRef> NoluLL::namespace_child_kind(Ino parent, std::string_view name) const {
  const std::shared_ptr<const NamespaceLayout> layout = current_namespace();
  if (!layout) return std::nullopt;
  const std::optional<NamespaceNodeId> node = namespace_node_of(parent);
  if (!node || *node >= layout->nodes.size()) return std::nullopt;
  const auto& children = layout->nodes[*node].children;
  const auto it = children.find(name);
  if (it == children.end() || it->second >= layout->nodes.size()) return std::nullopt;
  const TrieNode& child = layout->nodes[it->second];
  return NamespaceChildRef{it->second,
                           child.mount ? NamespaceChildKind::mount(*child.mount) : NamespaceChildKind::directory()};
}

}  // namespace nolu::core
