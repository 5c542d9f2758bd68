#pragma once
// The directory a memory-mapped heap keeps its chunk files in, held by the
// heap for its whole life.
//
// A heap owns its directory exclusively: it takes an advisory lock (flock on
// the directory itself) so that a second heap configured with the same
// directory, in this process or another, cannot remove the first one's
// chunk files. Within the directory the heap touches only names of its own
// ("chunk_{n}.bin"); other files are left alone. The directory is opened
// without following a symbolic link, and every chunk file is created and
// removed relative to that open directory, so a link swapped in later is not
// followed either. Everything created is owner-only (0700 / 0600).
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "mmap_heap/io_error.hpp"
#include "nolu/platform/result.hpp"

namespace nolu::core {

class HeapDir {
 public:
  // What acquire does with a symbolic link or a non-directory at the path.
  enum class Occupied : std::uint8_t {
    Refuse,   // a directory the user named: fail
    Replace,  // a name of ours inside the cache directory: remove it (a
              // link itself, never what it points to) and make the directory
  };

  // Takes `dir`: creates it (and missing parents) with mode 0700 when
  // absent, refuses (or replaces) a symbolic link or a non-directory there,
  // locks it, and removes the chunk files an earlier heap left in it. A
  // directory another heap holds fails with code EWOULDBLOCK and is not
  // touched.
  [[nodiscard]] static Result<HeapDir, IoError> acquire(const std::filesystem::path& dir,
                                                       Occupied occupied = Occupied::Refuse);

  // A new directory of unpredictable name in the system temporary
  // directory: "{prefix}-{pid}-{n}-XXXXXX" (mkdtemp, mode 0700), n from a
  // process-wide counter. It is made as ".{prefix}-{pid}-{n}-XXXXXX",
  // locked, and renamed (never over anything): under its name it is locked
  // from the first moment, so no sweep, from any pid namespace, can take
  // it. It is removed when the HeapDir is dropped, if empty by then.
  [[nodiscard]] static Result<HeapDir, IoError> create_private(std::string_view prefix);

  // Removes the private directories (create_private's, with one of
  // `prefixes`) that processes which no longer run left in the system
  // temporary directory: a SIGKILL or a crash never drops its heaps, and
  // its unpublished bytes would stay on disk for good. Only what is surely
  // an orphan goes: a directory of this user, not a link, named with a pid
  // that is not a running process, and whose lock nobody holds (every heap
  // holds its directory's lock for its whole life, in whatever process or
  // pid namespace; a pid that runs in another namespace looks dead here).
  // Inside it, only chunk files and the chunk directory of an ephemeral
  // heap ("heap_chunks") are removed, then the directory if it is empty.
  // A directory still under its making name goes only when it is empty,
  // unlocked and unchanged for ten minutes (its maker was killed before
  // naming it). Returns how many directories went; failures are skipped.
  static std::size_t remove_orphaned_private_dirs(std::initializer_list<std::string_view> prefixes);

  // acquire(dir, occupied); when another heap holds `dir`, create_private(prefix)
  // instead, with a warning naming both directories. For a directory of
  // ours (Occupied::Replace) any failure but a full disk does the same: a
  // cache directory's contents never stop a start. Other failures of
  // acquire are returned.
  [[nodiscard]] static Result<HeapDir, IoError> acquire_or_private(const std::filesystem::path& dir,
                                                                    std::string_view prefix,
                                                                    Occupied occupied = Occupied::Refuse);

  HeapDir(HeapDir&& other) noexcept;
  HeapDir& operator=(HeapDir&& other) noexcept;
  HeapDir(const HeapDir&) = delete;
  HeapDir& operator=(const HeapDir&) = delete;
  // Removes the directory if this HeapDir created it and it is empty, then
  // releases the lock.
  ~HeapDir();

  [[nodiscard]] const std::filesystem::path& path() const noexcept { return path_; }
  // Whether this HeapDir created the directory (and so removes it at the end).
  [[nodiscard]] bool created() const noexcept { return created_; }

  // "chunk_{index}.bin"
  [[nodiscard]] static std::string chunk_name(std::uint64_t index);
  // Whether `name` is a chunk file name (as chunk_name makes them).
  [[nodiscard]] static bool is_chunk_name(std::string_view name) noexcept;

  // Creates chunk file `index` (read/write, must not exist, mode 0600) and
  // returns its descriptor, which the caller closes.
  [[nodiscard]] Result<int, IoError> create_chunk(std::uint64_t index) const;
  // Removes chunk file `index`; a failure is ignored.
  void remove_chunk(std::uint64_t index) const noexcept;

  // For process exit, once nothing uses the heaps any more: what dropping
  // every HeapDir still held in this process would remove (their chunk
  // files, and the directories they created, innermost first), for heaps
  // that are never dropped. The HeapDirs stay valid; dropping one later
  // removes nothing more.
  static void remove_held_at_exit() noexcept;

 private:
  HeapDir(int fd, std::filesystem::path path, bool created) noexcept;
  void close() noexcept;

  int fd_ = -1;  // the open directory; holds the lock
  std::filesystem::path path_;
  bool created_ = false;
};

}  // namespace nolu::core
