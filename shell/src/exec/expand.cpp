// Word expansion: brace expansion, tilde, parameters, command substitution
// and arithmetic, then field splitting on IFS, pathname expansion and quote
// removal. Quotedness travels with the text: a Field keeps the plain text
// and, beside it, a pattern in which quoted characters are escaped, so a
// quoted "*" never globs while an unquoted $var holding "*" does.
#include <fmt/format.h>

#include <algorithm>
#include <cctype>

#include "executor.hpp"
#include "nolu/shell/escape.hpp"
#include "nolu/shell/parse.hpp"
#include "nolu/shell/path.hpp"
#include "nolu/shell/pattern.hpp"
#include "unicode.hpp"

namespace nolu::shell::exec {

namespace {

// A quoted part of a [[ =~ ]] pattern, as bash quotes it for regcomp: the
// characters special in extended syntax escaped, no other (a quoted '<'
// stays the letter: escaped, it would be \<, the start of a word).
std::string regex_escape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    // A backslash goes before each special character, so a quoted "a.c" becomes "a\.c" and its dot
    // matches only a dot.
    if (std::string_view("\\.[]()*+?{}|^$").find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

// How an unquoted expansion result splits on IFS.
struct IfsSplit {
  // These are views into the string given to split_ifs, so they may be used only while that string
  // is alive and unchanged.
  std::vector<std::string_view> fields;
  bool cut = false;           // stopped at the most fields allowed
  bool leading = false;       // starts with a delimiter
  bool hard_leading = false;  // ... that holds a non-blank IFS character
  bool trailing = false;      // ends with a delimiter
};

// Splits `v` at characters of `ifs`. Runs of space, tab or newline that are in IFS count as one
// delimiter, while every other IFS character ends a field by itself, so "a::b" with IFS ":" gives
// "a", "" and "b". Delimiters at either end give no field here; the flags report them, because
// only the caller knows whether text stands next to the expansion.
IfsSplit split_ifs(std::string_view v, std::string_view ifs, std::size_t max_fields) {
  auto is_ifs = [&](char c) { return ifs.find(c) != std::string_view::npos; };
  auto is_blank = [&](char c) { return (c == ' ' || c == '\t' || c == '\n') && is_ifs(c); };
  IfsSplit r;
  std::size_t i = 0;
  const std::size_t n = v.size();
  while (i < n && is_blank(v[i])) {
    ++i;
    r.leading = true;
  }
  // One non-blank delimiter at the front is consumed with the blanks around it. A second one is
  // left to the loop, where it yields an empty field: "::a" sets hard_leading and gives "" and
  // "a".
  if (i < n && is_ifs(v[i])) {
    r.leading = r.hard_leading = true;
    ++i;
    while (i < n && is_blank(v[i])) ++i;
  }
  // The value is empty or held nothing but a delimiter. An empty value sets no flag, while " "
  // sets both leading and trailing with no fields, so it can still separate the text on its two
  // sides.
  if (i == n) {
    r.trailing = r.leading;
    return r;
  }
  while (i < n) {
    // The limit is tested before another field is stored, so a value with exactly max_fields
    // fields is not reported as cut.
    if (r.fields.size() == max_fields) {
      r.cut = true;
      return r;
    }
    std::size_t start = i;
    while (i < n && !is_ifs(v[i])) ++i;
    r.fields.push_back(v.substr(start, i - start));
    // The text ended inside a field, so trailing stays false and whatever follows the expansion in
    // the word joins this last field.
    if (i == n) break;
    while (i < n && is_blank(v[i])) ++i;
    // Blanks, one non-blank IFS character and more blanks form a single delimiter: with IFS " :"
    // the value "a : b" gives two fields, not three.
    if (i < n && is_ifs(v[i])) {
      ++i;
      while (i < n && is_blank(v[i])) ++i;
    }
    if (i == n) r.trailing = true;
  }
  return r;
}

// ---- brace expansion ----

struct BraceSpan {
  // Byte offsets of the '{' and the matching '}' in the searched text; the text before `open` and
  // after `close` is kept around each alternative.
  std::size_t open, close;
  std::vector<std::string> alternatives;
};

// Accepts an optional sign and decimal digits, at most 18 characters in all. That bound keeps
// std::stoll from going out of range and also lets the caller subtract two results without
// overflow. `out` is left alone on failure.
bool parse_seq_int(std::string_view s, std::int64_t& out) {
  if (s.empty()) return false;
  std::size_t i = (s[0] == '-' || s[0] == '+') ? 1 : 0;
  if (i == s.size() || s.size() > 18) return false;
  for (std::size_t k = i; k < s.size(); ++k)
    if (!std::isdigit(static_cast<unsigned char>(s[k]))) return false;
  out = std::stoll(std::string(s));
  return true;
}

// {x..y[..step]} as its items; false when the text is not a sequence or it
// would exceed the budget (reported through `too_big`).
bool sequence_items(std::string_view body, std::vector<std::string>& items, std::uint64_t budget, bool& too_big) {
  auto dots = body.find("..");
  if (dots == std::string_view::npos) return false;
  std::string_view a = body.substr(0, dots);
  std::string_view rest = body.substr(dots + 2);
  std::string_view b = rest;
  std::int64_t step = 1;
  auto dots2 = rest.find("..");
  if (dots2 != std::string_view::npos) {
    b = rest.substr(0, dots2);
    if (!parse_seq_int(rest.substr(dots2 + 2), step)) return false;
    // The direction comes from the endpoints alone, so the sign of the step is dropped: {1..5..-2}
    // gives 1, 3, 5. A step of 0 becomes 1, which also keeps the division below valid.
    if (step < 0) step = -step;
    if (step == 0) step = 1;
  }
  std::int64_t x, y;
  if (parse_seq_int(a, x) && parse_seq_int(b, y)) {
    // Both ends are counted and the division rounds down: {1..10..3} has 9 / 3 + 1 = 4 items,
    // namely 1, 4, 7 and 10.
    std::uint64_t count = static_cast<std::uint64_t>(x < y ? y - x : x - y) / static_cast<std::uint64_t>(step) + 1;
    // The count is refused before a single item is built. The return value is true because the
    // text is a sequence; the caller has to look at too_big to learn that `items` is unfilled.
    if (count > budget / 2) {
      too_big = true;
      return true;
    }
    // A leading zero on either end pads every item to the longer end's width, the sign included.
    // For {-05..5} the width is 3, so the items run from -05 to 005.
    bool pad = (a.size() > 1 && (a[0] == '0' || (a[0] == '-' && a[1] == '0'))) ||
               (b.size() > 1 && (b[0] == '0' || (b[0] == '-' && b[1] == '0')));
    std::size_t width = pad ? std::max(a.size(), b.size()) : 0;
    for (std::uint64_t k = 0; k < count; ++k) {
      std::int64_t v = x < y ? x + static_cast<std::int64_t>(k) * step : x - static_cast<std::int64_t>(k) * step;
      // The magnitude is formatted first and the sign put on last, so that the padding zeros land
      // between the two: -5 at width 3 becomes "5", "05", "-05".
      std::string s = std::to_string(v < 0 ? -v : v);
      std::size_t digits = width > 0 ? width - (v < 0 ? 1 : 0) : 0;
      if (s.size() < digits) s.insert(0, digits - s.size(), '0');
      if (v < 0) s.insert(0, 1, '-');
      items.push_back(std::move(s));
    }
    return true;
  }
  // Single ASCII letters step through character codes, up or down and both ends included. A range
  // of mixed case such as {Z..a} therefore also yields the punctuation between the two letters.
  if (a.size() == 1 && b.size() == 1 && std::isalpha(static_cast<unsigned char>(a[0])) &&
      std::isalpha(static_cast<unsigned char>(b[0]))) {
    int from = a[0], to = b[0];
    for (int c = from; from <= to ? c <= to : c >= to; c += from <= to ? static_cast<int>(step) : -static_cast<int>(step))
      items.emplace_back(1, static_cast<char>(c));
    return true;
  }
  return false;
}

// The leftmost brace expression of `s` with two or more alternatives or a
// sequence (an enclosing pair that is neither leaves its inner ones valid:
// "{x{a,b}}" expands the inner pair). One pass over the text.
std::optional<BraceSpan> find_brace(std::string_view s, std::uint64_t budget, bool& too_big) {
  struct Open {
    std::size_t at;
    std::vector<std::size_t> commas;  // at this pair's own level
  };
  // Holds the pairs still open, innermost last. A comma belongs to the top one only, so in
  // "{a,{b,c}}" the outer pair sees one comma. A comma or '}' outside any pair is plain text.
  std::vector<Open> stack;
  std::optional<BraceSpan> best;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '{') {
      stack.push_back({i, {}});
    } else if (c == ',' && !stack.empty()) {
      stack.back().commas.push_back(i);
    } else if (c == '}' && !stack.empty()) {
      Open o = std::move(stack.back());
      stack.pop_back();
      // Inner pairs close before outer ones, so a later hit replaces `best` only if it opens
      // further left. In "{x,{a,b}}" the inner pair is found first and then gives way to the
      // outer; in "{a,b}{c,d}" the second pair is skipped.
      if (best && best->open < o.at) continue;
      BraceSpan span{o.at, i, {}};
      // A comma makes the pair a list, even if an alternative is empty: "{a,}" gives "a" and "".
      // Only a pair without commas is tried as a sequence, and "{}" is neither.
      if (!o.commas.empty()) {
        std::size_t from = o.at + 1;
        for (std::size_t comma : o.commas) {
          span.alternatives.emplace_back(s.substr(from, comma - from));
          from = comma + 1;
        }
        span.alternatives.emplace_back(s.substr(from, i - from));
      } else if (!sequence_items(s.substr(o.at + 1, i - o.at - 1), span.alternatives, budget, too_big)) {
        continue;
      }
      if (too_big) return std::nullopt;
      best = std::move(span);
    }
  }
  return best;
}

// All brace expansions of one literal text.
// `budget` is what the run can spend; errors name the memory limit.
Result<std::vector<std::string>, ShellError> brace_expand(std::string_view text, std::uint64_t budget,
                                                          std::uint64_t limit) {
  // Each pass replaces the leftmost brace expression of every word by its alternatives, until a
  // pass finds none. "{a,b}{1,2}" becomes "a{1,2}" and "b{1,2}", then a1, a2, b1, b2; a last pass
  // changes nothing and ends the loop. New words take their parent's place, which keeps the
  // left-to-right order.
  std::vector<std::string> cur{std::string(text)};
  bool changed = true;
  while (changed) {
    changed = false;
    std::vector<std::string> next;
    std::uint64_t size = 0;
    // Both levels are alive at once, each string object in a vector that
    // may have doubled.
    for (const auto& s : cur) size += 2 * sizeof(std::string) + s.size();
    for (auto& s : cur) {
      bool too_big = false;
      auto span = find_brace(s, budget, too_big);
      if (too_big)
        return make_unexpected(
            ShellError::limit(fmt::format("memory limit exceeded: brace expansion exceeds {} bytes", limit)));
      if (!span) {
        size += 2 * sizeof(std::string) + s.size();
        next.push_back(std::move(s));
        continue;
      }
      changed = true;
      // Both views point into `s`, which must stay untouched in `cur` until all its alternatives
      // are built; only the branch without a span may move it away.
      std::string_view prefix = std::string_view(s).substr(0, span->open);
      std::string_view suffix = std::string_view(s).substr(span->close + 1);
      for (const auto& alt : span->alternatives) {
        // The size is added up and tested before the word is allocated, so an expansion that
        // multiplies quickly is stopped without first taking the memory.
        size += 2 * sizeof(std::string) + prefix.size() + alt.size() + suffix.size();
        if (size > budget)
          return make_unexpected(
              ShellError::limit(fmt::format("memory limit exceeded: brace expansion exceeds {} bytes", limit)));
        std::string word;
        word.reserve(prefix.size() + alt.size() + suffix.size());
        word.append(prefix).append(alt).append(suffix);
        next.push_back(std::move(word));
      }
    }
    cur = std::move(next);
  }
  return cur;
}

// Adds text to one field and, for the modes that read it, to the pattern beside it. `mode` is the
// Mode enum cast to int by the callers, so the case numbers here must stay in step with that enum.
// In any other mode the pattern is left as it is.
void append_text(Field& f, std::string_view text, bool quoted, int mode) {
  f.text.append(text);
  switch (mode) {
    case 0:  // Fields
    case 2:  // Pattern
      if (quoted) f.pattern += pattern_escape(text);
      else f.pattern.append(text);
      break;
    case 3:  // Regex
      if (quoted) f.pattern += regex_escape(text);
      else f.pattern.append(text);
      break;
    default:
      break;
  }
}

// Names that the unset-variable checks let through. "$!" has no value in param_value but is in
// this list, so under nounset it expands to nothing, whereas a missing "$1" aborts the script.
bool is_special_param(std::string_view name) {
  return name.size() == 1 && std::string_view("@*#?$!-0").find(name[0]) != std::string_view::npos;
}

}  // namespace

// ---- entry points ----

Task<Result<std::vector<std::string>, ShellError>> Executor::expand_words(std::span<const Word> words, Io& io) {
  // charge_fields only answers true or false; the error behind a refusal is picked up from this
  // scope. That is why each failed charge below returns budget.refused().
  FieldScope budget(*this);
  std::vector<std::string> out;
  out.reserve(words.size());
  for (const Word& w : words) {
    // Plain literal words (the common case) need no expansion machinery.
    bool plain = !w.has_brace && w.is_literal();
    if (plain) {
      for (const auto& p : w.parts) {
        // An unquoted glob character needs the full path because only that path calls glob. A
        // quoted "*" can stay on the short one, its text being final.
        if (!p.quoted && p.text.find_first_of("*?[") != std::string::npos) {
          plain = false;
          break;
        }
      }
    }
    if (plain) {
      // A quoted part makes the word an argument even when empty, so "" passes one empty argument,
      // while a word of empty unquoted parts passes none.
      bool exists = false;
      for (const auto& p : w.parts) exists = exists || p.quoted || !p.text.empty();
      if (exists) out.push_back(w.literal_text());
      continue;
    }
    NOLU_CO_AWAIT_TRY(auto fields, expand_word(w, Mode::Fields, io));
    // expand_word returns normally after a refused charge, with whatever fields it had by then.
    // This test has to come before they are used, or a truncated expansion would be taken for the
    // whole.
    if (budget.refused()) co_return make_unexpected(std::move(*budget.refused()));
    // An abort is not an error result either: the words gathered so far are returned, and the
    // caller has to test aborted() before acting on them.
    if (aborted()) co_return out;
    std::uint64_t bytes = 0;
    for (auto& f : fields) {
      // The argument's string object; its text was held as the field's.
      if (!charge_fields(2 * sizeof(std::string))) co_return make_unexpected(std::move(*budget.refused()));
      bytes += f.text.size();
      if (bytes > limits_.max_memory)
        co_return make_unexpected(ShellError::limit(
            fmt::format("memory limit exceeded: expanded word exceeds {} bytes", limits_.max_memory)));
      // Globbing reads the pattern, where quoted characters are escaped. When nothing matches,
      // control falls through to the plain text, so an unmatched *.c is passed on as it was
      // written.
      if (!state_->options.noglob && pattern_has_magic(f.pattern)) {
        NOLU_CO_AWAIT_TRY(auto matches, glob(f.pattern));
        if (!matches.empty()) {
          for (auto& m : matches) {
            if (!charge_fields(2 * sizeof(std::string) + m.size()))
              co_return make_unexpected(std::move(*budget.refused()));
            out.push_back(std::move(m));
          }
          continue;
        }
      }
      out.push_back(std::move(f.text));
    }
  }
  co_return out;
}

// String mode does no splitting, so all the text gathers in a single field and fields[0] is the
// whole result. No field is left when nothing came into being, as for an unquoted unset variable,
// and that reads as an empty string.
Task<Result<std::string, ShellError>> Executor::expand_string(const Word& word, Io& io) {
  if (word.is_literal()) co_return word.literal_text();
  FieldScope budget(*this);
  NOLU_CO_AWAIT_TRY(auto fields, expand_word(word, Mode::String, io));
  if (budget.refused()) co_return make_unexpected(std::move(*budget.refused()));
  if (fields.empty()) co_return std::string();
  if (fields[0].text.size() > limits_.max_memory)
    co_return make_unexpected(ShellError::limit(
        fmt::format("memory limit exceeded: expanded word exceeds {} bytes", limits_.max_memory)));
  co_return std::move(fields[0].text);
}

// Returns the pattern side of the field instead of the text, so that characters quoted in the word
// are still escaped when the pattern is matched.
Task<Result<std::string, ShellError>> Executor::expand_pattern(const Word& word, Io& io) {
  FieldScope budget(*this);
  NOLU_CO_AWAIT_TRY(auto fields, expand_word(word, Mode::Pattern, io));
  if (budget.refused()) co_return make_unexpected(std::move(*budget.refused()));
  if (fields.empty()) co_return std::string();
  co_return std::move(fields[0].pattern);
}

// Works like expand_pattern, but quoted text has been escaped by regex_escape instead of
// pattern_escape, so the result suits a regular expression and not the glob matcher.
Task<Result<std::string, ShellError>> Executor::expand_regex(const Word& word, Io& io) {
  FieldScope budget(*this);
  NOLU_CO_AWAIT_TRY(auto fields, expand_word(word, Mode::Regex, io));
  if (budget.refused()) co_return make_unexpected(std::move(*budget.refused()));
  if (fields.empty()) co_return std::string();
  co_return std::move(fields[0].pattern);
}

// Expands one word into the fields that really exist. Braces are handled in Fields mode only; in
// the other modes they stay literal text. Success does not mean completeness: callers check for a
// refused budget and for aborted() as well.
Task<Result<std::vector<Field>, ShellError>> Executor::expand_word(const Word& word, Mode mode, Io& io) {
  std::vector<Field> fields;
  if (mode == Mode::Fields && word.has_brace) {
    // Alternatives per literal part; words are the cartesian product, the
    // leftmost part varying slowest.
    std::vector<std::vector<std::string>> alternatives(word.parts.size());
    std::uint64_t combinations = 1;
    for (std::size_t i = 0; i < word.parts.size(); ++i) {
      const auto& p = word.parts[i];
      // An empty list means that the part keeps its own text and does not multiply the
      // combinations. Every part that gets past this test ends up with at least one alternative,
      // since brace_expand returns a text without braces unchanged.
      if (p.kind != WordPart::Kind::Literal || p.quoted || p.text.find('{') == std::string::npos) continue;
      alternatives[i] = NOLU_CO_TRY(brace_expand(p.text, budget_left(), limits_.max_memory));
      combinations *= alternatives[i].size();
      if (combinations > limits_.max_memory)
        co_return make_unexpected(ShellError::limit(
            fmt::format("memory limit exceeded: brace expansion exceeds {} bytes", limits_.max_memory)));
    }
    std::vector<std::size_t> index(word.parts.size(), 0);
    std::vector<const std::string*> overrides(word.parts.size(), nullptr);
    for (std::uint64_t n = 0; n < combinations; ++n) {
      for (std::size_t i = 0; i < word.parts.size(); ++i)
        overrides[i] = alternatives[i].empty() ? nullptr : &alternatives[i][index[i]];
      // Each combination expands all parts anew, so a command substitution in the word runs once
      // per combination: in {a,b}$(cmd) the command runs twice, in order.
      std::vector<Field> one(1);
      NOLU_CO_TRY_VOID(co_await expand_parts(word.parts, mode, false, io, one, &overrides));
      if (aborted()) co_return fields;
      for (auto& f : one) {
        if (!f.exists) continue;
        // A refused charge ends the loop with a normal return; the entry point that opened the
        // scope turns it into the error.
        if (!charge_fields(2 * sizeof(Field) + f.text.size() + f.pattern.size())) co_return fields;
        fields.push_back(std::move(f));
      }
      // Counts up like an odometer with the last part fastest. With 2 and 3 alternatives the index
      // goes 00, 01, 02, 10, 11, 12; a part that wraps to 0 carries into the one on its left.
      for (std::size_t i = word.parts.size(); i-- > 0;) {
        if (alternatives[i].empty()) continue;
        if (++index[i] < alternatives[i].size()) break;
        index[i] = 0;
      }
      NOLU_CO_TRY_VOID(co_await checkpoint());
    }
    co_return fields;
  }
  // expand_parts writes to fields.back(), so there must be one field to begin with. It does not
  // exist yet, and becomes an argument only if something marks it.
  fields.emplace_back();
  NOLU_CO_TRY_VOID(co_await expand_parts(word.parts, mode, false, io, fields));
  // Removes fields that were opened but never filled, such as the one add_value opens after a
  // trailing delimiter.
  std::erase_if(fields, [](const Field& f) { return !f.exists; });
  co_return fields;
}

// Appends each part to the last field, so neighbouring parts join into one word and only a split
// or a positional parameter opens another. `in_quotes` passes the quotedness of an enclosing
// "${x:-word}" down to the parts of its word. `overrides`, if given, runs parallel to `parts`, a
// null entry meaning the part's own text.
Task<Done> Executor::expand_parts(const AstVector<WordPart>& parts, Mode mode, bool in_quotes, Io& io,
                                  std::vector<Field>& fields, const std::vector<const std::string*>* overrides) {
  for (std::size_t i = 0; i < parts.size(); ++i) {
    // Once a charge was refused the fields are incomplete and will be thrown away, so later parts,
    // which might run commands, are not started.
    if (field_budget_ && field_budget_->refused) co_return Done{};
    const WordPart& part = parts[i];
    const bool quoted = in_quotes || part.quoted;
    switch (part.kind) {
      case WordPart::Kind::Literal: {
        const std::string_view text = overrides && (*overrides)[i] ? std::string_view(*(*overrides)[i]) : std::string_view(part.text);
        append_text(fields.back(), text, quoted, static_cast<int>(mode));
        if (quoted || !text.empty()) fields.back().exists = true;
        break;
      }
      case WordPart::Kind::Tilde: {
        std::string home;
        if (part.text.empty()) {
          const std::string* h = var("HOME");
          home = h ? *h : "/";
        } else {
          home = "~" + std::string(part.text);  // there are no other users
        }
        // Added as quoted text, so a home directory with spaces or a "*" is neither split nor
        // globbed. The field is marked as existing even if HOME is set but empty.
        append_text(fields.back(), home, true, static_cast<int>(mode));
        fields.back().exists = true;
        break;
      }
      case WordPart::Kind::Param:
        NOLU_CO_TRY_VOID(co_await expand_param(part, mode, quoted, io, fields));
        if (aborted()) co_return Done{};
        break;
      case WordPart::Kind::CommandSub: {
        NOLU_CO_AWAIT_TRY(std::string out, command_substitution(*part.body, io));
        // Held while its copy goes into the fields.
        if (!charge_fields(out.size())) co_return Done{};
        add_value(out, mode, quoted, fields);
        break;
      }
      case WordPart::Kind::Arith: {
        // The expression is expanded to one string first, parameters and substitutions included,
        // and only then evaluated.
        NOLU_CO_AWAIT_TRY(std::string text, expand_string(*part.arg, io));
        if (aborted()) co_return Done{};
        auto v = NOLU_CO_TRY(arith(text, io));
        // arith can come back with neither an error nor a value; the part then adds nothing and
        // the expansion ends here.
        if (!v) co_return Done{};
        // The number goes through splitting like any other value: with IFS set to "0", an unquoted
        // result of 101 becomes two fields, "1" and "1".
        add_value(std::to_string(*v), mode, quoted, fields);
        break;
      }
    }
  }
  co_return Done{};
}

// The common way in for the results of parameters, commands and arithmetic. It appends to the last
// field, splits only unquoted values in Fields mode, and reports a refused charge through the
// budget scope because it returns nothing.
void Executor::add_value(std::string_view value, Mode mode, bool quoted, std::vector<Field>& fields) const {
  const int m = static_cast<int>(mode);
  // The text, and beside it the pattern unless the word is a plain string.
  const std::uint64_t copies = mode == Mode::String ? 1 : 2;
  if (quoted || mode != Mode::Fields) {
    if (!charge_fields(copies * value.size())) return;
    append_text(fields.back(), value, quoted, m);
    if (quoted || !value.empty()) fields.back().exists = true;
    return;
  }
  // An unset IFS and an empty one differ: unset means space, tab and newline, while empty turns
  // splitting off and keeps the value in one piece.
  const std::string* ifs_var = var("IFS");
  std::string_view ifs = ifs_var ? std::string_view(*ifs_var) : std::string_view(" \t\n");
  if (ifs.empty()) {
    if (!charge_fields(copies * value.size())) return;
    append_text(fields.back(), value, false, m);
    if (!value.empty()) fields.back().exists = true;
    return;
  }
  // Each field costs its object (in a vector that may have doubled) and
  // its view while splitting: split no further than the budget allows.
  constexpr std::uint64_t kPerField = 2 * sizeof(Field) + sizeof(std::string_view);
  // This limit only keeps the list of views from growing far past the budget. It allows up to one
  // field more than can be paid for, so the charge below still makes the exact decision.
  const std::uint64_t affordable = field_budget_ ? budget_left() / kPerField + 1 : UINT64_MAX;
  IfsSplit split = split_ifs(value, ifs, static_cast<std::size_t>(std::min<std::uint64_t>(affordable, SIZE_MAX)));
  // A cut split has no true total to charge, so the largest amount is charged instead, which makes
  // the budget record a refusal for the entry point to report.
  if (split.cut || !charge_fields(split.fields.size() * kPerField + copies * value.size())) {
    (void)charge_fields(UINT64_MAX);  // refused: ends the expansion
    return;
  }
  // Closes the current field and opens the next. Without `force` a field that does not exist yet
  // is kept open, so a leading blank makes no empty argument: with x=" a", $x gives "a" and b$x
  // gives "b" and "a". A non-blank delimiter forces it: ":a" with IFS ":" gives "" and "a".
  auto finish = [&](bool force) {
    Field& cur = fields.back();
    if (cur.exists || force) {
      cur.exists = true;
      fields.emplace_back();
    }
  };
  if (split.leading) finish(split.hard_leading);
  for (std::size_t k = 0; k < split.fields.size(); ++k) {
    if (k > 0) finish(true);
    append_text(fields.back(), split.fields[k], false, m);
    fields.back().exists = true;
  }
  // Leaves a fresh field open for text that follows: with x="a ", ${x}b gives "a" and "b". If
  // nothing follows, expand_word drops it, so a trailing delimiter adds no empty argument.
  if (split.trailing) finish(false);
}

// Splits a line among at most max_fields variables. `escaped` is either empty or has one entry per
// byte of `line`. A max_fields of 0 never equals the count tested below and so sets no limit.
// Unlike split_ifs this returns copies, and a non-blank delimiter at the front gives an empty
// first field.
std::vector<std::string> Executor::split_for_read(std::string_view line, std::size_t max_fields,
                                                  const std::vector<bool>& escaped) const {
  const std::string* ifs_var = var("IFS");
  std::string_view ifs = ifs_var ? std::string_view(*ifs_var) : std::string_view(" \t\n");
  std::vector<std::string> out;
  // An escaped character is never a delimiter or a blank to trim, whatever IFS holds.
  auto is_ifs = [&](std::size_t i) {
    return (escaped.empty() || !escaped[i]) && ifs.find(line[i]) != std::string_view::npos;
  };
  auto is_blank = [&](std::size_t i) { return is_ifs(i) && (line[i] == ' ' || line[i] == '\t' || line[i] == '\n'); };
  std::size_t i = 0;
  while (i < line.size() && is_blank(i)) ++i;
  while (i < line.size()) {
    // Reached before the last allowed field is cut: "a b  c " with two variables gives "a" and "b
    // c", the inner blanks kept.
    if (out.size() + 1 == max_fields) {
      // The last variable takes the rest, without trailing IFS blanks.
      std::size_t end = line.size();
      while (end > i && is_blank(end - 1)) --end;
      out.emplace_back(line.substr(i, end - i));
      return out;
    }
    std::size_t start = i;
    while (i < line.size() && !is_ifs(i)) ++i;
    out.emplace_back(line.substr(start, i - start));
    while (i < line.size() && is_blank(i)) ++i;
    if (i < line.size() && is_ifs(i)) {
      ++i;
      while (i < line.size() && is_blank(i)) ++i;
    }
  }
  return out;
}

// ---- parameters ----

std::optional<std::string_view> Executor::param_value(std::string_view name) {
  // The returned view points into the parameters, a variable or param_scratch_. It lasts only
  // until that storage changes, and another call may overwrite the scratch string, so a caller
  // that expands anything in between has to copy it first.
  const auto& pos = state_->positional;
  if (!name.empty() && std::isdigit(static_cast<unsigned char>(name[0]))) {
    if (name == "0") return std::string_view(state_->script_name);
    std::size_t n = 0;
    // Leaving as soon as the number exceeds the parameter count also keeps `n` from overflowing,
    // however many digits the name has.
    for (char c : name) {
      n = n * 10 + static_cast<std::size_t>(c - '0');
      if (n > pos.size()) return std::nullopt;
    }
    return std::string_view(pos[n - 1]);
  }
  if (name.size() == 1) {
    switch (name[0]) {
      case '#': param_scratch_ = std::to_string(pos.size()); return std::string_view(param_scratch_);
      case '?': param_scratch_ = std::to_string(state_->last_status); return std::string_view(param_scratch_);
      // "$$" is a constant here, and "$!" has no value at any time.
      case '$': return std::string_view("1");
      case '!': return std::nullopt;
      // expand_param sends "@" and "*" to expand_positional before it asks for a value, so this
      // space-joined form does not reach its fields.
      case '@': case '*': param_scratch_ = join(pos, " "); return std::string_view(param_scratch_);
      case '-':
        param_scratch_ = option_letters(state_->options);
        return std::string_view(param_scratch_);
      default: break;
    }
  }
  const std::string* v = var(name);
  return v ? std::optional<std::string_view>(*v) : std::nullopt;
}

namespace {

// Character boundaries of UTF-8 text, stepped without a table of offsets
// (which would cost eight bytes per character); an invalid byte is a
// character of its own, as in utf8_offsets.
bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }
// Moves at least one byte and then past continuation bytes, so it must be called with i < s.size()
// for the result to stay in range.
std::size_t next_boundary(std::string_view s, std::size_t i) {
  ++i;
  while (i < s.size() && is_continuation(s[i])) ++i;
  return i;
}
// Needs i > 0, because the first decrement would wrap at 0; the loops using it test for 0 before
// they step. For a two-byte character at the start it goes from 2 to 0.
std::size_t prev_boundary(std::string_view s, std::size_t i) {
  --i;
  while (i > 0 && is_continuation(s[i])) --i;
  return i;
}
// The byte offset of character `k` (the size when k is past the end).
std::size_t byte_of_char(std::string_view s, std::size_t k) {
  std::size_t i = 0;
  for (; k > 0 && i < s.size(); --k) i = next_boundary(s, i);
  return i;
}

// `check(bytes, result_size)` is told the size of each match attempt and of
// the result so far, and may end the loop.
using Check = std::function<Done(std::size_t, std::size_t)>;

// Removes a matching prefix or suffix by trying the pattern at one character boundary after
// another; the first match in the chosen direction is the shortest or longest one wanted. Without
// a match the value comes back whole.
Result<std::string, ShellError> remove_affix(const std::string& v, const std::string& pat, ParamOp op,
                                              const Check& check) {
  const bool prefix = op == ParamOp::RemoveShortPrefix || op == ParamOp::RemoveLongPrefix;
  const bool longest = op == ParamOp::RemoveLongPrefix || op == ParamOp::RemoveLongSuffix;
  if (!pattern_has_magic(pat)) {
    std::string lit = pattern_unescape(pat);
    // Text without magic matches only itself, so the short and the long form agree and one
    // comparison is enough.
    if (prefix && v.starts_with(lit)) return v.substr(lit.size());
    if (!prefix && v.ends_with(lit)) return v.substr(0, v.size() - lit.size());
    return v;
  }
  // The shortest prefix and the longest suffix are found from the front.
  const bool ascending = prefix != longest;
  std::string_view sv(v);
  // `k` is where the value is cut: the prefix lies before it, the suffix from it on. With "a.b.c"
  // and pattern "*.", # goes up and stops at 2, leaving "b.c", while ## comes down from 5 and
  // stops at 4, leaving "c".
  std::size_t k = ascending ? 0 : v.size();
  while (true) {
    // Called before each match with the bytes about to be matched, so a long value with a costly
    // pattern can be stopped between attempts.
    NOLU_TRY_VOID(check(prefix ? k : v.size() - k, 0));
    if (prefix && pattern_match(pat, sv.substr(0, k))) return v.substr(k);
    if (!prefix && pattern_match(pat, sv.substr(k))) return v.substr(0, k);
    // Tested after the match so that both the empty affix and the whole value are tried, and
    // before the step so that prev_boundary is not called at 0.
    if (ascending ? k == v.size() : k == 0) break;
    k = ascending ? next_boundary(sv, k) : prev_boundary(sv, k);
  }
  return v;
}

// Literal patterns use plain string search. Patterns with magic are tried at character boundaries,
// always from the longest candidate down. The anchored forms replace at most one match, at their
// end of the value.
Result<std::string, ShellError> replace(const std::string& v, const std::string& pat, const std::string& rep,
                                        ParamOp op, const Check& check) {
  if (!pattern_has_magic(pat)) {
    std::string lit = pattern_unescape(pat);
    if (op == ParamOp::ReplacePrefix) return v.starts_with(lit) ? rep + v.substr(lit.size()) : v;
    if (op == ParamOp::ReplaceSuffix) return v.ends_with(lit) ? v.substr(0, v.size() - lit.size()) + rep : v;
    // An empty string would be found at the same position over and over, so an empty pattern
    // replaces nothing.
    if (lit.empty()) return v;
    std::string out;
    std::size_t from = 0;
    while (true) {
      auto at = v.find(lit, from);
      if (at == std::string::npos) break;
      NOLU_TRY_VOID(check(at - from + rep.size(), out.size()));
      out.append(v, from, at - from).append(rep);
      // The search goes on behind the match and does not look at inserted text: replacing every
      // "aa" in "aaa" by "b" gives "ba", and a replacement that contains the pattern cannot loop.
      from = at + lit.size();
      if (op == ParamOp::ReplaceFirst) break;
    }
    out.append(v, from);
    return out;
  }
  std::string_view sv(v);
  if (op == ParamOp::ReplacePrefix) {
    // Starts with the whole value and shrinks, so the longest prefix wins. The empty prefix is
    // tried last; if the pattern matches it, the replacement is put in front of the value.
    for (std::size_t e = v.size();; e = prev_boundary(sv, e)) {
      NOLU_TRY_VOID(check(e, 0));
      if (pattern_match(pat, sv.substr(0, e))) return rep + v.substr(e);
      if (e == 0) break;
    }
    return v;
  }
  if (op == ParamOp::ReplaceSuffix) {
    // Starting at the front makes the first match the longest suffix. The empty suffix at v.size()
    // is tried too and appends the replacement.
    for (std::size_t b = 0;; b = next_boundary(sv, b)) {
      NOLU_TRY_VOID(check(v.size() - b, 0));
      if (pattern_match(pat, sv.substr(b))) return v.substr(0, b) + rep;
      if (b == v.size()) break;
    }
    return v;
  }
  // The longest match at each position, leftmost first.
  std::string out;
  std::size_t b = 0;
  while (b < v.size()) {
    bool done = false;
    // The loop stops before e reaches b, so an empty match is never taken and every round moves
    // forward. As this can try every end for every start, each attempt is reported to `check`.
    for (std::size_t e = v.size(); e > b; e = prev_boundary(sv, e)) {
      NOLU_TRY_VOID(check(e - b, out.size()));
      if (pattern_match(pat, sv.substr(b, e - b))) {
        out += rep;
        b = e;
        done = true;
        break;
      }
    }
    if (done) {
      if (op == ParamOp::ReplaceFirst) {
        out.append(sv.substr(b));
        return out;
      }
      continue;
    }
    // No match starts here, so one whole character is copied; the next attempt cannot begin in the
    // middle of a multibyte character.
    const std::size_t next = next_boundary(sv, b);
    out.append(sv.substr(b, next - b));
    b = next;
  }
  return out;
}

// # ## % %% / // /# /%
bool is_pattern_op(ParamOp op) {
  // Relies on the order of ParamOp: all removal and replacement operators must lie between these
  // two, and no other operator may.
  return op >= ParamOp::RemoveShortPrefix && op <= ParamOp::ReplaceSuffix;
}

// ${x^^} ${x,,} ${x^} ${x,}: towupper or towlower of each character (of
// the first), as bash in C.UTF-8; a byte that is no character stays.
std::string change_case(const std::string& v, ParamOp op) {
  const bool upper = op == ParamOp::UpperAll || op == ParamOp::UpperFirst;
  const bool all = op == ParamOp::UpperAll || op == ParamOp::LowerAll;
  std::string out;
  out.reserve(v.size());
  std::size_t i = 0;
  while (i < v.size()) {
    std::size_t size = 1;
    const auto c = decode_utf8(v, i, size);
    if (c) append_utf8(out, static_cast<std::uint32_t>(upper ? to_upper(*c) : to_lower(*c)));
    else out += v[i];
    i += size;
    if (!all) break;
  }
  // For the first-character forms this copies the unchanged remainder; after the full forms
  // nothing is left to copy. An empty value passes through both steps as empty.
  out.append(v, i);
  return out;
}

}  // namespace

// Handles ${...} in stages: length first, then "@" and "*" in their own method, then the operators
// that may use a word instead of the value, and last those that transform it. abort_script does
// not make the result an error, so this returns normally after it and callers must test aborted().
Task<Done> Executor::expand_param(const WordPart& part, Mode mode, bool quoted, Io& io, std::vector<Field>& fields) {
  const std::string_view name = part.text;
  const auto& params = state_->positional;
  if (part.op == ParamOp::Length) {
    std::size_t len;
    if (name == "@" || name == "*") {
      len = params.size();
    } else {
      auto v = param_value(name);
      if (!v && state_->options.nounset && !is_special_param(name)) {
        abort_script(io, fmt::format("{}: unbound variable", name), unset_parameter_status());
        co_return Done{};
      }
      // Length counts characters and not bytes, so a single two-byte letter has length 1. An unset
      // name that was let through counts as 0.
      len = v ? utf8_length(*v) : 0;
    }
    add_value(std::to_string(len), mode, quoted, fields);
    co_return Done{};
  }
  if (name == "@" || name == "*") co_return co_await expand_positional(part, mode, quoted, io, fields);
  std::optional<std::string_view> value = param_value(name);
  const bool is_set = value.has_value();
  // With the colon an empty value counts as unset: for x="", ${x:-w} gives w and ${x-w} gives
  // nothing.
  const bool use_word = part.colon ? (!is_set || value->empty()) : !is_set;
  switch (part.op) {
    case ParamOp::None:
      if (!is_set && state_->options.nounset && !is_special_param(name)) {
        abort_script(io, fmt::format("{}: unbound variable", name), unset_parameter_status());
        co_return Done{};
      }
      add_value(value.value_or(std::string_view()), mode, quoted, fields);
      co_return Done{};
    case ParamOp::Default:
      // The word is expanded only when it is needed, so its side effects do not happen otherwise.
      // Its parts go straight into the caller's fields, which lets quotes inside the word keep
      // their meaning.
      if (use_word) co_return co_await expand_parts(part.arg->parts, mode, quoted, io, fields);
      add_value(*value, mode, quoted, fields);
      co_return Done{};
    case ParamOp::Alternative:
      if (!use_word) co_return co_await expand_parts(part.arg->parts, mode, quoted, io, fields);
      co_return Done{};
    case ParamOp::Assign: {
      if (!use_word) {
        add_value(*value, mode, quoted, fields);
        co_return Done{};
      }
      // The word is expanded as one unsplit string because that is what the variable stores.
      // Splitting applies only to the copy that add_value puts into the fields.
      NOLU_CO_AWAIT_TRY(std::string v, expand_string(*part.arg, io));
      if (aborted()) co_return Done{};
      // Only real variable names can be assigned, so ${1:=x} aborts when $1 is unset. The word has
      // already been expanded by then.
      if (!is_valid_name(name)) {
        abort_script(io, fmt::format("${}: cannot assign in this way", name));
        co_return Done{};
      }
      NOLU_CO_TRY_VOID(set_var(name, v));
      add_value(v, mode, quoted, fields);
      co_return Done{};
    }
    case ParamOp::Error: {
      if (!use_word) {
        add_value(*value, mode, quoted, fields);
        co_return Done{};
      }
      std::string message = "parameter null or not set";
      if (part.arg && !part.arg->parts.empty()) {
        NOLU_CO_AWAIT_TRY(message, expand_string(*part.arg, io));
        if (aborted()) co_return Done{};
      }
      abort_script(io, fmt::format("{}: {}", name, message), unset_parameter_status());
      co_return Done{};
    }
    default:
      break;
  }
  // The operators below all work on the value itself, so an unset one is an error under nounset,
  // as it is for a plain $x.
  if (!is_set && state_->options.nounset && !is_special_param(name)) {
    abort_script(io, fmt::format("{}: unbound variable", name), unset_parameter_status());
    co_return Done{};
  }
  // A copy: the expansions below may change the variable.
  if (!charge_fields(value ? value->size() : 0)) co_return Done{};
  std::string v(value.value_or(std::string_view()));
  std::string result;
  if (is_pattern_op(part.op)) {
    // apply_pattern_op works on a list so that "$@" can share it; a single value goes in as a list
    // of one.
    std::vector<std::string> one{std::move(v)};
    NOLU_CO_TRY_VOID(co_await apply_pattern_op(part, io, one));
    if (aborted()) co_return Done{};
    add_value(one[0], mode, quoted, fields);
    co_return Done{};
  }
  switch (part.op) {
    case ParamOp::Substring: {
      NOLU_CO_AWAIT_TRY(std::string off_text, expand_string(*part.arg, io));
      if (aborted()) co_return Done{};
      auto off = NOLU_CO_TRY(arith(off_text, io));
      if (!off) co_return Done{};
      // Offset and length count characters; they are turned into byte positions only after all the
      // range checks.
      auto chars = static_cast<std::int64_t>(utf8_length(v));
      // An offset outside the value gives nothing, as in bash (and no
      // length error); -off would overflow for the smallest offset.
      const bool outside = *off < -chars || *off > chars;
      std::int64_t start = outside ? chars : (*off < 0 ? chars + *off : *off);
      std::int64_t end = chars;
      if (part.arg2) {
        NOLU_CO_AWAIT_TRY(std::string len_text, expand_string(*part.arg2, io));
        if (aborted()) co_return Done{};
        auto len = NOLU_CO_TRY(arith(len_text, io));
        if (!len) co_return Done{};
        if (*len < 0) {
          // A negative length is a position counted from the end: for "hello", offset 1 and length
          // -1 give start 1 and end 4, hence "ell". With an offset outside the value, start and
          // end are both `chars`, so the check below does not fire.
          end = outside ? chars : chars + *len;
          if (end < start) {
            abort_script(io, fmt::format("{}: substring expression < 0", len_text));
            co_return Done{};
          }
        } else {
          end = *len >= chars - start ? chars : start + *len;  // start + len may overflow
        }
      }
      // The end is found by counting on from `from`, not from the beginning again, so the front of
      // the value is walked only once.
      const std::size_t from = byte_of_char(v, static_cast<std::size_t>(start));
      const std::size_t to =
          from + byte_of_char(std::string_view(v).substr(from), static_cast<std::size_t>(end - start));
      result = v.substr(from, to - from);
      break;
    }
    case ParamOp::UpperFirst:
    case ParamOp::UpperAll:
    case ParamOp::LowerFirst:
    case ParamOp::LowerAll:
      result = change_case(v, part.op);
      break;
    default:
      result = v;
  }
  add_value(result, mode, quoted, fields);
  co_return Done{};
}

// An empty optional means that no number is available although there is no error, for instance
// after an abort; callers then return without adding anything.
Task<Result<std::optional<std::int64_t>, ShellError>> Executor::arith_word(const Word& word, Io& io) {
  NOLU_CO_AWAIT_TRY(std::string text, expand_string(word, io));
  if (aborted()) co_return std::optional<std::int64_t>();
  co_return arith(text, io);
}

// Applies one removal or replacement operator to every string of `values`, in place. The pattern
// and then the replacement are expanded once before the loop, so their side effects happen once,
// however many parameters there are, and even if there are none.
Task<Done> Executor::apply_pattern_op(const WordPart& part, Io& io, std::vector<std::string>& values) {
  // Told the work done and the size of the result so far.
  auto check = [this](std::size_t bytes, std::size_t result_size) -> Done {
    // Compares the result under construction with what is left of the budget, because that string
    // has not been charged yet.
    if (result_size > budget_left())
      return make_unexpected(ShellError::limit(
          fmt::format("memory limit exceeded: word expansion exceeds {} bytes", limits_.max_memory)));
    return work(bytes);
  };
  NOLU_CO_AWAIT_TRY(std::string pat, expand_pattern(*part.arg, io));
  if (aborted()) co_return Done{};
  const bool removal = part.op == ParamOp::RemoveShortPrefix || part.op == ParamOp::RemoveLongPrefix ||
                       part.op == ParamOp::RemoveShortSuffix || part.op == ParamOp::RemoveLongSuffix;
  std::string rep;
  // Without a second argument the replacement stays empty, so ${x/pat} deletes the match.
  if (!removal && part.arg2) {
    NOLU_CO_AWAIT_TRY(rep, expand_string(*part.arg2, io));
    if (aborted()) co_return Done{};
  }
  for (auto& v : values) {
    if (removal) v = NOLU_CO_TRY(remove_affix(v, pat, part.op, check));
    else v = NOLU_CO_TRY(replace(v, pat, rep, part.op, check));
  }
  co_return Done{};
}

// Adds a list of parameters either joined into one value or as separate fields. When `star` is set
// the separator is the first character of IFS: a space if IFS is unset, and nothing at all if it
// is empty.
void Executor::add_positional(const std::vector<std::string>& items, bool star, Mode mode, bool quoted,
                              std::vector<Field>& fields) const {
  const std::string* ifs_var = var("IFS");
  std::string sep = star ? (ifs_var ? ifs_var->substr(0, 1) : std::string(" ")) : std::string(" ");
  if (mode != Mode::Fields || (quoted && star)) {
    add_value(join(items, sep), mode, quoted, fields);
    return;
  }
  // Text around the expansion joins the outer parameters: "x$@y" with parameters a and b gives
  // "xa" and "by". With no parameters the loop does nothing, so a lone "$@" yields no argument,
  // not an empty one.
  for (std::size_t k = 0; k < items.size(); ++k) {
    if (k > 0) {
      Field& cur = fields.back();
      // Quoted, each parameter keeps its field even when empty: a, "" and b stay three. Unquoted,
      // the field left open by the empty one is used again, and only a and b remain.
      if (cur.exists || quoted) {
        cur.exists = true;
        fields.emplace_back();
      }
    }
    add_value(items[k], mode, quoted, fields);
  }
}

// $@ and $* under every operator: the operator applies to each parameter
// (or, for ${@:offset:length}, selects parameters) and the results stay
// separate fields, as in bash.
Task<Done> Executor::expand_positional(const WordPart& part, Mode mode, bool quoted, Io& io,
                                       std::vector<Field>& fields) {
  const bool star = part.text == "*";
  // A copy: the word expansions below may run `set --` or a function.
  std::vector<std::string> params = state_->positional;
  // With the colon form, a single empty parameter counts as null just like having none; two empty
  // parameters do not.
  const bool is_null = params.empty() || (params.size() == 1 && params[0].empty());
  const bool use_word = part.colon ? is_null : params.empty();
  if (is_pattern_op(part.op)) {
    NOLU_CO_TRY_VOID(co_await apply_pattern_op(part, io, params));
    if (aborted()) co_return Done{};
  }
  switch (part.op) {
    case ParamOp::None: break;
    case ParamOp::Default:
      if (use_word) co_return co_await expand_parts(part.arg->parts, mode, quoted, io, fields);
      break;
    case ParamOp::Alternative:
      if (!use_word) co_return co_await expand_parts(part.arg->parts, mode, quoted, io, fields);
      break;  // what is left is null: nothing, or one empty field when quoted
    case ParamOp::Assign:
      if (use_word) {
        abort_script(io, fmt::format("${}: cannot assign in this way", part.text));
        co_return Done{};
      }
      break;
    case ParamOp::Error:
      if (use_word) {
        std::string message = "parameter null or not set";
        if (part.arg && !part.arg->parts.empty()) {
          NOLU_CO_AWAIT_TRY(message, expand_string(*part.arg, io));
          if (aborted()) co_return Done{};
        }
        abort_script(io, fmt::format("{}: {}", part.text, message), unset_parameter_status());
        co_return Done{};
      }
      break;
    case ParamOp::UpperFirst:
    case ParamOp::UpperAll:
    case ParamOp::LowerFirst:
    case ParamOp::LowerAll:
      for (auto& p : params) p = change_case(p, part.op);
      break;
    case ParamOp::Substring: {
      // Offsets count parameters, $0 being offset 0; a negative offset
      // counts back from the last one.
      NOLU_CO_AWAIT_TRY(auto off, arith_word(*part.arg, io));
      if (!off) co_return Done{};
      // Puts $0 at index 0 so that offsets match parameter numbers: with a, b and c, ${@:2}
      // selects b and c, and only ${@:0} includes the inserted entry.
      params.insert(params.begin(), "bash");
      const auto count = static_cast<std::int64_t>(params.size());
      std::int64_t start = *off < 0 ? count + *off : *off;
      // A negative offset may not reach $0. With three parameters count is 4, so -1 gives index 3,
      // the last parameter, while -4 gives 0 and is turned into an empty selection.
      if (*off < 0 && start < 1) start = count;  // before $1: nothing, as in bash
      start = std::clamp<std::int64_t>(start, 0, count);
      std::int64_t end = count;
      if (part.arg2) {
        NOLU_CO_AWAIT_TRY(auto len, arith_word(*part.arg2, io));
        if (!len) co_return Done{};
        // A negative length is an error here, whereas the string form above reads it as a position
        // from the end.
        if (*len < 0) {
          abort_script(io, fmt::format("{}: substring expression < 0", *len));
          co_return Done{};
        }
        // Comparing with the remaining count first avoids adding a huge length to start, which
        // could overflow.
        end = count - start < *len ? count : start + *len;
      }
      params = std::vector<std::string>(params.begin() + start, params.begin() + end);
      break;
    }
    default: break;
  }
  // bash joins a quoted "${@op}" with IFS's first character where one
  // string is wanted (an assignment), unlike a plain "$@".
  const bool ifs_join = star || (mode == Mode::String && quoted && part.op != ParamOp::None);
  add_positional(params, ifs_join, mode, quoted, fields);
  co_return Done{};
}

namespace {

// The file of `$(< file)`: a lone command with no words and one input
// redirection, which bash reads without running anything.
const Word* lone_input_file(const List& body) {
  // Every condition must hold for the shortcut; a null result sends the body through normal
  // execution. One extra word, assignment, redirection or a "!" is enough for that.
  if (body.items.size() != 1 || body.items[0].pipelines.size() != 1) return nullptr;
  const Pipeline& p = body.items[0].pipelines[0];
  if (p.negated || p.commands.size() != 1) return nullptr;
  const Command& cmd = p.commands[0];
  const auto* sc = std::get_if<SimpleCommand>(&cmd.node);
  if (!sc || !sc->words.empty() || !sc->assignments.empty() || cmd.redirects.size() != 1) return nullptr;
  const Redirect& r = cmd.redirects[0];
  // Only a plain input redirection of descriptor 0 qualifies. The pointer refers into the parsed
  // body and lives as long as that does.
  return r.op == RedirOp::In && r.fd == 0 ? &r.target : nullptr;
}

}  // namespace

Task<Result<std::string, ShellError>> Executor::command_substitution(const List& body, Io& io) {
  if (const Word* file = lone_input_file(body)) {
    NOLU_CO_AWAIT_TRY(std::string target, expand_string(*file, io));
    if (aborted()) co_return std::string();
    if (target == "-") target = "./-";  // a file named "-", not standard input
    auto text = co_await read_input(io, target);
    if (!text) {
      // A file that cannot be read gives an empty substitution, with the status from fail kept in
      // cmdsub_status_. Only when fail itself returns an error does the expansion end.
      auto st = fail(io, "bash", target, text.error());
      if (!st) co_return make_unexpected(std::move(st).error());
      cmdsub_status_ = *st;
      co_return std::string();
    }
    if (text->size() > limits_.max_memory)
      co_return make_unexpected(ShellError::limit(
          fmt::format("memory limit exceeded: command substitution output exceeds {} bytes", limits_.max_memory)));
    cmdsub_status_ = 0;
    std::string out = std::move(*text);
    while (!out.empty() && out.back() == '\n') out.pop_back();
    co_return out;
  }
  auto capture = std::make_shared<BufferSink>(*this, "command substitution output");
  // Only the copy gets the capturing descriptor, so the other descriptors are shared and the
  // caller's own output stays where it was.
  Io sub = io;
  sub.fds[1] = capture;
  // The lambda refers to `body` and `sub` by reference, so it has to be awaited here while both
  // are alive.
  auto st = co_await in_subshell([&]() -> Task<Status> { co_return co_await exec_list(body, sub); });
  if (!st) co_return make_unexpected(std::move(st).error());
  cmdsub_status_ = *st;
  // All newlines at the end are removed, not just one: "a\n\n" becomes "a". Newlines inside the
  // text stay and are left to field splitting.
  std::string out = std::move(capture->buffer());
  while (!out.empty() && out.back() == '\n') out.pop_back();
  co_return out;
}

// ---- pathname expansion ----

Task<Result<std::vector<std::string>, ShellError>> Executor::glob(std::string pattern) {
  // Walks the pattern one path component at a time, carrying the set of paths that match so far.
  // Each component extends or filters that set, and an empty set ends the search with no matches.
  const bool absolute = !pattern.empty() && pattern[0] == '/';
  const bool dirs_only = !pattern.empty() && pattern.back() == '/';
  std::vector<std::string> comps;
  // Empty components are skipped, so repeated slashes count as one and every stored component has
  // at least one character.
  for (std::size_t i = 0; i < pattern.size();) {
    auto slash = pattern.find('/', i);
    if (slash == std::string::npos) slash = pattern.size();
    if (slash > i) comps.push_back(pattern.substr(i, slash - i));
    i = slash + 1;
  }
  struct Candidate {
    std::string shown;  // as the word will read
    std::string path;   // absolute, for the filesystem
    bool is_dir = true;
  };
  // A relative pattern starts in the working directory with an empty shown path, so results read
  // as relative although every lookup uses an absolute path.
  std::vector<Candidate> cur{{absolute ? "/" : "", absolute ? "/" : state_->cwd, true}};
  auto join_shown = [](const std::string& base, std::string_view name) {
    if (base.empty()) return std::string(name);
    if (base.back() == '/') return base + std::string(name);
    return base + "/" + std::string(name);
  };
  bool last_literal = false;
  for (std::size_t ci = 0; ci < comps.size(); ++ci) {
    const std::string& comp = comps[ci];
    const bool last = ci + 1 == comps.size();
    std::vector<Candidate> next;
    if (!pattern_has_magic(comp)) {
      std::string name = pattern_unescape(comp);
      // A literal component is added without asking the filesystem. If it is in the middle, a
      // missing directory shows up when the next wildcard tries to read it; if it is last, the
      // final loop checks that the path exists.
      for (auto& c : cur) next.push_back({join_shown(c.shown, name), path_join(c.path, name), true});
      last_literal = last;
    } else {
      for (auto& c : cur) {
        NOLU_CO_TRY_VOID(co_await checkpoint());
        auto entries = co_await read_dir(normalize_path(c.path));
        if (!entries) {
          // A directory that is missing or unreadable contributes no matches. Errors of any other
          // kind end the whole expansion.
          if (entries.error().kind() != ShellError::Kind::Io) co_return make_unexpected(std::move(entries).error());
          continue;
        }
        for (auto& e : *entries) {
          // Names starting with a dot match only if the component starts with one too, so * leaves
          // hidden files out and .* finds them.
          if (e.name.empty() || (e.name[0] == '.' && comp[0] != '.')) continue;
          if (!pattern_match(comp, e.name)) continue;
          bool is_dir = e.metadata.type == FileType::Directory;
          // A link is followed only when it matters whether it leads to a directory: before a
          // further component or a trailing slash. Otherwise the name alone is enough and the
          // extra lookup is saved.
          if (e.metadata.type == FileType::Symlink && (!last || dirs_only)) {
            auto meta = co_await stat_follow(normalize_path(path_join(c.path, e.name)));
            is_dir = meta && meta->type == FileType::Directory;
          }
          if ((!last || dirs_only) && !is_dir) continue;
          next.push_back({join_shown(c.shown, e.name), path_join(c.path, e.name), is_dir});
        }
      }
    }
    cur = std::move(next);
    if (cur.empty()) co_return std::vector<std::string>();
  }
  std::vector<std::string> out;
  for (auto& c : cur) {
    if (last_literal && !(co_await fs_.exists(normalize_path(c.path)))) continue;
    out.push_back(dirs_only ? c.shown + "/" : std::move(c.shown));
  }
  // Sorting by bytes makes the result independent of the order in which directories list their
  // entries.
  std::sort(out.begin(), out.end());
  co_return out;
}

}  // namespace nolu::shell::exec
