// Two-sided merges checked against `git merge-file -p --diff3`. The inputs
// stay in the class where both merges must agree whatever their diffs:
// base lines are distinct, each side keeps, deletes or replaces base lines
// and inserts fresh ones (sometimes the same change on both sides), every
// term ends with "\n", and no line starts with a marker character. Then the
// alignment is forced, so any difference is a difference in how regions are
// cut or merged. Both outputs are read back into region lists (resolved
// text, or side 1 / base / side 2) and compared.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <ostream>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "conflict/conflict.hpp"
#include "temp_dir.hpp"

namespace nolu::core::conflict {
namespace {

namespace fs = std::filesystem;

struct Region {
  bool conflict = false;
  std::string resolved;
  std::string side1, base, side2;
  friend bool operator==(const Region&, const Region&) = default;
  friend std::ostream& operator<<(std::ostream& os, const Region& r) {
    if (!r.conflict) return os << "resolved{" << r.resolved << "}";
    return os << "conflict{" << r.side1 << "|" << r.base << "|" << r.side2 << "}";
  }
};

struct MergeCase {
  std::string base, side1, side2;
};

class Generator {
 public:
  explicit Generator(std::uint32_t seed) : rng_(seed) {}

  MergeCase next() {
    MergeCase c;
    const int n = pick(0, 14);
    const auto both = [&](const std::string& line) {
      c.side1 += line;
      c.side2 += line;
    };
    for (int i = 0; i <= n; ++i) {
      // Before base line i (or at the end): insertions.
      const int ins = pick(0, 9);
      if (ins == 0) c.side1 += fresh("p");
      if (ins == 1) c.side2 += fresh("q");
      if (ins == 2) both(fresh("c"));
      if (ins == 3) {
        c.side1 += fresh("p");
        c.side2 += fresh("q");
      }
      if (i == n) break;
      const std::string line = "base" + std::to_string(next_++) + "\n";
      c.base += line;
      const int op = pick(0, 11);
      switch (op) {
        case 0: c.side2 += line; break;                    // side 1 deletes
        case 1: c.side1 += line; break;                    // side 2 deletes
        case 2: break;                                     // both delete
        case 3: c.side1 += fresh("p"), c.side2 += line; break;  // side 1 replaces
        case 4: c.side1 += line, c.side2 += fresh("q"); break;  // side 2 replaces
        case 5: both(fresh("c")); break;                   // both replace alike
        case 6: c.side1 += fresh("p"), c.side2 += fresh("q"); break;  // both replace, differently
        default: both(line);
      }
    }
    return c;
  }

 private:
  int pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }
  std::string fresh(const char* prefix) { return prefix + std::to_string(next_++) + "\n"; }

  std::mt19937 rng_;
  int next_ = 0;
};

std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    const std::size_t len = nl == std::string_view::npos ? text.size() : nl + 1;
    lines.push_back(text.substr(0, len));
    text.remove_prefix(len);
  }
  return lines;
}

// Reads a merge result into regions. `open`, `base`, `other` and `close`
// are the line prefixes of the start marker, the base's and the second
// side's headers and the end marker; `side1` (may be empty) a header line
// that follows the start marker.
std::vector<Region> regions_of(std::string_view text, std::string_view open, std::string_view side1_header,
                               std::string_view base_header, std::string_view side2_header, std::string_view close) {
  std::vector<Region> out;
  enum { Outside, Side1, Base, Side2 } state = Outside;
  Region block;
  for (const std::string_view line : lines_of(text)) {
    const auto starts = [&](std::string_view p) { return line.substr(0, p.size()) == p; };
    if (state == Outside && starts(open)) {
      block = Region{true, {}, {}, {}, {}};
      state = Side1;
    } else if (state == Side1 && !side1_header.empty() && starts(side1_header) && block.side1.empty()) {
      // The header line of side 1.
    } else if (state == Side1 && starts(base_header)) {
      state = Base;
    } else if (state == Base && starts(side2_header)) {
      state = Side2;
    } else if (state == Side2 && starts(close)) {
      out.push_back(block);
      state = Outside;
    } else if (state == Side1) {
      block.side1 += line;
    } else if (state == Base) {
      block.base += line;
    } else if (state == Side2) {
      block.side2 += line;
    } else if (!out.empty() && !out.back().conflict) {
      out.back().resolved += line;
    } else {
      out.push_back(Region{false, std::string(line), {}, {}, {}});
    }
  }
  EXPECT_EQ(state, Outside) << "unterminated block in:\n" << text;
  return out;
}

void write_term(const fs::path& p, std::string_view content) {
  std::ofstream out(p, std::ios::binary);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// git's merges of all cases, in one shell run.
std::vector<std::string> git_merges(const fs::path& root, const std::vector<MergeCase>& cases) {
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const fs::path dir = root / ("c" + std::to_string(i));
    fs::create_directory(dir);
    write_term(dir / "side1", cases[i].side1);
    write_term(dir / "base", cases[i].base);
    write_term(dir / "side2", cases[i].side2);
  }
  // A clean environment: no user or system configuration. merge-file exits
  // with the number of conflicts; only a signal or a failure (above 127)
  // counts as an error.
  const std::string dir = root.string();
  const std::string cmd = "cd '" + dir + "' && env -i PATH=\"$PATH\" HOME='" + dir +
                          "' GIT_CONFIG_NOSYSTEM=1 GIT_CONFIG_GLOBAL=/dev/null sh -c '"
                          "for d in c*; do git merge-file -p --diff3 -L side1 -L base -L side2 "
                          "$d/side1 $d/base $d/side2 > $d/out; test $? -lt 128 || exit 1; done'";
  if (std::system(cmd.c_str()) != 0) throw std::runtime_error("git merge-file failed (is git installed?)");
  std::vector<std::string> out;
  for (std::size_t i = 0; i < cases.size(); ++i) out.push_back(read_file(root / ("c" + std::to_string(i)) / "out"));
  return out;
}

std::string ours(const MergeCase& c) {
  const std::vector<std::uint8_t> s1(c.side1.begin(), c.side1.end());
  const std::vector<std::uint8_t> s2(c.side2.begin(), c.side2.end());
  const std::vector<std::uint8_t> b(c.base.begin(), c.base.end());
  const std::vector<std::vector<std::uint8_t>> adds = {s1, s2};
  const std::vector<std::vector<std::uint8_t>> removes = {b};
  auto r = materialize_conflict(adds, removes);
  EXPECT_TRUE(r);
  return r ? std::string(r->begin(), r->end()) : std::string();
}

TEST(ConflictVsGit, TwoSidedMergesAgreeWithGitMergeFileDiff3) {
  // Every git run costs a process, so most cases share a file: joined with
  // a separator line that all three terms keep, which both merges take as
  // unchanged. Cases alone in their file cover the file's start and end.
  constexpr int kAlone = 60;
  constexpr int kJoined = 20;
  constexpr int kPerJoined = 40;
  Generator gen(20261214);
  std::vector<MergeCase> files;
  for (int f = 0; f < kAlone + kJoined; ++f) {
    MergeCase file;
    const int n = f < kAlone ? 1 : kPerJoined;
    for (int i = 0; i < n; ++i) {
      const MergeCase c = gen.next();
      const std::string sep = i == 0 ? "" : "separator" + std::to_string(i) + "\n";
      file.base += sep + c.base;
      file.side1 += sep + c.side1;
      file.side2 += sep + c.side2;
    }
    files.push_back(std::move(file));
  }
  const testing::TempDir root;
  const std::vector<std::string> expected = git_merges(root.path(), files);

  int conflicted = 0;
  for (std::size_t i = 0; i < files.size(); ++i) {
    const MergeCase& c = files[i];
    const auto theirs = regions_of(expected[i], "<<<<<<< ", "", "||||||| ", "=======", ">>>>>>> ");
    const auto mine = regions_of(ours(c), "<<<<<<< conflict ", "+++++++ side #1", "------- base", "+++++++ side #2",
                                 ">>>>>>> conflict ");
    EXPECT_EQ(mine, theirs) << "file " << i << "\nbase:\n" << c.base << "side 1:\n" << c.side1 << "side 2:\n"
                            << c.side2 << "git:\n" << expected[i];
    for (const Region& r : theirs) conflicted += r.conflict ? 1 : 0;
  }
  // The generator must exercise conflicts, not only clean merges.
  EXPECT_GT(conflicted, kAlone / 2 + kJoined * kPerJoined / 2);
}

}  // namespace
}  // namespace nolu::core::conflict
