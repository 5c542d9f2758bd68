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
//   and 32                                  plain std::unordered_map
//   lookup of a live child three         vs an async mutex lock and unlock
//   directories below its mount, 1 to       in a task (the publication's
//   8 threads each on its own               state), the name found in a
//   repository                              plain map, the entry copied
//   realtime hint buffer: record 8,192   vs the same hints appended to a
//   hints over 1,024 ops, then one          std::map of vectors by op id,
//   selective drain                         then merged into a path map
#include <benchmark/benchmark.h>

#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "nolu/platform/concurrent_map.hpp"
#include "nolu/platform/runtime.hpp"
#include "nolu/platform/sync.hpp"
#include "nolu_ll/inode_store.hpp"
#include "nolu_ll/name_index.hpp"
#include "nolu_ll/nolu_ll_internal.hpp"
#include "nolu_ll/realtime_watcher.hpp"

namespace nolu::core {
namespace {

constexpr int kNames = 100'000;
constexpr int kDepth = 32;
constexpr int kRepos = 8;
constexpr int kLookupDepth = 3;

INode attrs(Ino ino, Ino parent, INodeType kind) {
  return INode{parent, {}, {}, ino, 0, 0, 0, kind == INodeType::Directory ? std::uint16_t{0755} : std::uint16_t{0644},
               kind};
}

// One layer for the whole run: acme/web mounted, kNames files directly in
// the mount, a chain of kDepth directories with a file in each level, and
// kRepos more repositories, each with d1/d2/d3/file.txt.
struct Layer {
  std::optional<NoluLL> ll;
  Ino mount = 0;
  std::vector<Ino> files;
  std::vector<Ino> chain;  // chain[d]: the file below d directories
  std::vector<Ino> lookup_parents;  // d3 of each further repository

  Layer() {
    NoluConfig config;
    config.api_base_url = "http://127.0.0.1:9";
    config.prefetch_enabled = false;
    config.orgs.push_back(OrgConfig{"acme", platform::SecretString("key"), {}, MountedRepos::all()});
    ll.emplace(*platform::block_on(NoluLL::new_with_runtime_options(std::move(config), TaskSpawner::runtime(), {})));
    mount = add_mount("web");
    files.reserve(kNames);
    for (int i = 0; i < kNames; ++i) files.push_back(add(mount, name(i), INodeType::File));
    Ino current = mount;
    chain.push_back(add(current, "leaf.txt", INodeType::File));
    for (int d = 1; d <= kDepth; ++d) {
      current = add(current, "dir" + std::to_string(d), INodeType::Directory);
      chain.push_back(add(current, "leaf.txt", INodeType::File));
    }
    for (int r = 0; r < kRepos; ++r) {
      const Ino repo = add_mount("repo" + std::to_string(r));
      current = repo;
      for (int d = 1; d <= kLookupDepth; ++d) current = add(current, "d" + std::to_string(d), INodeType::Directory, repo);
      add(current, "file.txt", INodeType::File, repo);
      lookup_parents.push_back(current);
    }
  }

  Ino add_mount(const std::string& repo) {
    const Ino org = *ll->org_dir_addr("acme");
    const Ino ino = allocate_or_reuse_ino(*ll, org, repo);
    auto info = std::make_shared<const RepoMountInfo>(
        RepoMountInfo{std::make_shared<const std::string>(repo + "-id"), "acme", repo, std::nullopt, ino, true});
    register_structural(
        *ll,
        InoEntry::new_with_repo(ino, repo, attrs(ino, org, INodeType::Directory), Backing::stored(StoredOid::tree({})),
                                ino, false, intern_repo_id(*ll, "acme", repo)),
        StructuralNode::repo_mount(info));
    return ino;
  }

  static const std::string& name(int i) {
    static const std::vector<std::string> names = [] {
      std::vector<std::string> out;
      for (int n = 0; n < kNames; ++n) out.push_back(fmt::format("file-{:06}.txt", n));
      return out;
    }();
    return names[static_cast<std::size_t>(i)];
  }

  // Pinned, as the facade's pin map would hold what it walked.
  Ino add(Ino parent, const std::string& name, INodeType kind, Ino owner = 0) {
    const Ino ino = allocate_or_reuse_ino(*ll, parent, name);
    InoEntry entry = InoEntry::new_with_repo(ino, name, attrs(ino, parent, kind), Backing::stored(StoredOid::blob({})),
                                             owner != 0 ? owner : mount, false, RepoId{1});
    entry.pinned = true;
    (void)inodes(*ll).itable.insert_if_absent(std::move(entry));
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
  InodeStore& inodes = core::inodes(*layer.ll);
  for (auto _ : state) {
    ActiveInodeAddr ref = ActiveInodeAddr::create(ino, inodes);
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
    benchmark::DoNotOptimize(allocate_or_reuse_ino(*layer.ll, layer.mount, name));
    benchmark::DoNotOptimize(active_child_inode(*layer.ll, layer.mount, name));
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
  ActiveInodeAddr addr = layer.ll->reference(layer.files[42]);
  auto loop = [&]() -> platform::Task<void> {
    for (auto _ : state) {
      auto handle = co_await capture_file_handle(*layer.ll, addr);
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
      benchmark::DoNotOptimize(inodes(*layer.ll).itable.get(ino));
    }
  };
  platform::block_on(loop());
}
BENCHMARK(BM_CaptureReference)->UseRealTime();

// ---- repository locations ----------------------------------------------------------

// state.range(0): how many directories lie between the mount and the file.
void BM_Resolve(benchmark::State& state) {
  Layer& layer = Layer::get();
  const Ino file = layer.chain[static_cast<std::size_t>(state.range(0))];
  for (auto _ : state) benchmark::DoNotOptimize(resolve_repo_location(*layer.ll, file));
}
BENCHMARK(BM_Resolve)->Arg(10)->Arg(kDepth);

void BM_ResolveReference(benchmark::State& state) {
  const auto depth = static_cast<Ino>(state.range(0));
  std::unordered_map<Ino, std::pair<Ino, std::string>> parents;
  for (Ino i = 1; i <= depth + 1; ++i) parents.emplace(100 + i, std::pair{99 + i, "dir" + std::to_string(i)});
  for (auto _ : state) {
    std::vector<std::string> names;
    Ino current = 100 + depth + 1;
    while (current != 100) {
      const auto& [parent, name] = parents.at(current);
      names.push_back(name);
      current = parent;
    }
    std::reverse(names.begin(), names.end());
    benchmark::DoNotOptimize(fmt::format("{}", fmt::join(names, "/")));
  }
}
BENCHMARK(BM_ResolveReference)->Arg(10)->Arg(kDepth);

// ---- lookup ------------------------------------------------------------------------

void BM_LookupLiveChildDepth3(benchmark::State& state) {
  Layer& layer = Layer::get();
  const Ino parent = layer.lookup_parents[static_cast<std::size_t>(state.thread_index()) % kRepos];
  const ActiveInodeAddr held = layer.ll->reference(parent);
  auto loop = [&]() -> platform::Task<void> {
    for (auto _ : state) {
      auto found = co_await layer.ll->lookup(held, "file.txt");
      benchmark::DoNotOptimize(found->attrs.ino);
    }
  };
  platform::block_on(loop());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LookupLiveChildDepth3)->ThreadRange(1, 8)->UseRealTime();

void BM_LookupReference(benchmark::State& state) {
  static const auto maps = [] {
    std::pair<std::unordered_map<NameKey, Ino, NameKeyHash>, std::unordered_map<Ino, INode>> m;
    for (int r = 0; r < kRepos; ++r) {
      m.first.emplace(NameKey{static_cast<Ino>(10 + r), "file.txt"}, 100 + r);
      m.second.emplace(100 + r, attrs(100 + r, 10 + r, INodeType::File));
    }
    return m;
  }();
  const Ino parent = 10 + static_cast<Ino>(state.thread_index() % kRepos);
  platform::AsyncMutex mutex;
  auto loop = [&]() -> platform::Task<void> {
    for (auto _ : state) {
      platform::MutexGuard held = co_await mutex.lock();
      const Ino ino = maps.first.find(NameKey{parent, "file.txt"})->second;
      benchmark::DoNotOptimize(std::optional<INode>(maps.second.find(ino)->second));
    }
  };
  platform::block_on(loop());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LookupReference)->ThreadRange(1, 8)->UseRealTime();

// 8,192 hints over 1,024 operations (8 each, distinct paths), as a burst of
// remote edits delivers them, then the drain of the commit advance.
constexpr std::uint64_t kHintOps = 1024;
constexpr std::uint64_t kHintsPerOp = 8;

std::vector<std::vector<Invalidation>> hint_batches() {
  std::vector<std::vector<Invalidation>> batches(kHintOps);
  for (std::uint64_t op = 0; op < kHintOps; ++op) {
    for (std::uint64_t i = 0; i < kHintsPerOp; ++i) {
      batches[op].push_back(Invalidation{fmt::format("src/dir{}/file{}.rs", op % 64, op * kHintsPerOp + i), false});
    }
  }
  return batches;
}

void BM_HintBufferRecordAndDrain(benchmark::State& state) {
  const std::vector<std::vector<Invalidation>> batches = hint_batches();
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<std::vector<Invalidation>> copies = batches;
    RealtimeWatcher watcher(vcs::ChangeId{}, 1);
    state.ResumeTiming();
    for (std::uint64_t op = 0; op < kHintOps; ++op) watcher.record_invalidations(op + 1, std::move(copies[op]));
    InvalidationOutcome outcome = watcher.drain_invalidations_through(kHintOps);
    benchmark::DoNotOptimize(outcome);
  }
}
BENCHMARK(BM_HintBufferRecordAndDrain)->Unit(benchmark::kMicrosecond);

void BM_HintBufferReference(benchmark::State& state) {
  const std::vector<std::vector<Invalidation>> batches = hint_batches();
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<std::vector<Invalidation>> copies = batches;
    std::map<std::uint64_t, std::vector<Invalidation>> pending;
    state.ResumeTiming();
    for (std::uint64_t op = 0; op < kHintOps; ++op) pending[op + 1] = std::move(copies[op]);
    std::map<std::string, bool> paths;
    for (auto& [op, hints] : pending) {
      for (Invalidation& hint : hints) paths[std::move(hint.path)] |= hint.recursive;
    }
    benchmark::DoNotOptimize(paths);
  }
}
BENCHMARK(BM_HintBufferReference)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace nolu::core
