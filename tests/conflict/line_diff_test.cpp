// The line diff: every answer is a common subsequence, the same input gives
// the same answer, and where the alignment is forced (distinct lines) or the
// exact Myers path runs (lines too common to anchor on) it is a longest one,
// checked against a dynamic-programming LCS.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "conflict/line_diff.hpp"

namespace nolu::core::conflict {
namespace {

using Ids = std::vector<std::uint32_t>;

std::size_t lcs_length(const Ids& a, const Ids& b) {
  std::vector<std::size_t> row(b.size() + 1, 0);
  for (std::size_t i = 0; i < a.size(); ++i) {
    std::size_t diag = 0;
    for (std::size_t j = 0; j < b.size(); ++j) {
      const std::size_t up = row[j + 1];
      row[j + 1] = a[i] == b[j] ? diag + 1 : std::max(row[j + 1], row[j]);
      diag = up;
    }
  }
  return row[b.size()];
}

// The number of matched lines; fails the test unless the matches form a
// common subsequence.
std::size_t checked_matches(const Ids& a, const Ids& b, const std::vector<std::uint32_t>& match) {
  EXPECT_EQ(match.size(), a.size());
  std::size_t count = 0;
  std::int64_t last_b = -1;
  for (std::size_t i = 0; i < match.size(); ++i) {
    if (match[i] == kUnmatched) continue;
    EXPECT_LT(match[i], b.size());
    if (match[i] >= b.size()) return count;
    EXPECT_EQ(a[i], b[match[i]]) << "line " << i;
    EXPECT_GT(static_cast<std::int64_t>(match[i]), last_b) << "line " << i;
    last_b = match[i];
    ++count;
  }
  return count;
}

struct Gen {
  std::mt19937 rng;
  std::uint32_t below(std::uint32_t n) { return std::uniform_int_distribution<std::uint32_t>(0, n - 1)(rng); }

  Ids random(std::size_t n, std::uint32_t alphabet) {
    Ids out(n);
    for (auto& x : out) x = below(alphabet);
    return out;
  }
  // `a` with lines deleted, replaced by fresh ones (ids from `fresh` up)
  // or inserted, each with probability about 1 in `rate`; and with
  // `moves` blocks of `a` moved elsewhere.
  Ids edit(const Ids& a, std::uint32_t rate, std::uint32_t fresh, bool fresh_unique, int moves = 0) {
    Ids out;
    std::uint32_t next = fresh;
    const auto fresh_id = [&] { return fresh_unique ? next++ : fresh + below(2); };
    for (const std::uint32_t x : a) {
      switch (below(rate)) {
        case 0: break;
        case 1: out.push_back(fresh_id()); break;
        case 2: out.push_back(fresh_id()); out.push_back(x); break;
        default: out.push_back(x);
      }
    }
    for (int i = 0; i < moves && out.size() > 8; ++i) {
      const std::size_t from = below(static_cast<std::uint32_t>(out.size() - 4));
      const std::size_t len = 1 + below(4);
      Ids block(out.begin() + from, out.begin() + from + len);
      out.erase(out.begin() + from, out.begin() + from + len);
      const std::size_t to = below(static_cast<std::uint32_t>(out.size()));
      out.insert(out.begin() + to, block.begin(), block.end());
    }
    return out;
  }
};

TEST(LineDiff, DistinctLinesGiveALongestCommonSubsequence) {
  for (std::uint32_t seed = 1; seed <= 60; ++seed) {
    Gen g{std::mt19937(seed)};
    const std::size_t n = g.below(300);
    Ids a(n);
    for (std::uint32_t i = 0; i < n; ++i) a[i] = i;
    const Ids b = g.edit(a, 2 + g.below(12), 1000, true, static_cast<int>(g.below(6)));
    const auto match = diff_lines(a, b, 1000 + static_cast<std::uint32_t>(b.size()) + 1);
    EXPECT_EQ(checked_matches(a, b, match), lcs_length(a, b)) << "seed " << seed;
  }
}

TEST(LineDiff, CommonLinesTakeTheExactMyersPath) {
  // Two distinct lines, each far above the anchor limit: no histogram
  // anchor exists and the edit distance stays under one round's bound.
  for (std::uint32_t seed = 1; seed <= 40; ++seed) {
    Gen g{std::mt19937(seed)};
    const Ids a = g.random(300 + g.below(100), 2);
    const Ids b = seed % 2 == 0 ? g.random(300 + g.below(100), 2) : g.edit(a, 8, 0, false);
    const auto match = diff_lines(a, b, 3);
    EXPECT_EQ(checked_matches(a, b, match), lcs_length(a, b)) << "seed " << seed;
  }
}

TEST(LineDiff, MixedRepetitionStaysACommonSubsequence) {
  // Code-like input: a few very common lines ("}", blank) among rarer ones,
  // so anchors, gaps and both fallbacks mix.
  for (std::uint32_t seed = 1; seed <= 40; ++seed) {
    Gen g{std::mt19937(seed)};
    Ids a(g.below(3000));
    for (auto& x : a) x = g.below(4) == 0 ? g.below(200) : 200 + g.below(3);
    const Ids b = g.edit(a, 3 + g.below(20), 300, seed % 2 == 0, static_cast<int>(g.below(10)));
    const auto match = diff_lines(a, b, 400 + static_cast<std::uint32_t>(b.size()));
    checked_matches(a, b, match);
    EXPECT_EQ(match, diff_lines(a, b, 400 + static_cast<std::uint32_t>(b.size()))) << "seed " << seed;
  }
}

TEST(LineDiff, PastTheCostBoundStillACommonSubsequence) {
  // Independent draws from three lines: the edit distance is in the
  // thousands, far past one round's bound.
  Gen g{std::mt19937(7)};
  const Ids a = g.random(20000, 3);
  const Ids b = g.random(20000, 3);
  const auto match = diff_lines(a, b, 3);
  const std::size_t matched = checked_matches(a, b, match);
  // Random three-letter strings share about 78% as a longest subsequence;
  // the bounded rounds must still find most of the way.
  EXPECT_GT(matched, a.size() / 2);
  EXPECT_EQ(match, diff_lines(a, b, 3));
}

TEST(LineDiff, EdgeShapes) {
  const struct {
    Ids a, b;
    std::size_t matched;
  } cases[] = {
      {{}, {}, 0},
      {{1, 2}, {}, 0},
      {{}, {1, 2}, 0},
      {{1, 2, 3}, {1, 2, 3}, 3},
      {{1, 1, 1, 1}, {1, 1}, 2},
      {{1, 2, 1, 2}, {2, 1, 2, 1}, 3},
      {{0, 1, 2}, {3, 4, 5}, 0},
  };
  for (const auto& c : cases) {
    const auto match = diff_lines(c.a, c.b, 6);
    EXPECT_EQ(checked_matches(c.a, c.b, match), c.matched);
  }
}

}  // namespace
}  // namespace nolu::core::conflict
