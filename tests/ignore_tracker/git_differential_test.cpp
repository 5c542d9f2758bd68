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
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "ignore_tracker/gitignore.hpp"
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

class Generator {
 public:
  explicit Generator(std::uint32_t seed) : rng_(seed) {}

  Case next() {
    Case c;
    const int n_lines = pick(1, 4);
    for (int i = 0; i < n_lines; ++i) c.lines.push_back(line());
    c.dir = chance(2) ? "" : "d";
    std::set<std::string> files;
    std::set<std::string> dirs;
    for (int attempt = 0; attempt < 16 && c.queries.size() < 8; ++attempt) {
      const int depth = pick(1, 4);
      std::string rel;
      std::vector<std::string> parents;
      for (int i = 0; i < depth; ++i) {
        if (i > 0) {
          parents.push_back(rel);
          rel += '/';
        }
        rel += component();
      }
      const bool is_dir = chance(2);
      bool clash = is_dir ? files.count(rel) > 0 : files.count(rel) + dirs.count(rel) > 0;
      for (const auto& p : parents) clash = clash || files.count(p) > 0;
      if (clash) continue;
      (is_dir ? dirs : files).insert(rel);
      for (auto& p : parents) dirs.insert(std::move(p));
      c.queries.push_back(Query{c.dir.empty() ? rel : c.dir + "/" + rel, is_dir});
    }
    return c;
  }

 private:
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
  // A clean environment: no user or system configuration, no global
  // excludes file, and paths taken literally.
  const std::string dir = root.string();
  const std::string cmd = "cd '" + dir + "' && env -i PATH=\"$PATH\" HOME='" + dir + "' XDG_CONFIG_HOME='" + dir +
                          "' GIT_CONFIG_NOSYSTEM=1 GIT_CONFIG_GLOBAL=/dev/null "
                          "sh -c 'git init -q . && git check-ignore --no-index --stdin -z < paths.in > paths.out; "
                          "test $? -le 1'";
  const int rc = std::system(cmd.c_str());
  if (rc != 0) throw std::runtime_error("git check-ignore failed (is git installed?)");
  std::ifstream in(root / "paths.out", std::ios::binary);
  const std::string out((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::set<std::string> ignored;
  std::size_t start = 0;
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (out[i] != '\0') continue;
    ignored.emplace(out.substr(start, i - start));
    start = i + 1;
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

}  // namespace
}  // namespace nolu::core
