// Pattern semantics checked against git itself: thousands of generated
// (rules, path, kind) cases are laid out in a temporary repository, each
// rule set in its own directory with its own .gitignore, and `git
// check-ignore --no-index` answers for all of them in one run. Paths asked
// as directories are created as directories; paths asked as files need not
// exist (git then takes them for non-directories), which keeps the run
// light on the filesystem.
//
// Two comparisons per case:
//  - git's own decision procedure rebuilt from our single-test matcher
//    (ancestors from the top down: an ignored directory ignores everything
//    below; otherwise the path's own test decides) must agree with git
//    every time: this checks every glob, anchor, escape and "/" rule;
//  - the tracker's decision must agree with git except where it knowingly
//    differs: a path re-included by a whitelist rule (matching it or a
//    nearer parent) below a directory that an earlier level ignores.
// A second run nests rule sets (the root and "d") under the built-in global
// rules, each case in a directory of its own with the global text as
// core.excludesFile (its anchored rules anchored in every case directory);
// a level's answer then comes from the deepest set that matches it, then
// the global rules.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "ignore_tracker/gitignore.hpp"
#include "config/config.hpp"
#include "ignore_tracker/ignore_tracker.hpp"

namespace nolu::core {
namespace {

namespace fs = std::filesystem;

struct Query {
  std::string path;  // repository-relative, below the rules' directory
  bool is_dir = false;
};

// One rule set and a few paths asked about it. The paths never clash: none
// is both a file and a directory, or a file with a path below.
struct Case {
  std::vector<std::string> lines;
  std::string dir;  // "" or "d": where the rules live, repository-relative
  std::vector<Query> queries;
};

// Rule sets at the repository root and in its directory "d", asked
// together with the built-in global rules.
struct NestedCase {
  std::vector<std::string> root_lines;
  std::vector<std::string> d_lines;
  std::vector<Query> queries;  // repository-relative
};

class Generator {
 public:
  explicit Generator(std::uint32_t seed) : rng_(seed) {}

  Case next() {
    Case c;
    const int n_lines = pick(1, 4);
    for (int i = 0; i < n_lines; ++i) c.lines.push_back(line());
    c.dir = chance(2) ? "" : "d";
    Tree tree;
    for (int attempt = 0; attempt < 16 && c.queries.size() < 8; ++attempt) {
      if (auto q = query(tree, [&](int) { return component(); }))
        c.queries.push_back(Query{c.dir.empty() ? q->path : c.dir + "/" + q->path, q->is_dir});
    }
    return c;
  }

  // Rules at the root and in "d", asked together with the global rules:
  // paths start now and then below "d" and use names the global rules
  // know, so every kind of set gets to decide.
  NestedCase next_nested() {
    NestedCase c;
    for (auto* lines : {&c.root_lines, &c.d_lines}) {
      const int n_lines = pick(0, 3);
      for (int i = 0; i < n_lines; ++i) lines->push_back(chance(4) ? known_line() : line());
    }
    Tree tree;
    tree.dirs.insert("d");
    for (int attempt = 0; attempt < 40 && c.queries.size() < 16; ++attempt) {
      if (auto q = query(tree, [&](int i) { return i == 0 && chance(2) ? "d" : chance(3) ? known_name() : component(); }))
        c.queries.push_back(std::move(*q));
    }
    return c;
  }

 private:
  // The files and directories a case's queries have named so far.
  struct Tree {
    std::set<std::string> files;
    std::set<std::string> dirs;
  };

  // A path of 1-4 components (`name(i)` gives the i-th) that clashes with
  // nothing in `tree` (no path both a file and a directory, no file with a
  // path below it), recorded there; none on a clash.
  template <typename Name>
  std::optional<Query> query(Tree& tree, Name name) {
    const int depth = pick(1, 4);
    std::string rel;
    std::vector<std::string> parents;
    for (int i = 0; i < depth; ++i) {
      if (i > 0) {
        parents.push_back(rel);
        rel += '/';
      }
      rel += name(i);
    }
    const bool is_dir = chance(2);
    bool clash = is_dir ? tree.files.count(rel) > 0 : tree.files.count(rel) + tree.dirs.count(rel) > 0;
    for (const auto& p : parents) clash = clash || tree.files.count(p) > 0;
    if (clash) return std::nullopt;
    (is_dir ? tree.dirs : tree.files).insert(rel);
    for (auto& p : parents) tree.dirs.insert(std::move(p));
    return Query{std::move(rel), is_dir};
  }

  // Names the global rules (the built-in text) decide, and the directory
  // names they are about.
  std::string known_name() {
    static const char* const names[] = {".idea", "workspace.xml", ".DS_Store", "x.swp", ".noluignore",
                                        "core",  "shelf",         ".direnv",   ".hg",   "misc.xml"};
    return names[pick(0, static_cast<int>(std::size(names)) - 1)];
  }
  // Lines that re-include or exclude those names.
  std::string known_line() {
    static const char* const lines[] = {"!.idea/", "!/.idea/", ".idea/", "!*.swp",  "/*",     "!/d/",
                                        "!d/",     "!.DS_Store", "*",     "!shelf/", "!.noluignore", ".noluignore"};
    return lines[pick(0, static_cast<int>(std::size(lines)) - 1)];
  }

  int pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }
  bool chance(int one_in) { return pick(1, one_in) == 1; }
  char from(std::string_view chars) { return chars[static_cast<std::size_t>(pick(0, static_cast<int>(chars.size()) - 1))]; }

  // Mostly a and b so that patterns hit; now and then a byte that globs
  // treat specially, to exercise escapes.
  char name_byte() { return chance(6) ? from(".-*?[]!# \t\\A") : from("aab"); }

  std::string component() {
    while (true) {
      std::string s;
      const int len = pick(1, 3);
      for (int i = 0; i < len; ++i) s += name_byte();
      if (s != "." && s != "..") return s;
    }
  }

  std::string glob_piece() {
    switch (pick(0, 15)) {
      case 0:
        return "*";
      case 1:
        return "?";
      case 2:
        return "**";
      case 3: {
        static const char* const sets[] = {"[ab]", "[!a]", "[^b]", "[a-b]",      "[]a]",        "[!]]",
                                           "[.-]", "[\\]]", "[a-]",  "[[:alpha:]]", "[[:punct:]]", "[[:a]",
                                           "[b-a]", "[*?]", "[/a]",  "[[:bogus:]]", "[\\\\]",      "[[]"};
        return sets[pick(0, static_cast<int>(std::size(sets)) - 1)];
      }
      case 4: {
        static const char* const escapes[] = {"\\*", "\\?", "\\[", "\\\\", "\\ ", "\\a", "\\!", "\\#"};
        return escapes[pick(0, static_cast<int>(std::size(escapes)) - 1)];
      }
      default:
        return std::string(1, chance(8) ? from(".-]!# \tA") : from("aab"));
    }
  }

  std::string segment() {
    if (chance(6)) return "**";
    std::string s;
    const int n = pick(1, 3);
    for (int i = 0; i < n; ++i) s += glob_piece();
    return s;
  }

  std::string line() {
    std::string s;
    switch (pick(0, 9)) {
      case 0:
        s += "!";
        break;
      case 1:
        s += "/";
        break;
      case 2:
        s += chance(2) ? "\\!" : "\\#";
        break;
      case 3:
        if (chance(3)) s += "#";
        break;
      default:
        break;
    }
    const int segments = pick(1, 3);
    for (int i = 0; i < segments; ++i) {
      if (i > 0) s += chance(10) ? "\\/" : "/";
      s += segment();
    }
    switch (pick(0, 9)) {
      case 0:
        s += "/";
        break;
      case 1:
        s += "  ";
        break;
      case 2:
        s += "\\ ";
        break;
      case 3:
        s += "\\";
        break;
      default:
        break;
    }
    return s;
  }

  std::mt19937 rng_;
};

std::string join_lines(const std::vector<std::string>& lines) {
  std::string text;
  for (const auto& l : lines) text += l + "\n";
  return text;
}

std::string describe(const Case& c, const Query& q) {
  std::ostringstream out;
  out << "rules in '" << c.dir << "':";
  for (const auto& l : c.lines) out << " [" << l << "]";
  out << " path '" << q.path << "'" << (q.is_dir ? " (dir)" : " (file)");
  return out.str();
}

// One test per level, from the path up to the rules' root: index 0 is the
// path itself, then each parent as a directory.
std::vector<IgnoreMatch> level_matches(const Gitignore& rules, const Case& c, const Query& q) {
  std::string_view rel(q.path);
  if (!c.dir.empty()) rel.remove_prefix(c.dir.size() + 1);
  std::vector<IgnoreMatch> levels{rules.matched(rel, q.is_dir)};
  for (auto slash = rel.rfind('/'); slash != std::string_view::npos; slash = rel.rfind('/')) {
    rel = rel.substr(0, slash);
    levels.push_back(rules.matched(rel, true));
  }
  return levels;
}

// git: the shallowest ignored ancestor ignores everything below it;
// otherwise the path's own test decides.
bool git_model(const std::vector<IgnoreMatch>& levels) {
  for (std::size_t i = levels.size(); i-- > 1;)
    if (levels[i] == IgnoreMatch::Ignore) return true;
  return levels[0] == IgnoreMatch::Ignore;
}

// The tracker's deciding level is a whitelist, and a shallower level is
// ignored: git keeps the path ignored, the tracker re-includes it.
bool whitelisted_below_ignored(const std::vector<IgnoreMatch>& levels) {
  for (std::size_t i = 0; i < levels.size(); ++i) {
    if (levels[i] == IgnoreMatch::None) continue;
    if (levels[i] != IgnoreMatch::Whitelist) return false;
    for (std::size_t j = i + 1; j < levels.size(); ++j)
      if (levels[j] == IgnoreMatch::Ignore) return true;
    return false;
  }
  return false;
}

// In memory when the machine offers it: the run creates and removes a few
// thousand entries, which a busy disk makes slow.
fs::path scratch_parent() {
  std::error_code ec;
  if (fs::is_directory("/dev/shm", ec) && access("/dev/shm", W_OK | X_OK) == 0) return "/dev/shm";
  return fs::temp_directory_path();
}

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (scratch_parent() / "ignore-diff-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  [[nodiscard]] const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

void write_file(const fs::path& p, std::string_view content) {
  std::ofstream out(p, std::ios::binary);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

// Runs `script` with `sh` in `dir` in a clean environment: no user or
// system configuration, no global excludes file unless the script names one,
// and paths taken literally.
void run_git_script(const fs::path& dir, const std::string& script) {
  write_file(dir / "run.sh", script);
  const std::string d = dir.string();
  const std::string cmd = "cd '" + d + "' && env -i PATH=\"$PATH\" HOME='" + d + "' XDG_CONFIG_HOME='" + d +
                          "' GIT_CONFIG_NOSYSTEM=1 GIT_CONFIG_GLOBAL=/dev/null sh -e run.sh";
  if (std::system(cmd.c_str()) != 0) throw std::runtime_error("git check-ignore failed (is git installed?)");
}

// The NUL-terminated paths of a check-ignore output file.
std::set<std::string> read_paths(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  const std::string out((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::set<std::string> paths;
  std::size_t start = 0;
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (out[i] != '\0') continue;
    paths.emplace(out.substr(start, i - start));
    start = i + 1;
  }
  return paths;
}

// The set of case paths git reports as ignored.
std::set<std::string> git_ignored(const fs::path& root, const std::vector<Case>& cases) {
  std::string input;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    const fs::path case_dir = root / ("c" + std::to_string(i));
    const fs::path rules_dir = c.dir.empty() ? case_dir : case_dir / c.dir;
    fs::create_directories(rules_dir);
    write_file(rules_dir / ".gitignore", join_lines(c.lines));
    for (const Query& q : c.queries) {
      if (q.is_dir) fs::create_directories(case_dir / q.path);
      input += "c" + std::to_string(i) + "/" + q.path;
      input.push_back('\0');
    }
  }
  write_file(root / "paths.in", input);
  run_git_script(root, "git init -q .\nrc=0; git check-ignore --no-index --stdin -z < paths.in > paths.out || rc=$?\n"
                       "test $rc -le 1\n");
  return read_paths(root / "paths.out");
}

// The global text as every case directory c<i> must see it. git reads
// core.excludesFile relative to the top of the work tree, so a rule anchored
// there (a "/" before its last character) is written once per case,
// anchored in that case's directory, in the rule's own place (the last
// matching rule decides, so the order is kept); rules that match at any
// depth, comments and blank lines stay as they are.
std::string global_text_for_cases(std::string_view global_text, std::size_t cases) {
  std::string out;
  std::size_t start = 0;
  while (start < global_text.size()) {
    std::size_t end = global_text.find('\n', start);
    if (end == std::string_view::npos) end = global_text.size();
    const std::string_view line = global_text.substr(start, end - start);
    start = end + 1;
    const bool negated = line.starts_with('!');
    std::string_view pattern = line.substr(negated ? 1 : 0);
    const auto slash = pattern.find('/');
    if (line.empty() || line.starts_with('#') || slash == std::string_view::npos || slash + 1 == pattern.size()) {
      out.append(line).push_back('\n');
      continue;
    }
    if (pattern.starts_with('/')) pattern.remove_prefix(1);
    for (std::size_t i = 0; i < cases; ++i) {
      out += negated ? "!" : "";
      out += "c" + std::to_string(i) + "/";
      out.append(pattern).push_back('\n');
    }
  }
  return out;
}

// For each nested case (its rule sets in a directory c<i> of its own, the
// global rules as core.excludesFile), the paths git reports as ignored,
// relative to the case. One git run answers for every case.
std::vector<std::set<std::string>> git_ignored_nested(const fs::path& root, const std::vector<NestedCase>& cases,
                                                      std::string_view global_text) {
  write_file(root / "global", global_text_for_cases(global_text, cases.size()));
  std::string input;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const NestedCase& c = cases[i];
    const std::string name = "c" + std::to_string(i);
    const fs::path case_dir = root / name;
    fs::create_directories(case_dir / "d");
    write_file(case_dir / ".gitignore", join_lines(c.root_lines));
    write_file(case_dir / "d" / ".gitignore", join_lines(c.d_lines));
    // The case directory itself must be kept, or its answers are not its own.
    input += name + '\0';
    for (const Query& q : c.queries) {
      if (q.is_dir) fs::create_directories(case_dir / q.path);
      input += name + "/" + q.path;
      input.push_back('\0');
    }
  }
  write_file(root / "paths.in", input);
  run_git_script(root, "git init -q .\nrc=0; git -c core.excludesFile=\"$PWD/global\" check-ignore --no-index "
                       "--stdin -z < paths.in > paths.out || rc=$?\ntest $rc -le 1\n");
  std::vector<std::set<std::string>> ignored(cases.size());
  for (const std::string& path : read_paths(root / "paths.out")) {
    const auto slash = path.find('/');
    EXPECT_NE(slash, std::string::npos) << "git ignores the case directory " << path;
    if (slash == std::string::npos) continue;
    ignored.at(std::stoul(path.substr(1, slash - 1))).insert(path.substr(slash + 1));
  }
  return ignored;
}

TEST(GitDifferential, GeneratedPatternsAgreeWithGit) {
  constexpr int kCases = 1000;
  Generator gen(20240611);
  std::vector<Case> cases;
  cases.reserve(kCases);
  for (int i = 0; i < kCases; ++i) cases.push_back(gen.next());

  TempDir tmp;
  const auto ignored_by_git = git_ignored(tmp.path(), cases);

  int queries = 0;
  int divergent = 0;
  int ignored = 0;
  int failures = 0;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    const std::string text = join_lines(c.lines);
    GitignoreBuilder builder(c.dir);
    for (const auto line : split_ignore_lines(text)) (void)builder.add_line(line);
    const Gitignore rules = std::move(builder).build();
    IgnoreTracker tracker(nullptr);
    tracker.set_rules(c.dir, text);

    for (const Query& q : c.queries) {
      ++queries;
      const bool git = ignored_by_git.count("c" + std::to_string(i) + "/" + q.path) > 0;
      ignored += git ? 1 : 0;
      const auto levels = level_matches(rules, c, q);
      const bool ours = tracker.is_ignored(q.path, q.is_dir);
      const bool model_ok = git_model(levels) == git;
      const bool known = !ours && git && whitelisted_below_ignored(levels);
      divergent += known ? 1 : 0;
      if ((!model_ok || (ours != git && !known)) && ++failures <= 20) {
        ADD_FAILURE() << describe(c, q) << ": git " << (git ? "ignores" : "keeps") << ", tracker "
                      << (ours ? "ignores" : "keeps") << ", git model " << (git_model(levels) ? "ignores" : "keeps");
      }
    }
  }
  EXPECT_EQ(failures, 0);
  // The generator must reach both answers and the knowing difference, or
  // the comparison proves little.
  EXPECT_GT(ignored, queries / 10);
  EXPECT_LT(ignored, queries * 9 / 10);
  EXPECT_GT(divergent, 0);
  RecordProperty("queries", queries);
  RecordProperty("ignored_by_git", ignored);
  RecordProperty("whitelisted_below_ignored", divergent);
}

// Nested rule sets with the built-in global rules: the deeper set, then the
// shallower, then the global rules decide each level, and git agrees but
// for the same knowing difference.
TEST(GitDifferential, NestedRuleSetsWithTheGlobalRulesAgreeWithGit) {
  constexpr int kCases = 120;
  Generator gen(20261214);
  std::vector<NestedCase> cases;
  cases.reserve(kCases);
  for (int i = 0; i < kCases; ++i) cases.push_back(gen.next_nested());

  const std::string global_text = std::string(default_ignore_rules()) + "!.noluignore\n";
  TempDir tmp;
  const auto ignored_by_git = git_ignored_nested(tmp.path(), cases, global_text);
  const auto global = build_global_ignore(default_ignore_rules());

  int queries = 0;
  int divergent = 0;
  int ignored = 0;
  int failures = 0;
  int decided_by[3] = {0, 0, 0};  // "d", the root, the global rules
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const NestedCase& c = cases[i];
    const auto compile = [](const std::string& root, const std::vector<std::string>& lines) {
      GitignoreBuilder builder(root);
      for (const auto& line : lines) (void)builder.add_line(line);
      return std::move(builder).build();
    };
    const Gitignore root_rules = compile("", c.root_lines);
    const Gitignore d_rules = compile("d", c.d_lines);
    IgnoreTracker tracker(global);
    tracker.set_rules("", join_lines(c.root_lines));
    tracker.set_rules("d", join_lines(c.d_lines));

    for (const Query& q : c.queries) {
      ++queries;
      const bool git = ignored_by_git[i].count(q.path) > 0;
      ignored += git ? 1 : 0;
      // Each level's answer: the sets above it, deepest first, then the
      // global rules.
      std::vector<IgnoreMatch> levels;
      std::string_view level = q.path;
      bool level_is_dir = q.is_dir;
      while (!level.empty()) {
        IgnoreMatch m = IgnoreMatch::None;
        if (level.starts_with("d/")) m = d_rules.matched(level.substr(2), level_is_dir);
        if (m != IgnoreMatch::None) ++decided_by[0];
        if (m == IgnoreMatch::None && (m = root_rules.matched(level, level_is_dir)) != IgnoreMatch::None) ++decided_by[1];
        if (m == IgnoreMatch::None && (m = global->matched(level, level_is_dir)) != IgnoreMatch::None) ++decided_by[2];
        levels.push_back(m);
        const auto slash = level.rfind('/');
        level = slash == std::string_view::npos ? std::string_view() : level.substr(0, slash);
        level_is_dir = true;
      }
      const bool ours = tracker.is_ignored(q.path, q.is_dir);
      const bool model_ok = git_model(levels) == git;
      const bool known = !ours && git && whitelisted_below_ignored(levels);
      divergent += known ? 1 : 0;
      if ((!model_ok || (ours != git && !known)) && ++failures <= 20) {
        std::ostringstream rules;
        for (const auto& l : c.root_lines) rules << " [" << l << "]";
        rules << " d:";
        for (const auto& l : c.d_lines) rules << " [" << l << "]";
        ADD_FAILURE() << "rules" << rules.str() << " path '" << q.path << "'" << (q.is_dir ? " (dir)" : " (file)")
                      << ": git " << (git ? "ignores" : "keeps") << ", tracker " << (ours ? "ignores" : "keeps")
                      << ", git model " << (git_model(levels) ? "ignores" : "keeps");
      }
    }
  }
  EXPECT_EQ(failures, 0);
  EXPECT_GT(ignored, queries / 10);
  EXPECT_LT(ignored, queries * 9 / 10);
  EXPECT_GT(divergent, 0);
  for (const int n : decided_by) EXPECT_GT(n, queries / 50);
  RecordProperty("queries", queries);
  RecordProperty("ignored_by_git", ignored);
  RecordProperty("whitelisted_below_ignored", divergent);
}

}  // namespace
}  // namespace nolu::core
