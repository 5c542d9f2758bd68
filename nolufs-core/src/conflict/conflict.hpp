#pragma once
// A conflicted file presented as one text: its rendering. The terms (sides
// and the bases they diverged from) are merged line by line; regions the
// terms agree on, or that merge trivially, are written once, every other
// region as a conflict block between marker lines:
//
//   <<<<<<< conflict 1 of 1
//   +++++++ side #1
//   X
//   ------- base
//   b
//   +++++++ side #2
//   Y
//   >>>>>>> conflict 1 of 1 ends
//
// The text is what users and agents read and edit in conflicted files, so
// its bytes are fixed: markers of max(7, longest marker-like run in any
// term + 4) characters, "\r\n" after marker lines only when every term
// with a line break starts with a "\r\n" line, terms written as they are
// (nothing normalised), and a region whose content lacks a final "\n"
// gains one per term, flagged " (no terminating newline)" on its label.
//
// Pure and synchronous: no I/O, no caching (the inode layer caches the
// rendering per presentation). Any thread.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "nolu/platform/result.hpp"

namespace nolu::core::conflict {

// A conflict whose term counts cannot be rendered: there must be at least
// one side and exactly one side more than bases.
struct ConflictCountError {
  std::size_t adds = 0;
  std::size_t removes = 0;

  // "malformed conflict: {adds} adds, {removes} removes"
  [[nodiscard]] std::string message() const;
  friend bool operator==(const ConflictCountError&, const ConflictCountError&) = default;
};

using Term = std::span<const std::uint8_t>;

// Renders a conflict of `adds` (the sides, in the service's order) and
// `removes` (the bases). One side and no base: that side, unchanged. Fails
// only on counts outside the rule above.
[[nodiscard]] Result<std::vector<std::uint8_t>, ConflictCountError> materialize_conflict(std::span<const Term> adds,
                                                                                        std::span<const Term> removes);
// The same over owned contents (what blob reads hand back).
[[nodiscard]] Result<std::vector<std::uint8_t>, ConflictCountError> materialize_conflict(
    std::span<const std::vector<std::uint8_t>> adds, std::span<const std::vector<std::uint8_t>> removes);

}  // namespace nolu::core::conflict
