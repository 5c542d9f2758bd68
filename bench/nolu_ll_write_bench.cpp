// Writes and flushes of the inode layer, each against a reference doing the
// bare work in the same run:
//   NoluLL::write of 4 KiB into a tracked   vs WriteWal::write of the same
//   file whose buffer entry is loaded,         4 KiB under the file's key
//   1 to 8 threads, each on its own            (the buffer's own work)
//   repository
//   write + flush_file of 4 KiB against     vs the same publication through
//   the fake service on loopback               the change writer alone
//                                              (writeable, lock_write,
//                                              modify_file)
//   1 to 8 threads, each copying 4 KiB into its own buffer: how far this
//   machine lets trivially parallel work scale in the same run
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "bench_layer_config.hpp"
#include "nolu/platform/runtime.hpp"
#include "nolu/testing/fake_service.hpp"
#include "bench_fake_service.hpp"
#include "nolu_data/nolu_data.hpp"
#include "nolu_data/write_handle/write_handle.hpp"
#include "nolu_ll/inode_store.hpp"
#include "nolu_ll/nolu_ll_internal.hpp"

namespace nolu::core {
namespace {

constexpr int kWriteThreads = 8;
constexpr std::size_t kWriteSize = 4096;

const std::vector<std::uint8_t>& write_bench_payload() {
  static const std::vector<std::uint8_t> bytes = [] {
    std::vector<std::uint8_t> b(kWriteSize);
    for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>('a' + i % 26);
    return b;
  }();
  return bytes;
}

// The buffer's sweeper leaves dirty entries alone: only the benchmark
// decides what is published.
void quiet_sweeper(NoluConfig& config) {
  config.wal.idle_threshold = std::chrono::hours(1);
  config.wal.max_dirty_age = std::chrono::hours(1);
}

// One offline layer (no service) for the whole run: acme/web0 .. web7
// mounted, each holding one tracked file whose buffer entry is loaded with
// 4 KiB.
struct WriteLayer {
  std::optional<NoluLL> ll;
  std::vector<Ino> files;
  std::vector<FileWalKey> keys;

  WriteLayer() {
    NoluConfig config;
    config.api_base_url = "http://127.0.0.1:9";
    config.prefetch_enabled = false;
    config.orgs.push_back(OrgConfig{"acme", platform::SecretString("key"), {}, MountedRepos::all()});
    quiet_sweeper(config);
    ll.emplace(*platform::block_on(NoluLL::new_with_runtime_options(std::move(config), TaskSpawner::runtime(), {})));
    const Ino org = *ll->org_dir_addr("acme");
    for (int i = 0; i < kWriteThreads; ++i) {
      const std::string repo = "web" + std::to_string(i);
      const RepoId id = intern_repo_id(*ll, "acme", repo);
      const Ino mount = allocate_or_reuse_ino(*ll, org, repo);
      register_structural(
          *ll,
          InoEntry::new_with_repo(mount, repo, INode{org, {}, {}, mount, 0, 0, 0, 0755, INodeType::Directory},
                                  Backing::stored(StoredOid::tree({})), mount, false, id),
          StructuralNode::repo_mount(std::make_shared<const RepoMountInfo>(RepoMountInfo{
              std::make_shared<const std::string>(repo + "-id"), "acme", repo, std::nullopt, mount, true})));
      const Ino file = allocate_or_reuse_ino(*ll, mount, "data.bin");
      const vcs::BlobOid base = git_blob_oid(write_bench_payload());
      InoEntry entry = InoEntry::new_with_repo(
          file, "data.bin", INode{mount, {}, {}, file, kWriteSize, 0, 0, 0644, INodeType::File},
          Backing::stored(StoredOid::blob(base)), mount, false, id);
      entry.pinned = true;  // as the facade's pin map would hold it
      (void)inodes(*ll).itable.insert_if_absent(std::move(entry));
      const FileWalKey key = *current_wal_key(*ll, file);
      (void)file_wal(*ll)->install_prepared(
          key, WalPrepared<vcs::BlobOid>{WalLoaded<vcs::BlobOid>{write_bench_payload(), base}});
      files.push_back(file);
      keys.push_back(key);
    }
  }

  static WriteLayer& get() {
    static WriteLayer layer;
    return layer;
  }
};

void BM_WriteLoadedEntry(benchmark::State& state) {
  WriteLayer& layer = WriteLayer::get();
  const std::size_t i = static_cast<std::size_t>(state.thread_index());
  const ActiveInodeAddr addr = layer.ll->reference(layer.files[i]);
  const std::span<const std::uint8_t> payload(write_bench_payload());
  auto loop = [&]() -> platform::Task<void> {
    for (auto _ : state) {
      auto written = co_await layer.ll->write(addr, 0, payload);
      if (!written || *written != kWriteSize) state.SkipWithError("write failed");
    }
  };
  platform::block_on(loop());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kWriteSize));
}
BENCHMARK(BM_WriteLoadedEntry)->ThreadRange(1, kWriteThreads)->UseRealTime();

void BM_WriteReference(benchmark::State& state) {
  WriteLayer& layer = WriteLayer::get();
  const FileWalKey key = layer.keys[static_cast<std::size_t>(state.thread_index())];
  FileWal& wal = *file_wal(*layer.ll);
  const std::span<const std::uint8_t> payload(write_bench_payload());
  auto loop = [&]() -> platform::Task<void> {
    for (auto _ : state) {
      auto written = co_await wal.write(key, 0, payload);
      if (!written) state.SkipWithError("buffer write failed");
    }
  };
  platform::block_on(loop());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kWriteSize));
}
BENCHMARK(BM_WriteReference)->ThreadRange(1, kWriteThreads)->UseRealTime();

// Trivially parallel work of about the buffer write's size (a 4 KiB copy
// into a buffer of the thread's own): how far the machine itself lets 8
// threads scale in this run, to tell contention from load.
void BM_ParallelCopyReference(benchmark::State& state) {
  const std::span<const std::uint8_t> payload(write_bench_payload());
  std::vector<std::uint8_t> target(kWriteSize);
  for (auto _ : state) {
    std::memcpy(target.data(), payload.data(), payload.size());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kWriteSize));
}
BENCHMARK(BM_ParallelCopyReference)->ThreadRange(1, kWriteThreads)->UseRealTime();

// ---- against the fake service ------------------------------------------------------------

nolu::testing::FakeService& write_bench_fake() { return bench::fake_service(); }


// acme/{repo} seeded with data.bin (4 KiB), a layer over the fake with the
// repository looked up and data.bin under it. One per benchmark for the
// whole run, never released (the fake outlives it).
struct FlushScenario {
  std::optional<NoluLL> ll;
  std::optional<FoundChild> file;

  explicit FlushScenario(const std::string& repo) {
    const std::vector<std::uint8_t>& payload = write_bench_payload();
    const nlohmann::json files = {{"data.bin", std::string(payload.begin(), payload.end())}};
    if (auto seeded = write_bench_fake().seed_repo("acme", "k1", repo, files); !seeded) {
      bench::setup_failed("seed", seeded.error().to_string());
    }
    NoluConfig c = bench::acme_config(write_bench_fake());
    quiet_sweeper(c);
    ll.emplace(*platform::block_on(NoluLL::new_with_runtime_options(std::move(c), TaskSpawner::runtime(), {})));
    const ActiveInodeAddr root = ll->root();
    auto org = platform::block_on(ll->lookup(root, "acme"));
    if (!org) bench::setup_failed("lookup acme", org.error().to_string());
    auto mount = platform::block_on(ll->lookup(org->addr, repo));
    if (!mount) bench::setup_failed("lookup repo", mount.error().to_string());
    auto found = platform::block_on(ll->lookup(mount->addr, "data.bin"));
    if (!found) bench::setup_failed("lookup data.bin", found.error().to_string());
    file.emplace(std::move(*found));
  }
};

void BM_WriteFlushRoundTrip(benchmark::State& state) {
  static FlushScenario& scenario = *new FlushScenario("roundtrip");  // Google Benchmark runs this more than once
  std::vector<std::uint8_t> payload = write_bench_payload();
  auto loop = [&]() -> platform::Task<void> {
    for (auto _ : state) {
      payload[0] = static_cast<std::uint8_t>('a' + (payload[0] - 'a' + 1) % 26);  // new bytes each time
      auto written = co_await scenario.ll->write(scenario.file->addr, 0, payload);
      auto flushed = co_await scenario.ll->flush_file(scenario.file->addr);
      if (!written || !flushed) state.SkipWithError("write or flush failed");
    }
  };
  platform::block_on(loop());
}
BENCHMARK(BM_WriteFlushRoundTrip)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_WriteFlushReference(benchmark::State& state) {
  static FlushScenario& scenario = *new FlushScenario("roundtripref");
  NoluData& data = *scenario.ll->data();
  std::vector<std::uint8_t> payload = write_bench_payload();
  auto loop = [&]() -> platform::Task<void> {
    for (auto _ : state) {
      payload[0] = static_cast<std::uint8_t>('a' + (payload[0] - 'a' + 1) % 26);
      auto handle = co_await data.writeable("acme", "roundtripref");
      if (!handle) {
        state.SkipWithError("writeable failed");
        break;
      }
      auto guard = co_await std::move(*handle).lock_write();
      if (!guard) {
        state.SkipWithError("lock_write failed");
        break;
      }
      auto update = co_await guard->modify_file("data.bin", payload);
      if (!update) {
        state.SkipWithError("modify_file failed");
        break;
      }
    }
  };
  platform::block_on(loop());
}
BENCHMARK(BM_WriteFlushReference)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace nolu::core
