#pragma once
// The line diff under the conflict merge: which lines of one sequence stay
// unchanged in another. Lines are compared by id (equal ids, equal bytes;
// see term_lines.hpp), so the diff itself never touches the bytes.
//
// Histogram diff: after the common prefix and suffix are matched, the
// lines common to both ranges that occur equally often in each are
// counted, and the rarest of them anchor the alignment: their k-th
// occurrences pair up, the longest run of pairs that increases in both
// sequences is matched, and the gaps between matched pairs are diffed the
// same way. Where no common line occurs fewer than 64 times (or no common
// line occurs equally often in both), the range goes to a cost-bounded
// Myers diff: exact while the edit distance stays within its bound, and
// past it, the furthest-reaching path found so far is matched and the
// diff starts again from its end. The histogram's own recursion has a work
// budget proportional to the input; ranges beyond it go to Myers as well.
// Every path returns a common subsequence, and the same input always gives
// the same alignment.
#include <cstdint>
#include <span>
#include <vector>

namespace nolu::core::conflict {

inline constexpr std::uint32_t kUnmatched = UINT32_MAX;

// For every line of `a`, the index of the line of `b` it is matched with,
// or kUnmatched. Matched pairs hold equal ids and increase strictly in both
// sequences. Every id is below `id_bound`. Sequences hold fewer than
// kUnmatched lines.
[[nodiscard]] std::vector<std::uint32_t> diff_lines(std::span<const std::uint32_t> a,
                                                    std::span<const std::uint32_t> b, std::uint32_t id_bound);

}  // namespace nolu::core::conflict
