// grep over RE2 (see regex.hpp). grep searches each block of lines that
// arrives with one multi-line pattern and maps matches back to lines,
// instead of running the pattern once per line. sed is in builtins_sed.cpp.
#include <fmt/format.h>

#include <algorithm>
#include <deque>
#include <functional>
#include <optional>
#include <string_view>
#include <utility>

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
  bool dereference = false;  // -R: symbolic links below a directory are followed too
  bool skip_binary = false;  // -I: an input with a NUL in its first buffer holds no match
  int with_names = -1;  // -1 default, 0 -h, 1 -H
  std::int64_t max_count = -1;
  std::int64_t after = -1, before = -1, context = -1;  // -A -B -C lines
  std::vector<std::string> patterns;
  // --include (true) and --exclude (false) in the order given, and
  // --exclude-dir.
  std::vector<std::pair<std::string, bool>> file_patterns;
  std::vector<std::string> exclude_dirs;

  // Whether only the count or the verdict of an input is printed.
  [[nodiscard]] bool no_lines() const { return count || files_with || files_without || quiet; }
  // Any context option, even of 0 lines, separates groups with "--".
  [[nodiscard]] bool with_context() const { return (after >= 0 || before >= 0 || context >= 0) && !no_lines(); }
};

struct GrepState {
  Executor& ex;
  Io& io;
  const GrepOptions& o;
  const Regex& re;
  LineWriter& out;
  bool matched = false;
  bool error = false;
  bool shown_lines = false;  // a selected line was shown (in any input)
  // Why the search stopped at a text it cannot match as GNU grep would
  // (see Regex::undecided); the run then fails with status 2.
  std::optional<std::string> refused{};
  // A long search counts its work against the run's deadline.
  SearchWork work = [this](std::size_t steps) { return ex.work(steps); };
};

// Whether what a search of `text` needs told of it holds (see
// Regex::bytes_beside_words): every byte of it UTF-8.
bool all_utf8(const Regex& re, std::string_view text) { return !re.bytes_beside_words() || is_valid_utf8(text); }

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
  // inside it. It touches only this input's state and output buffer, and
  // its searches report to `work`, so it may run on the blocking pool.
  [[nodiscard]] Result<std::size_t, ShellError> block(std::string_view text, const SearchWork& work);
  // One line, when context lines are shown; `found`: whether it holds a
  // match, when that was searched already.
  Done line(std::string_view text, std::optional<bool> found);
  // The input ended: its count, or its name for -l and -L.
  void finish();

 private:
  [[nodiscard]] bool limit_reached() const { return o_.max_count >= 0 && selected_ >= o_.max_count; }
  void emit_line(std::string_view line, std::uint64_t number);
  void emit_context(std::uint64_t number, char sep, std::string_view body);
  [[nodiscard]] Done show(std::uint64_t number, std::string_view line, bool is_match);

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
  bool shown_here_ = false;  // a line of this input was shown
};

void GrepInput::emit_line(std::string_view line, std::uint64_t number) {
  if (o_.no_lines() || (o_.only && o_.invert)) return;
  std::string& out = g_.out.text();
  out += prefix_;
  if (o_.line_numbers) fmt::format_to(std::back_inserter(out), "{}:", number);
  out.append(line) += '\n';
}

Result<std::size_t, ShellError> GrepInput::block(std::string_view text, const SearchWork& work) {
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
  const bool utf8 = all_utf8(g_.re, text);
  while (line_start < text.size() && !done()) {
    if (!NOLU_TRY(g_.re.find(text, pos, groups_, work, utf8))) break;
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
          std::size_t p = m[0].empty() ? mat + g_.re.step_after_empty(text, mat) : mat + m[0].size();
          if (p > end || !NOLU_TRY(g_.re.find(text, p, m, work, utf8))) break;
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
// "--" starts a group that does not follow the last line shown, in this
// input or after another input's lines. With -o a line shows the matches
// it holds (a context line holds some only with -v), each with its mark.
Done GrepInput::show(std::uint64_t number, std::string_view line, bool selected) {
  if (g_.shown_lines && (!shown_here_ || number > last_shown_ + 1)) g_.out.text() += "--\n";
  shown_here_ = true;
  last_shown_ = number;
  const char mark = selected ? ':' : '-';
  if (!o_.only) {
    emit_context(number, mark, line);
    return {};
  }
  if (selected == o_.invert) return {};
  const bool utf8 = all_utf8(g_.re, line);
  for (std::size_t p = 0; p <= line.size() && NOLU_TRY(g_.re.find(line, p, groups_, g_.work, utf8));) {
    if (!groups_[0].empty()) emit_context(number, mark, groups_[0]);
    const auto at = static_cast<std::size_t>(groups_[0].data() - line.data());
    p = groups_[0].empty() ? at + g_.re.step_after_empty(line, at) : at + groups_[0].size();
  }
  return {};
}

Done GrepInput::line(std::string_view text, std::optional<bool> found) {
  const auto after = static_cast<std::uint64_t>(o_.after >= 0 ? o_.after : std::max<std::int64_t>(o_.context, 0));
  const auto before = static_cast<std::size_t>(o_.before >= 0 ? o_.before : std::max<std::int64_t>(o_.context, 0));
  ++line_no_;
  const bool is_match =
      !limit_reached() && (found ? *found : NOLU_TRY(g_.re.search(text, g_.work, all_utf8(g_.re, text)))) != o_.invert;
  if (is_match) {
    ++selected_;
    for (auto& [number, kept] : before_) NOLU_TRY_VOID(show(number, kept, false));
    before_.clear();
    if (before_held_) before_held_->shrink(before_held_->bytes());
    NOLU_TRY_VOID(show(line_no_, text, true));
    g_.shown_lines = true;
    after_left_ = after;
  } else if (after_left_ > 0) {
    --after_left_;
    NOLU_TRY_VOID(show(line_no_, text, false));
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

// How much of an input's start grep -I looks at for a NUL byte.
constexpr std::size_t kBinaryProbe = 32 * 1024;

// Searches `reader` as its lines arrive and stops reading once nothing
// more can change the outcome.
Task<Done> grep_lines(GrepState& g, LineReader& reader, const std::string& name, bool show_name) {
  GrepInput input(g, name, show_name);
  const bool by_line = g.o.with_context();
  bool first = true;
  while (!input.done()) {
    NOLU_CO_AWAIT_TRY(bool more, reader.fill());
    if (!more) break;
    if (std::exchange(first, false) && g.o.skip_binary &&
        reader.buffered().substr(0, kBinaryProbe).find('\0') != std::string_view::npos) {
      // A binary input, with -I: read no further, as if nothing matched.
      reader.stop();
      input.finish();
      co_return Done{};
    }
    // A text this pattern cannot match as GNU grep would ends the search.
    auto decided = [&](std::string_view text) {
      if (const auto u = g.re.undecided(text)) g.refused = Regex::undecided_message(*u);
      return !g.refused;
    };
    // A search that may be long runs on the blocking pool, where it holds
    // no worker another session's call needs.
    if (by_line) {
      std::string_view line;
      while (!input.done() && reader.next(line) && decided(line)) {
        std::optional<bool> found;
        if (g.re.may_be_long(line)) {
          std::function<Done(const SearchWork&)> job = [&](const SearchWork& work) -> Done {
            found = NOLU_TRY(g.re.search(line, work, all_utf8(g.re, line)));
            return {};
          };
          NOLU_CO_TRY_VOID(co_await g.ex.run_blocking(std::move(job)));
        }
        NOLU_CO_TRY_VOID(input.line(line, found));
      }
    } else {
      std::string_view block;
      while (!input.done() && reader.next_block(block) && decided(block)) {
        std::size_t looked = 0;
        if (g.re.may_be_long(block)) {
          std::function<Done(const SearchWork&)> job = [&](const SearchWork& work) -> Done {
            looked = NOLU_TRY(input.block(block, work));
            return {};
          };
          NOLU_CO_TRY_VOID(co_await g.ex.run_blocking(std::move(job)));
        } else {
          looked = NOLU_CO_TRY(input.block(block, g.work));
        }
        reader.give_back(block.size() - looked);
      }
    }
    if (g.refused) {
      reader.stop();
      co_return Done{};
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

// Whether `pattern` matches `name`, or, for a name given on the command
// line, a part of it that follows a '/' and starts with another character.
bool name_matches(std::string_view pattern, std::string_view name, bool command_line) {
  if (pattern_match(pattern, name)) return true;
  if (!command_line) return false;
  for (std::size_t i = 0; i + 1 < name.size(); ++i)
    if (name[i] == '/' && name[i + 1] != '/' && pattern_match(pattern, name.substr(i + 1))) return true;
  return false;
}

// Whether a file is searched, as GNU grep decides it: the last --include
// or --exclude that matches its name says; when none does, the opposite of
// the first one given.
bool wanted(const GrepOptions& o, std::string_view name, bool command_line = false) {
  if (o.file_patterns.empty()) return true;
  for (auto it = o.file_patterns.rbegin(); it != o.file_patterns.rend(); ++it)
    if (name_matches(it->first, name, command_line)) return it->second;
  return !o.file_patterns.front().second;
}

bool dir_excluded(const GrepOptions& o, std::string_view name, bool command_line = false) {
  for (auto& d : o.exclude_dirs)
    if (name_matches(d, name, command_line)) return true;
  return false;
}

// Whether -q has its answer: nothing more is read.
bool grep_answered(const GrepState& g) { return (g.o.quiet && g.matched) || g.refused; }

// Searches the files below the directory at `path`. `walked` holds, for
// -R, the paths with no link in them of the directories the search is
// inside, this one last: a link to one of them is a loop, warned of and
// passed over (GNU grep's warning, which changes no status).
Task<Done> grep_tree(GrepState& g, const std::string& shown, const std::string& path,
                     const std::vector<std::string>* only, std::vector<std::string>& walked) {
  auto entries = co_await g.ex.read_dir(path);
  if (!entries) {
    NOLU_CO_TRY_VOID(grep_failure(g, shown.empty() ? std::string_view(".") : std::string_view(shown), entries.error()));
    co_return Done{};
  }
  for (auto& e : *entries) {
    if (grep_answered(g)) break;
    std::string child_shown = shown.empty() ? e.name : (shown.ends_with("/") ? shown + e.name : shown + "/" + e.name);
    std::string child = path_join(path, e.name);
    Metadata meta = e.metadata;
    // The filesystem's search does not see what a link leads to.
    const std::vector<std::string>* narrowed = only;
    if (meta.type == FileType::Symlink && g.o.dereference) {
      auto target = co_await g.ex.stat_follow(child);
      if (!target) {
        // A link that leads nowhere is a file --include and --exclude decide on.
        if (wanted(g.o, e.name)) NOLU_CO_TRY_VOID(grep_failure(g, child_shown, target.error()));
        continue;
      }
      meta = *target;
      narrowed = nullptr;
      if (meta.type == FileType::Directory && !dir_excluded(g.o, e.name)) {
        auto physical = co_await physical_path(g.ex, child);
        if (!physical) {
          NOLU_CO_TRY_VOID(grep_failure(g, child_shown, physical.error()));
          continue;
        }
        child = std::move(*physical);
      }
    }
    if (meta.type == FileType::Directory) {
      if (dir_excluded(g.o, e.name)) continue;
      if (g.o.dereference && std::find(walked.begin(), walked.end(), child) != walked.end()) {
        NOLU_CO_TRY_VOID(g.io.err().write(fmt::format("grep: {}: warning: recursive directory loop\n", child_shown)));
        continue;
      }
      walked.push_back(child);
      auto searched = co_await grep_tree(g, child_shown, child, narrowed, walked);
      walked.pop_back();
      if (!searched) co_return make_unexpected(std::move(searched).error());
      continue;
    }
    if (meta.type != FileType::File || !wanted(g.o, e.name)) continue;
    if (narrowed && !std::binary_search(narrowed->begin(), narrowed->end(), child)) continue;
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
  // Every input is searched as text, which is what -a asks; -U changes
  // nothing on this system; -I skips binary inputs. -NUM is -C NUM.
  OptionSpec spec("rRnivylLcEFGPwxoqshHIaUe:m:A:B:C:|bDdfTuVzZ", kGrepLongs);
  spec.digits = 'C';
  ParsedArgs p;
  if (auto st = parse_command_line(ex, io, args, spec, p)) co_return std::move(*st);
  bool matcher_named = false;
  for (char c : p.flags) {
    switch (c) {
      case 'r': o.recursive = true; break;
      case 'R': o.recursive = o.dereference = true; break;
      case 'n': o.line_numbers = true; break;
      case 'i': case 'y': o.regex.ignore_case = true; break;
      case 'v': o.invert = true; break;
      // -l and -L: the last one given.
      case 'l': o.files_with = true, o.files_without = false; break;
      case 'L': o.files_without = true, o.files_with = false; break;
      case 'c': o.count = true; break;
      case 'E': case 'F': case 'G': case 'P': {
        // One kind of pattern, however often it is named.
        const RegexSyntax syntax = c == 'E' ? RegexSyntax::Extended : c == 'F' ? RegexSyntax::Fixed
                                   : c == 'G' ? RegexSyntax::Basic : RegexSyntax::Perl;
        if (matcher_named && syntax != o.syntax) co_return ex.fail(io, "grep", "conflicting matchers specified", 2);
        o.syntax = syntax;
        matcher_named = true;
        break;
      }
      case 'w': o.regex.whole_word = true; break;
      case 'x': o.regex.whole_line = true; break;
      case 'o': o.only = true; break;
      case 'q': o.quiet = true; break;
      case 's': o.silent = true; break;
      case 'h': o.with_names = 0; break;
      case 'H': o.with_names = 1; break;
      case 'I': o.skip_binary = true; break;
      case 'a': o.skip_binary = false; break;
      default: break;
    }
  }
  // -q wins over -l and -L, which win over -c.
  if (o.quiet) o.files_with = o.files_without = false;
  if (o.quiet || o.files_with || o.files_without) o.count = false;
  bool pattern_given = false;
  // A pattern holding newlines is one pattern per line (a last newline
  // ends an empty one).
  auto add_patterns = [&o](std::string_view text) {
    for (std::size_t start = 0;;) {
      const auto nl = text.find('\n', start);
      o.patterns.emplace_back(text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start));
      if (nl == std::string_view::npos) break;
      start = nl + 1;
    }
  };
  for (const auto& [c, v] : p.values) {
    switch (c) {
      case 'e':
        add_patterns(v);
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
      case kGrepInclude: o.file_patterns.emplace_back(v, true); break;
      case kGrepExclude: o.file_patterns.emplace_back(v, false); break;
      case kGrepExcludeDir: {
        std::string_view dir = v;
        while (dir.size() > 1 && dir.back() == '/') dir.remove_suffix(1);
        o.exclude_dirs.emplace_back(dir);
        break;
      }
      case kGrepColor:
        // Never coloured: the output is not a terminal.
        if (v != "never" && v != "auto" && v != "tty" && v != "if-tty" && v != "none")
          co_return unsupported_option(ex, io, "grep", "--color=" + v);
        break;
      case kGrepBinaryFiles:
        // Binary inputs are searched as text, or skipped; GNU's default
        // ("Binary file ... matches") is not built.
        if (v == "without-match") {
          o.skip_binary = true;
        } else if (v != "text") {
          co_return unsupported_option(ex, io, "grep", "--binary-files=" + v);
        }
        break;
      default: break;
    }
  }
  std::vector<std::string>& operands = p.operands;
  if (!pattern_given) {
    if (operands.empty()) co_return ex.fail(io, "grep", "usage: grep [OPTION]... PATTERNS [FILE]...", 2);
    std::string first = operands.front();
    operands.erase(operands.begin());
    add_patterns(first);
  }
  // As GNU grep: nothing can be selected with -m 0, nor with -v of empty
  // patterns alone (unless -x or -w), so nothing is read, not even the
  // pattern, and the status is 1; -L still lists every input.
  const bool all_empty = std::all_of(o.patterns.begin(), o.patterns.end(), [](auto& s) { return s.empty(); });
  if (!o.files_without && (o.max_count == 0 || (all_empty && o.invert && !o.regex.whole_line && !o.regex.whole_word)))
    co_return 1;
  // A negative -m is no limit, but GNU grep 3.8 shows none of the lines
  // -v selects then (its count of lines left to show starts below zero):
  // nothing is selected, but for -q, which is answered by the first; what
  // it then shows as context is not built.
  if (p.value('m') && o.max_count < 0 && o.invert && !o.quiet) {
    if (o.with_context()) co_return unsupported_option(ex, io, "grep", fmt::format("-m {}", o.max_count));
    o.max_count = 0;
  }
  if (o.syntax == RegexSyntax::Perl && o.patterns.size() > 1)
    co_return ex.fail(io, "grep", "the -P option only supports a single pattern", 2);
  o.regex.multiline = true;
  // The classes (\w, [[:alpha:]], ...) and -w's word characters take the
  // letters beyond ASCII, as GNU grep's do in the UTF-8 locale.
  o.regex.utf8_classes = true;
  o.regex.literal_brace = true;
  o.regex.literal_close_paren = true;
  o.regex.leading_repetition_ignored = true;
  o.regex.stacked_repetition = true;
  o.regex.confusing_brackets_error = true;
  o.regex.line_text_anchors = true;
  o.regex.locale_case = true;
  std::vector<std::string> warnings;
  auto compiled = Regex::compile_any(o.patterns, o.syntax, o.regex, {}, &warnings);
  for (const auto& warning : warnings) NOLU_CO_TRY_VOID(io.err().write(fmt::format("grep: warning: {}\n", warning)));
  // A bad pattern fails this command only, as in GNU grep.
  if (!compiled) co_return ex.fail(io, "grep", compiled.error().message(), 2);
  const bool no_operand = operands.empty();
  if (no_operand) operands.push_back(o.recursive ? "." : "-");
  // Names are shown for several inputs and, with -r, once a directory is
  // searched; not for a single file, even with -r.
  if (o.with_names < 0 && operands.size() > 1) o.with_names = 1;

  LineWriter out(ex, io.out());
  GrepState g{ex, io, o, *compiled, out};
  for (const auto& op : operands) {
    if (grep_answered(g)) break;
    if (op != "-" && (!o.file_patterns.empty() || !o.exclude_dirs.empty())) {
      // --include, --exclude and --exclude-dir apply to the names given
      // too, and to any part of one after a '/'; "." stands unless named.
      auto meta = co_await ex.stat_follow(ex.resolve(op));
      if (meta && meta->type == FileType::Directory ? !no_operand && dir_excluded(o, op, true)
                                                    : meta && !wanted(o, op, true))
        continue;
    }
    if (op == "-" || !o.recursive) {
      LineReader reader(ex);
      auto opened = co_await open_lines(ex, io, op, reader);
      if (!opened) {
        const ShellError& e = opened.error();
        NOLU_CO_TRY_VOID(grep_failure(g, op, e));
        // A directory (without -r) is read as an input with no lines, as
        // GNU's read of it fails: -c counts 0 for it and -L lists it.
        if (e.kind() != ShellError::Kind::Io || e.io_kind() != IoErrorKind::IsADirectory) continue;
        reader.use(std::string());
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
    if (o.with_names < 0) o.with_names = 1;
    // -R walks the directories by their paths with no link in them, which
    // tell a loop.
    std::vector<std::string> walked;
    if (o.dereference) {
      auto physical = co_await physical_path(ex, path);
      if (!physical) {
        NOLU_CO_TRY_VOID(grep_failure(g, op, physical.error()));
        continue;
      }
      path = std::move(*physical);
      walked.push_back(path);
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
    // Without an operand, the names are shown without "./".
    std::string shown = no_operand ? std::string() : op;
    NOLU_CO_TRY_VOID(co_await grep_tree(g, shown, path, only ? &*only : nullptr, walked));
  }
  NOLU_CO_TRY_VOID(co_await out.flush());
  if (g.refused) co_return ex.fail(io, "grep", *g.refused, 2);
  if (o.quiet && g.matched) co_return 0;
  if (g.error) co_return 2;
  co_return g.matched ? 0 : 1;
}

}  // namespace nolu::shell::exec
