// Namespace mutations of the inode layer, each against a reference in the
// same run:
//   mkdir + rmdir of a tracked directory,    vs 1 to 8 threads each hashing
//   and create + unlink of an ignored file      4 KiB of its own: how far
//   (local only, nothing sent), 1 to 8          this machine lets trivially
//   threads each on its own repository of       parallel work scale
//   one offline layer
//   symlink + unlink of a tracked link       vs the same two changes through
//   against the fake service on loopback        the change writer alone
//   (two ApplyOps, two SnapshotChange)          (writeable, lock_write,
//                                               set_symlink / delete_path)
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "basic_repo_services.hpp"
#include "bench_layer_config.hpp"
#include "bench_fake_service.hpp"
#include "nolu/platform/runtime.hpp"
#include "nolu/testing/fake_service.hpp"
#include "nolu_data/nolu_data.hpp"
#include "nolu_data/write_handle/write_handle.hpp"
#include "nolu_ll/inode_store.hpp"
#include "nolu_ll/nolu_ll_internal.hpp"
#include "types/tree_listing.hpp"

namespace nolu::core {
namespace {

constexpr int kMutateThreads = 8;

// One offline layer (no service) for the whole run: acme/local0 .. local7
// mounted with no stored tree, their ignore rules (the built-in ones, which
// ignore *.swp) loaded.
struct MutateLayer {
  std::optional<NoluLL> ll;
  std::vector<Ino> mounts;

  MutateLayer() {
    NoluConfig config;
    config.api_base_url = "http://127.0.0.1:9";
    config.prefetch_enabled = false;
    config.orgs.push_back(OrgConfig{"acme", platform::SecretString("key"), {}, MountedRepos::all()});
    ll.emplace(*platform::block_on(NoluLL::new_with_runtime_options(std::move(config), TaskSpawner::runtime(), {})));
    const Ino org = *ll->org_dir_addr("acme");
    const std::shared_ptr<const TreeListing> no_entries = TreeListing::make({});
    for (int i = 0; i < kMutateThreads; ++i) {
      const std::string repo = "local" + std::to_string(i);
      const Ino mount = allocate_or_reuse_ino(*ll, org, repo);
      register_structural(
          *ll,
          InoEntry::new_with_repo(mount, repo, INode{org, {}, {}, mount, 0, 0, 0, 0755, INodeType::Directory},
                                  Backing::empty(), mount, false, intern_repo_id(*ll, "acme", repo)),
          StructuralNode::repo_mount(std::make_shared<const RepoMountInfo>(RepoMountInfo{
              std::make_shared<const std::string>(repo + "-id"), "acme", repo, std::nullopt, mount, true})));
      platform::block_on(ll->data()->probe_ignore_files("acme", repo, "", *no_entries));
      mounts.push_back(mount);
    }
  }

  static MutateLayer& get() {
    static MutateLayer layer;
    return layer;
  }
};

// mkdir and the rmdir that takes the directory away again (local: nothing
// sent), so every iteration starts from the same state.
void BM_MkdirRmdirTracked(benchmark::State& state) {
  MutateLayer& layer = MutateLayer::get();
  const ActiveInodeAddr mount = layer.ll->reference(layer.mounts[static_cast<std::size_t>(state.thread_index())]);
  auto loop = [&]() -> platform::Task<void> {
    for (auto _ : state) {
      {
        auto made = co_await layer.ll->mkdir(mount, "build", 0755);
        if (!made) state.SkipWithError(made.error().to_string().c_str());
      }
      auto removed = co_await layer.ll->rmdir(mount, "build");
      if (!removed) state.SkipWithError(removed.error().to_string().c_str());
    }
  };
  platform::block_on(loop());
}
BENCHMARK(BM_MkdirRmdirTracked)->ThreadRange(1, kMutateThreads)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_CreateUnlinkIgnored(benchmark::State& state) {
  MutateLayer& layer = MutateLayer::get();
  const ActiveInodeAddr mount = layer.ll->reference(layer.mounts[static_cast<std::size_t>(state.thread_index())]);
  auto loop = [&]() -> platform::Task<void> {
    for (auto _ : state) {
      {
        auto made = co_await layer.ll->create(mount, "scratch.swp", 0644);
        if (!made) state.SkipWithError(made.error().to_string().c_str());
      }
      auto removed = co_await layer.ll->unlink(mount, "scratch.swp");
      if (!removed) state.SkipWithError(removed.error().to_string().c_str());
    }
  };
  platform::block_on(loop());
}
BENCHMARK(BM_CreateUnlinkIgnored)->ThreadRange(1, kMutateThreads)->UseRealTime()->Unit(benchmark::kMicrosecond);

// Trivially parallel work of about a mutation's length (FNV-1a over 4 KiB
// of the thread's own, twice): how far the machine lets 8 threads scale
// in this run, to tell contention from load.
void BM_ParallelWorkReference(benchmark::State& state) {
  std::vector<std::uint8_t> buffer(4096, static_cast<std::uint8_t>(state.thread_index()));
  for (auto _ : state) {
    std::uint64_t hash = 14695981039346656037ull;
    for (int round = 0; round < 2; ++round) {
      for (const std::uint8_t b : buffer) hash = (hash ^ b) * 1099511628211ull;
    }
    benchmark::DoNotOptimize(hash);
  }
}
BENCHMARK(BM_ParallelWorkReference)->ThreadRange(1, kMutateThreads)->UseRealTime()->Unit(benchmark::kMicrosecond);

// ---- against the fake service ------------------------------------------------------------

// acme/{repo} seeded with README.md, a layer over the fake with the
// repository looked up. One per benchmark for the whole run, never released
// (the fake outlives it).
struct LinkScenario {
  std::optional<NoluLL> ll;
  std::optional<FoundChild> mount;

  explicit LinkScenario(const std::string& repo) {
    if (auto seeded = bench::fake_service().seed_repo("acme", "k1", repo, {{"README.md", "hello\n"}}); !seeded) {
      bench::setup_failed("seed", seeded.error().to_string());
    }
    NoluConfig c = bench::acme_config(bench::fake_service());
    ll.emplace(*platform::block_on(NoluLL::new_with_runtime_options(std::move(c), TaskSpawner::runtime(), {},
                                                                    std::make_shared<BasicRepoServices>())));
    const ActiveInodeAddr root = ll->root();
    auto org = platform::block_on(ll->lookup(root, "acme"));
    if (!org) bench::setup_failed("lookup acme", org.error().to_string());
    auto found = platform::block_on(ll->lookup(org->addr, repo));
    if (!found) bench::setup_failed("lookup repo", found.error().to_string());
    mount.emplace(std::move(*found));
  }
};

void BM_SymlinkUnlinkTracked(benchmark::State& state) {
  static LinkScenario& scenario = *new LinkScenario("links");  // Google Benchmark runs this more than once
  auto loop = [&]() -> platform::Task<void> {
    for (auto _ : state) {
      {
        auto linked = co_await scenario.ll->symlink(scenario.mount->addr, "ln", "README.md");
        if (!linked) state.SkipWithError(linked.error().to_string().c_str());
      }
      auto removed = co_await scenario.ll->unlink(scenario.mount->addr, "ln");
      if (!removed) state.SkipWithError(removed.error().to_string().c_str());
    }
  };
  platform::block_on(loop());
}
BENCHMARK(BM_SymlinkUnlinkTracked)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_SymlinkUnlinkReference(benchmark::State& state) {
  static LinkScenario& scenario = *new LinkScenario("linksref");
  NoluData& data = *scenario.ll->data();
  auto loop = [&]() -> platform::Task<void> {
    for (auto _ : state) {
      const bool linked =
          co_await bench::raw_change(data, "linksref", [](WriteGuard& g) { return g.set_symlink("ln", "README.md"); });
      const bool removed = co_await bench::raw_change(data, "linksref", [](WriteGuard& g) { return g.delete_path("ln"); });
      if (!linked || !removed) state.SkipWithError("raw change failed");
    }
  };
  platform::block_on(loop());
}
BENCHMARK(BM_SymlinkUnlinkReference)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace nolu::core

