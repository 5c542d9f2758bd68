#pragma once
// Helpers for the interpreter tests: running a script to completion, and a
// filesystem decorator that counts calls, records paths and injects failures.
#include <gtest/gtest.h>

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
