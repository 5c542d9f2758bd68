// Memory while another writer keeps committing, over the fake service on
// loopback, prefetch off: a repository of 2,000 directories of 10 files
// (20,000 names), walked whole through the facade once per pass (each
// directory listed and its first file's attributes read, so the walk pins
// the directory as an agent's would), with the memory caches given a fixed
// budget (or none). The seeded directories hold the same files, so they
// share one tree until another writer's commit changes theirs: without the
// caches, a pass lists the root (four pages) and every directory changed so
// far from the service (one more a commit), the rest from the one listing
// held briefly.
//   BM_RelistAfterRemoteEdits/commit:2/cache_mib:4 (a full reset per commit)
//       a pass is a local directory made (an agent's scratch work: local-only
//       state, so the remote commit resets the whole presentation), one
//       remote commit (a file modified), its watch event awaited, then the
//       walk
//   BM_RelistAfterRemoteEdits/commit:2/cache_mib:0   the same, caches off
//   BM_RelistAfterRemoteEdits/commit:1/cache_mib:4 (the selective reset)
//       the remote commit alone, one that renames a directory (its paths
//       hinted: the old directory is detached whole)
//   vs BM_RelistAfterRemoteEdits/commit:0/cache_mib:4 (and cache_mib:0)
//       the same walks with no commit (the references: what walking alone
//       keeps)
// Counters: the inode layer's name records and the process's resident size
// after the warm-up passes and at the end, the largest record count after
// the warm-up, and the growth per pass in between (records_per_pass,
// rss_kib_per_pass; rss_kib_per_pass_late over the last third alone); what
// malloc has handed out and not taken back, grown per pass (heap_kib_per_pass:
// live memory, where resident size also counts what the allocator keeps);
// the runtime's live tasks at the end; the listings fetched per pass. Each
// variant has its own repository and facade; resident size is the whole
// process's, so only its growth within one variant's run means anything.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <malloc.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "bench_fake_service.hpp"
#include "bench_layer_config.hpp"
#include "nolu/platform/runtime.hpp"
#include "nolu_fs/nolu_vfs.hpp"
#include "nolu_ll/name_index.hpp"
#include "nolu_ll/nolu_ll_internal.hpp"
#include "vfs_test_access.hpp"

namespace nolu::core {
namespace {

constexpr int kChurnDirs = 2000;
constexpr int kChurnFiles = 10;
#ifdef NOLU_BENCH_SMOKE
constexpr int kChurnPasses = 3;  // only that it runs
#else
constexpr int kChurnPasses = 300;
#endif
constexpr int kChurnWarmup = 50;

enum class ChurnCommit : std::int64_t { None = 0, Hinted = 1, Full = 2 };

std::uint64_t churn_rss_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stoull(line.substr(6));
  }
  return 0;
}

// Bytes malloc has handed out and not taken back, in every arena, mapped
// blocks included.
std::uint64_t churn_heap_kib() {
  const struct mallinfo2 info = mallinfo2();
  return (info.uordblks + info.hblkhd) / 1024;
}

// acme/<repo> seeded, a facade over it, walked once.
struct ChurnRepo {
  std::string repo;
  std::optional<NoluVfs> vfs;
  std::optional<platform::BroadcastReceiver<WatchEvent>> events;
  std::vector<int> renamed = std::vector<int>(kChurnDirs, 0);  // how often each directory was
  int commits = 0;

  ChurnRepo(std::string name, std::uint64_t cache_mib) : repo(std::move(name)) {
    nolu::testing::FakeService& fake = bench::fake_service();
    nlohmann::json files = nlohmann::json::object();
    for (int d = 0; d < kChurnDirs; ++d) {
      for (int f = 0; f < kChurnFiles; ++f) files[fmt::format("{}/f{}.txt", dir(d), f)] = "v0\n";
    }
    auto seeded = fake.seed_repo("acme", "k1", repo, files);
    if (!seeded) bench::setup_failed("seed", seeded.error().to_string());
    NoluConfig config = bench::acme_config(fake);
    config.cache.memory = cache_mib == 0 ? CacheMemory::none() : CacheMemory::bytes(cache_mib << 20);
    auto built = platform::block_on(NoluVfs::builder(std::move(config)).build());
    if (!built) bench::setup_failed("build", built.error().to_string());
    vfs.emplace(std::move(*built));
    events.emplace(NoluVfsTestAccess::ll(*vfs).subscribe_watch_events());
    walk();
  }

  [[nodiscard]] std::string dir(int d) const { return fmt::format("d{:04}r{}", d, renamed[d]); }

  void walk() {
    for (int d = 0; d < kChurnDirs; ++d) {
      const std::string path = fmt::format("/acme/{}/{}", repo, dir(d));
      auto listed = platform::block_on(vfs->readdir(path));
      if (!listed) bench::setup_failed("readdir", listed.error().to_string());
      if (listed->size() != kChurnFiles) bench::setup_failed("readdir", fmt::format("{} names", listed->size()));
      auto stat = platform::block_on(vfs->stat(path + "/f0.txt"));
      if (!stat) bench::setup_failed("stat", stat.error().to_string());
    }
  }

  // A directory only this process has: the repository holds local-only
  // state until the next reset drops it.
  void scratch() {
    auto made = platform::block_on(vfs->mkdir(fmt::format("/acme/{}/scratch{}", repo, commits), false));
    if (!made) bench::setup_failed("mkdir", made.error().to_string());
  }

  // One commit of another writer: a file modified, or a directory renamed;
  // applied here once an event for it arrives.
  void remote_edit(bool rename) {
    ++commits;
    const int d = commits % kChurnDirs;
    // The earlier commit's other events are all in by now (an advance
    // publishes its events together).
    while (events->try_recv()) {
    }
    nlohmann::json ops;
    std::string path;
    if (rename) {
      const std::string from = dir(d);
      ++renamed[d];
      path = dir(d);
      ops = {{{"move", {{"from_path", from}, {"to_path", path}}}}};
    } else {
      path = fmt::format("{}/f{}.txt", dir(d), commits % kChurnFiles);
      ops = {{{"modify_file", {{"path", path}, {"content", fmt::format("v{}\n", commits)}}}}};
    }
    auto applied = bench::fake_service().control("/changes/apply_ops", {{"org", "acme"}, {"repo", repo}, {"ops", ops}});
    if (!applied) bench::setup_failed("apply_ops", applied.error().to_string());
    const std::string expected = fmt::format("/acme/{}/{}", repo, path);
    for (;;) {
      auto event = platform::block_on(events->recv());
      if (!event) bench::setup_failed("watch events", "receiver lagged or closed");
      if (event->recursive || event->path == expected) return;
    }
  }

  [[nodiscard]] std::size_t records() { return names(NoluVfsTestAccess::ll(*vfs)).size(); }
  // Listings fetched from the service (each one ListTree sequence).
  [[nodiscard]] std::uint64_t tree_fetches() { return NoluVfsTestAccess::ll(*vfs).data()->cache_stats().tree_misses.load(); }
};

ChurnRepo& churn_repo(ChurnCommit commit, std::uint64_t cache_mib) {
  static std::map<std::pair<ChurnCommit, std::uint64_t>, std::unique_ptr<ChurnRepo>> repos;
  std::unique_ptr<ChurnRepo>& repo = repos[{commit, cache_mib}];
  if (!repo) {
    repo = std::make_unique<ChurnRepo>(fmt::format("churn-{}-{}", static_cast<int>(commit), cache_mib), cache_mib);
  }
  return *repo;
}

void BM_RelistAfterRemoteEdits(benchmark::State& state) {
  const auto commit = static_cast<ChurnCommit>(state.range(0));
  ChurnRepo& repo = churn_repo(commit, static_cast<std::uint64_t>(state.range(1)));
  std::vector<std::size_t> records;
  std::vector<std::uint64_t> rss;
  std::vector<std::uint64_t> heap;
  const std::uint64_t fetches_before = repo.tree_fetches();
  for (auto _ : state) {
    if (commit == ChurnCommit::Full) repo.scratch();
    if (commit != ChurnCommit::None) repo.remote_edit(commit == ChurnCommit::Hinted);
    repo.walk();
    records.push_back(repo.records());
    rss.push_back(churn_rss_kib());
    heap.push_back(churn_heap_kib());
  }
  state.counters["live_tasks_end"] = static_cast<double>(platform::detail::live_task_count());
  state.counters["tree_fetches_per_pass"] =
      static_cast<double>(repo.tree_fetches() - fetches_before) / static_cast<double>(records.size());
  if (records.size() <= kChurnWarmup) return;
  const auto at = [](const auto& series, std::size_t i) { return static_cast<double>(series[i]); };
  const double passes = static_cast<double>(records.size() - kChurnWarmup);
  state.counters["records_warm"] = at(records, kChurnWarmup - 1);
  state.counters["records_end"] = at(records, records.size() - 1);
  state.counters["records_max"] = static_cast<double>(*std::max_element(records.begin() + kChurnWarmup, records.end()));
  state.counters["records_per_pass"] = (at(records, records.size() - 1) - at(records, kChurnWarmup - 1)) / passes;
  state.counters["rss_warm_kib"] = at(rss, kChurnWarmup - 1);
  state.counters["rss_end_kib"] = at(rss, rss.size() - 1);
  state.counters["rss_kib_per_pass"] = (at(rss, rss.size() - 1) - at(rss, kChurnWarmup - 1)) / passes;
  state.counters["heap_kib_per_pass"] = (at(heap, heap.size() - 1) - at(heap, kChurnWarmup - 1)) / passes;
  // The last third alone: growth that slows down settles here.
  const std::size_t late = rss.size() - (rss.size() - kChurnWarmup) / 3;
  state.counters["rss_kib_per_pass_late"] =
      (at(rss, rss.size() - 1) - at(rss, late - 1)) / static_cast<double>(rss.size() - late);
}
BENCHMARK(BM_RelistAfterRemoteEdits)
    ->ArgNames({"commit", "cache_mib"})
    ->Args({static_cast<std::int64_t>(ChurnCommit::Full), 4})
    ->Args({static_cast<std::int64_t>(ChurnCommit::Full), 0})
    ->Args({static_cast<std::int64_t>(ChurnCommit::Hinted), 4})
    ->Args({static_cast<std::int64_t>(ChurnCommit::None), 4})
    ->Args({static_cast<std::int64_t>(ChurnCommit::None), 0})
    ->Iterations(kChurnPasses)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
}  // namespace nolu::core
