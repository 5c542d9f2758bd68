// TreeEdit against the repository as the service keeps it: a map of file
// paths, whose Git trees are built from the map after every operation. A
// seeded stream of operations (each one the client can send) runs on both;
// the model says which the service applies, and TreeEdit must accept
// exactly those and give the trees the map's trees are, whether the
// operations are applied in one edit or each in an edit of its own started
// from the previous one's trees.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "tree_edit/tree_edit.hpp"
#include "types/tree_listing.hpp"

namespace nolu::core {
namespace {

struct ModelFile {
  GitMode mode = GitMode::regular();
  vcs::BlobOid blob{};
  std::uint64_t size = 0;
};

using Files = std::map<std::string, ModelFile>;

struct ModelTrees {
  vcs::TreeOid root{};
  std::map<std::string, vcs::TreeOid> dirs;
  std::map<vcs::TreeOid, std::vector<TreeEntry>> listings;
};

std::vector<std::string> parents_of(const std::string& path) {
  std::vector<std::string> out;
  for (std::size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1)) {
    out.push_back(path.substr(0, slash));
  }
  return out;
}

// The trees of a flat map: a directory for each proper prefix of a path.
ModelTrees build_trees(const Files& files) {
  std::map<std::string, std::map<std::string, std::optional<std::string>>> dirs{{"", {}}};
  for (const auto& [path, file] : files) {
    std::string parent;
    for (const std::string& dir : parents_of(path)) {
      const std::string name = dir.substr(parent.empty() ? 0 : parent.size() + 1);
      dirs[parent][name] = std::nullopt;
      dirs[dir];
      parent = dir;
    }
    dirs[parent][path.substr(parent.empty() ? 0 : parent.size() + 1)] = path;
  }
  ModelTrees out;
  // Deepest first, so a directory finds its subdirectories built.
  std::vector<std::string> order;
  for (const auto& [dir, children] : dirs) order.push_back(dir);
  std::sort(order.begin(), order.end(), [](const std::string& a, const std::string& b) {
    const auto depth = [](const std::string& d) { return d.empty() ? 0 : 1 + std::count(d.begin(), d.end(), '/'); };
    return depth(a) > depth(b);
  });
  for (const std::string& dir : order) {
    std::vector<TreeEntry> entries;
    for (const auto& [name, file_path] : dirs[dir]) {
      if (!file_path) {
        entries.push_back({name, INodeType::Directory, 0,
                           StoredOid::tree(out.dirs.at(dir.empty() ? name : dir + "/" + name)), GitMode::tree()});
        continue;
      }
      const ModelFile& f = files.at(*file_path);
      const INodeType type = f.mode == GitMode::symlink() ? INodeType::Symlink : INodeType::File;
      entries.push_back({name, type, f.size, StoredOid::blob(f.blob), f.mode});
    }
    sort_in_git_order(entries);
    const vcs::TreeOid id = *git_tree_id_of(entries);
    out.dirs[dir] = id;
    out.listings[id] = std::move(entries);
  }
  out.root = out.dirs.at("");
  return out;
}

bool is_dir(const Files& files, const std::string& path) {
  const auto it = files.lower_bound(path + "/");
  return it != files.end() && it->first.compare(0, path.size() + 1, path + "/") == 0;
}

bool parent_is_file(const Files& files, const std::string& path) {
  for (const std::string& dir : parents_of(path)) {
    if (files.contains(dir)) return true;
  }
  return false;
}

// One operation the client sends, as the service applies it to the map.
struct Op {
  enum Kind { Create, Modify, Delete, Move, SetMode, Symlink } kind;
  std::string path;
  std::string to;        // Move's destination, Symlink's target
  std::string content;   // Create and Modify
  bool executable = false;

  // Whether the service applies it; when it does, `files` changes.
  bool apply(Files& files) const {
    const auto put = [&](const std::string& at, GitMode mode, const std::string& bytes) {
      files[at] = ModelFile{mode, vcs::git_blob_id(bytes), bytes.size()};
    };
    switch (kind) {
      case Create:
        if (is_dir(files, path) || parent_is_file(files, path)) return false;
        put(path, executable ? GitMode::executable() : GitMode::regular(), content);
        return true;
      case Modify: {
        if (is_dir(files, path) || !files.contains(path)) return false;
        const GitMode mode = files[path].mode == GitMode::executable() ? GitMode::executable() : GitMode::regular();
        put(path, mode, content);
        return true;
      }
      case Delete:
        return files.erase(path) == 1;
      case Move: {
        if (to == path) return files.contains(path) || is_dir(files, path);
        if (to.compare(0, path.size() + 1, path + "/") == 0) return false;
        if (is_dir(files, to) || parent_is_file(files, to)) return false;
        if (files.contains(path)) {
          ModelFile moved = files[path];
          files.erase(path);
          files[to] = moved;
          return true;
        }
        if (!is_dir(files, path) || files.contains(to)) return false;
        Files moved;
        for (auto it = files.begin(); it != files.end();) {
          if (it->first.compare(0, path.size() + 1, path + "/") == 0) {
            moved[to + it->first.substr(path.size())] = it->second;
            it = files.erase(it);
          } else {
            ++it;
          }
        }
        files.merge(moved);
        return true;
      }
      case SetMode: {
        const auto it = files.find(path);
        if (it == files.end() || !it->second.mode.is_file()) return false;
        it->second.mode = executable ? GitMode::executable() : GitMode::regular();
        return true;
      }
      case Symlink:
        if (is_dir(files, path) || parent_is_file(files, path)) return false;
        put(path, GitMode::symlink(), to);
        return true;
    }
    return false;
  }

  Result<void, TreeEditError> apply(TreeEdit& edit) const {
    switch (kind) {
      case Create:
        return edit.put_file(path, vcs::git_blob_id(content), content.size(), executable);
      case Modify:
        return edit.modify_file(path, vcs::git_blob_id(content), content.size());
      case Delete:
        return edit.remove(path);
      case Move:
        return edit.move(path, to);
      case SetMode:
        return edit.set_executable(path, executable);
      case Symlink:
        return edit.put_symlink(path, to);
    }
    return {};
  }
};

std::string random_path(std::mt19937& rng) {
  static const char* const kNames[] = {"a", "b", "a.txt", "a-", "c"};
  std::uniform_int_distribution<int> depth(1, 3);
  std::uniform_int_distribution<int> pick(0, 4);
  std::string path;
  for (int k = depth(rng); k > 0; --k) {
    if (!path.empty()) path += '/';
    path += kNames[pick(rng)];
  }
  return path;
}

Op random_op(std::mt19937& rng) {
  std::uniform_int_distribution<int> kind(0, 5);
  std::uniform_int_distribution<int> coin(0, 1);
  Op op{static_cast<Op::Kind>(kind(rng)), random_path(rng), {}, {}, coin(rng) == 1};
  op.content = "v" + std::to_string(rng() % 4);
  if (op.kind == Op::Move) op.to = random_path(rng);
  if (op.kind == Op::Symlink) op.to = "t" + std::to_string(rng() % 3);
  return op;
}

// Provides every listing an operation needs from `known`, as a caller
// lists them from the service and the trees computed earlier.
void provide_for(TreeEdit& edit, const Op& op, const std::map<vcs::TreeOid, std::vector<TreeEntry>>& known) {
  for (const std::string* path : {&op.path, &op.to}) {
    if (path->empty() || (path == &op.to && op.kind != Op::Move)) continue;
    while (const std::optional<vcs::TreeOid> needed = edit.next_needed(*path)) {
      edit.provide(*needed, known.at(*needed));
    }
  }
}

void expect_trees(const EditedTrees& made, const ModelTrees& want, const std::string& where) {
  EXPECT_EQ(made.root, want.root) << where;
  for (const auto& [dir, tree] : made.dirs) {
    ASSERT_TRUE(want.dirs.contains(dir)) << where << ": " << dir << " should be gone";
    EXPECT_EQ(tree, want.dirs.at(dir)) << where << ": " << dir;
  }
  for (const auto& [tree, entries] : made.listings) {
    ASSERT_TRUE(want.listings.contains(tree)) << where;
    EXPECT_EQ(entries, want.listings.at(tree)) << where;
  }
}

TEST(TreeEditModel, SeededOperationsGiveTheTreesTheServiceWould) {
  for (std::uint32_t seed = 1; seed <= 300; ++seed) {
    std::mt19937 rng(seed);
    Files files;
    for (int k = 0; k < 6; ++k) {
      Op seed_op = random_op(rng);
      seed_op.kind = Op::Create;
      (void)seed_op.apply(files);
    }
    const ModelTrees start = build_trees(files);
    std::map<vcs::TreeOid, std::vector<TreeEntry>> known = start.listings;
    // One edit for the whole stream, and a chain of one edit per operation.
    TreeEdit whole(start.root);
    vcs::TreeOid chained = start.root;
    for (int step = 0; step < 25; ++step) {
      const Op op = random_op(rng);
      const std::string where = "seed " + std::to_string(seed) + " step " + std::to_string(step);
      const bool applied = op.apply(files);
      TreeEdit single(chained);
      provide_for(single, op, known);
      provide_for(whole, op, known);
      const Result<void, TreeEditError> one = op.apply(single);
      ASSERT_EQ(one.has_value(), applied) << where << " op " << op.kind << " " << op.path << " -> " << op.to;
      const Result<void, TreeEditError> in_whole = op.apply(whole);
      ASSERT_EQ(in_whole.has_value(), applied) << where << " op " << op.kind << " " << op.path << " -> " << op.to << ": " << (in_whole ? std::string() : in_whole.error().message);
      if (!applied) continue;
      const ModelTrees want = build_trees(files);
      const Result<EditedTrees, TreeEditError> made = single.finish();
      ASSERT_TRUE(made) << where << ": " << made.error().message;
      expect_trees(*made, want, where);
      for (const auto& [tree, entries] : made->listings) known[tree] = entries;
      chained = made->root;
    }
    const Result<EditedTrees, TreeEditError> all = whole.finish();
    ASSERT_TRUE(all) << "seed " << seed;
    expect_trees(*all, build_trees(files), "seed " + std::to_string(seed) + " whole");
  }
}

TEST(TreeEditModel, RefusesWhatItCannotKnowRatherThanGuess) {
  Files files{{"d/f", ModelFile{GitMode::regular(), vcs::git_blob_id("x"), 1}}};
  const ModelTrees start = build_trees(files);
  // A listing never provided: the edit refuses, it does not take the
  // directory for empty.
  TreeEdit unlisted(start.root);
  EXPECT_FALSE(unlisted.put_file("d/g", vcs::git_blob_id("y"), 1, false));
  // A conflicted entry has no Git id: finishing refuses.
  std::vector<TreeEntry> conflicted = start.listings.at(start.dirs.at("d"));
  conflicted[0].oid = StoredOid::conflicted({vcs::git_blob_id("p"), vcs::git_blob_id("q")}, {});
  TreeEdit edit(start.root);
  edit.provide(start.root, start.listings.at(start.root));
  edit.provide(start.dirs.at("d"), conflicted);
  ASSERT_TRUE(edit.put_file("d/g", vcs::git_blob_id("y"), 1, false));
  EXPECT_FALSE(edit.finish());
}

}  // namespace
}  // namespace nolu::core
