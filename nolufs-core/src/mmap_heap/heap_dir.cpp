#include "mmap_heap/heap_dir.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cctype>
#include <charconv>
#include <chrono>
#include <ctime>
#include <limits>
#include <optional>
#include <string>
#include <mutex>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "mmap_heap/mmap_heap.hpp"
#include "nolu/platform/log.hpp"
#include "nolu/platform/sys.hpp"

namespace nolu::core {

namespace {

// Creates every missing directory on the way to `dir` (not `dir` itself),
// owner-only.
Result<void, IoError> create_parents(const std::filesystem::path& dir) {
  std::filesystem::path prefix;
  const std::filesystem::path parent = dir.parent_path();
  for (const auto& part : parent) {
    prefix /= part;
    if (::mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST) {
      return make_unexpected(IoError::os(errno, fmt::format("creating directory {}", prefix.string())));
    }
  }
  return {};
}

bool same_file(const struct stat& a, const struct stat& b) noexcept {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Removes the chunk files in the open directory `fd`; other entries stay.
Result<void, IoError> remove_stale_chunks(int fd, const std::filesystem::path& dir) {
  const int list_fd = ::dup(fd);
  if (list_fd < 0) return make_unexpected(IoError::os(errno, fmt::format("listing {}", dir.string())));
  DIR* listing = ::fdopendir(list_fd);
  if (listing == nullptr) {
    const int err = errno;
    ::close(list_fd);
    return make_unexpected(IoError::os(err, fmt::format("listing {}", dir.string())));
  }
  // The duplicate shares the descriptor's position, which an earlier
  // listing left at the end.
  ::rewinddir(listing);
  Result<void, IoError> out;
  while (const dirent* entry = ::readdir(listing)) {
    if (!HeapDir::is_chunk_name(entry->d_name)) continue;
    // unlinkat never follows a link: a link of that name goes, its target stays.
    if (::unlinkat(fd, entry->d_name, 0) != 0 && errno != ENOENT && out) {
      out = make_unexpected(IoError::os(errno, fmt::format("removing stale chunk file {}", (dir / entry->d_name).string())));
    }
  }
  ::closedir(listing);
  return out;
}

// The pid in a private directory's name "{prefix}-{pid}-{n}-XXXXXX" (as
// create_private makes it, mkdtemp's six characters last); none for any
// other name.
std::optional<pid_t> private_dir_pid(std::string_view name, std::string_view prefix) {
  if (!name.starts_with(prefix) || name.size() <= prefix.size() || name[prefix.size()] != '-') return std::nullopt;
  std::string_view rest = name.substr(prefix.size() + 1);
  const auto number = [&rest]() -> std::optional<std::uint64_t> {
    const std::size_t dash = rest.find('-');
    if (dash == 0 || dash == std::string_view::npos) return std::nullopt;
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(rest.data(), rest.data() + dash, value);
    if (ec != std::errc() || end != rest.data() + dash) return std::nullopt;
    rest.remove_prefix(dash + 1);
    return value;
  };
  const std::optional<std::uint64_t> pid = number();
  if (!pid || *pid == 0 || *pid > static_cast<std::uint64_t>(std::numeric_limits<pid_t>::max()) || !number()) {
    return std::nullopt;
  }
  if (rest.size() != 6 || !std::all_of(rest.begin(), rest.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)); })) {
    return std::nullopt;
  }
  return static_cast<pid_t>(*pid);
}

// Whether `pid` names a running process (one we may not signal counts).
bool process_runs(pid_t pid) { return ::kill(pid, 0) == 0 || errno == EPERM; }

// Opens `name` in `parent_fd` as a directory of this user, not following a
// link, and takes its lock; -1 when it is anything else or held. With
// `made_before`, also when it was modified after that time.
int open_unheld_own_dir(int parent_fd, const char* name, std::optional<std::time_t> made_before = std::nullopt) {
  const int fd = ::openat(parent_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || st.st_uid != ::geteuid() || (made_before && st.st_mtime >= *made_before) ||
      ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Whether `name` in `parent_fd` still is the directory open as `fd`: one
// that went while we waited for its lock may have been replaced since.
bool still_named(int parent_fd, const char* name, int fd) {
  struct stat held {};
  struct stat named {};
  return ::fstat(fd, &held) == 0 && ::fstatat(parent_fd, name, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
         same_file(held, named);
}

// Removes an orphaned private directory `name` of `parent_fd`: its chunk
// files, an ephemeral heap's chunk directory, then itself if empty.
bool remove_orphan(int parent_fd, const std::filesystem::path& parent, const char* name) {
  const int fd = open_unheld_own_dir(parent_fd, name);
  if (fd < 0) return false;
  if (!still_named(parent_fd, name, fd)) {
    ::close(fd);
    return false;
  }
  static_cast<void>(remove_stale_chunks(fd, parent / name));
  constexpr const char* kChunkDir = "heap_chunks";
  if (const int chunks = open_unheld_own_dir(fd, kChunkDir); chunks >= 0) {
    static_cast<void>(remove_stale_chunks(chunks, parent / name / kChunkDir));
    ::unlinkat(fd, kChunkDir, AT_REMOVEDIR);
    ::close(chunks);
  }
  // Removed while its lock is held: no heap can take it meanwhile.
  const bool removed = ::unlinkat(parent_fd, name, AT_REMOVEDIR) == 0;
  ::close(fd);
  return removed;
}

// How old a directory left under its making name must be before a sweep
// takes it: its maker holds it for the few system calls between making it
// and naming it, so only a process killed in between leaves one this old.
// (One stopped for longer only finds its rename failing, and starts over.)
constexpr std::chrono::minutes kAbandonedAfter{10};

// Removes a directory create_private left under its making name, empty,
// unlocked and older than kAbandonedAfter.
bool remove_abandoned(int parent_fd, const char* name) {
  const std::time_t made_before = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now() - kAbandonedAfter);
  const int fd = open_unheld_own_dir(parent_fd, name, made_before);
  if (fd < 0) return false;
  const bool removed = still_named(parent_fd, name, fd) && ::unlinkat(parent_fd, name, AT_REMOVEDIR) == 0;
  ::close(fd);
  return removed;
}

// Gives the directory `from` the name `to` unless something has it; where
// the filesystem cannot promise that, after checking that nothing has it.
int rename_unless_taken(const char* from, const char* to) {
  if (::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL) return -1;
  struct stat st {};
  if (::lstat(to, &st) == 0) {
    errno = EEXIST;
    return -1;
  }
  return ::rename(from, to);
}

// Every HeapDir held in this process, by its descriptor (which a move
// keeps), in the order they were taken. Never destroyed.
struct HeldDirs {
  struct Entry {
    int fd;
    std::filesystem::path path;
    bool created;
  };
  std::mutex mu;
  std::vector<Entry> entries;  // guarded by mu

  static HeldDirs& get() {
    static auto* held = new HeldDirs;
    return *held;
  }
};

}  // namespace

HeapDir::HeapDir(int fd, std::filesystem::path path, bool created) noexcept
    : fd_(fd), path_(std::move(path)), created_(created) {
  HeldDirs& held = HeldDirs::get();
  std::lock_guard lock(held.mu);
  held.entries.push_back({fd_, path_, created_});
}

void HeapDir::remove_held_at_exit() noexcept {
  HeldDirs& held = HeldDirs::get();
  std::lock_guard lock(held.mu);
  // Newest first: a directory made inside another goes before it.
  for (auto it = held.entries.rbegin(); it != held.entries.rend(); ++it) {
    static_cast<void>(remove_stale_chunks(it->fd, it->path));
    if (it->created) ::rmdir(it->path.c_str());
    // Its HeapDir, if ever dropped, must not remove a directory of that
    // name made since.
    it->created = false;
  }
}

Result<HeapDir, IoError> HeapDir::acquire(const std::filesystem::path& dir, Occupied occupied) {
  // A heap that drops its directory while we open it leaves us holding a
  // removed directory; then we start over on what the path names now.
  constexpr int kAttempts = 3;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    if (auto parents = create_parents(dir); !parents) return make_unexpected(std::move(parents).error());
    if (occupied == Occupied::Replace) {
      if (auto cleared = platform::sys::remove_unless_directory(dir); !cleared) {
        return make_unexpected(IoError::other(fmt::format("heap directory: {}", cleared.error().message())));
      }
    }
    bool created = false;
    if (::mkdir(dir.c_str(), 0700) == 0) {
      created = true;
    } else if (errno != EEXIST) {
      return make_unexpected(IoError::os(errno, fmt::format("creating heap directory {}", dir.string())));
    }
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      const int err = errno;
      if (err == ELOOP || err == ENOTDIR) {
        return make_unexpected(IoError::os(
            err, fmt::format("refusing heap directory {}: not a directory, or a symbolic link", dir.string())));
      }
      return make_unexpected(IoError::os(err, fmt::format("opening heap directory {}", dir.string())));
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      const int err = errno;
      ::close(fd);
      if (err == EWOULDBLOCK) {
        return make_unexpected(
            IoError::os(EWOULDBLOCK, fmt::format("heap directory {} is held by another filesystem", dir.string())));
      }
      return make_unexpected(IoError::os(err, fmt::format("locking heap directory {}", dir.string())));
    }
    struct stat held {};
    struct stat named {};
    if (::fstat(fd, &held) != 0 || ::lstat(dir.c_str(), &named) != 0 || !same_file(held, named)) {
      ::close(fd);
      continue;
    }
    if (auto wiped = remove_stale_chunks(fd, dir); !wiped) {
      ::close(fd);
      return make_unexpected(std::move(wiped).error());
    }
    return HeapDir(fd, dir, created);
  }
  return make_unexpected(IoError::os(EAGAIN, fmt::format("heap directory {} kept being replaced", dir.string())));
}

Result<HeapDir, IoError> HeapDir::create_private(std::string_view prefix) {
  static std::atomic<std::uint64_t> counter{0};
  const std::filesystem::path temp = platform::sys::system_temp_dir();
  // A sweep of another pid namespace sharing this directory finds our pid
  // not running, so only the lock tells it the directory lives. It is made
  // under a name no sweep takes while young (".{name}"), locked there, and
  // only then given its name.
  constexpr int kAttempts = 8;
  int err = 0;
  std::string name;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    const std::string stem =
        fmt::format("{}-{}-{}-", prefix, ::getpid(), counter.fetch_add(1, std::memory_order_relaxed));
    std::string making = (temp / fmt::format(".{}XXXXXX", stem)).string();
    if (::mkdtemp(making.data()) == nullptr) {
      return make_unexpected(IoError::os(errno, fmt::format("creating private heap directory {}", making)));
    }
    name = (temp / (stem + making.substr(making.size() - 6))).string();
    const int fd = ::open(making.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0 && rename_unless_taken(making.c_str(), name.c_str()) == 0) {
      return HeapDir(fd, std::move(name), true);
    }
    err = errno;
    if (fd >= 0) ::close(fd);
    ::rmdir(making.c_str());
    // Taken away by a sweep (gone, or held), or the name is in use: again
    // under another name.
    if (err != ENOENT && err != EWOULDBLOCK && err != EEXIST && err != ENOTEMPTY) break;
  }
  return make_unexpected(IoError::os(err, fmt::format("opening private heap directory {}", name)));
}

std::size_t HeapDir::remove_orphaned_private_dirs(std::initializer_list<std::string_view> prefixes) {
  const std::filesystem::path temp = platform::sys::system_temp_dir();
  const int temp_fd = ::open(temp.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (temp_fd < 0) return 0;
  const int list_fd = ::dup(temp_fd);
  DIR* listing = list_fd >= 0 ? ::fdopendir(list_fd) : nullptr;
  if (listing == nullptr) {
    if (list_fd >= 0) ::close(list_fd);
    ::close(temp_fd);
    return 0;
  }
  std::vector<std::string> orphans;
  std::vector<std::string> abandoned;
  while (const dirent* entry = ::readdir(listing)) {
    const std::string_view name = entry->d_name;
    for (const std::string_view prefix : prefixes) {
      const std::optional<pid_t> pid = private_dir_pid(name, prefix);
      if (pid && *pid != ::getpid() && !process_runs(*pid)) orphans.emplace_back(name);
      if (name.starts_with('.') && private_dir_pid(name.substr(1), prefix)) abandoned.emplace_back(name);
    }
  }
  ::closedir(listing);
  std::size_t removed = 0;
  for (const std::string& name : orphans) removed += remove_orphan(temp_fd, temp, name.c_str()) ? 1 : 0;
  for (const std::string& name : abandoned) removed += remove_abandoned(temp_fd, name.c_str()) ? 1 : 0;
  ::close(temp_fd);
  if (removed != 0) {
    NOLU_LOG(log::Level::Info, kMmapHeapLogTarget,
             "removed temporary heap directories left by processes that no longer run",
             log::field("dir", temp.string()), log::field("count", static_cast<std::uint64_t>(removed)));
  }
  return removed;
}

Result<HeapDir, IoError> HeapDir::acquire_or_private(const std::filesystem::path& dir, std::string_view prefix,
                                                     Occupied occupied) {
  auto held = acquire(dir, occupied);
  if (held) return held;
  const bool in_use = held.error().code() == std::errc::operation_would_block;
  const bool unusable = occupied == Occupied::Replace && !MmapHeap::lacks_space(held.error());
  if (!in_use && !unusable) return held;
  auto own = create_private(prefix);
  if (own && in_use) {
    NOLU_LOG(log::Level::Warn, kMmapHeapLogTarget,
             "heap directory is in use by another filesystem; using a private temporary directory",
             log::field("dir", dir.string()), log::field("private_dir", own->path().string()));
  } else if (own) {
    NOLU_LOG(log::Level::Warn, kMmapHeapLogTarget, "heap directory cannot be used; using a private temporary directory",
             log::field("dir", dir.string()), log::field("private_dir", own->path().string()),
             log::field("error", held.error().to_string()));
  }
  return own;
}

HeapDir::HeapDir(HeapDir&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)), created_(std::exchange(other.created_, false)) {}

HeapDir& HeapDir::operator=(HeapDir&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
    created_ = std::exchange(other.created_, false);
  }
  return *this;
}

HeapDir::~HeapDir() { close(); }

void HeapDir::close() noexcept {
  if (fd_ < 0) return;
  bool remove = created_;
  {
    HeldDirs& held = HeldDirs::get();
    std::lock_guard lock(held.mu);
    auto it = std::find_if(held.entries.begin(), held.entries.end(), [&](const auto& e) { return e.fd == fd_; });
    if (it != held.entries.end()) {
      remove = remove && it->created;
      held.entries.erase(it);
    }
    // Removed while still locked, so no other heap is using it at that
    // moment; a directory that still holds anything stays.
    if (remove) ::rmdir(path_.c_str());
    ::close(fd_);
  }
  fd_ = -1;
}

std::string HeapDir::chunk_name(std::uint64_t index) { return fmt::format("chunk_{}.bin", index); }

bool HeapDir::is_chunk_name(std::string_view name) noexcept {
  constexpr std::string_view kPrefix = "chunk_";
  constexpr std::string_view kSuffix = ".bin";
  if (name.size() <= kPrefix.size() + kSuffix.size() || !name.starts_with(kPrefix) || !name.ends_with(kSuffix)) {
    return false;
  }
  const std::string_view digits = name.substr(kPrefix.size(), name.size() - kPrefix.size() - kSuffix.size());
  if (digits.size() > 1 && digits.front() == '0') return false;
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  return ec == std::errc() && end == digits.data() + digits.size();
}

Result<int, IoError> HeapDir::create_chunk(std::uint64_t index) const {
  const std::string name = chunk_name(index);
  const int fd = ::openat(fd_, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    return make_unexpected(IoError::os(errno, fmt::format("creating chunk file {}", (path_ / name).string())));
  }
  return fd;
}

void HeapDir::remove_chunk(std::uint64_t index) const noexcept {
  if (fd_ < 0) return;
  const std::string name = chunk_name(index);
  ::unlinkat(fd_, name.c_str(), 0);
}

}  // namespace nolu::core
