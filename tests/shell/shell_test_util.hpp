#pragma once
// Helpers for the interpreter tests: running a script to completion, and a
// filesystem decorator that counts calls, records paths and injects failures.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "nolu/shell/interpreter.hpp"
#include "nolu/shell/memory_fs.hpp"

namespace nolu::shell::testing {

struct Outcome {
  std::string out;
  std::string err;
  int code = -1;
  bool out_truncated = false;  // stdout reached the output cap
  bool err_truncated = false;
  std::optional<ShellError> error;  // the run's error, if it failed
};

// Runs `script` on the runtime and waits; a hang aborts the test binary.
Outcome run(Interpreter& interp, std::string script);

// A fresh interpreter over `fs` (a new MemoryFs when null).
Interpreter make_interpreter(std::shared_ptr<FileSystem> fs = nullptr, Limits limits = {});

// A directory under /tmp with an unpredictable name (mkdtemp: owner-only),
// removed with what it holds when it goes; an empty path when it could not
// be made.
class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  [[nodiscard]] const std::filesystem::path& path() const noexcept { return path_; }

 private:
  std::filesystem::path path_;
};

struct BashResult {
  std::string out;
  int code = -1;
};

// env -i /bin/bash --norc --noprofile -c SCRIPT from /, standard error
// discarded (GNU coreutils and sed for the text tools).
BashResult run_bash(const std::string& script);

// Runs every script in one bash process, each in a subshell of its own
// followed by a marker carrying its exit status (one process per script
// would make the tests slow). Fewer results than scripts when bash failed.
std::vector<BashResult> run_bash_all(const std::vector<std::string>& scripts);

// Runs this test binary again, only the test `filter`, with the
// environment `env` ("NAME=value" each); its standard output. Fails the
// calling test unless the child exits with status 0.
std::string run_test_child(const std::string& filter, const std::vector<std::string>& env);

// Peak memory measured in a child process: the child test runs a script
// (report_peak_memory) and the parent reads how it ended (run_memory_child).
struct ChildRun {
  std::string report;  // the run's error, or "exit N \"output\""
  long peak_kib = -1;
};
// In the child: runs `script` with the default limits but the memory
// budget and a long timeout, then prints the report with this process's
// peak (VmHWM starts afresh at exec, where the rusage of a spawned child
// inherits its parent's peak).
void report_peak_memory(std::string script, std::uint64_t budget);
// In the parent: run_test_child, then the child's report.
ChildRun run_memory_child(const std::string& filter, const std::vector<std::string>& env);

// MemoryFs with: /d holding b, B, a.txt and a; /src with TODO lines in nested
// files; /data/words.txt.
std::shared_ptr<MemoryFs> sample_tree();

// Delegates to a MemoryFs; counts each operation, records every path it is
// given, and fails the operations it is told to.
class ProbeFs final : public FileSystem {
 public:
  explicit ProbeFs(std::shared_ptr<MemoryFs> inner) : inner_(std::move(inner)) {}

  // Makes `op` (e.g. "status") on `path` fail with `error`.
  void fail(std::string op, std::string path, ShellError error);
  // Adds an entry named `name` (any bytes) to every listing of `dir`, as a
  // hostile service could; it has the metadata of a regular file.
  void add_listing_entry(std::string dir, std::string name);
  void set_limits(FsLimits limits) { limits_ = limits; }
  void set_search(std::shared_ptr<FsSearch> search) { search_ = std::move(search); }
  [[nodiscard]] int calls(const std::string& op) const;
  [[nodiscard]] std::vector<std::string> paths() const;
  [[nodiscard]] MemoryFs& inner() { return *inner_; }

  FsTask<FsLimits> limits() override;
  FsTask<std::string> read_file(std::string path) override;
  FsTask<void> write_file(std::string path, std::string content) override;
  FsTask<void> append_file(std::string path, std::string content) override;
  FsTask<void> make_dir(std::string path, bool recursive) override;
  FsTask<void> remove(std::string path, bool recursive) override;
  FsTask<Metadata> status(std::string path) override;
  FsTask<std::vector<DirEntry>> read_dir(std::string path) override;
  platform::Task<bool> exists(std::string path) override;
  FsTask<void> rename(std::string from, std::string to) override;
  FsTask<void> copy(std::string from, std::string to) override;
  FsTask<void> symlink(std::string target, std::string link) override;
  FsTask<std::string> read_link(std::string path) override;
  FsTask<void> set_mode(std::string path, std::uint32_t mode) override;
  FsTask<void> set_modified(std::string path, FileTime time) override;
  platform::Task<std::shared_ptr<FsSearch>> search() override;

 private:
  // Counts the call; the injected failure, if any.
  std::optional<ShellError> enter(const char* op, const std::string& path);

  std::shared_ptr<MemoryFs> inner_;
  mutable std::mutex mu_;
  std::map<std::string, int> calls_;
  std::vector<std::string> paths_;
  std::map<std::pair<std::string, std::string>, ShellError> failures_;
  std::multimap<std::string, std::string> extra_entries_;
  FsLimits limits_;
  std::shared_ptr<FsSearch> search_;
};

}  // namespace nolu::shell::testing
