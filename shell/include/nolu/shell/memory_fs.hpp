#pragma once
// An in-memory filesystem: the default filesystem of an interpreter and the
// one its tests run on. Files hold UTF-8 text only (a read of other content
// fails with invalid data, as the service adapter does). Every operation
// completes without suspending, except when a delay is set for tests.
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "nolu/shell/fs.hpp"

namespace nolu::shell {

class MemoryFs final : public FileSystem {
 public:
  MemoryFs();
  ~MemoryFs() override;
  MemoryFs(const MemoryFs&) = delete;
  MemoryFs& operator=(const MemoryFs&) = delete;

  // Synchronous helpers for setting up and inspecting tests (any thread).
  // add_file makes missing parent directories.
  void add_file(std::string_view path, std::string content, std::uint32_t mode = 0644);
  void add_dir(std::string_view path);
  void add_symlink(std::string_view target, std::string_view link);
  // The file's content, or nullopt when it is not a regular file.
  [[nodiscard]] std::optional<std::string> file_content(std::string_view path) const;

  // Makes every operation wait `delay` (cancellably) before it runs, so
  // tests can interrupt a call in flight.
  void set_delay(std::chrono::steady_clock::duration delay);
  // How many operations were called (slots 6-19); for tests that count calls.
  [[nodiscard]] std::uint64_t operation_count() const;

  FsTask<FsUsage> usage() override;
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

 private:
  struct Tree;
  platform::Task<void> pause();

  mutable std::mutex mu_;  // guards tree_, delay_ and the counter
  std::unique_ptr<Tree> tree_;
  std::chrono::steady_clock::duration delay_{0};
  std::uint64_t operations_ = 0;
};

}  // namespace nolu::shell
