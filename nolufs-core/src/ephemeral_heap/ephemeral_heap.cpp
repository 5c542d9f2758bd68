/*
 * Keeps one in-memory tree of nodes per repository: a map under the roots lock leads to a root
 * directory, and each directory's own map leads to its children. Node operations lock the node,
 * test which kind its variant holds and work on that alternative; a mismatch ends in null, an
 * empty result, an error or no change. File contents grow in two steps, first reserving capacity
 * through the owned heap and then writing, so a refused reservation leaves the old bytes in place.
 * New nodes start unlinked and become reachable once one of the add_child functions puts them into
 * a directory.
 */
#include "ephemeral_heap/ephemeral_heap.hpp"

#include <algorithm>
#include <functional>
#include <limits>
#include <mutex>
#include <variant>

#include "mmap_heap/heap_dir.hpp"

namespace nolu::core {

namespace {

// Together with std::equal_to<> in the children map, is_transparent lets find take a string_view
// directly, so a lookup builds no temporary std::string.
struct NameHash {
  using is_transparent = void;
  [[nodiscard]] std::size_t operator()(std::string_view name) const noexcept {
    return std::hash<std::string_view>{}(name);
  }
};

// Links store no permission bits of their own; meta_locked reports this value for them.
constexpr std::uint16_t kLinkPerm = 0777;
constexpr std::uint16_t kRootPerm = 0755;

}  // namespace

// A node keeps the kind it was built with: the functions here change the fields of the held
// alternative but never assign another one to `value`. The mutex is mutable so that readers
// holding a const node can still lock it.
class EphemeralNode {
 public:
  struct File {
    std::uint16_t perm;
    HeapVec contents;
  };
  struct Symlink {
    HeapVec target;
  };
  struct Dir {
    std::uint16_t perm;
    // The handles own the children, so a directory keeps its subtree alive, and freeing it
    // releases each child that has no other holder.
    std::unordered_map<std::string, ActiveEphemeralId, NameHash, std::equal_to<>> children;
  };

  explicit EphemeralNode(File f) : value(std::move(f)) {}
  explicit EphemeralNode(Symlink s) : value(std::move(s)) {}
  explicit EphemeralNode(Dir d) : value(std::move(d)) {}

  mutable std::shared_mutex mu;
  std::variant<File, Symlink, Dir> value;  // guarded by mu
};

namespace {

using File = EphemeralNode::File;
using Symlink = EphemeralNode::Symlink;
using Dir = EphemeralNode::Dir;

// The node's meta; its lock held by the caller.
EphemeralMeta meta_locked(const EphemeralNode& node) {
  if (const auto* f = std::get_if<File>(&node.value)) return {f->perm, EphemeralKind::File, f->contents.size()};
  if (const auto* s = std::get_if<Symlink>(&node.value)) return {kLinkPerm, EphemeralKind::Symlink, s->target.size()};
  // Reached only when the node is neither a file nor a link, so std::get finds a Dir and does not
  // throw.
  const auto& d = std::get<Dir>(node.value);
  return {d.perm, EphemeralKind::Dir, d.children.size()};
}

// Runs while the caller holds the parent's lock, so the child cannot be unlinked between its
// lookup and the read of its meta. Size and bits are a snapshot that may be out of date once the
// caller has the entry.
EphemeralEntry entry_of(std::string_view name, const ActiveEphemeralId& child) {
  std::shared_lock lock(child->mu);
  const EphemeralMeta m = meta_locked(*child);
  return EphemeralEntry{std::string(name), child, m.size, m.perm, m.kind};
}

}  // namespace

// ---------------------------------------------------------------------------
// Errors

std::string EphemeralHeapError::to_string() const {
  switch (kind_) {
    case Kind::Heap:
      // The heap() factory is the one way to make this kind and always supplies an IoError, so the
      // optional is filled here.
      return io_->to_string();
    case Kind::WrongNodeKind:
      return "ephemeral heap: wrong node kind for operation";
    case Kind::OffsetOverflow:
      return "write offset overflow";
  }
  return {};
}

std::string EphemeralHeapError::debug_string() const {
  switch (kind_) {
    case Kind::Heap:
      return "Heap(" + io_->debug_string() + ")";
    case Kind::WrongNodeKind:
      return "WrongNodeKind";
    case Kind::OffsetOverflow:
      return "OffsetOverflow";
  }
  return {};
}

// ---------------------------------------------------------------------------
// Construction

Result<EphemeralHeap, EphemeralHeapError> EphemeralHeap::create(const std::filesystem::path& chunk_dir,
                                                               std::uint64_t base_size) {
  // The chunk directory is the heap's own, inside the ephemeral directory.
  auto source = [chunk_dir] {
    // The path is captured by value because the callable is moved into the heap and may run after
    // the reference passed to create is gone.
    return HeapDir::acquire_or_private(chunk_dir, "nolufs-ephemeral", HeapDir::Occupied::Replace);
  };
  auto heap = MmapHeap::create_with(std::move(source), chunk_dir, base_size);
  if (!heap) return make_unexpected(EphemeralHeapError::heap(std::move(heap).error()));
  return EphemeralHeap(std::move(*heap));
}

// The roots sit behind a pointer because a shared_mutex cannot be moved, while the heap object
// itself can.
EphemeralHeap::EphemeralHeap(MmapHeap heap) : heap_(std::move(heap)), roots_(std::make_unique<Roots>()) {}

EphemeralHeap::~EphemeralHeap() {
  // A moved-from heap has no roots left and nothing to release.
  if (!roots_) return;
  // Trees held only by the map give their storage back while the heap still
  // lives; the heap goes after (members are destroyed in reverse order).
  decltype(roots_->map) released;
  {
    // Only the swap runs under the lock. `released` belongs to the outer scope, so the trees are
    // torn down after the unlock.
    std::unique_lock lock(roots_->mu);
    released.swap(roots_->map);
  }
}

std::size_t EphemeralHeap::RepoKeyHash::operator()(const RepoKey& key) const noexcept {
  const std::size_t a = std::hash<std::string>{}(key.org);
  const std::size_t b = std::hash<std::string>{}(key.repo);
  // The shifts make the result depend on order. A plain a ^ b would give org "x" with repo "y" the
  // same hash as org "y" with repo "x", and 0 whenever both names are equal.
  return a ^ (b + 0x9e3779b97f4a7c15ULL + (a << 6) + (a >> 2));
}

// ---------------------------------------------------------------------------
// Repositories

ActiveEphemeralId EphemeralHeap::repo_root(std::string_view org, std::string_view repo) {
  RepoKey key{std::string(org), std::string(repo)};
  {
    // The usual case, a root that already exists, needs only the shared lock, so lookups do not
    // block one another.
    std::shared_lock lock(roots_->mu);
    if (auto it = roots_->map.find(key); it != roots_->map.end()) return it->second;
  }
  std::unique_lock lock(roots_->mu);
  // Another thread may have added the root between the two locks, so try_emplace looks again and
  // keeps an existing entry. A new entry starts as a null handle and gets its directory while the
  // exclusive lock is still held, so readers do not meet the null.
  auto [it, inserted] = roots_->map.try_emplace(std::move(key));
  if (inserted) it->second = create_dir(kRootPerm);
  return it->second;
}

ActiveEphemeralId EphemeralHeap::resolve_path(std::string_view org, std::string_view repo, std::string_view path) {
  ActiveEphemeralId node = repo_root(org, repo);
  // For "a//b/" the parts are "a", an empty one that is skipped, and "b"; the rest is then empty
  // and the loop ends. An empty path or "/" yields the root itself.
  while (!path.empty()) {
    const std::size_t slash = path.find('/');
    const std::string_view part = path.substr(0, slash);
    path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
    if (part.empty()) continue;
    ActiveEphemeralId child;
    {
      std::shared_lock lock(node->mu);
      const auto* dir = std::get_if<Dir>(&node->value);
      if (dir == nullptr) return nullptr;
      auto it = dir->children.find(part);
      if (it == dir->children.end()) return nullptr;
      child = it->second;
    }
    // Done after the node's lock is released: the assignment drops the handle to the previous
    // node, and if that was the last one, its mutex would otherwise be destroyed while locked.
    node = std::move(child);
  }
  return node;
}

bool EphemeralHeap::has_repo_entries(std::string_view org, std::string_view repo) const {
  std::shared_lock lock(roots_->mu);
  auto it = roots_->map.find(RepoKey{std::string(org), std::string(repo)});
  if (it == roots_->map.end()) return false;
  // The root is used through the map's own handle, so the roots lock stays held to keep clear_repo
  // from erasing it meanwhile.
  std::shared_lock node_lock(it->second->mu);
  const auto* dir = std::get_if<Dir>(&it->second->value);
  return dir != nullptr && !dir->children.empty();
}

void EphemeralHeap::clear_repo(std::string_view org, std::string_view repo) {
  // Holds the root past the unlock, so freeing a large tree does not keep other repositories
  // waiting for the roots lock.
  ActiveEphemeralId released;
  std::unique_lock lock(roots_->mu);
  auto it = roots_->map.find(RepoKey{std::string(org), std::string(repo)});
  if (it == roots_->map.end()) return;
  released = std::move(it->second);
  roots_->map.erase(it);
  lock.unlock();
}

// ---------------------------------------------------------------------------
// Node creation

ActiveEphemeralId EphemeralHeap::create_dir(std::uint16_t perm) { return std::make_shared<EphemeralNode>(Dir{perm, {}}); }

Result<ActiveEphemeralId, EphemeralHeapError> EphemeralHeap::create_file(std::span<const std::uint8_t> contents,
                                                                       std::uint16_t perm) {
  // Storage is obtained before the node is made, so a failure leaves no half-built node behind.
  auto vec = heap_.make_vec(contents);
  if (!vec) return make_unexpected(EphemeralHeapError::heap(std::move(vec).error()));
  return std::make_shared<EphemeralNode>(File{perm, std::move(*vec)});
}

Result<ActiveEphemeralId, EphemeralHeapError> EphemeralHeap::create_symlink(std::span<const std::uint8_t> target) {
  auto vec = heap_.make_vec(target);
  if (!vec) return make_unexpected(EphemeralHeapError::heap(std::move(vec).error()));
  return std::make_shared<EphemeralNode>(Symlink{std::move(*vec)});
}

// ---------------------------------------------------------------------------
// Directories

std::optional<EphemeralEntry> EphemeralHeap::find_child(const ActiveEphemeralId& dir, std::string_view name) {
  std::shared_lock lock(dir->mu);
  const auto* d = std::get_if<Dir>(&dir->value);
  if (d == nullptr) return std::nullopt;
  auto it = d->children.find(name);
  if (it == d->children.end()) return std::nullopt;
  return entry_of(name, it->second);
}

std::vector<EphemeralEntry> EphemeralHeap::list_dir(const ActiveEphemeralId& dir) {
  std::vector<EphemeralEntry> out;
  std::shared_lock lock(dir->mu);
  const auto* d = std::get_if<Dir>(&dir->value);
  if (d == nullptr) return out;
  out.reserve(d->children.size());
  // The directory's lock fixes the set of names for the whole loop, but children are locked one at
  // a time, so their sizes may come from different moments.
  for (const auto& [name, child] : d->children) out.push_back(entry_of(name, child));
  return out;
}

Result<void, EphemeralHeapError> EphemeralHeap::add_child(const ActiveEphemeralId& dir, std::string_view name,
                                                         ActiveEphemeralId node) {
  // Declared before the lock and released after it: this may be the last handle to the old child,
  // and freeing a whole subtree should not happen under the directory's lock.
  ActiveEphemeralId replaced;
  std::unique_lock lock(dir->mu);
  auto* d = std::get_if<Dir>(&dir->value);
  if (d == nullptr) return make_unexpected(EphemeralHeapError::wrong_node_kind());
  if (auto it = d->children.find(name); it != d->children.end()) {
    replaced = std::exchange(it->second, std::move(node));
  } else {
    d->children.emplace(std::string(name), std::move(node));
  }
  lock.unlock();
  return {};
}

Result<ActiveEphemeralId, EphemeralHeapError> EphemeralHeap::add_child_if_absent(const ActiveEphemeralId& dir,
                                                                               std::string_view name,
                                                                               ActiveEphemeralId node) {
  std::unique_lock lock(dir->mu);
  auto* d = std::get_if<Dir>(&dir->value);
  if (d == nullptr) return make_unexpected(EphemeralHeapError::wrong_node_kind());
  // The existing child wins. The passed node stays unlinked, and its handle goes with the
  // parameter, after the lock is released.
  if (auto it = d->children.find(name); it != d->children.end()) return it->second;
  // The lookup missed under this same exclusive lock, so emplace does insert and the handle
  // returned is the new node's.
  return d->children.emplace(std::string(name), std::move(node)).first->second;
}

ActiveEphemeralId EphemeralHeap::remove_child(const ActiveEphemeralId& dir, std::string_view name) {
  std::unique_lock lock(dir->mu);
  auto* d = std::get_if<Dir>(&dir->value);
  if (d == nullptr) return nullptr;
  auto it = d->children.find(name);
  if (it == d->children.end()) return nullptr;
  // Moved out before the erase, so that erasing destroys an empty handle and the node passes to
  // the caller alive.
  ActiveEphemeralId removed = std::move(it->second);
  d->children.erase(it);
  return removed;
}

// ---------------------------------------------------------------------------
// Nodes

EphemeralMeta EphemeralHeap::meta(const ActiveEphemeralId& node) {
  std::shared_lock lock(node->mu);
  return meta_locked(*node);
}

std::optional<platform::SharedBytes> EphemeralHeap::read_file(const ActiveEphemeralId& node) {
  std::shared_lock lock(node->mu);
  const auto* f = std::get_if<File>(&node->value);
  if (f == nullptr) return std::nullopt;
  // Copied while the lock is held, so later writes to the node do not show in the returned bytes.
  return platform::SharedBytes::copy_of(f->contents.bytes());
}

std::optional<platform::SharedBytes> EphemeralHeap::read_file_range(const ActiveEphemeralId& node,
                                                                    std::uint64_t offset, std::uint64_t size) {
  std::shared_lock lock(node->mu);
  const auto* f = std::get_if<File>(&node->value);
  if (f == nullptr) return std::nullopt;
  const std::uint64_t length = f->contents.size();
  // A sum that would overflow counts as reaching the end. With length 10, offset 8 and the largest
  // size, end is 10 and two bytes are returned; with offset 4 and size 3, end is 7.
  const std::uint64_t end =
      std::min(length, offset > std::numeric_limits<std::uint64_t>::max() - size ? length : offset + size);
  // Also covers size 0, and keeps end - offset below from wrapping when the offset lies past the
  // end.
  if (offset >= end) return platform::SharedBytes();
  return platform::SharedBytes::copy_of(f->contents.bytes().subspan(offset, end - offset));
}

std::optional<platform::SharedBytes> EphemeralHeap::read_symlink(const ActiveEphemeralId& node) {
  std::shared_lock lock(node->mu);
  const auto* s = std::get_if<Symlink>(&node->value);
  if (s == nullptr) return std::nullopt;
  return platform::SharedBytes::copy_of(s->target.bytes());
}

Result<std::uint32_t, EphemeralHeapError> EphemeralHeap::write_file(const ActiveEphemeralId& node,
                                                                   std::uint64_t offset,
                                                                   std::span<const std::uint8_t> data) {
  std::unique_lock lock(node->mu);
  auto* f = std::get_if<File>(&node->value);
  if (f == nullptr) return make_unexpected(EphemeralHeapError::wrong_node_kind());
  // Compared by subtraction because the sum itself could wrap: offset 2^64 - 2 with 4 bytes would
  // give an end of 2.
  if (offset > std::numeric_limits<std::uint64_t>::max() - data.size()) {
    return make_unexpected(EphemeralHeapError::offset_overflow());
  }
  const std::uint64_t end = offset + data.size();
  // The larger of the two sizes is requested, because a write inside the file must not ask for
  // less than it holds: 5 bytes at offset 10 of a 100-byte file still ask for 100.
  if (auto reserved = heap_.ensure_capacity(f->contents, std::max(f->contents.size(), end)); !reserved) {
    return make_unexpected(EphemeralHeapError::heap(std::move(reserved).error()));
  }
  // Reserved just above, so this cannot come short.
  (void)f->contents.write_at(offset, data);
  // The clamp affects the reported count, not how much was written.
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(data.size(), std::numeric_limits<std::uint32_t>::max()));
}

Result<void, EphemeralHeapError> EphemeralHeap::replace_file(const ActiveEphemeralId& node,
                                                             std::span<const std::uint8_t> data) {
  std::unique_lock lock(node->mu);
  auto* f = std::get_if<File>(&node->value);
  if (f == nullptr) return make_unexpected(EphemeralHeapError::wrong_node_kind());
  // Reserving comes before the resize so that an error leaves the old content whole. The resize
  // then sets the exact length: writing 3 bytes over 10 without it would leave 7 old bytes at the
  // end.
  if (auto reserved = heap_.ensure_capacity(f->contents, data.size()); !reserved) {
    return make_unexpected(EphemeralHeapError::heap(std::move(reserved).error()));
  }
  // Reserved just above, so neither step can come short.
  (void)f->contents.resize(data.size());
  (void)f->contents.write_at(0, data);
  return {};
}

Result<void, EphemeralHeapError> EphemeralHeap::truncate_file(const ActiveEphemeralId& node, std::uint64_t length) {
  std::unique_lock lock(node->mu);
  auto* f = std::get_if<File>(&node->value);
  if (f == nullptr) return make_unexpected(EphemeralHeapError::wrong_node_kind());
  // Only growth needs storage, so shortening a file or keeping its length cannot fail for lack of
  // it.
  if (length > f->contents.size()) {
    if (auto reserved = heap_.ensure_capacity(f->contents, length); !reserved) {
      return make_unexpected(EphemeralHeapError::heap(std::move(reserved).error()));
    }
  }
  (void)f->contents.resize(length);
  return {};
}

void EphemeralHeap::set_permissions(const ActiveEphemeralId& node, std::uint16_t perm) {
  std::unique_lock lock(node->mu);
  // At most one of these two tests matches. The exclusive lock is needed because meta reads the
  // bits under a shared one.
  if (auto* f = std::get_if<File>(&node->value)) f->perm = perm;
  if (auto* d = std::get_if<Dir>(&node->value)) d->perm = perm;
}

}  // namespace nolu::core
