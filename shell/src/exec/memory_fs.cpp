#include "nolu/shell/memory_fs.hpp"

#include <fmt/format.h>

#include <chrono>
#include <deque>
#include <map>

#include "nolu/platform/runtime.hpp"
#include "nolu/shell/path.hpp"

namespace nolu::shell {

namespace {

struct Node {
  FileType type = FileType::File;
  std::string content;  // file
  std::string target;   // symbolic link
  std::map<std::string, std::unique_ptr<Node>, std::less<>> children;  // directory, in name byte order
  std::uint32_t mode = 0644;
  FileTime modified;
};

FileTime now() {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch());
  return FileTime{ns.count() / 1'000'000'000, static_cast<std::uint32_t>(ns.count() % 1'000'000'000)};
}

// A path in double quotes with quotes, backslashes and control characters
// escaped, as the service's filesystem prints paths in its messages.
std::string quoted(std::string_view path) {
  std::string out = "\"";
  for (char c : path) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\0': out += "\\0"; break;
      default: out += c;
    }
  }
  return out + "\"";
}

ShellError not_found(std::string_view p) { return ShellError::io(IoErrorKind::NotFound, "path not found: " + quoted(p)); }
ShellError exists_error(std::string_view p) {
  return ShellError::io(IoErrorKind::AlreadyExists, "path already exists: " + quoted(p));
}
ShellError is_dir(std::string_view p) {
  return ShellError::io(IoErrorKind::IsADirectory, "path is a directory: " + quoted(p));
}
ShellError not_dir(std::string_view p) {
  return ShellError::io(IoErrorKind::NotADirectory, "path is not a directory: " + quoted(p));
}
ShellError invalid(std::string message) {
  return ShellError::io(IoErrorKind::InvalidInput, "invalid argument: " + message);
}

Metadata meta_of(const Node& n) {
  Metadata m;
  m.type = n.type;
  m.size = n.type == FileType::File ? n.content.size() : n.type == FileType::Symlink ? n.target.size() : 0;
  m.mode = n.mode;
  m.modified = n.modified;
  m.created = n.modified;
  return m;
}

std::vector<std::string> components(std::string_view path) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < path.size()) {
    while (i < path.size() && path[i] == '/') ++i;
    std::size_t start = i;
    while (i < path.size() && path[i] != '/') ++i;
    if (i > start) out.emplace_back(path.substr(start, i - start));
  }
  return out;
}

}  // namespace

struct MemoryFs::Tree {
  Node root;

  Tree() {
    root.type = FileType::Directory;
    root.mode = 0755;
    root.modified = now();
  }

  // Where a path leads: the node (null when only the last component is
  // missing), its parent directory and its name there. Symbolic links are
  // followed in every component but the last, and in the last one too when
  // `follow_last` is set.
  struct Found {
    Node* node = nullptr;
    Node* parent = nullptr;
    std::string name;
    std::string path;  // canonical
  };

  Result<Found, ShellError> find(std::string_view path, bool follow_last) {
    std::deque<std::string> pending;
    for (auto& c : components(path)) pending.push_back(std::move(c));
    std::vector<Node*> stack{&root};
    std::vector<std::string> names;
    int hops = 0;
    while (!pending.empty()) {
      std::string name = std::move(pending.front());
      pending.pop_front();
      if (name == ".") continue;
      if (name == "..") {
        if (stack.size() > 1) {
          stack.pop_back();
          names.pop_back();
        }
        continue;
      }
      Node* dir = stack.back();
      std::string so_far = "/" + fmt::format("{}", fmt::join(names, "/"));
      if (dir->type != FileType::Directory) return make_unexpected(not_dir(so_far));
      auto it = dir->children.find(name);
      if (it == dir->children.end()) {
        if (!pending.empty()) return make_unexpected(not_found(path));
        Found f;
        f.parent = dir;
        f.name = name;
        names.push_back(name);
        f.path = "/" + fmt::format("{}", fmt::join(names, "/"));
        return f;
      }
      Node* child = it->second.get();
      if (child->type == FileType::Symlink && (!pending.empty() || follow_last)) {
        if (++hops > 40) return make_unexpected(invalid("too many levels of symbolic links"));
        auto target = components(child->target);
        for (auto t = target.rbegin(); t != target.rend(); ++t) pending.push_front(*t);
        if (!child->target.empty() && child->target[0] == '/') {
          stack.resize(1);
          names.clear();
        }
        continue;
      }
      stack.push_back(child);
      names.push_back(name);
    }
    Found f;
    f.node = stack.back();
    f.parent = stack.size() > 1 ? stack[stack.size() - 2] : nullptr;
    f.name = names.empty() ? std::string() : names.back();
    f.path = "/" + fmt::format("{}", fmt::join(names, "/"));
    return f;
  }

  // The parent directory for a new entry at `path`, or an error.
  Result<Found, ShellError> place(std::string_view path, bool follow_last) {
    auto f = find(path, follow_last);
    if (!f) return f;
    if (!f->parent) return make_unexpected(exists_error(path));  // the root
    return f;
  }

  // The regular file a write to `path` lands in, made when missing.
  Result<Node*, ShellError> file_for_write(std::string_view path) {
    auto f = find(path, true);
    if (!f) return make_unexpected(std::move(f).error());
    if (f->node && f->node->type == FileType::Directory) return make_unexpected(is_dir(path));
    Node* node = f->node ? f->node : &add_node(*f->parent, f->name, FileType::File);
    node->modified = now();
    return node;
  }

  Node& add_node(Node& parent, const std::string& name, FileType type) {
    auto node = std::make_unique<Node>();
    node->type = type;
    node->mode = type == FileType::Directory ? 0755 : type == FileType::Symlink ? 0777 : 0644;
    node->modified = now();
    Node& ref = *node;
    parent.children[name] = std::move(node);
    parent.modified = ref.modified;
    return ref;
  }

  Result<Node*, ShellError> make_dirs(std::string_view path) {
    Node* cur = &root;
    std::string so_far;
    for (auto& c : components(path)) {
      so_far += "/" + c;
      auto it = cur->children.find(c);
      if (it == cur->children.end()) {
        cur = &add_node(*cur, c, FileType::Directory);
        continue;
      }
      Node* child = it->second.get();
      if (child->type == FileType::Symlink) {
        auto f = find(so_far, true);
        if (!f || !f->node) return make_unexpected(not_found(so_far));
        child = f->node;
      }
      if (child->type != FileType::Directory) return make_unexpected(not_dir(so_far));
      cur = child;
    }
    return cur;
  }

  void count(const Node& n, FsUsage& u) const {
    if (n.type == FileType::Directory) {
      ++u.directories;
      for (auto& [_, c] : n.children) count(*c, u);
    } else {
      ++u.files;
      u.bytes += n.type == FileType::File ? n.content.size() : n.target.size();
    }
  }
};

MemoryFs::MemoryFs() : tree_(std::make_unique<Tree>()) {}
MemoryFs::~MemoryFs() = default;

void MemoryFs::add_file(std::string_view path, std::string content, std::uint32_t mode) {
  std::lock_guard lock(mu_);
  std::string p = normalize_path(path);
  auto dir = tree_->make_dirs(path_dirname(p));
  if (!dir) return;
  Node& n = tree_->add_node(**dir, std::string(path_basename(p)), FileType::File);
  n.content = std::move(content);
  n.mode = mode;
}

void MemoryFs::add_dir(std::string_view path) {
  std::lock_guard lock(mu_);
  (void)tree_->make_dirs(normalize_path(path));
}

void MemoryFs::add_symlink(std::string_view target, std::string_view link) {
  std::lock_guard lock(mu_);
  std::string p = normalize_path(link);
  auto dir = tree_->make_dirs(path_dirname(p));
  if (!dir) return;
  tree_->add_node(**dir, std::string(path_basename(p)), FileType::Symlink).target = std::string(target);
}

std::optional<std::string> MemoryFs::file_content(std::string_view path) const {
  std::lock_guard lock(mu_);
  auto f = tree_->find(normalize_path(path), true);
  if (!f || !f->node || f->node->type != FileType::File) return std::nullopt;
  return f->node->content;
}

void MemoryFs::set_delay(std::chrono::steady_clock::duration delay) {
  std::lock_guard lock(mu_);
  delay_ = delay;
}

std::uint64_t MemoryFs::operation_count() const {
  std::lock_guard lock(mu_);
  return operations_;
}

platform::Task<void> MemoryFs::pause() {
  std::chrono::steady_clock::duration delay;
  {
    std::lock_guard lock(mu_);
    ++operations_;
    delay = delay_;
  }
  if (delay.count() > 0) co_await platform::sleep_for(delay);
}

FsTask<FsUsage> MemoryFs::usage() {
  std::lock_guard lock(mu_);
  FsUsage u;
  tree_->count(tree_->root, u);
  co_return u;
}

FsTask<std::string> MemoryFs::read_file(std::string path) {
  co_await pause();
  std::lock_guard lock(mu_);
  auto f = NOLU_CO_TRY(tree_->find(path, true));
  if (!f.node) co_return make_unexpected(not_found(path));
  if (f.node->type == FileType::Directory) co_return make_unexpected(is_dir(path));
  if (!is_valid_utf8(f.node->content))
    co_return make_unexpected(ShellError::io(IoErrorKind::InvalidData, "file is not valid UTF-8: " + quoted(path)));
  co_return f.node->content;
}

FsTask<void> MemoryFs::write_file(std::string path, std::string content) {
  co_await pause();
  std::lock_guard lock(mu_);
  Node* node = NOLU_CO_TRY(tree_->file_for_write(path));
  node->content = std::move(content);
  co_return Result<void, ShellError>{};
}

FsTask<void> MemoryFs::append_file(std::string path, std::string content) {
  co_await pause();
  std::lock_guard lock(mu_);
  Node* node = NOLU_CO_TRY(tree_->file_for_write(path));
  node->content += content;
  co_return Result<void, ShellError>{};
}

FsTask<void> MemoryFs::make_dir(std::string path, bool recursive) {
  co_await pause();
  std::lock_guard lock(mu_);
  if (recursive) {
    NOLU_CO_TRY(tree_->make_dirs(path));
    co_return Result<void, ShellError>{};
  }
  auto f = NOLU_CO_TRY(tree_->find(path, false));
  if (f.node) co_return make_unexpected(exists_error(path));
  tree_->add_node(*f.parent, f.name, FileType::Directory);
  co_return Result<void, ShellError>{};
}

FsTask<void> MemoryFs::remove(std::string path, bool recursive) {
  co_await pause();
  std::lock_guard lock(mu_);
  auto f = NOLU_CO_TRY(tree_->find(path, false));
  if (!f.node) co_return make_unexpected(not_found(path));
  if (!f.parent) co_return make_unexpected(invalid("cannot remove the root directory"));
  if (f.node->type == FileType::Directory && !recursive) co_return make_unexpected(is_dir(path));
  f.parent->children.erase(f.name);
  f.parent->modified = now();
  co_return Result<void, ShellError>{};
}

FsTask<Metadata> MemoryFs::status(std::string path) {
  co_await pause();
  std::lock_guard lock(mu_);
  auto f = NOLU_CO_TRY(tree_->find(path, false));
  if (!f.node) co_return make_unexpected(not_found(path));
  co_return meta_of(*f.node);
}

FsTask<std::vector<DirEntry>> MemoryFs::read_dir(std::string path) {
  co_await pause();
  std::lock_guard lock(mu_);
  auto f = NOLU_CO_TRY(tree_->find(path, true));
  if (!f.node) co_return make_unexpected(not_found(path));
  if (f.node->type != FileType::Directory) co_return make_unexpected(not_dir(path));
  std::vector<DirEntry> out;
  out.reserve(f.node->children.size());
  for (auto& [name, child] : f.node->children) out.push_back(DirEntry{name, meta_of(*child)});
  co_return out;
}

platform::Task<bool> MemoryFs::exists(std::string path) {
  co_await pause();
  std::lock_guard lock(mu_);
  auto f = tree_->find(path, true);
  co_return f && f->node != nullptr;
}

FsTask<void> MemoryFs::rename(std::string from, std::string to) {
  co_await pause();
  std::lock_guard lock(mu_);
  auto src = NOLU_CO_TRY(tree_->find(from, false));
  if (!src.node) co_return make_unexpected(not_found(from));
  if (!src.parent) co_return make_unexpected(invalid("cannot move the root directory"));
  auto dst = NOLU_CO_TRY(tree_->find(to, false));
  if (dst.node == src.node) co_return Result<void, ShellError>{};
  if (!dst.parent) co_return make_unexpected(is_dir(to));
  if (src.node->type == FileType::Directory && path_within(src.path, dst.path))
    co_return make_unexpected(invalid("cannot move a directory into itself"));
  if (dst.node && dst.node->type == FileType::Directory) co_return make_unexpected(is_dir(to));
  if (dst.node && src.node->type == FileType::Directory) co_return make_unexpected(not_dir(to));
  auto moving = std::move(src.parent->children[src.name]);
  src.parent->children.erase(src.name);
  dst.parent->children[dst.name] = std::move(moving);
  src.parent->modified = dst.parent->modified = now();
  co_return Result<void, ShellError>{};
}

FsTask<void> MemoryFs::copy(std::string from, std::string to) {
  co_await pause();
  std::lock_guard lock(mu_);
  auto src = NOLU_CO_TRY(tree_->find(from, true));
  if (!src.node) co_return make_unexpected(not_found(from));
  if (src.node->type == FileType::Directory) co_return make_unexpected(is_dir(from));
  std::string content = src.node->content;
  Node* node = NOLU_CO_TRY(tree_->file_for_write(to));
  node->content = std::move(content);
  co_return Result<void, ShellError>{};
}

FsTask<void> MemoryFs::symlink(std::string target, std::string link) {
  co_await pause();
  std::lock_guard lock(mu_);
  if (!is_valid_utf8(target)) co_return make_unexpected(invalid("invalid UTF-8 in symlink target"));
  if (target.size() > 4096)
    co_return make_unexpected(
        ShellError::io(IoErrorKind::InvalidInput, fmt::format("name too long: {} > 4096", target.size())));
  auto f = NOLU_CO_TRY(tree_->find(link, false));
  if (f.node) co_return make_unexpected(exists_error(link));
  tree_->add_node(*f.parent, f.name, FileType::Symlink).target = std::move(target);
  co_return Result<void, ShellError>{};
}

FsTask<std::string> MemoryFs::read_link(std::string path) {
  co_await pause();
  std::lock_guard lock(mu_);
  auto f = NOLU_CO_TRY(tree_->find(path, false));
  if (!f.node) co_return make_unexpected(not_found(path));
  if (f.node->type != FileType::Symlink) co_return make_unexpected(invalid("not a symlink"));
  co_return f.node->target;
}

FsTask<void> MemoryFs::set_mode(std::string path, std::uint32_t mode) {
  co_await pause();
  std::lock_guard lock(mu_);
  auto f = NOLU_CO_TRY(tree_->find(path, true));
  if (!f.node) co_return make_unexpected(not_found(path));
  f.node->mode = mode & 07777;
  co_return Result<void, ShellError>{};
}

FsTask<void> MemoryFs::set_modified(std::string path, FileTime time) {
  co_await pause();
  std::lock_guard lock(mu_);
  auto f = NOLU_CO_TRY(tree_->find(path, true));
  if (!f.node) co_return make_unexpected(not_found(path));
  f.node->modified = time;
  co_return Result<void, ShellError>{};
}

}  // namespace nolu::shell
