#pragma once
// The filesystem interface the interpreter runs every file access through.
// Its operations are coroutines awaited on the run's task; each resolves to
// a value or a ShellError, and an implementation reports its failures as
// I/O errors (ShellError::io). Paths are always absolute and normalised by
// the interpreter (normalize_path) before they arrive, except the target of
// symlink(), which is passed as written.
//
// The slots are declared in a fixed order; the first five and the last
// have defaults an implementation may keep.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "nolu/platform/result.hpp"
#include "nolu/platform/task.hpp"
#include "nolu/shell/error.hpp"

namespace nolu::shell {

enum class FileType : std::uint8_t { File = 0, Directory = 1, Symlink = 2 };

// Seconds and nanoseconds since the Unix epoch.
struct FileTime {
  std::int64_t seconds = 0;
  std::uint32_t nanos = 0;
  friend bool operator==(const FileTime&, const FileTime&) = default;
};

struct Metadata {
  FileType type = FileType::File;
  std::uint64_t size = 0;
  std::uint32_t mode = 0;  // permission bits only, e.g. 0644
  FileTime modified;
  FileTime created;
};

struct DirEntry {
  std::string name;
  Metadata metadata;
};

// What the filesystem holds, for implementations that count it.
struct FsUsage {
  std::uint64_t files = 0;
  std::uint64_t directories = 0;
  std::uint64_t bytes = 0;
};

// Limits of the filesystem's own; the interpreter refuses writes beyond
// max_file_size before calling the filesystem.
struct FsLimits {
  std::uint64_t max_file_size = UINT64_MAX;
  std::uint64_t max_total_bytes = UINT64_MAX;
  std::uint64_t max_entries = UINT64_MAX;
};

// An implementation-defined snapshot of the filesystem's content.
class FsSnapshot {
 public:
  virtual ~FsSnapshot() = default;
};

// An optional accelerated search a filesystem may offer: `grep -rF` asks it
// which files below a directory may contain a fixed string and reads only
// those.
class FsSearch {
 public:
  virtual ~FsSearch() = default;
  // Absolute paths of regular files below `root` that may contain
  // `literal` (a superset is fine; the caller still reads and matches).
  [[nodiscard]] virtual platform::Task<Result<std::vector<std::string>, ShellError>> candidates(
      std::string root, std::string literal) = 0;
};

template <class T>
using FsTask = platform::Task<Result<T, ShellError>>;

class FileSystem {
 public:
  virtual ~FileSystem() = default;

  // 1. Counts of what the filesystem holds. Default: all zero.
  [[nodiscard]] virtual FsTask<FsUsage> usage();
  // 2. Makes a FIFO. Default: fails with "mkfifo not supported".
  [[nodiscard]] virtual FsTask<void> make_fifo(std::string path, std::uint32_t mode);
  // 3. The filesystem's own limits. Default: all unlimited.
  [[nodiscard]] virtual FsTask<FsLimits> limits();
  // 4. A snapshot of the content. Default: none (null).
  [[nodiscard]] virtual FsTask<std::shared_ptr<FsSnapshot>> snapshot();
  // 5. Restores a snapshot; whether it did. Default: false.
  [[nodiscard]] virtual FsTask<bool> restore(std::shared_ptr<FsSnapshot> snapshot);

  // 6. The whole content of a file (symbolic links followed).
  [[nodiscard]] virtual FsTask<std::string> read_file(std::string path) = 0;
  // 7. Creates or truncates a file and writes `content`.
  [[nodiscard]] virtual FsTask<void> write_file(std::string path, std::string content) = 0;
  // 8. Appends to a file, creating it when missing.
  [[nodiscard]] virtual FsTask<void> append_file(std::string path, std::string content) = 0;
  // 9. Makes a directory; with `recursive`, its missing parents too, and an
  //    existing directory is not an error.
  [[nodiscard]] virtual FsTask<void> make_dir(std::string path, bool recursive) = 0;
  // 10. Removes a file or link; a directory only with `recursive` (then its
  //     whole tree). A missing path fails with not found.
  [[nodiscard]] virtual FsTask<void> remove(std::string path, bool recursive) = 0;
  // 11. The status of a path without following a final symbolic link.
  [[nodiscard]] virtual FsTask<Metadata> status(std::string path) = 0;
  // 12. The entries of a directory with their status, sorted by name bytes.
  [[nodiscard]] virtual FsTask<std::vector<DirEntry>> read_dir(std::string path) = 0;
  // 13. Whether the path resolves (symbolic links followed). Never fails:
  //     any error reads as false, so commands that must tell "missing" from
  //     "failed" use status() instead.
  [[nodiscard]] virtual platform::Task<bool> exists(std::string path) = 0;
  // 14. Renames `from` to exactly `to`.
  [[nodiscard]] virtual FsTask<void> rename(std::string from, std::string to) = 0;
  // 15. Copies one file (not a directory) to `to`.
  [[nodiscard]] virtual FsTask<void> copy(std::string from, std::string to) = 0;
  // 16. Makes a symbolic link at `link` pointing at `target` (unchanged).
  [[nodiscard]] virtual FsTask<void> symlink(std::string target, std::string link) = 0;
  // 17. The target of a symbolic link.
  [[nodiscard]] virtual FsTask<std::string> read_link(std::string path) = 0;
  // 18. Sets the permission bits (symbolic links followed).
  [[nodiscard]] virtual FsTask<void> set_mode(std::string path, std::uint32_t mode) = 0;
  // 19. Sets the modification time (symbolic links followed).
  [[nodiscard]] virtual FsTask<void> set_modified(std::string path, FileTime time) = 0;

  // 20. An accelerated search, if the filesystem has one. Default: null.
  [[nodiscard]] virtual platform::Task<std::shared_ptr<FsSearch>> search();
};

}  // namespace nolu::shell
