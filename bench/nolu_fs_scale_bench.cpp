// The facade at scale, over the fake service on loopback, prefetch off,
// each against a reference in the same run:
//   BM_ReadColdByPath        NoluVfs::read_bytes of a 1 KiB file never read
//                            before, in a 20,000-file repository (200
//                            directories of 100 files) whose directory a
//                            walk has opened: ResolvePath + GetBlob, as the
//                            setup checks in the call log
//     vs BM_ReadColdRawCalls the same two calls through the repository's
//                            client alone, with the commit the layer holds
//   BM_WalkColdDirectory     a walk to a file of a directory no walk has
//                            entered yet (counters: its ListTree calls, and
//                            the first walk's, which opened the repository)
//   BM_WriteRepeatedByPath   NoluVfs::write_bytes of 4 KiB over one file of
//                            a 1,000-entry directory (new bytes each time)
//   BM_WriteNewFileByPath    the same making a new file there each time:
//                            ApplyOps + SnapshotChange per write (besides
//                            listings of the directory), as the setup checks
//     vs BM_ModifyRawChange, the same changes through the change writer
//        BM_CreateRawChange  alone (another repository seeded alike)
//   (counters: ListTree calls per write, and those of a walk to another
//   entry right after a write)
// Every benchmark also reports the process's CPU time per iteration
// (cpu_us): the fake runs in its own process, so this is our side alone.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "bench_fake_service.hpp"
#include "bench_layer_config.hpp"
#include "bench_process_cpu.hpp"
#include "nolu/platform/runtime.hpp"
#include "nolu/sdk/vcs_client.hpp"
#include "nolu_data/nolu_data.hpp"
#include "nolu_fs/nolu_vfs.hpp"
#include "vfs_test_access.hpp"

namespace nolu::core {
namespace {

using ScaleClock = std::chrono::steady_clock;

// The big repository's files are small, so that seeding 20,000 of them
// stays quick; the writes are 4 KiB.
constexpr std::size_t kBigFileSize = 1024;
constexpr std::size_t kWideWriteSize = 4096;
constexpr std::size_t kBigDirs = 200;
constexpr std::size_t kBigFiles = 100;
// Directories d000..d099 are left for walks, d100..d199 for cold reads.
constexpr std::size_t kWalkDirs = 100;
constexpr std::size_t kWideEntries = 1000;

std::string big_path(std::size_t dir, std::size_t file) { return fmt::format("d{:03}/f{:02}.bin", dir, file); }

// Content unique to each path, so no two files share a blob.
std::string scale_content(const std::string& path) {
  std::string text = path + "\n";
  text.resize(kBigFileSize, static_cast<char>('a' + path.size() % 26));
  return text;
}

std::size_t scale_calls(const char* method) {
  auto calls = bench::fake_service().calls(method);
  if (!calls) bench::setup_failed("call log", calls.error().to_string());
  return calls->size();
}

// The methods of the calls since the log was last cleared, in order;
// listings left out when `listings` is false.
std::vector<std::string> scale_call_methods(bool listings) {
  auto calls = bench::fake_service().calls();
  if (!calls) bench::setup_failed("call log", calls.error().to_string());
  std::vector<std::string> methods;
  for (const auto& call : *calls) {
    std::string method = call.at("method").get<std::string>();
    if (listings || method != "ListTree") methods.push_back(std::move(method));
  }
  return methods;
}

// Ends the run unless the calls since the log was cleared are `expected`
// (and, when `listings_apart`, any number of ListTree calls besides).
void scale_expect_calls(const char* what, const std::vector<std::string>& expected, bool listings_apart = false) {
  const std::vector<std::string> got = scale_call_methods(!listings_apart);
  if (got != expected) bench::setup_failed(what, fmt::format("calls {}", fmt::join(scale_call_methods(true), ", ")));
}

NoluVfs scale_build(NoluConfig c) {
  // The sweeper stays away: the facade's writes flush themselves.
  c.wal.idle_threshold = std::chrono::hours(1);
  c.wal.max_dirty_age = std::chrono::hours(1);
  auto built = platform::block_on(NoluVfs::builder(std::move(c)).build());
  if (!built) bench::setup_failed("build", built.error().to_string());
  return std::move(*built);
}

// acme/big: 200 directories of 100 files, seeded once per process, and one
// facade over it that has opened the repository by a first walk.
struct BigRepo {
  std::optional<NoluVfs> vfs;
  std::shared_ptr<sdk::VcsClient> client;
  vcs::CommitOid commit{};
  double seed_s = 0;
  double first_walk_ms = 0;
  std::size_t first_walk_list_tree = 0;
  std::size_t next_walk_dir = 1;      // d000 is the first walk's
  std::size_t next_read = 0;          // over the read directories' files f01..f99
  std::size_t opened_read_dir = 0;    // read directories opened so far (from d100)
  std::size_t next_raw = 0;

  BigRepo() {
    nlohmann::json files = nlohmann::json::object();
    for (std::size_t d = 0; d < kBigDirs; ++d) {
      for (std::size_t f = 0; f < kBigFiles; ++f) {
        const std::string path = big_path(d, f);
        files[path] = scale_content(path);
      }
    }
    ScaleClock::time_point t0 = ScaleClock::now();
    auto seeded = bench::fake_service().seed_repo("acme", "k1", "big", files);
    if (!seeded) bench::setup_failed("seed big", seeded.error().to_string());
    seed_s = std::chrono::duration<double>(ScaleClock::now() - t0).count();
    vfs.emplace(scale_build(bench::acme_config(bench::fake_service())));

    const std::size_t list_before = scale_calls("ListTree");
    t0 = ScaleClock::now();
    if (auto walked = platform::block_on(vfs->lookup_path("/acme/big/" + big_path(0, 0))); !walked) {
      bench::setup_failed("first walk", walked.error().to_string());
    }
    first_walk_ms = std::chrono::duration<double, std::milli>(ScaleClock::now() - t0).count();
    first_walk_list_tree = scale_calls("ListTree") - list_before;

    auto loaded = platform::block_on(NoluVfsTestAccess::ll(*vfs).data()->repo_client_and_checkout("acme", "big"));
    if (!loaded) bench::setup_failed("client", loaded.error().to_string());
    client = loaded->first;
    commit = loaded->second.commit_id;

    // A cold read of a file whose directory is open makes exactly the two
    // calls, and gives the file's bytes.
    const auto [path, expected] = next_cold_file();
    if (auto cleared = bench::fake_service().clear_calls(); !cleared) {
      bench::setup_failed("clear calls", cleared.error().to_string());
    }
    auto bytes = platform::block_on(vfs->read_bytes("/acme/big/" + path));
    if (!bytes || std::string(bytes->begin(), bytes->end()) != expected) bench::setup_failed("cold read", path);
    scale_expect_calls("cold read", {"ResolvePath", "GetBlob"});
  }

  // The next file never read, its directory opened first (by a walk to
  // its f00, outside any timing) when it is the directory's first.
  std::pair<std::string, std::string> next_cold_file() {
    const std::size_t per_dir = kBigFiles - 1;
    const std::size_t dir_index = next_read / per_dir;
    if (dir_index >= kBigDirs - kWalkDirs) bench::setup_failed("cold read", "every file has been read");
    const std::size_t dir = kWalkDirs + dir_index;
    if (dir_index >= opened_read_dir) {
      if (auto walked = platform::block_on(vfs->lookup_path("/acme/big/" + big_path(dir, 0))); !walked) {
        bench::setup_failed("open directory", walked.error().to_string());
      }
      opened_read_dir = dir_index + 1;
    }
    const std::string path = big_path(dir, 1 + next_read % per_dir);
    ++next_read;
    return {path, scale_content(path)};
  }
};

BigRepo& big_repo() {
  static BigRepo* repo = new BigRepo();
  return *repo;
}

void BM_ReadColdByPath(benchmark::State& state) {
  BigRepo& big = big_repo();
  NoluVfs& vfs = *big.vfs;
  const bench::ProcessCpuMeter cpu;
  for (auto _ : state) {
    if (big.next_read >= (kBigDirs - kWalkDirs) * (kBigFiles - 1)) {
      state.SkipWithError("every file has been read");
      break;
    }
    // A new directory is opened while the timer is stopped (once every 99 reads).
    const bool opens = big.next_read % (kBigFiles - 1) == 0;
    if (opens) state.PauseTiming();
    const auto [path, expected] = big.next_cold_file();
    if (opens) state.ResumeTiming();
    auto bytes = platform::block_on(vfs.read_bytes("/acme/big/" + path));
    if (!bytes || bytes->size() != kBigFileSize) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(bytes);
  }
  cpu.report(state);
}
BENCHMARK(BM_ReadColdByPath)->UseRealTime()->Unit(benchmark::kMicrosecond);

// The same two calls made raw: ResolvePath at the commit the layer holds,
// then the whole blob, through the repository's client.
void BM_ReadColdRawCalls(benchmark::State& state) {
  BigRepo& big = big_repo();
  const bench::ProcessCpuMeter cpu;
  for (auto _ : state) {
    const std::size_t i = big.next_raw++ % (kBigDirs * kBigFiles);
    const std::string path = big_path(i / kBigFiles, i % kBigFiles);
    const bool read = platform::block_on([&]() -> platform::Task<bool> {
      auto resolved = co_await big.client->resolve_path(vcs::view_spec::View(vcs::CommitView{big.commit}), path);
      if (!resolved || !resolved->entry || !resolved->entry->target_oid) co_return false;
      const vcs::BlobOid oid = resolved->entry->target_oid->as<vcs::oid_kind::Blob>();
      const std::uint64_t size = resolved->entry->size_bytes;
      auto blob = co_await big.client->get_blob(oid, 0, size, size);
      co_return blob && blob->size() == kBigFileSize;
    }());
    if (!read) state.SkipWithError("raw read failed");
  }
  cpu.report(state);
}
BENCHMARK(BM_ReadColdRawCalls)->UseRealTime()->Unit(benchmark::kMicrosecond);

// A walk into a directory nobody has listed yet: a fixed number of walks
// per run, as each takes a directory of its own.
void BM_WalkColdDirectory(benchmark::State& state) {
  BigRepo& big = big_repo();
  NoluVfs& vfs = *big.vfs;
  const std::size_t list_before = scale_calls("ListTree");
  const bench::ProcessCpuMeter cpu;
  for (auto _ : state) {
    if (big.next_walk_dir >= kWalkDirs) {
      state.SkipWithError("every walk directory has been walked");
      break;
    }
    auto walked = platform::block_on(vfs.lookup_path("/acme/big/" + big_path(big.next_walk_dir++, 0)));
    if (!walked) state.SkipWithError("walk failed");
  }
  cpu.report(state);
  if (state.iterations() == 0) return;
  state.counters["list_tree_per_walk"] =
      static_cast<double>(scale_calls("ListTree") - list_before) / static_cast<double>(state.iterations());
  state.counters["first_walk_ms"] = big.first_walk_ms;
  state.counters["first_walk_list_tree"] = static_cast<double>(big.first_walk_list_tree);
  state.counters["seed_s"] = big.seed_s;
}
BENCHMARK(BM_WalkColdDirectory)->Iterations(20)->UseRealTime()->Unit(benchmark::kMicrosecond);

// ---- tracked writes in a wide directory --------------------------------------

std::string wide_entry(std::size_t i) { return fmt::format("dir/e{:04}.txt", i); }

// acme/wide and acme/wideref, each with dir/ of 1,000 entries (target.bin
// among them, 4 KiB); one facade over both that has walked to target.bin.
struct WideDir {
  std::optional<NoluVfs> vfs;
  std::vector<std::uint8_t> payload;
  std::size_t next_new = 0;
  std::size_t next_ref_new = 0;
  // ListTree calls of a walk to another entry of dir/ right after a write.
  std::size_t walk_after_write_list_tree = 0;

  WideDir() : payload(kWideWriteSize, 'p') {
    nlohmann::json files = nlohmann::json::object();
    for (std::size_t i = 0; i + 1 < kWideEntries; ++i) files[wide_entry(i)] = "entry " + std::to_string(i) + "\n";
    files["dir/target.bin"] = std::string(payload.begin(), payload.end());
    for (const char* repo : {"wide", "wideref"}) {
      if (auto seeded = bench::fake_service().seed_repo("acme", "k1", repo, files); !seeded) {
        bench::setup_failed("seed wide", seeded.error().to_string());
      }
    }
    vfs.emplace(scale_build(bench::acme_config(bench::fake_service())));
    for (const char* repo : {"wide", "wideref"}) walk_to(repo, "dir/target.bin");

    // A first write of each repository fetches its client's ApplyOps
    // policy, once.
    bump();
    if (auto written = platform::block_on(vfs->write_bytes("/acme/wide/dir/target.bin", payload)); !written) {
      bench::setup_failed("first write", written.error().to_string());
    }
    NoluData& data = *NoluVfsTestAccess::ll(*vfs).data();
    const bool sent = platform::block_on(bench::raw_change(data, "wideref", [&](WriteGuard& g) {
      return g.modify_file("dir/target.bin", vcs::Bytes(payload));
    }));
    if (!sent) bench::setup_failed("first reference change", "failed");
    // Then one write over the file and one new file: each ApplyOps +
    // SnapshotChange before returning, besides any listing (counted by the
    // benchmarks).
    for (const bool fresh : {false, true}) {
      if (auto cleared = bench::fake_service().clear_calls(); !cleared) {
        bench::setup_failed("clear calls", cleared.error().to_string());
      }
      bump();
      const std::string path = fresh ? next_new_path() : "/acme/wide/dir/target.bin";
      if (auto written = platform::block_on(vfs->write_bytes(path, payload)); !written) {
        bench::setup_failed("write", written.error().to_string());
      }
          scale_expect_calls(fresh ? "new file" : "write", {"ApplyOps", "SnapshotChange"}, true);
    }
    const std::size_t before = scale_calls("ListTree");
    walk_to("wide", wide_entry(500));
    walk_after_write_list_tree = scale_calls("ListTree") - before;
  }

  void bump() { payload[0] = static_cast<std::uint8_t>('a' + (payload[0] - 'a' + 1) % 26); }
  std::string next_new_path() { return fmt::format("/acme/wide/dir/new-{:06}.bin", next_new++); }
  void walk_to(const std::string& repo, const std::string& entry) {
    if (auto walked = platform::block_on(vfs->lookup_path(fmt::format("/acme/{}/{}", repo, entry))); !walked) {
      bench::setup_failed("walk", walked.error().to_string());
    }
  }
};

WideDir& wide_dir() {
  static WideDir* dir = new WideDir();
  return *dir;
}

// The ListTree calls a loop of writes made, per write: each write gives
// the directory and those above it new trees; the directory's listing is
// derived, but making a name lists the trees above it (for their ignore
// files), and a listing not derived costs a page per 500 entries.
class ListTreeMeter {
 public:
  ListTreeMeter() : start_(scale_calls("ListTree")) {}
  void report(benchmark::State& state) const {
    if (state.iterations() == 0) return;
    state.counters["list_tree_per_write"] =
        static_cast<double>(scale_calls("ListTree") - start_) / static_cast<double>(state.iterations());
  }

 private:
  std::size_t start_;
};

// Writes through the facade, one path per iteration from `next_path`.
template <class NextPath>
void write_loop(benchmark::State& state, NextPath next_path) {
  WideDir& wide = wide_dir();
  const ListTreeMeter listings;
  const bench::ProcessCpuMeter cpu;
  for (auto _ : state) {
    wide.bump();
    if (!platform::block_on(wide.vfs->write_bytes(next_path(wide), wide.payload))) state.SkipWithError("write failed");
  }
  cpu.report(state);
  listings.report(state);
  state.counters["walk_after_write_list_tree"] = static_cast<double>(wide.walk_after_write_list_tree);
}

// The reference: the change `op(guard, wide)` gives, through the change
// writer alone, in acme/wideref.
template <class Op>
void raw_change_loop(benchmark::State& state, Op op) {
  WideDir& wide = wide_dir();
  NoluData& data = *NoluVfsTestAccess::ll(*wide.vfs).data();
  const bench::ProcessCpuMeter cpu;
  for (auto _ : state) {
    wide.bump();
    const bool sent =
        platform::block_on(bench::raw_change(data, "wideref", [&](WriteGuard& g) { return op(g, wide); }));
    if (!sent) state.SkipWithError("change failed");
  }
  cpu.report(state);
}

void BM_WriteRepeatedByPath(benchmark::State& state) {
  write_loop(state, [](WideDir&) { return std::string("/acme/wide/dir/target.bin"); });
}
BENCHMARK(BM_WriteRepeatedByPath)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_WriteNewFileByPath(benchmark::State& state) {
  write_loop(state, [](WideDir& wide) { return wide.next_new_path(); });
}
BENCHMARK(BM_WriteNewFileByPath)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_ModifyRawChange(benchmark::State& state) {
  raw_change_loop(state, [](WriteGuard& g, WideDir& wide) {
    return g.modify_file("dir/target.bin", vcs::Bytes(wide.payload));
  });
}
BENCHMARK(BM_ModifyRawChange)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_CreateRawChange(benchmark::State& state) {
  raw_change_loop(state, [](WriteGuard& g, WideDir& wide) {
    return g.create_file(fmt::format("dir/new-{:06}.bin", wide.next_ref_new++), vcs::Bytes(wide.payload), false);
  });
}
BENCHMARK(BM_CreateRawChange)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace nolu::core
