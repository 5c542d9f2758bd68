// Recursive-descent parser for the shell language. Lexing is context
// dependent (reserved words, here-documents, nested substitutions), so the
// lexer and the parser share one cursor: a command substitution is parsed by
// recursing into the list grammar from inside the word being lexed.
#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>

#include "nolu/shell/escape.hpp"
#include "nolu/shell/parse.hpp"

namespace nolu::shell {

// Quoting does not matter here: 'a'b is literal. A word with no parts counts as literal too, and
// its text is then empty.
bool Word::is_literal() const noexcept {
  for (const auto& p : parts)
    if (p.kind != WordPart::Kind::Literal) return false;
  return true;
}

// Expansions are skipped without a trace, so a caller that needs the whole text checks is_literal
// first. For a$b the result is just a.
std::string Word::literal_text() const {
  std::string out;
  for (const auto& p : parts)
    if (p.kind == WordPart::Kind::Literal) out += p.text;
  return out;
}

namespace {
// The arena of the parse running on this thread.
thread_local std::pmr::memory_resource* t_arena = nullptr;

// Makes tree containers on this thread allocate from `arena` while alive.
class ArenaScope {
 public:
  // The previous arena is remembered rather than cleared, so scopes can nest on one thread and
  // each restores what it found. The arena must outlive the scope, which keeps only a plain
  // pointer.
  explicit ArenaScope(std::pmr::memory_resource* arena) noexcept : previous_(t_arena) { t_arena = arena; }
  ~ArenaScope() { t_arena = previous_; }
  ArenaScope(const ArenaScope&) = delete;
  ArenaScope& operator=(const ArenaScope&) = delete;

 private:
  std::pmr::memory_resource* previous_;
};
}  // namespace

namespace {
// Thrown inside the parser only; parse_script turns it into a value.
struct Failure {
  ShellError error;
};
}  // namespace

// The arena of one script's tree: bump allocation from growing blocks, with
// a free list per 16-byte size class so blocks given back while parsing
// (discarded tokens, outgrown vectors) are reused. Everything is returned
// to the heap at once when the arena goes.
class TreeArena final : public std::pmr::memory_resource {
 public:
  // A parse that would take more than `budget` bytes from the heap fails
  // with the memory-limit error (thrown as a Failure, so only while parsing:
  // the budget is lifted once the parse ends, see parse_script).
  TreeArena(std::uint64_t budget, std::uint64_t limit) : budget_(budget), limit_(limit) {}
  // The destructor frees the blocks, so a copy would free them a second time.
  TreeArena(const TreeArena&) = delete;
  TreeArena& operator=(const TreeArena&) = delete;
  ~TreeArena() override {
    for (void* b : blocks_) ::operator delete(b);
  }

  // Counts whole blocks taken from the heap, not the bytes handed out from them.
  [[nodiscard]] std::uint64_t allocated() const noexcept { return allocated_; }
  void lift_budget() noexcept { budget_ = UINT64_MAX; }

 private:
  static constexpr std::size_t kGrain = 16;
  // A block's class is its rounded size divided by 16, and only classes below 64 have a list, so
  // the largest block reused is 63 * 16 = 1008 bytes. Class 0 stays empty because a request is
  // rounded up to at least 16 bytes.
  static constexpr std::size_t kClasses = 64;  // sizes up to 1 KiB are recycled
  // The link is written into the freed block itself, so the free lists need no memory of their
  // own. This relies on a block being at least as large as a pointer, which the 16-byte grain
  // ensures.
  struct FreeNode {
    FreeNode* next;
  };

  void* do_allocate(std::size_t bytes, std::size_t align) override {
    // Requests with a larger alignment bypass the free lists, whose blocks promise only 16 bytes.
    // do_deallocate ignores such blocks for the same reason.
    if (align > kGrain) return take(bytes + align, align);
    // Rounds up to a multiple of 16: 20 bytes become (20 + 15) with the low four bits cleared,
    // which is 32, class 2. A request for 0 bytes is treated as 1 and gets 16.
    std::size_t size = (std::max<std::size_t>(bytes, 1) + kGrain - 1) & ~(kGrain - 1);
    std::size_t cls = size / kGrain;
    if (cls < kClasses && free_[cls]) {
      FreeNode* n = free_[cls];
      free_[cls] = n->next;
      return n;
    }
    return take(size, kGrain);
  }

  void do_deallocate(void* p, std::size_t bytes, std::size_t align) override {
    if (align > kGrain) return;
    // Must round exactly as do_allocate does. Otherwise a block would land in the list of another
    // class and later be handed out for a request larger than itself.
    std::size_t cls = ((std::max<std::size_t>(bytes, 1) + kGrain - 1) & ~(kGrain - 1)) / kGrain;
    if (cls >= kClasses) return;  // large blocks stay until the arena goes
    auto* n = static_cast<FreeNode*>(p);
    n->next = free_[cls];
    free_[cls] = n;
  }

  bool do_is_equal(const std::pmr::memory_resource& other) const noexcept override { return this == &other; }

  // Bumps used_ within the newest block, or opens a new block when the request does not fit. What
  // was left of the older block is then never used. With used_ at 40 and an alignment of 16, the
  // next piece starts at 48.
  void* take(std::size_t size, std::size_t align) {
    std::size_t at = (used_ + align - 1) & ~(align - 1);
    if (blocks_.empty() || at + size > capacity_) {
      // The first block has 16384 bytes and each later one doubles, so a large tree needs few
      // blocks. A request bigger than that gets a block of its own size plus room to align its
      // start.
      capacity_ = std::max(size + align, blocks_.empty() ? std::size_t{16384} : capacity_ * 2);
      // Near the budget a smaller block does, as long as the request fits.
      const std::uint64_t left = budget_ - std::min(budget_, allocated_);
      // Compares the smallest block that would do, not the doubled size, so a parse fails only
      // when the request itself no longer fits the budget.
      if (size + align > left)
        throw Failure{ShellError::limit(fmt::format("memory limit exceeded: syntax tree exceeds {} bytes", limit_))};
      // If 32768 bytes are wanted but 20000 are left, the block has 20000.
      capacity_ = static_cast<std::size_t>(std::min<std::uint64_t>(capacity_, left));
      // The list grows before the block is taken: if push_back had to allocate and threw after
      // operator new returned, nothing would own the block.
      blocks_.reserve(blocks_.size() + 1);
      blocks_.push_back(::operator new(capacity_));
      allocated_ += capacity_;
      at = 0;
      // The offset must be aligned as an address, not just as a number. If the block starts 8
      // bytes past a 16-byte boundary, the first piece starts at offset 8; the extra align bytes
      // in the size check cover this shift.
      std::size_t misalign = reinterpret_cast<std::uintptr_t>(blocks_.back()) & (align - 1);
      if (misalign) at = align - misalign;
    }
    used_ = at + size;
    return static_cast<char*>(blocks_.back()) + at;
  }

  std::uint64_t budget_;
  std::uint64_t limit_;  // the memory limit, for the message
  std::uint64_t allocated_ = 0;
  std::vector<void*> blocks_;
  // capacity_ and used_ describe the last block in blocks_ only; earlier blocks are closed.
  std::size_t capacity_ = 0;
  std::size_t used_ = 0;
  FreeNode* free_[kClasses] = {};
};

// Outside a parse there is no arena on the thread, and tree containers fall back to the ordinary
// heap.
std::pmr::memory_resource* ast_resource() noexcept {
  return t_arena ? t_arena : std::pmr::new_delete_resource();
}

bool is_valid_name(std::string_view name) noexcept {
  if (name.empty()) return false;
  // std::isalpha needs a value in the range of unsigned char. A plain char holding a byte of 0x80
  // or more can be negative, which is undefined behaviour there.
  auto first = static_cast<unsigned char>(name[0]);
  if (!(std::isalpha(first) || first == '_')) return false;
  for (char c : name.substr(1)) {
    auto u = static_cast<unsigned char>(c);
    if (!(std::isalnum(u) || u == '_')) return false;
  }
  return true;
}

namespace {

// IoNumber is a run of digits directly before < or >, as in 2>file; other digits are part of a
// Word. Reserved words are Word tokens too, told apart by Token::kw.
enum class Tok : std::uint8_t {
  Word, IoNumber, Newline, Eof,
  Semi, DSemi, SemiAnd, DSemiAnd, Amp, AndAnd, Pipe, PipeAnd, OrOr, LParen, RParen,
  Less, Great, DGreat, DLess, DLessDash, TLess, LessAnd, GreatAnd, LessGreat, Clobber, AndGreat, AndDGreat,
};

// Reserved words, recognised once when a word is lexed: an unquoted word
// made of exactly the keyword's text.
enum class Kw : std::uint8_t { None, If, Then, Elif, Else, Fi, Do, Done, Case, Esac, While, Until, For, In, Function, LBrace, RBrace, Bang, DLBracket, DRBracket };

// Needs a single unquoted literal part, so quoting any piece of a keyword turns it into a plain
// word: "if" is one quoted part, and i\f is split into two parts. This depends on append_literal
// merging neighbouring text of the same quoting.
Kw keyword_of(const Word& w) {
  if (w.parts.size() != 1) return Kw::None;
  const WordPart& p = w.parts[0];
  // The longest keyword, function, has 8 characters. A longer keyword needs this bound raised, and
  // one with a new first letter needs that letter in the list below.
  if (p.kind != WordPart::Kind::Literal || p.quoted || p.text.empty() || p.text.size() > 8) return Kw::None;
  // Most words are not keywords: reject them on the first character.
  if (std::string_view("icetfdwu{}![]").find(p.text[0]) == std::string_view::npos) return Kw::None;
  static constexpr std::pair<std::string_view, Kw> kKeywords[] = {
    {"if", Kw::If},
    {"then", Kw::Then},
    {"elif", Kw::Elif},
    {"else", Kw::Else},
    {"fi", Kw::Fi},
    {"do", Kw::Do},
    {"done", Kw::Done},
    {"case", Kw::Case},
    {"esac", Kw::Esac},
    {"while", Kw::While},
    {"until", Kw::Until},
    {"for", Kw::For},
    {"in", Kw::In},
    {"function", Kw::Function},
    {"{", Kw::LBrace},
    {"}", Kw::RBrace},
    {"!", Kw::Bang},
    {"[[", Kw::DLBracket},
    {"]]", Kw::DRBracket},
  };
  for (const auto& [text, kw] : kKeywords)
    if (p.text == text) return kw;
  return Kw::None;
}

// word and kw have a meaning only for Tok::Word, and number only for Tok::IoNumber. offset and end
// are byte positions in the source, with end one past the last byte.
struct Token {
  Tok kind = Tok::Eof;
  Kw kw = Kw::None;
  std::uint32_t offset = 0;
  std::uint32_t end = 0;
  Word word;
  int number = 0;
};


bool is_meta(char c) {
  switch (c) {
    case ' ': case '\t': case '\n': case ';': case '&': case '|': case '(': case ')': case '<': case '>':
      return true;
    default:
      return false;
  }
}

bool is_name_start(char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_'; }
bool is_name_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Text joins the last part when that is a literal with the same quoting, so an unquoted run stays
// one part however many calls built it. keyword_of and is_assignment rely on this. Empty text adds
// nothing, so a caller that wants an empty quoted string to count must add the part itself.
void append_literal(Word& w, std::string_view text, bool quoted) {
  if (text.empty()) return;
  // Only an unquoted { marks the word; a quoted one is plain text.
  if (!quoted && text.find('{') != std::string_view::npos) w.has_brace = true;
  if (!w.parts.empty()) {
    auto& last = w.parts.back();
    if (last.kind == WordPart::Kind::Literal && last.quoted == quoted) {
      last.text += text;
      return;
    }
  }
  WordPart p;
  p.kind = WordPart::Kind::Literal;
  p.quoted = quoted;
  p.text = std::string(text);
  w.parts.push_back(std::move(p));
}

void append_literal(Word& w, char c, bool quoted) { append_literal(w, std::string_view(&c, 1), quoted); }

// Where a run of word parts ends.
enum class Mode : std::uint8_t {
  Normal,        // unquoted word: at a metacharacter
  DoubleQuote,   // at the closing "
  ParamArg,      // ${x:-...}: at }
  ParamPattern,  // ${x/...}: at / or }
  SubstrNum,     // ${x:...}: at : or }
  Arith,         // $((...)): at ) outside parentheses
  ArithBracket,  // $[...]: at ] outside brackets
  ArithFor,      // for ((...;...;...)): at ; or ) outside parentheses
  HereDoc,       // to the end of the body region
  CondRegex,     // [[ x =~ ... ]]: at a blank outside parentheses
};

// Parses by recursive descent with one token of lookahead. pos_ is the shared cursor, and when
// peeked_ holds a token, pos_ already stands behind it. Code that reads raw characters, such as
// arithmetic or a regex, must therefore run while peeked_ is empty, or it would start too late.
// Problems are thrown as Failure from any depth, and the half-built tree is destroyed on the way
// out.
class Parser {
 public:
  // Both src and limits are kept by reference and must outlive the parser. error_at is given only
  // for backquoted text, where each error is reported at one fixed place in the outer source;
  // depth lets such a parser go on counting from the outer nesting level.
  Parser(std::string_view src, const Limits& limits, std::uint32_t depth, std::optional<std::uint32_t> error_at,
         std::shared_ptr<std::pmr::memory_resource> arena)
      : src_(src), end_(src.size()), max_depth_(limits.max_nesting), depth_(depth), limits_(limits),
        error_at_(error_at), arena_(std::move(arena)) {}

  // The list stops at a token that could close an enclosing construct. At the top level nothing is
  // open, so a stray fi or ) is still there and is reported here.
  List parse_program() {
    List list = parse_compound_list();
    const Token& t = peek();
    if (t.kind != Tok::Eof) unexpected(t);
    return list;
  }

 private:
  // ---- errors and positions ----

  [[noreturn]] void fail_at(std::uint32_t offset, std::string message) {
    std::uint32_t at = error_at_ ? *error_at_ : offset;
    // An error at the end of input is moved back onto the last character, so that it points at
    // text that exists.
    if (!src_.empty() && at >= src_.size() && !error_at_) at = static_cast<std::uint32_t>(src_.size() - 1);
    std::uint32_t line = 1;
    std::uint32_t col = 1;
    if (!error_at_) {
      for (std::uint32_t i = 0; i < at && i < src_.size(); ++i) {
        if (src_[i] == '\n') {
          ++line;
          col = 1;
        } else {
          ++col;
        }
      }
    } else {
      // In backquoted text the offsets belong to the unescaped copy, so the position worked out by
      // the outer parser is used instead.
      line = error_line_;
      col = error_col_;
    }
    throw Failure{ShellError::parse(std::move(message), line, col)};
  }

  std::string token_text(const Token& t) const {
    switch (t.kind) {
      case Tok::Newline: return "newline";
      case Tok::Eof: return "end of file";
      default: return std::string(src_.substr(t.offset, t.end - t.offset));
    }
  }

  [[noreturn]] void unexpected(const Token& t) {
    if (t.kind == Tok::Eof) fail_at(t.offset, "syntax error: unexpected end of file");
    fail_at(t.offset, fmt::format("syntax error near unexpected token `{}'", token_text(t)));
  }

  // Counts one nesting level for as long as its scope lasts; the destructor takes it back on a
  // return and on an exception alike. Recursive constructs hold one, which bounds how deep the
  // parser can recurse. With max_depth_ 3 the third level passes and the fourth throws.
  struct DepthGuard {
    Parser& p;
    explicit DepthGuard(Parser& parser) : p(parser) {
      if (++p.depth_ > p.max_depth_) {
        throw Failure{ShellError::limit(
            fmt::format("AST nesting too deep ({} levels, max {})", p.depth_, p.max_depth_))};
      }
    }
    ~DepthGuard() { --p.depth_; }
    DepthGuard(const DepthGuard&) = delete;
    DepthGuard& operator=(const DepthGuard&) = delete;
  };

  // ---- characters ----

  bool eof(std::size_t i) const { return i >= end_; }
  // Past the end this gives a NUL, so lookahead needs no bounds check. A NUL byte in the source
  // looks the same, and eof() tells the two apart.
  char at(std::size_t i) const { return i < end_ ? src_[i] : '\0'; }
  bool starts(std::size_t i, std::string_view s) const {
    return i + s.size() <= end_ && src_.substr(i, s.size()) == s;
  }

  // ---- tokens ----

  const Token& peek() {
    // The reference points into peeked_ and dies with the following next(). Callers copy what they
    // need first, or keep the token that next() returns.
    if (!peeked_) peeked_ = lex();
    return *peeked_;
  }

  Token next() {
    peek();
    Token t = std::move(*peeked_);
    // Moving the token out leaves the optional engaged, so without the reset peek() would hand out
    // the emptied token again.
    peeked_.reset();
    return t;
  }

  // The lexer marks keywords wherever they stand; the grammar decides whether the mark counts. In
  // echo if the second word carries Kw::If, yet parse_simple takes it as an ordinary argument.
  static bool is_reserved(const Token& t, Kw kw) { return t.kind == Tok::Word && t.kw == kw; }

  void skip_newlines() {
    while (peek().kind == Tok::Newline) next();
  }

  void expect_reserved(Kw kw) {
    const Token& t = peek();
    if (!is_reserved(t, kw)) unexpected(t);
    next();
  }

  // Runs only where a token may start, so # opens a comment there but stays text inside a word, as
  // in a#b. The newline that ends a comment is left in place, since it is a token of its own.
  void skip_blanks_and_comments() {
    while (!eof(pos_)) {
      char c = src_[pos_];
      if (c == ' ' || c == '\t') {
        ++pos_;
      } else if (c == '\\' && at(pos_ + 1) == '\n') {
        pos_ += 2;
      } else if (c == '#') {
        while (!eof(pos_) && src_[pos_] != '\n') ++pos_;
      } else {
        break;
      }
    }
  }

  Token op(Tok kind, std::size_t len) {
    Token t;
    t.kind = kind;
    t.offset = static_cast<std::uint32_t>(pos_);
    pos_ += len;
    t.end = static_cast<std::uint32_t>(pos_);
    return t;
  }

  Token lex() {
    skip_blanks_and_comments();
    Token t;
    t.offset = static_cast<std::uint32_t>(pos_);
    if (eof(pos_)) {
      t.kind = Tok::Eof;
      t.end = t.offset;
      return t;
    }
    char c = src_[pos_];
    switch (c) {
      case '\n': {
        ++pos_;
        t.kind = Tok::Newline;
        t.end = static_cast<std::uint32_t>(pos_);
        // Here-document bodies start on the line after their operator, so this is the moment to
        // read them. The call moves pos_ behind the bodies, and the next token comes from after
        // them.
        read_pending_heredocs();
        return t;
      }
      case ';':
        // Longer operators are tried first; otherwise ;;& would be cut into ;; and &. The same
        // order holds for the other operators below.
        if (starts(pos_, ";;&")) return op(Tok::DSemiAnd, 3);
        if (starts(pos_, ";;")) return op(Tok::DSemi, 2);
        if (starts(pos_, ";&")) return op(Tok::SemiAnd, 2);
        return op(Tok::Semi, 1);
      case '&':
        if (starts(pos_, "&&")) return op(Tok::AndAnd, 2);
        if (starts(pos_, "&>>")) return op(Tok::AndDGreat, 3);
        if (starts(pos_, "&>")) return op(Tok::AndGreat, 2);
        return op(Tok::Amp, 1);
      case '|':
        if (starts(pos_, "||")) return op(Tok::OrOr, 2);
        if (starts(pos_, "|&")) return op(Tok::PipeAnd, 2);
        return op(Tok::Pipe, 1);
      case '(': return op(Tok::LParen, 1);
      case ')': return op(Tok::RParen, 1);
      case '<':
        if (starts(pos_, "<<<")) return op(Tok::TLess, 3);
        if (starts(pos_, "<<-")) return op(Tok::DLessDash, 3);
        if (starts(pos_, "<<")) return op(Tok::DLess, 2);
        if (starts(pos_, "<&")) return op(Tok::LessAnd, 2);
        if (starts(pos_, "<>")) return op(Tok::LessGreat, 2);
        return op(Tok::Less, 1);
      case '>':
        if (starts(pos_, ">>")) return op(Tok::DGreat, 2);
        if (starts(pos_, ">&")) return op(Tok::GreatAnd, 2);
        if (starts(pos_, ">|")) return op(Tok::Clobber, 2);
        return op(Tok::Great, 1);
      default:
        break;
    }
    // Digits are a descriptor number only when < or > follows directly: 2>x redirects descriptor
    // 2, while 2 >x has the word 2. The limit of four digits keeps std::stoi within range, and
    // 12345>x is read as a word followed by >.
    if (is_digit(c)) {
      std::size_t j = pos_;
      while (is_digit(at(j))) ++j;
      if ((at(j) == '<' || at(j) == '>') && j - pos_ <= 4) {
        t.kind = Tok::IoNumber;
        t.number = std::stoi(std::string(src_.substr(pos_, j - pos_)));
        pos_ = j;
        t.end = static_cast<std::uint32_t>(pos_);
        return t;
      }
    }
    t.kind = Tok::Word;
    t.word.offset = t.offset;
    // A tilde counts only at the very start of a word, so it is tried before the other parts are
    // read.
    read_tilde(t.word);
    read_parts(t.word, Mode::Normal);
    t.end = static_cast<std::uint32_t>(pos_);
    t.kw = keyword_of(t.word);
    return t;
  }

  // ---- words ----

  // A leading ~ or ~name followed by / or the end of the word.
  void read_tilde(Word& w) {
    // For ~bob/x the part's text is bob and the cursor stops at the slash; for a bare ~ the text
    // is empty. Nothing is consumed when the name runs into some other character, as in ~$x, and
    // read_parts then takes the ~ as plain text.
    if (at(pos_) != '~') return;
    std::size_t j = pos_ + 1;
    while (!eof(j) && (is_name_char(src_[j]) || src_[j] == '.' || src_[j] == '-')) ++j;
    if (!eof(j) && src_[j] != '/' && !is_meta(src_[j])) return;
    WordPart p;
    p.kind = WordPart::Kind::Tilde;
    p.quoted = true;
    p.text = std::string(src_.substr(pos_ + 1, j - pos_ - 1));
    w.parts.push_back(std::move(p));
    pos_ = j;
  }

  // Asked only about characters that read_parts has not already consumed as part of an escape, a
  // quoted string or an expansion, so a } inside quotes does not end a parameter. For the modes
  // that nest, parens is the number of brackets still open.
  bool at_stop(Mode mode, int parens) const {
    char c = src_[pos_];
    switch (mode) {
      case Mode::Normal: return is_meta(c);
      case Mode::DoubleQuote: return c == '"';
      case Mode::ParamArg: return c == '}';
      case Mode::ParamPattern: return c == '}' || c == '/';
      case Mode::SubstrNum: return c == '}' || c == ':';
      case Mode::Arith: return c == ')' && parens == 0;
      case Mode::ArithBracket: return c == ']' && parens == 0;
      case Mode::ArithFor: return (c == ')' || c == ';') && parens == 0;
      case Mode::HereDoc: return false;
      case Mode::CondRegex: return (c == ' ' || c == '\t' || c == '\n') && parens == 0;
    }
    return true;
  }

  // Reads word parts up to the stop of `mode` (not consumed). `dq` marks a
  // run inside double quotes: everything is quoted and ' is an ordinary char.
  void read_parts(Word& w, Mode mode, bool dq = false, bool strip_tabs = false) {
    const bool arith = mode == Mode::Arith || mode == Mode::ArithFor || mode == Mode::ArithBracket;
    // In these modes the text is marked quoted throughout, so a { in it does not set has_brace and
    // it is never taken for a keyword.
    const bool all_quoted = dq || mode == Mode::DoubleQuote || mode == Mode::HereDoc || arith || mode == Mode::SubstrNum;
    const bool quotes_active = !all_quoted || arith;
    int parens = 0;
    bool line_start = true;
    while (!eof(pos_)) {
      if (at_stop(mode, parens)) return;
      char c = src_[pos_];
      // For <<- the tabs are dropped while the body is read, at the start of each line only. A tab
      // that follows other text on the line is kept.
      if (mode == Mode::HereDoc && strip_tabs && line_start && c == '\t') {
        ++pos_;
        continue;
      }
      line_start = false;
      switch (c) {
        case '\\': {
          char n = at(pos_ + 1);
          // A backslash as the last character has nothing to escape and stays in the text.
          if (eof(pos_ + 1)) {
            append_literal(w, '\\', all_quoted);
            ++pos_;
            break;
          }
          // A line continuation: both characters vanish, and the next line counts as a new start
          // for tab stripping.
          if (n == '\n') {
            pos_ += 2;
            line_start = true;
            break;
          }
          // In quoted text a backslash goes away only in front of a character it can protect.
          // "\$x" gives $x, but "\a" keeps both characters. A double quote counts only in double
          // quotes, and } only in the argument of a parameter expansion.
          if (all_quoted) {
            bool special = n == '$' || n == '`' || n == '\\' ||
                           ((mode == Mode::DoubleQuote || dq) && n == '"') || (mode == Mode::ParamArg && n == '}');
            if (special) {
              append_literal(w, n, true);
            } else {
              append_literal(w, '\\', true);
              append_literal(w, n, true);
            }
          } else {
            // The escaped character becomes a quoted part of its own, so \{ does not set has_brace
            // and an escaped letter breaks up a keyword.
            append_literal(w, n, true);
          }
          pos_ += 2;
          break;
        }
        case '\'':
          // A single quote opens a string only in unquoted runs. Within double quotes,
          // here-documents and arithmetic it is an ordinary character.
          if (!quotes_active || arith) {
            append_literal(w, c, true);
            ++pos_;
          } else {
            read_single_quoted(w);
          }
          break;
        case '"':
          // A here-document keeps its double quotes as text; in the other modes they open a quoted
          // run.
          if (mode == Mode::HereDoc) {
            append_literal(w, c, true);
            ++pos_;
          } else {
            read_double_quoted(w);
          }
          break;
        case '$':
          read_dollar(w, all_quoted, mode);
          break;
        case '`':
          read_backquote(w, all_quoted);
          break;
        case '(':
          // Open parentheses are counted so that the ) of (1+2) does not end an arithmetic
          // expression, nor the blank in (a b) a regex.
          if (mode == Mode::Arith || mode == Mode::ArithFor || mode == Mode::CondRegex) ++parens;
          append_literal(w, c, all_quoted);
          ++pos_;
          break;
        case ')':
          if (mode == Mode::Arith || mode == Mode::ArithFor || mode == Mode::CondRegex) --parens;
          append_literal(w, c, all_quoted);
          ++pos_;
          break;
        case '\n':
          line_start = true;
          append_literal(w, c, all_quoted);
          ++pos_;
          break;
        case '[':
        case ']':
          // Subscripts nest inside $[...]: in $[a[1]+2] the first ] brings the count back to 0 and
          // the second one ends the run.
          if (mode == Mode::ArithBracket) parens += c == '[' ? 1 : -1;
          append_literal(w, c, all_quoted);
          ++pos_;
          break;
        default: {
          // Copy a run of ordinary characters at once.
          std::size_t j = pos_ + 1;
          // The first character is taken without a test, since at_stop and the switch have both
          // let it pass; this ensures progress. The loop then halts at any character that some
          // mode stops at or that has a case above. A new stop character or case must be added to
          // this list as well, or a run would swallow it.
          while (!eof(j)) {
            char d = src_[j];
            if (d == '\\' || d == '\'' || d == '"' || d == '$' || d == '`' || d == '(' || d == ')' || d == '\n' ||
                d == '}' || d == '/' || d == ':' || d == ';' || d == ' ' || d == '\t' || d == '[' || d == ']' ||
                is_meta(d))
              break;
            ++j;
          }
          append_literal(w, src_.substr(pos_, j - pos_), all_quoted);
          pos_ = j;
          break;
        }
      }
    }
  }

  void read_single_quoted(Word& w) {
    std::size_t start = pos_;
    std::size_t close = src_.find('\'', pos_ + 1);
    // find searches the whole source, so a quote beyond end_ must be refused: it would lie outside
    // the here-document body being read.
    if (close == std::string_view::npos || close >= end_)
      fail_at(static_cast<std::uint32_t>(start), "unexpected EOF while looking for matching `''");
    WordPart p;
    p.kind = WordPart::Kind::Literal;
    p.quoted = true;
    // An empty '' still makes the word quoted (so it survives as an empty field).
    p.text = std::string(src_.substr(pos_ + 1, close - pos_ - 1));
    if (!w.parts.empty() && w.parts.back().kind == WordPart::Kind::Literal && w.parts.back().quoted)
      w.parts.back().text += p.text;
    else
      w.parts.push_back(std::move(p));
    pos_ = close + 1;
  }

  // Reads the contents into the same word, with pos_ left on the closing quote, which is stepped
  // over here. The part count taken beforehand shows whether the string added a part.
  void read_double_quoted(Word& w) {
    std::size_t start = pos_;
    ++pos_;
    std::size_t before = w.parts.size();
    read_parts(w, Mode::DoubleQuote);
    if (eof(pos_)) fail_at(static_cast<std::uint32_t>(start), "unexpected EOF while looking for matching `\"'");
    ++pos_;
    if (w.parts.size() == before) {
      WordPart p;  // "" is an empty, quoted field
      p.kind = WordPart::Kind::Literal;
      p.quoted = true;
      w.parts.push_back(std::move(p));
    }
  }

  void read_dollar(Word& w, bool quoted, Mode mode) {
    std::size_t start = pos_;
    char n = at(pos_ + 1);
    if (n == '(') {
      // $(( is ambiguous. $((1+2)) is arithmetic, but $((echo a); echo b) is a command
      // substitution that starts with a subshell: its inner ) is followed by ; and not by a second
      // ), so arith_closes says no and the code below handles it.
      if (at(pos_ + 2) == '(' && arith_closes(pos_ + 3)) {
        read_arith(w, quoted, 3, Mode::Arith, "))");
        return;
      }
      DepthGuard guard(*this);
      pos_ += 2;
      // The commands inside use peeked_ for their own tokens, so the outer value is set aside
      // first. The reset is needed because a moved-from optional still counts as full.
      auto saved = std::move(peeked_);
      peeked_.reset();
      auto body = make_ast<List>(parse_compound_list());
      const Token& close = peek();
      if (close.kind != Tok::RParen) {
        if (close.kind == Tok::Eof)
          fail_at(static_cast<std::uint32_t>(start), "unexpected EOF while looking for matching `)'");
        unexpected(close);
      }
      // The closing ) sits in peeked_ and pos_ is already behind it, so putting the outer value
      // back is what consumes it.
      peeked_ = std::move(saved);
      WordPart p;
      p.kind = WordPart::Kind::CommandSub;
      p.quoted = quoted;
      p.body = std::move(body);
      w.parts.push_back(std::move(p));
      return;
    }
    if (n == '{') {
      read_brace_param(w, quoted);
      return;
    }
    if (n == '[') {
      // $[ ... ], the old form of $(( ... )).
      read_arith(w, quoted, 2, Mode::ArithBracket, "]");
      return;
    }
    if (n == '\'' && !quoted && mode != Mode::HereDoc) {
      read_ansi_c(w);
      return;
    }
    if (n == '"' && !quoted) {
      // Only the $ is dropped; read_parts meets the quote on its next turn.
      ++pos_;  // $"..." is an ordinary double-quoted string here
      return;
    }
    WordPart p;
    p.kind = WordPart::Kind::Param;
    p.quoted = quoted;
    if (is_name_start(n)) {
      std::size_t j = pos_ + 1;
      while (is_name_char(at(j))) ++j;
      p.text = std::string(src_.substr(pos_ + 1, j - pos_ - 1));
      pos_ = j;
    } else if (is_digit(n) || (n != '\0' && std::strchr("@*#?$!-", n) != nullptr)) {
      // One character only: $12 is parameter 1 followed by the text 2, whereas ${12} reads both
      // digits.
      p.text = std::string(1, n);
      pos_ += 2;
    } else {
      // A $ that starts no expansion is plain text, as in "5$".
      append_literal(w, '$', quoted);
      ++pos_;
      return;
    }
    w.parts.push_back(std::move(p));
  }

  // An arithmetic expansion at pos_: its opening (`open` bytes), the
  // expression read in `mode`, then `close`.
  void read_arith(Word& w, bool quoted, std::size_t open, Mode mode, std::string_view close) {
    // Holds a nesting level while the expression is read, since expressions can contain further
    // expansions. read_parts leaves pos_ on the first closer outside nested brackets; for $(( that
    // must be followed by the second ), which the starts test checks.
    const std::size_t start = pos_;
    DepthGuard guard(*this);
    pos_ += open;
    auto expr = make_ast<Word>();
    expr->offset = static_cast<std::uint32_t>(pos_);
    read_parts(*expr, mode);
    if (!starts(pos_, close))
      fail_at(static_cast<std::uint32_t>(start), fmt::format("unexpected EOF while looking for `{}'", close));
    pos_ += close.size();
    WordPart p;
    p.kind = WordPart::Kind::Arith;
    p.quoted = quoted;
    p.arg = std::move(expr);
    w.parts.push_back(std::move(p));
  }

  // Whether $(( at `from` is arithmetic: its parentheses close with "))".
  bool arith_closes(std::size_t from) const {
    // Looks ahead without moving pos_. Escaped characters and single-quoted text are skipped and
    // nested parentheses counted. For $((1+(2))) the depth goes to 1 and back to 0, and the next )
    // has another ) behind it, so the answer is true.
    int depth = 0;
    for (std::size_t i = from; !eof(i); ++i) {
      char c = src_[i];
      if (c == '\\') {
        ++i;
      } else if (c == '\'') {
        auto close = src_.find('\'', i + 1);
        if (close == std::string_view::npos || close >= end_) return false;
        i = close;
      } else if (c == '(') {
        ++depth;
      } else if (c == ')') {
        if (depth == 0) return at(i + 1) == ')';
        --depth;
      }
    }
    return false;
  }

  // Reads ${, a parameter name, an optional operator with its arguments, and }. The argument
  // readers leave pos_ on the character that stopped them, so most forms meet again at the check
  // for } near the end.
  void read_brace_param(Word& w, bool quoted) {
    std::size_t start = pos_;
    DepthGuard guard(*this);
    pos_ += 2;
    WordPart p;
    p.kind = WordPart::Kind::Param;
    p.quoted = quoted;
    // Does not come back, since fail_at throws; the code after a call can count on the condition
    // that was tested.
    auto bad = [&] { fail_at(static_cast<std::uint32_t>(start), "bad substitution"); };
    // Gives a variable name, a whole run of digits or one special character. An empty result means
    // that none of these is there, which the callers report.
    auto read_name = [&]() -> std::string {
      char c = at(pos_);
      if (is_name_start(c)) {
        std::size_t j = pos_;
        while (is_name_char(at(j))) ++j;
        auto name = std::string(src_.substr(pos_, j - pos_));
        pos_ = j;
        return name;
      }
      if (is_digit(c)) {
        std::size_t j = pos_;
        while (is_digit(at(j))) ++j;
        auto name = std::string(src_.substr(pos_, j - pos_));
        pos_ = j;
        return name;
      }
      // strchr also finds the terminating NUL, so the NUL that at() gives at the end of input has
      // to be ruled out first.
      if (c != '\0' && std::strchr("@*#?$!-", c) != nullptr) {
        ++pos_;
        return std::string(1, c);
      }
      return {};
    };
    if (at(pos_) == '#' && at(pos_ + 1) != '}') {
      // ${#name}; ${#} alone is the parameter count.
      ++pos_;
      p.op = ParamOp::Length;
      p.text = read_name();
      // The length form takes no operator: in ${#x:1} the name is x and the : is a bad
      // substitution.
      if (p.text.empty() || at(pos_) != '}') bad();
      ++pos_;
      w.parts.push_back(std::move(p));
      return;
    }
    p.text = read_name();
    if (p.text.empty()) {
      if (eof(pos_)) fail_at(static_cast<std::uint32_t>(start), "unexpected EOF while looking for matching `}'");
      bad();
    }
    // `dq`: the word follows double-quote rules when the expansion is
    // inside double quotes. Patterns and replacements never do: quotes in
    // them quote, as in an unquoted word.
    auto read_arg = [&](Mode mode, bool dq) {
      // The argument is a word of its own and may hold further expansions. The stopping character
      // is not consumed, so the caller can see which one it was.
      auto arg = make_ast<Word>();
      arg->offset = static_cast<std::uint32_t>(pos_);
      read_parts(*arg, mode, dq);
      return arg;
    };
    char c = at(pos_);
    switch (c) {
      case '}': break;
      case ':': {
        char d = at(pos_ + 1);
        if (d == '-' || d == '=' || d == '?' || d == '+') {
          p.colon = true;
          p.op = d == '-' ? ParamOp::Default : d == '=' ? ParamOp::Assign : d == '?' ? ParamOp::Error
                                                                                    : ParamOp::Alternative;
          pos_ += 2;
          p.arg = read_arg(Mode::ParamArg, quoted);
        } else {
          // ${x:1:2} puts 1 in arg and 2 in arg2, and here colon records that a length was given.
          // A negative offset needs a blank, as in ${x: -1}, because :- has been taken as the
          // default operator above.
          p.op = ParamOp::Substring;
          ++pos_;
          p.arg = read_arg(Mode::SubstrNum, quoted);
          if (at(pos_) == ':') {
            ++pos_;
            p.colon = true;
            p.arg2 = read_arg(Mode::SubstrNum, quoted);
          }
        }
        break;
      }
      case '-': case '=': case '?': case '+':
        p.op = c == '-' ? ParamOp::Default : c == '=' ? ParamOp::Assign : c == '?' ? ParamOp::Error
                                                                                    : ParamOp::Alternative;
        ++pos_;
        p.arg = read_arg(Mode::ParamArg, quoted);
        break;
      case '#': case '%': {
        // A doubled operator asks for the longest match. Both characters must be skipped, or the
        // second would become part of the pattern.
        bool twice = at(pos_ + 1) == c;
        if (c == '#') p.op = twice ? ParamOp::RemoveLongPrefix : ParamOp::RemoveShortPrefix;
        else p.op = twice ? ParamOp::RemoveLongSuffix : ParamOp::RemoveShortSuffix;
        pos_ += twice ? 2 : 1;
        p.arg = read_arg(Mode::ParamArg, false);
        break;
      }
      case '/': {
        char d = at(pos_ + 1);
        p.op = d == '/' ? ParamOp::ReplaceAll : d == '#' ? ParamOp::ReplacePrefix : d == '%' ? ParamOp::ReplaceSuffix
                                                                                             : ParamOp::ReplaceFirst;
        // ReplaceFirst has just the slash to skip; the other forms have one more character. In
        // ${x/a/b} the pattern a stops at the second slash and b goes to arg2. In ${x/a} no second
        // slash follows and arg2 stays unset.
        pos_ += p.op == ParamOp::ReplaceFirst ? 1 : 2;
        p.arg = read_arg(Mode::ParamPattern, false);
        if (at(pos_) == '/') {
          ++pos_;
          // Read in ParamArg mode, where a slash is no stop: ${x/a/b/c} has the replacement b/c.
          p.arg2 = read_arg(Mode::ParamArg, false);
        }
        break;
      }
      case '^': case ',': {
        bool twice = at(pos_ + 1) == c;
        if (c == '^') p.op = twice ? ParamOp::UpperAll : ParamOp::UpperFirst;
        else p.op = twice ? ParamOp::LowerAll : ParamOp::LowerFirst;
        pos_ += twice ? 2 : 1;
        // The case operators are accepted without a pattern only, so ${x^^} parses and ${x^^a} is
        // a bad substitution.
        if (at(pos_) != '}') bad();
        break;
      }
      default:
        if (eof(pos_)) fail_at(static_cast<std::uint32_t>(start), "unexpected EOF while looking for matching `}'");
        bad();
    }
    if (at(pos_) != '}' || eof(pos_))
      fail_at(static_cast<std::uint32_t>(start), "unexpected EOF while looking for matching `}'");
    ++pos_;
    w.parts.push_back(std::move(p));
  }

  // $'...': the text up to the unescaped closing quote, escapes decoded.
  void read_ansi_c(Word& w) {
    std::size_t start = pos_;
    // Starts behind the $ and the quote. A backslash skips the character after it as well, so \'
    // does not close the string.
    std::size_t i = pos_ + 2;
    while (!eof(i) && src_[i] != '\'') i += src_[i] == '\\' ? 2 : 1;
    // A backslash as the last character carries i one past end_, which eof() still reports as the
    // end.
    if (eof(i)) fail_at(static_cast<std::uint32_t>(start), "unexpected EOF while looking for matching `''");
    WordPart p;
    p.kind = WordPart::Kind::Literal;
    p.quoted = true;
    p.text = decode_escapes(src_.substr(pos_ + 2, i - pos_ - 2), EscapeStyle::AnsiC);
    w.parts.push_back(std::move(p));
    pos_ = i + 1;
  }

  // `...`: the text up to the closing backquote, with \$ \` \\ unescaped,
  // parsed as a script of its own.
  void read_backquote(Word& w, bool quoted) {
    std::size_t start = pos_;
    DepthGuard guard(*this);
    ++pos_;
    std::string inner;
    while (true) {
      if (eof(pos_)) fail_at(static_cast<std::uint32_t>(start), "unexpected EOF while looking for matching ``'");
      char c = src_[pos_];
      if (c == '`') {
        ++pos_;
        break;
      }
      if (c == '\\' && !eof(pos_ + 1)) {
        char n = src_[pos_ + 1];
        // Inside double quotes \" loses its backslash too. Any other backslash is kept and is
        // interpreted by the inner parse.
        if (n == '$' || n == '`' || n == '\\' || (quoted && n == '"')) {
          inner += n;
          pos_ += 2;
          continue;
        }
      }
      inner += c;
      ++pos_;
    }
    // Errors inside point at the opening backquote.
    Position where = position_of(static_cast<std::uint32_t>(start));
    // inner is a local string, so the tree must own its text and hold no view of the source.
    // Passing depth_ makes nesting across backquotes count towards the same limit, and passing
    // arena_ puts the inner commands in the same tree memory.
    Parser sub(inner, limits_, depth_, static_cast<std::uint32_t>(start), arena_);
    sub.error_line_ = where.line;
    sub.error_col_ = where.col;
    sub.line_base_ = sub.line_ = where.line;
    WordPart p;
    p.kind = WordPart::Kind::CommandSub;
    p.quoted = quoted;
    p.body = make_ast<List>(sub.parse_program());
    w.parts.push_back(std::move(p));
  }

  struct Position {
    std::uint32_t line, col;
  };
  // The 1-based line of `offset`. Commands are parsed in increasing order
  // of offset, so counting on from the previous answer keeps the whole
  // parse linear.
  std::uint32_t line_at(std::uint32_t offset) {
    // An offset behind the last one cannot be reached by counting on, so the count starts over
    // from the first line of this text.
    if (offset < line_from_) {
      line_from_ = 0;
      line_ = line_base_;
    }
    std::size_t to = std::min<std::size_t>(offset, src_.size());
    line_ += static_cast<std::uint32_t>(std::count(src_.begin() + line_from_, src_.begin() + static_cast<std::ptrdiff_t>(to), '\n'));
    line_from_ = static_cast<std::uint32_t>(to);
    return line_;
  }

  // Used to place the opening backquote. Inside backquoted text it gives the fixed position again,
  // so nested backquotes report the outermost one.
  Position position_of(std::uint32_t offset) const {
    if (error_at_) return {error_line_, error_col_};
    Position p{1, 1};
    for (std::uint32_t i = 0; i < offset && i < src_.size(); ++i) {
      if (src_[i] == '\n') {
        ++p.line;
        p.col = 1;
      } else {
        ++p.col;
      }
    }
    return p;
  }

  // ---- here-documents ----

  struct PendingHeredoc {
    // Points at the Word owned by the redirection's heredoc. That Word is allocated on its own, so
    // the pointer holds while the Redirect is moved into its list and the command into the tree.
    Word* body;
    std::string delimiter;
    bool strip_tabs;
    bool quoted;
  };

  void read_pending_heredocs() {
    // The list is emptied before any body is read. A body can contain a command substitution with
    // newlines of its own, and lexing those calls this method again; it must not find the same
    // entries.
    auto pending = std::move(pending_);
    pending_.clear();
    for (auto& h : pending) {
      // Several here-documents on one line have their bodies one after another, in the order of
      // the operators. Each round starts where the last one left pos_.
      std::size_t body_start = pos_;
      // These values stand if no delimiter line is found: the body then runs to the end of the
      // input, without an error.
      std::size_t body_end = end_;
      std::size_t resume = end_;
      std::size_t p = pos_;
      while (p < end_) {
        std::size_t e = src_.find('\n', p);
        if (e == std::string_view::npos || e > end_) e = end_;
        std::string_view line = src_.substr(p, e - p);
        if (h.strip_tabs) {
          while (!line.empty() && line.front() == '\t') line.remove_prefix(1);
        }
        // The whole line must equal the delimiter, after tab stripping for <<-. A trailing blank
        // is enough to make it part of the body.
        if (line == h.delimiter) {
          body_end = p;
          // Parsing goes on behind the delimiter's newline, or at the end if the input stops right
          // after the delimiter.
          resume = e < end_ ? e + 1 : e;
          break;
        }
        p = e + 1;
      }
      h.body->offset = static_cast<std::uint32_t>(body_start);
      // If any part of the delimiter was quoted, the body is one literal in which $ and
      // backslashes mean nothing; only the tab stripping still applies.
      if (h.quoted) {
        std::string text;
        std::size_t q = body_start;
        while (q < body_end) {
          std::size_t e = src_.find('\n', q);
          // Lets a last line without a newline end exactly at body_end. With q at 7 and body_end
          // at 10, e becomes 9 and the line has 9 + 1 - 7 = 3 bytes.
          if (e == std::string_view::npos || e >= body_end) e = body_end - 1;
          std::string_view line = src_.substr(q, e + 1 - q);
          if (h.strip_tabs)
            while (!line.empty() && line.front() == '\t') line.remove_prefix(1);
          text += line;
          q = e + 1;
        }
        WordPart part;
        part.kind = WordPart::Kind::Literal;
        part.quoted = true;
        part.text = std::move(text);
        h.body->parts.push_back(std::move(part));
      } else {
        std::size_t saved_end = end_;
        // HereDoc mode has no stop character, so pulling in end_ is what ends the run. It also
        // keeps an unclosed ${ in the body from searching on past the delimiter.
        end_ = body_end;
        pos_ = body_start;
        read_parts(*h.body, Mode::HereDoc, false, h.strip_tabs);
        end_ = saved_end;
      }
      pos_ = resume;
    }
  }

  // ---- grammar ----

  static bool is_redirect_op(Tok k) {
    switch (k) {
      case Tok::IoNumber: case Tok::Less: case Tok::Great: case Tok::DGreat: case Tok::DLess: case Tok::DLessDash:
      case Tok::TLess: case Tok::LessAnd: case Tok::GreatAnd: case Tok::LessGreat: case Tok::Clobber:
      case Tok::AndGreat: case Tok::AndDGreat:
        return true;
      default:
        return false;
    }
  }

  // Tokens that close some enclosing construct. The list leaves them unread, and the caller checks
  // that it got the one it needs; this is how a fi inside a while loop is noticed.
  bool is_list_end(const Token& t) const {
    switch (t.kind) {
      case Tok::Eof: case Tok::RParen: case Tok::DSemi: case Tok::SemiAnd: case Tok::DSemiAnd:
        return true;
      case Tok::Word:
        switch (t.kw) {
          case Kw::Then: case Kw::Elif: case Kw::Else: case Kw::Fi: case Kw::Do: case Kw::Done: case Kw::Esac:
          case Kw::RBrace:
            return true;
          default:
            return false;
        }
      default:
        return false;
    }
  }

  // Commands separated by ; or newlines, possibly none. A separator has to follow a command: a
  // leading ; is no list end, so it reaches parse_command and is rejected there. Any other token
  // after a command ends the list and is left for the caller to judge.
  List parse_compound_list() {
    List list;
    skip_newlines();
    while (!is_list_end(peek())) {
      list.items.push_back(parse_and_or());
      const Token& sep = peek();
      if (sep.kind == Tok::Semi || sep.kind == Tok::Newline) {
        next();
        skip_newlines();
        continue;
      }
      if (sep.kind == Tok::Amp) fail_at(sep.offset, "background jobs ('&') are not supported");
      break;
    }
    return list;
  }

  // A body that must hold at least one command: report the token that ended it.
  List parse_nonempty_list() {
    List list = parse_compound_list();
    // The token is still the one that stopped the list, so for if then the message names then.
    if (list.items.empty()) unexpected(peek());
    return list;
  }

  // The pipelines form a flat list, and after_and says how each is joined to the one before it.
  // For a && b || c it is true on b and false on c, and on a it has no meaning.
  AndOr parse_and_or() {
    AndOr ao;
    ao.pipelines.push_back(parse_pipeline());
    while (true) {
      Tok k = peek().kind;
      if (k != Tok::AndAnd && k != Tok::OrOr) break;
      next();
      skip_newlines();
      ao.pipelines.push_back(parse_pipeline());
      ao.pipelines.back().after_and = k == Tok::AndAnd;
    }
    return ao;
  }

  Pipeline parse_pipeline() {
    Pipeline p;
    p.offset = peek().offset;
    // Each ! flips the flag, so two of them cancel out.
    while (is_reserved(peek(), Kw::Bang)) {
      next();
      p.negated = !p.negated;
    }
    p.commands.push_back(parse_command());
    while (true) {
      Tok k = peek().kind;
      if (k != Tok::Pipe && k != Tok::PipeAnd) break;
      next();
      // a |& b is stored as a 2>&1 | b. The redirection is added to the command on the left,
      // behind those written in the source, so later stages need to know only the plain pipe.
      if (k == Tok::PipeAnd) {
        Redirect r;
        r.fd = 2;
        r.op = RedirOp::DupOut;
        append_literal(r.target, "1", true);
        p.commands.back().redirects.push_back(std::move(r));
      }
      // A pipe may end its line, with the next command on a later one.
      skip_newlines();
      p.commands.push_back(parse_command());
    }
    return p;
  }

  // Chooses the construct by the first token. t refers to peeked_ and is gone after the first
  // next(), which is why offset and line are stored in cmd beforehand. Compound commands then
  // collect the redirections written behind them. A function definition returns early, because its
  // body is itself parsed by this method and has taken those redirections already.
  Command parse_command() {
    const Token& t = peek();
    Command cmd;
    cmd.offset = t.offset;
    cmd.line = line_at(t.offset);
    if (t.kind == Tok::LParen) {
      // The second parenthesis has to touch the first: ((x)) is arithmetic, while ( (x) ) is a
      // subshell in a subshell.
      if (at(t.offset + 1) == '(' && !eof(t.offset + 1)) {
        next();
        // Only the first ( has been lexed, so pos_ stands on the second. Stepping over it with
        // nothing peeked lets read_parts start at the first character of the expression.
        ++pos_;
        DepthGuard guard(*this);
        ArithCommand a;
        a.expression.offset = static_cast<std::uint32_t>(pos_);
        read_parts(a.expression, Mode::Arith);
        if (!starts(pos_, "))")) fail_at(cmd.offset, "unexpected EOF while looking for `))'");
        pos_ += 2;
        cmd.node = std::move(a);
      } else {
        next();
        DepthGuard guard(*this);
        SubshellCommand s;
        s.body = parse_nonempty_list();
        if (peek().kind != Tok::RParen) unexpected(peek());
        next();
        cmd.node = std::move(s);
      }
      parse_trailing_redirects(cmd);
      return cmd;
    }
    if (t.kind == Tok::Word) {
      if (is_reserved(t, Kw::LBrace)) {
        next();
        DepthGuard guard(*this);
        GroupCommand g;
        g.body = parse_nonempty_list();
        expect_reserved(Kw::RBrace);
        cmd.node = std::move(g);
      } else if (is_reserved(t, Kw::If)) {
        cmd.node = parse_if();
      } else if (is_reserved(t, Kw::While) || is_reserved(t, Kw::Until)) {
        cmd.node = parse_loop();
      } else if (is_reserved(t, Kw::For)) {
        parse_for(cmd);
      } else if (is_reserved(t, Kw::Case)) {
        cmd.node = parse_case();
      } else if (is_reserved(t, Kw::Function)) {
        next();
        const Token& name = peek();
        if (name.kind != Tok::Word || !name.word.is_literal()) unexpected(name);
        // Taken by value, as name would dangle once the next token is peeked. The parentheses
        // after the name are optional in this form.
        Token n = next();
        if (peek().kind == Tok::LParen) {
          next();
          if (peek().kind != Tok::RParen) unexpected(peek());
          next();
        }
        cmd.node = parse_function_body(n.word.literal_text(), n.offset);
        return cmd;
      } else if (is_reserved(t, Kw::DLBracket)) {
        next();
        DepthGuard guard(*this);
        CondCommand c;
        c.expr = parse_cond_or();
        const Token& close = peek();
        if (!is_reserved(close, Kw::DRBracket)) unexpected(close);
        next();
        cmd.node = std::move(c);
      } else {
        // A keyword that cannot start a command, such as then or done, is an error here. ! and ]]
        // pass as ordinary words; a ! gets this far only behind a pipe, since parse_pipeline
        // removes the leading ones.
        if (t.kw != Kw::None && t.kw != Kw::Bang && t.kw != Kw::DRBracket) unexpected(t);
        return parse_simple(std::move(cmd));
      }
      parse_trailing_redirects(cmd);
      return cmd;
    }
    if (is_redirect_op(t.kind)) return parse_simple(std::move(cmd));
    unexpected(t);
  }

  void parse_trailing_redirects(Command& cmd) {
    while (is_redirect_op(peek().kind)) parse_redirect(cmd.redirects);
  }

  FunctionDef parse_function_body(std::string name, std::uint32_t offset) {
    // The rule is looser than is_valid_name: a name like my-func is accepted, and only empty names
    // and those with quotes, $, slashes or = are refused.
    if (name.empty() || name.find_first_of("$`'\"\\/=") != std::string::npos)
      fail_at(offset, fmt::format("`{}': not a valid identifier", name));
    skip_newlines();
    const Token& t = peek();
    bool compound = t.kind == Tok::LParen || is_reserved(t, Kw::LBrace) || is_reserved(t, Kw::If) ||
                    is_reserved(t, Kw::While) || is_reserved(t, Kw::Until) || is_reserved(t, Kw::For) ||
                    is_reserved(t, Kw::Case) || is_reserved(t, Kw::DLBracket);
    // The body must be a compound command, so f() echo hi is rejected at echo.
    if (!compound) unexpected(t);
    DepthGuard guard(*this);
    FunctionDef f;
    f.name = std::move(name);
    // The body lives in this script's arena: keep the arena with it.
    struct Owned {
      // The order of the members matters: they are destroyed in reverse, so the body goes first
      // and the arena that holds its memory is still there.
      std::shared_ptr<std::pmr::memory_resource> arena;
      Command body;
    };
    auto owned = std::make_shared<Owned>(Owned{arena_, parse_command()});
    // This pointer leads to the body but shares ownership of the whole Owned object. A function
    // can thus be kept after its Script is gone, since the arena stays alive with it.
    f.body = std::shared_ptr<const Command>(owned, &owned->body);
    return f;
  }

  IfCommand parse_if() {
    next();
    DepthGuard guard(*this);
    IfCommand c;
    // One turn for if and one for each elif; both need a condition, then and a body. Leaving the
    // loop goes through fi, with or without an else.
    while (true) {
      IfClause clause;
      clause.condition = parse_nonempty_list();
      expect_reserved(Kw::Then);
      clause.body = parse_nonempty_list();
      c.clauses.push_back(std::move(clause));
      const Token& t = peek();
      if (is_reserved(t, Kw::Elif)) {
        next();
        continue;
      }
      if (is_reserved(t, Kw::Else)) {
        next();
        c.else_body = make_ast<List>(parse_nonempty_list());
      }
      expect_reserved(Kw::Fi);
      return c;
    }
  }

  LoopCommand parse_loop() {
    // Kept because while and until share this method and differ only in the flag set from this
    // token.
    Token kw = next();
    DepthGuard guard(*this);
    LoopCommand l;
    l.until = is_reserved(kw, Kw::Until);
    l.condition = parse_nonempty_list();
    expect_reserved(Kw::Do);
    l.body = parse_nonempty_list();
    expect_reserved(Kw::Done);
    return l;
  }

  void parse_for(Command& cmd) {
    std::uint32_t offset = next().offset;
    DepthGuard guard(*this);
    // The (( form has to be found in the raw characters. Peeking would lex the first ( as a token
    // and move pos_ behind it.
    if (!peeked_) skip_blanks_and_comments();
    if (!peeked_ && starts(pos_, "((")) {
      pos_ += 2;
      ArithForCommand a;
      Word* parts[3] = {&a.init, &a.condition, &a.step};
      for (int i = 0; i < 3; ++i) {
        // In for ((i=0;i<3;i++)) the three turns read i=0, i<3 and i++. The first two must stop at
        // ; and the last at ). A part may be empty, as in for ((;;)).
        parts[i]->offset = static_cast<std::uint32_t>(pos_);
        read_parts(*parts[i], Mode::ArithFor);
        char expect = i < 2 ? ';' : ')';
        if (at(pos_) != expect || eof(pos_)) fail_at(offset, "syntax error: bad for loop");
        ++pos_;
      }
      if (at(pos_) != ')') fail_at(offset, "syntax error: bad for loop");
      ++pos_;
      if (peek().kind == Tok::Semi) next();
      skip_newlines();
      a.body = parse_do_group();
      cmd.node = make_ast<ArithForCommand>(std::move(a));
      return;
    }
    const Token& name = peek();
    if (name.kind != Tok::Word || !name.word.is_literal() || !is_valid_name(name.word.literal_text()))
      fail_at(name.offset, fmt::format("`{}': not a valid identifier", token_text(name)));
    ForCommand f;
    f.name = next().word.literal_text();
    skip_newlines();
    if (is_reserved(peek(), Kw::In)) {
      next();
      // Tells for x in with no words, which has an empty list, from for x, which has no list at
      // all.
      f.has_in = true;
      while (peek().kind == Tok::Word) f.words.push_back(next().word);
      Tok k = peek().kind;
      // Only ; or a newline ends the list. A do in front of it is simply one more word, because
      // the loop above takes Word tokens whatever their keyword mark.
      if (k != Tok::Semi && k != Tok::Newline) unexpected(peek());
      next();
    } else if (peek().kind == Tok::Semi) {
      next();
    }
    skip_newlines();
    f.body = parse_do_group();
    cmd.node = make_ast<ForCommand>(std::move(f));
  }

  // The body of both for forms: do ... done, or a list in braces. The caller has already skipped
  // the separator and newlines.
  List parse_do_group() {
    if (is_reserved(peek(), Kw::LBrace)) {
      next();
      List body = parse_nonempty_list();
      expect_reserved(Kw::RBrace);
      return body;
    }
    expect_reserved(Kw::Do);
    List body = parse_nonempty_list();
    expect_reserved(Kw::Done);
    return body;
  }

  CaseCommand parse_case() {
    next();
    DepthGuard guard(*this);
    CaseCommand c;
    const Token& subject = peek();
    if (subject.kind != Tok::Word) unexpected(subject);
    c.subject = next().word;
    skip_newlines();
    expect_reserved(Kw::In);
    skip_newlines();
    while (!is_reserved(peek(), Kw::Esac)) {
      CaseItem item;
      // The opening parenthesis of a pattern is optional. It is needed for a pattern spelled esac,
      // which without it would end the case here.
      if (peek().kind == Tok::LParen) next();
      while (true) {
        const Token& pat = peek();
        if (pat.kind != Tok::Word) unexpected(pat);
        item.patterns.push_back(next().word);
        if (peek().kind != Tok::Pipe) break;
        next();
      }
      if (peek().kind != Tok::RParen) unexpected(peek());
      next();
      // An item may have no commands, so the list that can be empty is used.
      item.body = parse_compound_list();
      const Token& end = peek();
      bool last = false;
      switch (end.kind) {
        case Tok::DSemi: item.end = CaseItem::End::Break; break;
        case Tok::SemiAnd: item.end = CaseItem::End::FallThrough; break;
        case Tok::DSemiAnd: item.end = CaseItem::End::Continue; break;
        default:
          // The last item may leave out its ;; when esac follows directly. item.end then keeps its
          // default, and the esac is left for the check after the loop.
          if (!is_reserved(end, Kw::Esac)) unexpected(end);
          last = true;
      }
      c.items.push_back(std::move(item));
      if (last) break;
      next();
      skip_newlines();
    }
    expect_reserved(Kw::Esac);
    return c;
  }

  // ---- [[ ... ]] ----

  AstPtr<CondExpr> parse_cond_or() { return parse_cond_binary(Tok::OrOr); }
  AstPtr<CondExpr> parse_cond_and() { return parse_cond_binary(Tok::AndAnd); }

  // Left-associative chains: || of && terms, && of negations.
  AstPtr<CondExpr> parse_cond_binary(Tok op) {
    // The operand of || is a whole && chain, so a || b && c becomes Or(a, And(b, c)). Each further
    // operator wraps what was read so far as its left side: a || b || c becomes Or(Or(a, b), c).
    // Newlines are allowed on both sides of the operator.
    auto operand = [&] { return op == Tok::OrOr ? parse_cond_and() : parse_cond_not(); };
    auto left = operand();
    while (true) {
      skip_newlines();
      if (peek().kind != op) return left;
      next();
      skip_newlines();
      auto node = make_ast<CondExpr>();
      node->kind = op == Tok::OrOr ? CondExpr::Kind::Or : CondExpr::Kind::And;
      node->left = std::move(left);
      node->right = operand();
      left = std::move(node);
    }
  }

  AstPtr<CondExpr> parse_cond_not() {
    skip_newlines();
    if (is_reserved(peek(), Kw::Bang)) {
      Token bang = next();
      DepthGuard guard(*this);
      auto node = make_ast<CondExpr>();
      node->kind = CondExpr::Kind::Not;
      // Calls itself, so ! ! x gives two Not nodes. ! binds tighter than && because it takes a
      // single negation or primary and not a chain.
      node->left = parse_cond_not();
      return node;
    }
    return parse_cond_primary();
  }

  static bool is_cond_unary(std::string_view op) {
    static constexpr std::string_view ops[] = {"-e", "-f", "-d", "-s", "-r", "-w", "-x", "-L", "-h",
                                               "-z", "-n", "-a", "-b", "-c", "-p", "-S", "-v", "-O", "-G"};
    for (auto o : ops)
      if (o == op) return true;
    return false;
  }

  static bool is_cond_binary(std::string_view op) {
    static constexpr std::string_view ops[] = {"=", "==", "!=", "=~", "<", ">", "-eq", "-ne", "-lt",
                                               "-le", "-gt", "-ge", "-nt", "-ot", "-ef"};
    for (auto o : ops)
      if (o == op) return true;
    return false;
  }

  AstPtr<CondExpr> parse_cond_primary() {
    const Token& t = peek();
    if (t.kind == Tok::LParen) {
      Token open = next();
      DepthGuard guard(*this);
      // Parentheses get no node of their own; the shape of the tree carries the grouping.
      auto inner = parse_cond_or();
      skip_newlines();
      if (peek().kind != Tok::RParen) unexpected(peek());
      next();
      return inner;
    }
    if (t.kind != Tok::Word || is_reserved(t, Kw::DRBracket)) unexpected(t);
    auto node = make_ast<CondExpr>();
    Token first = next();
    std::string first_text = first.word.is_literal() ? first.word.literal_text() : std::string();
    // A quoted operator is plain text, so "-f" in first place is a value and not a file test.
    bool first_unquoted = first.word.parts.size() == 1 && !first.word.parts[0].quoted;
    // An operator needs an operand. In [[ -f ]] the next token is ]], so the test falls through
    // and -f is taken as a single string.
    if (first_unquoted && is_cond_unary(first_text) && peek().kind == Tok::Word && !is_reserved(peek(), Kw::DRBracket)) {
      node->kind = CondExpr::Kind::Unary;
      node->op = first_text;
      node->words.push_back(next().word);
      return node;
    }
    const Token& op = peek();
    std::string op_text;
    // < and > are metacharacters, so they arrive as redirection tokens and not as words; the other
    // operators are words and must be unquoted.
    if (op.kind == Tok::Less) op_text = "<";
    else if (op.kind == Tok::Great) op_text = ">";
    else if (op.kind == Tok::Word && op.word.is_literal() && op.word.parts.size() == 1 && !op.word.parts[0].quoted &&
             is_cond_binary(op.word.literal_text()))
      op_text = op.word.literal_text();
    // No operator follows, so the word stands alone. Whatever token is there is left to the
    // callers, which accept &&, ||, ) or ]].
    if (op_text.empty()) {
      node->kind = CondExpr::Kind::Single;
      node->words.push_back(std::move(first.word));
      return node;
    }
    next();
    node->kind = CondExpr::Kind::Binary;
    node->op = op_text;
    node->words.push_back(std::move(first.word));
    if (op_text == "=~") {
      // The regex is read from the raw characters, because the lexer would cut it at ( and |. That
      // works only with nothing peeked. In [[ $x =~ ^(a|b c)$ ]] the run covers ^(a|b c)$ and ends
      // at the blank behind it.
      if (peeked_) unexpected(*peeked_);
      skip_blanks_and_comments();
      Word rhs;
      rhs.offset = static_cast<std::uint32_t>(pos_);
      read_parts(rhs, Mode::CondRegex);
      if (rhs.parts.empty()) unexpected(peek());
      node->words.push_back(std::move(rhs));
      return node;
    }
    const Token& rhs = peek();
    if (rhs.kind != Tok::Word || is_reserved(rhs, Kw::DRBracket)) unexpected(rhs);
    node->words.push_back(next().word);
    return node;
  }

  // ---- simple commands and redirections ----

  // Whether a word starts with NAME= or NAME+= in unquoted text.
  static bool is_assignment(const Word& w) {
    // The = must be in the first part and unquoted, with a valid name before it. "a"=1 and a$b=1
    // are therefore ordinary words.
    if (w.parts.empty()) return false;
    const auto& first = w.parts[0];
    if (first.kind != WordPart::Kind::Literal || first.quoted) return false;
    auto eq = first.text.find('=');
    if (eq == std::string::npos || eq == 0) return false;
    // For a+=1 the = is at 2 with a + before it, so the name is the first character. For +=x the
    // name comes out empty and is refused.
    std::size_t name_end = first.text[eq - 1] == '+' ? eq - 1 : eq;
    return is_valid_name(std::string_view(first.text.data(), name_end));
  }

  // Splits an assignment word into its name and value (parts moved over);
  // a leading ~ of the value is a tilde expansion.
  static Assignment make_assignment(Word w) {
    // Expects a word for which is_assignment was true; only then is there an = in the first part
    // with at least one character before it.
    auto& first = w.parts[0];
    auto eq = first.text.find('=');
    Assignment a;
    a.append = first.text[eq - 1] == '+';
    a.name = first.text.substr(0, a.append ? eq - 1 : eq);
    a.value.offset = w.offset;
    // A view into the first part, so that part must stay untouched until append_literal has copied
    // the rest.
    std::string_view rest = std::string_view(first.text).substr(eq + 1);
    // read_tilde looks only at the start of a word, which here is the name. d=~/x gives a tilde
    // part followed by /x. A user name is not recognised in this place, so d=~bob stays text.
    if (!rest.empty() && rest[0] == '~' && (rest.size() == 1 || rest[1] == '/' || rest[1] == ':')) {
      WordPart tilde;
      tilde.kind = WordPart::Kind::Tilde;
      tilde.quoted = true;
      a.value.parts.push_back(std::move(tilde));
      rest.remove_prefix(1);
    }
    append_literal(a.value, rest, false);
    for (std::size_t i = 1; i < w.parts.size(); ++i) {
      auto& part = w.parts[i];
      // Literals go through append_literal so that they merge as they do in the lexer; expansions
      // are moved over as they are.
      if (part.kind == WordPart::Kind::Literal) append_literal(a.value, part.text, part.quoted);
      else a.value.parts.push_back(std::move(part));
    }
    // Brace expansion does not apply to assignment values.
    a.value.has_brace = false;
    return a;
  }

  // Redirections may stand anywhere among the words. Assignments count only before the first word:
  // in a=1 cmd b=2 the last one is an argument. cmd arrives with its offset and line filled in.
  Command parse_simple(Command cmd) {
    SimpleCommand sc;
    while (true) {
      const Token& t = peek();
      if (is_redirect_op(t.kind)) {
        parse_redirect(cmd.redirects);
        continue;
      }
      if (t.kind != Tok::Word) break;
      if (sc.words.empty() && is_assignment(t.word)) {
        Token tok = next();
        // A word ends at (, so an array value shows up as a word whose last character is =,
        // followed by a ( token.
        bool bare = tok.end > 0 && src_[tok.end - 1] == '=';
        sc.assignments.push_back(make_assignment(std::move(tok.word)));
        if (bare && peek().kind == Tok::LParen) fail_at(tok.offset, "arrays are not supported");
        continue;
      }
      Token tok = next();
      // name() defines a function only if nothing came before the name. The token was taken by
      // value because this look at the next one replaces the lookahead.
      if (sc.words.empty() && sc.assignments.empty() && cmd.redirects.empty() && peek().kind == Tok::LParen) {
        next();
        if (peek().kind != Tok::RParen) unexpected(peek());
        next();
        if (!tok.word.is_literal()) fail_at(tok.offset, "syntax error: invalid function name");
        cmd.node = parse_function_body(tok.word.literal_text(), tok.offset);
        return cmd;
      }
      sc.words.push_back(std::move(tok.word));
    }
    if (sc.words.empty() && sc.assignments.empty() && cmd.redirects.empty()) unexpected(peek());
    cmd.node = std::move(sc);
    return cmd;
  }

  void parse_redirect(AstVector<Redirect>& out) {
    Redirect r;
    // -1 stands for no number given, since 0 is a real descriptor.
    int fd = -1;
    if (peek().kind == Tok::IoNumber) fd = next().number;
    Token op = next();
    switch (op.kind) {
      case Tok::Less: r.op = RedirOp::In; break;
      case Tok::Great: r.op = RedirOp::Out; break;
      case Tok::Clobber:
        r.op = RedirOp::Out;
        r.clobber = true;
        break;
      case Tok::DGreat: r.op = RedirOp::Append; break;
      case Tok::LessAnd: r.op = RedirOp::DupIn; break;
      case Tok::GreatAnd: r.op = RedirOp::DupOut; break;
      case Tok::LessGreat: r.op = RedirOp::ReadWrite; break;
      case Tok::DLess: case Tok::DLessDash: r.op = RedirOp::HereDoc; break;
      case Tok::TLess: r.op = RedirOp::HereString; break;
      case Tok::AndGreat: r.op = RedirOp::OutErr; break;
      case Tok::AndDGreat: r.op = RedirOp::AppendOutErr; break;
      default: unexpected(op);
    }
    bool input = r.op == RedirOp::In || r.op == RedirOp::DupIn || r.op == RedirOp::ReadWrite ||
                 r.op == RedirOp::HereDoc || r.op == RedirOp::HereString;
    // Without a number, input operators act on descriptor 0 and the others on 1.
    r.fd = fd >= 0 ? fd : (input ? 0 : 1);
    const Token& target = peek();
    if (target.kind != Tok::Word) unexpected(target);
    Token word = next();
    if (r.op == RedirOp::HereDoc) {
      // The delimiter is taken from the source text, not from the parsed word, because a quote
      // anywhere in it changes how the body is read. 'EOF' and E\OF both give EOF with the quoted
      // flag set, and nothing in a delimiter is expanded.
      std::string raw(src_.substr(word.offset, word.end - word.offset));
      PendingHeredoc h;
      h.quoted = raw.find_first_of("'\"\\") != std::string::npos;
      for (char c : raw)
        if (c != '\'' && c != '"' && c != '\\') h.delimiter += c;
      h.strip_tabs = op.kind == Tok::DLessDash;
      r.heredoc = make_ast<Word>();
      // The body is not read yet: read_pending_heredocs fills this Word when the lexer reaches the
      // end of the line. If the input ends before a newline, it stays empty.
      h.body = r.heredoc.get();
      pending_.push_back(std::move(h));
    }
    r.target = std::move(word.word);
    out.push_back(std::move(r));
  }

  std::string_view src_;
  std::size_t pos_ = 0;
  // The end of the text being read, which is the whole source except while a here-document body is
  // parsed.
  std::size_t end_;
  std::uint32_t max_depth_;
  std::uint32_t depth_;
  const Limits& limits_;
  std::optional<std::uint32_t> error_at_;
  std::uint32_t error_line_ = 0;
  std::uint32_t error_col_ = 0;
  std::optional<Token> peeked_;
  std::vector<PendingHeredoc> pending_;
  std::shared_ptr<std::pmr::memory_resource> arena_;
  std::uint32_t line_from_ = 0;  // line_at(): the offset counted up to, and its line
  std::uint32_t line_ = 1;
  std::uint32_t line_base_ = 1;  // the line the text starts on (backquoted text)
};

}  // namespace

Result<Script, ShellError> parse_script(std::string_view source, const Limits& limits) {
  // The source counts against the memory limit, and the tree gets the rest. The min keeps the
  // subtraction from wrapping when the source alone is over the limit; the other overload then
  // rejects it.
  return parse_script(source, limits, limits.max_memory - std::min<std::uint64_t>(limits.max_memory, source.size()));
}

Result<Script, ShellError> parse_script(std::string_view source, const Limits& limits, std::uint64_t tree_budget) {
  if (source.size() > limits.max_memory) {
    return make_unexpected(ShellError::limit(
        fmt::format("input too large ({} bytes, max {} bytes)", source.size(), limits.max_memory)));
  }
  // Offsets are stored in 32 bits. Stopping at half that range leaves room for small additions to
  // an offset without wrapping.
  if (source.size() > UINT32_MAX / 2) {
    return make_unexpected(ShellError::limit(
        fmt::format("input too large ({} bytes, max {} bytes)", source.size(), UINT32_MAX / 2)));
  }
  // Declared outside the try block so that it outlives the half-built tree. When a Failure unwinds
  // the parser, the nodes being destroyed still give their memory back to this arena.
  auto arena = std::make_shared<TreeArena>(tree_budget, limits.max_memory);
  ArenaScope scope(arena.get());
  try {
    Parser parser(source, limits, 0, std::nullopt, arena);
    Script script;
    script.arena = arena;
    script.body = parser.parse_program();
    // From here on a Failure would have nobody to catch it, so later allocations by the finished
    // tree must not run into the budget.
    arena->lift_budget();
    // The size of the blocks held, including the unused end of the last one.
    script.tree_bytes = arena->allocated();
    return script;
  } catch (Failure& f) {
    return make_unexpected(std::move(f.error));
  } catch (const std::bad_alloc&) {
    // The heap itself ran out before the budget did, either in the arena or in an ordinary string
    // or vector.
    return make_unexpected(ShellError::limit("memory limit exceeded: no memory left for the syntax tree"));
  }
}

}  // namespace nolu::shell
