// The heaps filling a real disk: small ext4 images on a loop device and
// size-limited tmpfs. Every run goes on until the disk refuses, in a forked
// child, so that a fault (SIGBUS from a page written without its blocks)
// fails the test instead of killing the runner. A run must end with ENOSPC
// and leave what it stored intact, the disk as it found it at the refused
// call, and every page writable again after the data went to disk.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <string.h>
#include <linux/magic.h>
#include <sys/statfs.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "byte_fill.hpp"
#include "ephemeral_heap/ephemeral_heap.hpp"
#include "mmap_heap/mmap_heap.hpp"
#include "small_fs.hpp"

namespace nolu::core {
namespace {

using nolu::testing::SmallFs;

constexpr std::uint64_t kFullKiB = 1024;
constexpr std::uint64_t kFullMiB = 1024 * kFullKiB;

// Free blocks as the filesystem counts them now (no sync: ext4 and tmpfs
// count a reservation at once).
std::uint64_t free_now(const std::filesystem::path& at) {
  struct statvfs st {};
  if (::statvfs(at.c_str(), &st) != 0) return 0;
  return static_cast<std::uint64_t>(st.f_bfree) * st.f_frsize;
}

// What a refused call may leave used: tmpfs counts exactly, so nothing.
// ext4 counts blocks freed only once its journal commits (hence a sync
// before measuring), sets blocks aside for a file ahead of its needs, and
// grows a file's extent tree as it writes back what the heap holds.
std::uint64_t give_back_slack(const std::filesystem::path& at) {
  struct statfs st {};
  if (::statfs(at.c_str(), &st) == 0 && st.f_type == TMPFS_MAGIC) return 0;
  return kFullMiB;
}

// Runs `body` in a forked child; "" when it returned 0, else how it ended
// (its own report is on stderr).
template <class Body>
std::string in_child(Body body) {
  std::fflush(nullptr);
  const pid_t child = ::fork();
  if (child < 0) return "fork failed";
  if (child == 0) ::_exit(body());
  int status = 0;
  if (::waitpid(child, &status, 0) != child) return "waitpid failed";
  if (WIFSIGNALED(status)) return std::string("killed by ") + ::strsignal(WTERMSIG(status));
  if (WEXITSTATUS(status) != 0) return "exited with " + std::to_string(WEXITSTATUS(status));
  return "";
}

int report(const char* what, const std::string& detail) {
  std::fprintf(stderr, "%s: %s\n", what, detail.c_str());
  return 1;
}

struct HeapFill {
  std::uint64_t chunk;
  std::uint64_t piece;
};

// New vectors of `piece` bytes and appends of as much to older ones, each
// vector one byte value throughout, until the heap refuses.
int fill_heap(const std::filesystem::path& disk, const HeapFill& fill) {
  auto heap = MmapHeap::create(disk / "heap", fill.chunk);
  if (!heap) return report("create", heap.error().to_string());
  std::vector<HeapVec> vecs;
  std::vector<unsigned char> bytes;
  std::vector<std::uint8_t> piece(fill.piece);
  for (std::size_t i = 0;; ++i) {
    const std::uint64_t before = free_now(disk);
    Result<void, IoError> refused;
    if (i % 2 == 0) {
      const auto b = static_cast<unsigned char>(1 + vecs.size() % 250);
      std::memset(piece.data(), b, piece.size());
      auto vec = heap->make_vec(piece);
      if (vec) {
        vecs.push_back(std::move(*vec));
        bytes.push_back(b);
        continue;
      }
      refused = make_unexpected(std::move(vec).error());
    } else {
      HeapVec& vec = vecs[i / 4];
      std::memset(piece.data(), bytes[i / 4], piece.size());
      refused = heap->ensure_capacity(vec, vec.size() + piece.size());
      if (refused) {
        if (!vec.write_at(vec.size(), piece)) return report("append", "short of capacity");
        continue;
      }
    }
    if (refused.error().code() != std::errc::no_space_on_device) return report("refused", refused.error().to_string());
    // ext4 counts blocks freed as free once its journal has committed; and
    // writing back what the heap holds may grow the file's extent tree.
    ::sync();
    if (free_now(disk) + give_back_slack(disk) < before) {
      return report("disk not given back", std::to_string(before - free_now(disk)) + " bytes kept");
    }
    break;
  }
  if (vecs.size() < 2) return report("refused", "before anything was stored");
  // Everything goes to disk, then every page is written again (with the
  // byte it holds): a page without its blocks would fault now.
  ::sync();
  for (std::size_t v = 0; v < vecs.size(); ++v) {
    const std::uint8_t b[1] = {bytes[v]};
    for (std::uint64_t at = 0; at < vecs[v].size(); at += 4096) {
      if (!vecs[v].write_at(at, b)) return report("rewrite", "short of capacity");
    }
    if (auto at = nolu::testing::first_byte_other_than(vecs[v].bytes().data(), vecs[v].size(), bytes[v])) {
      return report("contents", "vector " + std::to_string(v) + " changed at " + std::to_string(*at));
    }
  }
  if (auto broken = heap->check()) return report("allocator", *broken);
  return 0;
}

// A local-only file replaced by contents half as long again each time (as a
// program rewriting it through the filesystem does) and another appended
// to in `step` pieces, until the heap refuses; the files keep their last
// contents.
int fill_ephemeral(const std::filesystem::path& disk, std::uint64_t step) {
  auto heap = EphemeralHeap::create(disk / "ephemeral" / "heap_chunks", 2048 * kFullMiB);
  if (!heap) return report("create", heap.error().to_string());
  auto replaced = heap->create_file({}, 0644);
  auto appended = heap->create_file({}, 0644);
  if (!replaced || !appended) return report("create_file", "refused");
  std::uint64_t replaced_size = 0;
  const std::vector<std::uint8_t> tail(step, 'a');
  std::vector<std::uint8_t> contents;
  contents.reserve(static_cast<std::size_t>(free_now(disk)));
  for (std::uint64_t size = step;; size += size / 2) {
    contents.resize(size, 'r');
    std::uint64_t before = free_now(disk);
    auto done = heap->replace_file(*replaced, contents);
    if (done) {
      replaced_size = size;
      for (std::uint64_t appends = 0; appends < 4 && done; ++appends) {
        before = free_now(disk);
        auto wrote = heap->write_file(*appended, EphemeralHeap::meta(*appended).size, tail);
        if (!wrote) done = make_unexpected(std::move(wrote).error());
      }
      if (done) continue;
    }
    const IoError* io = done.error().io_error();
    if (io == nullptr || io->code() != std::errc::no_space_on_device) return report("refused", done.error().to_string());
    ::sync();
    if (free_now(disk) + give_back_slack(disk) < before) {
      return report("disk not given back", std::to_string(before - free_now(disk)) + " bytes kept");
    }
    break;
  }
  ::sync();
  for (const auto& [node, fill] : {std::pair{*replaced, 'r'}, std::pair{*appended, 'a'}}) {
    auto bytes = heap->read_file(node);
    if (!bytes || bytes->empty()) return report("contents", "a file lost its contents");
    if (auto at = nolu::testing::first_byte_other_than(bytes->data(), bytes->size(), static_cast<unsigned char>(fill))) {
      return report("contents", std::string(1, fill) + " changed at " + std::to_string(*at));
    }
    if (!heap->replace_file(node, bytes->span())) return report("rewrite", "refused at the same size");
  }
  if (EphemeralHeap::meta(*replaced).size != replaced_size) return report("contents", "the replaced file changed size");
  return 0;
}

struct DiskCase {
  SmallFs::Kind kind;
  std::uint64_t bytes;
  std::vector<HeapFill> heap_fills;
  std::uint64_t ephemeral_step;  // 0: none
};

const char* kind_name(SmallFs::Kind kind) { return kind == SmallFs::Kind::Ext4 ? "ext4" : "tmpfs"; }

// Each fill on the same disk, one after the other: each child drops its
// heap, so the disk is whole again for the next.
void fill_disk(const DiskCase& c) {
  const std::string disk_name = std::string(kind_name(c.kind)) + " of " + std::to_string(c.bytes / kFullMiB) + " MiB";
  auto mounted = SmallFs::mount(c.kind, c.bytes);
  if (auto* why = std::get_if<std::string>(&mounted)) {
    std::printf("skipping %s: %s\n", disk_name.c_str(), why->c_str());
    return;
  }
  const SmallFs& disk = *std::get<std::unique_ptr<SmallFs>>(mounted);
  const std::uint64_t free_before = disk.free_bytes();
  for (const HeapFill& fill : c.heap_fills) {
    EXPECT_EQ(in_child([&] { return fill_heap(disk.path(), fill); }), "")
        << "heap of " << fill.chunk / kFullMiB << " MiB chunks filling " << disk_name;
    EXPECT_GE(disk.free_bytes() + kFullMiB, free_before) << "left behind on " << disk_name;
  }
  if (c.ephemeral_step != 0) {
    EXPECT_EQ(in_child([&] { return fill_ephemeral(disk.path(), c.ephemeral_step); }), "")
        << "ephemeral heap filling " << disk_name;
  }
}

// A disk without room for even the heap's directory: the heap still
// starts, refuses what it cannot store, and serves once space returns,
// in the directory it was given.
TEST(HeapsOnAFullExt4Disk, AHeapStartsWithoutRoomForItsDirectoryAndServesOnceSpaceReturns) {
  auto mounted = SmallFs::mount(SmallFs::Kind::Ext4, 16 * kFullMiB);
  if (auto* why = std::get_if<std::string>(&mounted)) GTEST_SKIP() << *why;
  SmallFs& disk = *std::get<std::unique_ptr<SmallFs>>(mounted);
  disk.fill();
  ASSERT_NE(::mkdir((disk / "probe").c_str(), 0700), 0);
  ASSERT_EQ(errno, ENOSPC);

  auto heap = MmapHeap::create(disk / "cache" / "wal", 4 * kFullMiB);
  ASSERT_TRUE(heap) << heap.error().to_string();
  EXPECT_EQ(heap->dir(), disk / "cache" / "wal");
  auto refused = heap->make_vec(std::vector<std::uint8_t>(100, 'x'));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), std::errc::no_space_on_device) << refused.error().to_string();

  disk.unfill();
  auto stored = heap->make_vec(std::vector<std::uint8_t>(100, 'x'));
  ASSERT_TRUE(stored) << stored.error().to_string();
  EXPECT_TRUE(std::filesystem::exists(disk / "cache" / "wal" / "chunk_0.bin"));
  EXPECT_EQ(heap->dir(), disk / "cache" / "wal");
}

// Small ext4 filesystems have 1 KiB blocks, where writing into reserved
// (unwritten) blocks through a mapping still needs blocks of its own.
// The write-back buffer's default chunk (64 MiB), one that does not
// divide the disk, and a small one.
TEST(HeapsOnAFullExt4Disk, FillingEndsWithENOSPCAndKeepsWhatWasStored) {
  fill_disk({SmallFs::Kind::Ext4, 128 * kFullMiB, {{48 * kFullMiB, 128 * kFullKiB}}, 0});
  fill_disk({SmallFs::Kind::Ext4,
             64 * kFullMiB,
             {{64 * kFullMiB, 1000 * kFullKiB}, {1 * kFullMiB, 128 * kFullKiB}},
             1000 * kFullKiB});
}

TEST(HeapsOnAFullTmpfs, FillingEndsWithENOSPCAndKeepsWhatWasStored) {
  fill_disk({SmallFs::Kind::Tmpfs, 64 * kFullMiB, {{64 * kFullMiB, 1000 * kFullKiB}}, 1000 * kFullKiB});
}

}  // namespace
}  // namespace nolu::core
