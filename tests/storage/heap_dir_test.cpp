#include "mmap_heap/heap_dir.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "config/config.hpp"
#include "mmap_heap/mmap_heap.hpp"
#include "nolu/platform/log.hpp"
#include "storage_test_util.hpp"
#include "write_wal/wal_heap.hpp"

namespace nolu::core {
namespace {

namespace fs = std::filesystem;
using testing::mode_of;
using testing::ScratchDir;
using testing::write_file;

// Points the system temporary directory at a scratch directory.
class TempDirOverride {
 public:
  explicit TempDirOverride(const fs::path& dir) {
    if (const char* old = std::getenv("TMPDIR")) old_ = old;
    ::setenv("TMPDIR", dir.c_str(), 1);
  }
  ~TempDirOverride() {
    if (old_.empty()) {
      ::unsetenv("TMPDIR");
    } else {
      ::setenv("TMPDIR", old_.c_str(), 1);
    }
  }

 private:
  std::string old_;
};

TEST(HeapDir, ChunkNames) {
  struct Case {
    const char* name;
    bool chunk;
  };
  for (const Case& c : {Case{"chunk_0.bin", true}, Case{"chunk_12.bin", true}, Case{"chunk_01.bin", false},
                        Case{"chunk_.bin", false}, Case{"chunk_1.bin.tmp", false}, Case{"chunk_-1.bin", false},
                        Case{"chunk_+1.bin", false}, Case{"chunk_1.BIN", false}, Case{"xchunk_1.bin", false},
                        Case{"chunk_18446744073709551616.bin", false}, Case{"heap.lock", false}}) {
    EXPECT_EQ(HeapDir::is_chunk_name(c.name), c.chunk) << c.name;
  }
  EXPECT_EQ(HeapDir::chunk_name(7), "chunk_7.bin");
}

TEST(HeapDir, CreatesOwnerOnlyDirectoriesAndRemovesWhatItCreated) {
  ScratchDir scratch;
  const fs::path dir = scratch / "cache/deeper/wal";
  {
    auto held = HeapDir::acquire(dir);
    ASSERT_TRUE(held) << held.error().to_string();
    EXPECT_TRUE(held->created());
    EXPECT_EQ(mode_of(scratch / "cache"), 0700u);
    EXPECT_EQ(mode_of(dir), 0700u);
    auto fd = held->create_chunk(0);
    ASSERT_TRUE(fd);
    ::close(*fd);
    EXPECT_EQ(mode_of(dir / "chunk_0.bin"), 0600u);
    // Chunk files are never reused: a second creation of one index fails.
    EXPECT_FALSE(held->create_chunk(0));
    held->remove_chunk(0);
  }
  EXPECT_FALSE(fs::exists(dir));
  EXPECT_TRUE(fs::exists(scratch / "cache/deeper"));
}

TEST(HeapDir, WipesOnlyItsOwnChunkFilesFromAnExistingDirectory) {
  ScratchDir scratch;
  const fs::path dir = scratch / "wal";
  fs::create_directories(dir / "sub");
  for (const char* name : {"chunk_0.bin", "chunk_9.bin", "chunk_01.bin", "notes.txt", "sub/chunk_1.bin"}) {
    write_file(dir / name, "old");
  }
  {
    auto held = HeapDir::acquire(dir);
    ASSERT_TRUE(held) << held.error().to_string();
    EXPECT_FALSE(held->created());
    EXPECT_FALSE(fs::exists(dir / "chunk_0.bin"));
    EXPECT_FALSE(fs::exists(dir / "chunk_9.bin"));
    EXPECT_TRUE(fs::exists(dir / "chunk_01.bin"));
    EXPECT_TRUE(fs::exists(dir / "notes.txt"));
    EXPECT_TRUE(fs::exists(dir / "sub/chunk_1.bin"));
  }
  // Not ours to remove.
  EXPECT_TRUE(fs::exists(dir / "notes.txt"));
}

TEST(HeapDir, RefusesASymbolicLinkAndLeavesItsTargetAlone) {
  ScratchDir scratch;
  fs::create_directory(scratch / "elsewhere");
  write_file(scratch / "elsewhere/chunk_0.bin", "precious");
  fs::create_directory_symlink(scratch / "elsewhere", scratch / "wal");

  auto held = HeapDir::acquire(scratch / "wal");
  ASSERT_FALSE(held);
  EXPECT_TRUE(held.error().code() == std::errc::too_many_symbolic_link_levels ||
              held.error().code() == std::errc::not_a_directory)
      << held.error().to_string();
  EXPECT_TRUE(fs::exists(scratch / "elsewhere/chunk_0.bin"));

  write_file(scratch / "plain", "x");
  EXPECT_FALSE(HeapDir::acquire(scratch / "plain"));
}

// A name of ours inside the cache directory: what stands there goes (a
// link itself, never its target) and the directory takes its place.
TEST(HeapDir, ReplacesWhatStandsAtADirectoryOfOursWithoutFollowingLinks) {
  ScratchDir scratch;
  fs::create_directory(scratch / "elsewhere");
  write_file(scratch / "elsewhere/chunk_0.bin", "precious");
  fs::create_directory_symlink(scratch / "elsewhere", scratch / "linked");
  write_file(scratch / "plain", "x");
  for (const char* name : {"linked", "plain"}) {
    SCOPED_TRACE(name);
    auto held = HeapDir::acquire(scratch / name, HeapDir::Occupied::Replace);
    ASSERT_TRUE(held) << held.error().to_string();
    EXPECT_TRUE(fs::is_directory(fs::symlink_status(scratch / name)));
    EXPECT_EQ(mode_of(scratch / name), 0700u);
  }
  EXPECT_TRUE(fs::exists(scratch / "elsewhere/chunk_0.bin"));

  // One that still cannot be used (under a file) gives way to a private
  // directory, with a warning.
  write_file(scratch / "file", "x");
  TempDirOverride tmp(scratch.path());
  log::ScopedCapture capture;
  auto own = HeapDir::acquire_or_private(scratch / "file/below", "nolufs-test", HeapDir::Occupied::Replace);
  ASSERT_TRUE(own) << own.error().to_string();
  EXPECT_EQ(own->path().parent_path(), scratch.path());
  EXPECT_TRUE(capture->contains(log::Level::Warn, kMmapHeapLogTarget,
                                "heap directory cannot be used; using a private temporary directory"));
  // A directory the user named is refused as before.
  EXPECT_FALSE(HeapDir::acquire_or_private(scratch / "file/below", "nolufs-test"));
}

TEST(HeapDir, ASecondHolderInThisProcessOrAnotherIsRefusedAndTouchesNothing) {
  ScratchDir scratch;
  const fs::path dir = scratch / "wal";
  auto first = HeapDir::acquire(dir);
  ASSERT_TRUE(first);
  auto fd = first->create_chunk(0);
  ASSERT_TRUE(fd);
  ::close(*fd);

  auto second = HeapDir::acquire(dir);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().code(), std::errc::operation_would_block);

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto other = HeapDir::acquire(dir);
    ::_exit(!other && other.error().code() == std::errc::operation_would_block ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_TRUE(fs::exists(dir / "chunk_0.bin"));

  first->remove_chunk(0);
  first = make_unexpected(IoError::other("released"));
  EXPECT_TRUE(HeapDir::acquire(dir));
}

TEST(HeapDir, AHeldDirectoryFallsBackToAPrivateOneAndSaysSo) {
  ScratchDir scratch;
  TempDirOverride tmp(scratch.path());
  const fs::path dir = scratch / "cache/wal";
  auto first = HeapDir::acquire(dir);
  ASSERT_TRUE(first);

  log::ScopedCapture capture;
  fs::path private_path;
  {
    auto second = HeapDir::acquire_or_private(dir, "nolufs-wal");
    ASSERT_TRUE(second) << second.error().to_string();
    private_path = second->path();
    EXPECT_NE(private_path, dir);
    EXPECT_EQ(private_path.parent_path(), scratch.path());
    const std::string prefix = "nolufs-wal-" + std::to_string(::getpid()) + "-";
    EXPECT_EQ(private_path.filename().string().rfind(prefix, 0), 0u) << private_path;
    EXPECT_EQ(mode_of(private_path), 0700u);
    EXPECT_TRUE(capture->contains(log::Level::Warn, kMmapHeapLogTarget,
                                  "heap directory is in use by another filesystem; using a private temporary directory",
                                  {log::field("dir", dir.string()), log::field("private_dir", private_path.string())}));
  }
  EXPECT_FALSE(fs::exists(private_path));

  // Other failures are not papered over.
  write_file(scratch / "file", "x");
  EXPECT_FALSE(HeapDir::acquire_or_private(scratch / "file", "nolufs-wal"));
}

TEST(HeapDir, PrivateDirectoriesHaveUnpredictableDistinctNames) {
  ScratchDir scratch;
  TempDirOverride tmp(scratch.path());
  auto a = HeapDir::create_private("nolufs-ephemeral");
  auto b = HeapDir::create_private("nolufs-ephemeral");
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->path(), b->path());
  for (const HeapDir* d : {&*a, &*b}) {
    const std::string name = d->path().filename().string();
    // prefix-pid-counter-XXXXXX, the last part filled in by mkdtemp.
    EXPECT_EQ(name.rfind("nolufs-ephemeral-" + std::to_string(::getpid()) + "-", 0), 0u) << name;
    EXPECT_EQ(name.find("XXXXXX"), std::string::npos) << name;
    EXPECT_EQ(mode_of(d->path()), 0700u);
  }
}

// Heaps that are never dropped (their owner leaked at process exit): the
// sweep removes what dropping them would have, and nothing else.
TEST(HeapDir, TheExitSweepRemovesWhatHeldHeapsWouldHaveRemoved) {
  ScratchDir scratch;
  TempDirOverride tmp(scratch.path());
  auto outer = HeapDir::create_private("nolufs-ephemeral");
  ASSERT_TRUE(outer);
  auto inner = HeapDir::acquire(outer->path() / "heap_chunks");
  ASSERT_TRUE(inner && inner->created());
  fs::create_directories(scratch / "cache/wal");
  write_file(scratch / "cache/wal/notes.txt", "not ours");
  auto configured = HeapDir::acquire(scratch / "cache/wal");
  ASSERT_TRUE(configured && !configured->created());
  for (const HeapDir* held : {&*inner, &*configured}) {
    auto fd = held->create_chunk(3);
    ASSERT_TRUE(fd);
    ::close(*fd);
  }
  const fs::path outer_path = outer->path();
  const fs::path inner_path = inner->path();

  HeapDir::remove_held_at_exit();
  EXPECT_FALSE(fs::exists(outer_path));
  EXPECT_FALSE(fs::exists(scratch / "cache/wal/chunk_3.bin"));
  EXPECT_TRUE(fs::exists(scratch / "cache/wal/notes.txt"));

  // Dropped later after all, they leave alone a directory made since
  // under one of their names.
  fs::create_directories(inner_path);
  inner = make_unexpected(IoError::other("dropped"));
  outer = make_unexpected(IoError::other("dropped"));
  configured = make_unexpected(IoError::other("dropped"));
  EXPECT_TRUE(fs::exists(inner_path));
  EXPECT_TRUE(fs::exists(scratch / "cache/wal/notes.txt"));
}

// A process killed with its heaps open leaves their private directories
// behind. The sweep removes those of processes that no longer run, and
// nothing that another process may still use or that is not surely ours.
TEST(HeapDir, TheOrphanSweepRemovesOnlyTheDirectoriesOfProcessesThatNoLongerRun) {
  ScratchDir scratch;
  TempDirOverride tmp(scratch.path());
  // A child makes a write-back and an ephemeral heap directory, each with
  // a chunk file, and dies without dropping them.
  const pid_t dead = ::fork();
  ASSERT_GE(dead, 0);
  if (dead == 0) {
    auto wal = HeapDir::create_private("nolufs-wal");
    auto outer = HeapDir::create_private("nolufs-ephemeral");
    if (!wal || !outer) ::_exit(1);
    auto inner = HeapDir::acquire(outer->path() / "heap_chunks");
    if (!inner) ::_exit(1);
    for (const HeapDir* held : {&*wal, &*inner}) {
      auto fd = held->create_chunk(0);
      if (!fd) ::_exit(1);
      ::close(*fd);
    }
    ::_exit(0);  // as a SIGKILL would: nothing dropped
  }
  int status = 0;
  ASSERT_EQ(::waitpid(dead, &status, 0), dead);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  const auto listed = [&] {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(scratch.path())) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  };
  ASSERT_EQ(listed().size(), 2u);

  const std::vector<std::string> left_by_dead = listed();

  // What must stay: a live process's directory, one of ours, one whose lock
  // a live process holds under a dead pid's name, a link of that form, one
  // of another user, and names of another form.
  const std::string dead_pid = std::to_string(dead);
  auto own = HeapDir::create_private("nolufs-wal");
  ASSERT_TRUE(own);
  int gate[2];
  ASSERT_EQ(::pipe(gate), 0);
  const pid_t alive = ::fork();
  ASSERT_GE(alive, 0);
  if (alive == 0) {
    ::close(gate[1]);
    auto held = HeapDir::create_private("nolufs-ephemeral");
    char byte = 0;
    static_cast<void>(::read(gate[0], &byte, 1));  // until the test ends
    ::_exit(held ? 0 : 1);
  }
  ::close(gate[0]);
  const fs::path locked = scratch / ("nolufs-wal-" + dead_pid + "-7-Locked");
  fs::create_directory(locked);
  const int lock_fd = ::open(locked.c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(lock_fd, 0);
  ASSERT_EQ(::flock(lock_fd, LOCK_EX | LOCK_NB), 0);
  fs::create_directories(scratch / "elsewhere");
  write_file(scratch / "elsewhere/chunk_0.bin", "not ours");
  fs::create_directory_symlink(scratch / "elsewhere", scratch / ("nolufs-wal-" + dead_pid + "-8-Linked"));
  const fs::path foreign = scratch / ("nolufs-wal-" + dead_pid + "-9-Others");
  fs::create_directory(foreign);
  const bool can_chown = ::geteuid() == 0 && ::chown(foreign.c_str(), 65534, 65534) == 0;
  const fs::path mixed = scratch / ("nolufs-ephemeral-" + dead_pid + "-5-Mixed1");
  fs::create_directory(mixed);
  write_file(mixed / "chunk_2.bin", "chunk");
  write_file(mixed / "notes.txt", "not ours");
  for (const std::string& name : {"nolufs-wal-" + dead_pid + "-3", "nolufs-walx-" + dead_pid + "-3-abcdef",
                                 "nolufs-wal-" + dead_pid + "-3-abcdefg", "other-" + dead_pid + "-3-abcdef"}) {
    fs::create_directory(scratch / name);
  }
  // The live child has made its directory once it appears.
  for (int i = 0; i < 1000; ++i) {
    bool seen = false;
    for (const auto& entry : fs::directory_iterator(scratch.path())) {
      seen = seen || entry.path().filename().string().rfind("nolufs-ephemeral-" + std::to_string(alive) + "-", 0) == 0;
    }
    if (seen) break;
    ::usleep(1000);
  }
  std::vector<std::string> expected;
  for (const std::string& name : listed()) {
    if (std::find(left_by_dead.begin(), left_by_dead.end(), name) == left_by_dead.end()) expected.push_back(name);
  }

  log::ScopedCapture capture;
  EXPECT_EQ(HeapDir::remove_orphaned_private_dirs({"nolufs-wal", "nolufs-ephemeral"}), 2u);
  EXPECT_EQ(listed(), expected);
  EXPECT_TRUE(capture->contains(log::Level::Info, kMmapHeapLogTarget,
                                "removed temporary heap directories left by processes that no longer run",
                                {log::field("dir", scratch.path().string()), log::field("count", std::uint64_t{2})}));
  EXPECT_TRUE(fs::exists(scratch / "elsewhere/chunk_0.bin"));
  if (can_chown) {
    EXPECT_TRUE(fs::exists(foreign));
  }
  // Not surely ours, the unknown file stays, and so does its directory.
  EXPECT_FALSE(fs::exists(mixed / "chunk_2.bin"));
  EXPECT_TRUE(fs::exists(mixed / "notes.txt"));

  ::close(lock_fd);
  ::close(gate[1]);
  ASSERT_EQ(::waitpid(alive, &status, 0), alive);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// A process killed between making its private directory and naming it
// leaves it under its making name ("." first), empty. A sweep removes such
// a directory once it has been left alone long enough; one whose maker
// may still be at work, or that holds anything, stays.
TEST(HeapDir, TheSweepRemovesOnlyLongAbandonedDirectoriesUnderTheirMakingName) {
  ScratchDir scratch;
  TempDirOverride tmp(scratch.path());
  const std::string pid = std::to_string(::getpid());
  struct Case {
    std::string name;
    bool old;
    bool locked;
    bool holds_a_file;
    bool removed;
  };
  const std::vector<Case> cases = {
      {".nolufs-wal-" + pid + "-1-Aaaaaa", true, false, false, true},
      {".nolufs-ephemeral-" + pid + "-2-Bbbbbb", true, false, false, true},
      {".nolufs-wal-" + pid + "-3-Cccccc", false, false, false, false},
      {".nolufs-wal-" + pid + "-4-Dddddd", true, true, false, false},
      {".nolufs-wal-" + pid + "-5-Eeeeee", true, false, true, false},
      {".nolufs-other-" + pid + "-6-Ffffff", true, false, false, false},
      {".nolufs-wal-" + pid + "-7", true, false, false, false},
  };
  std::vector<int> locks;
  for (const Case& c : cases) {
    const fs::path dir = scratch / c.name;
    fs::create_directory(dir);
    if (c.holds_a_file) write_file(dir / "left", "x");
    if (c.old) fs::last_write_time(dir, fs::file_time_type::clock::now() - std::chrono::hours(1));
    if (c.locked) {
      locks.push_back(::open(dir.c_str(), O_RDONLY | O_DIRECTORY));
      ASSERT_EQ(::flock(locks.back(), LOCK_EX | LOCK_NB), 0);
    }
  }
  EXPECT_EQ(HeapDir::remove_orphaned_private_dirs({"nolufs-wal", "nolufs-ephemeral"}), 2u);
  for (const Case& c : cases) EXPECT_EQ(fs::exists(scratch / c.name), !c.removed) << c.name;
  for (const int fd : locks) ::close(fd);
}

// Whether the read end of a pipe says its writers are gone.
bool pipe_closed(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) > 0;
}

// What a sweep of another pid namespace sharing our temporary directory
// does, where every pid of ours is one that does not run: it removes every
// private directory of ours whose lock it can take. For a machine where no
// pid namespace can be made.
std::uint64_t sweep_as_if_every_pid_were_dead(const fs::path& temp) {
  std::uint64_t taken = 0;
  for (const auto& entry : fs::directory_iterator(temp)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind("nolufs-wal-", 0) != 0 && name.rfind("nolufs-ephemeral-", 0) != 0) continue;
    const int fd = ::open(entry.path().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) continue;
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) taken += ::rmdir(entry.path().c_str()) == 0 ? 1 : 0;
    ::close(fd);
  }
  return taken;
}

// Containers that share one temporary directory under one user: a sweep
// in another pid namespace finds every pid of ours not running, so only
// the lock keeps a live directory. Child processes make, use and drop
// private directories over and over while such a sweep runs without pause:
// none of them may go, and no creation may fail.
TEST(HeapDir, ASweepFromAnotherPidNamespaceNeverTakesALiveDirectory) {
  ScratchDir scratch;
  TempDirOverride tmp(scratch.path());
  int stop[2];
  int report[2];
  ASSERT_EQ(::pipe(stop), 0);
  ASSERT_EQ(::pipe(report), 0);

  const pid_t sweeper = ::fork();
  ASSERT_GE(sweeper, 0);
  if (sweeper == 0) {
    ::close(stop[1]);
    ::close(report[0]);
    // In a new pid namespace the sweep runs as its first process; without
    // the privilege for one, as such a sweep would behave.
    const bool isolated = ::unshare(CLONE_NEWPID) == 0;
    const pid_t sweeping = isolated ? ::fork() : 0;
    if (sweeping < 0) ::_exit(2);
    if (sweeping == 0) {
      std::uint64_t taken = 0;
      for (int round = 0; round < 2'000'000 && !pipe_closed(stop[0]); ++round) {
        taken += isolated ? HeapDir::remove_orphaned_private_dirs({"nolufs-wal", "nolufs-ephemeral"})
                          : sweep_as_if_every_pid_were_dead(scratch.path());
      }
      const std::uint8_t how = isolated ? 1 : 0;
      const bool told = ::write(report[1], &how, 1) == 1 && ::write(report[1], &taken, sizeof taken) == sizeof taken;
      ::_exit(told ? 0 : 3);
    }
    int status = 0;
    ::waitpid(sweeping, &status, 0);
    ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 4);
  }
  ::close(report[1]);

  constexpr int kMakers = 4;
  constexpr int kRounds = 400;
  std::vector<pid_t> makers;
  for (int i = 0; i < kMakers; ++i) {
    const pid_t maker = ::fork();
    ASSERT_GE(maker, 0);
    if (maker == 0) {
      ::close(stop[0]);
      ::close(stop[1]);
      ::close(report[0]);
      int failed = 0;
      for (int round = 0; round < kRounds; ++round) {
        auto dir = HeapDir::create_private(round % 2 == 0 ? "nolufs-wal" : "nolufs-ephemeral");
        if (!dir) {
          ++failed;
          continue;
        }
        // A heap then lives in it: its chunk files must land there.
        auto chunk = dir->create_chunk(0);
        if (!chunk) {
          ++failed;
          continue;
        }
        ::close(*chunk);
        dir->remove_chunk(0);
      }
      ::_exit(std::min(failed, 100));
    }
    makers.push_back(maker);
  }
  for (const pid_t maker : makers) {
    int status = 0;
    ASSERT_EQ(::waitpid(maker, &status, 0), maker);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "creations or heaps that lost their directory: " << (WIFEXITED(status) ? WEXITSTATUS(status) : -1);
  }
  ::close(stop[1]);
  ::close(stop[0]);
  std::uint8_t isolated = 0;
  std::uint64_t taken = 0;
  ASSERT_EQ(::read(report[0], &isolated, 1), 1);
  ASSERT_EQ(::read(report[0], &taken, sizeof taken), static_cast<ssize_t>(sizeof taken));
  ::close(report[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(sweeper, &status, 0), sweeper);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(taken, 0u) << (isolated ? "swept from another pid namespace" : "swept as if every pid were dead");
  // Every directory went with its maker.
  EXPECT_TRUE(fs::is_empty(scratch.path()));
}

TEST(WalHeap, IsPrivateUnlessACacheDirectoryIsFree) {
  ScratchDir scratch;
  TempDirOverride tmp(scratch.path());
  WalConfig config = WalConfig::defaults();
  config.chunk_size = 64 * 1024;
  const std::string private_prefix = "nolufs-wal-" + std::to_string(::getpid()) + "-";

  // Without a disk cache: never the predictable default name.
  auto own = open_wal_heap(config, DiskCacheConfig::disabled());
  ASSERT_TRUE(own) << own.error().to_string();
  EXPECT_EQ(own->dir().parent_path(), scratch.path());
  EXPECT_EQ(own->dir().filename().string().rfind(private_prefix, 0), 0u) << own->dir();
  EXPECT_FALSE(fs::exists(WalConfig::default_dir()));

  // With one: its "wal" directory; a second filesystem on the same cache
  // gets a private directory and leaves the first one's chunks alone.
  const DiskCacheConfig cache = DiskCacheConfig::automatic(scratch / "cache");
  auto first = open_wal_heap(config, cache);
  ASSERT_TRUE(first) << first.error().to_string();
  EXPECT_EQ(first->dir(), scratch / "cache/wal");
  auto held = first->make_vec(std::vector<std::uint8_t>{1, 2, 3});
  ASSERT_TRUE(held);
  auto second = open_wal_heap(config, cache);
  ASSERT_TRUE(second) << second.error().to_string();
  EXPECT_EQ(second->dir().filename().string().rfind(private_prefix, 0), 0u) << second->dir();
  EXPECT_TRUE(fs::exists(scratch / "cache/wal/chunk_0.bin"));
}

}  // namespace
}  // namespace nolu::core
