// Ignore decisions for a path ten directories deep, against a reference
// built the obvious way in the same run: the same rules kept as text and
// tried one by one with fnmatch(3), under the same decision order
// (deepest directory first, path before parents, last matching line wins,
// global rules last). Also: compiling the default global rules, and globs
// made to make a backtracking matcher blow up.
#include <benchmark/benchmark.h>
#include <fnmatch.h>

#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "config/config.hpp"
#include "ignore_tracker/glob.hpp"
#include "ignore_tracker/ignore_tracker.hpp"

namespace {

using namespace nolu::core;

// The view spans a whole string literal, so its data() ends in a NUL; kDirRules depends on that
// when it stores the text as a plain C string.
constexpr std::string_view kRootRules =
    "# build output\n"
    "node_modules/\n"
    "dist/\n"
    "build/\n"
    "/out\n"
    "target/\n"
    "coverage/\n"
    "*.o\n"
    "*.so\n"
    "*.pyc\n"
    "__pycache__/\n"
    ".venv/\n"
    ".pytest_cache/\n"
    ".mypy_cache/\n"
    "*.egg-info/\n"
    "docs/_build/\n"
    "# logs and local state\n"
    "*.log\n"
    "npm-debug.log*\n"
    ".env\n"
    ".env.*\n"
    "!.env.example\n"
    "tmp/\n"
    ".cache/\n"
    "*.tmp\n"
    "**/generated/**\n"
    "src/**/*.bak\n";

struct Dir {
  const char* path;
  const char* rules;
};
// Both trackers load this table, so they decide from the same directory rules. The empty path is
// the root directory, the key a lookup reaches once no slash is left.
const Dir kDirRules[] = {
    {"", kRootRules.data()},
    {"src/app/module", "*.snap\n!keep.snap\nfixtures/large/\n"},
    {"src/app/module/sub/deep/er", "/local\n*.orig\n"},
};

// The two paths differ only in their extension. Neither matches a rule of the two deeper
// directories, so each lookup climbs to the root, where "*.log" settles the ignored one; the kept
// one goes on through the global rules as well.
constexpr const char* kKeptPath = "src/app/module/sub/deep/er/still/more/level/file.txt";
constexpr const char* kIgnoredPath = "src/app/module/sub/deep/er/still/more/level/file.log";

// --- the reference

class FnmatchRules {
 public:
  explicit FnmatchRules(std::string_view text) {
    for (auto line : split_ignore_lines(text)) {
      if (line.empty() || line.front() == '#') continue;
      Rule r;
      if (line.front() == '!') {
        r.whitelist = true;
        line.remove_prefix(1);
      }
      // The trailing slash must go before the search for a slash below. "build/" becomes a
      // directory-only "build" that matches at any depth, while "docs/_build/" still holds a slash
      // and stays tied to its full relative path.
      if (!line.empty() && line.back() == '/') {
        r.dir_only = true;
        line.remove_suffix(1);
      }
      r.base_name = line.find('/') == std::string_view::npos;
      // A leading slash is dropped only after it has counted as a slash: "/out" is stored as "out"
      // with base_name false, so it matches "out" but not "a/out".
      if (!r.base_name && line.front() == '/') line.remove_prefix(1);
      r.pattern = std::string(line);
      rules_.push_back(std::move(r));
    }
  }

  // 0 none, 1 ignore, 2 whitelist.
  [[nodiscard]] int test(const std::string& relative, bool is_dir) const {
    const auto slash = relative.rfind('/');
    const std::string name = slash == std::string::npos ? relative : relative.substr(slash + 1);
    // Walking backwards makes the first hit the last matching line. For ".env.example" the
    // "!.env.example" line is met before ".env.*", so the result is 2.
    for (auto it = rules_.rbegin(); it != rules_.rend(); ++it) {
      if (it->dir_only && !is_dir) continue;
      // A pattern without a slash sees only the last path component. The others see the whole
      // relative path, and FNM_PATHNAME keeps a star from crossing a slash.
      const bool hit = it->base_name ? fnmatch(it->pattern.c_str(), name.c_str(), 0) == 0
                                     : fnmatch(it->pattern.c_str(), relative.c_str(), FNM_PATHNAME) == 0;
      if (hit) return it->whitelist ? 2 : 1;
    }
    return 0;
  }

  // Takes the path by value because it is cut back in place, one component a round. Parents are
  // tested as directories whatever is_dir says: for the file "dist/a.js" the name matches nothing,
  // then "dist" hits the directory-only rule and gives 1.
  [[nodiscard]] int decide(std::string relative, bool is_dir) const {
    if (int m = test(relative, is_dir)) return m;
    for (auto slash = relative.rfind('/'); slash != std::string::npos; slash = relative.rfind('/')) {
      relative.resize(slash);
      if (int m = test(relative, true)) return m;
    }
    return 0;
  }

 private:
  struct Rule {
    std::string pattern;
    bool whitelist = false;
    bool dir_only = false;
    bool base_name = false;
  };
  std::vector<Rule> rules_;
};

class FnmatchTracker {
 public:
  FnmatchTracker() : global_(default_ignore_rules()) {
    for (const auto& d : kDirRules) dirs_.emplace(d.path, FnmatchRules(d.rules));
  }

  [[nodiscard]] bool is_ignored(const std::string& path, bool is_dir) const {
    std::string dir = path;
    while (true) {
      const auto slash = dir.rfind('/');
      // The last component is cut before the first lookup, so a directory's own rules never decide
      // about the directory itself, only about what lies below it.
      dir = slash == std::string::npos ? std::string() : dir.substr(0, slash);
      if (auto it = dirs_.find(dir); it != dirs_.end()) {
        // Rules see the path relative to their directory; the extra 1 skips the slash.
        // "src/app/module/x.snap" becomes "x.snap" under "src/app/module".
        const std::string relative = dir.empty() ? path : path.substr(dir.size() + 1);
        // A whitelist result also ends the search, with false: "keep.snap" in src/app/module is
        // kept whatever the outer or global rules say.
        if (int m = it->second.decide(relative, is_dir)) return m == 1;
      }
      // The test comes after the lookup so that the root's rules are tried before the loop ends.
      if (dir.empty()) break;
    }
    return global_.decide(path, is_dir) == 1;
  }

 private:
  FnmatchRules global_;
  std::unordered_map<std::string, FnmatchRules> dirs_;
};

std::unique_ptr<IgnoreTracker> make_tracker() {
  auto tracker = std::make_unique<IgnoreTracker>(build_global_ignore(default_ignore_rules()));
  for (const auto& d : kDirRules) tracker->set_rules(d.path, d.rules);
  return tracker;
}

void BM_IsIgnoredDepth10(benchmark::State& state) {
  const auto tracker = make_tracker();
  const std::string path = state.range(0) ? kIgnoredPath : kKeptPath;
  // Checked once before timing, so a wrong decision reports an error instead of a time. Argument 0
  // expects the path kept, 1 expects it ignored.
  if (tracker->is_ignored(path, false) != (state.range(0) != 0)) state.SkipWithError("unexpected decision");
  for (auto _ : state) benchmark::DoNotOptimize(tracker->is_ignored(path, false));
  state.SetLabel(state.range(0) ? "ignored" : "kept");
}
BENCHMARK(BM_IsIgnoredDepth10)->Arg(0)->Arg(1);

void BM_FnmatchReferenceDepth10(benchmark::State& state) {
  const FnmatchTracker tracker;
  const std::string path = state.range(0) ? kIgnoredPath : kKeptPath;
  if (tracker.is_ignored(path, false) != (state.range(0) != 0)) state.SkipWithError("unexpected decision");
  for (auto _ : state) benchmark::DoNotOptimize(tracker.is_ignored(path, false));
  state.SetLabel(state.range(0) ? "ignored" : "kept");
}
BENCHMARK(BM_FnmatchReferenceDepth10)->Arg(0)->Arg(1);

void BM_CompileDefaultGlobalRules(benchmark::State& state) {
  // Fetching the rule text and destroying the compiled result both fall inside the timed loop.
  for (auto _ : state) benchmark::DoNotOptimize(build_global_ignore(default_ignore_rules()));
}
BENCHMARK(BM_CompileDefaultGlobalRules);

// "*a*a*a*a*a*a*[bc]" against a run of "a"s: a backtracking matcher tries
// every way of splitting the run among the stars; the automaton reads each
// byte once. (The final set keeps the literal prefilters from answering
// before the automaton runs.)
std::string star_glob(int stars) {
  // star_glob(2) gives "*a*a[bc]". A text of only "a"s can never satisfy the final set, so a
  // matcher has to rule out every split before it can answer no.
  std::string g;
  for (int i = 0; i < stars; ++i) g += "*a";
  return g + "[bc]";
}

void BM_AdversarialGlob(benchmark::State& state) {
  auto glob = Glob::compile(star_glob(6));
  const std::string text(static_cast<std::size_t>(state.range(0)), 'a');
  for (auto _ : state) benchmark::DoNotOptimize(glob->matches(text));
  state.SetComplexityN(state.range(0));
}
// Runs with 16, 32 and 64 bytes; the length passed to SetComplexityN is what the growth estimate
// is fitted against.
BENCHMARK(BM_AdversarialGlob)->RangeMultiplier(2)->Range(16, 64)->Complexity();

void BM_AdversarialFnmatch(benchmark::State& state) {
  const std::string glob = star_glob(6);
  const std::string text(static_cast<std::size_t>(state.range(0)), 'a');
  for (auto _ : state) benchmark::DoNotOptimize(fnmatch(glob.c_str(), text.c_str(), 0));
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_AdversarialFnmatch)->RangeMultiplier(2)->Range(16, 64)->Complexity();

// "**/**/…/x" with 40 "**/" against a deep path: the runs collapse into one.
void BM_AdversarialGlobstars(benchmark::State& state) {
  std::string g;
  for (int i = 0; i < 40; ++i) g += "**/";
  auto glob = Glob::compile(g + "x[yz]");
  // An argument of 2 gives "d/d/xa". The final "a" is not in "[yz]", so the match fails however
  // many directories the globstars take.
  std::string path;
  for (int i = 0; i < state.range(0); ++i) path += "d/";
  path += "xa";
  for (auto _ : state) benchmark::DoNotOptimize(glob->matches(path));
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_AdversarialGlobstars)->RangeMultiplier(4)->Range(4, 256)->Complexity();

}  // namespace
