// Name lookup at scale, as a user with a large repository meets it: one
// process, the fake service on loopback (its own process, so the heap
// counters see only this one), prefetch off, 19-character names.
//
//   BM_LookupEveryName/N      the first lookup (+ getattr) of every name of
//                             a warm N-entry directory, in listing order;
//                             counters: per lookup overall, first tenth and
//                             last tenth; references in the same run: the
//                             same lookups once the names are loaded, and a
//                             linear scan of the listing (what a lookup
//                             did before listings were searchable) for the
//                             first and last tenth's names
//   BM_LookupTree             the same over 1,000 directories of 100 files
//                             (each directory its own tree)
//
// Heap counters (mallinfo2: bytes in use in every arena plus mapped
// blocks), taken before and after with nothing else running in the
// process: per cached listing entry against what the tree cache charges,
// and per loaded inode (name-index record measured on its own, the rest is
// the inode table's entry).
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench_layer_config.hpp"
#include "nolu/platform/runtime.hpp"
#include "nolu/testing/fake_service.hpp"
#include "bench_fake_service.hpp"
#include "nolu_data/nolu_data.hpp"
#include "nolu_ll/nolu_ll_internal.hpp"

namespace nolu::core {
namespace {

using Clock = std::chrono::steady_clock;

std::size_t heap_in_use() {
  const struct mallinfo2 info = ::mallinfo2();
  return info.uordblks + info.hblkhd;
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

std::string file_name(std::size_t i) { return fmt::format("name-{:014}", i); }  // 19 characters
std::string dir_name(std::size_t i) { return fmt::format("dir--{:014}", i); }    // 19 characters

vcs::TreeOid tree_from_hex(const std::string& hex) {
  vcs::TreeOid oid;
  for (std::size_t i = 0; i < oid.value.size(); ++i) {
    oid.value[i] = static_cast<std::uint8_t>(std::stoi(hex.substr(2 * i, 2), nullptr, 16));
  }
  return oid;
}

// Per-lookup times of one pass, summarised.
struct Pass {
  std::vector<double> each;
  // Page faults per lookup (and its getattr) of each tenth of the pass, in
  // order: counted per tenth, not per lookup, as counting them is a system
  // call that slows the lookups measured between its calls.
  std::vector<double> faults;
  double caller_cpu = 0;       // CPU seconds of the thread that ran the pass
  [[nodiscard]] double total() const {
    double sum = 0;
    for (double t : each) sum += t;
    return sum;
  }
  [[nodiscard]] static double mean(const std::vector<double>& v, std::size_t from, std::size_t to) {
    double sum = 0;
    for (std::size_t i = from; i < to; ++i) sum += v[i];
    return sum / static_cast<double>(to - from);
  }
  [[nodiscard]] double first_tenth(const std::vector<double>& v) const { return mean(v, 0, v.size() / 10); }
  [[nodiscard]] double last_tenth(const std::vector<double>& v) const {
    return mean(v, v.size() - v.size() / 10, v.size());
  }
  [[nodiscard]] double first_tenth() const { return first_tenth(each); }
  [[nodiscard]] double last_tenth() const { return last_tenth(each); }
};

double thread_cpu_seconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

long minor_faults() {
  struct rusage usage {};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_minflt;
}

nolu::testing::FakeService& fake() { return bench::fake_service(); }

// A fresh layer over the fake with acme/{repo} seeded from `files`, a
// generous memory cache and no disk tier. `open` looks the repository up
// (opening it: its state, and the listings the service bundles with the
// root's).
struct Scenario {
  std::string repo_;
  std::optional<NoluLL> ll;
  std::optional<FoundChild> org;
  std::optional<FoundChild> mount;
  vcs::TreeOid root_tree{};

  Scenario(const std::string& repo, const nlohmann::json& files) : repo_(repo) {
    auto seeded = fake().seed_repo("acme", "k1", repo, files);
    if (!seeded) {
      std::fprintf(stderr, "seed: %s\n", seeded.error().to_string().c_str());
      std::abort();
    }
    root_tree = tree_from_hex(seeded->tree_oid);
    NoluConfig c = bench::acme_config(fake());
    c.cache.memory = CacheMemory::bytes(2ULL << 30);
    ll.emplace(*platform::block_on(NoluLL::new_with_runtime_options(std::move(c), TaskSpawner::runtime(), {})));
    org = look(ll->root(), "acme");
  }

  void open() { mount = look(org->addr, repo_); }

  FoundChild look(const ActiveInodeAddr& parent, const std::string& name) {
    auto found = platform::block_on(ll->lookup(parent, name));
    if (!found) {
      std::fprintf(stderr, "lookup %s: %s\n", name.c_str(), found.error().to_string().c_str());
      std::abort();
    }
    return std::move(*found);
  }
  // Looks up every (parent, name) in one task, timing each lookup alone,
  // then getattr; the answers are kept (as the kernel keeps what it looked
  // up: an inode nobody holds is dropped).
  // Page faults of the process are counted per tenth of the pass: in this
  // VM a first touch of a page costs about 15 µs.
  template <class Next>
  Pass look_all(std::size_t count, Next next, std::vector<FoundChild>& kept) {
    Pass pass;
    pass.each.reserve(count);
    const std::size_t tenth = std::max<std::size_t>(1, count / 10);
    const double cpu0 = thread_cpu_seconds();
    platform::block_on([&]() -> platform::Task<void> {
      long faults_at = minor_faults();
      for (std::size_t i = 0; i < count; ++i) {
        auto [parent, name] = next(i, kept);
        const Clock::time_point t0 = Clock::now();
        auto found = co_await ll->lookup(*parent, *name);
        pass.each.push_back(seconds(Clock::now() - t0));
        if (!found || !co_await ll->getattr(found->addr)) std::abort();
        kept.push_back(std::move(*found));
        if ((i + 1) % tenth == 0 || i + 1 == count) {
          const long now = minor_faults();
          const std::size_t in_batch = (i % tenth) + 1;
          pass.faults.push_back(static_cast<double>(now - faults_at) / static_cast<double>(in_batch));
          faults_at = now;
        }
      }
    }());
    pass.caller_cpu = thread_cpu_seconds() - cpu0;
    return pass;
  }
  TreeList list(const vcs::TreeOid& tree) const {
    auto listed = platform::block_on(ll->data()->list_tree_shared("acme", std::string(repo_name()), tree));
    if (!listed) std::abort();
    return std::move(*listed);
  }
  std::string_view repo_name() const { return repo_; }
};

std::size_t list_tree_calls() {
  auto calls = fake().calls("ListTree");
  return calls ? calls->size() : 0;
}

// What opening the repository costs: the heap it takes and the listings it fetches.
struct OpenCost {
  double heap;
  double list_tree_calls;
};

OpenCost open_measured(Scenario& s) {
  const std::size_t heap_before = heap_in_use();
  const std::size_t calls_before = list_tree_calls();
  s.open();
  return {static_cast<double>(heap_in_use() - heap_before), static_cast<double>(list_tree_calls() - calls_before)};
}

// The name-index record alone: fresh numbers for `n` names under a
// directory that has none of them.
double name_index_bytes(NoluLL& ll, Ino parent, std::size_t n) {
  std::vector<std::string> names;
  names.reserve(n);
  for (std::size_t i = 0; i < n; ++i) names.push_back("x" + file_name(i));
  const std::size_t before = heap_in_use();
  for (const std::string& name : names) benchmark::DoNotOptimize(allocate_or_reuse_ino(ll, parent, name));
  return static_cast<double>(heap_in_use() - before) / static_cast<double>(n);
}

void BM_LookupEveryName(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  nlohmann::json files = nlohmann::json::object();
  for (std::size_t i = 0; i < n; ++i) files[file_name(i)] = "x";
  Scenario s(fmt::format("flat{}", n), files);
  std::vector<std::string> names;
  names.reserve(n);
  for (std::size_t i = 0; i < n; ++i) names.push_back(file_name(i));

  for (auto _ : state) {
    // Warm: the repository opened and the directory's listing cached,
    // measured as the layer holds them.
    const OpenCost opened = open_measured(s);
    const std::size_t before_listing = heap_in_use();
    TreeList listing = s.list(s.root_tree);
    const double listing_heap = static_cast<double>(heap_in_use() - before_listing);
    const double charged = static_cast<double>(TreeCacheTraits::weigh(listing));
    const std::size_t calls_before = list_tree_calls();
    // What a lookup searched before listings were compact and ordered: the
    // entries as a vector, scanned.
    const std::vector<TreeEntry> old_form = listing->to_vector();

    std::vector<FoundChild> kept;
    kept.reserve(n);
    const std::size_t before_inodes = heap_in_use();
    const ActiveInodeAddr& dir = s.mount->addr;
    const Pass first = s.look_all(n, [&](std::size_t i, auto&) { return std::pair(&dir, &names[i]); }, kept);
    const double inode_heap = static_cast<double>(heap_in_use() - before_inodes) / static_cast<double>(n);
    state.SetIterationTime(first.total());

    std::vector<FoundChild> again;
    again.reserve(n);
    const Pass loaded = s.look_all(n, [&](std::size_t i, auto&) { return std::pair(&dir, &names[i]); }, again);
    again.clear();

    Pass scan;
    Pass find;
    for (std::size_t i : {std::size_t{0}, n - n / 10}) {
      for (std::size_t k = i; k < i + n / 10; ++k) {
        Clock::time_point t0 = Clock::now();
        const auto it = std::find_if(old_form.begin(), old_form.end(),
                                     [&](const TreeEntry& e) { return e.name == names[k]; });
        benchmark::DoNotOptimize(it);
        scan.each.push_back(seconds(Clock::now() - t0));
        t0 = Clock::now();
        benchmark::DoNotOptimize(listing->find(names[k]));
        find.each.push_back(seconds(Clock::now() - t0));
      }
    }

    const double index_record = name_index_bytes(*s.ll, s.org->attrs.ino, n);
    state.counters["lookup_us"] = first.total() / static_cast<double>(n) * 1e6;
    state.counters["lookup_first10_us"] = first.first_tenth() * 1e6;
    state.counters["lookup_last10_us"] = first.last_tenth() * 1e6;
    state.counters["caller_cpu_share"] = first.caller_cpu / first.total();
    state.counters["faults_first10"] = first.faults.front();
    state.counters["faults_last10"] = first.faults.back();
    state.counters["ref_loaded_first10_us"] = loaded.first_tenth() * 1e6;
    state.counters["ref_loaded_last10_us"] = loaded.last_tenth() * 1e6;
    state.counters["ref_scan_first10_us"] = scan.first_tenth() * 1e6;
    state.counters["ref_scan_last10_us"] = scan.last_tenth() * 1e6;
    state.counters["find_first10_us"] = find.first_tenth() * 1e6;
    state.counters["find_last10_us"] = find.last_tenth() * 1e6;
    state.counters["listing_B_per_entry"] = listing_heap / static_cast<double>(n);
    state.counters["charged_B_per_entry"] = charged / static_cast<double>(n);
    state.counters["listing_in_git_order"] = listing->in_git_order() ? 1 : 0;
    state.counters["inode_B"] = inode_heap;
    state.counters["inode_name_index_B"] = index_record;
    state.counters["inode_rest_B"] = inode_heap - index_record;
    state.counters["sizeof_InoEntry"] = static_cast<double>(sizeof(InoEntry));
    state.counters["open_heap_kB"] = opened.heap / 1024;
    state.counters["list_tree_calls_in_open"] = opened.list_tree_calls;
    state.counters["list_tree_calls_in_pass"] = static_cast<double>(list_tree_calls() - calls_before);
  }
}
BENCHMARK(BM_LookupEveryName)->Arg(10'000)->Arg(100'000)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_LookupTree(benchmark::State& state) {
  constexpr std::size_t kDirs = 1000;
  constexpr std::size_t kFiles = 100;
  nlohmann::json files = nlohmann::json::object();
  for (std::size_t d = 0; d < kDirs; ++d) {
    // Content differing per directory: every directory is its own tree.
    for (std::size_t f = 0; f < kFiles; ++f) files[dir_name(d) + "/" + file_name(f)] = dir_name(d);
  }
  Scenario s("tree1000", files);

  for (auto _ : state) {
    // Warm: the repository opened, the root's listing and every
    // directory's cached.
    const OpenCost opened = open_measured(s);
    const std::size_t before_listings = heap_in_use();
    std::vector<TreeList> listings;
    listings.reserve(kDirs + 1);
    listings.push_back(s.list(s.root_tree));
    for (const TreeEntryRef e : *listings.front()) listings.push_back(s.list(*e.oid.as_tree()));
    const double listing_heap = static_cast<double>(heap_in_use() - before_listings);
    double charged = 0;
    std::size_t entries = 0;
    for (const TreeList& l : listings) {
      charged += static_cast<double>(TreeCacheTraits::weigh(l));
      entries += l->size();
    }
    const std::size_t calls_before = list_tree_calls();

    // Each directory, then its files.
    std::vector<std::string> dirs;
    std::vector<std::string> names;
    for (std::size_t d = 0; d < kDirs; ++d) dirs.push_back(dir_name(d));
    for (std::size_t f = 0; f < kFiles; ++f) names.push_back(file_name(f));
    const std::size_t lookups = kDirs * (kFiles + 1);
    std::vector<FoundChild> kept;
    kept.reserve(lookups);
    const std::size_t before_inodes = heap_in_use();
    std::size_t current_dir = 0;
    const Pass pass = s.look_all(lookups,
                         [&](std::size_t i, std::vector<FoundChild>& so_far) {
                           const std::size_t within = i % (kFiles + 1);
                           if (within == 0) return std::pair(&s.mount->addr, &dirs[i / (kFiles + 1)]);
                           if (within == 1) current_dir = so_far.size() - 1;
                           return std::pair(&so_far[current_dir].addr, &names[within - 1]);
                         },
                         kept);
    const double inode_heap = static_cast<double>(heap_in_use() - before_inodes) / static_cast<double>(lookups);
    state.SetIterationTime(pass.total());
    state.counters["caller_cpu_share"] = pass.caller_cpu / pass.total();
    state.counters["lookup_us"] = pass.total() / static_cast<double>(lookups) * 1e6;
    state.counters["lookup_first10_us"] = pass.first_tenth() * 1e6;
    state.counters["lookup_last10_us"] = pass.last_tenth() * 1e6;
    state.counters["listing_B_per_entry"] = listing_heap / static_cast<double>(entries);
    state.counters["charged_B_per_entry"] = charged / static_cast<double>(entries);
    state.counters["inode_B"] = inode_heap;
    state.counters["open_heap_kB"] = opened.heap / 1024;
    state.counters["list_tree_calls_in_open"] = opened.list_tree_calls;
    state.counters["list_tree_calls_in_pass"] = static_cast<double>(list_tree_calls() - calls_before);
  }
}
BENCHMARK(BM_LookupTree)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace nolu::core
