// The inode layer's hot operations, each against a reference doing the bare
// work in the same run:
//   counted reference take + release    vs two updates of a sharded
//                                        concurrent map of counters
//                                        (1 to 8 threads, own inodes)
//   allocate_or_reuse_ino hit +          vs the same two lookups in plain
//   active_child_inode, 100,000 names       std::unordered_maps, no locking
//   capture_file_handle + release of a   vs an async mutex lock and unlock
//   stored, unbuffered file                 in a task, plus one entry copy
//   resolve_repo_location at depth 10    vs the same parent walk over a
//                                           plain std::unordered_map
#include <benchmark/benchmark.h>

#include <memory>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "nolu/platform/concurrent_map.hpp"
#include "nolu/platform/runtime.hpp"
#include "nolu/platform/sync.hpp"
#include "nolu_ll/inner.hpp"
#include "nolu_ll/nolu_ll.hpp"

namespace nolu::core {
namespace {

constexpr int kNames = 100'000;
constexpr int kDepth = 10;

INode attrs(Ino ino, Ino parent, INodeType kind) {
  return INode{parent, {}, {}, ino, 0, 0, 0, kind == INodeType::Directory ? std::uint16_t{0755} : std::uint16_t{0644},
               kind};
}

// One layer for the whole run: acme/web mounted, kNames files directly in
// the mount, and a chain of kDepth directories with a file at the bottom.
struct Layer {
  std::optional<NoluLL> ll;
  Ino mount = 0;
  std::vector<Ino> files;
  Ino deep = 0;

  Layer() {
    NoluConfig config;
    config.api_base_url = "http://127.0.0.1:9";
    config.prefetch_enabled = false;
    config.orgs.push_back(OrgConfig{"acme", platform::SecretString("key"), {}, MountedRepos::all()});
    ll.emplace(*platform::block_on(NoluLL::new_with_runtime_options(std::move(config), TaskSpawner::runtime(), {})));
    const Ino org = *ll->org_dir_addr("acme");
    mount = ll->allocate_or_reuse_ino(org, "web");
    auto info = std::make_shared<const RepoMountInfo>(
        RepoMountInfo{std::make_shared<const std::string>("id"), "acme", "web", std::nullopt, mount, true});
    ll->register_structural(InoEntry::new_with_repo(mount, "web", attrs(mount, org, INodeType::Directory),
                                                    Backing::stored(StoredOid::tree({})), mount, false, RepoId{1}),
                            StructuralNode::repo_mount(info));
    files.reserve(kNames);
    for (int i = 0; i < kNames; ++i) files.push_back(add(mount, name(i), INodeType::File));
    Ino current = mount;
    for (int d = 1; d <= kDepth; ++d) current = add(current, "dir" + std::to_string(d), INodeType::Directory);
    deep = add(current, "leaf.txt", INodeType::File);
  }

  static const std::string& name(int i) {
    static const std::vector<std::string> names = [] {
      std::vector<std::string> out;
      for (int n = 0; n < kNames; ++n) out.push_back(fmt::format("file-{:06}.txt", n));
      return out;
    }();
    return names[static_cast<std::size_t>(i)];
  }

  Ino add(Ino parent, const std::string& name, INodeType kind) {
    const Ino ino = ll->allocate_or_reuse_ino(parent, name);
    (void)ll->inner()->itable.insert_if_absent(InoEntry::new_with_repo(
        ino, name, attrs(ino, parent, kind), Backing::stored(StoredOid::blob({})), mount, false, RepoId{1}));
    return ino;
  }

  static Layer& get() {
    static Layer layer;
    return layer;
  }
};

// ---- counted references ------------------------------------------------------------

void BM_RefTakeRelease(benchmark::State& state) {
  Layer& layer = Layer::get();
  const Ino ino = layer.files[static_cast<std::size_t>(state.thread_index()) * 1000];
  const std::shared_ptr<NoluLLInner>& inner = layer.ll->inner();
  for (auto _ : state) {
    ActiveInodeAddr ref = ActiveInodeAddr::create(ino, inner);
    benchmark::DoNotOptimize(ref.addr());
  }
}
BENCHMARK(BM_RefTakeRelease)->ThreadRange(1, 8)->UseRealTime();

void BM_RefReference(benchmark::State& state) {
  static platform::ConcurrentMap<Ino, std::uint64_t> counts(InodeTable::kShards);
  const Ino ino = static_cast<Ino>(state.thread_index()) * 1000;
  counts.insert(ino, 0);
  for (auto _ : state) {
    counts.update(ino, [](auto& slot) { ++slot.value(); });
    counts.update(ino, [](auto& slot) { --slot.value(); });
  }
}
BENCHMARK(BM_RefReference)->ThreadRange(1, 8)->UseRealTime();

// ---- names -----------------------------------------------------------------------

// state.range(0): how many of the 100,000 names the loop cycles through
// (all of them, or a working set of 1,000 that stays in the caches).
void BM_AllocateHitAndActiveChild(benchmark::State& state) {
  Layer& layer = Layer::get();
  const int spread = static_cast<int>(state.range(0));
  int i = 0;
  for (auto _ : state) {
    const std::string& name = Layer::name(i);
    benchmark::DoNotOptimize(layer.ll->allocate_or_reuse_ino(layer.mount, name));
    benchmark::DoNotOptimize(layer.ll->active_child_inode(layer.mount, name));
    i = (i + 7919) % spread;
  }
}
BENCHMARK(BM_AllocateHitAndActiveChild)->Arg(kNames)->Arg(1000);

void BM_NamesReference(benchmark::State& state) {
  static const auto maps = [] {
    std::pair<std::unordered_map<NameKey, Ino, NameKeyHash>, std::unordered_map<Ino, INode>> m;
    for (int i = 0; i < kNames; ++i) {
      m.first.emplace(NameKey{2, Layer::name(i)}, 100 + i);
      m.second.emplace(100 + i, attrs(100 + i, 2, INodeType::File));
    }
    return m;
  }();
  const int spread = static_cast<int>(state.range(0));
  int i = 0;
  for (auto _ : state) {
    const Ino ino = maps.first.find(NameKey{2, Layer::name(i)})->second;
    benchmark::DoNotOptimize(maps.first.find(NameKey{2, Layer::name(i)})->second);
    benchmark::DoNotOptimize(std::optional<INode>(maps.second.find(ino)->second));
    i = (i + 7919) % spread;
  }
}
BENCHMARK(BM_NamesReference)->Arg(kNames)->Arg(1000);

// ---- file handles ------------------------------------------------------------------

void BM_CaptureFileHandle(benchmark::State& state) {
  Layer& layer = Layer::get();
  ActiveInodeAddr addr = ActiveInodeAddr::create(layer.files[42], layer.ll->inner());
  auto loop = [&]() -> platform::Task<void> {
    for (auto _ : state) {
      auto handle = co_await layer.ll->capture_file_handle(addr);
      benchmark::DoNotOptimize(handle->id());
    }
  };
  platform::block_on(loop());
}
BENCHMARK(BM_CaptureFileHandle)->UseRealTime();

void BM_CaptureReference(benchmark::State& state) {
  Layer& layer = Layer::get();
  const Ino ino = layer.files[42];
  platform::AsyncMutex mutex;
  auto loop = [&]() -> platform::Task<void> {
    for (auto _ : state) {
      platform::MutexGuard held = co_await mutex.lock();
      benchmark::DoNotOptimize(layer.ll->inner()->itable.get(ino));
    }
  };
  platform::block_on(loop());
}
BENCHMARK(BM_CaptureReference)->UseRealTime();

// ---- repository locations ----------------------------------------------------------

void BM_ResolveDepth10(benchmark::State& state) {
  Layer& layer = Layer::get();
  for (auto _ : state) benchmark::DoNotOptimize(layer.ll->resolve_repo_location(layer.deep));
}
BENCHMARK(BM_ResolveDepth10);

void BM_ResolveReference(benchmark::State& state) {
  std::unordered_map<Ino, std::pair<Ino, std::string>> parents;
  for (Ino i = 1; i <= kDepth + 1; ++i) parents.emplace(100 + i, std::pair{99 + i, "dir" + std::to_string(i)});
  for (auto _ : state) {
    std::vector<std::string> names;
    Ino current = 100 + kDepth + 1;
    while (current != 100) {
      const auto& [parent, name] = parents.at(current);
      names.push_back(name);
      current = parent;
    }
    std::reverse(names.begin(), names.end());
    benchmark::DoNotOptimize(fmt::format("{}", fmt::join(names, "/")));
  }
}
BENCHMARK(BM_ResolveReference);

}  // namespace
}  // namespace nolu::core

BENCHMARK_MAIN();
