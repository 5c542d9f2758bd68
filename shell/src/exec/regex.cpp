#include "regex.hpp"

#include <fmt/format.h>
#include <re2/re2.h>

#include <algorithm>
#include <cctype>
#include <cstring>

namespace nolu::shell::exec {

namespace {

bool is_re2_special(char c) { return std::strchr("\\.+*?()|[]{}^$", c) != nullptr && c != '\0'; }

void append_literal(std::string& out, char c) {
  if (is_re2_special(c)) out += '\\';
  out += c;
}

// What POSIX (and GNU grep) call the faults of a pattern.
constexpr std::string_view kUnmatchedBracket = "Unmatched [, [^, [:, [., or [=";
constexpr std::string_view kUnmatchedOpen = "Unmatched ( or \\(";
constexpr std::string_view kUnmatchedClose = "Unmatched ) or \\)";
constexpr std::string_view kUnmatchedBrace = "Unmatched \\{";
constexpr std::string_view kBadInterval = "Invalid content of \\{\\}";

using Translated = Result<std::size_t, std::string_view>;

bool is_class_name(std::string_view name) {
  for (std::string_view known : {"alpha", "digit", "alnum", "upper", "lower", "space", "blank", "punct", "print",
                                 "graph", "cntrl", "xdigit"})
    if (name == known) return true;
  return false;
}

// Copies a bracket expression starting at p[i] == '['; the index after it.
// POSIX takes a backslash inside brackets literally, RE2 does not;
// [=c=] and [.c.] (one character) become that character.
Translated copy_bracket(std::string_view p, std::size_t i, std::string& out) {
  if (i + 1 >= p.size()) return make_unexpected(std::string_view("Invalid regular expression"));
  std::size_t j = i + 1;
  std::string body = "[";
  if (j < p.size() && p[j] == '^') {
    body += '^';
    ++j;
  }
  if (j < p.size() && p[j] == ']') {
    body += "\\]";
    ++j;
  }
  while (j < p.size() && p[j] != ']') {
    if (p[j] == '[' && j + 1 < p.size() && (p[j + 1] == ':' || p[j + 1] == '=' || p[j + 1] == '.')) {
      const char kind = p[j + 1];
      const auto close = p.find(std::string{kind, ']'}, j + 2);
      if (close == std::string_view::npos) return make_unexpected(kUnmatchedBracket);
      const std::string_view name = p.substr(j + 2, close - j - 2);
      if (kind == ':') {
        if (!is_class_name(name)) return make_unexpected(std::string_view("Invalid character class name"));
        body.append(p.substr(j, close + 2 - j));
      } else {
        if (name.size() != 1) return make_unexpected(std::string_view("Invalid collation character"));
        if (std::strchr("\\[]^-", name[0]) != nullptr) body += '\\';
        body += name[0];
      }
      j = close + 2;
      continue;
    }
    if (p[j] == '\\' || p[j] == '[') body += '\\';
    body += p[j];
    ++j;
  }
  if (j >= p.size()) return make_unexpected(kUnmatchedBracket);
  out += body;
  out += ']';
  return j + 1;
}

// What is wrong with an interval: no close, something else than numbers,
// or numbers out of order ({2,1}, wrong even where a malformed brace is a
// literal character).
enum class IntervalFault : std::uint8_t { Unmatched, NotNumbers, OutOfOrder };

// An interval ("2", "2,", ",5", "2,5") starting at p[i], up to its close
// ("\}" in basic syntax, "}" in extended), written in RE2's form; the index
// after the close.
Result<std::size_t, IntervalFault> copy_interval(std::string_view p, std::size_t i, bool basic, std::string& out) {
  const std::string_view close_text = basic ? "\\}" : "}";
  const auto close = p.find(close_text, i);
  if (close == std::string_view::npos) return make_unexpected(IntervalFault::Unmatched);
  const std::string_view body = p.substr(i, close - i);
  const auto comma = body.find(',');
  const std::string_view low = body.substr(0, comma);
  const std::string_view high = comma == std::string_view::npos ? low : body.substr(comma + 1);
  auto digits = [](std::string_view s) {
    return s.find_first_not_of("0123456789") == std::string_view::npos && s.size() <= 5;
  };
  if (body.empty() || body == "," || !digits(low) || !digits(high)) return make_unexpected(IntervalFault::NotNumbers);
  const int lo = low.empty() ? 0 : std::stoi(std::string(low));
  if (!high.empty() && std::stoi(std::string(high)) < lo) return make_unexpected(IntervalFault::OutOfOrder);
  out += '{';
  out += std::to_string(lo);
  if (comma != std::string_view::npos) {
    out += ',';
    out += high;
  }
  out += '}';
  return close + close_text.size();
}

std::string_view interval_error(IntervalFault fault) {
  return fault == IntervalFault::Unmatched ? kUnmatchedBrace : kBadInterval;
}

}  // namespace

Result<std::string, std::string_view> posix_to_re2(std::string_view p, RegexSyntax syntax, const RegexOptions& options,
                                                   bool text_anchors) {
  std::string out;
  out.reserve(p.size() + 8);
  const bool basic = syntax == RegexSyntax::Basic;
  // Whether we are where an expression starts ('*' is literal there).
  bool at_start = true;
  int depth = 0;  // open groups
  for (std::size_t i = 0; i < p.size();) {
    char c = p[i];
    bool start_next = false;
    if (c == '\\') {
      if (i + 1 >= p.size()) return make_unexpected(std::string_view("Trailing backslash"));
      char n = p[i + 1];
      i += 2;
      if (basic && n == '(') {
        ++depth;
        out += '(';
        start_next = true;
      } else if (basic && n == ')') {
        if (depth == 0) return make_unexpected(kUnmatchedClose);
        --depth;
        out += ')';
      } else if (basic && n == '{') {
        if (at_start) {
          out += "\\{";
        } else {
          auto next = copy_interval(p, i, true, out);
          if (!next) return make_unexpected(interval_error(next.error()));
          i = *next;
        }
      } else if (basic && (n == '|' || n == '+' || n == '?')) {
        out += n;
        start_next = n == '|';
      } else if (n == '<' || n == '>') {
        out += "\\b";
        start_next = at_start;
      } else if (std::strchr("wWsSbB", n) != nullptr || (n >= '1' && n <= '9')) {
        out += '\\';
        out += n;
      } else if (text_anchors && (n == '`' || n == '\'')) {
        out += n == '`' ? "\\A" : "\\z";
      } else if (n == 'n') {
        out += "\\n";
      } else if (n == 't') {
        out += "\\t";
      } else {
        append_literal(out, n);
      }
      at_start = start_next;
      continue;
    }
    switch (c) {
      case '[': {
        auto next = copy_bracket(p, i, out);
        if (!next) return make_unexpected(next.error());
        i = *next;
        at_start = false;
        continue;
      }
      case '*':
        if (at_start) out += "\\*";
        else out += '*';
        break;
      case '^':
        // In basic syntax an anchor only where an expression starts, and
        // only the first of "^^".
        if (basic && (!at_start || (i > 0 && p[i - 1] == '^'))) {
          out += "\\^";
        } else {
          out += '^';
          start_next = true;
        }
        break;
      case '$': {
        bool at_end = i + 1 == p.size() || (basic && (p.substr(i + 1, 2) == "\\)" || p.substr(i + 1, 2) == "\\|")) ||
                      (!basic && (p[i + 1] == ')' || p[i + 1] == '|'));
        if (basic && !at_end) out += "\\$";
        else out += '$';
        break;
      }
      case '(':
        if (basic) {
          out += "\\(";
        } else {
          ++depth;
          out += '(';
          start_next = true;
        }
        break;
      case ')':
        if (basic) {
          out += "\\)";
        } else if (depth > 0) {
          --depth;
          out += ')';
        } else if (options.literal_close_paren) {
          out += "\\)";
        } else {
          return make_unexpected(kUnmatchedClose);
        }
        break;
      case '{':
        if (basic || at_start) {
          out += "\\{";
        } else {
          auto next = copy_interval(p, i + 1, false, out);
          if (next) {
            i = *next;
            at_start = false;
            continue;
          }
          if (!options.literal_brace || next.error() == IntervalFault::OutOfOrder)
            return make_unexpected(interval_error(next.error()));
          out += "\\{";
        }
        break;
      case '}':
        out += "\\}";
        break;
      case '|': case '+': case '?':
        if (basic) {
          out += '\\';
          out += c;
        } else {
          if ((c == '+' || c == '?') && at_start) out += '\\';
          out += c;
          start_next = c == '|';
        }
        break;
      default:
        out += c;
    }
    ++i;
    at_start = start_next;
  }
  if (depth > 0) return make_unexpected(kUnmatchedOpen);
  return out;
}

Regex::Regex(std::unique_ptr<re2::RE2> re) : re_(std::move(re)) {}
Regex::Regex(Regex&&) noexcept = default;
Regex& Regex::operator=(Regex&&) noexcept = default;
Regex::~Regex() = default;

Result<Regex, ShellError> Regex::compile(std::string_view pattern, RegexSyntax syntax, RegexOptions options,
                                         std::string_view context) {
  return compile_any({std::string(pattern)}, syntax, options, context);
}

Result<Regex, ShellError> Regex::compile_any(const std::vector<std::string>& patterns, RegexSyntax syntax,
                                             RegexOptions options, std::string_view context) {
  auto fail = [&](std::string_view why) {
    std::string text = context.empty() ? std::string(why) : fmt::format("{}: {}", context, why);
    return make_unexpected(ShellError::regex(std::move(text)));
  };
  std::string body;
  for (std::size_t i = 0; i < patterns.size(); ++i) {
    if (i > 0) body += '|';
    std::string one;
    if (syntax == RegexSyntax::Fixed) {
      one = RE2::QuoteMeta(patterns[i]);
    } else if (syntax == RegexSyntax::Perl) {
      one = patterns[i];
    } else {
      auto translated = posix_to_re2(patterns[i], syntax, options, options.newline_in_text);
      if (!translated) return fail(translated.error());
      one = std::move(*translated);
    }
    if (patterns.size() > 1) one = "(?:" + one + ")";
    body += one;
  }
  if (options.whole_line) body = "^(?:" + body + ")$";
  else if (options.whole_word) body = "\\b(?:" + body + ")\\b";
  if (options.multiline) body = "(?m)" + body;
  RE2::Options o;
  o.set_log_errors(false);
  o.set_never_nl(!options.newline_in_text);
  o.set_dot_nl(options.newline_in_text);
  o.set_case_sensitive(!options.ignore_case);
  if (options.bytes) o.set_encoding(RE2::Options::EncodingLatin1);
  o.set_longest_match(syntax == RegexSyntax::Basic || syntax == RegexSyntax::Extended);
  o.set_max_mem(64 << 20);
  auto re = std::make_unique<RE2>(body, o);
  if (!re->ok()) {
    // A back-reference reaches RE2 as an escaped digit, which it rejects:
    // say why rather than RE2's "invalid escape sequence".
    const std::string& arg = re->error_arg();
    if (re->error_code() == RE2::ErrorBadEscape && arg.size() == 2 && arg[0] == '\\' && arg[1] >= '1' &&
        arg[1] <= '9')
      return fail("back-references are not supported: " + arg);
    // The POSIX wording of what the translation leaves to RE2 to find.
    if (syntax == RegexSyntax::Basic || syntax == RegexSyntax::Extended) {
      switch (re->error_code()) {
        case RE2::ErrorMissingParen: return fail(kUnmatchedOpen);
        case RE2::ErrorUnexpectedParen: return fail(kUnmatchedClose);
        case RE2::ErrorMissingBracket: return fail(kUnmatchedBracket);
        case RE2::ErrorBadCharClass: return fail("Invalid character class name");
        case RE2::ErrorBadCharRange: return fail("Invalid range end");
        case RE2::ErrorTrailingBackslash: return fail("Trailing backslash");
        case RE2::ErrorRepeatArgument:
        case RE2::ErrorRepeatOp: return fail("Invalid preceding regular expression");
        case RE2::ErrorRepeatSize:
        case RE2::ErrorPatternTooLarge: return fail("Regular expression too big");
        default: break;
      }
    }
    // RE2 names the part it rejected; when that is the whole translated
    // pattern, show what the user wrote instead.
    std::string why = re->error();
    if (arg == body && why.ends_with(": " + arg)) {
      why.resize(why.size() - arg.size());
      for (std::size_t i = 0; i < patterns.size(); ++i) why += (i > 0 ? "\n" : "") + patterns[i];
    }
    return fail(why);
  }
  return Regex(std::move(re));
}

bool Regex::search(std::string_view text) const { return RE2::PartialMatch(text, *re_); }

bool Regex::find(std::string_view text, std::size_t from, std::vector<std::string_view>& groups) const {
  const auto n = static_cast<std::size_t>(re_->NumberOfCapturingGroups()) + 1;
  groups.assign(n, std::string_view());
  if (from > text.size()) return false;
  // Enough room for the groups of any pattern the shell compiles.
  re2::StringPiece found[10];
  const std::size_t want = std::min<std::size_t>(n, 10);
  if (!re_->Match(text, from, text.size(), RE2::UNANCHORED, found, static_cast<int>(want))) return false;
  for (std::size_t i = 0; i < want; ++i) groups[i] = std::string_view(found[i].data(), found[i].size());
  return true;
}

int Regex::group_count() const { return re_->NumberOfCapturingGroups(); }

}  // namespace nolu::shell::exec
