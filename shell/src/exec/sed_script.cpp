// The sed script compiler (see sed.hpp). It reads the script as GNU sed 4.9
// does: -e pieces joined by newlines, addresses, `!`, one-line blocks,
// labels ended by `;`, a/i/c in both the one-line and the classic form,
// s flags, and GNU's escapes. Regular expressions go to RE2 through
// posix_to_re2 after the escapes only sed knows are turned into characters.
#include <fmt/format.h>

#include <algorithm>
#include <optional>

#include "nolu/shell/path.hpp"
#include "sed.hpp"
#include "unicode.hpp"

namespace nolu::shell::exec::sed {

namespace {

bool is_word_char(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

int digit_value(char c, int base) {
  int v = 99;
  if (c >= '0' && c <= '9') v = c - '0';
  else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
  else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
  return v < base ? v : -1;
}

// GNU's escapes for one character, `s[i]` being the character after the
// backslash: \a \f \n \r \t \v, \cX (control-X), \dNNN, \oNNN, \xHH. On a
// match `i` moves past the escape. `\n` only where `newline` says so (the
// translator to RE2 knows it elsewhere).
std::optional<char> char_escape(std::string_view s, std::size_t& i, bool newline) {
  if (i >= s.size()) return std::nullopt;
  switch (s[i]) {
    case 'a': ++i; return '\a';
    case 'f': ++i; return '\f';
    case 'r': ++i; return '\r';
    case 't': ++i; return '\t';
    case 'v': ++i; return '\v';
    case 'n':
      if (!newline) return std::nullopt;
      ++i;
      return '\n';
    case 'c': {
      if (i + 1 >= s.size()) return std::nullopt;
      char x = s[i + 1];
      if (x >= 'a' && x <= 'z') x = static_cast<char>(x - 'a' + 'A');
      i += 2;
      return static_cast<char>(x ^ 0x40);
    }
    case 'd': case 'o': case 'x': {
      const int base = s[i] == 'd' ? 10 : s[i] == 'o' ? 8 : 16;
      const std::size_t most = base == 16 ? 2 : 3;
      std::size_t j = i + 1;
      int value = 0;
      while (j < s.size() && j - i - 1 < most && digit_value(s[j], base) >= 0)
        value = value * base + digit_value(s[j++], base);
      if (j == i + 1) return std::nullopt;
      i = j;
      return static_cast<char>(value & 0xFF);
    }
    default: return std::nullopt;
  }
}

// The end of the bracket expression starting at p[i] == '[' (past its ']'),
// or npos when it is not closed.
std::size_t bracket_end(std::string_view p, std::size_t i) {
  std::size_t j = i + 1;
  if (j < p.size() && p[j] == '^') ++j;
  if (j < p.size() && p[j] == ']') ++j;
  while (j < p.size() && p[j] != ']') {
    if (p[j] == '[' && j + 1 < p.size() && (p[j + 1] == ':' || p[j + 1] == '.' || p[j + 1] == '=')) {
      auto close = p.find(std::string{p[j + 1], ']'}, j + 2);
      if (close == std::string_view::npos) return std::string_view::npos;
      j = close + 2;
      continue;
    }
    ++j;
  }
  return j < p.size() ? j + 1 : std::string_view::npos;
}

// Copies the interval starting at p[i] ("{m,n}", "\\{m,n\\}" in basic
// syntax) with `{,n}` as `{0,n}`, which RE2 would take literally. False
// when p[i] opens no interval.
bool copy_interval(std::string_view p, std::size_t& i, bool basic, std::string& out) {
  const std::size_t open = basic ? 2 : 1;
  const std::string_view close = basic ? "\\}" : "}";
  const std::size_t end = p.find(close, i + open);
  if (end == std::string_view::npos) return false;
  std::string_view body = p.substr(i + open, end - i - open);
  if (body.empty() || !std::all_of(body.begin(), body.end(), [](char c) { return is_digit(c) || c == ','; }))
    return false;
  out.append(p.substr(i, open));
  if (body[0] == ',') out += '0';
  out.append(body);
  out.append(close);
  i = end + close.size();
  return true;
}

// What the last piece of a pattern was, for what may follow it.
enum class Piece : std::uint8_t { Start, Atom, Repetition, Anchor };

// An interval where an expression starts: GNU sed rejects it, where the
// shared translator (for grep) reads it as literal text.
constexpr std::string_view kNothingToRepeat = "Invalid preceding regular expression";

// A repetition may follow an atom only: POSIX stacks "a*\?" where RE2 reads
// a lazy star, and GNU does what it likes with "\b*".
Result<void, std::string> repeat_after(Piece& last) {
  if (last == Piece::Repetition) return make_unexpected(std::string("a repetition of a repetition is not supported"));
  if (last == Piece::Anchor) return make_unexpected(std::string("a repetition of an anchor is not supported"));
  last = Piece::Repetition;
  return {};
}

// The pattern posix_to_re2 is given for a sed regular expression: GNU's
// character escapes (and \n, \t inside brackets) become the characters,
// `{,n}` becomes `{0,n}`. Repetitions RE2 reads otherwise are refused.
Result<std::string, std::string> prepare_regex(std::string_view p, RegexSyntax syntax) {
  const bool basic = syntax == RegexSyntax::Basic;
  std::string out;
  out.reserve(p.size());
  Piece last = Piece::Start;
  for (std::size_t i = 0; i < p.size();) {
    const char c = p[i];
    if (c == '[') {
      const std::size_t end = bracket_end(p, i);
      if (end == std::string_view::npos) {
        out.append(p.substr(i));
        break;
      }
      last = Piece::Atom;
      // Inside brackets a backslash is itself, except in GNU's escapes.
      std::size_t j = i;
      out += p[j++];
      if (p[j] == '^') out += p[j++];
      if (p[j] == ']') out += p[j++];
      while (j + 1 < end) {
        if (p[j] == '[' && (p[j + 1] == ':' || p[j + 1] == '.' || p[j + 1] == '=')) {
          auto close = p.find(std::string{p[j + 1], ']'}, j + 2);
          if (p[j + 1] == ':') {
            out.append(p.substr(j, close + 2 - j));
          } else {
            // [=a=] and [.a.] are the letter itself in the C locale; RE2
            // has neither form.
            std::string_view inner = p.substr(j + 2, close - j - 2);
            if (inner.size() != 1 || !is_word_char(static_cast<unsigned char>(inner[0])))
              return make_unexpected(std::string("equivalence classes and collating symbols are not supported"));
            out += inner[0];
          }
          j = close + 2;
          continue;
        }
        if (p[j] == '\\') {
          std::size_t k = j + 1;
          if (auto ch = char_escape(p, k, true); ch && k < end) {
            out += *ch;
            j = k;
            continue;
          }
        }
        out += p[j++];
      }
      out += ']';
      i = end;
      continue;
    }
    if (c == '\\' && i + 1 < p.size()) {
      const char d = p[i + 1];
      std::size_t k = i + 1;
      if (d != 'n' && d != 't') {
        if (auto ch = char_escape(p, k, false)) {
          out += *ch;
          last = Piece::Atom;
          i = k;
          continue;
        }
      }
      if (basic && d == '{' && last == Piece::Start) return make_unexpected(std::string(kNothingToRepeat));
      if (basic && (d == '{' || d == '+' || d == '?') && last != Piece::Start) NOLU_TRY_VOID(repeat_after(last));
      if (basic && d == '{' && copy_interval(p, i, basic, out)) continue;
      out += c;
      out += d;
      i += 2;
      if (std::string_view("<>bB`'").find(d) != std::string_view::npos) last = Piece::Anchor;
      else if (basic && (d == '(' || d == '|')) last = Piece::Start;
      else if (!(basic && (d == '+' || d == '?'))) last = Piece::Atom;
      continue;
    }
    const bool repetition = c == '*' || (!basic && (c == '+' || c == '?' || c == '{'));
    if (!basic && c == '{' && last == Piece::Start) return make_unexpected(std::string(kNothingToRepeat));
    if (repetition && last != Piece::Start) NOLU_TRY_VOID(repeat_after(last));
    if (!basic && c == '{' && copy_interval(p, i, basic, out)) continue;
    out += c;
    ++i;
    if (repetition) {
      if (last == Piece::Start) last = Piece::Atom;  // a literal where an expression starts
    } else if (!basic && (c == '(' || c == '|')) {
      last = Piece::Start;
    } else if (c == '^') {
      // An anchor; in basic syntax '*' after it where an expression starts
      // is literal, and elsewhere '^' is.
      last = basic ? (last == Piece::Start ? Piece::Start : Piece::Atom) : Piece::Anchor;
    } else if (c == '$' && !basic) {
      last = Piece::Anchor;
    } else {
      last = Piece::Atom;
    }
  }
  return out;
}

class Compiler {
 public:
  Compiler(const std::vector<ScriptPiece>& pieces, const CompileOptions& options) : pieces_(pieces), o_(options) {
    for (const auto& piece : pieces) {
      starts_.push_back(s_.size());
      s_ += piece.text;
      s_ += '\n';
    }
  }

  Result<Program, CompileError> run() {
    if (!pieces_.empty()) {
      std::string_view first = pieces_[0].text;
      // GNU sed takes any script starting "#n" as -n.
      if (first.starts_with("#n")) p_.quiet = true;
    }
    while (true) {
      while (i_ < s_.size() && (is_blank(s_[i_]) || s_[i_] == '\n' || s_[i_] == ';')) ++i_;
      if (i_ >= s_.size()) break;
      if (!command()) return make_unexpected(CompileError{std::move(error_)});
    }
    if (!blocks_.empty()) {
      i_ = s_.size();
      fail("unmatched `{'");
      return make_unexpected(CompileError{std::move(error_)});
    }
    for (auto& c : p_.commands) {
      if (c.name != 'b' && c.name != 't' && c.name != 'T') continue;
      if (c.text.empty()) {
        c.jump = p_.commands.size();
        continue;
      }
      // A label defined twice: GNU sed jumps to the later one.
      auto it = std::find_if(labels_.rbegin(), labels_.rend(), [&](const auto& l) { return l.first == c.text; });
      if (it == labels_.rend()) {
        return make_unexpected(CompileError{fmt::format("can't find label for jump to `{}'", c.text), 4});
      }
      c.jump = it->second;
    }
    return std::move(p_);
  }

 private:
  bool fail(std::string_view message) {
    if (!error_.empty()) return false;
    std::size_t k = 0;
    while (k + 1 < starts_.size() && starts_[k + 1] <= i_) ++k;
    const std::size_t from = starts_.empty() ? 0 : starts_[k];
    if (!pieces_.empty() && !pieces_[k].file.empty()) {
      const auto line = std::count(s_.begin() + static_cast<std::ptrdiff_t>(from),
                                   s_.begin() + static_cast<std::ptrdiff_t>(std::min(i_, s_.size())), '\n');
      error_ = fmt::format("file {} line {}: {}", pieces_[k].file, line + 1, message);
    } else {
      std::size_t expression = 0;
      for (std::size_t j = 0; j <= k && j < pieces_.size(); ++j) expression += pieces_[j].file.empty() ? 1 : 0;
      error_ = fmt::format("-e expression #{}, char {}: {}", std::max<std::size_t>(expression, 1),
                           std::min(i_, s_.size()) - from, message);
    }
    return false;
  }

  [[nodiscard]] bool at_end() const { return i_ >= s_.size(); }
  [[nodiscard]] char peek() const { return i_ < s_.size() ? s_[i_] : '\0'; }
  void skip_blanks() {
    while (i_ < s_.size() && is_blank(s_[i_])) ++i_;
  }

  std::int64_t number() {
    std::int64_t n = 0;
    while (i_ < s_.size() && is_digit(s_[i_])) {
      n = std::min<std::int64_t>(n * 10 + (s_[i_] - '0'), INT64_MAX / 16);
      ++i_;
    }
    return n;
  }

  // After a command: blanks, then the end of the command (a newline, ';',
  // '}' or a comment).
  bool end_of_command() {
    skip_blanks();
    if (at_end() || peek() == '\n' || peek() == ';' || peek() == '}' || peek() == '#') return true;
    return fail("extra characters after command");
  }

  // A regular expression up to `delim`; brackets may hold the delimiter.
  // "\delim" stands for the delimiter itself (its plain meaning, as GNU
  // reads it).
  bool regex_text(char delim, std::string& out) {
    while (i_ < s_.size()) {
      const char c = s_[i_];
      if (c == '\\') {
        if (i_ + 1 >= s_.size()) return false;
        const char d = s_[i_ + 1];
        if (d == delim) out += d;
        else if (d == '\n') out += "\\n";
        else {
          out += c;
          out += d;
        }
        i_ += 2;
        continue;
      }
      if (c == '\n') return false;
      if (c == delim) {
        ++i_;
        return true;
      }
      if (c == '[' && delim != '[') {
        std::size_t end = bracket_end(s_, i_);
        if (end == std::string::npos) {
          // GNU reads on to the end of the line looking for the close.
          i_ = std::min(s_.find('\n', i_), s_.size());
          return false;
        }
        std::string_view body(s_.data() + i_, end - i_);
        if (body.find('\n') != std::string_view::npos) return false;
        out.append(body);
        i_ = end;
        continue;
      }
      out += c;
      ++i_;
    }
    return false;
  }

  const Regex* compile_regex(const std::string& text, bool icase, bool multiline) {
    if (multiline && o_.null_data) {
      fail("the M flag is not supported with -z");
      return nullptr;
    }
    auto pattern = prepare_regex(text, o_.syntax);
    if (!pattern) {
      fail(pattern.error());
      return nullptr;
    }
    // RE2 matches UTF-8 only: a pattern holding a byte that is no
    // character (from \xHH, \oNNN, \dNNN) cannot match one.
    if (!is_valid_utf8(*pattern)) {
      fail("a pattern that is not valid UTF-8 is not supported");
      return nullptr;
    }
    // Case is folded as C.UTF-8 folds it, which needs its case mappings.
    if (icase) {
      for (std::size_t k = 0; k < pattern->size();) {
        std::size_t size = 1;
        const auto ch = decode_utf8(*pattern, k, size);
        k += size;
        if (ch && !class_known(*ch)) {
          fail(fmt::format("the I flag is not supported with U+{:04X}", static_cast<std::uint32_t>(*ch)));
          return nullptr;
        }
      }
    }
    RegexOptions ro;
    ro.ignore_case = icase;
    ro.locale_case = true;
    ro.utf8_classes = true;
    ro.multiline = multiline;
    ro.newline_in_text = true;
    auto re = Regex::compile(*pattern, o_.syntax, ro);
    if (!re) {
      fail(re.error().message());
      return nullptr;
    }
    p_.regexes.push_back(std::make_unique<Regex>(std::move(*re)));
    return p_.regexes.back().get();
  }

  bool address(Address& a) {
    const char c = peek();
    if (is_digit(c)) {
      const std::int64_t n = number();
      if (peek() == '~') {
        ++i_;
        a.line = n;
        a.step = number();
        // first~0 is line `first` alone.
        a.kind = a.step > 0 ? Address::Kind::Step : n == 0 ? Address::Kind::Zero : Address::Kind::Line;
        return true;
      }
      a.kind = n == 0 ? Address::Kind::Zero : Address::Kind::Line;
      a.line = n;
      return true;
    }
    if (c == '$') {
      ++i_;
      a.kind = Address::Kind::Last;
      return true;
    }
    if (c != '/' && c != '\\') return true;
    ++i_;
    char delim = '/';
    if (c == '\\') {
      if (at_end() || peek() == '\n' || peek() == '\\') return fail("unexpected `,'");
      delim = s_[i_++];
    }
    std::string text;
    if (!regex_text(delim, text)) return fail("unterminated address regex");
    bool icase = false, multiline = false;
    while (peek() == 'I' || peek() == 'M') (s_[i_++] == 'I' ? icase : multiline) = true;
    a.kind = Address::Kind::Regex;
    if (text.empty()) {
      if (icase || multiline) return fail("cannot specify modifiers on empty regexp");
      return true;
    }
    a.re = compile_regex(text, icase, multiline);
    return a.re != nullptr;
  }

  // a, i, c: GNU's one-line form ("a text", blanks before the text
  // dropped) and the classic one ("a\" and the text on the next line). As
  // GNU sed reads it: a character after that backslash other than a
  // newline is the text's first, taken as it is ("a\\" is an empty line);
  // in the text a backslash keeps the character after it (a newline goes on
  // to the next line) until the escapes are read, once the text is whole.
  // A backslash that ends the script leaves the text unescaped; "a\"
  // alone has no text at all.
  bool text(Command& c) {
    skip_blanks();
    if (at_end() || peek() == '\n') return fail("expected \\ after `a', `c' or `i'");
    // The script ends with the newline that follows its last piece.
    const std::size_t script_end = s_.size() - 1;
    std::string raw;
    if (peek() == '\\') {
      ++i_;
      if (i_ >= script_end) return true;
      if (peek() == '\n') ++i_;
      else raw += s_[i_++];
    }
    while (i_ < s_.size() && s_[i_] != '\n') {
      if (s_[i_] != '\\') {
        raw += s_[i_++];
        continue;
      }
      if (i_ + 1 >= script_end) {
        i_ = s_.size();
        c.text = std::move(raw);
        c.has_text = true;
        return true;
      }
      raw.append(s_, i_, 2);
      i_ += 2;
    }
    if (i_ < s_.size()) ++i_;  // the newline that ends it
    // The escapes, over the text and the newline that ends it (which a
    // lone backslash before it turns into itself).
    raw += '\n';
    std::string t;
    for (std::size_t k = 0; k < raw.size();) {
      if (raw[k] != '\\' || k + 1 >= raw.size()) {
        t += raw[k++];
        continue;
      }
      std::size_t e = k + 1;
      if (auto ch = char_escape(raw, e, true)) {
        t += *ch;
        k = e;
        continue;
      }
      t += raw[k + 1];  // "\\" is a backslash, "\<newline>" a newline
      k += 2;
    }
    t.pop_back();
    c.text = std::move(t);
    c.has_text = true;
    return true;
  }

  bool file_name(std::string& out) {
    skip_blanks();
    while (i_ < s_.size() && s_[i_] != '\n') out += s_[i_++];
    if (out.empty()) return fail("missing filename in r/R/w/W commands");
    return true;
  }

  std::size_t output_file(const std::string& name) {
    auto it = std::find(p_.files.begin(), p_.files.end(), name);
    if (it != p_.files.end()) return static_cast<std::size_t>(it - p_.files.begin());
    p_.files.push_back(name);
    return p_.files.size() - 1;
  }

  // A label: up to a newline, ';' or a blank; a branch's also ends at '}'
  // or a comment.
  std::string label(bool branch) {
    skip_blanks();
    std::string out;
    while (i_ < s_.size()) {
      const char ch = s_[i_];
      if (ch == '\n' || ch == ';' || is_blank(ch) || (branch && (ch == '}' || ch == '#'))) break;
      out += ch;
      ++i_;
    }
    return out;
  }

  // The replacement of s, up to `delim`, as parts.
  bool replacement(char delim, Command& c) {
    std::string raw;
    bool closed = false;
    while (i_ < s_.size()) {
      const char ch = s_[i_];
      if (ch == '\\') {
        if (i_ + 1 >= s_.size()) return false;
        raw += ch;
        raw += s_[i_ + 1];
        i_ += 2;
        continue;
      }
      if (ch == '\n') return false;
      ++i_;
      if (ch == delim) {
        closed = true;
        break;
      }
      raw += ch;
    }
    if (!closed) return false;
    std::string text;
    auto part = [&](ReplacePart::Kind kind, int group = 0) {
      if (!text.empty()) c.replacement.push_back({ReplacePart::Kind::Text, std::move(text), 0});
      text.clear();
      c.replacement.push_back({kind, {}, group});
    };
    for (std::size_t k = 0; k < raw.size();) {
      const char ch = raw[k];
      if (ch == '&') {
        part(ReplacePart::Kind::Group, 0);
        ++k;
        continue;
      }
      if (ch != '\\' || k + 1 >= raw.size()) {
        text += ch;
        ++k;
        continue;
      }
      const char d = raw[k + 1];
      if (d == delim) {
        text += d;
        k += 2;
        continue;
      }
      if (is_digit(d)) {
        part(ReplacePart::Kind::Group, d - '0');
        k += 2;
        continue;
      }
      switch (d) {
        case 'L': part(ReplacePart::Kind::Lower); k += 2; continue;
        case 'U': part(ReplacePart::Kind::Upper); k += 2; continue;
        case 'l': part(ReplacePart::Kind::LowerNext); k += 2; continue;
        case 'u': part(ReplacePart::Kind::UpperNext); k += 2; continue;
        case 'E': part(ReplacePart::Kind::EndCase); k += 2; continue;
        default: break;
      }
      std::size_t j = k + 1;
      if (auto e = char_escape(raw, j, true)) {
        text += *e;
        k = j;
        continue;
      }
      text += d;  // \& \\ \<newline> and any other character: itself
      k += 2;
    }
    if (!text.empty()) c.replacement.push_back({ReplacePart::Kind::Text, std::move(text), 0});
    return true;
  }

  bool substitute(Command& c) {
    if (at_end() || peek() == '\n' || peek() == '\\') return fail("unterminated `s' command");
    const char delim = s_[i_++];
    std::string pattern;
    if (!regex_text(delim, pattern) || !replacement(delim, c)) return fail("unterminated `s' command");
    bool global = false, print = false, numbered = false, icase = false, multiline = false;
    c.number = 1;
    while (!at_end()) {
      const char f = peek();
      // GNU's place of a fault in the flags counts the flag it rejects.
      if (f == 'g') {
        if (global) {
          ++i_;
          return fail("multiple `g' options to `s' command");
        }
        global = true;
      } else if (f == 'p') {
        if (print) {
          ++i_;
          return fail("multiple `p' options to `s' command");
        }
        print = true;
      } else if (is_digit(f)) {
        if (numbered) {
          (void)number();
          return fail("multiple number options to `s' command");
        }
        numbered = true;
        c.number = number();
        if (c.number == 0) return fail("number option to `s' command may not be zero");
        continue;
      } else if (f == 'i' || f == 'I') {
        icase = true;
      } else if (f == 'm' || f == 'M') {
        multiline = true;
      } else if (f == 'e') {
        return fail(o_.sandbox ? "e/r/w commands disabled in sandbox mode"
                               : "unsupported option to `s' command: e (running a command)");
      } else if (f == 'w') {
        ++i_;
        if (o_.sandbox) return fail("e/r/w commands disabled in sandbox mode");
        std::string name;
        if (!file_name(name)) return false;
        c.file = output_file(name);
        break;
      } else {
        skip_blanks();
        if (!at_end() && peek() != '\n' && peek() != ';' && peek() != '}' && peek() != '#') {
          ++i_;
          return fail("unknown option to `s'");
        }
        break;
      }
      ++i_;
    }
    c.global = global;
    c.print = print;
    // GNU sed compiles the pattern once it has read the ';' or newline that
    // ends the flags (not the end of the script, a '}' or a w file's name):
    // the place of an error in the pattern or its references counts it.
    const std::size_t after_flags = i_;
    if (c.file == kNoFile && i_ + 1 < s_.size() && (peek() == ';' || peek() == '\n')) ++i_;
    if (pattern.empty()) {
      if (icase || multiline) return fail("cannot specify modifiers on empty regexp");
    } else {
      c.re = compile_regex(pattern, icase, multiline);
      if (!c.re) return false;
    }
    int highest = 0;
    for (const auto& part : c.replacement)
      if (part.kind == ReplacePart::Kind::Group) highest = std::max(highest, part.group);
    if (c.re && highest > c.re->group_count())
      return fail(fmt::format("invalid reference \\{} on `s' command's RHS", highest));
    i_ = after_flags;
    return true;
  }

  // One side of y: "\delim" is the delimiter, "\\" a backslash, GNU's
  // escapes their characters, "\x" otherwise x.
  bool y_side(char delim, std::string& out) {
    while (i_ < s_.size()) {
      const char ch = s_[i_];
      if (ch == '\n') return false;
      if (ch == delim) {
        ++i_;
        return true;
      }
      if (ch == '\\' && i_ + 1 < s_.size()) {
        const char d = s_[i_ + 1];
        std::size_t k = i_ + 1;
        if (d != delim) {
          if (auto e = char_escape(s_, k, true)) {
            out += *e;
            i_ = k;
            continue;
          }
        }
        out += d;
        i_ += 2;
        continue;
      }
      out += ch;
      ++i_;
    }
    return false;
  }

  bool transliterate(Command& c) {
    if (at_end() || peek() == '\n' || peek() == '\\') return fail("unterminated `y' command");
    const char delim = s_[i_++];
    std::string from, to;
    if (!y_side(delim, from) || !y_side(delim, to)) return fail("unterminated `y' command");
    // Character by character, as in the UTF-8 locale (a byte that is no
    // character counts as one).
    auto characters = [](std::string_view text) {
      std::vector<std::string_view> out;
      for (std::size_t k = 0; k < text.size();) {
        const std::size_t size = utf8_step(text, k);
        out.push_back(text.substr(k, size));
        k += size;
      }
      return out;
    };
    const auto sources = characters(from);
    const auto targets = characters(to);
    if (sources.size() != targets.size()) return fail("strings for `y' command are different lengths");
    for (std::size_t k = 0; k < c.y_ascii.size(); ++k) c.y_ascii[k] = static_cast<unsigned char>(k);
    // The first mapping of a character is the one that counts.
    for (std::size_t k = 0; k < sources.size(); ++k) {
      const std::string_view f = sources[k], t = targets[k];
      const auto b = static_cast<unsigned char>(f[0]);
      if (b < 0x80) {
        if (c.y_ascii[b] != b || std::any_of(c.y_wide.begin(), c.y_wide.end(), [&](auto& m) { return m.first == f; }))
          continue;
        if (t.size() == 1 && static_cast<unsigned char>(t[0]) < 0x80) {
          c.y_ascii[b] = static_cast<unsigned char>(t[0]);
          continue;
        }
        c.y_ascii[b] = kYWide;
      } else if (std::any_of(c.y_wide.begin(), c.y_wide.end(), [&](auto& m) { return m.first == f; })) {
        continue;
      }
      c.y_wide.emplace_back(f, t);
    }
    return end_of_command();
  }

  bool command() {
    if (peek() == '#') {
      while (i_ < s_.size() && s_[i_] != '\n') ++i_;
      return true;
    }
    Command c;
    if (!address(c.a1)) return false;
    if (c.a1.kind != Address::Kind::None) {
      skip_blanks();
      if (peek() == ',') {
        ++i_;
        skip_blanks();
        if (peek() == '+' || peek() == '~') {
          c.range = s_[i_++] == '+' ? RangeEnd::Plus : RangeEnd::Multiple;
          if (!is_digit(peek())) return fail("expected number after `+' or `~'");
          c.range_count = number();
        } else {
          if (!address(c.a2)) return false;
          if (c.a2.kind == Address::Kind::None) return fail("unexpected `,'");
          if (c.a2.kind == Address::Kind::Zero) c.a2.kind = Address::Kind::Line;
          c.range = RangeEnd::Address;
        }
      }
      if (c.a1.kind == Address::Kind::Zero && !(c.range == RangeEnd::Address && c.a2.kind == Address::Kind::Regex))
        return fail("invalid usage of line address 0");
    }
    skip_blanks();
    if (peek() == '!') {
      c.negate = true;
      ++i_;
      skip_blanks();
      if (peek() == '!') return fail("multiple `!'s");
    }
    if (at_end() || peek() == '\n' || peek() == ';') return fail("missing command");
    const bool addressed = c.a1.kind != Address::Kind::None;
    c.name = s_[i_++];
    switch (c.name) {
      case '#':
        return fail("comments don't accept any addresses");
      case '{':
        blocks_.push_back(p_.commands.size());
        p_.commands.push_back(std::move(c));
        return true;
      case '}':
        if (addressed || c.negate) return fail("unexpected `}'");
        if (blocks_.empty()) return fail("unexpected `}'");
        p_.commands[blocks_.back()].jump = p_.commands.size() + 1;
        blocks_.pop_back();
        p_.commands.push_back(std::move(c));
        return end_of_command();
      case ':': {
        if (addressed) return fail(": doesn't want any addresses");
        std::string name = label(false);
        if (name.empty()) return fail("\":\" lacks a label");
        labels_.emplace_back(std::move(name), p_.commands.size());
        p_.commands.push_back(std::move(c));
        return true;
      }
      case 'b': case 't': case 'T':
        c.text = label(true);
        p_.commands.push_back(std::move(c));
        return true;
      case '=': case 'd': case 'D': case 'F': case 'g': case 'G': case 'h': case 'H': case 'n': case 'N': case 'p':
      case 'P': case 'x': case 'z':
        p_.commands.push_back(std::move(c));
        return end_of_command();
      case 'l':
        skip_blanks();
        c.number = is_digit(peek()) ? number() : -1;
        p_.commands.push_back(std::move(c));
        return end_of_command();
      case 'q': case 'Q':
        if (c.range != RangeEnd::None) return fail("command only uses one address");
        skip_blanks();
        c.number = is_digit(peek()) ? number() & 0xFF : 0;
        p_.commands.push_back(std::move(c));
        return end_of_command();
      case 'a': case 'i': case 'c':
        if (!text(c)) return false;
        p_.commands.push_back(std::move(c));
        return true;
      case 'r': case 'R': case 'w': case 'W':
        if (o_.sandbox) return fail("e/r/w commands disabled in sandbox mode");
        if (!file_name(c.text)) return false;
        if (c.name == 'w' || c.name == 'W') c.file = output_file(c.text);
        else p_.reads_files = true;
        p_.commands.push_back(std::move(c));
        return true;
      case 'e':
        return fail(o_.sandbox ? "e/r/w commands disabled in sandbox mode"
                               : "unsupported command: `e' (running a command)");
      case 'v': {
        // Fails only when the script wants a newer sed than 4.9.
        skip_blanks();
        const std::int64_t major = number();
        std::int64_t minor = 0;
        if (peek() == '.') {
          ++i_;
          minor = number();
        }
        while (!at_end() && !is_blank(peek()) && std::string_view("\n;}#").find(peek()) == std::string_view::npos) ++i_;
        if (major > 4 || (major == 4 && minor > 9)) return fail("expected newer version of sed");
        p_.commands.push_back(std::move(c));
        return end_of_command();
      }
      case 's':
        if (!substitute(c)) return false;
        p_.commands.push_back(std::move(c));
        return true;
      case 'y':
        if (!transliterate(c)) return false;
        p_.commands.push_back(std::move(c));
        return true;
      default:
        return fail(fmt::format("unknown command: `{}'", c.name));
    }
  }

  const std::vector<ScriptPiece>& pieces_;
  const CompileOptions& o_;
  std::string s_;
  std::vector<std::size_t> starts_;
  std::size_t i_ = 0;
  Program p_;
  std::string error_;
  std::vector<std::size_t> blocks_;
  std::vector<std::pair<std::string, std::size_t>> labels_;
};

}  // namespace

Result<Program, CompileError> compile(const std::vector<ScriptPiece>& pieces, const CompileOptions& options) {
  return Compiler(pieces, options).run();
}

}  // namespace nolu::shell::exec::sed
