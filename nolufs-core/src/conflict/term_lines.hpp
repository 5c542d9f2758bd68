#pragma once
// The terms of a conflict cut into lines, every distinct line given a small
// id so the line diff compares numbers. A line is a byte sequence ending
// with and including "\n"; whatever follows a term's last "\n" is its last
// line, and an empty term has none. Equal ids mean byte-equal lines (ids
// are found through a hash table, but bytes are compared on every hit).
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace nolu::core::conflict {

struct TermLines {
  std::span<const std::uint8_t> bytes;
  // Line i spans bytes [starts[i], starts[i + 1]); starts has one entry
  // more than the term has lines, the last being the term's size.
  std::vector<std::size_t> starts;
  std::vector<std::uint32_t> ids;

  [[nodiscard]] std::size_t line_count() const noexcept { return starts.size() - 1; }
};

struct InternedTerms {
  std::vector<TermLines> terms;
  // False when the terms hold too many lines for 32-bit line numbers (four
  // thousand million or more): the lines are cut but carry no ids.
  bool numbered = false;
  // Every id is below this.
  std::uint32_t id_bound = 0;
};

// Cuts every term into lines and numbers the distinct lines across all of
// them, in order of first appearance.
[[nodiscard]] InternedTerms intern_lines(std::span<const std::span<const std::uint8_t>> terms);

}  // namespace nolu::core::conflict
