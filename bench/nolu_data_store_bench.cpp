// The tree and blob store's hot paths, each against a reference in the same
// run:
//   - a memory-tier hit of NoluData::read_blob (4 KiB of a cached 1 MiB
//     blob), 1 to 8 threads, against pread(2) of 4 KiB from a file on
//     tmpfs into a fresh buffer and against the bare engine hit plus the
//     same copy;
//   - a hit of NoluData::list_tree on a 10,000-entry tree, against copying
//     the same std::vector<TreeEntry> (every caller gets its own copy);
//   - 100 concurrent misses of one tree against an in-process gRPC server,
//     against one miss by a single caller and against 100 concurrent hits;
//     the counter `list_tree_calls` is the number of ListTree calls per
//     round of 100.
// Reads are awaited in batches inside one task of the runtime, so the cost
// of leaving and entering the runtime is spread over the batch.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "fixed_answer_server.hpp"
#include "nolu/platform/join_set.hpp"
#include "nolu/platform/runtime.hpp"
#include "nolu/sdk/client.hpp"
#include "nolu/sdk/vcs_client.hpp"
#include "nolu/vcs/codec.hpp"
#include "nolu_data/nolu_data.hpp"
#include "nolu_data_bench_access.hpp"

namespace nolu::core {

namespace {

constexpr std::size_t kBlobSize = 1 << 20;
constexpr std::size_t kRange = 4096;
constexpr int kThreads = 8;
constexpr int kBatch = 2048;

vcs::BlobOid blob_id(int i) {
  vcs::BlobOid oid;
  oid.value[0] = 0xb1;
  oid.value[19] = static_cast<std::uint8_t>(i);
  return oid;
}
ObjectKey key_of(const vcs::BlobOid& oid) { return ObjectKey(oid.value.begin(), oid.value.end()); }

// A data layer (default caches) with one cached 1 MiB blob per thread, and
// the same bytes in a file on tmpfs.
struct CachedBlobs {
  std::shared_ptr<NoluData> data;
  std::string path;
  int fd = -1;

  CachedBlobs() {
    data = *platform::block_on(NoluData::create(NoluConfig{}));
    std::vector<std::uint8_t> bytes(kBlobSize);
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 131);
    for (int i = 0; i < kThreads; ++i) {
      data->cache_bundle().blob_cache().insert(key_of(blob_id(i)), platform::SharedBytes::copy_of(bytes));
    }
    char name[] = "/dev/shm/nolu-bench-XXXXXX";
    fd = mkstemp(name);
    if (fd < 0) std::abort();
    path = name;
    if (write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) std::abort();
  }
  ~CachedBlobs() {
    close(fd);
    unlink(path.c_str());
  }
  static CachedBlobs& get() {
    static CachedBlobs blobs;
    return blobs;
  }
};

// CPU time of the whole process (all threads, the runtime's included).
std::int64_t process_cpu_ns() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// Process CPU time per read, measured by thread 0 over the run of all
// threads: it stays flat as threads are added unless the threads contend,
// whatever else the machine runs (wall-clock scaling is bounded by the free
// cores of a shared machine).
class CpuPerRead {
 public:
  explicit CpuPerRead(const benchmark::State& state) : start_(process_cpu_ns()) { (void)state; }
  void report(benchmark::State& state) const {
    if (state.thread_index() != 0) return;
    const double reads = static_cast<double>(state.iterations()) * kBatch * state.threads();
    state.counters["cpu_ns_per_read"] = static_cast<double>(process_cpu_ns() - start_) / reads;
  }

 private:
  std::int64_t start_;
};

// Offsets stepping through the blob, 4 KiB aligned.
std::uint64_t offset_at(std::uint64_t i) { return (i * 7 % (kBlobSize / kRange)) * kRange; }

platform::Task<std::size_t> read_batch(NoluData& data, vcs::BlobOid blob, std::uint64_t first) {
  std::size_t bytes = 0;
  for (int i = 0; i < kBatch; ++i) {
    auto range = co_await data.read_blob("acme", "widgets", blob, offset_at(first + i), kRange);
    bytes += range ? range->size() : 0;
  }
  co_return bytes;
}

void BM_ReadBlobHit(benchmark::State& state) {
  CachedBlobs& blobs = CachedBlobs::get();
  const vcs::BlobOid blob = blob_id(state.thread_index());
  std::uint64_t first = 0;
  const CpuPerRead cpu(state);
  for (auto _ : state) {
    const std::size_t bytes = platform::block_on(read_batch(*blobs.data, blob, first));
    if (bytes != kBatch * kRange) state.SkipWithError("short read");
    first += kBatch;
  }
  cpu.report(state);
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_ReadBlobHit)->ThreadRange(1, kThreads)->UseRealTime();

// Reference: 4 KiB of a file on tmpfs into a fresh buffer.
void BM_TmpfsPread(benchmark::State& state) {
  CachedBlobs& blobs = CachedBlobs::get();
  std::uint64_t i = 0;
  const CpuPerRead cpu(state);
  for (auto _ : state) {
    for (int n = 0; n < kBatch; ++n) {
      vcs::Bytes out(kRange);
      if (pread(blobs.fd, out.data(), kRange, static_cast<off_t>(offset_at(i++))) != static_cast<ssize_t>(kRange)) {
        state.SkipWithError("short pread");
      }
      benchmark::DoNotOptimize(out.data());
    }
  }
  cpu.report(state);
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_TmpfsPread)->ThreadRange(1, kThreads)->UseRealTime();

// Reference: the engine's memory hit and the same copy, without NoluData.
void BM_EngineHitAndCopy(benchmark::State& state) {
  CachedBlobs& blobs = CachedBlobs::get();
  const BlobCache& cache = blobs.data->cache_bundle().blob_cache();
  const vcs::BlobOid blob = blob_id(state.thread_index());
  std::uint64_t i = 0;
  const CpuPerRead cpu(state);
  for (auto _ : state) {
    for (int n = 0; n < kBatch; ++n) {
      auto whole = cache.get_memory(key_of(blob));
      const std::uint64_t offset = offset_at(i++);
      vcs::Bytes out(whole->data() + offset, whole->data() + offset + kRange);
      benchmark::DoNotOptimize(out.data());
    }
  }
  cpu.report(state);
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_EngineHitAndCopy)->ThreadRange(1, kThreads)->UseRealTime();

// --- tree hits -------------------------------------------------------------

constexpr int kTreeEntries = 10'000;

std::vector<TreeEntry> big_tree() {
  std::vector<TreeEntry> entries;
  entries.reserve(kTreeEntries);
  for (int i = 0; i < kTreeEntries; ++i) {
    TreeEntry e;
    e.name = "source_file_" + std::to_string(i) + ".py";
    e.size = static_cast<std::uint64_t>(i) * 10;
    vcs::BlobOid oid;
    oid.value[0] = static_cast<std::uint8_t>(i);
    oid.value[1] = static_cast<std::uint8_t>(i >> 8);
    e.oid = StoredOid::blob(oid);
    entries.push_back(std::move(e));
  }
  return entries;
}

struct CachedTree {
  std::shared_ptr<NoluData> data;
  vcs::TreeOid tree{};
  std::vector<TreeEntry> entries = big_tree();

  CachedTree() {
    data = *platform::block_on(NoluData::create(NoluConfig{}));
    tree.value[0] = 0x7e;
    data->cache_bundle().tree_cache().insert(ObjectKey(tree.value.begin(), tree.value.end()),
                                             TreeListing::make(entries));
  }
  static CachedTree& get() {
    static CachedTree tree;
    return tree;
  }
};

// Listings per task: copies cost far more than the trip into the runtime.
int tree_batch(bool shared) { return shared ? 1024 : 16; }

platform::Task<std::size_t> list_batch(NoluData& data, vcs::TreeOid tree, bool shared) {
  std::size_t n = 0;
  for (int i = 0; i < tree_batch(shared); ++i) {
    if (shared) {
      auto listed = co_await data.list_tree_shared("acme", "widgets", tree);
      n += listed ? (*listed)->size() : 0;
    } else {
      auto listed = co_await data.list_tree("acme", "widgets", tree);
      n += listed ? listed->size() : 0;
    }
  }
  co_return n;
}

void BM_ListTreeHit(benchmark::State& state) {
  CachedTree& cached = CachedTree::get();
  const bool shared = state.range(0) == 1;
  const int batch = tree_batch(shared);
  for (auto _ : state) {
    if (platform::block_on(list_batch(*cached.data, cached.tree, shared)) !=
        static_cast<std::size_t>(batch) * kTreeEntries) {
      state.SkipWithError("short listing");
    }
  }
  state.SetItemsProcessed(state.iterations() * batch);
  state.SetLabel(shared ? "shared list" : "caller's copy");
}
BENCHMARK(BM_ListTreeHit)->Arg(0)->Arg(1)->UseRealTime();

// Reference: the copy every caller of list_tree gets.
void BM_CopyTreeEntries(benchmark::State& state) {
  CachedTree& cached = CachedTree::get();
  for (auto _ : state) {
    for (int i = 0; i < tree_batch(false); ++i) {
      std::vector<TreeEntry> copy(cached.entries);
      benchmark::DoNotOptimize(copy.data());
    }
  }
  state.SetItemsProcessed(state.iterations() * tree_batch(false));
}
BENCHMARK(BM_CopyTreeEntries)->UseRealTime();

// --- concurrent misses --------------------------------------------------------

std::string tree_page(int entries) {
  vcs::ListTreeResponse page;
  for (int i = 0; i < entries; ++i) {
    vcs::TreeEntry e;
    e.name = "file_" + std::to_string(i);
    e.mode = 100644;
    e.kind = vcs::TreeEntryKind::Blob;
    vcs::AnyOid oid;
    oid.value[0] = static_cast<std::uint8_t>(i);
    e.target_oid = oid;
    e.size_bytes = 10;
    page.entries.push_back(std::move(e));
  }
  return vcs::encode(page);
}

struct LoadedFromServer {
  nolu::bench::FixedAnswer service{tree_page(100)};
  std::unique_ptr<grpc::Server> server;
  std::shared_ptr<NoluData> data;
  std::uint64_t next_tree = 1;

  LoadedFromServer() {
    int port = 0;
    server = nolu::bench::start_server(service, port);
    auto channel = grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials());
    auto client = sdk::VcsClient::create(channel, std::nullopt, "repo_bench", sdk::RetryConfig{});
    data = *platform::block_on(NoluData::create(NoluConfig{}));
    (void)data->keys().register_repository_identity(ResolvedRepository{"repo_bench", "acme", "widgets"});
    NoluDataTestAccess::insert_state(*data, "repo_bench", client);
  }
  // A tree id no listing has asked for yet.
  vcs::TreeOid fresh_tree() {
    vcs::TreeOid tree;
    tree.value[0] = 0x5a;
    for (int i = 0; i < 8; ++i) tree.value[1 + i] = static_cast<std::uint8_t>(next_tree >> (8 * i));
    ++next_tree;
    return tree;
  }
  static LoadedFromServer& get() {
    static LoadedFromServer loaded;
    return loaded;
  }
};

platform::Task<int> concurrent_misses(std::shared_ptr<NoluData> data, vcs::TreeOid tree, int callers) {
  platform::JoinSet<bool> listings;
  for (int i = 0; i < callers; ++i) {
    listings.spawn([data, tree]() -> platform::Task<bool> {
      auto listed = co_await data->list_tree_shared("acme", "widgets", tree);
      co_return listed && (*listed)->size() == 100;
    });
  }
  int ok = 0;
  for (auto& outcome : co_await listings.join_all()) ok += (outcome && *outcome) ? 1 : 0;
  co_return ok;
}

// range(0) callers list one tree at once; range(1) is 1 when the tree is
// new to the cache (a miss), 0 when it is cached (all hits: the cost of the
// tasks alone).
void BM_ListTreeConcurrent(benchmark::State& state) {
  LoadedFromServer& loaded = LoadedFromServer::get();
  const int callers = static_cast<int>(state.range(0));
  const bool miss = state.range(1) == 1;
  const vcs::TreeOid cached = loaded.fresh_tree();
  if (!miss && platform::block_on(concurrent_misses(loaded.data, cached, 1)) != 1) state.SkipWithError("listing failed");
  const std::uint64_t calls_before = loaded.service.calls();
  for (auto _ : state) {
    if (platform::block_on(concurrent_misses(loaded.data, miss ? loaded.fresh_tree() : cached, callers)) != callers) {
      state.SkipWithError("listing failed");
    }
  }
  state.counters["list_tree_calls"] = benchmark::Counter(
      static_cast<double>(loaded.service.calls() - calls_before) / static_cast<double>(state.iterations()));
}
// {1, 1}: the reference, one caller's miss; {100, 0}: 100 callers that all hit.
BENCHMARK(BM_ListTreeConcurrent)->Args({1, 1})->Args({100, 1})->Args({100, 0})->UseRealTime();

}  // namespace
}  // namespace nolu::core
