// Compiles arbitrary bytes as ignore rules and matches arbitrary paths.
// Input: rule text, optionally followed by a NUL byte and paths, one per
// line; every rule line is asked about as a path too. Checks:
//  - the shortcut shapes, the one-word automaton and the many-word
//    automaton agree on every glob and path;
//  - a rule set's decision is its single tests walked from the path up;
//  - the global rules never ignore a ".noluignore" file, whatever the text;
//  - nothing crashes, hangs or reads out of bounds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "ignore_tracker/gitignore.hpp"
#include "ignore_tracker/glob.hpp"
#include "ignore_tracker/ignore_tracker.hpp"

namespace {

using namespace nolu::core;

void check(bool ok) {
  if (!ok) std::abort();
}

IgnoreMatch walk_up(const Gitignore& rules, std::string_view path, bool is_dir) {
  if (path.empty()) return IgnoreMatch::None;
  if (auto m = rules.matched(path, is_dir); m != IgnoreMatch::None) return m;
  for (auto slash = path.rfind('/'); slash != std::string_view::npos; slash = path.rfind('/')) {
    path = path.substr(0, slash);
    if (auto m = rules.matched(path, true); m != IgnoreMatch::None) return m;
  }
  return IgnoreMatch::None;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto nul = input.find('\0');
  const std::string_view text = input.substr(0, nul);
  std::vector<std::string_view> paths;
  if (nul != std::string_view::npos) paths = split_ignore_lines(input.substr(nul + 1));
  const auto lines = split_ignore_lines(text);
  for (const auto line : lines) paths.push_back(line);
  // Bounded work per input keeps the run fast; long texts still compile
  // whole below.
  if (paths.size() > 16) paths.resize(16);

  // The first lines as raw globs, three ways.
  const std::string pad(70, 'x');
  for (std::size_t i = 0; i < lines.size() && i < 24; ++i) {
    const std::string_view line = lines[i];
    auto fast = Glob::compile(line);
    auto narrow = Glob::compile(line, false);
    auto wide = Glob::compile(pad + std::string(line), false);
    check(fast.has_value() == narrow.has_value());
    if (!fast) continue;
    for (const auto path : paths) {
      const bool expected = narrow->matches(path);
      check(fast->matches(path) == expected);
      if (wide) check(wide->matches(pad + std::string(path)) == expected);
    }
  }

  GitignoreBuilder builder{std::string()};
  for (const auto line : lines) (void)builder.add_line(line);
  const Gitignore rules = std::move(builder).build();
  check(rules.num_ignores() + rules.num_whitelists() <= lines.size());

  IgnoreTracker tracker(build_global_ignore(text));
  check(!tracker.is_ignored(".noluignore", false));
  tracker.set_rules("d", text);
  for (const auto path : paths) {
    for (const bool is_dir : {false, true}) {
      check(rules.matched_path_or_any_parents(path, is_dir) == walk_up(rules, path, is_dir));
      (void)tracker.is_ignored(path, is_dir);
      (void)tracker.is_ignored("d/" + std::string(path), is_dir);
    }
  }
  return 0;
}
