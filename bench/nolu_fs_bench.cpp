// Reads by path through the facade, each against a reference in the same
// run:
//   NoluVfs::read_bytes of a 4 KiB file   vs NoluData::resolve_path of the
//   whose blob is in memory (the direct      same path (one bare ResolvePath
//   route: one ResolvePath, no GetBlob)      over loopback), and pread of a
//                                            4 KiB tmpfs file
//   NoluVfs::read_bytes of a dirty 4 KiB  vs the same tmpfs pread
//   file (the inode route: no call)
// The first pair also reports the process's CPU time per read (cpu_us):
// our side of it, which the loopback's noise does not reach.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "bench_layer_config.hpp"
#include "bench_fake_service.hpp"
#include "bench_process_cpu.hpp"
#include "nolu/platform/runtime.hpp"
#include "nolu_data/nolu_data.hpp"
#include "nolu_fs/nolu_vfs.hpp"
#include "vfs_test_access.hpp"

namespace nolu::core {
namespace {

constexpr std::size_t kFsReadSize = 4096;

// One facade for the whole run over acme/site, holding warm.bin and
// dirty.bin (4 KiB each); warm.bin read once, so its blob is cached;
// dirty.bin rewritten locally and left unflushed.
struct ReadFacade {
  std::optional<NoluVfs> vfs;
  std::vector<std::uint8_t> dirty;

  ReadFacade() {
    auto& fake = bench::fake_service();
    const std::string text(kFsReadSize, 'w');
    auto seeded = fake.seed_repo("acme", "k1", "site", {{"warm.bin", text}, {"dirty.bin", text}});
    if (!seeded) fail(seeded.error().to_string());
    NoluConfig c = bench::acme_config(fake);
    c.wal.idle_threshold = std::chrono::hours(1);
    c.wal.max_dirty_age = std::chrono::hours(1);
    auto built = platform::block_on(NoluVfs::builder(std::move(c)).build());
    if (!built) fail(built.error().to_string());
    vfs.emplace(std::move(*built));
    if (!platform::block_on(vfs->read_bytes("/acme/site/warm.bin"))) fail("warm read");
    dirty.assign(kFsReadSize, 'd');
    auto found = platform::block_on(vfs->lookup_path("/acme/site/dirty.bin"));
    if (!found) fail(found.error().to_string());
    if (!platform::block_on(NoluVfsTestAccess::ll(*vfs).replace(found->addr, dirty))) fail("dirty write");
  }
  [[noreturn]] static void fail(const std::string& what) {
    std::fprintf(stderr, "setup: %s\n", what.c_str());
    std::abort();
  }
};

ReadFacade& read_facade() {
  static ReadFacade* facade = new ReadFacade();
  return *facade;
}

void BM_ReadWarmByPath(benchmark::State& state) {
  NoluVfs& vfs = *read_facade().vfs;
  const bench::ProcessCpuMeter cpu;
  for (auto _ : state) {
    auto bytes = platform::block_on(vfs.read_bytes("/acme/site/warm.bin"));
    if (!bytes || bytes->size() != kFsReadSize) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(bytes);
  }
  cpu.report(state);
}
BENCHMARK(BM_ReadWarmByPath)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_ResolvePathBare(benchmark::State& state) {
  NoluVfs& vfs = *read_facade().vfs;
  const bench::ProcessCpuMeter cpu;
  for (auto _ : state) {
    auto entry = platform::block_on(NoluVfsTestAccess::ll(vfs).data()->resolve_path("acme", "site", "warm.bin"));
    if (!entry || !*entry) state.SkipWithError("resolve failed");
    benchmark::DoNotOptimize(entry);
  }
  cpu.report(state);
}
BENCHMARK(BM_ResolvePathBare)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_ReadDirtyByPath(benchmark::State& state) {
  NoluVfs& vfs = *read_facade().vfs;
  for (auto _ : state) {
    auto bytes = platform::block_on(vfs.read_bytes("/acme/site/dirty.bin"));
    if (!bytes || *bytes != read_facade().dirty) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(bytes);
  }
}
BENCHMARK(BM_ReadDirtyByPath)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_ReadTmpfsReference(benchmark::State& state) {
  char path[] = "/dev/shm/nolu-fs-bench-XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) {
    state.SkipWithError("mkstemp failed");
    return;
  }
  unlink(path);
  const std::vector<std::uint8_t> data(kFsReadSize, 't');
  if (pwrite(fd, data.data(), data.size(), 0) != static_cast<ssize_t>(data.size())) state.SkipWithError("pwrite");
  for (auto _ : state) {
    std::vector<std::uint8_t> out(kFsReadSize);
    if (pread(fd, out.data(), out.size(), 0) != static_cast<ssize_t>(out.size())) state.SkipWithError("pread");
    benchmark::DoNotOptimize(out);
  }
  close(fd);
}
BENCHMARK(BM_ReadTmpfsReference)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace nolu::core
