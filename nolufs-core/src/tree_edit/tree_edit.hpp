#pragma once
// The trees a change's operations make, computed here from the trees they
// were applied to: what a repository's presentation shows of operations
// the service applied but has not yet recorded in a commit of its own.
//
// The invariant first: `finish` gives the tree ids the service gives the
// same operations on the same trees. A repository is a map of file paths;
// its trees are Git trees of that map: a directory exists while it holds
// something, entries are in Git's order, a file's mode is 100644, 100755 or
// 120000 (a link, whose blob is its target), a directory's 40000. So each
// move mirrors the service's operation on the map:
//   put_file       a file at a path, replacing a file or link there; its
//                  missing parent directories made;
//   modify_file    new content for a file or link there (a link becomes a
//                  regular file, an executable stays one);
//   remove         the file or link at a path (a directory, never empty
//                  at the service, is not removed by one operation);
//   move           the entry at one path to another, a file over a file,
//                  a directory to a name that is free; parents made;
//   set_executable the mode of a regular or executable file;
//   put_symlink    a link at a path, as put_file.
// Directories left empty by any of them vanish from their parents at once,
// as the service's do. A move refuses what the service refuses; the others are
// only ever given operations the service applied, and refuse anything
// else rather than guess. Trees with a conflicted entry have no Git id:
// `finish` refuses them.
//
// The listings come from outside (`provide`): `next_needed` names the
// next tree an operation at a path must see, from the root down, so an
// asynchronous caller lists them before applying. Nothing here suspends or
// reaches the network, and the type compiles without the runtime.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "nolu/platform/result.hpp"
#include "nolu/vcs/ids.hpp"
#include "types/tree_entry.hpp"

namespace nolu::core {

// Why an edit cannot be computed here; the service's own answer stands.
struct TreeEditError {
  std::string message;
};

// What `finish` gives: the new root, the new tree of every directory the
// operations touched that still exists (by repository path, "" the root),
// and the new listings to present until the service holds them.
struct EditedTrees {
  vcs::TreeOid root{};
  std::vector<std::pair<std::string, vcs::TreeOid>> dirs;
  std::vector<std::pair<vcs::TreeOid, std::vector<TreeEntry>>> listings;
};

class TreeEdit {
 public:
  explicit TreeEdit(vcs::TreeOid root);
  ~TreeEdit();
  TreeEdit(TreeEdit&&) noexcept;
  TreeEdit& operator=(TreeEdit&&) noexcept;
  TreeEdit(const TreeEdit&) = delete;
  TreeEdit& operator=(const TreeEdit&) = delete;

  // The listing of `tree`, as the service lists it.
  void provide(const vcs::TreeOid& tree, std::vector<TreeEntry> entries);
  // The next tree, from the root down, that an operation at `path` (a
  // repository path) must see and that was not provided yet; none once
  // every directory above `path` that exists is known.
  [[nodiscard]] std::optional<vcs::TreeOid> next_needed(std::string_view path) const;

  [[nodiscard]] Result<void, TreeEditError> put_file(std::string_view path, const vcs::BlobOid& blob,
                                                     std::uint64_t size, bool executable);
  [[nodiscard]] Result<void, TreeEditError> modify_file(std::string_view path, const vcs::BlobOid& blob,
                                                        std::uint64_t size);
  [[nodiscard]] Result<void, TreeEditError> remove(std::string_view path);
  [[nodiscard]] Result<void, TreeEditError> move(std::string_view from, std::string_view to);
  [[nodiscard]] Result<void, TreeEditError> set_executable(std::string_view path, bool executable);
  [[nodiscard]] Result<void, TreeEditError> put_symlink(std::string_view path, std::string_view target);

  // The trees after every operation applied so far.
  [[nodiscard]] Result<EditedTrees, TreeEditError> finish() const;

 private:
  struct Dir;
  // The directory at `dirs` below the root: made when `make` (and missing),
  // else null when missing. An error when something on the way is no
  // directory, or a listing was not provided.
  [[nodiscard]] Result<Dir*, TreeEditError> dir_at(const std::vector<std::string_view>& dirs, bool make);
  [[nodiscard]] Result<Dir*, TreeEditError> child_dir(Dir& parent, std::string_view name, bool make);
  // The entry at `path` that exists, in its parent.
  struct Found {
    Dir* parent = nullptr;
    std::vector<TreeEntry>::iterator entry;
    std::vector<std::string_view> parents;
  };
  [[nodiscard]] Result<Found, TreeEditError> existing(std::string_view path);
  // `entry` (its name set here) at `path`, replacing a file or link there;
  // the missing parents made.
  [[nodiscard]] Result<void, TreeEditError> put_entry(std::string_view path, TreeEntry entry);
  // Takes the directories at `dirs` (a chain from the root) out of their
  // parents from the deepest up while they hold nothing, as the service's
  // vanish once their last entry goes.
  void prune_empty(const std::vector<std::string_view>& dirs);
  // Whether the root's listing is in `root_` (taken from what was
  // provided at the first need).
  [[nodiscard]] bool root_loaded();

  std::unique_ptr<Dir> root_;
  bool root_listed_ = false;
  std::map<vcs::TreeOid, std::vector<TreeEntry>> provided_;
};

}  // namespace nolu::core
