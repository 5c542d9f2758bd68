// A tracked mode change and a tracked rename of the inode layer against the
// fake service on loopback, each against the bare service work it stands
// on, through the change writer alone, in the same run:
//   NoluLL::setattr flipping a tracked     vs writeable, lock_write and
//   file between 0o644 and 0o755              set_mode (one ApplyOps, one
//                                             SnapshotChange)
//   NoluLL::rename of a tracked file       vs writeable, lock_write and
//   back and forth between two names          move_path (the same two calls)
// The layer adds its fence, `state`, the flush of the source's own key
// (clean here), the tree-id update of the parent and the inode bookkeeping.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include "basic_repo_services.hpp"
#include "bench_layer_config.hpp"
#include "bench_fake_service.hpp"
#include "nolu/platform/runtime.hpp"
#include "nolu_data/nolu_data.hpp"
#include "nolu_data/write_handle/write_handle.hpp"
#include "nolu_ll/nolu_ll_internal.hpp"

namespace nolu::core {
namespace {

// acme/{repo} seeded with a.txt, a layer over the fake with the repository
// looked up. One per benchmark for the whole run, never released (the fake
// outlives it).
struct MutateScenario {
  std::optional<NoluLL> ll;
  std::optional<FoundChild> mount;
  std::optional<FoundChild> file;

  explicit MutateScenario(const std::string& repo) {
    nolu::testing::FakeService& fake = bench::fake_service();
    if (auto seeded = fake.seed_repo("acme", "k1", repo, {{"a.txt", "content\n"}}); !seeded) {
      bench::setup_failed("seed", seeded.error().to_string());
    }
    NoluConfig c = bench::acme_config(fake);
    c.wal.idle_threshold = std::chrono::hours(1);
    c.wal.max_dirty_age = std::chrono::hours(1);
    // No realtime watch: a reset after each of our own snapshots would
    // measure the watcher, not the mutation.
    ll.emplace(*platform::block_on(NoluLL::new_with_runtime_options(std::move(c), TaskSpawner::runtime(), {},
                                                                    std::make_shared<BasicRepoServices>())));
    const ActiveInodeAddr root = ll->root();
    auto org = platform::block_on(ll->lookup(root, "acme"));
    if (!org) bench::setup_failed("lookup acme", org.error().to_string());
    auto found_mount = platform::block_on(ll->lookup(org->addr, repo));
    if (!found_mount) bench::setup_failed("lookup repo", found_mount.error().to_string());
    mount.emplace(std::move(*found_mount));
    auto found = platform::block_on(ll->lookup(mount->addr, "a.txt"));
    if (!found) bench::setup_failed("lookup a.txt", found.error().to_string());
    file.emplace(std::move(*found));
  }
};

void BM_TrackedModeChange(benchmark::State& state) {
  static MutateScenario& scenario = *new MutateScenario("modes");  // Google Benchmark runs this more than once
  static bool executable = false;  // the file keeps its mode from one run to the next
  auto loop = [&]() -> platform::Task<void> {
    for (auto _ : state) {
      executable = !executable;
      auto changed = co_await scenario.ll->setattr(scenario.file->addr, AttrChange{.mode = executable ? 0755u : 0644u});
      if (!changed) state.SkipWithError(changed.error().to_string().c_str());
    }
  };
  platform::block_on(loop());
}
BENCHMARK(BM_TrackedModeChange)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_ModeChangeReference(benchmark::State& state) {
  static MutateScenario& scenario = *new MutateScenario("modesref");
  static bool executable = false;  // the file keeps its mode from one run to the next
  auto loop = [&]() -> platform::Task<void> {
    for (auto _ : state) {
      executable = !executable;
      const bool sent = co_await bench::raw_change(*scenario.ll->data(), "modesref",
                                                  [&](WriteGuard& g) { return g.set_mode("a.txt", executable); });
      if (!sent) state.SkipWithError("set_mode failed");
    }
  };
  platform::block_on(loop());
}
BENCHMARK(BM_ModeChangeReference)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_TrackedRename(benchmark::State& state) {
  static MutateScenario& scenario = *new MutateScenario("renames");
  static bool at_a = true;  // the file keeps its name from one run to the next
  auto loop = [&]() -> platform::Task<void> {
    for (auto _ : state) {
      const ActiveInodeAddr& dir = scenario.mount->addr;
      auto renamed = co_await scenario.ll->rename(dir, at_a ? "a.txt" : "b.txt", dir, at_a ? "b.txt" : "a.txt");
      if (!renamed) state.SkipWithError(renamed.error().to_string().c_str());
      at_a = !at_a;
    }
  };
  platform::block_on(loop());
}
BENCHMARK(BM_TrackedRename)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_RenameReference(benchmark::State& state) {
  static MutateScenario& scenario = *new MutateScenario("renamesref");
  static bool at_a = true;  // the file keeps its name from one run to the next
  auto loop = [&]() -> platform::Task<void> {
    for (auto _ : state) {
      const std::string from = at_a ? "a.txt" : "b.txt";
      const std::string to = at_a ? "b.txt" : "a.txt";
      const bool sent = co_await bench::raw_change(*scenario.ll->data(), "renamesref",
                                                  [&](WriteGuard& g) { return g.move_path(from, to); });
      if (!sent) state.SkipWithError("move_path failed");
      at_a = !at_a;
    }
  };
  platform::block_on(loop());
}
BENCHMARK(BM_RenameReference)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace nolu::core

