// Local write storage: appending to a write-back buffer entry and to a heap
// vector on tmpfs (against a std::vector and a tmpfs file), sweeping clean
// and dirty buffers (against the bare scan and the bare backend calls), and
// the heap allocator (against malloc/free, and a small allocation's latency
// while a vector grows to 1 GiB against the same allocations on an idle
// heap), each with its reference in the same run.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <random>
#include <span>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "mmap_heap/heap_dir.hpp"
#include "mmap_heap/mmap_heap.hpp"
#include "nolu/platform/runtime.hpp"
#include "write_wal/write_wal.hpp"

namespace {

using namespace nolu;
using namespace nolu::core;
using platform::Task;

constexpr std::size_t kPiece = 128 * 1024;

struct Key {
  std::uint64_t ino = 0;
  std::uint64_t incarnation = 0;
  std::uint64_t repo = 0;
  friend auto operator<=>(const Key&, const Key&) = default;
};
struct KeyHash {
  std::size_t operator()(const Key& k) const noexcept { return std::hash<std::uint64_t>{}(k.ino); }
};
struct NoError {
  [[nodiscard]] std::string to_string() const { return "no error"; }
};

// Stores nothing, answers at once: what is measured is the buffer.
struct NullBackend {
  using Error = NoError;
  using Pin = int;
  Task<Result<WalLoaded<std::uint64_t>, NoError>> load(const Key&) const {
    co_return WalLoaded<std::uint64_t>{{}, 0};
  }
  Task<Result<std::uint64_t, NoError>> current_version(const Key&) const { co_return 0; }
  Pin pin(const Key&) const { return 1; }
  Task<Result<std::uint64_t, NoError>> flush(const Key&, std::span<const std::uint8_t> content) const {
    benchmark::DoNotOptimize(content.data());
    co_return content.size();
  }
};

using BenchWal = WriteWal<Key, std::uint64_t, NullBackend, KeyHash>;

std::shared_ptr<BenchWal> make_wal() {
  auto dir = HeapDir::create_private("nolu-bench-wal");
  auto heap = MmapHeap::create_in(std::move(*dir), WalConfig::defaults().chunk_size);
  if (!heap) std::abort();
  return BenchWal::create(std::move(*heap), WalConfig::defaults(), NullBackend{});
}

const std::vector<std::uint8_t>& piece() {
  static const std::vector<std::uint8_t> bytes(kPiece, 0x5a);
  return bytes;
}

// --- sequential appends of 128 KiB up to the argument's size

Task<void> append(BenchWal& wal, Key key, std::uint64_t bytes) {
  for (std::uint64_t at = 0; at < bytes; at += kPiece) {
    auto r = co_await wal.write(key, at, piece());
    if (!r) std::abort();
  }
}

// One buffer for the whole run: each iteration writes a new file and drops
// it, as a running filesystem does, so the heap's memory is reused (like
// malloc's for the vector below).
void BM_WalAppend(benchmark::State& state) {
  const auto total = static_cast<std::uint64_t>(state.range(0));
  auto wal = make_wal();
  std::uint64_t file = 0;
  for (auto _ : state) {
    const Key key{++file};
    platform::block_on(append(*wal, key, total));
    wal->forget_sync(key);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * total));
}

// A new buffer per iteration (not timed): every page is touched for the
// first time, as for the first files a filesystem writes.
void BM_WalAppendFreshHeap(benchmark::State& state) {
  const auto total = static_cast<std::uint64_t>(state.range(0));
  for (auto _ : state) {
    state.PauseTiming();
    auto wal = make_wal();
    state.ResumeTiming();
    platform::block_on(append(*wal, Key{1}, total));
    state.PauseTiming();
    wal.reset();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * total));
}

void BM_VectorAppend(benchmark::State& state) {
  const auto total = static_cast<std::uint64_t>(state.range(0));
  for (auto _ : state) {
    std::vector<std::uint8_t> v;
    for (std::uint64_t at = 0; at < total; at += kPiece) v.insert(v.end(), piece().begin(), piece().end());
    benchmark::DoNotOptimize(v.data());
    state.PauseTiming();
    v = {};
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * total));
}

void BM_TmpfsFileAppend(benchmark::State& state) {
  const auto total = static_cast<std::uint64_t>(state.range(0));
  std::string name = "/dev/shm/nolu-bench-XXXXXX";
  const int fd = ::mkstemp(name.data());
  if (fd < 0) {
    state.SkipWithError("no tmpfs at /dev/shm");
    return;
  }
  ::unlink(name.c_str());
  for (auto _ : state) {
    for (std::uint64_t at = 0; at < total; at += kPiece) {
      if (::pwrite(fd, piece().data(), kPiece, static_cast<off_t>(at)) != static_cast<ssize_t>(kPiece)) std::abort();
    }
    state.PauseTiming();
    if (::ftruncate(fd, 0) != 0) std::abort();
    state.ResumeTiming();
  }
  ::close(fd);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * total));
}

// A heap vector grown by the same appends, its chunks on the same tmpfs as
// the file above: one heap for the run, a new vector per iteration dropped
// after it.
void BM_HeapVecAppendTmpfs(benchmark::State& state) {
  const auto total = static_cast<std::uint64_t>(state.range(0));
  std::string dir = "/dev/shm/nolu-bench-XXXXXX";
  if (::mkdtemp(dir.data()) == nullptr) {
    state.SkipWithError("no tmpfs at /dev/shm");
    return;
  }
  {
    auto heap = MmapHeap::create(std::string(dir) + "/heap", WalConfig::defaults().chunk_size);
    if (!heap) std::abort();
    const auto write_file = [&] {
      auto vec = heap->make_vec({});
      if (!vec) std::abort();
      for (std::uint64_t at = 0; at < total; at += kPiece) {
        if (!heap->ensure_capacity(*vec, at + kPiece) || !vec->write_at(at, piece())) std::abort();
      }
      benchmark::DoNotOptimize(vec->bytes().data());
      return std::move(*vec);
    };
    // The first file finds the heap new (its pages mapped in for the
    // first time, as BM_WalAppendFreshHeap measures); the timed ones find
    // it as the files before them left it.
    write_file();
    for (auto _ : state) {
      HeapVec vec = write_file();
      state.PauseTiming();
      vec = HeapVec();
      state.ResumeTiming();
    }
  }
  ::rmdir(dir.c_str());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * total));
}

constexpr std::int64_t kMiB = 1024 * 1024;
BENCHMARK(BM_HeapVecAppendTmpfs)->Arg(1 * kMiB)->Arg(16 * kMiB)->Arg(100 * kMiB)->Arg(300 * kMiB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WalAppend)->Arg(1 * kMiB)->Arg(16 * kMiB)->Arg(100 * kMiB)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WalAppendFreshHeap)->Arg(1 * kMiB)->Arg(100 * kMiB)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_VectorAppend)->Arg(1 * kMiB)->Arg(16 * kMiB)->Arg(100 * kMiB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TmpfsFileAppend)->Arg(1 * kMiB)->Arg(16 * kMiB)->Arg(100 * kMiB)->Arg(300 * kMiB)->Unit(benchmark::kMillisecond);

// --- sweeps

// A buffer of `n` entries of 100 bytes each, all old enough to publish.
std::shared_ptr<BenchWal> filled(std::size_t n, bool dirty) {
  auto wal = make_wal();
  platform::block_on([](BenchWal& w, std::size_t count, bool make_dirty) -> Task<void> {
    static const std::vector<std::uint8_t> content(100, 1);
    for (std::size_t i = 0; i < count; ++i) {
      if (make_dirty) {
        if (!co_await w.write(Key{i}, 0, content)) std::abort();
      } else if (!w.install_prepared(Key{i}, WalPrepared<std::uint64_t>{WalLoaded<std::uint64_t>{content, 0}})) {
        std::abort();
      }
    }
  }(*wal, n, dirty));
  return wal;
}

WalConfig eager() {
  WalConfig config = WalConfig::defaults();
  config.idle_threshold = {};
  config.max_dirty_age = {};
  return config;
}

// One sweep of a buffer whose entries are all clean: the scan alone.
void BM_SweepClean(benchmark::State& state) {
  auto wal = filled(static_cast<std::size_t>(state.range(0)), false);
  BenchWal::Sweeper sweeper(wal, eager());
  platform::block_on([](benchmark::State& s, BenchWal::Sweeper& sw) -> Task<void> {
    for (auto _ : s) benchmark::DoNotOptimize(co_await sw.sweep());
  }(state, sweeper));
}

// The floor of such a scan: the same flags in a plain hash map.
void BM_ScanPlainMap(benchmark::State& state) {
  struct Flags {
    std::chrono::steady_clock::time_point last_write;
    bool dirty = false;
    bool flushing = false;
  };
  std::unordered_map<std::uint64_t, Flags> map;
  for (std::int64_t i = 0; i < state.range(0); ++i) map[static_cast<std::uint64_t>(i)] = {};
  for (auto _ : state) {
    std::vector<std::uint64_t> picked;
    const auto now = std::chrono::steady_clock::now();
    for (const auto& [k, f] : map) {
      if (f.dirty && !f.flushing && now - f.last_write >= std::chrono::milliseconds(500)) picked.push_back(k);
    }
    benchmark::DoNotOptimize(picked.data());
  }
}

// One sweep publishing every entry of a buffer whose entries were all
// written again since the last one (the rewrite is not timed).
void BM_SweepDirty(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  auto wal = filled(n, true);
  BenchWal::Sweeper sweeper(wal, eager());
  platform::block_on([](benchmark::State& s, BenchWal& w, BenchWal::Sweeper& sw, std::size_t count) -> Task<void> {
    static const std::vector<std::uint8_t> touch(1, 2);
    for (auto _ : s) {
      s.PauseTiming();
      for (std::size_t i = 0; i < count; ++i) {
        if (!co_await w.write(Key{i}, 0, touch)) std::abort();
      }
      s.ResumeTiming();
      benchmark::DoNotOptimize(co_await sw.sweep());
    }
  }(state, *wal, sweeper, n));
}

// The floor: the same number of backend calls with the same bytes.
void BM_BackendCallsOnly(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  NullBackend backend;
  platform::block_on([](benchmark::State& s, const NullBackend& b, std::size_t count) -> Task<void> {
    const std::vector<std::uint8_t> content(100, 1);
    for (auto _ : s) {
      for (std::size_t i = 0; i < count; ++i) benchmark::DoNotOptimize(co_await b.flush(Key{i}, content));
    }
  }(state, backend, n));
}

BENCHMARK(BM_SweepClean)->Arg(10'000)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ScanPlainMap)->Arg(10'000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SweepDirty)->Arg(1'000)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BackendCallsOnly)->Arg(1'000)->UseRealTime()->Unit(benchmark::kMicrosecond);

// --- allocator throughput: a ring of 64 live blocks of 16 B .. 4 KiB per thread

// One heap for every thread of a run; removed (with its files) at exit.
MmapHeap& shared_heap() {
  static MmapHeap heap = [] {
    auto dir = HeapDir::create_private("nolu-bench-heap");
    auto h = MmapHeap::create_in(std::move(*dir), 64 * kMiB);
    // A heap maps no chunk until something needs one; the ring measures
    // allocation within a chunk, so the chunk is added here.
    if (!h || !h->grow(64 * kMiB)) std::abort();
    return std::move(*h);
  }();
  return heap;
}

template <class Alloc, class Free>
void ring_of_blocks(benchmark::State& state, Alloc alloc, Free free) {
  std::mt19937 rng(static_cast<unsigned>(state.thread_index()) + 1);
  std::vector<std::size_t> sizes(1024);
  for (auto& s : sizes) s = 16 + rng() % 4080;
  std::vector<std::pair<void*, std::size_t>> ring(64, {nullptr, 0});
  std::size_t i = 0;
  for (auto _ : state) {
    auto& slot = ring[i % ring.size()];
    if (slot.first != nullptr) free(slot.first, slot.second);
    const std::size_t size = sizes[i % sizes.size()];
    slot = {alloc(size), size};
    // (Not DoNotOptimize(slot.first): its read-write form miscompiles under
    // g++ 12 and zeroes the pointer.)
    benchmark::ClobberMemory();
    ++i;
  }
  for (auto& slot : ring) {
    if (slot.first != nullptr) free(slot.first, slot.second);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_HeapAllocFree(benchmark::State& state) {
  const HeapAllocator alloc = shared_heap().allocator();
  ring_of_blocks(
      state,
      [&](std::size_t n) -> void* {
        auto p = alloc.allocate(n, 1);
        if (!p) std::abort();
        return *p;
      },
      [&](void* p, std::size_t n) { alloc.deallocate(static_cast<std::byte*>(p), n, 1); });
}

void BM_MallocFree(benchmark::State& state) {
  ring_of_blocks(
      state, [](std::size_t n) { return std::malloc(n); }, [](void* p, std::size_t) { std::free(p); });
}

BENCHMARK(BM_HeapAllocFree)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_MallocFree)->Threads(1)->Threads(8)->UseRealTime();

// --- a small allocation's latency while another thread grows a vector to 1 GiB

// One 100-byte allocation and free after another on a fresh heap, each
// timed, for as long as another thread grows a vector of the same heap to
// 1 GiB by doubling (disk reserved and pages mapped in as it goes); with
// `state.range(0)` 0 the same number of allocations with no growth, as the
// reference. Reports the 50th and 99th percentile and the worst latency.
void BM_SmallAllocWhileGrowing(benchmark::State& state) {
  const bool growing = state.range(0) != 0;
  for (auto _ : state) {
    auto dir = HeapDir::create_private("nolu-bench-grow");
    auto heap = MmapHeap::create_in(std::move(*dir), 64 * kMiB);
    if (!heap || !heap->grow(64 * kMiB)) std::abort();
    const HeapAllocator alloc = heap->allocator();
    std::atomic<bool> done{!growing};
    std::thread grower;
    if (growing) {
      grower = std::thread([&] {
        auto vec = heap->make_vec({});
        for (std::uint64_t cap = kMiB; cap <= 1024 * kMiB; cap *= 2) {
          if (!vec || !heap->ensure_capacity(*vec, cap)) std::abort();
        }
        done = true;
      });
    }
    std::vector<double> micros;
    micros.reserve(1 << 20);
    while (!done.load() || micros.size() < 200'000) {
      const auto started = std::chrono::steady_clock::now();
      auto p = alloc.allocate(100, 1);
      if (!p) std::abort();
      alloc.deallocate(*p, 100, 1);
      micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - started).count());
    }
    if (grower.joinable()) grower.join();
    std::sort(micros.begin(), micros.end());
    state.counters["p50_us"] = micros[micros.size() / 2];
    state.counters["p99_us"] = micros[micros.size() * 99 / 100];
    state.counters["max_us"] = micros.back();
    state.counters["samples"] = static_cast<double>(micros.size());
  }
}

BENCHMARK(BM_SmallAllocWhileGrowing)->Arg(0)->Arg(1)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
