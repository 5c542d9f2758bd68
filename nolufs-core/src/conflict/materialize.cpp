#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <string>

#include "conflict/conflict.hpp"
#include "conflict/line_diff.hpp"
#include "conflict/term_lines.hpp"

namespace nolu::core::conflict {

namespace {

constexpr std::size_t kNone = SIZE_MAX;

// Bytes [begin, end) of one term.
struct Piece {
  std::size_t begin = 0;
  std::size_t end = 0;
  [[nodiscard]] bool empty() const noexcept { return begin == end; }
  [[nodiscard]] std::size_t size() const noexcept { return end - begin; }
};

struct Region {
  bool conflict = false;
  // Resolved: the term whose bytes `piece` are.
  std::size_t term = 0;
  Piece piece;
  // Conflict: index of its first piece in Merge::pieces, one per term in
  // merged order (side 1, base 1, side 2, base 2, ..., side s).
  std::size_t first = 0;
};

struct Merge {
  std::vector<Region> regions;
  std::vector<Piece> pieces;
  std::size_t conflicts = 0;
};

bool same_bytes(std::span<const Term> terms, std::size_t t, const Piece& p, std::size_t u, const Piece& q) {
  return p.size() == q.size() && (p.empty() || std::memcmp(terms[t].data() + p.begin, terms[u].data() + q.begin,
                                                           p.size()) == 0);
}

// The trivial-merge rule over one stretch: every distinct content counts +1
// per side and -1 per base holding it; contents at 0 drop out. One left is
// the result; two left, the positive one (every side made that change).
// Returns a term holding the result, or kNone: a conflict. With three terms
// this reads: sides equal, that side; one side equal to the base, the other.
std::size_t trivial_merge(std::span<const Term> terms, std::span<const Piece> stretch) {
  struct Content {
    std::size_t term;
    long count;
  };
  std::vector<Content> contents;
  for (std::size_t t = 0; t < stretch.size(); ++t) {
    const long vote = t % 2 == 0 ? 1 : -1;
    auto it = std::find_if(contents.begin(), contents.end(), [&](const Content& c) {
      return same_bytes(terms, c.term, stretch[c.term], t, stretch[t]);
    });
    if (it == contents.end()) {
      contents.push_back(Content{t, vote});
    } else {
      it->count += vote;
    }
  }
  std::erase_if(contents, [](const Content& c) { return c.count == 0; });
  if (contents.size() == 1) return contents[0].term;
  if (contents.size() == 2) return contents[0].count > 0 ? contents[0].term : contents[1].term;
  return kNone;
}

class MergeBuilder {
 public:
  explicit MergeBuilder(std::span<const Term> terms) : terms_(terms) {}

  // One stretch between unchanged lines; nothing when every piece is empty.
  void stretch(std::span<const Piece> pieces) {
    if (std::all_of(pieces.begin(), pieces.end(), [](const Piece& p) { return p.empty(); })) return;
    const std::size_t pick = trivial_merge(terms_, pieces);
    if (pick != kNone) {
      resolved(pick, pieces[pick]);
      return;
    }
    merge_.regions.push_back(Region{true, 0, Piece{}, merge_.pieces.size()});
    merge_.pieces.insert(merge_.pieces.end(), pieces.begin(), pieces.end());
    ++merge_.conflicts;
  }

  // Resolved bytes; joined to the region before when they continue it.
  void resolved(std::size_t term, const Piece& piece) {
    if (piece.empty()) return;
    if (!merge_.regions.empty()) {
      Region& last = merge_.regions.back();
      if (!last.conflict && last.term == term && last.piece.end == piece.begin) {
        last.piece.end = piece.end;
        return;
      }
    }
    merge_.regions.push_back(Region{false, term, piece, 0});
  }

  Merge take() && { return std::move(merge_); }

 private:
  std::span<const Term> terms_;
  Merge merge_;
};

// The line merge: base 1 (term 1) is diffed against every other term; its
// lines unchanged in all of them cut every term into stretches.
Merge merge_lines(std::span<const Term> terms, const InternedTerms& interned) {
  const std::size_t n_terms = terms.size();
  MergeBuilder builder(terms);
  std::vector<Piece> stretch(n_terms);
  if (!interned.numbered) {
    // Too many lines to number: no line is taken as unchanged, which is
    // still a valid (empty) alignment.
    for (std::size_t t = 0; t < n_terms; ++t) stretch[t] = Piece{0, terms[t].size()};
    builder.stretch(stretch);
    return std::move(builder).take();
  }
  const std::vector<TermLines>& lines = interned.terms;
  const TermLines& base = lines[1];
  std::vector<std::vector<std::uint32_t>> matches(n_terms);
  for (std::size_t t = 0; t < n_terms; ++t) {
    if (t != 1) matches[t] = diff_lines(base.ids, lines[t].ids, interned.id_bound);
  }

  std::vector<std::size_t> pos(n_terms, 0);
  std::vector<std::size_t> target(n_terms, 0);
  const std::size_t n_base = base.line_count();
  for (std::size_t i = 0; i <= n_base; ++i) {
    if (i < n_base) {
      bool unchanged = true;
      for (std::size_t t = 0; t < n_terms && unchanged; ++t) unchanged = t == 1 || matches[t][i] != kUnmatched;
      if (!unchanged) continue;
    }
    for (std::size_t t = 0; t < n_terms; ++t) {
      target[t] = i == n_base ? lines[t].line_count() : t == 1 ? i : matches[t][i];
      stretch[t] = Piece{lines[t].starts[pos[t]], lines[t].starts[target[t]]};
      pos[t] = target[t] + 1;
    }
    builder.stretch(stretch);
    if (i < n_base) builder.resolved(1, Piece{base.starts[i], base.starts[i + 1]});
  }
  return std::move(builder).take();
}

bool is_marker_char(std::uint8_t c) {
  return c == '<' || c == '>' || c == '=' || c == '+' || c == '-' || c == '%' || c == '\\' || c == '|';
}

bool is_ascii_space(std::uint8_t c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// Marker length: four more than the longest marker-like run that opens a
// line of any term (a run of one marker character that ends the line or is
// followed by whitespace), and at least 7.
std::size_t marker_length(const InternedTerms& interned) {
  std::size_t longest = 0;
  for (const TermLines& term : interned.terms) {
    const std::uint8_t* const data = term.bytes.data();
    for (std::size_t i = 0; i < term.line_count(); ++i) {
      const std::size_t at = term.starts[i];
      const std::size_t end = term.starts[i + 1];
      const std::uint8_t c = data[at];
      if (!is_marker_char(c)) continue;
      std::size_t run_end = at + 1;
      while (run_end < end && data[run_end] == c) ++run_end;
      if (run_end == end || is_ascii_space(data[run_end])) longest = std::max(longest, run_end - at);
    }
  }
  return std::max<std::size_t>(longest + 4, 7);
}

// "\r\n" when some term has a line break and every such term's first line
// ends with "\r\n"; otherwise "\n".
std::string_view line_ending(std::span<const Term> terms) {
  bool any = false;
  for (const Term& term : terms) {
    const void* nl = std::memchr(term.data(), '\n', term.size());
    if (nl == nullptr) continue;
    any = true;
    const std::uint8_t* p = static_cast<const std::uint8_t*>(nl);
    if (p == term.data() || p[-1] != '\r') return "\n";
  }
  return any ? "\r\n" : "\n";
}

bool lacks_newline(std::span<const Term> terms, std::size_t t, const Piece& p) {
  return !p.empty() && terms[t][p.end - 1] != '\n';
}

class Writer {
 public:
  Writer(std::vector<std::uint8_t>& out, std::size_t marker_len, std::string_view eol)
      : out_(out), marker_len_(marker_len), eol_(eol) {}

  void bytes(const std::uint8_t* data, std::size_t size) { out_.insert(out_.end(), data, data + size); }
  void text(std::string_view s) { bytes(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()); }
  void eol() { text(eol_); }
  // The marker character repeated, a space, the label; no line ending.
  void marker(char c, std::string_view label) {
    out_.insert(out_.end(), marker_len_, static_cast<std::uint8_t>(c));
    out_.push_back(' ');
    text(label);
  }

 private:
  std::vector<std::uint8_t>& out_;
  std::size_t marker_len_;
  std::string_view eol_;
};

std::vector<std::uint8_t> render(std::span<const Term> terms, const InternedTerms& interned, const Merge& merge) {
  const std::size_t n_terms = terms.size();
  std::vector<std::uint8_t> out;
  const auto write_resolved = [&](const Region& r) {
    out.insert(out.end(), terms[r.term].data() + r.piece.begin, terms[r.term].data() + r.piece.end);
  };
  std::size_t size = 0;
  for (const Region& r : merge.regions) size += r.piece.size();
  if (merge.conflicts == 0) {
    out.reserve(size);
    for (const Region& r : merge.regions) write_resolved(r);
    return out;
  }

  const std::size_t marker_len = marker_length(interned);
  const std::string_view eol = line_ending(terms);
  for (const Piece& p : merge.pieces) size += p.size() + eol.size();
  size += merge.conflicts * (n_terms + 2) * (marker_len + 64);
  out.reserve(size);

  Writer w(out, marker_len, eol);
  std::string title;
  std::string label;
  std::size_t k = 0;
  for (const Region& r : merge.regions) {
    if (!r.conflict) {
      write_resolved(r);
      continue;
    }
    const std::span<const Piece> pieces(merge.pieces.data() + r.first, n_terms);
    bool missing_newline = false;
    for (std::size_t t = 0; t < n_terms; ++t) missing_newline = missing_newline || lacks_newline(terms, t, pieces[t]);

    title.clear();
    fmt::format_to(std::back_inserter(title), "conflict {} of {}", ++k, merge.conflicts);
    w.marker('<', title);
    w.eol();
    for (std::size_t t = 0; t < n_terms; ++t) {
      label.clear();
      if (t % 2 == 0) {
        fmt::format_to(std::back_inserter(label), "side #{}", t / 2 + 1);
      } else if (n_terms == 3) {
        label = "base";
      } else {
        fmt::format_to(std::back_inserter(label), "base #{}", (t + 1) / 2);
      }
      if (lacks_newline(terms, t, pieces[t])) label += " (no terminating newline)";
      w.marker(t % 2 == 0 ? '+' : '-', label);
      w.eol();
      w.bytes(terms[t].data() + pieces[t].begin, pieces[t].size());
      if (missing_newline) w.eol();
    }
    title += " ends";
    w.marker('>', title);
    if (!missing_newline) w.eol();
  }
  return out;
}

}  // namespace

std::string ConflictCountError::message() const {
  return fmt::format("malformed conflict: {} adds, {} removes", adds, removes);
}

Result<std::vector<std::uint8_t>, ConflictCountError> materialize_conflict(std::span<const Term> adds,
                                                                           std::span<const Term> removes) {
  if (adds.empty() || adds.size() != removes.size() + 1) {
    return make_unexpected(ConflictCountError{adds.size(), removes.size()});
  }
  if (adds.size() == 1) return std::vector<std::uint8_t>(adds[0].begin(), adds[0].end());
  // Merged order: side 1, base 1, side 2, base 2, ..., side s.
  std::vector<Term> terms;
  terms.reserve(adds.size() + removes.size());
  for (std::size_t i = 0; i < adds.size(); ++i) {
    terms.push_back(adds[i]);
    if (i < removes.size()) terms.push_back(removes[i]);
  }
  const InternedTerms interned = intern_lines(terms);
  return render(terms, interned, merge_lines(terms, interned));
}

Result<std::vector<std::uint8_t>, ConflictCountError> materialize_conflict(
    std::span<const std::vector<std::uint8_t>> adds, std::span<const std::vector<std::uint8_t>> removes) {
  const std::vector<Term> add_terms(adds.begin(), adds.end());
  const std::vector<Term> remove_terms(removes.begin(), removes.end());
  return materialize_conflict(std::span<const Term>(add_terms), std::span<const Term>(remove_terms));
}

}  // namespace nolu::core::conflict
