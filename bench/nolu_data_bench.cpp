// Data-layer lookups against a plain concurrent-map lookup of the same
// value. NoluData::repo_entry computes the repository key (one identity-map
// lookup, copying the id) and then looks the loaded map up; the reference
// is a single lookup by id. A memo hit adds the freshness test to a lookup.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "kv_cache/kv_cache.hpp"
#include "nolu/platform/concurrent_map.hpp"
#include "nolu/platform/runtime.hpp"
#include "nolu/sdk/client.hpp"
#include "nolu/sdk/vcs_client.hpp"
#include "nolu_data/nolu_data.hpp"
#include "nolu_data_bench_access.hpp"

namespace nolu::core {

namespace {

// Threads pick a repository by index modulo this count, so up to 64 threads each look up a
// different one.
constexpr int kDataRepos = 64;

std::string repo_name(int i) { return "repository-" + std::to_string(i); }
// Starting at 1000 keeps the number at four digits, so all ids have the same length and compare at
// similar cost.
std::string repo_id(int i) { return "repo_0123456789abcdef" + std::to_string(1000 + i); }

// The benchmarks only store and look up this client; they never send a call through it.
std::shared_ptr<sdk::VcsClient> offline_client(const std::string& id) {
  auto org = sdk::NoluClient::builder().with_base_url("http://127.0.0.1:9/v1").build();
  return sdk::VcsClient::create(org->channel(), org->api_key(), id, org->retry());
}

struct Loaded {
  std::shared_ptr<NoluData> data;
  platform::ConcurrentMap<std::string, RepoEntry> reference;

  // repo_entry needs both steps for a repository: the registered identity turns "acme" and the
  // name into an id, and the inserted state is what that id then finds. The reference map gets the
  // same ids and clients.
  Loaded() {
    data = *platform::block_on(NoluData::create(NoluConfig{}));
    for (int i = 0; i < kDataRepos; ++i) {
      auto client = offline_client(repo_id(i));
      (void)data->keys().register_repository_identity(ResolvedRepository{repo_id(i), "acme", repo_name(i)});
      NoluDataTestAccess::insert_state(*data, repo_id(i), client);
      reference.insert(repo_id(i), RepoEntry{client, std::make_shared<RepoStateLock>(RepoState{})});
    }
  }
  // The local static is built once even when several threads arrive together; the others wait.
  // Each benchmark calls this before its loop, so the setup is not timed.
  static Loaded& get() {
    static Loaded loaded;
    return loaded;
  }
};

void BM_RepoEntry(benchmark::State& state) {
  Loaded& loaded = Loaded::get();
  const std::string name = repo_name(state.thread_index() % kDataRepos);
  for (auto _ : state) {
    auto entry = loaded.data->repo_entry("acme", name);
    benchmark::DoNotOptimize(entry);
  }
}
BENCHMARK(BM_RepoEntry)->Threads(1)->Threads(4);

void BM_RepoEntryReference(benchmark::State& state) {
  Loaded& loaded = Loaded::get();
  // The id is built outside the loop, so only the map lookup is timed.
  const std::string id = repo_id(state.thread_index() % kDataRepos);
  for (auto _ : state) {
    auto entry = loaded.reference.get(id);
    benchmark::DoNotOptimize(entry);
  }
}
BENCHMARK(BM_RepoEntryReference)->Threads(1)->Threads(4);

using RepoListMemo = KvMemCache<std::string, std::shared_ptr<const std::vector<RepoInfo>>>;

void BM_MemoFreshHit(benchmark::State& state) {
  // The lifetime of 300 seconds is meant to outlast the run, so that each get finds a fresh entry.
  RepoListMemo memo(TtlInvalidationPolicy{std::chrono::seconds(300)});
  memo.insert("acme", std::make_shared<const std::vector<RepoInfo>>(100));
  const std::string key = "acme";
  for (auto _ : state) {
    auto hit = memo.get(key);
    benchmark::DoNotOptimize(hit);
  }
}
BENCHMARK(BM_MemoFreshHit);

void BM_MemoReference(benchmark::State& state) {
  platform::ConcurrentMap<std::string, std::shared_ptr<const std::vector<RepoInfo>>> map;
  // Same key and value types as the memo, and a list of the same 100 entries behind a shared
  // pointer, so the difference in time comes from the cache around the lookup.
  map.insert("acme", std::make_shared<const std::vector<RepoInfo>>(100));
  const std::string key = "acme";
  for (auto _ : state) {
    auto hit = map.get(key);
    benchmark::DoNotOptimize(hit);
  }
}
BENCHMARK(BM_MemoReference);

}  // namespace
}  // namespace nolu::core
