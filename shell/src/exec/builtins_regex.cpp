// grep and sed over RE2 (see regex.hpp). grep searches each block of lines
// that arrives with one multi-line pattern and maps matches back to lines,
// instead of running the pattern once per line.
#include <fmt/format.h>

#include <algorithm>
#include <deque>

#include "builtins.hpp"
#include "nolu/shell/escape.hpp"
#include "nolu/shell/path.hpp"
#include "nolu/shell/pattern.hpp"
#include "regex.hpp"

namespace nolu::shell::exec {

// ---- grep ----

namespace {

struct GrepOptions {
  RegexSyntax syntax = RegexSyntax::Basic;
  RegexOptions regex;
  bool invert = false, count = false, files_with = false, files_without = false, line_numbers = false;
  bool only = false, quiet = false, silent = false, recursive = false;
  int with_names = -1;  // -1 default, 0 -h, 1 -H
  std::int64_t max_count = -1;
  std::int64_t after = -1, before = -1, context = -1;  // -A -B -C lines
  std::vector<std::string> patterns;
  std::vector<std::string> includes, excludes, exclude_dirs;

  // Whether only the count or the verdict of an input is printed.
  [[nodiscard]] bool no_lines() const { return count || files_with || files_without || quiet; }
  [[nodiscard]] bool with_context() const { return (after > 0 || before > 0 || context > 0) && !no_lines(); }
};

struct GrepState {
  Executor& ex;
  Io& io;
  const GrepOptions& o;
  const Regex& re;
  LineWriter& out;
  bool matched = false;
  bool error = false;
};

// The search of one input, fed its lines as they arrive: in blocks of whole
// lines searched with one multi-line pattern (matches are mapped back to
// their lines), or line by line when context lines are shown.
class GrepInput {
 public:
  GrepInput(GrepState& g, const std::string& name, bool show_name)
      : g_(g), o_(g.o), name_(name), prefix_(show_name ? name + ":" : std::string()), show_name_(show_name) {}

  // Whether the rest of the input can change nothing (-m reached, or the
  // verdict of -q, -l, -L known).
  [[nodiscard]] bool done() const {
    if (selected_ > 0 && (o_.quiet || o_.files_with || o_.files_without)) return true;
    return limit_reached() && after_left_ == 0;
  }

  // A block of whole lines (the input's last may lack its newline); the
  // bytes of it that were looked at: all of it, unless the search ended
  // inside it.
  std::size_t block(std::string_view text);
  // One line, when context lines are shown.
  Done line(std::string_view text);
  // The input ended: its count, or its name for -l and -L.
  void finish();

 private:
  [[nodiscard]] bool limit_reached() const { return o_.max_count >= 0 && selected_ >= o_.max_count; }
  void emit_line(std::string_view line, std::uint64_t number);
  void emit_context(std::uint64_t number, char sep, std::string_view body);
  void show(std::uint64_t number, std::string_view line, bool is_match);

  GrepState& g_;
  const GrepOptions& o_;
  const std::string& name_;
  std::string prefix_;
  bool show_name_;
  std::uint64_t line_no_ = 0;
  std::int64_t selected_ = 0;
  std::vector<std::string_view> groups_;
  // Context: the lines kept for -B (copies, held in the run's budget), the
  // -A lines still to show, the last line shown.
  std::deque<std::pair<std::uint64_t, std::string>> before_;
  std::optional<Held> before_held_;
  std::uint64_t after_left_ = 0;
  std::uint64_t last_shown_ = 0;
  bool shown_any_ = false;
};

void GrepInput::emit_line(std::string_view line, std::uint64_t number) {
  if (o_.no_lines() || (o_.only && o_.invert)) return;
  std::string& out = g_.out.text();
  out += prefix_;
  if (o_.line_numbers) fmt::format_to(std::back_inserter(out), "{}:", number);
  out.append(line) += '\n';
}

std::size_t GrepInput::block(std::string_view text) {
  std::size_t line_start = 0;
  auto line_end_at = [&](std::size_t from) {
    auto nl = text.find('\n', from);
    return nl == std::string_view::npos ? text.size() : nl;
  };
  // Lines [line_start, upto) that contain no match; selected when inverting.
  auto skip_unmatched_to = [&](std::size_t upto) {
    while (line_start < upto && line_start < text.size() && !done()) {
      std::size_t end = line_end_at(line_start);
      ++line_no_;
      if (o_.invert) {
        ++selected_;
        emit_line(text.substr(line_start, end - line_start), line_no_);
      }
      line_start = end + 1;
    }
  };
  std::size_t pos = 0;
  while (line_start < text.size() && !done()) {
    if (!g_.re.find(text, pos, groups_)) break;
    std::size_t at = static_cast<std::size_t>(groups_[0].data() - text.data());
    // The line holding the match starts after the last newline before it.
    std::size_t this_start = at == 0 ? 0 : text.rfind('\n', at - 1);
    this_start = this_start == std::string_view::npos || at == 0 ? 0 : this_start + 1;
    if (this_start < line_start) this_start = line_start;
    if (this_start >= text.size()) break;  // an empty match after the final newline
    skip_unmatched_to(this_start);
    if (done()) break;
    std::size_t end = line_end_at(this_start);
    ++line_no_;
    if (!o_.invert) {
      ++selected_;
      if (o_.only && !o_.no_lines()) {
        // Every non-empty match within this line.
        std::vector<std::string_view> m = groups_;
        while (true) {
          std::size_t mat = static_cast<std::size_t>(m[0].data() - text.data());
          if (mat > end) break;
          if (!m[0].empty()) {
            std::string& out = g_.out.text();
            out += prefix_;
            if (o_.line_numbers) fmt::format_to(std::back_inserter(out), "{}:", line_no_);
            out.append(m[0]) += '\n';
          }
          std::size_t p = mat + std::max<std::size_t>(m[0].size(), 1);
          if (p > end || !g_.re.find(text, p, m)) break;
        }
      } else {
        emit_line(text.substr(this_start, end - this_start), line_no_);
      }
    }
    line_start = end + 1;
    pos = line_start;
  }
  skip_unmatched_to(text.size());
  return std::min(line_start, text.size());
}

void GrepInput::emit_context(std::uint64_t number, char sep, std::string_view body) {
  std::string& out = g_.out.text();
  if (show_name_) out.append(name_) += sep;
  if (o_.line_numbers) fmt::format_to(std::back_inserter(out), "{}{}", number, sep);
  out.append(body) += '\n';
}

// Selected lines are shown "name:n:line", context lines "name-n-line", and
// "--" separates groups that are not adjacent. With -o the context lines
// are not shown, only the separators.
void GrepInput::show(std::uint64_t number, std::string_view line, bool is_match) {
  if (shown_any_ && number > last_shown_ + 1) g_.out.text() += "--\n";
  shown_any_ = true;
  last_shown_ = number;
  if (!is_match) {
    if (!o_.only) emit_context(number, '-', line);
    return;
  }
  if (!o_.only) {
    emit_context(number, ':', line);
    return;
  }
  if (o_.invert) return;
  for (std::size_t p = 0; p <= line.size() && g_.re.find(line, p, groups_);) {
    if (!groups_[0].empty()) emit_context(number, ':', groups_[0]);
    p = static_cast<std::size_t>(groups_[0].data() - line.data()) + std::max<std::size_t>(groups_[0].size(), 1);
  }
}

Done GrepInput::line(std::string_view text) {
  const auto after = static_cast<std::uint64_t>(o_.after >= 0 ? o_.after : std::max<std::int64_t>(o_.context, 0));
  const auto before = static_cast<std::size_t>(o_.before >= 0 ? o_.before : std::max<std::int64_t>(o_.context, 0));
  ++line_no_;
  const bool is_match = !limit_reached() && g_.re.search(text) != o_.invert;
  if (is_match) {
    ++selected_;
    for (auto& [number, kept] : before_) show(number, kept, false);
    before_.clear();
    if (before_held_) before_held_->shrink(before_held_->bytes());
    show(line_no_, text, true);
    after_left_ = after;
  } else if (after_left_ > 0) {
    --after_left_;
    show(line_no_, text, false);
  } else if (before > 0) {
    if (!before_held_) before_held_.emplace(g_.ex);
    if (before_.size() == before) {
      before_held_->shrink(before_.front().second.capacity());
      before_.pop_front();
    }
    before_.emplace_back(line_no_, std::string(text));
    return before_held_->grow(before_.back().second.capacity(), "grep context");
  }
  return {};
}

void GrepInput::finish() {
  if (selected_ > 0) g_.matched = true;
  std::string& out = g_.out.text();
  if (o_.count) fmt::format_to(std::back_inserter(out), "{}{}\n", prefix_, selected_);
  if (o_.files_with && selected_ > 0) out.append(name_) += '\n';
  if (o_.files_without && selected_ == 0) out.append(name_) += '\n';
}

// Searches `reader` as its lines arrive and stops reading once nothing
// more can change the outcome.
Task<Done> grep_lines(GrepState& g, LineReader& reader, const std::string& name, bool show_name) {
  GrepInput input(g, name, show_name);
  const bool by_line = g.o.with_context();
  while (!input.done()) {
    NOLU_CO_AWAIT_TRY(bool more, reader.fill());
    if (!more) break;
    if (by_line) {
      std::string_view line;
      while (!input.done() && reader.next(line)) NOLU_CO_TRY_VOID(input.line(line));
    } else {
      std::string_view block;
      while (!input.done() && reader.next_block(block)) reader.give_back(block.size() - input.block(block));
    }
    NOLU_CO_TRY_VOID(co_await g.out.flush_if_full());
  }
  if (input.done()) reader.stop();
  input.finish();
  co_return Done{};
}

// A file or directory grep could not read: reported (unless -s) and
// remembered for the exit status; anything but an I/O error ends the run.
Done grep_failure(GrepState& g, std::string_view name, const ShellError& e) {
  if (e.kind() != ShellError::Kind::Io) return make_unexpected(e);
  g.error = true;
  if (g.o.silent) return {};
  return g.ex.fail(g.io, "grep", name, e).map([](int) {});
}

bool wanted(const GrepOptions& o, std::string_view name) {
  for (auto& e : o.excludes)
    if (pattern_match(e, name)) return false;
  if (o.includes.empty()) return true;
  for (auto& i : o.includes)
    if (pattern_match(i, name)) return true;
  return false;
}

// Whether -q has its answer: nothing more is read.
bool grep_answered(const GrepState& g) { return g.o.quiet && g.matched; }

Task<Done> grep_tree(GrepState& g, const std::string& shown, const std::string& path,
                     const std::vector<std::string>* only) {
  auto entries = co_await g.ex.read_dir(path);
  if (!entries) {
    NOLU_CO_TRY_VOID(grep_failure(g, shown.empty() ? std::string_view(".") : std::string_view(shown), entries.error()));
    co_return Done{};
  }
  for (auto& e : *entries) {
    if (grep_answered(g)) break;
    std::string child_shown = shown.empty() ? e.name : (shown.ends_with("/") ? shown + e.name : shown + "/" + e.name);
    std::string child = path_join(path, e.name);
    if (e.metadata.type == FileType::Directory) {
      bool skip = false;
      for (auto& d : g.o.exclude_dirs) skip = skip || pattern_match(d, e.name);
      if (!skip) NOLU_CO_TRY_VOID(co_await grep_tree(g, child_shown, child, only));
      continue;
    }
    if (e.metadata.type != FileType::File || !wanted(g.o, e.name)) continue;
    if (only && !std::binary_search(only->begin(), only->end(), child)) continue;
    NOLU_CO_TRY_VOID(co_await g.ex.checkpoint());
    auto text = co_await g.ex.fs().read_file(child);
    if (!text) {
      NOLU_CO_TRY_VOID(grep_failure(g, child_shown, text.error()));
      continue;
    }
    LineReader reader(g.ex);
    reader.use(std::move(*text));
    NOLU_CO_TRY_VOID(co_await grep_lines(g, reader, child_shown, g.o.with_names != 0));
  }
  co_return Done{};
}

// Keys of grep's long options without a short form.
constexpr char kGrepInclude = '\x01';
constexpr char kGrepExclude = '\x02';
constexpr char kGrepExcludeDir = '\x03';
constexpr char kGrepColor = '\x04';
constexpr char kGrepBinaryFiles = '\x05';
constexpr LongOption kGrepLongs[] = {
    {"extended-regexp", 'E'},
    {"fixed-strings", 'F'},
    {"basic-regexp", 'G'},
    {"perl-regexp", 'P'},
    {"regexp", 'e'},
    {"ignore-case", 'i'},
    {"word-regexp", 'w'},
    {"line-regexp", 'x'},
    {"invert-match", 'v'},
    {"count", 'c'},
    {"files-with-matches", 'l'},
    {"files-without-match", 'L'},
    {"max-count", 'm'},
    {"only-matching", 'o'},
    {"quiet", 'q'},
    {"silent", 'q'},
    {"no-messages", 's'},
    {"line-number", 'n'},
    {"with-filename", 'H'},
    {"no-filename", 'h'},
    {"after-context", 'A'},
    {"before-context", 'B'},
    {"context", 'C'},
    {"recursive", 'r'},
    {"dereference-recursive", 'R'},
    {"text", 'a'},
    {"binary", 'U'},
    {"include", kGrepInclude, LongArg::Required},
    {"exclude", kGrepExclude, LongArg::Required},
    {"exclude-dir", kGrepExcludeDir, LongArg::Required},
    {"color", kGrepColor, LongArg::Optional},
    {"colour", kGrepColor, LongArg::Optional},
    {"binary-files", kGrepBinaryFiles, LongArg::Required},
};

}  // namespace

NOLU_SHELL_BUILTIN(builtin_grep) {
  GrepOptions o;
  // -I, -a and -U change nothing for text; -NUM is -C NUM.
  OptionSpec spec("rRnivylLcEFGPwxoqshHIaUe:m:A:B:C:|bDdfTuVzZ", kGrepLongs);
  spec.digits = 'C';
  ParsedArgs p;
  if (auto st = parse_command_line(ex, io, args, spec, p)) co_return std::move(*st);
  for (char c : p.flags) {
    switch (c) {
      case 'r': case 'R': o.recursive = true; break;
      case 'n': o.line_numbers = true; break;
      case 'i': case 'y': o.regex.ignore_case = true; break;
      case 'v': o.invert = true; break;
      case 'l': o.files_with = true; break;
      case 'L': o.files_without = true; break;
      case 'c': o.count = true; break;
      case 'E': o.syntax = RegexSyntax::Extended; break;
      case 'F': o.syntax = RegexSyntax::Fixed; break;
      case 'G': o.syntax = RegexSyntax::Basic; break;
      case 'P': o.syntax = RegexSyntax::Perl; break;
      case 'w': o.regex.whole_word = true; break;
      case 'x': o.regex.whole_line = true; break;
      case 'o': o.only = true; break;
      case 'q': o.quiet = true; break;
      case 's': o.silent = true; break;
      case 'h': o.with_names = 0; break;
      case 'H': o.with_names = 1; break;
      default: break;
    }
  }
  bool pattern_given = false;
  for (const auto& [c, v] : p.values) {
    switch (c) {
      case 'e':
        o.patterns.push_back(v);
        pattern_given = true;
        break;
      case 'm': {
        auto n = parse_int(v);
        if (!n) co_return ex.fail(io, "grep", "invalid max count", 2);
        o.max_count = *n;
        break;
      }
      case 'A': case 'B': case 'C': {
        auto n = parse_int(v);
        if (!n || *n < 0) co_return ex.fail(io, "grep", fmt::format("{}: invalid context length argument", v), 2);
        (c == 'A' ? o.after : c == 'B' ? o.before : o.context) = *n;
        break;
      }
      case kGrepInclude: o.includes.push_back(v); break;
      case kGrepExclude: o.excludes.push_back(v); break;
      case kGrepExcludeDir: o.exclude_dirs.push_back(v); break;
      case kGrepColor:
        // Never coloured: the output is not a terminal.
        if (v != "never" && v != "auto" && v != "tty" && v != "if-tty" && v != "none")
          co_return unsupported_option(ex, io, "grep", "--color=" + v);
        break;
      case kGrepBinaryFiles:
        // Every file is searched as text.
        if (v != "text" && v != "binary") co_return unsupported_option(ex, io, "grep", "--binary-files=" + v);
        break;
      default: break;
    }
  }
  std::vector<std::string>& operands = p.operands;
  if (!pattern_given) {
    if (operands.empty()) co_return ex.fail(io, "grep", "usage: grep [OPTION]... PATTERNS [FILE]...", 2);
    // A pattern holding newlines is one pattern per line.
    std::string first = operands.front();
    operands.erase(operands.begin());
    for (auto line : split_lines(first)) o.patterns.emplace_back(line);
    if (o.patterns.empty()) o.patterns.emplace_back();
  }
  o.regex.multiline = true;
  o.regex.literal_brace = true;
  o.regex.literal_close_paren = true;
  auto compiled = Regex::compile_any(o.patterns, o.syntax, o.regex, {});
  // A bad pattern fails this command only, as in GNU grep.
  if (!compiled) co_return ex.fail(io, "grep", compiled.error().message(), 2);
  if (operands.empty()) operands.push_back(o.recursive ? "." : "-");
  if (o.with_names < 0) o.with_names = (operands.size() > 1 || o.recursive) ? 1 : 0;

  LineWriter out(ex, io.out());
  GrepState g{ex, io, o, *compiled, out};
  for (const auto& op : operands) {
    if (grep_answered(g)) break;
    if (op == "-" || !o.recursive) {
      LineReader reader(ex);
      auto opened = co_await open_lines(ex, io, op, reader);
      if (!opened) {
        NOLU_CO_TRY_VOID(grep_failure(g, op, opened.error()));
        continue;
      }
      const std::string name = op == "-" ? "(standard input)" : op;
      NOLU_CO_TRY_VOID(co_await grep_lines(g, reader, name, o.with_names == 1));
      continue;
    }
    std::string path = ex.resolve(op);
    auto meta = co_await ex.stat_follow(path);
    if (!meta) {
      NOLU_CO_TRY_VOID(grep_failure(g, op, meta.error()));
      continue;
    }
    if (meta->type != FileType::Directory) {
      auto text = co_await ex.fs().read_file(path);
      if (!text) {
        NOLU_CO_TRY_VOID(grep_failure(g, op, text.error()));
        continue;
      }
      LineReader reader(ex);
      reader.use(std::move(*text));
      NOLU_CO_TRY_VOID(co_await grep_lines(g, reader, op, o.with_names == 1));
      continue;
    }
    // A filesystem with its own search narrows the files to read for a
    // single fixed string.
    std::optional<std::vector<std::string>> only;
    if (o.syntax == RegexSyntax::Fixed && o.patterns.size() == 1 && !o.invert && !o.files_without &&
        !o.regex.ignore_case && !o.count && !o.patterns[0].empty()) {
      if (auto search = co_await ex.fs().search()) {
        auto found = co_await search->candidates(path, o.patterns[0]);
        if (found) {
          only = std::move(*found);
          std::sort(only->begin(), only->end());
        } else if (found.error().kind() != ShellError::Kind::Io) {
          co_return make_unexpected(std::move(found).error());
        }
      }
    }
    std::string shown = (op == "." && operands.size() == 1 && args.end() == std::find(args.begin(), args.end(), "."))
                            ? std::string()
                            : op;
    NOLU_CO_TRY_VOID(co_await grep_tree(g, shown, path, only ? &*only : nullptr));
  }
  NOLU_CO_TRY_VOID(co_await out.flush());
  if (o.quiet && g.matched) co_return 0;
  if (g.error) co_return 2;
  co_return g.matched ? 0 : 1;
}

// ---- sed ----

namespace {

struct SedAddress {
  enum class Kind { None, Line, Last, Regex } kind = Kind::None;
  std::int64_t line = 0;
  std::shared_ptr<Regex> re;
};

struct SedCommand {
  SedAddress a1, a2;
  bool negate = false;
  char cmd = 0;
  // s
  std::shared_ptr<Regex> re;
  std::string replacement;
  bool global = false, print = false;
  std::int64_t occurrence = 1;
  // y
  std::string from, to;
  // a, i, c
  std::string text;
  int exit_code = 0;
  // range state
  bool in_range = false;
  std::int64_t range_end_line = 0;
  // { } blocks: index of the matching command
  std::size_t jump = 0;
};

struct SedScript {
  std::vector<SedCommand> cmds;
  std::string error;
};

// Parses a sed script. `syntax` applies to every regex in it.
SedScript parse_sed(std::string_view s, RegexSyntax syntax, std::string& regex_error_out,
                    std::optional<ShellError>& regex_error) {
  SedScript script;
  std::size_t i = 0;
  std::vector<std::size_t> blocks;
  auto fail = [&](std::string msg) {
    script.error = std::move(msg);
    return script;
  };
  auto skip_ws = [&] {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
  };
  // Text up to an unescaped delimiter, with "\delim" unescaped.
  auto delimited = [&](char delim, std::string& out) {
    while (i < s.size() && s[i] != delim) {
      if (s[i] == '\\' && i + 1 < s.size()) {
        if (s[i + 1] == delim) {
          out += delim;
          i += 2;
          continue;
        }
        if (s[i + 1] == 'n') {
          out += "\\n";
          i += 2;
          continue;
        }
        out += s[i];
        out += s[i + 1];
        i += 2;
        continue;
      }
      out += s[i++];
    }
    if (i >= s.size()) return false;
    ++i;
    return true;
  };
  auto compile = [&](const std::string& pattern, bool icase) -> std::shared_ptr<Regex> {
    RegexOptions ro;
    ro.ignore_case = icase;
    auto r = Regex::compile(pattern, syntax, ro);
    if (!r) {
      regex_error = std::move(r).error();
      return nullptr;
    }
    return std::make_shared<Regex>(std::move(*r));
  };
  auto address = [&](SedAddress& a) -> bool {
    if (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) {
      std::size_t j = i;
      while (j < s.size() && std::isdigit(static_cast<unsigned char>(s[j]))) ++j;
      auto n = parse_int(s.substr(i, j - i));
      if (!n) return false;
      a.kind = SedAddress::Kind::Line;
      a.line = *n;
      i = j;
      return true;
    }
    if (i < s.size() && s[i] == '$') {
      a.kind = SedAddress::Kind::Last;
      ++i;
      return true;
    }
    if (i < s.size() && (s[i] == '/' || s[i] == '\\')) {
      char delim = '/';
      if (s[i] == '\\') {
        if (i + 1 >= s.size()) return false;
        delim = s[i + 1];
        ++i;
      }
      ++i;
      std::string pat;
      if (!delimited(delim, pat)) return false;
      bool icase = false;
      if (i < s.size() && s[i] == 'I') {
        icase = true;
        ++i;
      }
      a.kind = SedAddress::Kind::Regex;
      a.re = compile(pat, icase);
      return a.re != nullptr;
    }
    return true;
  };
  while (i < s.size()) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == ';')) ++i;
    if (i >= s.size()) break;
    SedCommand c;
    if (!address(c.a1)) return regex_error ? script : fail("invalid address");
    if (c.a1.kind != SedAddress::Kind::None && i < s.size() && s[i] == ',') {
      ++i;
      if (!address(c.a2) || c.a2.kind == SedAddress::Kind::None)
        return regex_error ? script : fail("unexpected `,'");
    }
    skip_ws();
    if (i < s.size() && s[i] == '!') {
      c.negate = true;
      ++i;
      skip_ws();
    }
    if (i >= s.size()) return fail("missing command");
    c.cmd = s[i++];
    switch (c.cmd) {
      case '{':
        blocks.push_back(script.cmds.size());
        break;
      case '}':
        if (blocks.empty()) return fail("unexpected `}'");
        script.cmds[blocks.back()].jump = script.cmds.size() + 1;
        blocks.pop_back();
        break;
      case 'p': case 'd': case 'D': case '=': case 'n': case 'N': case 'P': case 'h': case 'H': case 'g':
      case 'G': case 'x': case 'l':
        break;
      case 'q': case 'Q': {
        skip_ws();
        std::size_t j = i;
        while (j < s.size() && std::isdigit(static_cast<unsigned char>(s[j]))) ++j;
        if (j > i) c.exit_code = std::stoi(std::string(s.substr(i, std::min<std::size_t>(j - i, 3))));
        i = j;
        break;
      }
      case 's': {
        if (i >= s.size()) return fail("unterminated `s' command");
        char delim = s[i++];
        std::string pat, rep;
        if (!delimited(delim, pat) || !delimited(delim, rep)) return fail("unterminated `s' command");
        bool icase = false;
        while (i < s.size() && s[i] != ';' && s[i] != '\n' && s[i] != '}') {
          char f = s[i];
          if (f == 'g') c.global = true;
          else if (f == 'p') c.print = true;
          else if (f == 'i' || f == 'I') icase = true;
          else if (std::isdigit(static_cast<unsigned char>(f))) {
            std::size_t j = i;
            while (j < s.size() && std::isdigit(static_cast<unsigned char>(s[j]))) ++j;
            c.occurrence = std::max<std::int64_t>(1, std::stoll(std::string(s.substr(i, std::min<std::size_t>(j - i, 9)))));
            i = j;
            continue;
          } else if (f == ' ' || f == '\t') {
          } else {
            return fail(fmt::format("unknown option to `s'"));
          }
          ++i;
        }
        c.re = compile(pat, icase);
        if (!c.re) return script;
        c.replacement = std::move(rep);
        break;
      }
      case 'y': {
        if (i >= s.size()) return fail("unterminated `y' command");
        char delim = s[i++];
        std::string from, to;
        if (!delimited(delim, from) || !delimited(delim, to)) return fail("unterminated `y' command");
        c.from = decode_escapes(from, EscapeStyle::Echo);
        c.to = decode_escapes(to, EscapeStyle::Echo);
        if (utf8_length(c.from) != utf8_length(c.to))
          return fail("strings for `y' command are different lengths");
        break;
      }
      case 'a': case 'i': case 'c': {
        skip_ws();
        if (i < s.size() && s[i] == '\\') {
          ++i;
          if (i < s.size() && s[i] == '\n') ++i;
        }
        std::string text;
        while (i < s.size() && s[i] != '\n') {
          if (s[i] == '\\' && i + 1 < s.size()) {
            text += s[i + 1] == 'n' ? '\n' : s[i + 1];
            i += 2;
            continue;
          }
          text += s[i++];
        }
        c.text = std::move(text);
        break;
      }
      default:
        return fail(fmt::format("unknown command: `{}'", c.cmd));
    }
    script.cmds.push_back(std::move(c));
    skip_ws();
    if (i < s.size() && s[i] == '}') continue;
    if (i < s.size() && s[i] != ';' && s[i] != '\n')
      return fail(fmt::format("extra characters after command"));
  }
  if (!blocks.empty()) return fail("unmatched `{'");
  (void)regex_error_out;
  return script;
}

ShellError sed_overflow_error(std::uint64_t limit) {
  return ShellError::limit(fmt::format("memory limit exceeded: sed output exceeds {} bytes", limit));
}

// Applies one s command to `ps`; whether it substituted. Looks at the
// deadline as it goes, and stops once the line would pass `limit` bytes
// (the sed output error).
Result<bool, ShellError> substitute(Executor& ex, const SedCommand& c, std::string& ps, std::uint64_t limit) {
  std::vector<std::string_view> m;
  std::string out;
  std::size_t pos = 0;
  std::size_t copied = 0;
  std::int64_t seen = 0;
  bool any = false;
  std::size_t prev_end = std::string::npos;
  while (pos <= ps.size() && c.re->find(ps, pos, m)) {
    std::size_t at = static_cast<std::size_t>(m[0].data() - ps.data());
    std::size_t len = m[0].size();
    if (len == 0 && at == prev_end) {
      // An empty match right after the previous match does not count.
      if (at >= ps.size()) break;
      pos = at + 1;
      continue;
    }
    prev_end = at + len;
    ++seen;
    NOLU_TRY_VOID(ex.work(len));
    if (out.size() > limit) return make_unexpected(sed_overflow_error(limit));
    if (seen >= c.occurrence) {
      out.append(ps, copied, at - copied);
      for (std::size_t k = 0; k < c.replacement.size(); ++k) {
        char r = c.replacement[k];
        if (r == '\\' && k + 1 < c.replacement.size()) {
          char n = c.replacement[++k];
          if (n >= '0' && n <= '9') {
            auto g = static_cast<std::size_t>(n - '0');
            if (g < m.size()) out.append(m[g]);
          } else if (n == 'n') {
            out += '\n';
          } else if (n == 't') {
            out += '\t';
          } else {
            out += n;
          }
        } else if (r == '&') {
          out.append(m[0]);
        } else {
          out += r;
        }
      }
      copied = at + len;
      any = true;
      if (!c.global) break;
    }
    if (len == 0) {
      // An empty match: step over one character so the search advances.
      if (at >= ps.size()) break;
      pos = at + 1;
    } else {
      pos = at + len;
    }
  }
  if (!any) return false;
  out.append(ps, copied, std::string::npos);
  ps = std::move(out);
  return true;
}

struct SedRun {
  SedRun(Executor& e, SedScript& s, bool q) : ex(e), script(s), quiet(q), limit(e.limits().max_memory) {}

  Executor& ex;
  SedScript& script;
  bool quiet;
  std::uint64_t limit;  // bytes of output (and hold space) kept at most
  std::string out;
  std::string hold;
  bool quit = false;
  bool overflow = false;
  std::optional<ShellError> stopped;  // the deadline passed mid-text
  int exit_code = 0;

  bool matches(const SedAddress& a, std::int64_t line, bool last, const std::string& ps) {
    switch (a.kind) {
      case SedAddress::Kind::None: return true;
      case SedAddress::Kind::Line: return line == a.line;
      case SedAddress::Kind::Last: return last;
      case SedAddress::Kind::Regex: return a.re->search(ps);
    }
    return false;
  }

  bool selects(SedCommand& c, std::int64_t line, bool last, const std::string& ps) {
    bool sel;
    if (c.a2.kind == SedAddress::Kind::None) {
      sel = matches(c.a1, line, last, ps);
    } else if (c.in_range) {
      sel = true;
      bool end = c.a2.kind == SedAddress::Kind::Line ? line >= c.a2.line : matches(c.a2, line, last, ps);
      if (end) c.in_range = false;
    } else if (matches(c.a1, line, last, ps)) {
      sel = true;
      // A line-number end at or before the start closes the range at once.
      if (c.a2.kind == SedAddress::Kind::Line) c.in_range = c.a2.line > line;
      else if (c.a2.kind == SedAddress::Kind::Last) c.in_range = !last;
      else c.in_range = true;
    } else {
      sel = false;
    }
    return sel != c.negate;
  }

  // Runs the script over `lines`; `final_is_last` tells whether the last
  // line of this text is the last of the input.
  void run(const std::vector<std::string_view>& lines, std::int64_t& line_no, bool final_is_last, bool trailing_nl) {
    for (std::size_t li = 0; li < lines.size() && !quit; ++li) {
      ++line_no;
      if (auto w = ex.work(lines[li].size()); !w) {
        stopped = std::move(w).error();
        return;
      }
      std::string ps(lines[li]);
      bool last = final_is_last && li + 1 == lines.size();
      bool deleted = false;
      std::string append_after;
      for (std::size_t ci = 0; ci < script.cmds.size() && !deleted && !quit; ++ci) {
        SedCommand& c = script.cmds[ci];
        if (c.cmd == '}') continue;
        bool sel = selects(c, line_no, last, ps);
        if (c.cmd == '{') {
          if (!sel) ci = c.jump - 1;
          continue;
        }
        if (!sel) continue;
        switch (c.cmd) {
          case 'p': out += ps + "\n"; break;
          case 'd': deleted = true; break;
          case '=': out += fmt::format("{}\n", line_no); break;
          case 'q':
            quit = true;
            exit_code = c.exit_code;
            break;
          case 'Q':
            quit = true;
            deleted = true;
            exit_code = c.exit_code;
            break;
          case 's': {
            auto r = substitute(ex, c, ps, limit);
            if (!r) {
              stopped = std::move(r).error();
              return;
            }
            if (*r && c.print) out += ps + "\n";
            break;
          }
          case 'y': {
            auto from = utf8_offsets(c.from), to = utf8_offsets(c.to);
            std::string r;
            auto offs = utf8_offsets(ps);
            for (std::size_t k = 0; k + 1 < offs.size(); ++k) {
              std::string_view ch = std::string_view(ps).substr(offs[k], offs[k + 1] - offs[k]);
              bool mapped = false;
              for (std::size_t f = 0; f + 1 < from.size(); ++f) {
                if (std::string_view(c.from).substr(from[f], from[f + 1] - from[f]) == ch) {
                  r.append(std::string_view(c.to).substr(to[f], to[f + 1] - to[f]));
                  mapped = true;
                  break;
                }
              }
              if (!mapped) r.append(ch);
            }
            ps = std::move(r);
            break;
          }
          case 'a': append_after += c.text + "\n"; break;
          case 'i': out += c.text + "\n"; break;
          case 'c':
            if (c.a2.kind == SedAddress::Kind::None || !c.in_range) out += c.text + "\n";
            deleted = true;
            break;
          case 'h': hold = ps; break;
          case 'H': hold += "\n" + ps; break;
          case 'g': ps = hold; break;
          case 'G': ps += "\n" + hold; break;
          case 'x': std::swap(ps, hold); break;
          case 'n':
            if (!quiet) out += ps + "\n";
            if (li + 1 < lines.size()) {
              ps = std::string(lines[++li]);
              ++line_no;
              last = final_is_last && li + 1 == lines.size();
            } else {
              quit = true;
              deleted = true;
            }
            break;
          case 'N':
            if (li + 1 < lines.size()) {
              ps += '\n';
              ps += lines[++li];
              ++line_no;
              last = final_is_last && li + 1 == lines.size();
            } else {
              quit = true;
            }
            break;
          case 'P': out += ps.substr(0, ps.find('\n')) + "\n"; break;
          case 'D': {
            auto nl = ps.find('\n');
            deleted = true;
            (void)nl;
            break;
          }
          case 'l': out += ps + "$\n"; break;
          default: break;
        }
      }
      if (!deleted && !quiet) {
        out += ps;
        if (li + 1 < lines.size() || trailing_nl || !last) out += '\n';
      }
      out += append_after;
      if (out.size() > limit || hold.size() > limit || ps.size() > limit) {
        overflow = true;
        quit = true;
      }
    }
  }
};

Status sed_overflow(Executor& ex) { return make_unexpected(sed_overflow_error(ex.limits().max_memory)); }

}  // namespace

NOLU_SHELL_BUILTIN(builtin_sed) {
  std::vector<std::string> scripts;
  std::vector<std::string> files;
  bool quiet = false, in_place = false, separate = false;
  std::string backup_suffix;
  RegexSyntax syntax = RegexSyntax::Basic;
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--") {
      files.insert(files.end(), args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
      break;
    }
    if (a == "--in-place" || a.starts_with("--in-place=")) {
      in_place = true;
      if (a.size() > 11) backup_suffix = a.substr(11);
      continue;
    }
    if (a == "--quiet" || a == "--silent") {
      quiet = true;
      continue;
    }
    if (a == "--regexp-extended") {
      syntax = RegexSyntax::Extended;
      continue;
    }
    if (a.size() < 2 || a[0] != '-') {
      files.push_back(a);
      continue;
    }
    for (std::size_t k = 1; k < a.size(); ++k) {
      char c = a[k];
      if (c == 'n') quiet = true;
      else if (c == 'E' || c == 'r') syntax = RegexSyntax::Extended;
      else if (c == 's') separate = true;
      else if (c == 'u') continue;  // unbuffered: output order is the same
      else if (c == 'z' || c == 'l' || c == 'b') co_return unsupported_option(ex, io, "sed", std::string{'-', c});
      else if (c == 'i') {
        in_place = true;
        backup_suffix = a.substr(k + 1);
        break;
      } else if (c == 'e' || c == 'f') {
        std::string v;
        if (k + 1 < a.size()) v = a.substr(k + 1);
        else if (i + 1 < args.size()) v = args[++i];
        else co_return ex.fail(io, "sed", fmt::format("option requires an argument -- '{}'", c), 1);
        if (c == 'f') {
          auto text = co_await ex.read_input(io, v);
          if (!text) co_return ex.fail(io, "sed", fmt::format("couldn't open file {}", v), text.error());
          v = std::move(*text);
        }
        scripts.push_back(v);
        break;
      } else {
        co_return ex.fail(io, "sed", fmt::format("invalid option -- '{}'", c), 1);
      }
    }
  }
  if (scripts.empty()) {
    if (files.empty()) co_return ex.fail(io, "sed", "usage: sed [OPTION]... {script} [input-file]...", 1);
    scripts.push_back(files.front());
    files.erase(files.begin());
  }
  std::string regex_text;
  std::optional<ShellError> regex_error;
  SedScript script = parse_sed(join(scripts, "\n"), syntax, regex_text, regex_error);
  // A bad pattern fails this command only (status 1, as GNU sed's).
  if (regex_error) co_return ex.fail(io, "sed", regex_error->message(), 1);
  if (!script.error.empty()) co_return ex.fail(io, "sed", fmt::format("-e expression #1: {}", script.error), 1);
  if (in_place && files.empty()) co_return ex.fail(io, "sed", "no input files", 1);
  if (files.empty()) files.push_back("-");
  int status = 0;
  if (in_place || separate) {
    for (const auto& f : files) {
      NOLU_CO_TRY_VOID(co_await ex.checkpoint());
      auto text = co_await ex.read_input(io, f);
      if (!text) {
        status = NOLU_CO_TRY(ex.fail(io, "sed", fmt::format("can't read {}", f), text.error()));
        continue;
      }
      for (auto& c : script.cmds) c.in_range = false;
      SedRun run(ex, script, quiet);
      std::int64_t line_no = 0;
      run.run(split_lines(*text), line_no, true, !text->empty() && text->back() == '\n');
      if (run.stopped) co_return make_unexpected(std::move(*run.stopped));
      if (run.overflow) co_return sed_overflow(ex);
      if (in_place) {
        std::string path = ex.resolve(f);
        if (!backup_suffix.empty()) {
          auto r = co_await ex.write_path(path + backup_suffix, *text, false);
          if (!r) status = NOLU_CO_TRY(ex.fail(io, "sed", r.error()));
        }
        auto r = co_await ex.write_path(path, std::move(run.out), false);
        if (!r) status = NOLU_CO_TRY(ex.fail(io, "sed", r.error()));
      } else {
        NOLU_CO_TRY_VOID(io.out().write(run.out));
      }
      if (run.quit) co_return run.exit_code;
    }
    co_return status;
  }
  std::string all;
  for (const auto& f : files) {
    auto text = co_await ex.read_input(io, f);
    if (!text) {
      status = NOLU_CO_TRY(ex.fail(io, "sed", fmt::format("can't read {}", f), text.error()));
      continue;
    }
    if (!all.empty() && all.back() != '\n') all += '\n';
    all += *text;
  }
  SedRun run(ex, script, quiet);
  std::int64_t line_no = 0;
  run.run(split_lines(all), line_no, true, !all.empty() && all.back() == '\n');
  if (run.stopped) co_return make_unexpected(std::move(*run.stopped));
  if (run.overflow) co_return sed_overflow(ex);
  NOLU_CO_TRY_VOID(io.out().write(run.out));
  if (run.quit) co_return run.exit_code;
  co_return status;
}

}  // namespace nolu::shell::exec
