// The per-repository tracker (which directory's rules decide), the global
// rules built from configuration text, and line splitting.
#include "ignore_tracker/ignore_tracker.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "config/config.hpp"
#include "nolu/platform/log.hpp"

namespace nolu::core {
namespace {

// Checks which rule set has the last word on a path when the repository root, nested directories
// and the global configuration all hold rules. The tracker tests build a tracker around a global
// set, or around nullptr for none, hand it rule text per directory with set_rules, then query
// is_ignored with paths relative to the repository root. Trackers are never shared between tests,
// because a directory keeps the first rules it is given. Tests that look at logging open a
// ScopedCapture before the call they watch, so that its events are caught.
constexpr bool kIsDir = true;
constexpr bool kIsFile = false;

TEST(SplitIgnoreLines, EndsLinesAtNewlinesAndDropsTheCarriageReturnBeforeThem) {
  struct Row {
    std::string_view text;
    std::vector<std::string_view> lines;
  };
  // The rows separate a terminator from content: a final newline ends the last line without adding
  // an empty one, while "\n" alone is one empty line. Just one carriage return goes with each
  // newline, so "x\r\r\n" still yields "x\r".
  const Row rows[] = {
      {"", {}},
      {"a", {"a"}},
      {"a\n", {"a"}},
      {"a\r\nb\r\n", {"a", "b"}},
      {"a\n\nb", {"a", "", "b"}},
      {"c\r", {"c\r"}},  // a last line without newline keeps its carriage return
      {"x\r\r\n", {"x\r"}},
      {"\n", {""}},
  };
  // PrintToString escapes the control characters, which would otherwise be invisible in a failure
  // message.
  for (const auto& row : rows) EXPECT_EQ(split_ignore_lines(row.text), row.lines) << testing::PrintToString(row.text);
}

// The last line has no newline, so its carriage return stays in the pattern: "c\r" is then a
// literal name of two bytes, and plain "c" does not match it.
TEST(IgnoreTracker, CarriageReturnsInRuleText) {
  IgnoreTracker tracker(nullptr);
  tracker.set_rules("", "a\r\nb\r\nc\r");
  EXPECT_TRUE(tracker.is_ignored("a", kIsFile));
  EXPECT_TRUE(tracker.is_ignored("b", kIsFile));
  EXPECT_FALSE(tracker.is_ignored("c", kIsFile));
  EXPECT_TRUE(tracker.is_ignored("c\r", kIsFile));
}

// The search for a path starts at its deepest directory with rules and stops at the first set that
// decides. For "a/b/keep.log", the set of "a/b" has no match, "a" whitelists the name, and the
// root's "*.log" is never reached.
TEST(IgnoreTracker, DeeperDirectoriesDecideBeforeShallowerOnesAndTheGlobalRules) {
  IgnoreTracker tracker(build_global_ignore("*.swp\n*.tmp\n"));
  tracker.set_rules("", "*.log\n!keep.swp\n");
  tracker.set_rules("a", "!keep.log\nsecret\n/out\n");
  tracker.set_rules("a/b", "# only comments: recorded, matches nothing\n");
  tracker.set_rules("a/b/c", "!*.tmp\n");
  struct Row {
    const char* path;
    bool is_dir;
    bool ignored;
  };
  const Row rows[] = {
      {"keep.swp", kIsFile, false},  // the repository's whitelist beats the global "*.swp"
      {"other.swp", kIsFile, true},
      {"a/keep.swp", kIsFile, false},
      {"x.log", kIsFile, true},
      {"a/keep.log", kIsFile, false},  // a deeper whitelist beats the root's "*.log"
      {"a/b/keep.log", kIsFile, false},
      {"a/b/x.log", kIsFile, true},  // "a/b" has no matching rule: "a" and the root decide
      {"a/secret/inner", kIsFile, true},
      {"secret", kIsFile, false},  // "a"'s rules only apply below "a"
      {"a/out", kIsFile, true},    // anchored to "a"
      {"a/b/out", kIsFile, false},
      {"a/x.tmp", kIsFile, true},  // global rules where no directory decides
      {"a/b/c/x.tmp", kIsFile, false},
      {"a/b/c/d/x.tmp", kIsFile, false},
      {"plain", kIsFile, false},
  };
  for (const auto& row : rows) EXPECT_EQ(tracker.is_ignored(row.path, row.is_dir), row.ignored) << row.path;
  // All four directories count, including "a/b", whose text holds nothing but a comment.
  EXPECT_EQ(tracker.rule_set_count(), 4u);
}

// "a/build/x/y" is queried as a file, yet "build/" applies because its parent "a/build" is tested
// as a directory.
TEST(IgnoreTracker, DirectoryOnlyRuleIgnoresContentsButNotAFileOfThatName) {
  IgnoreTracker tracker(nullptr);
  tracker.set_rules("a", "build/\n");
  EXPECT_TRUE(tracker.is_ignored("a/build/x/y", kIsFile));
  EXPECT_TRUE(tracker.is_ignored("a/build", kIsDir));
  EXPECT_FALSE(tracker.is_ignored("a/build", kIsFile));
}

// The second expectation is the telling one. The global "x" alone explains the first result, but
// once the root whitelists "x", a lookup that wrongly consulted the "*" stored for "x" would still
// report it ignored.
TEST(IgnoreTracker, PathWithoutSlashAsksTheRootThenTheGlobalRules) {
  IgnoreTracker tracker(build_global_ignore("x\n"));
  tracker.set_rules("x", "*\n");  // rules inside "x" never see "x" itself
  EXPECT_TRUE(tracker.is_ignored("x", kIsDir));
  tracker.set_rules("", "!x\n");
  EXPECT_FALSE(tracker.is_ignored("x", kIsDir));
}

// git never lets a whitelisted directory re-include what is inside it: the
// files below still meet the rules that name them, in every rule set and in
// the global rules.
TEST(IgnoreTracker, AWhitelistedParentDoesNotReincludeWhatOtherRulesIgnoreBelowIt) {
  struct Row {
    std::vector<std::pair<std::string, std::string>> rules;  // directory, text
    const char* path;
    bool is_dir;
    bool ignored;
  };
  // A match on the path itself, in whichever set, outranks a match on one of its parents.
  // "sub/logs/x.log" is named by the root's "*.log" and so ignored, although "!logs/" whitelists
  // its parent; no rule names "sub/logs/x.txt", so there the parent's whitelist decides.
  const Row rows[] = {
      {{{"", "*.log\n"}, {"sub", "!logs/\n"}}, "sub/logs/x.log", kFile, true},
      {{{"", "*.log\n"}, {"sub", "!logs/\n"}}, "sub/logs/x.txt", kFile, false},
      {{{"", "*.log\n"}, {"sub", "!logs/\n"}}, "sub/logs", kDir, false},
      {{{"", "!.idea/\n"}}, ".idea/workspace.xml", kFile, true},  // the global text names it
      {{{"", "!.idea/\n"}}, ".idea/misc.xml", kFile, false},
      {{{"", "/*\n!/src/\n"}}, "src/.DS_Store", kFile, true},
      {{{"", "/*\n!/src/\n"}}, "src/main.c.swp", kFile, true},
      {{{"", "/*\n!/src/\n"}}, "src/main.c", kFile, false},
      {{{"", "/*\n!/src/\n"}}, "docs/readme", kFile, true},
      // A deeper set's whitelist for the path itself still wins.
      {{{"", "*.log\n"}, {"sub", "!keep.log\n"}}, "sub/x/keep.log", kFile, false},
      // The path's own test in the global rules comes before a parent's
      // ignore in a directory's rules.
      {{{"", "build/\n"}}, "build/.noluignore", kFile, false},
  };
  const auto global = build_global_ignore(default_ignore_rules());
  for (const auto& row : rows) {
    // A fresh tracker per row is needed: the rows reuse "" and "sub" with different text, and a
    // shared tracker would keep the first text it saw. The compiled global set can serve them all.
    IgnoreTracker tracker(global);
    for (const auto& [dir, text] : row.rules) tracker.set_rules(dir, text);
    EXPECT_EQ(tracker.is_ignored(row.path, row.is_dir), row.ignored) << row.path;
  }
}

TEST(IgnoreTracker, ALeadingByteOrderMarkIsSkipped) {
  IgnoreTracker tracker(build_global_ignore("\xEF\xBB\xBFglobal\n"));
  // The literal is split because a hex escape takes every hex digit that follows, and the "b" of
  // "bom" is one.
  tracker.set_rules("", "\xEF\xBB\xBF" "bom\nother\n");
  // Text made of the mark alone must give no rule, which the "d/x" query below confirms.
  tracker.set_rules("d", "\xEF\xBB\xBF");
  EXPECT_TRUE(tracker.is_ignored("bom", kFile));
  EXPECT_TRUE(tracker.is_ignored("other", kFile));
  EXPECT_TRUE(tracker.is_ignored("global", kFile));
  // Shows that the mark is removed from the pattern, not matched as part of the name.
  EXPECT_FALSE(tracker.is_ignored("\xEF\xBB\xBF" "bom", kFile));
  EXPECT_FALSE(tracker.is_ignored("d/x", kFile));
  // Only at the very start: a mark on a later line is part of its pattern.
  EXPECT_EQ(split_ignore_lines("a\n\xEF\xBB\xBF" "b"), (std::vector<std::string_view>{"a", "\xEF\xBB\xBF" "b"}));
}

TEST(IgnoreTracker, ProbingIsRecordedOnceAndTheFirstRulesStay) {
  IgnoreTracker tracker(nullptr);
  EXPECT_FALSE(tracker.is_probed(""));
  // Probing is tracked apart from having rules: a directory marked twice counts once and adds no
  // rule set.
  tracker.mark_probed("empty");
  tracker.mark_probed("empty");
  EXPECT_TRUE(tracker.is_probed("empty"));
  EXPECT_EQ(tracker.rule_set_count(), 0u);

  tracker.set_rules("d", "first\n");
  tracker.set_rules("d", "second\n");
  EXPECT_TRUE(tracker.is_probed("d"));
  // The two are "empty" and "d"; set_rules marks its directory as probed by itself.
  EXPECT_EQ(tracker.probed_count(), 2u);
  EXPECT_EQ(tracker.rule_set_count(), 1u);
  EXPECT_TRUE(tracker.is_ignored("d/first", kIsFile));
  EXPECT_FALSE(tracker.is_ignored("d/second", kIsFile));

  // Malformed lines are dropped silently; the rest of the text applies.
  log::ScopedCapture capture;
  // The first line ends in a lone backslash, which is malformed. Unlike the global build, which
  // warns about such a line, set_rules logs nothing.
  tracker.set_rules("e", "bad\\\ngood\n");
  EXPECT_TRUE(tracker.is_ignored("e/good", kIsFile));
  EXPECT_TRUE(capture->events().empty());
}

// Each writer offers a different one-line rule for the same directory, so the number of names that
// match tells how many rule sets a reader has seen: zero before the first write, one afterwards.
// Two would mean that sets were merged or that one replaced another between queries.
TEST(IgnoreTracker, ConcurrentFirstRulesForOneDirectoryKeepExactlyOne) {
  IgnoreTracker tracker(nullptr);
  constexpr int kWriters = 4;
  std::atomic<bool> go{false};
  std::atomic<int> inconsistent{0};
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    // The writer number is captured by value because the loop variable changes, and then ends,
    // while the thread runs.
    threads.emplace_back([&, w] {
      while (!go.load()) std::this_thread::yield();
      tracker.set_rules("d", "f" + std::to_string(w) + "\n");
    });
  }
  threads.emplace_back([&] {
    while (!go.load()) std::this_thread::yield();
    for (int i = 0; i < 2000; ++i) {
      int hits = 0;
      for (int w = 0; w < kWriters; ++w) hits += tracker.is_ignored("d/f" + std::to_string(w), kIsFile) ? 1 : 0;
      if (hits > 1) ++inconsistent;
    }
  });
  // Released only after all threads exist, so that the writers really compete for the first write.
  go = true;
  // Joining comes before the final checks, and must happen before the vector is destroyed, since
  // destroying a joinable std::thread ends the program.
  for (auto& t : threads) t.join();
  EXPECT_EQ(inconsistent.load(), 0);
  EXPECT_EQ(tracker.rule_set_count(), 1u);
  int hits = 0;
  for (int w = 0; w < kWriters; ++w) hits += tracker.is_ignored("d/f" + std::to_string(w), kIsFile) ? 1 : 0;
  EXPECT_EQ(hits, 1);
}

// --- global rules

TEST(GlobalIgnore, DefaultRulesCompileToThirtyEightRules) {
  log::ScopedCapture capture;
  const auto global = load_global_ignore(NoluConfig{}.ignore_rules);
  ASSERT_NE(global, nullptr);
  EXPECT_EQ(rule_count(global.get()), 38u);  // 37 configured lines and the guard
  // The guard is itself a whitelist rule, so just one of the configured lines is a whitelist.
  EXPECT_EQ(global->num_whitelists(), 2u);
  EXPECT_TRUE(capture->contains(log::Level::Info, kIgnoreLogTarget, "compiled global noluignore matcher",
                                {log::field("rule_count", 38), log::field("enabled", true)}));
  EXPECT_TRUE(capture->find(log::Level::Warn, kIgnoreLogTarget, "skipping malformed .noluignore rule").empty());
}

TEST(GlobalIgnore, DefaultRulesDecideCommonPaths) {
  // No directory rules are set, so each result comes from the global set alone.
  IgnoreTracker tracker(build_global_ignore(default_ignore_rules()));
  struct Row {
    const char* path;
    bool is_dir;
    bool ignored;
  };
  // Many rows are near misses that mark where a rule stops: "core.1234" is ignored but "core.txt"
  // is not, and "$RECYCLE.BIN" is ignored only as a directory.
  const Row rows[] = {
      {"notes.txt.swp", kIsFile, true},
      {"src/.main.c.swa", kIsFile, true},
      {"src/.main.c.swq", kIsFile, false},
      {"draft~", kIsFile, true},
      {"#draft#", kIsFile, true},
      {".#draft", kIsFile, true},
      {".idea/workspace.xml", kIsFile, true},
      {"sub/.idea/workspace.xml", kIsFile, false},  // anchored at the repository root
      {".idea/shelf/x", kIsFile, true},
      {".idea/misc.xml", kIsFile, false},
      {"a/b/.DS_Store", kIsFile, true},
      {"._resource", kIsFile, true},
      {"$RECYCLE.BIN", kIsDir, true},
      {"$RECYCLE.BIN", kIsFile, false},
      {".direnv/x", kIsFile, true},
      {"vendor/.hg/store/data", kIsFile, true},
      {"core", kIsFile, true},
      {"core.1234", kIsFile, true},
      {"core.txt", kIsFile, false},
      {".Trash-1000/files", kIsFile, true},
      {"src/main.c", kIsFile, false},
      {".noluignore", kIsFile, false},
      {"sub/.noluignore", kIsFile, false},
  };
  for (const auto& row : rows) EXPECT_EQ(tracker.is_ignored(row.path, row.is_dir), row.ignored) << row.path;
}

// Text without rules still gives a non-null set, logged as enabled. It also replaces the defaults
// instead of adding to them, which is why "a.swp" is kept.
TEST(GlobalIgnore, CommentOnlyTextKeepsTheGuard) {
  log::ScopedCapture capture;
  const auto global = load_global_ignore(std::string("# nothing\n\n   \n"));
  ASSERT_NE(global, nullptr);
  EXPECT_EQ(rule_count(global.get()), 1u);
  EXPECT_TRUE(capture->contains(log::Level::Info, kIgnoreLogTarget, "compiled global noluignore matcher",
                                {log::field("rule_count", 1), log::field("enabled", true)}));
  IgnoreTracker tracker(global);
  EXPECT_FALSE(tracker.is_ignored("a.swp", kIsFile));
}

// An absent text differs from an empty one: the result is nullptr, without even the guard, and
// nullptr is a value the tracker accepts.
TEST(GlobalIgnore, NoTextMeansNoRulesAtAll) {
  log::ScopedCapture capture;
  EXPECT_EQ(load_global_ignore(std::nullopt), nullptr);
  EXPECT_TRUE(capture->contains(log::Level::Info, kIgnoreLogTarget, "compiled global noluignore matcher",
                                {log::field("rule_count", 0), log::field("enabled", false)}));
}

// The last matching line decides within a set, so the guard has to follow the configured lines to
// beat both "*" and ".noluignore". It holds only among the global rules: the "*" of "d" is
// consulted earlier and wins.
TEST(GlobalIgnore, GuardKeepsNoluignoreFilesButDirectoryRulesMayIgnoreThem) {
  IgnoreTracker tracker(build_global_ignore("*\n.noluignore\n"));
  EXPECT_FALSE(tracker.is_ignored(".noluignore", kIsFile));
  EXPECT_FALSE(tracker.is_ignored("d/.noluignore", kIsFile));
  EXPECT_TRUE(tracker.is_ignored("other", kIsFile));
  tracker.set_rules("d", "*\n");
  EXPECT_TRUE(tracker.is_ignored("d/.noluignore", kIsFile));
}

TEST(GlobalIgnore, MalformedLineIsSkippedWithOneWarning) {
  log::ScopedCapture capture;
  const auto global = build_global_ignore("*.tmp\nbad\\\n*.bak\n");
  const auto warnings = capture->find(log::Level::Warn, kIgnoreLogTarget, "skipping malformed .noluignore rule");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].get("source"), "noluignore");
  EXPECT_EQ(warnings[0].get("line"), "bad\\");
  EXPECT_NE(warnings[0].get("err").value_or("").find("PatternError"), std::string::npos);
  // "*.tmp", "*.bak" and the guard; the lines after the malformed one are still compiled.
  EXPECT_EQ(rule_count(global.get()), 3u);
  IgnoreTracker tracker(global);
  EXPECT_TRUE(tracker.is_ignored("x.bak", kIsFile));
}

}  // namespace
}  // namespace nolu::core
