// State entry and presentation resets of the inode layer, each against a
// plain-map reference in the same run:
//   ensure_repo_state_default of an open,      vs one find in a plain
//   watched repository (the fast path), 1 to      std::unordered_map of
//   8 threads over 8 repositories, over the       "{org}/{repo}" in an
//   fake service on loopback                      awaited task
//   full reset of a repository with 10,000     vs erasing 10,000 entries
//   loaded inodes (reset_repo_state_to_tree)      from two plain maps (the
//                                                 table and the name index)
//   another writer's one-file change, from     vs the same snapshot call
//   its snapshot to the watch event naming        with nothing watching
//   the file, 10,100 inodes loaded
//   BM_OpenRepo: ensure_repo_state_default of a one-file repository not yet
//   opened (the opening: OpenRepo and what it sends besides), over the fake
//   on loopback; counters: its service calls by method, and the process's
//   CPU time (compare with BM_ResolvePathBare, one bare call, same run)
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "bench_layer_config.hpp"
#include "bench_fake_service.hpp"
#include "bench_process_cpu.hpp"
#include "nolu_ll_bench_layer.hpp"
#include "nolu/platform/runtime.hpp"
#include "nolu_ll/inode_store.hpp"
#include "nolu_ll/name_index.hpp"
#include "nolu_ll/nolu_ll_internal.hpp"
#include "nolu_ll/reset.hpp"

namespace nolu::core {
namespace {

constexpr int kEntryRepos = 8;
constexpr int kResetInodes = 10'000;

INode realtime_bench_attrs(Ino ino, Ino parent, INodeType kind) {
  return INode{parent, {}, {}, ino, 0, 0, 0, kind == INodeType::Directory ? std::uint16_t{0755} : std::uint16_t{0644},
               kind};
}

std::string entry_repo(int i) { return fmt::format("entry{}", i); }

// Organisation "acme" (key "k1") served by the fake; the layer's own
// services, prefetching off.
NoluConfig layer_config(const nolu::testing::FakeService& fake) { return bench::acme_config(fake); }

// One layer over the fake for the whole run, its own services, with
// kEntryRepos repositories entered (opened, watchers started).
struct EnteredLayer {
  std::optional<NoluLL> ll;

  EnteredLayer() {
    nolu::testing::FakeService& fake = bench::fake_service();
    for (int i = 0; i < kEntryRepos; ++i) {
      auto seeded = fake.seed_repo("acme", "k1", entry_repo(i), {{"README.md", "hello\n"}});
      if (!seeded) fail("seed", seeded.error().to_string());
    }
    auto built = platform::block_on(NoluLL::new_with_runtime_options(layer_config(fake), TaskSpawner::runtime(), {}));
    if (!built) fail("layer", built.error().to_string());
    ll.emplace(std::move(*built));
    for (int i = 0; i < kEntryRepos; ++i) {
      auto entered = platform::block_on(ensure_repo_state_default(*ll, "acme", entry_repo(i)));
      if (!entered) fail("entry", entered.error().to_string());
    }
  }

  [[noreturn]] static void fail(const char* what, const std::string& error) {
    std::fprintf(stderr, "%s: %s\n", what, error.c_str());
    std::abort();
  }

  static EnteredLayer& get() {
    static EnteredLayer layer;
    return layer;
  }
};

void BM_EnsureRepoStateFastPath(benchmark::State& state) {
  EnteredLayer& layer = EnteredLayer::get();
  const std::string repo = entry_repo(state.thread_index() % kEntryRepos);
  auto loop = [&]() -> platform::Task<void> {
    for (auto _ : state) {
      Result<void, LLError> entered = co_await ensure_repo_state_default(*layer.ll, "acme", repo);
      benchmark::DoNotOptimize(entered.has_value());
    }
  };
  platform::block_on(loop());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EnsureRepoStateFastPath)->ThreadRange(1, 8)->UseRealTime();

void BM_EnsureRepoStateReference(benchmark::State& state) {
  static const auto loaded = [] {
    std::unordered_map<std::string, bool> m;
    for (int i = 0; i < kEntryRepos; ++i) m.emplace("acme/" + entry_repo(i), true);
    return m;
  }();
  const std::string repo = entry_repo(state.thread_index() % kEntryRepos);
  // One awaited coroutine per call, as the entry is one.
  auto find = [](std::string org, std::string name) -> platform::Task<bool> {
    co_return loaded.find(org + "/" + name)->second;
  };
  auto loop = [&]() -> platform::Task<void> {
    for (auto _ : state) benchmark::DoNotOptimize(co_await find("acme", repo));
  };
  platform::block_on(loop());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EnsureRepoStateReference)->ThreadRange(1, 8)->UseRealTime();

// ---- opening a repository ---------------------------------------------------------------

constexpr int kOpenRepos = 50;

std::string open_repo_name(int i) { return fmt::format("open{:02}", i); }

// kOpenRepos one-file repositories seeded once per process, and a layer over
// the fake that has opened none of them: each iteration opens the next.
struct UnopenedLayer {
  std::optional<NoluLL> ll;
  int next = 0;

  UnopenedLayer() {
    nolu::testing::FakeService& fake = bench::fake_service();
    for (int i = 0; i < kOpenRepos; ++i) {
      auto seeded = fake.seed_repo("acme", "k1", open_repo_name(i), {{"README.md", "hello\n"}});
      if (!seeded) EnteredLayer::fail("seed", seeded.error().to_string());
    }
    auto built = platform::block_on(NoluLL::new_with_runtime_options(layer_config(fake), TaskSpawner::runtime(), {}));
    if (!built) EnteredLayer::fail("layer", built.error().to_string());
    ll.emplace(std::move(*built));
  }
};

std::size_t open_bench_calls(std::string_view method) {
  auto calls = bench::fake_service().calls(method);
  return calls ? calls->size() : 0;
}

void BM_OpenRepo(benchmark::State& state) {
  static UnopenedLayer layer;
  const std::size_t open_before = open_bench_calls("OpenRepo");
  const std::size_t snapshot_before = open_bench_calls("SnapshotChange");
  const std::size_t all_before = open_bench_calls({});
  const bench::ProcessCpuMeter cpu;
  for (auto _ : state) {
    if (layer.next >= kOpenRepos) {
      state.SkipWithError("every repository has been opened");
      break;
    }
    Result<void, LLError> entered =
        platform::block_on(ensure_repo_state_default(*layer.ll, "acme", open_repo_name(layer.next++)));
    if (!entered) state.SkipWithError("opening failed");
  }
  cpu.report(state);
  if (state.iterations() == 0) return;
  const auto per_open = [&](std::size_t after, std::size_t before) {
    return static_cast<double>(after - before) / static_cast<double>(state.iterations());
  };
  state.counters["open_repo_calls"] = per_open(open_bench_calls("OpenRepo"), open_before);
  state.counters["snapshot_calls"] = per_open(open_bench_calls("SnapshotChange"), snapshot_before);
  state.counters["all_calls"] = per_open(open_bench_calls({}), all_before);
}
BENCHMARK(BM_OpenRepo)->Iterations(kOpenRepos)->UseRealTime()->Unit(benchmark::kMicrosecond);

// An offline layer with acme/web mounted and kResetInodes files loaded in
// 100 directories below its root, unreferenced (as after lookups whose
// callers let go): the reset detaches them all.
struct ResetLayer {
  bench::MountedLayer layer = bench::offline_layer_with_mount();

  void load() {
    for (int d = 0; d < 100; ++d) {
      const Ino dir = add(layer.mount, fmt::format("dir{:03}", d), INodeType::Directory);
      for (int f = 0; f < kResetInodes / 100 - 1; ++f) add(dir, fmt::format("file{:03}.txt", f), INodeType::File);
    }
  }

  Ino add(Ino parent, const std::string& name, INodeType kind) {
    NoluLL& ll = *layer.ll;
    const Ino ino = allocate_or_reuse_ino(ll, parent, name);
    (void)inodes(ll).itable.insert_if_absent(InoEntry::new_with_repo(ino, name, realtime_bench_attrs(ino, parent, kind),
                                                                     Backing::stored(StoredOid::blob({})), layer.mount,
                                                                     false, RepoId{1}));
    return ino;
  }
};

void BM_FullReset10k(benchmark::State& state) {
  static ResetLayer layer;
  for (auto _ : state) {
    state.PauseTiming();
    layer.load();
    state.ResumeTiming();
    platform::block_on(presentation_reset::reset_repo_state_to_tree(*layer.layer.ll, "acme", "web", vcs::TreeOid{}, {}));
  }
  state.counters["inodes"] = kResetInodes;
}
BENCHMARK(BM_FullReset10k)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FullReset10kReference(benchmark::State& state) {
  std::unordered_map<Ino, INode> table;
  std::unordered_map<std::string, Ino> names;
  for (auto _ : state) {
    state.PauseTiming();
    for (Ino i = 0; i < kResetInodes; ++i) {
      table.emplace(i, realtime_bench_attrs(i, i / 100, INodeType::File));
      names.emplace(fmt::format("{}/file{:03}.txt", i / 100, i % 100), i);
    }
    state.ResumeTiming();
    for (auto it = names.begin(); it != names.end();) {
      table.erase(it->second);
      it = names.erase(it);
    }
  }
}
BENCHMARK(BM_FullReset10kReference)->Unit(benchmark::kMillisecond)->UseRealTime();

// ---- a remote edit to its watch event -------------------------------------------------

constexpr int kEventDirs = 100;
constexpr int kEventFilesPerDir = 100;

std::string event_file(int d, int f) { return fmt::format("d{:03}/f{:03}.txt", d, f); }

// acme/events with kEventDirs x kEventFilesPerDir files, entered by a layer
// with its own services and every file looked up (10,100 inodes loaded and
// held, as a walking caller's pins would hold them).
struct WatchedLayer {
  std::optional<NoluLL> ll;
  std::vector<ActiveInodeAddr> held;

  WatchedLayer() {
    nolu::testing::FakeService& fake = bench::fake_service();
    nlohmann::json files = nlohmann::json::object();
    for (int d = 0; d < kEventDirs; ++d) {
      for (int f = 0; f < kEventFilesPerDir; ++f) files[event_file(d, f)] = "v0\n";
    }
    auto seeded = fake.seed_repo("acme", "k1", "events", files);
    if (!seeded) EnteredLayer::fail("seed", seeded.error().to_string());
    auto built = platform::block_on(NoluLL::new_with_runtime_options(layer_config(fake), TaskSpawner::runtime(), {}));
    if (!built) EnteredLayer::fail("layer", built.error().to_string());
    ll.emplace(std::move(*built));
    const ActiveInodeAddr org = look(ll->root(), "acme");
    ActiveInodeAddr root = look(org, "events");
    for (int d = 0; d < kEventDirs; ++d) {
      ActiveInodeAddr dir = look(root, fmt::format("d{:03}", d));
      for (int f = 0; f < kEventFilesPerDir; ++f) held.push_back(look(dir, fmt::format("f{:03}.txt", f)));
      held.push_back(std::move(dir));
    }
    held.push_back(std::move(root));
  }

  ActiveInodeAddr look(const ActiveInodeAddr& parent, const std::string& name) {
    auto found = platform::block_on(ll->lookup(parent, name));
    if (!found) EnteredLayer::fail("lookup", found.error().to_string());
    return std::move(found->addr);
  }
};

// From the snapshot that makes another writer's one-file change the
// change's commit to the watch event naming that file. The operation itself
// is sent first, outside the timing, so its path hint is buffered as in a
// steady stream of edits.
void BM_RemoteEditToWatchEvent(benchmark::State& state) {
  static WatchedLayer layer;
  nolu::testing::FakeService& fake = bench::fake_service();
  platform::BroadcastReceiver<WatchEvent> events = layer.ll->subscribe_watch_events();
  std::vector<double> seconds;
  int round = 0;
  for (auto _ : state) {
    const std::string path = event_file(round % kEventDirs, (round / kEventDirs) % kEventFilesPerDir);
    ++round;
    const nlohmann::json ops = {{{"modify_file", {{"path", path}, {"content", fmt::format("v{}\n", round)}}}}};
    auto applied = fake.control("/changes/apply_ops", {{"org", "acme"}, {"repo", "events"}, {"ops", ops}, {"snapshot", false}});
    if (!applied) EnteredLayer::fail("apply_ops", applied.error().to_string());
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const auto start = std::chrono::steady_clock::now();
    auto snapped = fake.control("/changes/snapshot", {{"org", "acme"}, {"repo", "events"}});
    if (!snapped) EnteredLayer::fail("snapshot", snapped.error().to_string());
    const std::string expected = "/acme/events/" + path;
    for (;;) {
      auto event = platform::block_on(events.recv());
      if (!event) EnteredLayer::fail("watch events", "receiver lagged or closed");
      if (event->path == expected || event->recursive) break;
    }
    seconds.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    state.SetIterationTime(seconds.back());
  }
  std::sort(seconds.begin(), seconds.end());
  if (!seconds.empty()) state.counters["median_ms"] = seconds[seconds.size() / 2] * 1e3;
}
BENCHMARK(BM_RemoteEditToWatchEvent)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(50)->Repetitions(1);

// The same two control calls with nothing watching: what the loopback and
// the fake's own work take of the time above.
void BM_RemoteEditReference(benchmark::State& state) {
  static const bool seeded = [] {
    auto made = bench::fake_service().seed_repo("acme", "k1", "unwatched", {{"a.txt", "v0\n"}});
    if (!made) EnteredLayer::fail("seed", made.error().to_string());
    return true;
  }();
  benchmark::DoNotOptimize(seeded);
  nolu::testing::FakeService& fake = bench::fake_service();
  int round = 0;
  for (auto _ : state) {
    ++round;
    const nlohmann::json ops = {{{"modify_file", {{"path", "a.txt"}, {"content", fmt::format("v{}\n", round)}}}}};
    auto applied =
        fake.control("/changes/apply_ops", {{"org", "acme"}, {"repo", "unwatched"}, {"ops", ops}, {"snapshot", false}});
    if (!applied) EnteredLayer::fail("apply_ops", applied.error().to_string());
    const auto start = std::chrono::steady_clock::now();
    auto snapped = fake.control("/changes/snapshot", {{"org", "acme"}, {"repo", "unwatched"}});
    if (!snapped) EnteredLayer::fail("snapshot", snapped.error().to_string());
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
}
BENCHMARK(BM_RemoteEditReference)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(50)->Repetitions(1);

}  // namespace
}  // namespace nolu::core

