// Reads arbitrary bytes as a conflict's terms: the first byte gives the
// number of sides (1 to 4) and a position, the rest is cut at NUL bytes
// into the terms (missing ones are empty). Checks, for terms x, b, y:
//   render([x], [])            = x
//   render([x, x], [b])        = x, and with s sides all x, bases all b
//   render([b, y], [b])        = render([y, b], [b]) = y, and with s
//                                sides all b but one y, bases all b
//   the terms as given render, twice to the same bytes; with one base too
//   many they are refused with their counts;
//   the line diff of the first two terms is a common subsequence.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "conflict/conflict.hpp"
#include "conflict/line_diff.hpp"
#include "conflict/term_lines.hpp"

namespace {

using nolu::core::conflict::Term;

void check(bool ok) {
  if (!ok) std::abort();
}

std::vector<std::uint8_t> render(const std::vector<Term>& adds, const std::vector<Term>& removes) {
  auto r = nolu::core::conflict::materialize_conflict(std::span<const Term>(adds), std::span<const Term>(removes));
  check(r.has_value());
  return std::move(*r);
}

bool equals(const std::vector<std::uint8_t>& a, Term b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

void check_diff(Term a, Term b) {
  const std::vector<Term> terms = {a, b};
  auto interned = nolu::core::conflict::intern_lines(terms);
  check(interned.numbered);
  const auto& ta = interned.terms[0];
  const auto& tb = interned.terms[1];
  const auto match = nolu::core::conflict::diff_lines(ta.ids, tb.ids, interned.id_bound);
  check(match.size() == ta.ids.size());
  std::size_t next_b = 0;
  for (std::size_t i = 0; i < match.size(); ++i) {
    if (match[i] == nolu::core::conflict::kUnmatched) continue;
    check(match[i] >= next_b && match[i] < tb.ids.size());
    check(ta.ids[i] == tb.ids[match[i]]);
    next_b = match[i] + 1;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t sides = 1 + (data[0] & 3);
  const std::size_t position = (data[0] >> 2) % sides;
  const std::size_t n_terms = 2 * sides - 1;
  std::vector<Term> terms;
  const std::uint8_t* at = data + 1;
  const std::uint8_t* const end = data + size;
  while (terms.size() < std::max<std::size_t>(n_terms, 3)) {
    const std::uint8_t* nul = std::find(at, end, std::uint8_t{0});
    terms.emplace_back(at, nul);
    at = nul == end ? end : nul + 1;
  }
  const Term x = terms[0];
  const Term b = terms[1];
  const Term y = terms[2];

  check(equals(render({x}, {}), x));
  check(equals(render({x, x}, {b}), x));
  check(equals(render({b, y}, {b}), y));
  check(equals(render({y, b}, {b}), y));

  // s sides and s - 1 bases.
  check(equals(render(std::vector<Term>(sides, x), std::vector<Term>(sides - 1, b)), x));
  std::vector<Term> one_changed(sides, b);
  one_changed[position] = y;
  check(equals(render(one_changed, std::vector<Term>(sides - 1, b)), y));

  // The terms as given, in merged order: side 1, base 1, side 2, ...
  std::vector<Term> adds;
  std::vector<Term> removes;
  for (std::size_t t = 0; t < n_terms; ++t) (t % 2 == 0 ? adds : removes).push_back(terms[t]);
  check(render(adds, removes) == render(adds, removes));
  removes.push_back(x);
  auto refused =
      nolu::core::conflict::materialize_conflict(std::span<const Term>(adds), std::span<const Term>(removes));
  check(!refused && refused.error().adds == sides && refused.error().removes == sides);

  check_diff(x, y);
  return 0;
}
