// grep over RE2 (see regex.hpp). grep searches a whole file with one
// multi-line pattern and maps matches back to lines, instead of running the
// pattern once per line. sed is in builtins_sed.cpp.
#include <fmt/format.h>

#include <algorithm>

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
};

struct GrepState {
  Executor& ex;
  Io& io;
  const GrepOptions& o;
  const Regex& re;
  std::string out;
  bool matched = false;
  bool error = false;
};

// Searches one text; appends what grep prints for it.
void grep_context(GrepState& g, std::string_view text, const std::string& name, bool show_name);

void grep_text(GrepState& g, std::string_view text, const std::string& name, bool show_name) {
  const GrepOptions& o = g.o;
  if ((o.after > 0 || o.before > 0 || o.context > 0) && !(o.count || o.files_with || o.files_without || o.quiet)) {
    grep_context(g, text, name, show_name);
    return;
  }
  std::string prefix = show_name ? name + ":" : std::string();
  std::size_t line_no = 0;
  std::size_t line_start = 0;
  std::int64_t selected = 0;
  std::vector<std::string_view> groups;
  auto emit_line = [&](std::string_view line, std::size_t number) {
    if (o.count || o.files_with || o.files_without || o.quiet) return;
    g.out += prefix;
    if (o.line_numbers) g.out += fmt::format("{}:", number);
    g.out.append(line);
    g.out += '\n';
  };
  auto line_end_at = [&](std::size_t from) {
    auto nl = text.find('\n', from);
    return nl == std::string_view::npos ? text.size() : nl;
  };
  // Lines [line_start, upto) that contain no match; selected when inverting.
  auto skip_unmatched_to = [&](std::size_t upto) {
    while (line_start < upto && line_start < text.size()) {
      std::size_t end = line_end_at(line_start);
      ++line_no;
      if (o.invert && (o.max_count < 0 || selected < o.max_count)) {
        ++selected;
        emit_line(text.substr(line_start, end - line_start), line_no);
      }
      line_start = end + 1;
    }
  };
  std::size_t pos = 0;
  while (line_start < text.size() && (o.max_count < 0 || selected < o.max_count)) {
    if (!g.re.find(text, pos, groups)) break;
    std::size_t at = static_cast<std::size_t>(groups[0].data() - text.data());
    // The line holding the match starts after the last newline before it.
    std::size_t this_start = at == 0 ? 0 : text.rfind('\n', at - 1);
    this_start = this_start == std::string_view::npos || at == 0 ? 0 : this_start + 1;
    if (this_start < line_start) this_start = line_start;
    if (this_start >= text.size()) break;  // an empty match after the final newline
    skip_unmatched_to(this_start);
    if (o.max_count >= 0 && selected >= o.max_count) break;
    std::size_t end = line_end_at(this_start);
    ++line_no;
    std::string_view line = text.substr(this_start, end - this_start);
    if (!o.invert) {
      ++selected;
      if (o.only) {
        // Every non-empty match within this line.
        std::size_t p = at;
        std::vector<std::string_view> m = groups;
        while (true) {
          std::size_t mat = static_cast<std::size_t>(m[0].data() - text.data());
          if (mat > end) break;
          if (!m[0].empty() && !(o.count || o.files_with || o.files_without || o.quiet)) {
            g.out += prefix;
            if (o.line_numbers) g.out += fmt::format("{}:", line_no);
            g.out.append(m[0]);
            g.out += '\n';
          }
          p = mat + std::max<std::size_t>(m[0].size(), 1);
          if (p > end || !g.re.find(text, p, m)) break;
        }
      } else {
        emit_line(line, line_no);
      }
    }
    line_start = end + 1;
    pos = line_start;
  }
  if (o.max_count < 0 || selected < o.max_count) skip_unmatched_to(text.size());
  if (selected > 0) g.matched = true;
  if (o.count) g.out += prefix + fmt::format("{}\n", selected);
  if (o.files_with && selected > 0) g.out += name + "\n";
  if (o.files_without && selected == 0) g.out += name + "\n";
}

// grep with context lines (-A, -B, -C), line by line: selected lines are
// shown "name:n:line", context lines "name-n-line", and "--" separates
// groups that are not adjacent. With -o the context lines are not shown,
// only the separators.
void grep_context(GrepState& g, std::string_view text, const std::string& name, bool show_name) {
  const GrepOptions& o = g.o;
  const auto after = static_cast<std::size_t>(o.after >= 0 ? o.after : std::max<std::int64_t>(o.context, 0));
  const auto before = static_cast<std::size_t>(o.before >= 0 ? o.before : std::max<std::int64_t>(o.context, 0));
  const std::vector<std::string_view> lines = split_lines(text);
  std::vector<std::string_view> groups;
  std::int64_t selected = 0;
  std::size_t next_unshown = 0;  // lines before this one were shown or passed
  bool shown_any = false;
  std::size_t after_left = 0;
  auto emit = [&](std::size_t i, char sep, std::string_view body) {
    if (show_name) g.out.append(name) += sep;
    if (o.line_numbers) g.out += fmt::format("{}{}", i + 1, sep);
    g.out.append(body) += '\n';
  };
  auto show = [&](std::size_t i, bool is_match) {
    if (shown_any && i > next_unshown) g.out += "--\n";
    shown_any = true;
    next_unshown = i + 1;
    if (!is_match) {
      if (!o.only) emit(i, '-', lines[i]);
      return;
    }
    if (!o.only) {
      emit(i, ':', lines[i]);
      return;
    }
    for (std::size_t p = 0; p <= lines[i].size() && g.re.find(lines[i], p, groups);) {
      if (!groups[0].empty()) emit(i, ':', groups[0]);
      p = static_cast<std::size_t>(groups[0].data() - lines[i].data()) + std::max<std::size_t>(groups[0].size(), 1);
    }
  };
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const bool done = o.max_count >= 0 && selected >= o.max_count;
    if (done && after_left == 0) break;
    const bool is_match = !done && g.re.search(lines[i]) != o.invert;
    if (is_match) {
      ++selected;
      for (std::size_t k = std::max(next_unshown, i >= before ? i - before : 0); k < i; ++k) show(k, false);
      show(i, true);
      after_left = after;
    } else if (after_left > 0) {
      --after_left;
      show(i, false);
    }
  }
  if (selected > 0) g.matched = true;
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

Task<Done> grep_tree(GrepState& g, const std::string& shown, const std::string& path,
                     const std::vector<std::string>* only) {
  auto entries = co_await g.ex.read_dir(path);
  if (!entries) {
    NOLU_CO_TRY_VOID(grep_failure(g, shown.empty() ? std::string_view(".") : std::string_view(shown), entries.error()));
    co_return Done{};
  }
  for (auto& e : *entries) {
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
    grep_text(g, *text, child_shown, g.o.with_names != 0);
    if (g.out.size() > (1u << 20)) {
      NOLU_CO_TRY_VOID(g.io.out().write(g.out));
      g.out.clear();
    }
  }
  co_return Done{};
}

}  // namespace

NOLU_SHELL_BUILTIN(builtin_grep) {
  GrepOptions o;
  std::vector<std::string> operands;
  bool pattern_given = false;
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--") {
      operands.insert(operands.end(), args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
      break;
    }
    if (a.starts_with("--")) {
      auto eq = a.find('=');
      std::string name = a.substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
      std::string value = eq == std::string::npos ? std::string() : a.substr(eq + 1);
      if (name == "include") o.includes.push_back(value);
      else if (name == "exclude") o.excludes.push_back(value);
      else if (name == "exclude-dir") o.exclude_dirs.push_back(value);
      else if (name == "recursive") o.recursive = true;
      else if (name == "ignore-case") o.regex.ignore_case = true;
      else if (name == "invert-match") o.invert = true;
      else if (name == "count") o.count = true;
      else if (name == "files-with-matches") o.files_with = true;
      else if (name == "line-number") o.line_numbers = true;
      else if (name == "only-matching") o.only = true;
      else if (name == "quiet" || name == "silent") o.quiet = true;
      else if (name == "extended-regexp") o.syntax = RegexSyntax::Extended;
      else if (name == "fixed-strings") o.syntax = RegexSyntax::Fixed;
      else if (name == "word-regexp") o.regex.whole_word = true;
      else if (name == "line-regexp") o.regex.whole_line = true;
      else if (name == "after-context" || name == "before-context" || name == "context") {
        auto n = parse_int(value);
        if (!n || *n < 0) co_return ex.fail(io, "grep", fmt::format("{}: invalid context length argument", value), 2);
        (name == "after-context" ? o.after : name == "before-context" ? o.before : o.context) = *n;
      } else if (name == "color" || name == "colour" || name == "binary-files") continue;
      else co_return ex.fail(io, "grep", fmt::format("unrecognized option '{}'", a), 2);
      continue;
    }
    if (a.size() < 2 || a[0] != '-') {
      operands.push_back(a);
      continue;
    }
    for (std::size_t k = 1; k < a.size(); ++k) {
      char c = a[k];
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
        case 'I': case 'a': case 'U': break;
        case 'e': case 'm': case 'A': case 'B': case 'C': {
          std::string v;
          if (k + 1 < a.size()) v = a.substr(k + 1);
          else if (i + 1 < args.size()) v = args[++i];
          else co_return ex.fail(io, "grep", fmt::format("option requires an argument -- '{}'", c), 2);
          k = a.size();
          if (c == 'e') {
            o.patterns.push_back(v);
            pattern_given = true;
          } else if (c == 'm') {
            auto n = parse_int(v);
            if (!n) co_return ex.fail(io, "grep", fmt::format("invalid max count"), 2);
            o.max_count = *n;
          } else {
            auto n = parse_int(v);
            if (!n || *n < 0) co_return ex.fail(io, "grep", fmt::format("{}: invalid context length argument", v), 2);
            (c == 'A' ? o.after : c == 'B' ? o.before : o.context) = *n;
          }
          break;
        }
        default:
          co_return ex.fail(io, "grep", fmt::format("invalid option -- '{}'", c), 2);
      }
    }
  }
  if (!pattern_given) {
    if (operands.empty()) co_return ex.fail(io, "grep", "usage: grep [OPTION]... PATTERNS [FILE]...", 2);
    // A pattern holding newlines is one pattern per line.
    std::string first = operands.front();
    operands.erase(operands.begin());
    for (auto line : split_lines(first)) o.patterns.emplace_back(line);
    if (o.patterns.empty()) o.patterns.emplace_back();
  }
  o.regex.multiline = true;
  auto compiled = Regex::compile_any(o.patterns, o.syntax, o.regex, {});
  // A bad pattern fails this command only, as in GNU grep.
  if (!compiled) co_return ex.fail(io, "grep", compiled.error().message(), 2);
  if (operands.empty()) operands.push_back(o.recursive ? "." : "-");
  if (o.with_names < 0) o.with_names = (operands.size() > 1 || o.recursive) ? 1 : 0;

  GrepState g{ex, io, o, *compiled, {}, false, false};
  for (const auto& op : operands) {
    if (op == "-" || !o.recursive) {
      auto text = co_await ex.read_input(io, op);
      if (!text) {
        NOLU_CO_TRY_VOID(grep_failure(g, op, text.error()));
        continue;
      }
      grep_text(g, *text, op == "-" ? "(standard input)" : op, o.with_names == 1);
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
      grep_text(g, *text, op, o.with_names == 1);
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
  NOLU_CO_TRY_VOID(io.out().write(g.out));
  if (o.quiet && g.matched) co_return 0;
  if (g.error) co_return 2;
  co_return g.matched ? 0 : 1;
}

}  // namespace nolu::shell::exec
