/*
 * Gives the shell tests two ways to run a script: a real bash process, whose output serves as the
 * reference, and the interpreter, whose coroutine result is handed back to a blocking caller.
 * Memory is measured by starting the test binary again as a child that prints one REPORT line for
 * the parent to parse. ProbeFs wraps another file system: an operation is logged, may be answered
 * with a planted error, and otherwise goes on to the inner one, with its bookkeeping under one
 * mutex.
 */
#include "shell_test_util.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>

#include "nolu/platform/runtime.hpp"

extern char** environ;

namespace nolu::shell::testing {

namespace {

// Spawns `argv` with `env` (the caller's when null), standard output into
// a pipe, standard error to /dev/null unless `keep_stderr`, standard input
// from /dev/null, in `dir` when given; its output and exit status (-1 when
// it did not exit).
BashResult spawn_for_output(std::vector<std::string> argv_s, char** env, const char* dir, bool keep_stderr) {
  int pipefd[2];
  if (pipe(pipefd) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipefd[1], 1);
  if (!keep_stderr) posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addclose(&actions, pipefd[0]);
  if (dir) posix_spawn_file_actions_addchdir_np(&actions, dir);
  std::vector<char*> argv;
  // The pointers refer into argv_s, which is held by value, so they stay valid and writable
  // through the spawn.
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid;
  int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), env ? env : environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent must drop its write end, or the read loop below would never see end of file.
  close(pipefd[1]);
  BashResult r;
  if (rc != 0) {
    close(pipefd[0]);
    return r;
  }
  // Output is drained before waitpid: a child that fills the pipe blocks until someone reads, so
  // waiting first could hang both sides.
  char buf[4096];
  ssize_t n;
  while ((n = read(pipefd[0], buf, sizeof buf)) > 0) r.out.append(buf, static_cast<std::size_t>(n));
  close(pipefd[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

}  // namespace

ScratchDir::ScratchDir() {
  // mkdtemp overwrites the X's in place, so this has to be a writable array. On failure path_
  // stays empty, which callers check and the destructor skips.
  char tmpl[] = "/tmp/nolu-shell-test-XXXXXX";
  if (mkdtemp(tmpl)) path_ = tmpl;
}

ScratchDir::~ScratchDir() {
  std::error_code ignored;
  if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
}

BashResult run_bash(const std::string& script) {
  // env -i starts bash with an empty environment, so the caller's variables and locale do not
  // reach the script.
  return spawn_for_output({"/usr/bin/env", "-i", "/bin/bash", "--norc", "--noprofile", "-c", script}, nullptr, "/",
                          false);
}

std::vector<BashResult> run_bash_all(const std::vector<std::string>& scripts) {
  std::string batch;
  // The subshell keeps one script's cd, exports and exit from touching the next, and the newline
  // before the parenthesis keeps a trailing comment from swallowing it. The status follows between
  // two \036 bytes, so a script's own output must not contain that byte.
  for (const auto& script : scripts) batch += "(\n" + script + "\n)\nprintf '\\036%d\\036' $?\n";
  BashResult all = run_bash(batch);
  std::vector<BashResult> out;
  std::size_t pos = 0;
  for (std::size_t i = 0; i < scripts.size(); ++i) {
    auto open = all.out.find('\036', pos);
    auto close = open == std::string::npos ? std::string::npos : all.out.find('\036', open + 1);
    // A missing marker ends the parse, so the result can be shorter than scripts; callers compare
    // the sizes.
    if (close == std::string::npos) break;
    // For "hi\n" with status 3 the text is hi, newline, \036, 3, \036: open is 3, close is 5, the
    // status is the one byte at 4, and the next script starts at 6.
    out.push_back({all.out.substr(pos, open - pos), std::stoi(all.out.substr(open + 1, close - open - 1))});
    pos = close + 1;
  }
  return out;
}

std::string run_test_child(const std::string& filter, const std::vector<std::string>& env) {
  std::vector<std::string> env_text = env;
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  // The child is this same test binary, and env is its whole environment, not an addition to the
  // caller's.
  BashResult r = spawn_for_output({"/proc/self/exe", "--gtest_filter=" + filter}, envp.data(), nullptr, true);
  EXPECT_EQ(r.code, 0) << r.out;
  return r.out;
}

void report_peak_memory(std::string script, std::uint64_t budget) {
  // Time enough for a loaded machine: these runs are about memory.
  Limits limits;
  limits.execution_timeout = Duration::from_secs(100);
  limits.max_memory = budget;
  auto interp = make_interpreter(nullptr, limits);
  Outcome o = run(interp, std::move(script));
  long peak_kib = -1;
  std::ifstream status("/proc/self/status");
  // VmHWM is the peak resident size in kB, read after the run so that it covers it; the 6 skips
  // the label.
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmHWM:", 0) == 0) peak_kib = std::atol(line.c_str() + 6);
  // The leading newline separates the report from unfinished test output, and {:?} escapes
  // newlines, so the script's output cannot break the single line run_memory_child reads.
  std::printf("\nREPORT:%ld:%s\n", peak_kib,
              o.error ? o.error->message().c_str() : fmt::format("exit {} {:?}", o.code, o.out.substr(0, 64)).c_str());
  std::fflush(stdout);
}

ChildRun run_memory_child(const std::string& filter, const std::vector<std::string>& env) {
  std::string text = run_test_child(filter, env);
  ChildRun r;
  auto at = text.find("REPORT:");
  EXPECT_NE(at, std::string::npos) << text;
  if (at == std::string::npos) return r;
  std::string line = text.substr(at + 7, text.find('\n', at) - at - 7);
  auto colon = line.find(':');
  r.peak_kib = std::atol(line.substr(0, colon).c_str());
  // Only the first colon separates the fields; the message may hold more, as in "memory limit
  // exceeded: ...".
  r.report = line.substr(colon + 1);
  return r;
}

Outcome run(Interpreter& interp, std::string script) {
  std::promise<Outcome> promise;
  auto future = promise.get_future();
  // The lambda captures nothing and takes its state as parameters, which live in the coroutine
  // frame; captures would die with the temporary lambda. interp is only a reference, valid because
  // the caller blocks below.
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
    // Returning instead would let the caller destroy interp while the detached coroutine may still
    // be using it.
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
  // The two apple lines are not adjacent, so they collapse only after sorting.
  fs->add_file("/data/words.txt", "pear\napple\nfig\napple\nbanana\n");
  return fs;
}

void ProbeFs::fail(std::string op, std::string path, ShellError error) {
  std::lock_guard lock(mu_);
  // A planted failure stays in force for every matching call; planting again for the same pair
  // replaces it.
  failures_.insert_or_assign({std::move(op), std::move(path)}, std::move(error));
}

void ProbeFs::add_listing_entry(std::string dir, std::string name) {
  std::lock_guard lock(mu_);
  // Only read_dir shows this name; other operations on it still go to the inner file system.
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

// Counts and records the call before looking for a failure, so failed calls show up too. Paths
// match as exact strings. The lock ends with this function, so it is not held while a caller
// awaits the inner file system.
std::optional<ShellError> ProbeFs::enter(const char* op, const std::string& path) {
  std::lock_guard lock(mu_);
  ++calls_[op];
  paths_.push_back(path);
  auto it = failures_.find({op, path});
  if (it == failures_.end()) return std::nullopt;
  return it->second;
}

// Must run before the path is moved into the inner call.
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
    // Copied in a block of its own, so the lock is released before the co_await and path is still
    // intact.
    std::lock_guard lock(mu_);
    for (auto [it, end] = extra_entries_.equal_range(path); it != end; ++it) extra.push_back(it->second);
  }
  auto entries = co_await inner_->read_dir(std::move(path));
  if (!entries) co_return entries;
  for (auto& name : extra) entries->push_back(DirEntry{std::move(name), Metadata{FileType::File, 2, 0644, {}, {}}});
  co_return entries;
}
platform::Task<bool> ProbeFs::exists(std::string path) {
  // A bool has no room for an error, so a planted failure reads as "does not exist".
  if (enter("exists", path)) co_return false;
  co_return co_await inner_->exists(std::move(path));
}
FsTask<void> ProbeFs::rename(std::string from, std::string to) {
  PROBE("rename", from);
  // Both ends are probed before anything moves, so either failure leaves the inner tree alone.
  // When the source fails, rename_to is not counted.
  PROBE("rename_to", to);
  co_return co_await inner_->rename(std::move(from), std::move(to));
}
FsTask<void> ProbeFs::copy(std::string from, std::string to) {
  PROBE("copy", from);
  PROBE("copy_to", to);
  co_return co_await inner_->copy(std::move(from), std::move(to));
}
FsTask<void> ProbeFs::symlink(std::string target, std::string link) {
  // Logged and matched under the link's own path, not its target.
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
