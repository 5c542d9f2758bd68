#include "shell_test_util.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>

#include "nolu/platform/runtime.hpp"

namespace nolu::shell::testing {

Outcome run(Interpreter& interp, std::string script) {
  std::promise<Outcome> promise;
  auto future = promise.get_future();
  platform::spawn_detached([](Interpreter& i, std::string s, std::promise<Outcome> p) -> platform::Task<void> {
    Outcome o;
    auto r = co_await i.exec(std::move(s));
    if (r) {
      o.out = std::move(r->stdout_text);
      o.err = std::move(r->stderr_text);
      o.code = r->exit_code;
      o.out_truncated = r->stdout_truncated;
      o.err_truncated = r->stderr_truncated;
    } else {
      o.error = r.error();
    }
    p.set_value(std::move(o));
  }(interp, std::move(script), std::move(promise)));
  // Only there to turn a hang into a failure, never to measure speed.
  if (future.wait_for(std::chrono::seconds(120)) != std::future_status::ready) {
    std::fprintf(stderr, "script did not finish\n");
    std::abort();
  }
  return future.get();
}

Interpreter make_interpreter(std::shared_ptr<FileSystem> fs, Limits limits) {
  InterpreterBuilder b;
  if (fs) b.filesystem(std::move(fs));
  b.limits(limits);
  return b.build();
}

std::shared_ptr<MemoryFs> sample_tree() {
  auto fs = std::make_shared<MemoryFs>();
  for (const char* name : {"b", "B", "a.txt", "a"}) fs->add_file(std::string("/d/") + name, std::string(name) + "\n");
  fs->add_file("/src/main.c", "int main() {\n  // TODO: parse args\n  return 0;\n}\n");
  fs->add_file("/src/lib/util.c", "// TODO one\n// todo lower\nvoid f() {}\n// TODO two\n");
  fs->add_file("/src/lib/deep/x.h", "#define TODO 1\n");
  fs->add_file("/src/README", "no markers here\n");
  fs->add_file("/data/words.txt", "pear\napple\nfig\napple\nbanana\n");
  return fs;
}

void ProbeFs::fail(std::string op, std::string path, ShellError error) {
  std::lock_guard lock(mu_);
  failures_.insert_or_assign({std::move(op), std::move(path)}, std::move(error));
}

void ProbeFs::add_listing_entry(std::string dir, std::string name) {
  std::lock_guard lock(mu_);
  extra_entries_.emplace(std::move(dir), std::move(name));
}

int ProbeFs::calls(const std::string& op) const {
  std::lock_guard lock(mu_);
  auto it = calls_.find(op);
  return it == calls_.end() ? 0 : it->second;
}

std::vector<std::string> ProbeFs::paths() const {
  std::lock_guard lock(mu_);
  return paths_;
}

std::optional<ShellError> ProbeFs::enter(const char* op, const std::string& path) {
  std::lock_guard lock(mu_);
  ++calls_[op];
  paths_.push_back(path);
  auto it = failures_.find({op, path});
  if (it == failures_.end()) return std::nullopt;
  return it->second;
}

#define PROBE(op, path)                                         \
  do {                                                          \
    if (auto failure = enter(op, path)) co_return make_unexpected(*failure); \
  } while (0)

FsTask<FsLimits> ProbeFs::limits() { co_return limits_; }

FsTask<std::string> ProbeFs::read_file(std::string path) {
  PROBE("read_file", path);
  co_return co_await inner_->read_file(std::move(path));
}
FsTask<void> ProbeFs::write_file(std::string path, std::string content) {
  PROBE("write_file", path);
  co_return co_await inner_->write_file(std::move(path), std::move(content));
}
FsTask<void> ProbeFs::append_file(std::string path, std::string content) {
  PROBE("append_file", path);
  co_return co_await inner_->append_file(std::move(path), std::move(content));
}
FsTask<void> ProbeFs::make_dir(std::string path, bool recursive) {
  PROBE("make_dir", path);
  co_return co_await inner_->make_dir(std::move(path), recursive);
}
FsTask<void> ProbeFs::remove(std::string path, bool recursive) {
  PROBE("remove", path);
  co_return co_await inner_->remove(std::move(path), recursive);
}
FsTask<Metadata> ProbeFs::status(std::string path) {
  PROBE("status", path);
  co_return co_await inner_->status(std::move(path));
}
FsTask<std::vector<DirEntry>> ProbeFs::read_dir(std::string path) {
  PROBE("read_dir", path);
  std::vector<std::string> extra;
  {
    std::lock_guard lock(mu_);
    for (auto [it, end] = extra_entries_.equal_range(path); it != end; ++it) extra.push_back(it->second);
  }
  auto entries = co_await inner_->read_dir(std::move(path));
  if (!entries) co_return entries;
  for (auto& name : extra) entries->push_back(DirEntry{std::move(name), Metadata{FileType::File, 2, 0644, {}, {}}});
  co_return entries;
}
platform::Task<bool> ProbeFs::exists(std::string path) {
  if (enter("exists", path)) co_return false;
  co_return co_await inner_->exists(std::move(path));
}
FsTask<void> ProbeFs::rename(std::string from, std::string to) {
  PROBE("rename", from);
  PROBE("rename_to", to);
  co_return co_await inner_->rename(std::move(from), std::move(to));
}
FsTask<void> ProbeFs::copy(std::string from, std::string to) {
  PROBE("copy", from);
  PROBE("copy_to", to);
  co_return co_await inner_->copy(std::move(from), std::move(to));
}
FsTask<void> ProbeFs::symlink(std::string target, std::string link) {
  PROBE("symlink", link);
  co_return co_await inner_->symlink(std::move(target), std::move(link));
}
FsTask<std::string> ProbeFs::read_link(std::string path) {
  PROBE("read_link", path);
  co_return co_await inner_->read_link(std::move(path));
}
FsTask<void> ProbeFs::set_mode(std::string path, std::uint32_t mode) {
  PROBE("set_mode", path);
  co_return co_await inner_->set_mode(std::move(path), mode);
}
FsTask<void> ProbeFs::set_modified(std::string path, FileTime time) {
  PROBE("set_modified", path);
  co_return co_await inner_->set_modified(std::move(path), time);
}
platform::Task<std::shared_ptr<FsSearch>> ProbeFs::search() { co_return search_; }

}  // namespace nolu::shell::testing
