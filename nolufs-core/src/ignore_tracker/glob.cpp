#include "ignore_tracker/glob.hpp"

#include <array>
#include <bit>
#include <cstring>
#include <optional>
#include <utility>

namespace nolu::core {

namespace {

// A set of bytes, one bit each.
class ByteSet {
 public:
  ByteSet& set() noexcept {
    bits_.fill(~std::uint64_t{0});
    return *this;
  }
  ByteSet& set(unsigned b) noexcept {
    bits_[b / 64] |= std::uint64_t{1} << (b % 64);
    return *this;
  }
  ByteSet& reset(unsigned b) noexcept {
    bits_[b / 64] &= ~(std::uint64_t{1} << (b % 64));
    return *this;
  }
  ByteSet& flip() noexcept {
    for (auto& w : bits_) w = ~w;
    return *this;
  }
  [[nodiscard]] bool test(unsigned b) const noexcept { return (bits_[b / 64] >> (b % 64)) & 1; }
  // Calls f(byte) for each member, in increasing order.
  template <class F>
  void for_each(F&& f) const {
    for (unsigned w = 0; w < 4; ++w)
      for (std::uint64_t rest = bits_[w]; rest != 0; rest &= rest - 1)
        f(w * 64 + static_cast<unsigned>(std::countr_zero(rest)));
  }
  friend ByteSet operator|(ByteSet a, const ByteSet& b) noexcept {
    for (unsigned w = 0; w < 4; ++w) a.bits_[w] |= b.bits_[w];
    return a;
  }
  friend ByteSet operator&(ByteSet a, const ByteSet& b) noexcept {
    for (unsigned w = 0; w < 4; ++w) a.bits_[w] &= b.bits_[w];
    return a;
  }
  friend ByteSet operator~(ByteSet a) noexcept { return a.flip(); }
  friend bool operator==(const ByteSet&, const ByteSet&) = default;

 private:
  std::array<std::uint64_t, 4> bits_{};
};

enum class TokenKind : std::uint8_t {
  Byte,     // one byte of `bytes` (a literal has exactly one)
  Star,     // any run without "/"
  AnyRun,   // any run at all (a final "**", or "**" before an escaped "/")
  AnyDirs,  // nothing, or any run ending in "/" ("**/")
};

struct Token {
  TokenKind kind;
  ByteSet bytes;       // for Byte
  bool literal = false;  // a Byte token standing for one literal byte
};

ByteSet all_but_slash() {
  ByteSet s;
  s.set();
  s.reset('/');
  return s;
}

ByteSet range(unsigned lo, unsigned hi) {
  ByteSet s;
  for (unsigned b = lo; b <= hi; ++b) s.set(b);
  return s;
}

// The POSIX classes in their ASCII meaning. "space" is the four bytes git
// treats as white space (no vertical tab or form feed), so a glob matches
// here exactly what it matches for git.
std::optional<ByteSet> named_class(std::string_view name) {
  const ByteSet digit = range('0', '9');
  const ByteSet upper = range('A', 'Z');
  const ByteSet lower = range('a', 'z');
  const ByteSet alpha = upper | lower;
  const ByteSet alnum = alpha | digit;
  const ByteSet graph = range(0x21, 0x7e);
  if (name == "alnum") return alnum;
  if (name == "alpha") return alpha;
  if (name == "blank") return ByteSet().set(' ').set('\t');
  if (name == "cntrl") return range(0x01, 0x1f).set(0x7f);
  if (name == "digit") return digit;
  if (name == "graph") return graph;
  if (name == "lower") return lower;
  if (name == "print") return graph | ByteSet().set(' ');
  if (name == "punct") return graph & ~alnum;
  if (name == "space") return ByteSet().set(' ').set('\t').set('\n').set('\r');
  if (name == "upper") return upper;
  if (name == "xdigit") return digit | range('a', 'f') | range('A', 'F');
  return std::nullopt;
}

struct SetParse {
  enum class Outcome : std::uint8_t { Closed, Unclosed, BadClass } outcome;
  ByteSet bytes;
  std::size_t end = 0;  // one past the closing "]"
  std::string bad_class;
};

// Parses the set opening at g[open]. A "]" directly after the opening (or
// after its "!"/"^") is a member; "a-z" is a range unless the "-" is first
// or last; "[:name:]" a class; "[:" without a closing ":]" is an ordinary
// "[". A set that reaches the end of the glob is unclosed.
SetParse parse_set(std::string_view g, std::size_t open) {
  SetParse r{SetParse::Outcome::Unclosed, {}, 0, {}};
  const std::size_t n = g.size();
  std::size_t j = open + 1;
  bool negated = false;
  if (j < n && (g[j] == '!' || g[j] == '^')) {
    negated = true;
    ++j;
  }
  ByteSet members;
  int prev = -1;  // the previous single member, the start of a possible range
  bool first = true;
  while (true) {
    if (j >= n) return r;
    auto c = static_cast<unsigned char>(g[j]);
    if (!first && c == ']') {
      ++j;
      break;
    }
    first = false;
    if (c == '\\') {
      if (++j >= n) return r;
      c = static_cast<unsigned char>(g[j]);
      members.set(c);
      prev = c;
      ++j;
    } else if (c == '-' && prev >= 0 && j + 1 < n && g[j + 1] != ']') {
      ++j;
      auto hi = static_cast<unsigned char>(g[j]);
      if (hi == '\\') {
        if (++j >= n) return r;
        hi = static_cast<unsigned char>(g[j]);
      }
      if (static_cast<unsigned>(prev) <= hi) members = members | range(static_cast<unsigned>(prev), hi);
      prev = -1;
      ++j;
    } else if (c == '[' && j + 1 < n && g[j + 1] == ':') {
      const std::size_t name_start = j + 2;
      std::size_t k = name_start;
      while (k < n && g[k] != ']') ++k;
      if (k >= n) return r;
      if (k < name_start + 1 || g[k - 1] != ':') {
        // No ":]": the "[" is an ordinary member and the ":" comes next.
        members.set('[');
        prev = '[';
        ++j;
        continue;
      }
      const std::string_view name = g.substr(name_start, k - 1 - name_start);
      auto cls = named_class(name);
      if (!cls) {
        r.outcome = SetParse::Outcome::BadClass;
        r.bad_class = std::string(name);
        return r;
      }
      members = members | *cls;
      prev = -1;
      j = k + 1;
    } else {
      members.set(c);
      prev = c;
      ++j;
    }
  }
  if (negated) members.flip();
  members.reset('/');  // a set never matches the separator
  r.outcome = SetParse::Outcome::Closed;
  r.bytes = members;
  r.end = j;
  return r;
}

Token byte_token(unsigned char c) {
  Token t{TokenKind::Byte, {}, true};
  t.bytes.set(c);
  return t;
}

void push_token(std::vector<Token>& out, Token t) {
  // "**/**/" is "**/", and "**/" before a final "**" adds nothing to it.
  if (!out.empty() && out.back().kind == TokenKind::AnyDirs) {
    if (t.kind == TokenKind::AnyDirs) return;
    if (t.kind == TokenKind::AnyRun) out.pop_back();
  }
  out.push_back(std::move(t));
}

Result<std::vector<Token>, std::string> tokenize(std::string_view g) {
  std::vector<Token> out;
  const std::size_t n = g.size();
  // git compares a glob's literal head directly and matches only the rest as
  // a glob, so a "**" right after that head counts as a whole component
  // ("a**/b" matches "a/b" and "ax/y/b"). Matching git matters more here
  // than its manual's "other consecutive asterisks are regular".
  const std::size_t first_wildcard = g.find_first_of("*?[\\");
  std::size_t i = 0;
  while (i < n) {
    const auto c = static_cast<unsigned char>(g[i]);
    if (c == '\\') {
      if (i + 1 >= n) return make_unexpected(std::string("pattern ends with an unpaired '\\'"));
      push_token(out, byte_token(static_cast<unsigned char>(g[i + 1])));
      i += 2;
    } else if (c == '?') {
      push_token(out, Token{TokenKind::Byte, all_but_slash(), false});
      ++i;
    } else if (c == '[') {
      SetParse set = parse_set(g, i);
      switch (set.outcome) {
        case SetParse::Outcome::BadClass:
          return make_unexpected("unknown character class [:" + set.bad_class + ":]");
        case SetParse::Outcome::Unclosed:
          push_token(out, byte_token('['));
          ++i;
          break;
        case SetParse::Outcome::Closed:
          push_token(out, Token{TokenKind::Byte, set.bytes, false});
          i = set.end;
          break;
      }
    } else if (c == '*') {
      std::size_t j = i;
      while (j < n && g[j] == '*') ++j;
      // "**" is special only as a whole path component: after the start, a
      // "/" (escaped or not) or the literal head, and before the end or a
      // "/".
      const bool after_boundary = i == 0 || g[i - 1] == '/' || i == first_wildcard;
      if (j - i >= 2 && after_boundary) {
        if (j == n) {
          push_token(out, Token{TokenKind::AnyRun, {}, false});
          i = j;
          continue;
        }
        if (g[j] == '/') {
          push_token(out, Token{TokenKind::AnyDirs, {}, false});
          i = j + 1;
          continue;
        }
        if (g[j] == '\\' && j + 1 < n && g[j + 1] == '/') {
          // Before an escaped "/" the run still crosses "/", but unlike
          // "**/" it cannot vanish together with its "/": that "/" is
          // required.
          push_token(out, Token{TokenKind::AnyRun, {}, false});
          i = j;
          continue;
        }
      }
      push_token(out, Token{TokenKind::Star, {}, false});
      i = j;
    } else {
      push_token(out, byte_token(c));
      ++i;
    }
  }
  return out;
}

// The literal text of tokens [from, to) when all of them are literal bytes.
std::optional<std::string> literal_run(const std::vector<Token>& tokens, std::size_t from, std::size_t to) {
  std::string s;
  s.reserve(to - from);
  for (std::size_t i = from; i < to; ++i) {
    if (tokens[i].kind != TokenKind::Byte || !tokens[i].literal) return std::nullopt;
    tokens[i].bytes.for_each([&s](unsigned b) { s.push_back(static_cast<char>(b)); });
  }
  return s;
}

bool has_slash(std::string_view s) noexcept { return std::memchr(s.data(), '/', s.size()) != nullptr; }

}  // namespace

// The general matcher: positions 0..positions, position i meaning "the
// first i glob positions are matched"; bit i of a state set is position i.
// Bytes that every position treats alike share one class; per class, the
// positions that advance on the byte (to i + 1) and those that stay on it
// (the stars). Moves without a byte: skip1 positions may advance one,
// skip3 positions may jump three. "**/" takes three positions: a gate that
// either enters the run or jumps past all of it (the empty "**/"), the run
// itself, and its "/".
class Glob::Automaton {
 public:
  explicit Automaton(const std::vector<Token>& tokens);

  [[nodiscard]] bool run(std::string_view text) const noexcept {
    return words_ == 1 ? run_single_word(text) : run_multi_word(text);
  }

 private:
  [[nodiscard]] bool run_single_word(std::string_view text) const noexcept;
  [[nodiscard]] bool run_multi_word(std::string_view text) const noexcept;

  std::uint32_t positions_ = 0;
  std::uint32_t words_ = 0;  // 64-bit words per state set
  std::array<std::uint8_t, 256> byte_class_{};
  std::vector<std::uint64_t> advance_;  // [class][word]
  std::vector<std::uint64_t> stay_;     // [class][word]
  std::vector<std::uint64_t> skip1_;    // [word]
  std::vector<std::uint64_t> skip3_;    // [word]
};

Glob::Automaton::Automaton(const std::vector<Token>& tokens) {
  std::vector<ByteSet> advance;  // per position
  std::vector<ByteSet> stay;
  std::vector<std::uint8_t> skip;  // bit 0: skip1, bit 1: skip3
  const ByteSet any = ByteSet().set();
  for (const Token& tok : tokens) {
    switch (tok.kind) {
      case TokenKind::Byte:
        advance.push_back(tok.bytes);
        stay.emplace_back();
        skip.push_back(0);
        break;
      case TokenKind::Star:
        advance.emplace_back();
        stay.push_back(all_but_slash());
        skip.push_back(1);
        break;
      case TokenKind::AnyRun:
        advance.emplace_back();
        stay.push_back(any);
        skip.push_back(1);
        break;
      case TokenKind::AnyDirs:
        advance.emplace_back();
        stay.emplace_back();
        skip.push_back(3);
        advance.emplace_back();
        stay.push_back(any);
        skip.push_back(1);
        advance.push_back(ByteSet().set('/'));
        stay.emplace_back();
        skip.push_back(0);
        break;
    }
  }
  positions_ = static_cast<std::uint32_t>(advance.size());
  words_ = (positions_ + 1 + 63) / 64;
  skip1_.assign(words_, 0);
  skip3_.assign(words_, 0);
  for (std::uint32_t p = 0; p < positions_; ++p) {
    if (skip[p] & 1) skip1_[p / 64] |= std::uint64_t{1} << (p % 64);
    if (skip[p] & 2) skip3_[p / 64] |= std::uint64_t{1} << (p % 64);
  }
  // Group the bytes by their behaviour at every position. Globs use few
  // distinct byte sets (a repeated literal is one set), so bytes are first
  // told apart by which of those sets hold them; each class then gets its
  // advance and stay bits from one of its bytes.
  std::vector<ByteSet> distinct;
  const auto intern = [&distinct](const ByteSet& set) {
    std::size_t i = 0;
    while (i < distinct.size() && distinct[i] != set) ++i;
    if (i == distinct.size()) distinct.push_back(set);
    return i;
  };
  std::vector<std::size_t> advance_set(positions_);
  std::vector<std::size_t> stay_set(positions_);
  for (std::uint32_t p = 0; p < positions_; ++p) {
    advance_set[p] = intern(advance[p]);
    stay_set[p] = intern(stay[p]);
  }
  const std::size_t key_words = distinct.size() / 64 + 1;
  std::vector<std::uint64_t> keys(256 * key_words, 0);
  for (std::size_t i = 0; i < distinct.size(); ++i) {
    distinct[i].for_each(
        [&](unsigned b) { keys[b * key_words + i / 64] |= std::uint64_t{1} << (i % 64); });
  }
  std::vector<unsigned> class_byte;  // one byte of each class
  for (unsigned b = 0; b < 256; ++b) {
    const std::uint64_t* key = &keys[b * key_words];
    std::size_t k = 0;
    while (k < class_byte.size() &&
           std::memcmp(&keys[class_byte[k] * key_words], key, key_words * sizeof(std::uint64_t)) != 0)
      ++k;
    byte_class_[b] = static_cast<std::uint8_t>(k);
    if (k < class_byte.size()) continue;
    class_byte.push_back(b);
    advance_.resize(advance_.size() + words_, 0);
    stay_.resize(stay_.size() + words_, 0);
    std::uint64_t* adv = &advance_[k * words_];
    std::uint64_t* st = &stay_[k * words_];
    for (std::uint32_t p = 0; p < positions_; ++p) {
      const std::uint64_t bit = std::uint64_t{1} << (p % 64);
      if (distinct[advance_set[p]].test(b)) adv[p / 64] |= bit;
      if (distinct[stay_set[p]].test(b)) st[p / 64] |= bit;
    }
  }
}

bool Glob::Automaton::run_single_word(std::string_view text) const noexcept {
  const std::uint64_t skip1 = skip1_[0];
  const std::uint64_t skip3 = skip3_[0];
  const auto close = [skip1, skip3](std::uint64_t s) {
    if ((skip1 | skip3) == 0) return s;
    while (true) {
      const std::uint64_t next = s | ((s & skip1) << 1) | ((s & skip3) << 3);
      if (next == s) return s;
      s = next;
    }
  };
  std::uint64_t state = close(1);
  for (const char ch : text) {
    const std::uint8_t k = byte_class_[static_cast<unsigned char>(ch)];
    state = ((state & advance_[k]) << 1) | (state & stay_[k]);
    if (state == 0) return false;
    state = close(state);
  }
  return (state >> positions_) & 1;
}

bool Glob::Automaton::run_multi_word(std::string_view text) const noexcept {
  const std::uint32_t words = words_;
  // Globs up to 1024 positions keep their state on the stack.
  constexpr std::uint32_t kStackWords = 16;
  std::array<std::uint64_t, kStackWords> small{};
  std::vector<std::uint64_t> large;
  if (words > kStackWords) large.assign(words, 0);
  std::uint64_t* state = words > kStackWords ? large.data() : small.data();

  // Byte-free moves only go forward, and runs of "**/" were merged, so this
  // settles after a few rounds.
  const auto close = [&] {
    bool changed = true;
    while (changed) {
      changed = false;
      std::uint64_t carry1 = 0;
      std::uint64_t carry3 = 0;
      for (std::uint32_t w = 0; w < words; ++w) {
        const std::uint64_t m1 = state[w] & skip1_[w];
        const std::uint64_t m3 = state[w] & skip3_[w];
        const std::uint64_t next = state[w] | (m1 << 1) | carry1 | (m3 << 3) | carry3;
        carry1 = m1 >> 63;
        carry3 = m3 >> 61;
        changed |= next != state[w];
        state[w] = next;
      }
    }
  };

  state[0] = 1;
  close();
  for (const char ch : text) {
    const std::size_t k = byte_class_[static_cast<unsigned char>(ch)];
    const std::uint64_t* adv = &advance_[k * words];
    const std::uint64_t* st = &stay_[k * words];
    std::uint64_t carry = 0;
    std::uint64_t alive = 0;
    for (std::uint32_t w = 0; w < words; ++w) {
      const std::uint64_t moved = state[w] & adv[w];
      state[w] = (moved << 1) | carry | (state[w] & st[w]);
      carry = moved >> 63;
      alive |= state[w];
    }
    if (alive == 0) return false;
    close();
  }
  return (state[positions_ / 64] >> (positions_ % 64)) & 1;
}

Glob::Glob(Glob&&) noexcept = default;
Glob& Glob::operator=(Glob&&) noexcept = default;
Glob::~Glob() = default;

Result<Glob, std::string> Glob::compile(std::string_view glob, bool shortcuts) {
  auto tokens = tokenize(glob);
  if (!tokens) return make_unexpected(std::move(tokens).error());
  const auto& t = *tokens;
  if (t.size() > kMaxTokens)
    return make_unexpected("pattern longer than " + std::to_string(kMaxTokens) + " glob elements");
  Glob g;
  std::optional<std::string> lit;
  // The shortcut shapes; each matches exactly what the automaton would.
  if (!shortcuts) {
  } else if ((lit = literal_run(t, 0, t.size()))) {
    g.shape_ = Shape::Exact;
  } else if (t.back().kind == TokenKind::Star && (lit = literal_run(t, 0, t.size() - 1))) {
    g.shape_ = Shape::Prefix;
  } else if (t.front().kind == TokenKind::Star && (lit = literal_run(t, 1, t.size()))) {
    g.shape_ = Shape::Suffix;
  } else if (t.back().kind == TokenKind::AnyRun && (lit = literal_run(t, 0, t.size() - 1))) {
    g.shape_ = Shape::PrefixAny;
  } else if (t.front().kind == TokenKind::AnyDirs && (lit = literal_run(t, 1, t.size()))) {
    g.shape_ = Shape::AnyDirsSuffix;
  }
  const auto byte_of = [](char c) { return static_cast<std::int16_t>(static_cast<unsigned char>(c)); };
  if (g.shape_ != Shape::General) {
    g.literal_ = std::move(*lit);
    if (!g.literal_.empty()) {
      if (g.shape_ == Shape::Exact || g.shape_ == Shape::Prefix || g.shape_ == Shape::PrefixAny)
        g.first_ = byte_of(g.literal_.front());
      if (g.shape_ == Shape::Exact || g.shape_ == Shape::Suffix || g.shape_ == Shape::AnyDirsSuffix)
        g.last_ = byte_of(g.literal_.back());
    }
    return g;
  }
  g.automaton_ = std::make_unique<const Automaton>(t);
  if (shortcuts) {
    const auto is_literal = [](const Token& tok) { return tok.kind == TokenKind::Byte && tok.literal; };
    std::size_t head = 0;
    while (head < t.size() && is_literal(t[head])) ++head;
    std::size_t tail = t.size();
    while (tail > head && is_literal(t[tail - 1])) --tail;
    g.literal_ = *literal_run(t, 0, head);
    g.tail_ = *literal_run(t, tail, t.size());
    for (std::size_t i = head; i < tail;) {
      std::size_t j = i;
      while (j < tail && is_literal(t[j])) ++j;
      if (j - i > g.inner_.size()) g.inner_ = *literal_run(t, i, j);
      i = j == i ? i + 1 : j;
    }
    for (const Token& tok : t) g.min_size_ += tok.kind == TokenKind::Byte ? 1 : 0;
    g.prefilter_ = true;
    if (!g.literal_.empty()) g.first_ = byte_of(g.literal_.front());
    if (!g.tail_.empty()) g.last_ = byte_of(g.tail_.back());
  }
  return g;
}

bool Glob::matches_rest(std::string_view text) const noexcept {
  const std::string_view lit = literal_;
  switch (shape_) {
    case Shape::Exact:
      return text == lit;
    case Shape::Prefix:
      return text.size() >= lit.size() && text.substr(0, lit.size()) == lit && !has_slash(text.substr(lit.size()));
    case Shape::Suffix:
      return text.size() >= lit.size() && text.substr(text.size() - lit.size()) == lit &&
             !has_slash(text.substr(0, text.size() - lit.size()));
    case Shape::PrefixAny:
      return text.substr(0, lit.size()) == lit;
    case Shape::AnyDirsSuffix:
      return text.size() >= lit.size() && text.substr(text.size() - lit.size()) == lit &&
             (text.size() == lit.size() || text[text.size() - lit.size() - 1] == '/');
    case Shape::General:
      break;
  }
  if (prefilter_) {
    if (text.size() < min_size_) return false;
    if (text.substr(0, lit.size()) != lit) return false;
    if (text.substr(text.size() - tail_.size()) != tail_) return false;
    if (!inner_.empty() &&
        text.substr(lit.size(), text.size() - lit.size() - tail_.size()).find(inner_) == std::string_view::npos)
      return false;
  }
  return automaton_->run(text);
}

}  // namespace nolu::core
