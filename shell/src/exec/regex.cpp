#include "regex.hpp"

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

// Copies a bracket expression starting at pattern[i] == '['; POSIX takes a
// backslash inside brackets literally, RE2 does not.
std::size_t copy_bracket(std::string_view p, std::size_t i, std::string& out) {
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
      char kind = p[j + 1];
      auto close = p.find(std::string{kind, ']'}, j + 2);
      if (close == std::string_view::npos) break;
      body.append(p.substr(j, close + 2 - j));
      j = close + 2;
      continue;
    }
    if (p[j] == '\\' || p[j] == '[') body += '\\';
    body += p[j];
    ++j;
  }
  if (j >= p.size()) {
    // No closing bracket: a literal '['.
    out += "\\[";
    return i + 1;
  }
  out += body;
  out += ']';
  return j + 1;
}

}  // namespace

std::string posix_to_re2(std::string_view p, RegexSyntax syntax, bool text_anchors) {
  std::string out;
  out.reserve(p.size() + 8);
  const bool basic = syntax == RegexSyntax::Basic;
  // Whether we are where an expression starts ('*' is literal there).
  bool at_start = true;
  for (std::size_t i = 0; i < p.size();) {
    char c = p[i];
    bool start_next = false;
    if (c == '\\' && i + 1 < p.size()) {
      char n = p[i + 1];
      i += 2;
      if (basic && (n == '(' || n == ')' || n == '{' || n == '}' || n == '|' || n == '+' || n == '?')) {
        out += n;
        start_next = n == '(' || n == '|';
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
      case '[':
        i = copy_bracket(p, i, out);
        at_start = false;
        continue;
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
      case '(': case ')': case '{': case '}': case '|': case '+': case '?':
        if (basic) {
          out += '\\';
          out += c;
        } else {
          if ((c == '+' || c == '?' || c == '{') && at_start) out += '\\';
          out += c;
          start_next = c == '(' || c == '|';
        }
        break;
      default:
        out += c;
    }
    ++i;
    at_start = start_next;
  }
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
  std::string body;
  for (std::size_t i = 0; i < patterns.size(); ++i) {
    if (i > 0) body += '|';
    std::string one = syntax == RegexSyntax::Fixed  ? RE2::QuoteMeta(patterns[i])
                      : syntax == RegexSyntax::Perl ? patterns[i]
                                                    : posix_to_re2(patterns[i], syntax, options.newline_in_text);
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
    bool backref = re->error_code() == RE2::ErrorBadEscape && arg.size() == 2 && arg[0] == '\\' &&
                   arg[1] >= '1' && arg[1] <= '9';
    std::string why;
    if (backref) {
      why = "back-references are not supported: " + arg;
    } else {
      // RE2 names the part it rejected; when that is the whole translated
      // pattern, show what the user wrote instead.
      why = re->error();
      if (arg == body && why.ends_with(": " + arg)) {
        why.resize(why.size() - arg.size());
        for (std::size_t i = 0; i < patterns.size(); ++i) why += (i > 0 ? "\n" : "") + patterns[i];
      }
    }
    std::string text = context.empty() ? why : std::string(context) + ": " + why;
    return make_unexpected(ShellError::regex(std::move(text)));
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
