// Inode numbers, structural inodes, and the removal side of the name index
// (detaching unlinked files and removed local directories).
#include "nolu_ll/structure.hpp"

#include <algorithm>

#include "nolu/platform/log.hpp"
#include "nolu_ll/inner.hpp"
#include "nolu_ll/nolu_ll_internal.hpp"

namespace nolu::core {

// ---- inode numbers ---------------------------------------------------------------

Ino allocate_or_reuse_ino(NoluLL& ll, Ino parent, std::string_view name) {
  return layer_state(ll).names.allocate_or_reuse(parent, name);
}

// The name lookup and the table read are separate steps, so an indexed name may lead to an entry
// that is detached or gone, as between the two steps of detach_unlinked_inode. Both cases answer
// nullopt, like an unknown name.
std::optional<ChildInode> active_child_inode(const NoluLL& ll, Ino parent, std::string_view name) {
  NoluLLInner& inner = layer_state(ll);
  const std::optional<Ino> ino = inner.names.get(parent, name);
  if (!ino) return std::nullopt;
  return inner.inodes.itable.read(*ino, [&](const InoEntry* e) -> std::optional<ChildInode> {
    if (e == nullptr || e->detached) return std::nullopt;
    return ChildInode{*ino, e->attrs};
  });
}

// ---- structural inodes -----------------------------------------------------------

Result<INode, LLError> seed_structural_node_into(InodeTable& itable, StructuralTables& tables, InoEntry record,
                                                 StructuralNode node) {
  // Taken before the record is moved into the table; the later steps and the error text still need
  // it.
  const Ino ino = record.attrs.ino;
  record.pinned = true;
  // A repository mount is its own origin.
  if (node.kind() == StructuralNode::Kind::RepoMount) record.set_origin(ino);
  const INode attrs = record.attrs;
  const std::string* org = node.org_name();
  // The org name is claimed first, so a duplicate org fails before the inode table is touched.
  if (org != nullptr && !tables.org_dirs_by_name.insert(*org, ino)) {
    return make_unexpected(LLError::internal(fmt::format("org directory {} already registered", *org)));
  }
  // A refused insert hands the record back. The name claimed above is then given up again, so a
  // failed call leaves neither table changed.
  if (std::optional<InoEntry> refused = itable.insert_if_absent(std::move(record))) {
    if (org != nullptr) tables.org_dirs_by_name.remove(*org);
    return make_unexpected(LLError::internal(fmt::format("structural inode {} already present in itable", ino)));
  }
  tables.nodes.insert_or_assign(ino, std::move(node));
  return attrs;
}

// Unlike seed_structural_node_into, accepts an inode number already in the table: the existing
// entry is kept and upgraded in place, and the returned attributes are then its own, not those of
// the offered record.
INode register_structural(NoluLL& ll, InoEntry record, StructuralNode node) {
  NoluLLInner& inner = layer_state(ll);
  const Ino ino = record.attrs.ino;
  const StructuralNode::Kind kind = node.kind();
  record.pinned = true;
  if (kind == StructuralNode::Kind::RepoMount) record.set_origin(ino);
  // What the table no longer needs (the offered record, or a backing the
  // layout replaced) is released after the shard lock.
  std::optional<InoEntry> unused;
  Backing replaced;
  const INode attrs = inner.inodes.itable.with_slot(ino, [&](InodeTable::Slot& slot) {
    if (!slot.occupied()) {
      return slot.set(std::move(record)).attrs;
    }
    InoEntry& existing = slot.value();
    existing.pinned = true;
    if (kind == StructuralNode::Kind::RepoMount) existing.set_origin(ino);
    // Only a namespace directory loses its earlier backing; for the other kinds the existing
    // entry's backing stays.
    if (kind == StructuralNode::Kind::NamespaceDir) replaced = std::exchange(existing.backing, Backing::empty());
    unused = std::move(record);
    return existing.attrs;
  });
  // Must come before the node is moved into the table below, since the name is read from it.
  if (const std::string* org = node.org_name()) inner.inodes.structure.org_dirs_by_name.insert_or_assign(*org, ino);
  inner.inodes.structure.nodes.insert_or_assign(ino, std::move(node));
  return attrs;
}

std::optional<StructuralNode> structural_node(const NoluLL& ll, Ino ino) {
  return layer_state(ll).inodes.structure.nodes.get(ino);
}

bool is_structural_node(const NoluLL& ll, Ino ino) { return layer_state(ll).inodes.structure.nodes.contains(ino); }

bool is_org_dir(const NoluLL& ll, Ino ino) {
  // An inode without a structural node reads as null and answers false.
  return layer_state(ll).inodes.structure.nodes.read(
      ino, [](const StructuralNode* n) { return n != nullptr && n->kind() == StructuralNode::Kind::OrgDir; });
}

std::optional<Ino> NoluLL::org_dir_addr(std::string_view org) const {
  return inner_->inodes.structure.org_dirs_by_name.get(std::string(org));
}

bool NoluLL::is_configured_org(std::string_view org) const { return org_dir_addr(org).has_value(); }

std::vector<std::pair<std::string, Ino>> org_dirs(const NoluLL& ll) {
  std::vector<std::pair<std::string, Ino>> out;
  layer_state(ll).inodes.structure.org_dirs_by_name.for_each(
      [&](const std::string& name, Ino ino) { out.emplace_back(name, ino); });
  // Pairs compare by name, then inode number, so the result does not depend on the order in which
  // the table is walked.
  std::stable_sort(out.begin(), out.end());
  return out;
}

Result<std::optional<Ino>, LLError> origin_structure_of(const NoluLL& ll, Ino ino) {
  // Two levels of optional keep two answers apart: the outer one empty means no entry for the
  // inode, which becomes an error; the inner one empty means an entry without an origin, which is
  // a success holding nullopt.
  auto origin = layer_state(ll).inodes.itable.read(ino, [](const InoEntry* e) -> std::optional<std::optional<Ino>> {
    if (e == nullptr) return std::nullopt;
    return e->origin();
  });
  if (!origin) return make_unexpected(LLError::missing_active_inode());
  return *origin;
}

std::optional<Ino> origin_structure_of_sync(const NoluLL& ll, Ino ino) {
  return layer_state(ll).inodes.origin_structure_of(ino);
}

std::shared_ptr<const RepoMountInfo> owning_repo_mount(const NoluLL& ll, Ino ino) {
  return layer_state(ll).inodes.owning_repo_mount(ino);
}

// ---- removing names ----------------------------------------------------------------

bool remove_from_name_index(NoluLL& ll, Ino parent, std::string_view name, Ino ino) {
  return layer_state(ll).names.remove_if(parent, name, ino);
}

platform::Task<void> detach_unlinked_inode(NoluLL& ll, Ino parent, std::string name, std::optional<Ino> expected) {
  // An absent name compares unequal to a set expected value, so this also returns when the name is
  // already unindexed.
  if (!expected || layer_state(ll).names.get(parent, name) != expected) co_return;
  co_await detach_pinned_inode(ll, *expected);
  // The name goes only after the detach has finished. It may have been given to another inode
  // during that await, so the removal names the inode it expects.
  remove_from_name_index(ll, parent, name, *expected);
}

// Works in the opposite order to detach_unlinked_inode: the name is removed first, and only the
// call whose removal succeeds goes on to the inode's state.
platform::Task<void> detach_local_dir_state(NoluLL& ll, Ino parent, std::string name, std::optional<Ino> expected) {
  NoluLLInner& inner = layer_state(ll);
  if (!expected || inner.names.get(parent, name) != expected) co_return;
  // Only while the name still names the directory the caller removed: a
  // newer inode under the name is never unindexed or detached.
  if (!remove_from_name_index(ll, parent, name, *expected)) co_return;
  const Ino ino = *expected;
  if (inner.invalidator) inner.invalidator->drop_pinned(ino);

  // The entry is dropped at once only when nothing refers to it and it is not pinned. Check and
  // removal share one hold of the slot, so no reference can be taken between them.
  std::optional<InoEntry> removed = inner.inodes.itable.with_slot(ino, [](InodeTable::Slot& slot) {
    std::optional<InoEntry> out;
    if (slot.occupied() && slot.value().refcount == 0 && !slot.value().pinned) out = slot.remove();
    return out;
  });
  // The removed entry was carried out of the slot because its conflict key and its parent are
  // still needed here, after it has left the table.
  if (removed) {
    inner.inodes.symlink_targets.remove(ino);
    inner.inodes.conflicts.remove(removed->key_for(ino));
    inner.inodes.release_parent_of(*removed);
    co_return;
  }
  // Reached when the entry is still referenced or pinned, or when the table held none: it is
  // detached rather than removed.
  co_await detach_pinned_inode(ll, ino);
}

}  // namespace nolu::core
