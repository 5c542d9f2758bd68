// Costs of the runtime's basic steps: locking from coroutines with and
// without contention, spawning and joining a task, block_on from outside the
// runtime, and broadcast send/receive.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "nolu/platform/channel.hpp"
#include "nolu/platform/runtime.hpp"
#include "nolu/platform/sync.hpp"

namespace nolu::platform {
namespace {

// Every benchmark runs its loop inside one task, so the benchmark thread only
// waits; real time is what counts.
void BM_MutexUncontended(benchmark::State& state) {
  AsyncMutex m;
  block_on([&]() -> Task<void> {
    for (auto _ : state) {
      auto g = co_await m.lock();
      benchmark::DoNotOptimize(g);
    }
  }());
}
BENCHMARK(BM_MutexUncontended)->UseRealTime();

// `range(0)` tasks, each locking and unlocking the same mutex `kRounds`
// times; one iteration is one lock/unlock.
void BM_MutexContended(benchmark::State& state) {
  constexpr int kRounds = 2000;
  const int tasks = static_cast<int>(state.range(0));
  AsyncMutex m;
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<JoinHandle<void>> handles;
    state.ResumeTiming();
    for (int t = 0; t < tasks; ++t)
      handles.push_back(spawn([m]() -> Task<void> {
        for (int i = 0; i < kRounds; ++i) {
          auto g = co_await m.lock();
          benchmark::DoNotOptimize(g);
        }
      }));
    block_on([&]() -> Task<void> {
      for (auto& h : handles) (void)co_await h.join();
    }());
  }
  state.SetItemsProcessed(state.iterations() * tasks * kRounds);
}
BENCHMARK(BM_MutexContended)->Arg(8)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_SpawnJoin(benchmark::State& state) {
  block_on([&]() -> Task<void> {
    for (auto _ : state) {
      auto r = co_await spawn([]() -> Task<int> { co_return 1; }()).join();
      benchmark::DoNotOptimize(r);
    }
  }());
}
BENCHMARK(BM_SpawnJoin)->UseRealTime();

void BM_BlockOn(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(block_on([]() -> Task<int> { co_return 1; }()));
}
BENCHMARK(BM_BlockOn)->UseRealTime();

// One sender, `range(0)` receivers; one iteration is one item sent and
// received by every receiver.
void BM_Broadcast(benchmark::State& state) {
  constexpr int kItems = 10000;
  const int receivers = static_cast<int>(state.range(0));
  for (auto _ : state) {
    auto [tx, rx] = BroadcastChannel<std::uint64_t>::create(1024);
    std::vector<JoinHandle<std::uint64_t>> handles;
    for (int r = 0; r < receivers; ++r)
      handles.push_back(spawn([](BroadcastReceiver<std::uint64_t> rx) -> Task<std::uint64_t> {
        std::uint64_t sum = 0;
        for (;;) {
          auto item = co_await rx.recv();
          if (item) {
            sum += *item;
          } else if (std::holds_alternative<Closed>(item.error())) {
            co_return sum;
          }
        }
      }(tx.subscribe())));
    { auto unused = std::move(rx); }
    block_on([&, tx = std::move(tx)]() mutable -> Task<void> {
      for (std::uint64_t i = 0; i < kItems; ++i) {
        (void)tx.send(i);
        if (i % 512 == 0) co_await yield_now();  // let receivers keep up
      }
      { auto gone = std::move(tx); }
      for (auto& h : handles) benchmark::DoNotOptimize(co_await h.join());
    }());
  }
  state.SetItemsProcessed(state.iterations() * kItems);
}
BENCHMARK(BM_Broadcast)->Arg(1)->Arg(4)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace nolu::platform
