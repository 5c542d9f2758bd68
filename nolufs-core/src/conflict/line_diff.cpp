#include "conflict/line_diff.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <memory>

namespace nolu::core::conflict {

namespace {

// A line that occurs this often (or more) in a range is too common to
// anchor on: pairing its occurrences says little about the alignment.
constexpr std::uint32_t kMaxAnchorCount = 64;

// Edit-distance bound of one Myers round: the square root of the range's
// size within these limits. A round keeps about bound²/2 positions.
constexpr std::int64_t kMinMyersCost = 256;
constexpr std::int64_t kMaxMyersCost = 2048;

struct Range {
  std::uint32_t a0, a1, b0, b1;
};

class Differ {
 public:
  Differ(std::span<const std::uint32_t> a, std::span<const std::uint32_t> b, std::uint32_t id_bound)
      : a_(a),
        b_(b),
        match_(a.size(), kUnmatched),
        count_a_(id_bound, 0),
        count_b_(id_bound, 0),
        // Each histogram level counts its range once; real files need a
        // few levels, adversarial ones are cut off here.
        budget_(32 * (static_cast<std::uint64_t>(a.size()) + b.size()) + 4096) {}

  std::vector<std::uint32_t> run() && {
    stack_.push_back(Range{0, static_cast<std::uint32_t>(a_.size()), 0, static_cast<std::uint32_t>(b_.size())});
    while (!stack_.empty()) {
      Range r = stack_.back();
      stack_.pop_back();
      trim(r);
      if (r.a0 == r.a1 || r.b0 == r.b1) continue;
      if (!histogram(r)) myers(r);
    }
    return std::move(match_);
  }

 private:
  // Matches the common prefix and suffix of `r` and shrinks it to the rest.
  void trim(Range& r) {
    while (r.a0 < r.a1 && r.b0 < r.b1 && a_[r.a0] == b_[r.b0]) match_[r.a0++] = r.b0++;
    while (r.a0 < r.a1 && r.b0 < r.b1 && a_[r.a1 - 1] == b_[r.b1 - 1]) match_[--r.a1] = --r.b1;
  }

  // One histogram level over `r` (prefix and suffix already trimmed).
  // Matches the anchors and queues the gaps between them; false when the
  // range has no usable anchor or the budget is spent, leaving `r` as is.
  bool histogram(const Range& r) {
    const std::uint64_t work = std::uint64_t{r.a1 - r.a0} + (r.b1 - r.b0);
    if (work > budget_) return false;
    budget_ -= work;

    touched_.clear();
    for (std::uint32_t i = r.a0; i < r.a1; ++i) {
      const std::uint32_t id = a_[i];
      if (count_a_[id]++ == 0) touched_.push_back(id);
    }
    for (std::uint32_t j = r.b0; j < r.b1; ++j) {
      const std::uint32_t id = b_[j];
      if (count_a_[id] != 0) ++count_b_[id];
    }
    std::uint32_t rarest = kMaxAnchorCount;
    for (const std::uint32_t id : touched_) {
      if (count_a_[id] == count_b_[id] && count_a_[id] < rarest) rarest = count_a_[id];
    }
    if (rarest == kMaxAnchorCount) {
      reset_counts();
      return false;
    }

    // Pair the k-th occurrence in `a` of every anchor line with its k-th
    // occurrence in `b`. For anchor lines, count_a_ becomes a mark and
    // count_b_ the line's next slot in a_positions_, filled in `a` order.
    a_positions_.clear();
    for (const std::uint32_t id : touched_) {
      if (count_a_[id] == rarest && count_b_[id] == rarest) {
        count_a_[id] = kUnmatched;
        count_b_[id] = static_cast<std::uint32_t>(a_positions_.size());
        a_positions_.resize(a_positions_.size() + rarest);
      }
    }
    for (std::uint32_t i = r.a0; i < r.a1; ++i) {
      const std::uint32_t id = a_[i];
      if (count_a_[id] == kUnmatched) a_positions_[count_b_[id]++] = i;
    }
    // Back to each line's first slot; walking `b` in order hands them out.
    for (const std::uint32_t id : touched_) {
      if (count_a_[id] == kUnmatched) count_b_[id] -= rarest;
    }
    pairs_.clear();
    for (std::uint32_t j = r.b0; j < r.b1; ++j) {
      const std::uint32_t id = b_[j];
      if (count_a_[id] == kUnmatched) pairs_.push_back(Pair{a_positions_[count_b_[id]++], j});
    }
    reset_counts();

    // The longest run of pairs increasing in `a` (they already increase in
    // `b`): patience sorting with back links.
    tails_.clear();
    back_.assign(pairs_.size(), kUnmatched);
    for (std::uint32_t p = 0; p < pairs_.size(); ++p) {
      const std::uint32_t a = pairs_[p].a;
      auto it = std::lower_bound(tails_.begin(), tails_.end(), a,
                                 [&](std::uint32_t q, std::uint32_t value) { return pairs_[q].a < value; });
      if (it != tails_.begin()) back_[p] = *(it - 1);
      if (it == tails_.end()) {
        tails_.push_back(p);
      } else {
        *it = p;
      }
    }
    chain_.clear();
    for (std::uint32_t p = tails_.back(); p != kUnmatched; p = back_[p]) chain_.push_back(p);

    // chain_ runs from the last pair to the first: the gaps come out in
    // order from the end, so the stack processes them front to back.
    std::uint32_t a_end = r.a1;
    std::uint32_t b_end = r.b1;
    for (const std::uint32_t p : chain_) {
      const Pair& pair = pairs_[p];
      match_[pair.a] = pair.b;
      stack_.push_back(Range{pair.a + 1, a_end, pair.b + 1, b_end});
      a_end = pair.a;
      b_end = pair.b;
    }
    stack_.push_back(Range{r.a0, a_end, r.b0, b_end});
    return true;
  }

  void reset_counts() {
    for (const std::uint32_t id : touched_) count_a_[id] = count_b_[id] = 0;
  }

  // The furthest x reached on each diagonal k (x - y) at cost d are kept
  // for every d of a round, one block per d: diagonals -d, -d + 2, ..., d
  // at reach_[first(d) + (k + d) / 2]; kUnmatched where the diagonal is
  // not reached. Only diagonals inside the grid (-m <= k <= n) are written
  // and read, so blocks need no filling. Positions fit 32 bits: sequences
  // are shorter than kUnmatched.
  static std::size_t first(std::int64_t d) { return static_cast<std::size_t>(d * (d + 1) / 2); }

  // Where the path on diagonal k at cost d comes from: the point one edit
  // away from diagonal k + 1 (a line of `b` inserted) or k - 1 (a line of
  // `a` deleted), before the diagonal's run of matches.
  struct Step {
    std::int64_t x;  // after the edit, before the matches; -1: unreachable
    std::int64_t from_k;
  };
  Step step(std::int64_t d, std::int64_t k, std::int64_t n, std::int64_t m) const {
    if (d == 0) return Step{0, 0};
    const std::uint32_t* prev = reach_.get() + first(d - 1);
    const auto reach = [&](std::int64_t kk) -> std::int64_t {
      if (kk < -(d - 1) || kk > d - 1 || kk < -m || kk > n) return -1;
      const std::uint32_t x = prev[(kk + d - 1) / 2];
      return x == kUnmatched ? -1 : std::int64_t{x};
    };
    const std::int64_t down = reach(k + 1);
    const std::int64_t right = reach(k - 1);
    const bool can_down = down >= 0 && down - (k + 1) < m;
    const bool can_right = right >= 0 && right < n;
    if (can_down && (!can_right || down > right)) return Step{down, k + 1};
    if (can_right) return Step{right + 1, k - 1};
    return Step{-1, 0};
  }

  // The diagonals of cost d inside the grid: -d..d, of d's parity, within
  // -m..n.
  static std::int64_t lowest_k(std::int64_t d, std::int64_t m) {
    return d <= m ? -d : -m + ((d - m) & 1);
  }
  static std::int64_t highest_k(std::int64_t d, std::int64_t n) { return d <= n ? d : n - ((d - n) & 1); }

  // Room for a whole round of `n` positions. Left uninitialised: a round
  // that ends at a small cost touches only the first pages of it.
  void reserve_reach(std::size_t n) {
    if (n <= reach_capacity_) return;
    reach_ = std::make_unique_for_overwrite<std::uint32_t[]>(n);
    reach_capacity_ = n;
  }

  // Myers' greedy diff over `r`, in rounds of bounded cost.
  void myers(Range r) {
    for (;;) {
      trim(r);
      const std::int64_t n = r.a1 - r.a0;
      const std::int64_t m = r.b1 - r.b0;
      if (n == 0 || m == 0) return;
      const std::int64_t bound =
          std::min(n + m, std::clamp(static_cast<std::int64_t>(std::sqrt(static_cast<double>(n + m))), kMinMyersCost,
                                    kMaxMyersCost));
      reserve_reach(first(bound + 1));
      const std::uint32_t* a = a_.data() + r.a0;
      const std::uint32_t* b = b_.data() + r.b0;

      std::int64_t end_d = -1;
      std::int64_t end_k = 0;
      for (std::int64_t d = 0; d <= bound && end_d < 0; ++d) {
        std::uint32_t* cur = reach_.get() + first(d);
        for (std::int64_t k = lowest_k(d, m); k <= highest_k(d, n); k += 2) {
          std::uint32_t& slot = cur[(k + d) / 2];
          const Step s = step(d, k, n, m);
          if (s.x < 0) {
            slot = kUnmatched;
            continue;
          }
          std::int64_t x = s.x;
          std::int64_t y = x - k;
          while (x < n && y < m && a[x] == b[y]) ++x, ++y;
          slot = static_cast<std::uint32_t>(x);
          if (x == n && y == m) {
            end_d = d;
            end_k = k;
            break;
          }
        }
      }
      if (end_d >= 0) {
        backtrack(r, end_d, end_k, n, m);
        return;
      }
      // Over the bound: keep the path that got furthest and go on from its
      // end. It advanced at least `bound` lines, so the rounds end.
      const std::int64_t d = bound;
      const std::uint32_t* last = reach_.get() + first(d);
      std::int64_t best_k = 0;
      std::int64_t best = -1;
      for (std::int64_t k = lowest_k(d, m); k <= highest_k(d, n); k += 2) {
        const std::uint32_t x = last[(k + d) / 2];
        if (x != kUnmatched && 2 * std::int64_t{x} - k > best) best = 2 * std::int64_t{x} - k, best_k = k;
      }
      if (best < 0) return;
      const std::int64_t x = last[(best_k + d) / 2];
      backtrack(r, d, best_k, n, m);
      r.a0 += static_cast<std::uint32_t>(x);
      r.b0 += static_cast<std::uint32_t>(x - best_k);
    }
  }

  // Matches the runs of matches on the path that reaches diagonal `k` at
  // cost `d`, walking back through reach_.
  void backtrack(const Range& r, std::int64_t d, std::int64_t k, std::int64_t n, std::int64_t m) {
    std::int64_t x = reach_[first(d) + static_cast<std::size_t>((k + d) / 2)];
    for (;;) {
      const Step s = step(d, k, n, m);
      // The run of matches from the point after the edit up to x.
      for (std::int64_t sx = s.x; sx < x; ++sx) {
        match_[r.a0 + static_cast<std::uint32_t>(sx)] = r.b0 + static_cast<std::uint32_t>(sx - k);
      }
      if (d == 0) return;
      x = reach_[first(d - 1) + static_cast<std::size_t>((s.from_k + d - 1) / 2)];
      k = s.from_k;
      --d;
    }
  }

  struct Pair {
    std::uint32_t a, b;
  };

  std::span<const std::uint32_t> a_;
  std::span<const std::uint32_t> b_;
  std::vector<std::uint32_t> match_;
  // Per line id, zero outside histogram(): occurrences in the range.
  std::vector<std::uint32_t> count_a_;
  std::vector<std::uint32_t> count_b_;
  std::uint64_t budget_;
  std::vector<Range> stack_;
  // Scratch, kept across calls to spare allocations.
  std::vector<std::uint32_t> touched_;
  std::vector<std::uint32_t> a_positions_;
  std::vector<Pair> pairs_;
  std::vector<std::uint32_t> tails_;
  std::vector<std::uint32_t> back_;
  std::vector<std::uint32_t> chain_;
  std::unique_ptr<std::uint32_t[]> reach_;
  std::size_t reach_capacity_ = 0;
};

}  // namespace

std::vector<std::uint32_t> diff_lines(std::span<const std::uint32_t> a, std::span<const std::uint32_t> b,
                                      std::uint32_t id_bound) {
  return Differ(a, b, id_bound).run();
}

}  // namespace nolu::core::conflict
