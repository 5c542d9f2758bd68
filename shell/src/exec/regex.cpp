#include "regex.hpp"

#include <fmt/format.h>
#include <re2/re2.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "nolu/shell/escape.hpp"
#include "unicode.hpp"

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
constexpr std::string_view kNothingToRepeat = "Invalid preceding regular expression";
// The largest count of an interval glibc takes (RE_DUP_MAX).
constexpr int kMostCopies = 0x7fff;

using Translated = Result<std::size_t, std::string_view>;

// Whether the translation writes cased characters with their counterparts.
bool folds_by_locale(const RegexOptions& options) {
  return options.ignore_case && options.locale_case && !options.bytes;
}

// The counterparts of `c` (see case_counterparts) other than itself, as
// UTF-8.
std::string other_cases(char32_t c) {
  std::string out;
  const std::u32string all = case_counterparts(c);
  for (std::size_t k = 1; k < all.size(); ++k) append_utf8(out, static_cast<std::uint32_t>(all[k]));
  return out;
}

// The same for the character at p[i]; what of p it takes in `size`.
std::string other_cases(std::string_view p, std::size_t i, std::size_t& size) {
  const auto c = decode_utf8(p, i, size);
  return c ? other_cases(*c) : std::string();
}

// The character at p[i] as an RE2 atom: itself, or, folding case by the
// locale, a bracket of it and its counterparts. The index after it.
std::size_t append_char(std::string& out, std::string_view p, std::size_t i, const RegexOptions& options) {
  std::size_t size = 1;
  std::string others = folds_by_locale(options) ? other_cases(p, i, size) : std::string();
  if (others.empty()) {
    size = utf8_step(p, i);
    if (size == 1) append_literal(out, p[i]);
    else out.append(p.substr(i, size));
    return i + size;
  }
  out += '[';
  out.append(p.substr(i, size));
  out += others;
  out += ']';
  return i + size;
}

// The word characters (alnum and '_') as a bracket's body, with the
// locale's letters beyond ASCII when `utf8`.
std::string word_characters(bool utf8) {
  std::string word = "[:alnum:]_";
  if (utf8) word += non_ascii_members(CharClass::Alnum);
  return word;
}

// Beyond every character: what a bracket item that names none holds.
constexpr char32_t kNoChar = 0x110000;

// An ASCII character inside an RE2 bracket: punctuation escaped.
void append_bracket_char(std::string& body, char32_t c) {
  const auto a = static_cast<unsigned char>(c);
  if (in_class(c, CharClass::Punct)) body += '\\';
  body += static_cast<char>(a);
}

// The character a bracket item starting at p[j] names: a character, or
// the one of a collating symbol [.c.]; its length in `size`. nullopt for
// a byte that is no character or a symbol of more than one.
std::optional<char32_t> bracket_char(std::string_view p, std::size_t j, std::size_t& size) {
  if (p.substr(j, 2) != "[.") return decode_utf8(p, j, size);
  const auto close = p.find(".]", j + 2);
  std::size_t inner = 1;
  const auto c = close == std::string_view::npos ? std::nullopt : decode_utf8(p, j + 2, inner);
  if (!c || j + 2 + inner != close) return std::nullopt;
  size = close + 2 - j;
  return c;
}

// Copies a bracket expression starting at p[i] == '['; the index after it.
// POSIX takes a backslash inside brackets literally, RE2 does not;
// [=c=] and [.c.] (one character) become that character. In UTF-8, a class
// takes its members beyond ASCII along, and a range may not end at a
// character beyond ASCII (C.UTF-8 collates none of them).
Translated copy_bracket(std::string_view p, std::size_t i, std::string& out, const RegexOptions& options,
                        TranslationNotes* notes) {
  if (i + 1 >= p.size()) return make_unexpected(std::string_view("Invalid regular expression"));
  std::size_t j = i + 1;
  std::string body = "[";
  // A bracket of ASCII characters only, none negated and no range or class,
  // leaves glibc matching byte by byte in UTF-8 (see TranslationNotes).
  bool simple = true;
  if (j < p.size() && p[j] == '^') {
    body += '^';
    // Lines within one text (sed's M): a negated bracket stays on its line.
    if (options.newline_in_text && options.multiline) body += "\\n";
    simple = false;
    ++j;
  }
  // Whether an item came before (a '-' after one makes a range), and
  // whether it was one character beyond ASCII, or a class (which cannot
  // start a range); the character it names, and where it starts in `body`.
  bool item_before = false;
  bool last_wide = false;
  bool last_class = false;
  // kNoChar after a class, or a byte that is no character. (Not an
  // optional: g++ 12 at -O2 -g takes a checked one for uninitialized.)
  char32_t last_char = kNoChar;
  std::size_t last_at = body.size();
  // Whether the last item ended a range.
  bool range_end_last = false;
  // "[:space:]" for "[[:space:]]": a ':' first and last with something
  // else between, and no class, range or equivalence inside.
  const bool colon_first = j < p.size() && p[j] == ':';
  bool colon_last = false, other_than_colon = false, construct = false;
  // Folding case by the locale: the counterparts of the characters and
  // ranges the bracket holds, added at its end.
  const bool fold = folds_by_locale(options);
  std::string others;
  if (j < p.size() && p[j] == ']') {
    body += "\\]";
    item_before = true;
    last_char = U']';
    other_than_colon = true;
    ++j;
  }
  while (j < p.size() && p[j] != ']') {
    if (p[j] == '[' && j + 1 < p.size() && (p[j + 1] == ':' || p[j + 1] == '=' || p[j + 1] == '.')) {
      const char kind = p[j + 1];
      const auto close = p.find(std::string{kind, ']'}, j + 2);
      if (close == std::string_view::npos) return make_unexpected(kUnmatchedBracket);
      const std::string_view name = p.substr(j + 2, close - j - 2);
      last_at = body.size();
      last_char = kNoChar;
      range_end_last = false;
      if (kind == ':') {
        auto cls = char_class(name);
        if (!cls) return make_unexpected(std::string_view("Invalid character class name"));
        // Ignoring case, glibc takes upper and lower as alpha, also for the
        // letters that have no case.
        if (options.ignore_case && (*cls == CharClass::Upper || *cls == CharClass::Lower)) {
          cls = CharClass::Alpha;
          body += "[:alpha:]";
        } else {
          body.append(p.substr(j, close + 2 - j));
        }
        simple = false;
        if (options.utf8_classes) {
          body += non_ascii_members(*cls);
          if (notes) notes->locale_classes = true;
        }
      } else {
        if (name.size() != 1) return make_unexpected(std::string_view("Invalid collation character"));
        if (std::strchr("\\[]^-", name[0]) != nullptr) body += '\\';
        body += name[0];
        last_char = static_cast<unsigned char>(name[0]);
        std::size_t size = 1;
        if (fold) others += other_cases(name, 0, size);
      }
      item_before = true;
      last_wide = false;
      last_class = kind == ':';
      construct = true;
      colon_last = false;
      j = close + 2;
      continue;
    }
    const bool range = p[j] == '-' && item_before && j + 1 < p.size() && p[j + 1] != ']';
    if (range) {
      // A range's end starts no other ("[a-c-e]").
      if (last_class || range_end_last) return make_unexpected(std::string_view("Invalid range end"));
      simple = false;
      construct = true;
      std::size_t size = 1;
      const auto end = bracket_char(p, j + 1, size);
      if (fold) {
        // Ignoring case, GNU takes the range between the uppercases of its
        // ends ([A-z] is [A-Z], [_-a] runs backwards, [a-ı] is [A-I]) and
        // matches what has its uppercase in it.
        if (last_char == kNoChar || !end) return make_unexpected(std::string_view("Invalid collation character"));
        const char32_t from = to_upper(last_char), to = to_upper(*end);
        if (from >= 0x80 || to >= 0x80) return make_unexpected(std::string_view("Invalid collation character"));
        if (from > to) return make_unexpected(std::string_view("Invalid range end"));
        body.resize(last_at);
        append_bracket_char(body, from);
        body += '-';
        append_bracket_char(body, to);
        for (char32_t k = from; k <= to; ++k) others += other_cases(k);
      } else {
        const bool wide_end = end ? *end >= 0x80 : static_cast<unsigned char>(p[j + 1]) >= 0x80;
        if (options.utf8_classes && (last_wide || wide_end))
          return make_unexpected(std::string_view("Invalid collation character"));
        body += '-';
        if (end && *end < 0x80) append_bracket_char(body, *end);
        else body.append(p.substr(j + 1, size));  // a byte, where each is a character
      }
      last_char = kNoChar;
      last_wide = false;
      colon_last = false;
      other_than_colon = true;
      range_end_last = true;
      j += 1 + size;
      continue;
    }
    range_end_last = false;
    colon_last = p[j] == ':';
    other_than_colon = other_than_colon || !colon_last;
    item_before = true;
    last_class = false;
    last_wide = static_cast<unsigned char>(p[j]) >= 0x80;
    if (last_wide) simple = false;
    last_at = body.size();
    std::size_t step = 1;
    last_char = decode_utf8(p, j, step).value_or(kNoChar);
    if (fold) others += other_cases(p, j, step);
    // A '-' that makes no range is escaped, so that what `others` adds
    // after it does not make one.
    if (p[j] == '\\' || p[j] == '[' || p[j] == '-') body += '\\';
    body.append(p.substr(j, step));
    j += step;
  }
  if (j >= p.size()) return make_unexpected(kUnmatchedBracket);
  if (options.confusing_brackets_error && colon_first && colon_last && other_than_colon && !construct)
    return make_unexpected(std::string_view("character class syntax is [[:space:]], not [:space:]"));
  if (notes && !simple) notes->char_steps = true;
  out += body;
  out += others;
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
Result<std::size_t, IntervalFault> copy_interval(std::string_view p, std::size_t i, bool basic, std::string& out,
                                                 TranslationNotes* notes) {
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
  const int hi = high.empty() ? lo : std::stoi(std::string(high));
  if (hi < lo) return make_unexpected(IntervalFault::OutOfOrder);
  if (notes) notes->largest_count = std::max(notes->largest_count, hi);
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
                                                   bool text_anchors, TranslationNotes* notes, Boundaries boundaries) {
  std::string out;
  out.reserve(p.size() + 8);
  const bool basic = syntax == RegexSyntax::Basic;
  // What came last, for a repetition that follows: where an expression
  // starts ('*' is literal there in basic syntax), an anchor, an atom (which
  // starts at out[atom]), a repetition of one, or an anchor a repetition
  // made optional (nothing is left to repeat).
  enum class Last : std::uint8_t { Start, Anchor, Atom, Repeated, Nothing };
  Last last = Last::Start;
  std::size_t atom = 0;
  bool anchor_starts = false;  // the anchor stands where an expression starts
  std::vector<std::size_t> groups;  // where each open group starts in `out`
  auto open_group = [&] { groups.push_back(out.size()); };
  auto close_group = [&] {
    atom = groups.back();
    groups.pop_back();
    last = Last::Atom;
  };
  auto begin_atom = [&] {
    atom = out.size();
    last = Last::Atom;
  };
  // A repetition `op` (its text in `out`'s syntax) of what came last; false
  // when it is left out. RE2 has no repetition of a repetition (and reads
  // "*?" as lazy): the repeated atom is grouped first, as POSIX stacks them.
  auto repeat = [&](std::string_view op, std::string_view shown, bool zero_ok,
                    std::size_t next) -> Result<bool, std::string_view> {
    if (last == Last::Start || (last == Last::Anchor && anchor_starts)) {
      if (!options.leading_repetition_ignored) return make_unexpected(kNothingToRepeat);
      // GNU grep: ignored, with a warning; one that a group closes at once
      // leaves the group unmatched there.
      if (notes) notes->warnings.push_back(fmt::format("{} at start of expression", shown));
      if (last == Last::Start && next < p.size() && p[next] == ')' && !basic) return make_unexpected(kUnmatchedOpen);
    }
    if (last == Last::Nothing && !options.leading_repetition_ignored) return make_unexpected(kNothingToRepeat);
    if (last == Last::Start || last == Last::Nothing) return false;
    if (last == Last::Anchor) {
      if (!options.leading_repetition_ignored) return make_unexpected(kNothingToRepeat);
      // A repetition of an anchor: gone when it may match nothing.
      if (zero_ok) {
        out.resize(atom);
        last = Last::Nothing;
      }
      return false;
    }
    if (last == Last::Repeated) {
      if (!options.stacked_repetition) return make_unexpected(kNothingToRepeat);
      out.insert(atom, "(?:");
      out += ')';
    }
    out += op;
    last = Last::Repeated;
    return true;
  };
  // In basic syntax '^' is an anchor only first in the pattern, a group or
  // an alternative: not after a word anchor that starts one ("\\b^" is a
  // '^'), though a repetition there is still literal.
  bool caret_next = true;
  for (std::size_t i = 0; i < p.size();) {
    const bool caret_here = std::exchange(caret_next, false);
    char c = p[i];
    if (c == '\\') {
      if (i + 1 >= p.size()) return make_unexpected(std::string_view("Trailing backslash"));
      char n = p[i + 1];
      i += 2;
      if (basic && n == '(') {
        open_group();
        out += '(';
        last = Last::Start;
        caret_next = true;
      } else if (basic && n == ')') {
        if (groups.empty()) return make_unexpected(kUnmatchedClose);
        out += ')';
        close_group();
      } else if (basic && n == '{') {
        if (last == Last::Start) {
          begin_atom();
          out += "\\{";
        } else {
          std::string interval;
          auto next = copy_interval(p, i, true, interval, notes);
          if (!next) return make_unexpected(interval_error(next.error()));
          const bool zero_ok = interval.starts_with("{0");
          NOLU_TRY_VOID(repeat(interval, "{...}", zero_ok, *next));
          i = *next;
        }
      } else if (basic && n == '|') {
        out += '|';
        last = Last::Start;
        caret_next = true;
      } else if (basic && (n == '+' || n == '?')) {
        if (last == Last::Start) {
          begin_atom();
          out += '\\';
          out += n;
        } else {
          NOLU_TRY_VOID(repeat(std::string_view(&n, 1), std::string_view(&n, 1), n == '?', i));
        }
      } else if (n == '<' || n == '>' || n == 'b' || n == 'B' ||
                 ((text_anchors || options.line_text_anchors) && (n == '`' || n == '\''))) {
        // A word or text anchor: where an expression starts it leaves it
        // starting (a repetition after it is a literal '*' in basic syntax,
        // and left out in GNU grep's extended one); elsewhere a repetition
        // of it repeats the anchor.
        const bool boundary = n != '`' && n != '\'';
        if (notes && boundary) notes->word_boundaries = notes->char_steps = true;
        const bool starting = last == Last::Start;
        atom = out.size();
        if (boundary && boundaries == Boundaries::Dropped) out += "(?:)";
        else if ((n == '<' || n == '>') && boundaries == Boundaries::Re2) out += "\\b";
        else if (n == '`') out += text_anchors ? "\\A" : "^";
        else if (n == '\'') out += text_anchors ? "\\z" : "$";
        else out += std::string{'\\', n};
        if (!starting) {
          last = Last::Anchor;
          anchor_starts = false;
        }
      } else if (options.utf8_classes && std::strchr("wWsS", n) != nullptr) {
        // The locale's word characters (alnum and '_') and spaces.
        begin_atom();
        const bool word = n == 'w' || n == 'W';
        out += n == 'W' || n == 'S' ? "[^" : "[";
        out += word ? word_characters(true) : "[:space:]" + non_ascii_members(CharClass::Space);
        out += ']';
        if (notes) notes->locale_classes = notes->char_steps = true;
      } else if (std::strchr("wWsS", n) != nullptr || (n >= '1' && n <= '9')) {
        begin_atom();
        out += '\\';
        out += n;
      } else if ((n == 'n' || n == 't') && text_anchors) {
        begin_atom();
        out += n == 'n' ? "\\n" : "\\t";
      } else {
        // grep and regcomp read \n and \t as the letters (sed's text
        // takes them as a newline and a tab).
        begin_atom();
        i = append_char(out, p, i - 1, options);
      }
      continue;
    }
    switch (c) {
      case '[': {
        begin_atom();
        auto next = copy_bracket(p, i, out, options, notes);
        if (!next) return make_unexpected(next.error());
        i = *next;
        continue;
      }
      case '*':
        if (basic && last == Last::Start) {
          begin_atom();
          out += "\\*";
        } else {
          NOLU_TRY_VOID(repeat("*", "*", true, i + 1));
        }
        break;
      case '^':
        // In basic syntax an anchor only where an expression starts (and
        // so only the first of "^^").
        if (basic && (last != Last::Start || !caret_here)) {
          begin_atom();
          out += "\\^";
        } else if (basic) {
          out += '^';  // a '*' after it is still literal
        } else {
          anchor_starts = last == Last::Start;
          atom = out.size();
          out += '^';
          last = Last::Anchor;
        }
        break;
      case '$': {
        bool at_end = i + 1 == p.size() || (basic && (p.substr(i + 1, 2) == "\\)" || p.substr(i + 1, 2) == "\\|")) ||
                      (!basic && (p[i + 1] == ')' || p[i + 1] == '|'));
        if (basic && !at_end) {
          begin_atom();
          out += "\\$";
        } else if (basic) {
          begin_atom();
          out += '$';
        } else {
          anchor_starts = last == Last::Start;
          atom = out.size();
          out += '$';
          last = Last::Anchor;
        }
        break;
      }
      case '(':
        if (basic) {
          begin_atom();
          out += "\\(";
        } else {
          open_group();
          out += '(';
          last = Last::Start;
        }
        break;
      case ')':
        if (basic) {
          begin_atom();
          out += "\\)";
        } else if (!groups.empty()) {
          out += ')';
          close_group();
        } else if (options.literal_close_paren) {
          begin_atom();
          out += "\\)";
        } else {
          return make_unexpected(kUnmatchedClose);
        }
        break;
      case '{':
        if (basic) {
          begin_atom();
          out += "\\{";
        } else {
          std::string interval;
          auto next = copy_interval(p, i + 1, false, interval, notes);
          if (next) {
            NOLU_TRY_VOID(repeat(interval, "{...}", interval.starts_with("{0"), *next));
            i = *next;
            continue;
          }
          if (!options.literal_brace || next.error() == IntervalFault::OutOfOrder)
            return make_unexpected(interval_error(next.error()));
          begin_atom();
          out += "\\{";
        }
        break;
      case '}':
        begin_atom();
        out += "\\}";
        break;
      case '|': case '+': case '?':
        if (basic) {
          begin_atom();
          out += '\\';
          out += c;
        } else if (c == '|') {
          out += '|';
          last = Last::Start;
        } else {
          NOLU_TRY_VOID(repeat(std::string_view(&c, 1), std::string_view(&c, 1), c == '?', i + 1));
        }
        break;
      default:
        begin_atom();
        // A letter, or what starts a character beyond ASCII ('.' stays the
        // wildcard): a character beyond ASCII is one atom, whole, so a
        // repetition of a repetition groups it whole.
        if ((folds_by_locale(options) && std::isalpha(static_cast<unsigned char>(c))) || (c & 0x80) != 0) {
          i = append_char(out, p, i, options);
          continue;
        }
        out += c;
    }
    ++i;
  }
  if (!groups.empty()) return make_unexpected(kUnmatchedOpen);
  return out;
}

Regex::Regex(std::unique_ptr<re2::RE2> re) : re_(std::move(re)) {}
Regex::Regex(Regex&&) noexcept = default;
Regex& Regex::operator=(Regex&&) noexcept = default;
Regex::~Regex() = default;

Result<Regex, ShellError> Regex::compile(std::string_view pattern, RegexSyntax syntax, RegexOptions options,
                                         std::string_view context, RegexFault* fault) {
  return compile_any({std::string(pattern)}, syntax, options, context, nullptr, fault);
}

Result<Regex, ShellError> Regex::compile_any(const std::vector<std::string>& patterns, RegexSyntax syntax,
                                             RegexOptions options, std::string_view context,
                                             std::vector<std::string>* warnings, RegexFault* fault) {
  TranslationNotes notes;
  // A fault glibc finds too, unless said otherwise.
  auto fail = [&](std::string_view why, RegexFault kind = RegexFault::Invalid) {
    if (fault) *fault = kind;
    std::string text = context.empty() ? std::string(why) : fmt::format("{}: {}", context, why);
    return make_unexpected(ShellError::regex(std::move(text)));
  };
  auto unsupported = [&](std::string_view why) { return fail(why, RegexFault::Unsupported); };
  std::string body;
  for (std::size_t i = 0; i < patterns.size(); ++i) {
    if (i > 0) body += '|';
    std::string one;
    if (syntax == RegexSyntax::Fixed && folds_by_locale(options)) {
      for (std::size_t k = 0; k < patterns[i].size();) k = append_char(one, patterns[i], k, options);
    } else if (syntax == RegexSyntax::Fixed) {
      one = RE2::QuoteMeta(patterns[i]);
    } else if (syntax == RegexSyntax::Perl) {
      one = patterns[i];
    } else {
      auto translated = posix_to_re2(patterns[i], syntax, options, options.newline_in_text, &notes);
      if (warnings) warnings->insert(warnings->end(), notes.warnings.begin(), notes.warnings.end());
      notes.warnings.clear();
      if (!translated) return fail(translated.error());
      one = std::move(*translated);
    }
    if (patterns.size() > 1) one = "(?:" + one + ")";
    body += one;
  }
  // The pattern as the user's alternatives make it, before grep's wrapping.
  const std::string alternatives = body;
  std::string after_non_word;
  if (options.whole_line) body = "^(?:" + body + ")$";
  else if (options.whole_word) {
    // Not \b: "-x" is a whole word in "run -x now", which \b-x\b is not.
    const std::string word = word_characters(options.utf8_classes);
    after_non_word = "[^" + word + "](" + body + ")(?:[^" + word + "]|$)";
    body = "(?:^|[^" + word + "])(" + body + ")(?:[^" + word + "]|$)";
  }
  if (options.multiline) body = "(?m)" + body;
  if (options.multiline && !after_non_word.empty()) after_non_word = "(?m)" + after_non_word;
  RE2::Options o;
  o.set_log_errors(false);
  o.set_never_nl(!options.newline_in_text);
  o.set_dot_nl(options.newline_in_text && !options.multiline);
  // Folding by the locale is in the translated pattern (-P keeps RE2's).
  o.set_case_sensitive(!options.ignore_case || (folds_by_locale(options) && syntax != RegexSyntax::Perl));
  if (options.bytes) o.set_encoding(RE2::Options::EncodingLatin1);
  // POSIX's leftmost-longest, also among fixed strings (an empty one among
  // them takes no other's place).
  o.set_longest_match(syntax != RegexSyntax::Perl);
  o.set_max_mem(64 << 20);
  auto re = std::make_unique<RE2>(body, o);
  if (!re->ok()) {
    // A back-reference reaches RE2 as an escaped digit, which it rejects:
    // say why rather than RE2's "invalid escape sequence".
    const std::string& arg = re->error_arg();
    if (re->error_code() == RE2::ErrorBadEscape && arg.size() == 2 && arg[0] == '\\' && arg[1] >= '1' &&
        arg[1] <= '9')
      return unsupported("back-references are not supported: " + arg);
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
        // glibc takes counts up to RE_DUP_MAX, RE2 up to 1000.
        case RE2::ErrorRepeatSize:
        case RE2::ErrorPatternTooLarge:
          if (notes.largest_count > kMostCopies) return fail("Regular expression too big");
          return unsupported("Regular expression too big");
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
    return unsupported(why);
  }
  Regex out(std::move(re));
  out.locale_classes_ = options.utf8_classes && notes.locale_classes;
  out.folds_case_ = options.utf8_classes && options.ignore_case;
  out.word_boundaries_ = options.utf8_classes && notes.word_boundaries;
  out.steps_by_char_ = options.utf8_classes && (notes.char_steps || options.ignore_case);
  out.word_wrapped_ = options.whole_word && !options.whole_line;
  if (out.word_wrapped_) {
    out.after_non_word_ = std::make_unique<RE2>(after_non_word, o);
    if (!out.after_non_word_->ok()) out.after_non_word_.reset();
  }
  out.record_ = options.newline_in_text;
  out.whole_line_ = options.whole_line;
  // Word boundaries are C.UTF-8's, decided by LocaleNfa on every text,
  // after RE2 found where a match may start (see first_candidate); a whole
  // word without them, on texts with a byte that is no UTF-8 only, where
  // a pattern the automaton cannot take stays RE2's.
  const bool posix = syntax == RegexSyntax::Basic || syntax == RegexSyntax::Extended;
  out.nfa_for_bytes_ =
      (posix || syntax == RegexSyntax::Fixed) && !out.word_boundaries_ && out.word_wrapped_ && options.utf8_classes;
  if ((posix && out.word_boundaries_) || out.nfa_for_bytes_) {
    // Without boundaries, what both read is the pattern itself.
    std::string kept = out.nfa_for_bytes_ ? alternatives : std::string();
    std::string dropped = kept;
    for (std::size_t i = 0; i < patterns.size() && !out.nfa_for_bytes_; ++i) {
      auto k = posix_to_re2(patterns[i], syntax, options, options.newline_in_text, nullptr, Boundaries::Kept);
      auto d = posix_to_re2(patterns[i], syntax, options, options.newline_in_text, nullptr, Boundaries::Dropped);
      if (!k || !d) return fail(!k ? k.error() : d.error());
      if (i > 0) kept += '|', dropped += '|';
      kept += patterns.size() > 1 ? "(?:" + *k + ")" : *k;
      dropped += patterns.size() > 1 ? "(?:" + *d + ")" : *d;
    }
    LocaleNfa::Options no;
    no.multiline = options.multiline;
    no.dot_newline = options.newline_in_text && !options.multiline;
    no.lines = !options.newline_in_text;
    auto nfa = LocaleNfa::compile(kept, no);
    if (nfa && (*nfa)->group_count() != out.group_count()) {
      nfa = make_unexpected(std::string("cannot read the pattern: its groups differ between the matchers"));
    }
    if (options.whole_line) dropped = "^(?:" + dropped + ")$";
    if (options.multiline) dropped = "(?m)" + dropped;
    auto candidates = std::make_unique<RE2>(dropped, o);
    if (out.nfa_for_bytes_ && (!nfa || !candidates->ok())) {
      out.nfa_for_bytes_ = false;
      return out;
    }
    if (!nfa) return unsupported(nfa.error());
    if (!candidates->ok()) return unsupported(candidates->error());
    out.nfa_ = std::move(*nfa);
    out.candidates_ = std::move(candidates);
  }
  return out;
}

std::size_t Regex::step_after_empty(std::string_view text, std::size_t at) const {
  return steps_by_char_ ? utf8_step(text, at) : 1;
}

std::optional<Regex::Undecided> Regex::undecided(std::string_view text) const {
  if (!locale_classes_ && !folds_case_ && !word_boundaries_) return std::nullopt;
  // With C.UTF-8 loaded every character's classes are known: nothing to
  // look for.
  if (class_known(char32_t{0x80})) return std::nullopt;
  // A byte that is no character matches no class either.
  std::optional<Undecided> found;
  (void)first_beyond_ascii(text, [&](char32_t c) {
    if (locale_classes_ || folds_case_) found = Undecided{c, false};
    else found = Undecided{c, true};
    return true;
  });
  return found;
}

std::string Regex::undecided_message(const Undecided& u) {
  const auto code = static_cast<std::uint32_t>(u.c);
  if (!u.boundary) return fmt::format("character classes, \\w and the I flag are not supported for U+{:04X}", code);
  return fmt::format("word boundaries (\\b \\B \\< \\>) next to characters beyond ASCII (U+{:04X}) are not supported",
                     code);
}

Result<bool, ShellError> Regex::search(std::string_view text, const SearchWork& work, bool utf8) const {
  if (!nfa_ || (nfa_for_bytes_ && utf8)) return RE2::PartialMatch(text, *re_);
  std::vector<std::string_view> groups;
  if (!record_) return find_in_lines(text, 0, groups, work);
  const auto candidate = NOLU_TRY(first_candidate(text, 0, work));
  if (!candidate) return false;
  const SkipAhead ahead = [&](std::size_t at) { return first_candidate(text, at, work); };
  return nfa_->search(text, candidate->start, 0, groups, work, nullptr, &ahead);
}

Result<bool, ShellError> Regex::find(std::string_view text, std::size_t from, std::vector<std::string_view>& groups,
                                     const SearchWork& work, bool utf8) const {
  if (!nfa_ || (nfa_for_bytes_ && utf8)) return find_re2(text, from, groups);
  if (from > text.size()) return false;
  if (!record_) return find_in_lines(text, from, groups, work);
  const auto candidate = NOLU_TRY(first_candidate(text, from, work));
  if (!candidate) {
    groups.assign(static_cast<std::size_t>(group_count()) + 1, std::string_view());
    return false;
  }
  const SkipAhead ahead = [&](std::size_t at) { return first_candidate(text, at, work); };
  return nfa_->search(text, candidate->start, static_cast<std::size_t>(group_count()) + 1, groups, work, nullptr,
                      &ahead);
}

Result<std::optional<NextStart>, ShellError> Regex::first_candidate(std::string_view text, std::size_t from,
                                                                   const SearchWork& work) const {
  re2::StringPiece found;
  const bool any = candidates_->Match(text, from, text.size(), RE2::UNANCHORED, &found, 1);
  const std::size_t start = any ? static_cast<std::size_t>(found.data() - text.data()) : text.size();
  const std::size_t end = any ? start + found.size() : text.size();
  // RE2 read up to the candidate's end (at least): the deadline hears of it.
  if (work) NOLU_TRY_VOID(work(end - from));
  if (!any) return std::optional<NextStart>();
  return std::optional<NextStart>(NextStart{start, end});
}

Result<bool, ShellError> Regex::find_in_lines(std::string_view text, std::size_t from,
                                              std::vector<std::string_view>& groups, const SearchWork& work) const {
  // Each line where RE2 finds where a match may start is searched by the
  // automaton from there to the match or the line's end; the lines before
  // it hold none. No byte is read more than a few times, however long the
  // line and however many searches walk along it.
  for (std::size_t pos = from; pos <= text.size();) {
    const auto candidate = NOLU_TRY(first_candidate(text, pos, work));
    if (!candidate) break;
    std::size_t line_end = text.size();
    auto found = find_in_line(text, *candidate, groups, work, line_end);
    if (!found || *found) return found;
    pos = line_end + 1;
  }
  groups.assign(static_cast<std::size_t>(group_count()) + 1, std::string_view());
  return false;
}

Result<bool, ShellError> Regex::find_in_line(std::string_view text, NextStart candidate,
                                             std::vector<std::string_view>& groups, const SearchWork& work,
                                             std::size_t& line_end) const {
  const std::size_t count = static_cast<std::size_t>(group_count()) + 1;
  if (whole_line_) {
    // RE2's candidate is the whole line (its pattern is anchored at both
    // ends), and one may only start there.
    line_end = candidate.end;
    auto length = nfa_->match_at(text, candidate.start, candidate.end, false, count, groups, work);
    if (!length) return make_unexpected(std::move(length).error());
    return *length == candidate.end - candidate.start;
  }
  const SkipAhead ahead = [&](std::size_t at) { return first_candidate(text, at, work); };
  if (!word_wrapped_) return nfa_->search(text, candidate.start, count, groups, work, &line_end, &ahead);
  // A whole word, as GNU grep finds one: the leftmost match; when it is
  // not a whole word, the longest shorter match at the same start; then
  // the next start.
  for (std::size_t start = candidate.start;;) {
    auto found = nfa_->search(text, start, count, groups, work, &line_end, &ahead);
    if (!found || !*found) return found;
    const auto at = static_cast<std::size_t>(groups[0].data() - text.data());
    std::size_t length = groups[0].size();
    for (;;) {
      if (!word_before(text, at) && !word_at(text, at + length)) return true;
      if (length == 0) break;
      auto shorter = nfa_->match_at(text, at, at + length - 1, true, count, groups, work);
      if (!shorter) return make_unexpected(std::move(shorter).error());
      if (!*shorter || **shorter == 0) break;
      length = **shorter;
    }
    if (at >= text.size() || text[at] == '\n') {
      line_end = at;
      return false;
    }
    start = at + utf8_step(text, at);
  }
}

bool Regex::find_re2(std::string_view text, std::size_t from, std::vector<std::string_view>& groups) const {
  const std::size_t skip = word_wrapped_ ? 1 : 0;
  const auto n = static_cast<std::size_t>(re_->NumberOfCapturingGroups()) + 1 - skip;
  groups.assign(n, std::string_view());
  if (from > text.size()) return false;
  // Enough room for the groups of any pattern the shell compiles.
  re2::StringPiece found[11];
  const std::size_t want = std::min<std::size_t>(n + skip, 11);
  // A whole word may follow the character before `from` (the non-word
  // character that ended the last match, or a space the last one left).
  std::size_t start = from > 0 && skip ? from - 1 : from;
  for (;;) {
    if (!re_->Match(text, start, text.size(), RE2::UNANCHORED, found, static_cast<int>(want))) return false;
    if (!skip || static_cast<std::size_t>(found[1].data() - text.data()) >= from) break;
    // The match began before `from` (`^` took the early start): one may
    // still begin at `from`, after the character before it.
    if (start < from && after_non_word_ &&
        after_non_word_->Match(text, start, text.size(), RE2::ANCHOR_START, found, static_cast<int>(want)))
      break;
    start = from;
  }
  for (std::size_t i = skip; i < want; ++i) groups[i - skip] = std::string_view(found[i].data(), found[i].size());
  return true;
}

bool Regex::may_be_long(std::string_view text) const noexcept {
  // A bound on the automaton's steps (a thread per instruction at most, at
  // each character) past which a search may take a few tens of
  // milliseconds.
  constexpr std::size_t kLongSearch = std::size_t{1} << 22;
  return nfa_ && !nfa_for_bytes_ && text.size() >= kLongSearch / nfa_->size();
}

int Regex::group_count() const { return re_->NumberOfCapturingGroups() - (word_wrapped_ ? 1 : 0); }

}  // namespace nolu::shell::exec
