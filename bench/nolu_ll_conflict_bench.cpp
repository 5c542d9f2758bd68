// Conflicted files and the write-back backend, each against a reference
// doing the bare work in the same run:
//   fetch_materialized_conflict, cache    vs the conflict cache's get of the
//   hit, 1 to 8 threads on their own         same key plus one size update
//   files                                    of the entry
//   NoluWalBackend::load of a file whose  vs NoluData::read_blob of the
//   1 MiB blob is in the blob cache          whole blob (the data layer's
//                                            read alone)
#include <benchmark/benchmark.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "nolu/platform/runtime.hpp"
#include "nolu_data/nolu_data.hpp"
#include "nolu_ll/inode_store.hpp"
#include "nolu_ll/nolu_ll_internal.hpp"

namespace nolu::core {
namespace {

constexpr int kConflictThreads = 8;
constexpr std::size_t kLoadBlobSize = 1 << 20;

vcs::BlobOid conflict_bench_blob(std::uint8_t seed) {
  vcs::BlobOid oid;
  oid.value[0] = 0xc0;
  oid.value[19] = seed;
  return oid;
}

// One layer for the whole run (no service): acme/web mounted, one
// conflicted file per thread with its rendering cached, and big.bin whose
// 1 MiB blob sits in the blob cache.
struct ConflictLayer {
  std::optional<NoluLL> ll;
  Ino mount = 0;
  std::vector<Ino> conflicted;
  std::vector<FileWalKey> keys;
  PathConflictOids terms{{conflict_bench_blob(1), conflict_bench_blob(2)}, {conflict_bench_blob(3)}};
  Ino big = 0;
  vcs::BlobOid big_blob = conflict_bench_blob(9);

  ConflictLayer() {
    NoluConfig config;
    config.api_base_url = "http://127.0.0.1:9";
    config.prefetch_enabled = false;
    config.orgs.push_back(OrgConfig{"acme", platform::SecretString("key"), {}, MountedRepos::all()});
    ll.emplace(*platform::block_on(NoluLL::new_with_runtime_options(std::move(config), TaskSpawner::runtime(), {})));
    const Ino org = *ll->org_dir_addr("acme");
    mount = allocate_or_reuse_ino(*ll, org, "web");
    register_structural(
        *ll,
        InoEntry::new_with_repo(mount, "web", INode{org, {}, {}, mount, 0, 0, 0, 0755, INodeType::Directory},
                                Backing::stored(StoredOid::tree({})), mount, false, intern_repo_id(*ll, "acme", "web")),
        StructuralNode::repo_mount(std::make_shared<const RepoMountInfo>(
            RepoMountInfo{std::make_shared<const std::string>("web-id"), "acme", "web", std::nullopt, mount, true})));
    const platform::SharedBytes rendering = platform::SharedBytes::copy_of(std::string(4096, 'r'));
    for (int i = 0; i < kConflictThreads; ++i) {
      const Ino ino = add("conflicted-" + std::to_string(i), Backing::stored(StoredOid::conflicted(terms.adds, terms.removes)));
      conflicted.push_back(ino);
      keys.push_back(*current_wal_key(*ll, ino));
      inodes(*ll).conflicts.insert(keys.back(), rendering);
    }
    big = add("big.bin", Backing::stored(StoredOid::blob(big_blob)));
    std::vector<std::uint8_t> bytes(kLoadBlobSize);
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 131);
    ll->data()->cache_bundle().blob_cache().insert(ObjectKey(big_blob.value.begin(), big_blob.value.end()),
                                                   platform::SharedBytes::copy_of(bytes));
  }

  // Pinned, as the facade's pin map would hold what it walked.
  Ino add(const std::string& name, Backing backing) {
    const Ino ino = allocate_or_reuse_ino(*ll, mount, name);
    InoEntry entry = InoEntry::new_with_repo(ino, name, INode{mount, {}, {}, ino, 0, 0, 0, 0644, INodeType::File},
                                             std::move(backing), mount, false, intern_repo_id(*ll, "acme", "web"));
    entry.pinned = true;
    (void)inodes(*ll).itable.insert_if_absent(std::move(entry));
    return ino;
  }

  static ConflictLayer& get() {
    static ConflictLayer layer;
    return layer;
  }
};

void BM_ConflictFetchHit(benchmark::State& state) {
  ConflictLayer& layer = ConflictLayer::get();
  const FileWalKey key = layer.keys[static_cast<std::size_t>(state.thread_index())];
  auto loop = [&]() -> platform::Task<void> {
    for (auto _ : state) {
      auto rendered = co_await fetch_materialized_conflict(*layer.ll, key, layer.terms);
      benchmark::DoNotOptimize(rendered->size());
    }
  };
  platform::block_on(loop());
}
BENCHMARK(BM_ConflictFetchHit)->ThreadRange(1, kConflictThreads)->UseRealTime();

void BM_ConflictHitReference(benchmark::State& state) {
  ConflictLayer& layer = ConflictLayer::get();
  const FileWalKey key = layer.keys[static_cast<std::size_t>(state.thread_index())];
  InodeStore& inodes = core::inodes(*layer.ll);
  auto loop = [&]() -> platform::Task<void> {
    for (auto _ : state) {
      std::optional<platform::SharedBytes> cached = co_await inodes.conflicts.get(key);
      inodes.itable.modify(key.addr, [&](InoEntry& e) { e.attrs.size = cached->size(); });
      benchmark::DoNotOptimize(cached->size());
    }
  };
  platform::block_on(loop());
}
BENCHMARK(BM_ConflictHitReference)->ThreadRange(1, kConflictThreads)->UseRealTime();

void BM_LoadCachedBlob(benchmark::State& state) {
  ConflictLayer& layer = ConflictLayer::get();
  const FileWalKey key = *current_wal_key(*layer.ll, layer.big);
  const NoluWalBackend& backend = file_wal(*layer.ll)->backend();
  auto loop = [&]() -> platform::Task<void> {
    for (auto _ : state) {
      auto loaded = co_await backend.load(key);
      if (!loaded || loaded->content.size() != kLoadBlobSize) state.SkipWithError("load failed");
      benchmark::DoNotOptimize(loaded->content.data());
    }
  };
  platform::block_on(loop());
}
BENCHMARK(BM_LoadCachedBlob)->UseRealTime();

void BM_LoadReference(benchmark::State& state) {
  ConflictLayer& layer = ConflictLayer::get();
  NoluData& data = *layer.ll->data();
  auto loop = [&]() -> platform::Task<void> {
    for (auto _ : state) {
      auto blob = co_await data.read_blob("acme", "web", layer.big_blob, 0, 0);
      benchmark::DoNotOptimize(blob->data());
    }
  };
  platform::block_on(loop());
}
BENCHMARK(BM_LoadReference)->UseRealTime();

}  // namespace
}  // namespace nolu::core
