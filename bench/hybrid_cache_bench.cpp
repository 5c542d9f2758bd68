// The hybrid cache's two hit paths, each against a reference measured in the
// same run:
//  * memory-tier hit of a cached 1 MiB value, followed by a 4 KiB copy out
//    of it (what a ranged blob read does), from 1 to 8 threads, against a
//    std::unordered_map under a std::mutex doing the same;
//  * disk-tier hit of a 1 MiB and a 64 MiB value (RocksDB under /dev/shm, so
//    the comparison is of software, not devices), against reading the same
//    bytes from a file in /dev/shm.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "hybrid_cache/codecs.hpp"
#include "hybrid_cache/engine.hpp"
#include "hybrid_cache/hybrid_cache.hpp"
#include "hybrid_cache/rocksdb_tier.hpp"
#include "nolu/platform/runtime.hpp"

namespace nolu::hybrid_cache {
namespace {

constexpr std::size_t kMiB = 1024 * 1024;
constexpr std::size_t kRange = 4096;
constexpr int kKeysPerThread = 8;
constexpr int kMaxThreads = 8;

struct Traits : ByteVectorKeyCodec, BytesValueCodec {
  using Key = std::vector<std::uint8_t>;
  using Value = platform::SharedBytes;
};
using Key = std::vector<std::uint8_t>;

Key key_of(int i) {
  Key k(20, 0);
  for (int b = 0; b < 4; ++b) k[static_cast<std::size_t>(b)] = static_cast<std::uint8_t>(i >> (8 * b));
  return k;
}

std::vector<std::uint8_t> random_bytes(std::size_t n, std::uint32_t seed) {
  std::vector<std::uint8_t> out(n);
  std::mt19937_64 rng(seed);
  for (std::size_t i = 0; i + 8 <= n; i += 8) {
    const std::uint64_t v = rng();
    std::memcpy(out.data() + i, &v, 8);
  }
  return out;
}

// 64 keys of 1 MiB each, in the memory tier and in the reference map.
struct MemoryFixture {
  std::shared_ptr<Engine<Traits>> engine;
  std::mutex map_mu;
  std::unordered_map<Key, std::shared_ptr<const std::vector<std::uint8_t>>, Engine<Traits>::KeyHash> map;

  MemoryFixture() {
    EngineOptions o;
    o.name = "bench";
    o.memory_bytes = 1ull << 30;
    engine = Engine<Traits>::create(std::move(o));
    const auto value = random_bytes(kMiB, 1);
    for (int i = 0; i < kKeysPerThread * kMaxThreads; ++i) {
      engine->insert(key_of(i), platform::SharedBytes::adopt(value));
      map.emplace(key_of(i), std::make_shared<const std::vector<std::uint8_t>>(value));
    }
  }
  static MemoryFixture& get() {
    static MemoryFixture fixture;
    return fixture;
  }
};

// The keys a benchmark thread reads in turn. range(0) = 1: every thread
// reads its own keys; 0: all threads read one key.
std::vector<Key> thread_keys(const benchmark::State& state) {
  std::vector<Key> keys;
  for (int i = 0; i < kKeysPerThread; ++i) {
    keys.push_back(key_of(state.range(0) ? state.thread_index() * kKeysPerThread + i : 0));
  }
  return keys;
}

// Runs `hit(key)` (which returns a handle on a 1 MiB value) in the loop and
// copies 4 KiB out of the middle of the value.
template <class Hit>
void run_hits(benchmark::State& state, Hit hit) {
  const std::vector<Key> keys = thread_keys(state);
  std::uint8_t out[kRange];
  std::size_t i = 0;
  for (auto _ : state) {
    const auto& value = hit(keys[i++ % keys.size()]);
    std::memcpy(out, value->data() + 512 * 1024, kRange);
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_MemoryTierHit(benchmark::State& state) {
  auto& f = MemoryFixture::get();
  run_hits(state, [&](const Key& key) { return f.engine->get_memory(key); });
}
BENCHMARK(BM_MemoryTierHit)->Arg(1)->Arg(0)->ThreadRange(1, kMaxThreads)->UseRealTime();

void BM_MutexMapHit(benchmark::State& state) {
  auto& f = MemoryFixture::get();
  run_hits(state, [&](const Key& key) {
    std::lock_guard lock(f.map_mu);
    return f.map.find(key)->second;
  });
}
BENCHMARK(BM_MutexMapHit)->Arg(1)->Arg(0)->ThreadRange(1, kMaxThreads)->UseRealTime();

// The asynchronous get on a memory hit, awaited from a task: it completes
// without suspending.
void BM_AsyncGetMemoryHit(benchmark::State& state) {
  auto& f = MemoryFixture::get();
  HybridCache<Traits> cache(f.engine, platform::Notify());
  const Key key = key_of(0);
  std::uint8_t out[kRange];
  platform::block_on([&]() -> platform::Task<void> {
    for (auto _ : state) {
      auto value = co_await cache.get(key);
      std::memcpy(out, value->data(), kRange);
      benchmark::DoNotOptimize(out);
    }
  }());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AsyncGetMemoryHit)->UseRealTime();

// A value of range(0) bytes stored in a disk tier with an empty memory tier,
// and the same bytes in a plain file; both under /dev/shm.
struct DiskFixture {
  std::filesystem::path dir;
  std::shared_ptr<Engine<Traits>> engine;
  std::filesystem::path file;
  std::size_t size;

  explicit DiskFixture(std::size_t bytes) : size(bytes) {
    std::string pattern = "/dev/shm/nolu-cache-bench-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    dir = pattern;
    auto value = random_bytes(bytes, 2);
    engine = open_engine();
    engine->insert(key_of(0), platform::SharedBytes::adopt(value));
    // Closing flushes the memtable: reads then come from table files.
    engine.reset();
    engine = open_engine();
    file = dir / "plain";
    const int fd = ::open(file.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
    if (fd < 0 || ::write(fd, value.data(), value.size()) != static_cast<ssize_t>(value.size())) std::abort();
    ::close(fd);
  }
  ~DiskFixture() {
    engine.reset();
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }

  std::shared_ptr<Engine<Traits>> open_engine() const {
    auto tier = open_rocksdb_tier(RocksDbTierOptions{dir / "blobs", 1ull << 30, 16 * kMiB, false});
    if (!tier || !*tier) std::abort();
    EngineOptions o;
    o.name = "bench";
    o.memory_bytes = 0;
    o.disk = *tier;
    o.executor = [](std::function<void()> job) { job(); };
    return Engine<Traits>::create(std::move(o));
  }
};

// Closed in main, before RocksDB's own statics are destroyed.
std::unique_ptr<DiskFixture> small_fixture, large_fixture;

DiskFixture& disk_fixture(std::size_t bytes) {
  auto& slot = bytes <= kMiB ? small_fixture : large_fixture;
  if (!slot) slot = std::make_unique<DiskFixture>(bytes);
  return *slot;
}

void BM_DiskTierHit(benchmark::State& state) {
  auto& f = disk_fixture(static_cast<std::size_t>(state.range(0)));
  const Key key = key_of(0);
  for (auto _ : state) {
    auto value = f.engine->get_blocking(key);
    if (!value || value->size() != f.size) state.SkipWithError("disk tier missed");
    benchmark::DoNotOptimize(value);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_DiskTierHit)->Arg(1 << 20)->Arg(64 << 20)->Unit(benchmark::kMillisecond)->UseRealTime();

// Reading the same bytes from the tmpfs file into a fresh (uninitialised)
// buffer.
void BM_TmpfsFileRead(benchmark::State& state) {
  auto& f = disk_fixture(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    auto out = std::make_unique_for_overwrite<std::uint8_t[]>(f.size);
    const int fd = ::open(f.file.c_str(), O_RDONLY);
    std::size_t done = 0;
    while (done < f.size) {
      const ssize_t n = ::pread(fd, out.get() + done, f.size - done, static_cast<off_t>(done));
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    ::close(fd);
    if (done != f.size) state.SkipWithError("short read");
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_TmpfsFileRead)->Arg(1 << 20)->Arg(64 << 20)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace nolu::hybrid_cache

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  nolu::hybrid_cache::small_fixture.reset();
  nolu::hybrid_cache::large_fixture.reset();
  return 0;
}
