#include "locale_nfa.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <iterator>
#include <optional>
#include <utility>

#include "nolu/shell/locale.hpp"
#include "unicode.hpp"

namespace nolu::shell::exec {

namespace {

// The most instructions a program may have: its thread lists take a few
// words per instruction. RE2 takes patterns up to its own limit of memory,
// which repetitions may reach before this does.
constexpr std::size_t kMaxInstructions = std::size_t{1} << 18;
// Steps between two reports of a search's work.
constexpr std::size_t kReportEvery = std::size_t{1} << 16;
// Characters the automaton steps over without a thread before it asks
// where a match may start next (an RE2 search, some 100 ns).
constexpr std::size_t kIdleBeforeSkip = 16;

enum class Assertion : std::uint8_t {
  LineBegin,    // ^: the text's start, or after a newline in multiline mode
  LineEnd,      // $
  TextBegin,    // \A
  TextEnd,      // \z
  Boundary,     // \b: a word character on one side only
  NotBoundary,  // \B
  WordStart,    // \<: a word character after, none before
  WordEnd,      // \>
};

// A bracket expression: its ASCII members as bits, the others as sorted,
// disjoint ranges; a large one (a class's members beyond ASCII, hundreds of
// ranges) also as bits over the Basic Multilingual Plane, 8 KiB.
struct CharSet {
  std::array<std::uint64_t, 2> ascii{};
  std::vector<std::pair<char32_t, char32_t>> wide;
  std::vector<std::uint64_t> plane;
  bool negated = false;

  void add(char32_t from, char32_t to) {
    for (; from <= to && from < 0x80; ++from) ascii[from >> 6] |= std::uint64_t{1} << (from & 63);
    if (from <= to) wide.emplace_back(from, to);
  }
  void seal() {
    std::sort(wide.begin(), wide.end());
    std::vector<std::pair<char32_t, char32_t>> merged;
    for (const auto& r : wide) {
      if (!merged.empty() && r.first <= merged.back().second + 1) merged.back().second = std::max(merged.back().second, r.second);
      else merged.push_back(r);
    }
    wide = std::move(merged);
    if (wide.size() <= 16) return;
    plane.assign(0x10000 / 64, 0);
    for (const auto& [from, to] : wide)
      for (char32_t c = from; c <= to && c < 0x10000; ++c) plane[c >> 6] |= std::uint64_t{1} << (c & 63);
  }
  [[nodiscard]] bool contains(char32_t c) const {
    bool in;
    if (c < 0x80) {
      in = ((ascii[c >> 6] >> (c & 63)) & 1) != 0;
    } else if (c < 0x10000 && !plane.empty()) {
      in = ((plane[c >> 6] >> (c & 63)) & 1) != 0;
    } else {
      const auto it = std::upper_bound(wide.begin(), wide.end(), c,
                                       [](char32_t v, const std::pair<char32_t, char32_t>& r) { return v < r.first; });
      in = it != wide.begin() && c <= std::prev(it)->second;
    }
    return in != negated;
  }
};

enum class Op : std::uint8_t { Char, Set, Any, Split, Jmp, Save, Assert, Match };

struct Inst {
  Op op;
  // Char: the character; Set: its index; Split and Jmp: the (first) next
  // instruction; Save: the slot; Assert: the Assertion.
  std::uint32_t x = 0;
  // Split: the other next instruction, tried after x.
  std::uint32_t y = 0;
};

// The syntax tree of a pattern.
struct Node {
  enum class Kind : std::uint8_t { Empty, Char, Set, Any, Assert, Concat, Alt, Repeat, Group };
  explicit Node(Kind k) : kind(k) {}
  Kind kind;
  std::uint32_t value = 0;  // Char, Set, Assert; Group: its number, 0 for (?:)
  int min = 0, max = 0;     // Repeat; max -1 for no bound
  std::vector<std::uint32_t> children;
};

}  // namespace

struct LocaleNfa::Program {
  std::vector<Inst> insts;
  std::vector<CharSet> sets;
  int groups = 0;
  bool dot_newline = false;
  bool multiline = false;
  bool lines = false;
};

namespace {

// Reads the RE2 syntax Regex's translation writes: literals (escaped
// punctuation, UTF-8, \x{...}, \n, \t), '.', brackets (with [:name:]
// classes, ASCII only as in RE2, and ranges), groups ( ) and (?: ), '|',
// * + ? {n} {n,} {n,m}, ^ $ \A \z and the word boundaries.
class Parser {
 public:
  Parser(std::string_view p, LocaleNfa::Program& program) : p_(p), program_(program) {}

  Result<std::uint32_t, std::string> parse() {
    auto root = alternation();
    if (!root) return root;
    if (i_ != p_.size()) return fail("unexpected ')'");
    return root;
  }
  std::vector<Node>& nodes() { return nodes_; }

 private:
  static Result<std::uint32_t, std::string> fail(std::string_view why) {
    return make_unexpected(fmt::format("cannot read the pattern: {}", why));
  }
  std::uint32_t add(Node n) {
    nodes_.push_back(std::move(n));
    return static_cast<std::uint32_t>(nodes_.size() - 1);
  }
  [[nodiscard]] bool at(char c) const { return i_ < p_.size() && p_[i_] == c; }

  Result<std::uint32_t, std::string> alternation() {
    Node alt{Node::Kind::Alt};
    for (;;) {
      auto branch = concatenation();
      if (!branch) return branch;
      alt.children.push_back(*branch);
      if (!at('|')) break;
      ++i_;
    }
    if (alt.children.size() == 1) return alt.children[0];
    return add(std::move(alt));
  }

  Result<std::uint32_t, std::string> concatenation() {
    Node cat{Node::Kind::Concat};
    while (i_ < p_.size() && !at('|') && !at(')')) {
      auto item = repetition();
      if (!item) return item;
      cat.children.push_back(*item);
    }
    return add(std::move(cat));
  }

  Result<std::uint32_t, std::string> repetition() {
    auto atom_r = atom();
    if (!atom_r) return atom_r;
    std::uint32_t node = *atom_r;
    while (i_ < p_.size()) {
      int min = 0, max = -1;
      const char c = p_[i_];
      if (c == '*') {
        ++i_;
      } else if (c == '+') {
        min = 1;
        ++i_;
      } else if (c == '?') {
        max = 1;
        ++i_;
      } else if (c == '{') {
        ++i_;
        auto lo = number();
        if (!lo) return fail("a repetition without its count");
        min = max = *lo;
        if (at(',')) {
          ++i_;
          max = -1;
          if (!at('}')) {
            auto hi = number();
            if (!hi) return fail("a repetition without its bound");
            max = *hi;
          }
        }
        if (!at('}')) return fail("an unclosed repetition");
        ++i_;
      } else {
        break;
      }
      // A lazy repetition ("*?"): the translation writes none.
      if (at('?') && c != '?') return fail("a lazy repetition");
      Node rep{Node::Kind::Repeat};
      rep.min = min;
      rep.max = max;
      rep.children.push_back(node);
      node = add(std::move(rep));
    }
    return node;
  }

  std::optional<int> number() {
    const std::size_t start = i_;
    int n = 0;
    while (i_ < p_.size() && p_[i_] >= '0' && p_[i_] <= '9' && i_ - start < 6) n = n * 10 + (p_[i_++] - '0');
    if (i_ == start) return std::nullopt;
    return n;
  }

  Result<std::uint32_t, std::string> atom() {
    const char c = p_[i_];
    if (c == '(') {
      ++i_;
      Node group{Node::Kind::Group};
      if (p_.substr(i_, 2) == "?:") {
        i_ += 2;
      } else if (at('?')) {
        return fail("a group with flags");
      } else {
        group.value = static_cast<std::uint32_t>(++program_.groups);
      }
      auto body = alternation();
      if (!body) return body;
      if (!at(')')) return fail("a '(' without its ')'");
      ++i_;
      group.children.push_back(*body);
      return add(std::move(group));
    }
    if (c == '[') return bracket();
    if (c == '.') {
      ++i_;
      return add(Node{Node::Kind::Any});
    }
    if (c == '^' || c == '$') {
      ++i_;
      return assertion(c == '^' ? Assertion::LineBegin : Assertion::LineEnd);
    }
    if (c == '*' || c == '+' || c == '?' || c == '{') return fail("a repetition of nothing");
    if (c == '\\') {
      if (i_ + 1 >= p_.size()) return fail("a trailing backslash");
      const char e = p_[i_ + 1];
      switch (e) {
        case 'b': i_ += 2; return assertion(Assertion::Boundary);
        case 'B': i_ += 2; return assertion(Assertion::NotBoundary);
        case '<': i_ += 2; return assertion(Assertion::WordStart);
        case '>': i_ += 2; return assertion(Assertion::WordEnd);
        case 'A': i_ += 2; return assertion(Assertion::TextBegin);
        case 'z': i_ += 2; return assertion(Assertion::TextEnd);
        default: break;
      }
    }
    auto ch = character();
    if (!ch) return make_unexpected(std::move(ch).error());
    Node n{Node::Kind::Char};
    n.value = static_cast<std::uint32_t>(*ch);
    return add(std::move(n));
  }

  std::uint32_t assertion(Assertion a) {
    Node n{Node::Kind::Assert};
    n.value = static_cast<std::uint32_t>(a);
    return add(std::move(n));
  }

  // A literal character: escaped punctuation, \x{...}, \n, \t, or UTF-8.
  Result<char32_t, std::string> character() {
    if (p_[i_] == '\\') {
      if (i_ + 1 >= p_.size()) return make_unexpected(std::string("cannot read the pattern: a trailing backslash"));
      const char e = p_[i_ + 1];
      if (e == 'n' || e == 't') {
        i_ += 2;
        return e == 'n' ? U'\n' : U'\t';
      }
      if (e == 'x' && i_ + 2 < p_.size() && p_[i_ + 2] == '{') {
        const auto close = p_.find('}', i_ + 3);
        if (close == std::string_view::npos || close == i_ + 3 || close - i_ > 11)
          return make_unexpected(std::string("cannot read the pattern: a bad \\x{...}"));
        char32_t v = 0;
        for (std::size_t k = i_ + 3; k < close; ++k) {
          const char h = p_[k];
          const int d = h >= '0' && h <= '9' ? h - '0' : h >= 'A' && h <= 'F' ? h - 'A' + 10
                        : h >= 'a' && h <= 'f' ? h - 'a' + 10 : -1;
          if (d < 0) return make_unexpected(std::string("cannot read the pattern: a bad \\x{...}"));
          v = v * 16 + static_cast<char32_t>(d);
        }
        i_ = close + 1;
        return v;
      }
      const auto u = static_cast<unsigned char>(e);
      if (u < 0x80 && !std::isalnum(u)) {
        i_ += 2;
        return static_cast<char32_t>(u);
      }
      return make_unexpected(fmt::format("cannot read the pattern: the escape \\{}", e));
    }
    std::size_t size = 1;
    const auto c = decode_utf8(p_, i_, size);
    if (!c) return make_unexpected(std::string("cannot read the pattern: a byte that is no character"));
    i_ += size;
    return *c;
  }

  Result<std::uint32_t, std::string> bracket() {
    ++i_;  // '['
    CharSet set;
    if (at('^')) {
      set.negated = true;
      ++i_;
    }
    bool first = true;
    while (i_ < p_.size() && (!at(']') || first)) {
      first = false;
      if (p_.substr(i_, 2) == "[:") {
        const auto close = p_.find(":]", i_ + 2);
        if (close == std::string_view::npos) return fail("an unclosed class");
        const auto cls = char_class(p_.substr(i_ + 2, close - i_ - 2));
        if (!cls) return fail("an unknown class");
        // RE2's classes are ASCII's; the translation lists the rest.
        for (char32_t k = 0; k < 0x80; ++k)
          if (in_class(k, *cls)) set.add(k, k);
        i_ = close + 2;
        continue;
      }
      auto lo = character();
      if (!lo) return make_unexpected(std::move(lo).error());
      char32_t hi = *lo;
      if (at('-') && i_ + 1 < p_.size() && p_[i_ + 1] != ']') {
        ++i_;
        auto end = character();
        if (!end) return make_unexpected(std::move(end).error());
        hi = *end;
        if (hi < *lo) return fail("a range out of order");
      }
      set.add(*lo, hi);
    }
    if (!at(']')) return fail("an unclosed bracket");
    ++i_;
    set.seal();
    program_.sets.push_back(std::move(set));
    Node n{Node::Kind::Set};
    n.value = static_cast<std::uint32_t>(program_.sets.size() - 1);
    return add(std::move(n));
  }

  std::string_view p_;
  std::size_t i_ = 0;
  LocaleNfa::Program& program_;
  std::vector<Node> nodes_;
};

// Writes the instructions of a syntax tree, as Thompson's construction,
// with the preferred way of each choice first: the body of a repetition
// before what follows it, a left alternative before a right one.
class Compiler {
 public:
  Compiler(const std::vector<Node>& nodes, std::vector<Inst>& out) : nodes_(nodes), out_(out) {}

  bool emit(std::uint32_t index) {
    const Node& n = nodes_[index];
    switch (n.kind) {
      case Node::Kind::Empty: return true;
      case Node::Kind::Char: return put({Op::Char, n.value});
      case Node::Kind::Set: return put({Op::Set, n.value});
      case Node::Kind::Any: return put({Op::Any});
      case Node::Kind::Assert: return put({Op::Assert, n.value});
      case Node::Kind::Concat:
        for (auto child : n.children)
          if (!emit(child)) return false;
        return true;
      case Node::Kind::Group:
        if (n.value == 0) return emit(n.children[0]);
        return put({Op::Save, 2 * n.value}) && emit(n.children[0]) && put({Op::Save, 2 * n.value + 1});
      case Node::Kind::Alt: {
        std::vector<std::size_t> jumps;
        for (std::size_t k = 0; k < n.children.size(); ++k) {
          const bool last = k + 1 == n.children.size();
          std::size_t split = 0;
          if (!last) {
            split = out_.size();
            if (!put({Op::Split, static_cast<std::uint32_t>(out_.size() + 1)})) return false;
          }
          if (!emit(n.children[k])) return false;
          if (!last) {
            jumps.push_back(out_.size());
            if (!put({Op::Jmp})) return false;
            out_[split].y = here();
          }
        }
        for (auto j : jumps) out_[j].x = here();
        return true;
      }
      case Node::Kind::Repeat: {
        for (int k = 0; k < n.min; ++k)
          if (!emit(n.children[0])) return false;
        if (n.max < 0) {
          // x*: L: split(body, out); body; jmp L.
          const std::size_t loop = out_.size();
          if (!put({Op::Split, static_cast<std::uint32_t>(loop + 1)}) || !emit(n.children[0]) ||
              !put({Op::Jmp, static_cast<std::uint32_t>(loop)}))
            return false;
          out_[loop].y = here();
          return true;
        }
        // x{0,k} as (x(x(...)?)?)?: each further copy is optional.
        std::vector<std::size_t> splits;
        for (int k = n.min; k < n.max; ++k) {
          splits.push_back(out_.size());
          if (!put({Op::Split, static_cast<std::uint32_t>(out_.size() + 1)}) || !emit(n.children[0])) return false;
        }
        for (auto s : splits) out_[s].y = here();
        return true;
      }
    }
    return false;
  }

 private:
  [[nodiscard]] std::uint32_t here() const { return static_cast<std::uint32_t>(out_.size()); }
  bool put(Inst inst) {
    if (out_.size() >= kMaxInstructions) return false;
    out_.push_back(inst);
    return true;
  }

  const std::vector<Node>& nodes_;
  std::vector<Inst>& out_;
};

}  // namespace

namespace {

// What the assertions at one position look at.
struct Context {
  bool at_begin = false, at_end = false;
  bool prev_word = false, next_word = false;
  bool prev_newline = false, next_newline = false;
};

bool holds(Assertion a, const Context& ctx, bool multiline, bool not_eol) {
  switch (a) {
    case Assertion::LineBegin: return ctx.at_begin || (multiline && ctx.prev_newline);
    case Assertion::LineEnd: return (ctx.at_end && !not_eol) || (multiline && ctx.next_newline);
    case Assertion::TextBegin: return ctx.at_begin;
    case Assertion::TextEnd: return ctx.at_end;
    case Assertion::Boundary: return ctx.prev_word != ctx.next_word;
    case Assertion::NotBoundary: return ctx.prev_word == ctx.next_word;
    case Assertion::WordStart: return !ctx.prev_word && ctx.next_word;
    case Assertion::WordEnd: return ctx.prev_word && !ctx.next_word;
  }
  return false;
}

// Whether the character that ends at text[at] is a word character, as a
// boundary reads it: a byte that is no UTF-8 is the character of its value.
bool boundary_word_before(std::string_view text, std::size_t at) {
  if (at == 0 || at > text.size()) return false;
  std::size_t begin = at - 1;
  while (begin > 0 && at - begin < 4 && (static_cast<unsigned char>(text[begin]) & 0xC0) == 0x80) --begin;
  std::size_t size = 1;
  const auto c = decode_utf8(text, begin, size);
  if (c && begin + size == at) return is_word_character(*c);
  return is_word_character(static_cast<unsigned char>(text[at - 1]));
}

struct Thread {
  std::uint32_t pc;
  std::uint32_t caps;  // where its slots start in its list's `caps`
};

// The threads at one position in order of preference, each at an
// instruction that reads a character (or Match), with its capture slots;
// and the instructions visited there (a sparse set), so a thread that
// reaches one after a preferred thread did is dropped.
struct ThreadList {
  std::vector<std::uint32_t> sparse, dense;
  std::uint32_t visited = 0;
  std::vector<Thread> threads;
  std::vector<std::int64_t> caps;

  void clear() {
    visited = 0;
    threads.clear();
    caps.clear();
  }
  bool visit(std::uint32_t pc) {
    const std::uint32_t s = sparse[pc];
    if (s < visited && dense[s] == pc) return false;
    sparse[pc] = visited;
    dense[visited++] = pc;
    return true;
  }
};

// A step of the depth-first walk over the instructions that read nothing:
// an instruction to visit, or a capture slot to restore (slot >= 0).
struct Frame {
  std::uint32_t pc;
  std::int32_t slot;
  std::int64_t old;
};

}  // namespace

struct LocaleNfa::Scratch {
  ThreadList lists[2];
  std::vector<Frame> stack;
  std::vector<std::int64_t> current, seed, best;
};

struct LocaleNfa::Run {
  std::string_view text;
  std::size_t from = 0;
  bool anchored = false;
  bool not_eol = false;
  std::size_t count = 0;
  const SkipAhead* ahead = nullptr;
  // Lines: where the line searched ends, when it holds no match.
  std::size_t line_end = 0;
};

LocaleNfa::LocaleNfa(std::unique_ptr<Program> program)
    : program_(std::move(program)), scratch_(std::make_unique<Scratch>()) {
  for (auto& list : scratch_->lists) {
    list.sparse.resize(program_->insts.size());
    list.dense.resize(program_->insts.size());
  }
}
LocaleNfa::~LocaleNfa() = default;

int LocaleNfa::group_count() const noexcept { return program_->groups; }

std::size_t LocaleNfa::size() const noexcept { return program_->insts.size(); }

Result<std::optional<std::size_t>, ShellError> LocaleNfa::run(Run& r, std::vector<std::string_view>& groups,
                                                              const SearchWork& work) const {
  const Program& pg = *program_;
  Scratch& s = *scratch_;
  const std::string_view text = r.text;
  const std::size_t n = text.size();
  const std::size_t wanted = std::min<std::size_t>(std::max<std::size_t>(r.count, 1), pg.groups + 1);
  const std::size_t ncap = 2 * wanted;
  const bool multiline = pg.multiline;

  // Adds the thread at `pc` and what it reaches without reading, at `pos`,
  // to `list`, after the threads already there: depth first, the
  // preferred way first, so the list stays in order of preference.
  s.current.resize(ncap);
  auto add = [&](ThreadList& list, std::uint32_t pc, std::size_t pos, const Context& ctx, const std::int64_t* caps) {
    auto& cur = s.current;
    std::copy_n(caps, ncap, cur.begin());
    s.stack.clear();
    for (;;) {
      while (list.visit(pc)) {
        const Inst& in = pg.insts[pc];
        if (in.op == Op::Jmp) {
          pc = in.x;
        } else if (in.op == Op::Split) {
          s.stack.push_back({in.y, -1, 0});
          pc = in.x;
        } else if (in.op == Op::Save) {
          if (in.x < ncap) {
            s.stack.push_back({0, static_cast<std::int32_t>(in.x), cur[in.x]});
            cur[in.x] = static_cast<std::int64_t>(pos);
          }
          ++pc;
        } else if (in.op == Op::Assert) {
          if (!holds(static_cast<Assertion>(in.x), ctx, multiline, r.not_eol)) break;
          ++pc;
        } else {
          list.threads.push_back({pc, static_cast<std::uint32_t>(list.caps.size())});
          for (std::size_t k = 0; k < ncap; ++k) list.caps.push_back(cur[k]);
          break;
        }
      }
      // The next way left, once the slots the last one changed are back.
      for (;;) {
        if (s.stack.empty()) return;
        const Frame f = s.stack.back();
        s.stack.pop_back();
        if (f.slot < 0) {
          pc = f.pc;
          break;
        }
        cur[static_cast<std::size_t>(f.slot)] = f.old;
      }
    }
  };

  // Word characters, with the last one beyond ASCII remembered. A byte
  // that is no character is read as the character of its value.
  char32_t wide_seen = 0;
  bool wide_word = false;
  auto word = [&](char32_t c) {
    if (c < 0x80) return c == U'_' || (c >= U'0' && c <= U'9') || ((c | 0x20) >= U'a' && (c | 0x20) <= U'z');
    if (c != wide_seen) {
      wide_seen = c;
      wide_word = is_word_character(c);
    }
    return wide_word;
  };
  // The character at text[at], its length in `len`; false for a byte
  // that is none (length 1, `c` its value) and at the end (length 0).
  auto decode = [&](std::size_t at, char32_t& c, std::size_t& len) {
    if (at >= n) {
      len = 0;
      return false;
    }
    const auto b = static_cast<unsigned char>(text[at]);
    if (b < 0x80) {
      c = b;
      len = 1;
      return true;
    }
    const auto d = decode_utf8(text, at, len);
    c = d ? *d : static_cast<char32_t>(b);
    return d.has_value();
  };

  ThreadList* clist = &s.lists[0];
  ThreadList* nlist = &s.lists[1];
  clist->clear();
  s.seed.assign(ncap, -1);
  std::size_t pos = r.from;
  // A search from inside a character starts after it: matches start
  // where characters do.
  if (!r.anchored && pos > 0 && pos < n && (static_cast<unsigned char>(text[pos]) & 0xC0) == 0x80) {
    std::size_t lead = pos;
    while (lead > 0 && pos - lead < 3 && (static_cast<unsigned char>(text[lead]) & 0xC0) == 0x80) --lead;
    std::size_t size = 1;
    if (decode_utf8(text, lead, size) && lead + size > pos) pos = lead + size;
  }
  char32_t c = 0;
  std::size_t len = 0;
  bool valid = decode(pos, c, len);
  bool prev_word = boundary_word_before(text, pos);
  bool prev_newline = pos > 0 && text[pos - 1] == '\n';
  bool found = false;
  std::size_t best_start = 0, best_end = 0;
  std::size_t steps = 0;
  // No jump ahead before here: the end of what the finder last read. And
  // none before the automaton has been idle a while: where matches may
  // start close together, stepping is cheaper than asking.
  std::size_t read_to = pos;
  std::size_t idle = 0;
  for (;;) {
    const Context ctx{pos == 0, pos == n, prev_word, len > 0 && word(c), prev_newline, pos < n && text[pos] == '\n'};
    if (!found && (!r.anchored || pos == r.from)) {
      s.seed[0] = static_cast<std::int64_t>(pos);
      add(*clist, 0, pos, ctx, s.seed.data());
    }
    if (clist->threads.empty() && (found || r.anchored || pos >= n)) break;
    steps += clist->threads.size() + 1;
    if (steps >= kReportEvery) {
      if (work) {
        auto reported = work(steps);
        if (!reported) return make_unexpected(std::move(reported).error());
      }
      steps = 0;
    }
    // Lines: a newline ends the line, and no thread reads it.
    const bool line_end = pg.lines && valid && c == U'\n';
    const bool readable = valid && !line_end;
    const std::size_t next_pos = pos + len;
    char32_t next_c = 0;
    std::size_t next_len = 0;
    const bool next_valid = decode(next_pos, next_c, next_len);
    if (!clist->threads.empty()) {
      const Context next{false,         next_pos == n, ctx.next_word, next_len > 0 && word(next_c), ctx.next_newline,
                         next_pos < n && text[next_pos] == '\n'};
      nlist->clear();
      for (std::size_t k = 0; k < clist->threads.size(); ++k) {
        const Thread t = clist->threads[k];
        const std::int64_t* tc = clist->caps.data() + t.caps;
        const auto start = static_cast<std::size_t>(tc[0]);
        // Threads run in order of their start: once a match is known, those
        // that started later can only find matches further right.
        if (found && start > best_start) break;
        const Inst& in = pg.insts[t.pc];
        bool reads = false;
        switch (in.op) {
          case Op::Match:
            if (r.count == 0) {
              groups.clear();
              return std::optional<std::size_t>(pos);
            }
            if (!found || start < best_start || (start == best_start && pos > best_end)) {
              found = true;
              best_start = start;
              best_end = pos;
              s.best.assign(tc, tc + ncap);
            }
            break;
          case Op::Char: reads = readable && c == in.x; break;
          case Op::Set: reads = readable && pg.sets[in.x].contains(c); break;
          case Op::Any: reads = readable && (c != U'\n' || pg.dot_newline); break;
          default: break;
        }
        if (reads) add(*nlist, t.pc + 1, next_pos, next, tc);
      }
      std::swap(clist, nlist);
    } else {
      clist->clear();  // what the seed visited here
    }
    if (pos >= n) break;
    // The line holds no match: its search ends here.
    if (line_end && !found && !r.anchored) {
      r.line_end = pos;
      return std::optional<std::size_t>();
    }
    idle = clist->threads.empty() ? idle + 1 : 0;
    if (r.ahead && idle >= kIdleBeforeSkip && !found && !r.anchored && next_pos >= read_to && next_pos < n) {
      // No thread left: on where a match may start next.
      const auto next = (*r.ahead)(next_pos);
      if (!next) return make_unexpected(next.error());
      if (!*next) {
        r.line_end = n;
        return std::optional<std::size_t>();
      }
      read_to = std::max((*next)->end, (*next)->start + 1);
      if ((*next)->start > next_pos) {
        clist->clear();
        pos = (*next)->start;
        valid = decode(pos, c, len);
        prev_word = boundary_word_before(text, pos);
        prev_newline = text[pos - 1] == '\n';
        continue;
      }
    }
    prev_word = ctx.next_word;
    prev_newline = ctx.next_newline;
    pos = next_pos;
    c = next_c;
    len = next_len;
    valid = next_valid;
  }
  if (!found) {
    r.line_end = n;
    return std::optional<std::size_t>();
  }
  groups.assign(r.count, std::string_view());
  for (std::size_t k = 0; k < r.count && k < wanted; ++k) {
    const std::int64_t a = k == 0 ? static_cast<std::int64_t>(best_start) : s.best[2 * k];
    const std::int64_t b = k == 0 ? static_cast<std::int64_t>(best_end) : s.best[2 * k + 1];
    if (a >= 0 && b >= a) groups[k] = text.substr(static_cast<std::size_t>(a), static_cast<std::size_t>(b - a));
  }
  return std::optional<std::size_t>(best_end);
}

Result<bool, ShellError> LocaleNfa::search(std::string_view text, std::size_t from, std::size_t count,
                                           std::vector<std::string_view>& groups, const SearchWork& work,
                                           std::size_t* line_end, const SkipAhead* ahead) const {
  if (from > text.size()) {
    if (line_end) *line_end = text.size();
    return false;
  }
  Run r;
  r.text = text;
  r.from = from;
  r.count = count;
  r.ahead = ahead;
  auto end = run(r, groups, work);
  if (!end) return make_unexpected(std::move(end).error());
  if (line_end && !end->has_value()) *line_end = r.line_end;
  return end->has_value();
}

Result<std::optional<std::size_t>, ShellError> LocaleNfa::match_at(std::string_view text, std::size_t at,
                                                                   std::size_t end, bool end_is_cut, std::size_t count,
                                                                   std::vector<std::string_view>& groups,
                                                                   const SearchWork& work) const {
  if (end > text.size() || at > end) return std::optional<std::size_t>();
  Run r;
  r.text = text.substr(0, end);
  r.from = at;
  r.anchored = true;
  r.not_eol = end_is_cut;
  r.count = std::max<std::size_t>(count, 1);
  auto found = run(r, groups, work);
  if (!found) return found;
  if (!found->has_value()) return found;
  return std::optional<std::size_t>(**found - at);
}

Result<std::unique_ptr<LocaleNfa>, std::string> LocaleNfa::compile(std::string_view pattern, const Options& options) {
  auto program = std::make_unique<Program>();
  program->dot_newline = options.dot_newline;
  Parser parser(pattern, *program);
  auto root = parser.parse();
  if (!root) return make_unexpected(std::move(root).error());
  Compiler compiler(parser.nodes(), program->insts);
  if (!compiler.emit(*root) || program->insts.size() >= kMaxInstructions)
    return make_unexpected(std::string("the pattern is too large for word boundaries"));
  program->insts.push_back({Op::Match});
  program->multiline = options.multiline;
  program->lines = options.lines;
  return std::unique_ptr<LocaleNfa>(new LocaleNfa(std::move(program)));
}

}  // namespace nolu::shell::exec
