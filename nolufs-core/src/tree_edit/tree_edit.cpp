// The trees a change's operations make, computed here (tree_edit.hpp).
#include "tree_edit/tree_edit.hpp"

#include <algorithm>
#include <functional>

#include <fmt/format.h>

#include "types/tree_listing.hpp"

namespace nolu::core {

// A mutable copy of one directory's listing. A touched child appears twice, as an entry here and
// as a node in `subdirs`; both must be added, moved and erased together. The entry's tree id may
// be out of date until finish_dir writes the new one.
struct TreeEdit::Dir {
  // The tree it was listed from; none for a directory made here.
  std::optional<vcs::TreeOid> original;
  std::vector<TreeEntry> entries;
  // The subdirectories touched, each standing for its entry's tree.
  std::map<std::string, std::unique_ptr<Dir>, std::less<>> subdirs;
};

namespace {

TreeEditError edit_error(std::string message) { return TreeEditError{std::move(message)}; }

// The components of a repository path; none for a path with an empty one.
std::optional<std::vector<std::string_view>> components_of(std::string_view path) {
  // "a/b" gives a and b; "", "/a", "a/" and "a//b" all give none. The parts are views into `path`,
  // so they last only as long as the caller's string.
  std::vector<std::string_view> out;
  while (true) {
    const std::size_t slash = path.find('/');
    const std::string_view part = path.substr(0, slash);
    if (part.empty()) return std::nullopt;
    out.push_back(part);
    if (slash == std::string_view::npos) return out;
    path.remove_prefix(slash + 1);
  }
}

// A linear search, because new entries are appended out of order until finish_dir sorts them.
std::vector<TreeEntry>::iterator entry_named(std::vector<TreeEntry>& entries, std::string_view name) {
  return std::find_if(entries.begin(), entries.end(), [&](const TreeEntry& e) { return e.name == name; });
}

const TreeEntry* find_entry(const std::vector<TreeEntry>& entries, std::string_view name) {
  const auto it = std::find_if(entries.begin(), entries.end(), [&](const TreeEntry& e) { return e.name == name; });
  return it == entries.end() ? nullptr : &*it;
}

bool is_directory(const TreeEntry& e) { return e.entry_type == INodeType::Directory; }

TreeEntry directory_entry(std::string name) {
  // The tree id is a placeholder: child_dir adds a node beside this entry, and finish_dir puts the
  // real id in from that node.
  return TreeEntry{std::move(name), INodeType::Directory, 0, StoredOid::tree({}), GitMode::tree()};
}

// One path split into its parents and its last name.
struct Split {
  std::vector<std::string_view> parents;
  std::string_view name;
};

// "a/b/c" splits into parents a, b and name c; "c" has no parents and so sits in the root. A
// successful components_of returns at least one part, which back() relies on.
Result<Split, TreeEditError> split_path(std::string_view path) {
  std::optional<std::vector<std::string_view>> parts = components_of(path);
  if (!parts) return make_unexpected(edit_error(fmt::format("not a repository path: '{}'", path)));
  Split out;
  out.name = parts->back();
  parts->pop_back();
  out.parents = std::move(*parts);
  return out;
}

}  // namespace

TreeEdit::TreeEdit(vcs::TreeOid root) : root_(std::make_unique<Dir>()) { root_->original = root; }
// The special members are defined here because destroying a unique_ptr<Dir> needs the complete
// Dir, which the header only declares.
TreeEdit::~TreeEdit() = default;
TreeEdit::TreeEdit(TreeEdit&&) noexcept = default;
TreeEdit& TreeEdit::operator=(TreeEdit&&) noexcept = default;

void TreeEdit::provide(const vcs::TreeOid& tree, std::vector<TreeEntry> entries) {
  // emplace keeps the first listing given for an id; a second one is ignored.
  provided_.emplace(tree, std::move(entries));
}

bool TreeEdit::root_loaded() {
  if (root_listed_) return true;
  const auto listed = provided_.find(*root_->original);
  if (listed == provided_.end()) return false;
  // Copied, not moved out: the same tree id may stand at several paths, and next_needed still
  // looks listings up in `provided_`.
  root_->entries = listed->second;
  root_listed_ = true;
  return true;
}

// Meant to be called in a loop with `provide` until it gives none. For "a/b/f" with nothing
// provided it names the root, then a's tree, then b's, then none. The last component is not
// entered, so moving or replacing an entry needs only its parent's listing.
std::optional<vcs::TreeOid> TreeEdit::next_needed(std::string_view path) const {
  const std::optional<std::vector<std::string_view>> parts = components_of(path);
  if (!parts) return std::nullopt;
  // Walks the touched directories while there are any, then the listings.
  const Dir* dir = root_.get();
  const std::vector<TreeEntry>* entries = &root_->entries;
  if (!root_listed_) {
    const auto listed = provided_.find(*root_->original);
    if (listed == provided_.end()) return *root_->original;
    entries = &listed->second;
  }
  for (std::size_t k = 0; k + 1 < parts->size(); ++k) {
    const std::string_view name = (*parts)[k];
    if (dir != nullptr) {
      // A touched directory is looked up as a node first, since its entry's tree id may no longer
      // match its contents or may be a placeholder.
      if (const auto it = dir->subdirs.find(name); it != dir->subdirs.end()) {
        dir = it->second.get();
        entries = &dir->entries;
        continue;
      }
    }
    // From here down the path has left the touched directories. Without this reset, a deeper name
    // could match a subdirectory of the wrong node.
    dir = nullptr;
    const TreeEntry* entry = find_entry(*entries, name);
    // Nothing more can be listed on this path. The operation itself then makes the missing
    // directory or refuses.
    if (entry == nullptr || !is_directory(*entry) || entry->oid.as_tree() == nullptr) return std::nullopt;
    const auto listed = provided_.find(*entry->oid.as_tree());
    if (listed == provided_.end()) return *entry->oid.as_tree();
    entries = &listed->second;
  }
  return std::nullopt;
}

// Gives the node for `name`, creating it from the provided listing on first use, or empty when
// `make` is set and no entry exists. A null result means missing and is not an error. Lookups that
// change nothing create nodes too; those hold plain copies of their listings.
Result<TreeEdit::Dir*, TreeEditError> TreeEdit::child_dir(Dir& parent, std::string_view name, bool make) {
  if (const auto it = parent.subdirs.find(name); it != parent.subdirs.end()) return it->second.get();
  auto child = std::make_unique<Dir>();
  const auto entry = entry_named(parent.entries, name);
  if (entry != parent.entries.end()) {
    const vcs::TreeOid* tree = entry->oid.as_tree();
    if (!is_directory(*entry) || tree == nullptr) {
      return make_unexpected(edit_error(fmt::format("not a directory: '{}'", name)));
    }
    const auto listed = provided_.find(*tree);
    if (listed == provided_.end()) return make_unexpected(edit_error(fmt::format("tree of '{}' not listed", name)));
    child->original = *tree;
    child->entries = listed->second;
  } else if (make) {
    // The parent gets its entry along with the node; finish_dir skips a node that has no entry,
    // and prune_empty erases both.
    parent.entries.push_back(directory_entry(std::string(name)));
  } else {
    return static_cast<Dir*>(nullptr);
  }
  // Taken before the unique_ptr is moved into the map. The Dir itself stays at the same address,
  // so pointers to it hold until its node is erased.
  Dir* made = child.get();
  parent.subdirs.emplace(std::string(name), std::move(child));
  return made;
}

Result<TreeEdit::Dir*, TreeEditError> TreeEdit::dir_at(const std::vector<std::string_view>& dirs, bool make) {
  if (!root_loaded()) return make_unexpected(edit_error("root tree not listed"));
  Dir* dir = root_.get();
  for (const std::string_view name : dirs) {
    dir = NOLU_TRY(child_dir(*dir, name, make));
    // Only reachable without `make`: the first missing directory ends the walk with null.
    if (dir == nullptr) return dir;
  }
  return dir;
}

Result<void, TreeEditError> TreeEdit::put_entry(std::string_view path, TreeEntry entry) {
  const Split at = NOLU_TRY(split_path(path));
  Dir* parent = NOLU_TRY(dir_at(at.parents, true));
  entry.name = std::string(at.name);
  const auto it = entry_named(parent->entries, at.name);
  if (it == parent->entries.end()) {
    parent->entries.push_back(std::move(entry));
    return {};
  }
  // A refusal here leaves no empty parent behind: a directory just made by dir_at has no entries,
  // so none could have been found.
  if (is_directory(*it)) return make_unexpected(edit_error(fmt::format("path is a directory: '{}'", path)));
  *it = std::move(entry);
  return {};
}

Result<void, TreeEditError> TreeEdit::put_file(std::string_view path, const vcs::BlobOid& blob, std::uint64_t size,
                                               bool executable) {
  return put_entry(path, TreeEntry{{}, INodeType::File, size, StoredOid::blob(blob),
                                   executable ? GitMode::executable() : GitMode::regular()});
}

Result<TreeEdit::Found, TreeEditError> TreeEdit::existing(std::string_view path) {
  Split at = NOLU_TRY(split_path(path));
  Dir* parent = NOLU_TRY(dir_at(at.parents, false));
  if (parent == nullptr) return make_unexpected(edit_error(fmt::format("path not found: '{}'", path)));
  const auto it = entry_named(parent->entries, at.name);
  if (it == parent->entries.end()) return make_unexpected(edit_error(fmt::format("path not found: '{}'", path)));
  // The iterator is valid only until the parent's entries are next added to or erased from, and
  // `parents` views the caller's path.
  return Found{parent, it, std::move(at.parents)};
}

Result<void, TreeEditError> TreeEdit::modify_file(std::string_view path, const vcs::BlobOid& blob,
                                                  std::uint64_t size) {
  const Found found = NOLU_TRY(existing(path));
  if (is_directory(*found.entry)) return make_unexpected(edit_error(fmt::format("path is a directory: '{}'", path)));
  // Read before the entry is overwritten. A link's mode is not executable, so it comes out as a
  // regular file.
  const bool executable = found.entry->mode == GitMode::executable();
  *found.entry = TreeEntry{found.entry->name, INodeType::File, size, StoredOid::blob(blob),
                           executable ? GitMode::executable() : GitMode::regular()};
  return {};
}

Result<void, TreeEditError> TreeEdit::remove(std::string_view path) {
  const Found found = NOLU_TRY(existing(path));
  // A directory the service holds is never empty, and a removal takes one
  // entry only.
  if (is_directory(*found.entry)) return make_unexpected(edit_error(fmt::format("path is a directory: '{}'", path)));
  found.parent->entries.erase(found.entry);
  // Must follow the erase, since pruning tests for emptiness. If f was alone in b and b alone in
  // a, removing "a/b/f" takes out b, then a. `found.parent` may be gone afterwards.
  prune_empty(found.parents);
  return {};
}

void TreeEdit::prune_empty(const std::vector<std::string_view>& dirs) {
  std::vector<Dir*> chain{root_.get()};
  for (const std::string_view name : dirs) {
    const auto it = chain.back()->subdirs.find(name);
    if (it == chain.back()->subdirs.end()) return;
    chain.push_back(it->second.get());
  }
  // chain[k] is the directory named dirs[k - 1]. Erasing a child's entry may empty its parent,
  // which the next round tests; k > 0 keeps the root even when it is empty.
  for (std::size_t k = chain.size() - 1; k > 0 && chain[k]->entries.empty(); --k) {
    Dir& parent = *chain[k - 1];
    parent.entries.erase(entry_named(parent.entries, dirs[k - 1]));
    parent.subdirs.erase(parent.subdirs.find(dirs[k - 1]));
  }
}

Result<void, TreeEditError> TreeEdit::move(std::string_view from, std::string_view to) {
  const Split src = NOLU_TRY(split_path(from));
  const Split dst = NOLU_TRY(split_path(to));
  // Moving "a" to "a/b" is refused, but "a" to "ab" passes because the next character is not '/'.
  // The size test comes first so that to[from.size()] is in range.
  if (to.size() > from.size() && to.substr(0, from.size()) == from && to[from.size()] == '/') {
    return make_unexpected(edit_error(fmt::format("cannot move '{}' into itself ('{}')", from, to)));
  }
  Dir* src_parent = NOLU_TRY(dir_at(src.parents, false));
  if (src_parent == nullptr) return make_unexpected(edit_error(fmt::format("path not found: '{}'", from)));
  const auto found = entry_named(src_parent->entries, src.name);
  if (found == src_parent->entries.end()) {
    return make_unexpected(edit_error(fmt::format("path not found: '{}'", from)));
  }
  // Placed after the lookup, so a missing path is still an error. Further down, a directory moved
  // onto itself would be refused as an existing destination.
  if (from == to) return {};
  // A copy, because the source entry is erased before the destination is written.
  TreeEntry moved = *found;
  const bool moves_dir = is_directory(moved);
  // Checked before anything changes: a refused move leaves every tree as
  // it was.
  {
    // Looked up without `make`, so a refused move creates no directories.
    Dir* dst_parent = NOLU_TRY(dir_at(dst.parents, false));
    const TreeEntry* there = dst_parent == nullptr ? nullptr : find_entry(dst_parent->entries, dst.name);
    if (there != nullptr && is_directory(*there)) {
      return make_unexpected(edit_error(fmt::format("destination is a directory: '{}'", to)));
    }
    if (there != nullptr && moves_dir) {
      return make_unexpected(edit_error(fmt::format("destination is a file: '{}'", to)));
    }
  }
  std::unique_ptr<Dir> moved_dir;
  // The node carries edits made below the moved directory, so it must travel along. It is detached
  // before pruning, which may destroy the source parent. An untouched directory has no node, and
  // its entry's tree id is enough.
  if (const auto sub = src_parent->subdirs.find(src.name); sub != src_parent->subdirs.end()) {
    moved_dir = std::move(sub->second);
    src_parent->subdirs.erase(sub);
  }
  src_parent->entries.erase(entry_named(src_parent->entries, src.name));
  prune_empty(src.parents);
  // Looked up afresh, as pruning may have removed directories on this path. Moving "a/f" to "a/g"
  // when f is alone in a drops a, then makes it again here.
  Dir* dst_parent = NOLU_TRY(dir_at(dst.parents, true));
  moved.name = std::string(dst.name);
  if (const auto it = entry_named(dst_parent->entries, dst.name); it != dst_parent->entries.end()) {
    *it = std::move(moved);
  } else {
    dst_parent->entries.push_back(std::move(moved));
  }
  if (moved_dir) dst_parent->subdirs.insert_or_assign(std::string(dst.name), std::move(moved_dir));
  return {};
}

Result<void, TreeEditError> TreeEdit::set_executable(std::string_view path, bool executable) {
  const Found found = NOLU_TRY(existing(path));
  // Both type and mode are tested, so links and directories are refused.
  if (found.entry->entry_type != INodeType::File || !found.entry->mode.is_file()) {
    return make_unexpected(edit_error(fmt::format("not a regular file: '{}'", path)));
  }
  found.entry->mode = executable ? GitMode::executable() : GitMode::regular();
  return {};
}

Result<void, TreeEditError> TreeEdit::put_symlink(std::string_view path, std::string_view target) {
  // The blob id is computed here from the target text, and the size is the target's length in
  // bytes.
  return put_entry(path, TreeEntry{{}, INodeType::Symlink, target.size(), StoredOid::blob(vcs::git_blob_id(target)),
                                   GitMode::symlink()});
}

namespace {

// The new tree of `dir` at `path` and of every touched directory below it,
// appended to `out` deepest first; none when it is left empty (and is not
// the root). `Node` is TreeEdit::Dir, private to it.
template <class Node>
Result<std::optional<vcs::TreeOid>, TreeEditError> finish_dir(const Node& dir, const std::string& path, bool root,
                                                             EditedTrees& out) {
  // Works on a copy so that `finish` stays const and more operations can follow it.
  std::vector<TreeEntry> entries = dir.entries;
  for (const auto& [name, sub] : dir.subdirs) {
    const std::string sub_path = path.empty() ? name : path + "/" + name;
    // Children come first, since a tree's id depends on the ids of its subtrees.
    const std::optional<vcs::TreeOid> made = NOLU_TRY(finish_dir(*sub, sub_path, false, out));
    const auto it = entry_named(entries, name);
    if (it == entries.end()) continue;
    if (made) {
      *it = TreeEntry{name, INodeType::Directory, it->size, StoredOid::tree(*made), GitMode::tree()};
    } else {
      entries.erase(it);
    }
  }
  if (entries.empty() && !root) return std::optional<vcs::TreeOid>();
  // Entries were appended in the order of the edits, and the id depends on their order. Git
  // compares a directory's name as if it ended in '/', so a file foo.txt sorts before a directory
  // foo.
  sort_in_git_order(entries);
  const std::optional<vcs::TreeOid> id = git_tree_id_of(entries);
  if (!id) return make_unexpected(edit_error(fmt::format("a conflicted entry in '{}' has no tree id", path)));
  out.dirs.emplace_back(path, *id);
  out.listings.emplace_back(*id, std::move(entries));
  return id;
}

}  // namespace

Result<EditedTrees, TreeEditError> TreeEdit::finish() const {
  EditedTrees out;
  // The flag is set by the first operation that reaches dir_at. Until then the result names only
  // the root and carries no new listings.
  if (!root_listed_) {
    // Nothing was edited: the root is the tree it started from.
    if (!provided_.contains(*root_->original)) return make_unexpected(edit_error("root tree not listed"));
    out.root = *root_->original;
    out.dirs.emplace_back(std::string(), out.root);
    return out;
  }
  const std::optional<vcs::TreeOid> root = NOLU_TRY(finish_dir(*root_, std::string(), true, out));
  // finish_dir gives none only for directories other than the root, so there is a value here even
  // when every entry was removed.
  out.root = *root;
  return out;
}

}  // namespace nolu::core
