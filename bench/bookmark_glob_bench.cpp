// Bookmark patterns: what one bookmark move spends on its patterns. It
// compiles them once and tests every listed bookmark name against them in
// order (the selection's one pass). The reference is the same patterns as
// anchored regular expressions compiled and run by RE2.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "nolu_data/write_handle/bookmark_glob.hpp"
#include "regex_glob_reference.hpp"

namespace {

using nolu::core::BookmarkGlob;

const std::vector<std::string>& patterns() {
  static const std::vector<std::string> p = {"release/v?.*", "feat/*-wip", "main"};
  return p;
}

// A repository's bookmarks: topics, releases and personal branches.
std::vector<std::string> listing(std::size_t n) {
  std::vector<std::string> names;
  names.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    switch (i % 4) {
      case 0: names.push_back("feat/topic-" + std::to_string(i) + (i % 8 == 0 ? "-wip" : "")); break;
      case 1: names.push_back("release/v" + std::to_string(i % 10) + "." + std::to_string(i)); break;
      case 2: names.push_back("user/alice/experiment-" + std::to_string(i)); break;
      default: names.push_back("fix/issue-" + std::to_string(i)); break;
    }
  }
  return names;
}

void BM_GlobCompile(benchmark::State& state) {
  for (auto _ : state) {
    for (const auto& p : patterns()) benchmark::DoNotOptimize(nolu::core::bookmark_glob(p));
  }
}
BENCHMARK(BM_GlobCompile);

void BM_RegexCompile(benchmark::State& state) {
  for (auto _ : state) {
    for (const auto& p : patterns()) benchmark::DoNotOptimize(nolu::core::test::regex_glob(p));
  }
}
BENCHMARK(BM_RegexCompile);

void BM_GlobSelect(benchmark::State& state) {
  const auto names = listing(static_cast<std::size_t>(state.range(0)));
  std::vector<BookmarkGlob> globs;
  for (const auto& p : patterns()) globs.push_back(*nolu::core::bookmark_glob(p));
  for (auto _ : state) {
    std::size_t picked = 0;
    for (const auto& name : names) {
      for (const auto& g : globs) {
        if (g.matches(name)) {
          ++picked;
          break;
        }
      }
    }
    benchmark::DoNotOptimize(picked);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_GlobSelect)->Arg(1000);

void BM_RegexSelect(benchmark::State& state) {
  const auto names = listing(static_cast<std::size_t>(state.range(0)));
  std::vector<std::unique_ptr<RE2>> res;
  for (const auto& p : patterns()) res.push_back(nolu::core::test::regex_glob(p));
  for (auto _ : state) {
    std::size_t picked = 0;
    for (const auto& name : names) {
      for (const auto& re : res) {
        if (nolu::core::test::regex_matches(*re, name)) {
          ++picked;
          break;
        }
      }
    }
    benchmark::DoNotOptimize(picked);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_RegexSelect)->Arg(1000);

}  // namespace
