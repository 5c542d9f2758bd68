// File built-ins. Each works through the filesystem interface only; where a
// command must tell "missing" from "failed" it asks status(), never
// exists() (which reads every failure as "missing").
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <ctime>

#include "builtins.hpp"
#include "pipe.hpp"
#include "nolu/shell/path.hpp"
#include "nolu/shell/pattern.hpp"

namespace nolu::shell::exec {

namespace {

// Separates "nothing is there" from other failures, which the callers treat differently: rm -f
// passes over it, touch goes on to create the file, destination() accepts a name yet to be made.
// The kind is tested first, so io_kind() is consulted only for an Io error.
bool is_not_found(const ShellError& e) {
  return e.kind() == ShellError::Kind::Io && e.io_kind() == IoErrorKind::NotFound;
}

// Splits one nanosecond count into whole seconds and the remainder: 1'500'000'000 ns becomes 1
// second and 500'000'000 nanos.
FileTime now_time() {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch());
  return FileTime{ns.count() / 1'000'000'000, static_cast<std::uint32_t>(ns.count() % 1'000'000'000)};
}

}  // namespace

namespace {

// Each long name maps to a short letter, so the code below asks p.has() about letters only. The
// other LongOption tables here work the same way.
constexpr LongOption kCatLongs[] = {{"number", 'n'}, {"number-nonblank", 'b'}, {"squeeze-blank", 's'}};

}  // namespace

// Takes one of two routes. With -n, -b or -s the input must be cut into lines, so it goes through
// for_each_line and a callback; otherwise the bytes pass on unsplit. A "-" operand, supplied here
// when there are none, stands for standard input.
NOLU_SHELL_BUILTIN(builtin_cat) {
  ParsedArgs p;
  if (auto st = parse_command_line(ex, io, args, {"nbsu|AeETtv", kCatLongs}, p)) co_return std::move(*st);
  if (p.operands.empty()) p.operands.push_back("-");
  if (p.has('n') || p.has('b') || p.has('s')) {
    // -s squeezes runs of empty lines into one; -b numbers the non-empty
    // lines (and wins over -n). The state runs on across operands; lines
    // are written as they come.
    LineWriter out(ex, io.out());
    std::size_t line_no = 0;
    bool last_empty = false;
    // Called for each line, with `terminated` false when the input ended without a newline, so
    // that a last line lacking one is written without one too.
    auto number = [&](std::string_view line, bool terminated) {
      const bool empty = line.empty();
      // A squeezed line returns before the counter moves, so with -n and -s together the numbers
      // stay consecutive over the lines that are really written.
      if (empty && p.has('s') && last_empty) return;
      last_empty = empty;
      std::string& o = out.text();
      // With -b the lines "a", "", "b" come out as 1, no number, 2; with -n alone they are 1, 2,
      // 3. When both are given the test for 'b' comes first and decides. The counter is raised
      // inside the call, so the first number is 1.
      if (p.has('b') ? !empty : p.has('n')) fmt::format_to(std::back_inserter(o), "{:6}\t", ++line_no);
      o.append(line);
      if (terminated) o += '\n';
    };
    NOLU_CO_AWAIT_TRY(int status, for_each_line(ex, io, "cat", p.operands, out, number));
    NOLU_CO_TRY_VOID(co_await out.flush());
    co_return status;
  }
  int status = 0;
  for (const auto& op : p.operands) {
    NOLU_CO_TRY_VOID(co_await ex.checkpoint());
    // The resolved path is compared as well, so naming /dev/stdin reads from io.in just as "-"
    // does and does not go through read_input.
    if (op == "-" || ex.resolve(op) == "/dev/stdin") {
      // Standard input streams through as it comes.
      Input& in = *io.in;
      while (true) {
        // Data already buffered is passed on before more is asked for, otherwise input read ahead
        // earlier would wait behind a blocked read. `piece` is a view into in.data, so it has to
        // be written before in.more() is called.
        if (in.pos < in.data.size()) {
          std::string_view piece = in.rest();
          in.pos = in.data.size();
          NOLU_CO_TRY_VOID(co_await write_paced(io.out(), piece));
        }
        NOLU_CO_AWAIT_TRY(bool got, in.more());
        if (!got) break;
      }
      continue;
    }
    auto text = co_await ex.read_input(io, op);
    if (!text) {
      // ex.fail reports the problem and gives the exit status to keep, so the remaining operands
      // are still read. If it yields an error instead, NOLU_CO_TRY leaves the command with it. The
      // other built-ins follow this pattern for each operand.
      status = NOLU_CO_TRY(ex.fail(io, "cat", op, text.error()));
      continue;
    }
    NOLU_CO_TRY_VOID(co_await write_paced(io.out(), *text));
  }
  co_return status;
}

// ---- ls ----

namespace {

// Builds the ten characters of the ls -l mode column: a type letter, then nine permission letters.
// A regular file with mode 0644 gives "-rw-r--r--".
std::string mode_string(const Metadata& m) {
  std::string s;
  s += m.type == FileType::Directory ? 'd' : m.type == FileType::Symlink ? 'l' : '-';
  const char* rwx = "rwxrwxrwx";
  // The mask starts at the owner's read bit, 0400, and moves right one bit at a time down to 0001,
  // in step with the index into `rwx`.
  for (int i = 0; i < 9; ++i) s += (m.mode & (0400u >> i)) ? rwx[i] : '-';
  return s;
}

// Formats in UTC, whatever the local time zone is. Zero seconds gives "Jan  1 00:00", the day
// padded with a space to keep the column width.
std::string ls_date(const FileTime& t) {
  std::time_t secs = static_cast<std::time_t>(t.seconds);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%b %e %H:%M", &tm);
  return buf;
}

// ls -h: 1023, 1.5K, 12K, 1.1M (rounded up, one decimal below 10).
std::string human_size(std::uint64_t n) {
  if (n < 1024) return std::to_string(n);
  const char* units = "KMGTPE";
  double v = static_cast<double>(n);
  for (int u = 0; u < 6; ++u) {
    // Each round moves to the next unit. 12000 bytes is 11.7 after one division, rounds up to 12
    // and gives "12K".
    v /= 1024;
    if (v < 10) {
      // Works in tenths so that rounding up happens before the digits are split: 1025 bytes is
      // 1.001K, 11 tenths, "1.1K". A value such as 9.96 rounds up to 100 tenths, which no longer
      // fits one decimal below 10 and is shown as "10" with the unit.
      double tenths = std::ceil(v * 10);
      if (tenths < 100) return fmt::format("{}.{}{}", static_cast<int>(tenths) / 10, static_cast<int>(tenths) % 10, units[u]);
      return fmt::format("10{}", units[u]);
    }
    double whole = std::ceil(v);
    // A value that rounds up to 1024 is not printed in this unit but carried to the next: 1023.5K
    // becomes 0.9995M, which rounds up to "1.0M".
    if (whole < 1024) return fmt::format("{}{}", static_cast<std::uint64_t>(whole), units[u]);
  }
  return fmt::format("{}E", static_cast<std::uint64_t>(std::ceil(v)));
}

// One entry of a listing. `name` may be relative or "." and is used for sorting and output;
// filesystem calls take `path` instead.
struct LsItem {
  std::string name;  // as shown
  std::string path;  // absolute
  Metadata meta;
};

struct LsOptions {
  bool all = false, almost_all = false, long_format = false, recursive = false, directory = false;
  bool classify = false, slash = false, reverse = false, by_time = false, by_size = false, human = false;
};

// Size is compared first (largest first), then time (newest first), and equal keys fall through to
// the name, so the order is settled even among files of the same size or time.
void sort_items(std::vector<LsItem>& items, const LsOptions& o) {
  std::stable_sort(items.begin(), items.end(), [&](const LsItem& a, const LsItem& b) {
    if (o.by_size && a.meta.size != b.meta.size) return a.meta.size > b.meta.size;
    if (o.by_time && a.meta.modified != b.meta.modified)
      return std::pair(a.meta.modified.seconds, a.meta.modified.nanos) >
             std::pair(b.meta.modified.seconds, b.meta.modified.nanos);
    return a.name < b.name;
  });
  // Reverses the finished order, so -r turns the name order among ties around as well as the main
  // key.
  if (o.reverse) std::reverse(items.begin(), items.end());
}

}  // namespace

namespace {

constexpr LongOption kLsLongs[] = {{"all", 'a'},       {"almost-all", 'A'}, {"recursive", 'R'},
                                   {"directory", 'd'}, {"classify", 'F'},   {"reverse", 'r'},
                                   {"human-readable", 'h'}};

}  // namespace

// Operands are sorted into files and directories first. The files are printed as one block, then
// each directory as its own section, taken from a stack so that -R can add subdirectories during
// the walk. An operand that fails gives status 2, and the others are still listed.
NOLU_SHELL_BUILTIN(builtin_ls) {
  ParsedArgs p;
  if (auto st = parse_command_line(ex, io, args, {"aAlR1dFprtSh|BCDGHILNQTUXZbcfgikmnoqsuvwx", kLsLongs}, p))
    co_return std::move(*st);
  LsOptions o;
  o.all = p.has('a');
  o.almost_all = p.has('A');
  o.long_format = p.has('l');
  o.human = p.has('h');
  o.recursive = p.has('R');
  o.directory = p.has('d');
  o.classify = p.has('F');
  o.slash = p.has('p');
  o.reverse = p.has('r');
  o.by_time = p.has('t');
  o.by_size = p.has('S');
  if (p.operands.empty()) p.operands.push_back(".");

  int status = 0;
  std::string out;
  // Formats one entry, with its newline. It is a coroutine because a long listing has to read the
  // target of a symbolic link. The type mark is added to the name before the long line is built,
  // so it stands ahead of the arrow.
  auto line_of = [&](const LsItem& item) -> Task<Result<std::string, ShellError>> {
    std::string name = item.name;
    if ((o.classify || o.slash) && item.meta.type == FileType::Directory) name += '/';
    else if (o.classify && item.meta.type == FileType::Symlink) name += '@';
    else if (o.classify && (item.meta.mode & 0111)) name += '*';
    if (!o.long_format) co_return name + "\n";
    std::string size = o.human ? human_size(item.meta.size) : std::to_string(item.meta.size);
    std::string line = fmt::format("{} 1 user user {:>8} {} {}", mode_string(item.meta), size,
                                   ls_date(item.meta.modified), name);
    if (item.meta.type == FileType::Symlink) {
      auto target = co_await ex.fs().read_link(item.path);
      // A target that cannot be read leaves out the arrow; the entry itself is still listed.
      if (target) line += " -> " + *target;
    }
    co_return line + "\n";
  };

  std::vector<LsItem> files;
  std::vector<LsItem> dirs;
  for (const auto& op : p.operands) {
    std::string path = ex.resolve(op);
    auto meta = co_await ex.fs().status(path);
    // Without -l or -d, a link named as an operand stands for what it points to, so a link to a
    // directory lists that directory. If following fails, the link's own metadata is kept and a
    // dangling link is still shown as an entry.
    if (meta && meta->type == FileType::Symlink && !o.long_format && !o.directory) {
      auto followed = co_await ex.stat_follow(path);
      if (followed) meta = followed;
    }
    if (!meta) {
      // Only Io errors belong to a single operand. Any other kind ends the whole command and is
      // handed to the caller.
      if (meta.error().kind() != ShellError::Kind::Io) co_return make_unexpected(std::move(meta).error());
      (void)NOLU_CO_TRY(ex.fail(io, "ls", fmt::format("cannot access {}", quote(op)), meta.error()));
      // The status from ex.fail is discarded above in favour of 2, so a failed operand gives the
      // same exit status whatever the error was.
      status = 2;
      continue;
    }
    LsItem item{op, path, *meta};
    // With -d a directory is treated as a plain entry, so it goes to `files` and its contents are
    // not read.
    if (meta->type == FileType::Directory && !o.directory) dirs.push_back(std::move(item));
    else files.push_back(std::move(item));
  }
  sort_items(files, o);
  sort_items(dirs, o);
  for (const auto& f : files) {
    NOLU_CO_AWAIT_TRY(std::string line, line_of(f));
    out += line;
  }
  // One directory on its own is listed without a heading. Several operands, or -R, need headings
  // to tell the sections apart.
  const bool headers = p.operands.size() > 1 || o.recursive;
  // True only when no file block was printed before, so that the blank line between sections does
  // not appear at the very top.
  bool first_section = files.empty();
  // Directories to list, depth-first for -R.
  std::vector<LsItem> pending(dirs.rbegin(), dirs.rend());
  while (!pending.empty()) {
    LsItem dir = std::move(pending.back());
    pending.pop_back();
    NOLU_CO_TRY_VOID(co_await ex.checkpoint());
    auto entries = co_await ex.read_dir(dir.path);
    if (!entries) {
      (void)NOLU_CO_TRY(ex.fail(io, "ls", fmt::format("cannot open directory {}", quote(dir.name)), entries.error()));
      status = 2;
      continue;
    }
    if (headers) {
      if (!first_section) out += "\n";
      out += dir.name + ":\n";
    }
    first_section = false;
    std::vector<LsItem> items;
    if (o.all) {
      items.push_back({".", dir.path, dir.meta});
      items.push_back({"..", normalize_path(dir.path + "/.."), dir.meta});
    }
    for (auto& e : *entries) {
      // Hidden names are skipped unless -a or -A is given. Only -a adds "." and ".." above; -A
      // shows the hidden names without those two.
      if (e.name[0] == '.' && !o.all && !o.almost_all) continue;
      items.push_back({e.name, path_join(dir.path, e.name), e.metadata});
    }
    sort_items(items, o);
    if (o.long_format) {
      std::uint64_t blocks = 0;
      // Counts each entry in units of 1024 bytes, rounded up: sizes 1 and 2048 give 1 + 2 = 3. For
      // -h the sum is turned back into bytes, because human_size expects bytes.
      for (auto& i : items) blocks += (i.meta.size + 1023) / 1024;
      out += fmt::format("total {}\n", o.human ? human_size(blocks * 1024) : std::to_string(blocks));
    }
    std::vector<LsItem> sub;
    for (auto& i : items) {
      NOLU_CO_AWAIT_TRY(std::string line, line_of(i));
      out += line;
      // "." and ".." are directories too, and with -a they are in `items`. Descending into them
      // would make -R list the same directories without end.
      if (o.recursive && i.meta.type == FileType::Directory && i.name != "." && i.name != "..") {
        // The heading grows from the name as typed, so listing "src" shows "src/a". The root is
        // handled apart, since "/" + "/" + name would double the slash.
        std::string shown = dir.name == "/" ? "/" + i.name : dir.name + "/" + i.name;
        sub.push_back({shown, i.path, i.meta});
      }
    }
    // Pushed in reverse, so the first subdirectory ends up at the back of `pending` and is listed
    // next, ahead of the directories already waiting. That gives depth-first order in the order of
    // the sort.
    for (auto it = sub.rbegin(); it != sub.rend(); ++it) pending.push_back(std::move(*it));
    // The text is collected and written at the end, but a long listing is written out early once
    // it passes the memory limit, rather than growing until the walk is over.
    if (out.size() > ex.limits().max_memory) {
      NOLU_CO_TRY_VOID(io.out().write(out));
      out.clear();
    }
  }
  NOLU_CO_TRY_VOID(io.out().write(out));
  co_return status;
}

// ---- making and removing ----

namespace {

constexpr LongOption kMkdirLongs[] = {{"parents", 'p'}};

}  // namespace

// The second argument of make_dir carries -p. A directory that cannot be made is reported, and the
// operands after it are still tried.
NOLU_SHELL_BUILTIN(builtin_mkdir) {
  ParsedArgs p;
  if (auto st = parse_command_line(ex, io, args, {"p|mvZ", kMkdirLongs}, p, 1, "missing operand"))
    co_return std::move(*st);
  int status = 0;
  for (const auto& op : p.operands) {
    auto r = co_await ex.fs().make_dir(ex.resolve(op), p.has('p'));
    if (!r) status = NOLU_CO_TRY(ex.fail(io, "mkdir", fmt::format("cannot create directory {}", quote(op)), r.error()));
  }
  co_return status;
}

NOLU_SHELL_BUILTIN(builtin_rmdir) {
  ParsedArgs p;
  if (auto st = parse_command_line(ex, io, args, "|pv", p, 1, "missing operand")) co_return std::move(*st);
  int status = 0;
  for (const auto& op : p.operands) {
    std::string path = ex.resolve(op);
    // The directory is read first because the removal below asks for a recursive remove, which
    // would take the contents along. Only an empty listing lets it get that far.
    auto entries = co_await ex.read_dir(path);
    if (!entries) {
      status = NOLU_CO_TRY(ex.fail(io, "rmdir", fmt::format("failed to remove {}", quote(op)), entries.error()));
      continue;
    }
    if (!entries->empty()) {
      status = NOLU_CO_TRY(ex.fail(io, "rmdir", fmt::format("failed to remove {}: Directory not empty", quote(op))));
      continue;
    }
    auto r = co_await ex.fs().remove(path, true);
    if (!r) status = NOLU_CO_TRY(ex.fail(io, "rmdir", fmt::format("failed to remove {}", quote(op)), r.error()));
  }
  co_return status;
}

namespace {

constexpr LongOption kRmLongs[] = {{"recursive", 'r'}, {"force", 'f'}};

}  // namespace

// The long --recursive maps to 'r' while -R keeps its own letter, so both letters are tested. With
// -f an operand that does not exist is passed over, and having no operands at all is a success.
NOLU_SHELL_BUILTIN(builtin_rm) {
  ParsedArgs p;
  if (auto st = parse_command_line(ex, io, args, {"rRf|iIdv", kRmLongs}, p)) co_return std::move(*st);
  const bool recursive = p.has('r') || p.has('R');
  const bool force = p.has('f');
  if (p.operands.empty()) {
    if (force) co_return 0;
    co_return ex.fail(io, "rm", "missing operand");
  }
  int status = 0;
  for (const auto& op : p.operands) {
    std::string path = ex.resolve(op);
    // Taken from the operand as typed, not from the resolved path: once "dir/.." has been resolved
    // to a real directory, the name that has to be refused may no longer be visible.
    std::string_view base = path_basename(op);
    if (base == "." || base == "..") {
      status = NOLU_CO_TRY(
          ex.fail(io, "rm", fmt::format("refusing to remove '.' or '..' directory: skipping {}", quote(op))));
      continue;
    }
    // Compared after resolving, so other spellings that resolve to the root are refused too, with
    // or without -r.
    if (path == "/") {
      status = NOLU_CO_TRY(ex.fail(io, "rm", "it is dangerous to operate recursively on '/'"));
      continue;
    }
    auto r = co_await ex.fs().remove(path, recursive);
    if (r) continue;
    // -f forgives only a missing name. Other errors are still reported and set the status.
    if (force && is_not_found(r.error())) continue;
    if (r.error().kind() == ShellError::Kind::Io && r.error().io_kind() == IoErrorKind::IsADirectory && !recursive) {
      status = NOLU_CO_TRY(ex.fail(io, "rm", fmt::format("cannot remove {}: Is a directory", quote(op))));
      continue;
    }
    status = NOLU_CO_TRY(ex.fail(io, "rm", fmt::format("cannot remove {}", quote(op)), r.error()));
  }
  co_return status;
}

// ---- copying and moving ----

namespace {

// Copies the tree at `from` to `to` (made if missing), entry by entry.
Task<Done> copy_tree(Executor& ex, std::string from, std::string to) {
  // Checked once for every directory here and once for every file below, so that a big tree can be
  // interrupted between entries. The first error ends the copy of the whole tree and is returned
  // to cp; what was already copied stays.
  NOLU_CO_TRY_VOID(co_await ex.checkpoint());
  // `to` is made before `from` is listed. If `to` lay inside `from` it would turn up in that
  // listing and the recursion would chase its own output, which is why cp tests path_within first.
  NOLU_CO_TRY_VOID(co_await ex.fs().make_dir(to, true));
  NOLU_CO_AWAIT_TRY(auto entries, ex.read_dir(from));
  for (auto& e : entries) {
    std::string src = path_join(from, e.name);
    std::string dst = path_join(to, e.name);
    switch (e.metadata.type) {
      case FileType::Directory:
        NOLU_CO_TRY_VOID(co_await copy_tree(ex, src, dst));
        break;
      // Links inside the tree are copied as links, with the same target text, and not followed. An
      // entry already at the destination is removed first to free the name; the removal is not
      // recursive.
      case FileType::Symlink: {
        NOLU_CO_AWAIT_TRY(std::string target, ex.fs().read_link(src));
        auto existing = co_await ex.fs().status(dst);
        if (existing) NOLU_CO_TRY_VOID(co_await ex.fs().remove(dst, false));
        NOLU_CO_TRY_VOID(co_await ex.fs().symlink(target, dst));
        break;
      }
      case FileType::File:
        NOLU_CO_TRY_VOID(co_await ex.checkpoint());
        NOLU_CO_TRY_VOID(co_await ex.fs().copy(src, dst));
        break;
    }
  }
  co_return Done{};
}

// Where a source lands: inside `dest` when it is a directory.
struct Destination {
  std::string path;
  bool is_dir = false;
  bool exists = false;
};

// Shared by cp, mv and ln. A destination that does not exist is a normal result with `is_dir`
// false, and the source then takes that name. Any other failure is returned, so an unreadable
// destination is not mistaken for a free name.
Task<Result<Destination, ShellError>> destination(Executor& ex, const std::string& operand) {
  Destination d;
  d.path = ex.resolve(operand);
  // Follows links, so a link to a directory counts as a directory and sources land inside it.
  auto meta = co_await ex.stat_follow(d.path);
  if (meta) {
    d.exists = true;
    d.is_dir = meta->type == FileType::Directory;
  } else if (!is_not_found(meta.error())) {
    co_return make_unexpected(std::move(meta).error());
  }
  co_return d;
}

}  // namespace

namespace {

constexpr LongOption kCpLongs[] = {{"recursive", 'r'}, {"archive", 'a'}, {"force", 'f'}, {"no-clobber", 'n'}};

}  // namespace

// The last operand is the destination and is looked up once, before the loop. Each source is then
// checked and copied by itself: a problem with one sets the status and leaves the others to be
// copied.
NOLU_SHELL_BUILTIN(builtin_cp) {
  ParsedArgs p;
  if (auto st = parse_command_line(ex, io, args, {"rRafn|bdHilLPpsStTuvxZ", kCpLongs}, p)) co_return std::move(*st);
  const bool recursive = p.has('r') || p.has('R') || p.has('a');
  if (p.operands.size() < 2) co_return ex.fail(io, "cp", "missing file operand");
  const std::string& dest_op = p.operands.back();
  auto dest = co_await destination(ex, dest_op);
  if (!dest) co_return ex.fail(io, "cp", fmt::format("cannot stat {}", quote(dest_op)), dest.error());
  // Several sources cannot share one file name, so with more than two operands the destination
  // must already be a directory. This is tested before anything is copied.
  if (p.operands.size() > 2 && !dest->is_dir)
    co_return ex.fail(io, "cp", fmt::format("target {} is not a directory", quote(dest_op)));
  int status = 0;
  for (std::size_t i = 0; i + 1 < p.operands.size(); ++i) {
    const std::string& op = p.operands[i];
    std::string src = ex.resolve(op);
    auto meta = co_await ex.stat_follow(src);
    if (!meta) {
      status = NOLU_CO_TRY(ex.fail(io, "cp", fmt::format("cannot stat {}", quote(op)), meta.error()));
      continue;
    }
    // The name comes from the resolved source, so copying "a/b.txt" into directory "d" gives
    // "d/b.txt". Without a directory, the destination path is itself the new name.
    std::string target = dest->is_dir ? path_join(dest->path, path_basename(src)) : dest->path;
    if (meta->type == FileType::Directory) {
      if (!recursive) {
        status = NOLU_CO_TRY(ex.fail(io, "cp", fmt::format("-r not specified; omitting directory {}", quote(op))));
        continue;
      }
      // Refuses a target inside the source before copy_tree starts, because copy_tree would then
      // meet its own output in the listing.
      if (path_within(src, target)) {
        status = NOLU_CO_TRY(ex.fail(
            io, "cp", fmt::format("cannot copy a directory, {}, into itself, {}", quote(op), quote(target))));
        continue;
      }
      auto r = co_await copy_tree(ex, src, target);
      if (!r) status = NOLU_CO_TRY(ex.fail(io, "cp", r.error()));
      continue;
    }
    // Compares the resolved paths, so "a" and "./a" are caught as one when they resolve alike.
    // Metadata plays no part in the test.
    if (src == target) {
      status = NOLU_CO_TRY(ex.fail(io, "cp", fmt::format("{} and {} are the same file", quote(op), quote(dest_op))));
      continue;
    }
    if (p.has('n')) {
      // No clobber: an existing destination is kept, silently.
      auto existing = co_await ex.fs().status(target);
      if (existing) continue;
    }
    auto r = co_await ex.fs().copy(src, target);
    if (!r) status = NOLU_CO_TRY(ex.fail(io, "cp", fmt::format("cannot create regular file {}", quote(dest_op)), r.error()));
  }
  co_return status;
}

namespace {

constexpr LongOption kMvLongs[] = {{"force", 'f'}, {"no-clobber", 'n'}};

}  // namespace

// Follows the same plan as cp, with a rename for each source. Directories need no option, since a
// rename takes the whole tree at once.
NOLU_SHELL_BUILTIN(builtin_mv) {
  ParsedArgs p;
  if (auto st = parse_command_line(ex, io, args, {"fn|bistTSuvZ", kMvLongs}, p, 2, "missing file operand"))
    co_return std::move(*st);
  const std::string& dest_op = p.operands.back();
  auto dest = co_await destination(ex, dest_op);
  if (!dest) co_return ex.fail(io, "mv", fmt::format("cannot stat {}", quote(dest_op)), dest.error());
  if (p.operands.size() > 2 && !dest->is_dir)
    co_return ex.fail(io, "mv", fmt::format("target {} is not a directory", quote(dest_op)));
  int status = 0;
  for (std::size_t i = 0; i + 1 < p.operands.size(); ++i) {
    const std::string& op = p.operands[i];
    std::string src = ex.resolve(op);
    // Uses status() where cp follows links: moving a link moves the link itself, so a dangling one
    // can be moved as well.
    auto meta = co_await ex.fs().status(src);
    if (!meta) {
      status = NOLU_CO_TRY(ex.fail(io, "mv", fmt::format("cannot stat {}", quote(op)), meta.error()));
      continue;
    }
    std::string target = dest->is_dir ? path_join(dest->path, path_basename(src)) : dest->path;
    if (src == target) {
      status = NOLU_CO_TRY(ex.fail(io, "mv", fmt::format("{} and {} are the same file", quote(op), quote(dest_op))));
      continue;
    }
    // A directory cannot be renamed to a place below itself, for instance "a" to "a/b", because
    // its new parent would be part of what is moved.
    if (meta->type == FileType::Directory && path_within(src, target)) {
      status = NOLU_CO_TRY(ex.fail(
          io, "mv", fmt::format("cannot move {} to a subdirectory of itself, {}", quote(op), quote(target))));
      continue;
    }
    if (p.has('n')) {
      // status() does not follow links, so with -n a dangling link at the target counts as
      // existing and is kept.
      auto existing = co_await ex.fs().status(target);
      if (existing) continue;
    }
    auto r = co_await ex.fs().rename(src, target);
    if (!r) status = NOLU_CO_TRY(ex.fail(io, "mv", fmt::format("cannot move {} to {}", quote(op), quote(dest_op)), r.error()));
  }
  co_return status;
}

// ---- links ----

namespace {

constexpr LongOption kLnLongs[] = {{"symbolic", 's'}, {"force", 'f'}, {"no-dereference", 'n'}};

}  // namespace

// Makes symbolic links only, so -s is required. The operands before the last are targets and the
// last names the link or a directory to put links in; a lone operand gets a link of the same name
// in the current directory.
NOLU_SHELL_BUILTIN(builtin_ln) {
  ParsedArgs p;
  if (auto st = parse_command_line(ex, io, args, {"sfn|bdFiLPrStTv", kLnLongs}, p)) co_return std::move(*st);
  if (!p.has('s')) co_return ex.fail(io, "ln", "hard links are not supported; use ln -s");
  if (p.operands.empty()) co_return ex.fail(io, "ln", "missing file operand");
  std::vector<std::string> targets = p.operands;
  // With one operand the link is named after the target's last component: "/usr/lib" gives "lib".
  // The path is normalized before its last component is taken.
  std::string link_op = targets.size() == 1 ? std::string(path_basename(normalize_path(targets[0]))) : targets.back();
  if (targets.size() > 1) targets.pop_back();
  auto dest = co_await destination(ex, link_op);
  if (!dest) co_return ex.fail(io, "ln", fmt::format("cannot stat {}", quote(link_op)), dest.error());
  if (targets.size() > 1 && !dest->is_dir)
    co_return ex.fail(io, "ln", fmt::format("target {} is not a directory", quote(link_op)));
  int status = 0;
  for (const auto& target : targets) {
    std::string link = dest->is_dir && !p.has('n') ? path_join(dest->path, path_basename(normalize_path(target)))
                                                   : dest->path;
    if (p.has('f')) {
      auto existing = co_await ex.fs().status(link);
      // -f frees the name by removing what is there, but a directory is left alone, and the
      // symlink call then reports the conflict. status() looks at the link itself, so a dangling
      // link is found and replaced too.
      if (existing && existing->type != FileType::Directory) {
        auto r = co_await ex.fs().remove(link, false);
        if (!r) {
          status = NOLU_CO_TRY(ex.fail(io, "ln", r.error()));
          continue;
        }
      }
    }
    // The target is passed as it was typed and not resolved; only the place of the link goes
    // through ex.resolve.
    auto r = co_await ex.fs().symlink(target, link);
    if (!r) status = NOLU_CO_TRY(ex.fail(io, "ln", r.error()));
  }
  co_return status;
}

// Resolves a path one component at a time until it holds no links. `done` is the part already
// resolved, `pending` what is left. For /a/l/x, where l points to "../b": `done` is /a when l is
// read, ".." takes it to /, then b and x give /b/x. Missing components are an error unless
// all_missing_ok is set, or last_missing_ok is set and nothing follows.
Task<Result<std::string, ShellError>> physical_path(Executor& ex, std::string path, bool all_missing_ok,
                                                    bool last_missing_ok) {
  // The components still to walk, the next one last; a link's target is
  // pushed in front of what followed it.
  std::vector<std::string> pending;
  auto push_components = [&](std::string_view text) {
    std::vector<std::string> parts;
    std::size_t i = 0;
    // Runs while i <= size, so a trailing slash gives a last, empty part; an absolute path
    // likewise gives an empty first one. Both are dropped when they are popped.
    while (i <= text.size()) {
      auto slash = text.find('/', i);
      if (slash == std::string_view::npos) slash = text.size();
      parts.emplace_back(text.substr(i, slash - i));
      i = slash + 1;
    }
    // Pushed in reverse because the next component is taken from the back.
    for (auto it = parts.rbegin(); it != parts.rend(); ++it) pending.push_back(std::move(*it));
  };
  push_components(path);
  std::string done = "/";
  int hops = 0;
  while (!pending.empty()) {
    std::string name = std::move(pending.back());
    pending.pop_back();
    // As normalize_path: what cannot be a component is no step.
    if (name.empty() || name == "." || !is_valid_utf8(name)) continue;
    // Goes up from the resolved path, not from the text. After a link, ".." therefore means the
    // parent of the place the link led to.
    if (name == "..") {
      done = std::string(path_dirname(done));
      continue;
    }
    std::string next = path_join(done, name);
    auto meta = co_await ex.fs().status(next);
    if (!meta) {
      if (!is_not_found(meta.error())) co_return make_unexpected(std::move(meta).error());
      // The missing name is appended and the walk goes on. With last_missing_ok alone, that
      // requires `pending` to be empty, so a missing directory in the middle is still an error.
      if (all_missing_ok || (last_missing_ok && pending.empty())) {
        done = next;
        continue;
      }
      co_return make_unexpected(std::move(meta).error());
    }
    if (meta->type == FileType::Symlink) {
      // Counts the links met over the whole walk: forty are followed and the next one fails. Two
      // links that point at each other would otherwise refill `pending` for ever.
      if (++hops > 40)
        co_return make_unexpected(ShellError::io(IoErrorKind::InvalidInput, "Too many levels of symbolic links"));
      NOLU_CO_AWAIT_TRY(std::string target, ex.fs().read_link(next));
      // An absolute target starts again from the root. A relative one continues from `done`, which
      // is still the directory holding the link, because `next` was not accepted.
      if (!target.empty() && target[0] == '/') done = "/";
      push_components(target);
      continue;
    }
    done = next;
  }
  co_return done;
}

namespace {

constexpr LongOption kReadlinkLongs[] = {{"canonicalize", 'f'},         {"canonicalize-existing", 'e'},
                                         {"canonicalize-missing", 'm'}, {"no-newline", 'n'},
                                         {"quiet", 'q'},                {"silent", 's'}};
constexpr LongOption kRealpathLongs[] = {
    {"canonicalize-existing", 'e'}, {"canonicalize-missing", 'm'}, {"strip", 's'}, {"no-symlinks", 's'}};

}  // namespace

// Without -f, -e or -m it prints a link's target text as stored. With one of them it prints the
// resolved path from physical_path. Io errors set status 1 without a message; errors of another
// kind end the command.
NOLU_SHELL_BUILTIN(builtin_readlink) {
  ParsedArgs p;
  if (auto st = parse_command_line(ex, io, args, {"femnqs|vz", kReadlinkLongs}, p, 1, "missing operand"))
    co_return std::move(*st);
  const bool canonical = p.has('f') || p.has('e') || p.has('m');
  int status = 0;
  std::string out;
  for (const auto& op : p.operands) {
    std::string path = ex.resolve(op);
    if (canonical) {
      // -m lets every component be missing, -f only the last one. With -e alone both flags are
      // false, so the whole path has to exist.
      auto r = co_await physical_path(ex, path, p.has('m'), p.has('f'));
      if (!r) {
        if (r.error().kind() != ShellError::Kind::Io) co_return make_unexpected(std::move(r).error());
        status = 1;
        continue;
      }
      out += *r;
    } else {
      auto r = co_await ex.fs().read_link(path);
      if (!r) {
        if (r.error().kind() != ShellError::Kind::Io) co_return make_unexpected(std::move(r).error());
        status = 1;
        continue;
      }
      out += *r;
    }
    out += p.has('n') ? "" : "\n";
  }
  NOLU_CO_TRY_VOID(io.out().write(out));
  co_return status;
}

NOLU_SHELL_BUILTIN(builtin_realpath) {
  ParsedArgs p;
  if (auto st = parse_command_line(ex, io, args, {"ems|LPqz", kRealpathLongs}, p, 1, "missing operand"))
    co_return std::move(*st);
  int status = 0;
  std::string out;
  for (const auto& op : p.operands) {
    std::string path = ex.resolve(op);
    // -s prints the path as ex.resolve gives it. The filesystem is not asked, so the path need not
    // exist and links stay in it.
    if (p.has('s')) {
      out += path + "\n";
      continue;
    }
    // By default the last component may be missing, as with readlink -f; -e takes that allowance
    // away and -m extends it to every component.
    auto r = co_await physical_path(ex, path, p.has('m'), !p.has('e'));
    if (!r) {
      status = NOLU_CO_TRY(ex.fail(io, "realpath", op, r.error()));
      continue;
    }
    out += *r + "\n";
  }
  NOLU_CO_TRY_VOID(io.out().write(out));
  co_return status;
}

// ---- modes and times ----

namespace {

// Applies a symbolic or octal mode to `mode`; nullopt when it is invalid.
std::optional<std::uint32_t> apply_mode(std::string_view spec, std::uint32_t mode, bool is_dir) {
  // An octal mode replaces the old mode outright. "755" is worked out as 7, then 7*8+5 = 61, then
  // 61*8+5 = 493, which is 0755. More than four digits are refused. An empty spec skips this
  // branch and is refused below as a clause without an operator.
  if (!spec.empty() && std::all_of(spec.begin(), spec.end(), [](char c) { return c >= '0' && c <= '7'; })) {
    if (spec.size() > 4) return std::nullopt;
    std::uint32_t v = 0;
    for (char c : spec) v = v * 8 + static_cast<std::uint32_t>(c - '0');
    return v;
  }
  std::size_t i = 0;
  // Runs through the comma-separated clauses, each one changing the mode left by the one before.
  // The <= lets an empty clause after a trailing comma be seen, and it is refused.
  while (i <= spec.size()) {
    std::size_t end = spec.find(',', i);
    if (end == std::string_view::npos) end = spec.size();
    std::string_view clause = spec.substr(i, end - i);
    std::uint32_t who = 0;
    std::size_t k = 0;
    for (; k < clause.size() && std::string_view("ugoa").find(clause[k]) != std::string_view::npos; ++k) {
      switch (clause[k]) {
        // Each class covers its three permission bits and the special bit that goes with it:
        // setuid for u, setgid for g, sticky for o. The mask later cuts the permission letters
        // down to the chosen classes.
        case 'u': who |= 04700; break;
        case 'g': who |= 02070; break;
        case 'o': who |= 01007; break;
        default: who |= 07777; break;
      }
    }
    if (who == 0) who = 07777;
    // Letters that name who, but with no operator after them, are not a mode: "u" is refused,
    // while "u+" is accepted and changes nothing.
    if (k >= clause.size()) return std::nullopt;
    // One clause may hold several operations, as in "u+x-w". A letter that is not a known
    // permission ends the inner loop and is then read as an operator, so "u+z" is refused here.
    while (k < clause.size()) {
      char op = clause[k++];
      if (op != '+' && op != '-' && op != '=') return std::nullopt;
      std::uint32_t bits = 0;
      for (; k < clause.size() && std::string_view("rwxXst").find(clause[k]) != std::string_view::npos; ++k) {
        switch (clause[k]) {
          case 'r': bits |= 0444; break;
          case 'w': bits |= 0222; break;
          case 'x': bits |= 0111; break;
          case 'X':
            // X adds execute permission only for a directory, or when some execute bit is already
            // set. It looks at `mode` as changed so far, so earlier clauses count.
            if (is_dir || (mode & 0111)) bits |= 0111;
            break;
          case 's': bits |= 06000; break;
          case 't': bits |= 01000; break;
        }
      }
      // The letters set their bits for all three classes and this keeps the ones asked for: for
      // "u+x", 0111 & 04700 is 0100, so 0644 becomes 0744.
      bits &= who;
      // "=" first clears the permission bits of the chosen classes and then sets the new ones:
      // "go=r" on 0755 leaves 0700 and adds 0044, giving 0744.
      if (op == '+') mode |= bits;
      else if (op == '-') mode &= ~bits;
      else mode = (mode & ~(who & 0777)) | bits;
    }
    i = end + 1;
  }
  return mode;
}

// The mode is worked out afresh for each path, because symbolic modes and X depend on the current
// mode and type. A directory is changed before its entries. The result is 0, or the last status
// that was not 0 from below.
Task<Result<int, ShellError>> chmod_one(Executor& ex, Io& io, const std::string& spec, const std::string& path,
                                        bool recursive) {
  auto meta = co_await ex.stat_follow(path);
  if (!meta) co_return ex.fail(io, "chmod", fmt::format("cannot access {}", quote(path)), meta.error());
  auto mode = apply_mode(spec, meta->mode, meta->type == FileType::Directory);
  if (!mode) co_return ex.fail(io, "chmod", fmt::format("invalid mode: {}", quote(spec)));
  auto r = co_await ex.fs().set_mode(path, *mode);
  if (!r) co_return ex.fail(io, "chmod", r.error());
  int status = 0;
  if (recursive && meta->type == FileType::Directory) {
    auto entries = co_await ex.read_dir(path);
    if (!entries) co_return ex.fail(io, "chmod", entries.error());
    for (auto& e : *entries) {
      // Links met inside the tree are skipped, since stat_follow at the top would change what they
      // point to, perhaps outside the tree. A path given as an operand is followed.
      if (e.metadata.type == FileType::Symlink) continue;
      NOLU_CO_TRY_VOID(co_await ex.checkpoint());
      NOLU_CO_AWAIT_TRY(int st, chmod_one(ex, io, spec, path_join(path, e.name), true));
      if (st != 0) status = st;
    }
  }
  co_return status;
}

}  // namespace

// Reads its arguments by hand, because a mode may start with a dash. The first operand is the
// mode, the rest are paths.
NOLU_SHELL_BUILTIN(builtin_chmod) {
  bool recursive = false;
  std::vector<std::string> operands;
  for (std::size_t i = 1; i < args.size(); ++i) {
    // Modes such as -x look like options; only -R, -v, -f, -c are options.
    if (args[i] == "-R" || args[i] == "--recursive") recursive = true;
    else if (args[i] == "--") continue;
    else if (args[i] == "-v" || args[i] == "-f" || args[i] == "-c") co_return unsupported_option(ex, io, "chmod", args[i]);
    else if (args[i].starts_with("--")) co_return unsupported_option(ex, io, "chmod", args[i].substr(0, args[i].find('=')));
    else operands.push_back(args[i]);
  }
  if (operands.size() < 2) co_return ex.fail(io, "chmod", "missing operand");
  // A trial run with a made-up mode. Whether a spec is valid does not depend on the mode or type
  // passed in, so a bad one is refused here before any file has been changed.
  if (!apply_mode(operands[0], 0, false))
    co_return ex.fail(io, "chmod", fmt::format("invalid mode: {}", quote(operands[0])));
  int status = 0;
  for (std::size_t i = 1; i < operands.size(); ++i) {
    NOLU_CO_AWAIT_TRY(int st, chmod_one(ex, io, operands[0], ex.resolve(operands[i]), recursive));
    if (st != 0) status = st;
  }
  co_return status;
}

namespace {

constexpr LongOption kTouchLongs[] = {{"no-create", 'c'}};

}  // namespace

NOLU_SHELL_BUILTIN(builtin_touch) {
  ParsedArgs p;
  if (auto st = parse_command_line(ex, io, args, {"cm|adfhrt", kTouchLongs}, p, 1, "missing file operand"))
    co_return std::move(*st);
  int status = 0;
  for (const auto& op : p.operands) {
    std::string path = ex.resolve(op);
    // Decided by status, so a failing filesystem is not taken for "missing".
    auto meta = co_await ex.fs().status(path);
    if (meta) {
      auto r = co_await ex.fs().set_modified(path, now_time());
      if (!r) status = NOLU_CO_TRY(ex.fail(io, "touch", fmt::format("cannot touch {}", quote(op)), r.error()));
      continue;
    }
    // Only a file known to be missing goes on to be created. With any other error, write_path
    // might replace the contents of a file that is really there.
    if (!is_not_found(meta.error())) {
      status = NOLU_CO_TRY(ex.fail(io, "touch", fmt::format("cannot touch {}", quote(op)), meta.error()));
      continue;
    }
    // With -c a missing file is left alone, and this counts as success.
    if (p.has('c')) continue;
    auto r = co_await ex.write_path(path, std::string(), false);
    if (!r) status = NOLU_CO_TRY(ex.fail(io, "touch", fmt::format("cannot touch {}", quote(op)), r.error()));
  }
  co_return status;
}

// ---- find ----

namespace {

// find's expression as a small tree.
struct FindExpr {
  enum class Kind {
    True, And, Or, Comma, Not, Name, IName, Path, IPath, Type, Empty, Print, Print0, Exec, Delete, Prune, Size, Newer,
    Age
  };
  // How a number compares: +N more than N, -N less, N exactly.
  enum class Compare : std::uint8_t { Exactly, More, Less };
  Kind kind = Kind::True;
  std::string arg;
  std::string types;                 // -type: the letters of its list
  std::vector<std::string> command;  // -exec
  bool batch = false;                // -exec ... +
  Compare compare = Compare::Exactly;
  std::uint64_t size = 0, unit = 512;  // -size: N units of `unit` bytes
  double age = 0;                      // -mtime, -mmin: N days or minutes
  bool minutes = false;
  FileTime reference;                  // -newer
  std::unique_ptr<FindExpr> left, right;
};

// The tests and actions of GNU find this one does not have: refused by
// name, where a name find does not know at all is an unknown predicate.
constexpr std::string_view kFindUnsupported[] = {
    "-amin", "-anewer", "-atime", "-cmin", "-cnewer", "-context", "-ctime", "-d", "-daystart", "-execdir",
    "-executable", "-files0-from", "-fls", "-follow", "-fprint", "-fprint0", "-fprintf", "-fstype", "-gid",
    "-group", "-help", "-ignore_readdir_race", "-ilname", "-inum", "-iregex", "-links", "-lname", "-ls", "-mount",
    "-noignore_readdir_race", "-noleaf", "-nogroup", "-nouser", "-nowarn", "-ok", "-okdir", "-perm", "-printf",
    "-quit", "-readable", "-regex", "-regextype", "-samefile", "-uid", "-used", "-user", "-version", "-warn",
    "-writable", "-xdev", "-xtype", "--help", "--version"};

// Whether `name` is one of GNU find's -newerXY tests.
bool is_newer_xy(std::string_view name) {
  return name.size() == 8 && name.starts_with("-newer") && std::string_view("amcBt").find(name[6]) != std::string_view::npos &&
         std::string_view("amcBt").find(name[7]) != std::string_view::npos;
}

// The sign of a number of find: "+" more, "-" less, none exactly.
FindExpr::Compare find_compare(std::string_view& text) {
  // The sign is also removed from the caller's view, so what remains is the plain number. A second
  // sign, as in "+-5", stays in the text; -size refuses it when it checks for digits.
  if (text.starts_with('+')) {
    text.remove_prefix(1);
    return FindExpr::Compare::More;
  }
  if (text.starts_with('-')) {
    text.remove_prefix(1);
    return FindExpr::Compare::Less;
  }
  return FindExpr::Compare::Exactly;
}

// A recursive-descent parser over the arguments from `pos` on. From loosest to tightest the levels
// are ',', -o, -a, negation and a primary, each calling the next. A null result means failure,
// with `error` set; `unsupported` tells a refusal from a syntax error. Options for the whole walk,
// such as -maxdepth, are stored in the fields and leave a node that is true.
struct FindParse {
  const std::vector<std::string>& a;
  std::size_t pos;
  std::string error;
  bool unsupported = false;  // the error is a refusal ("unsupported option")
  bool depth_first = false;  // -depth
  // What -newer needs before the walk starts: the reference files' times.
  std::vector<std::pair<FindExpr*, std::string>> references{};
  // Set when an action that replaces the implicit -print has been parsed. -prune does not set it,
  // so an expression with only -prune still prints.
  bool has_action = false;
  // -1 stands for no limit, which keeps it apart from -maxdepth 0, where only the starting points
  // are looked at.
  int maxdepth = -1;
  int mindepth = 0;
  // Goes up by one for each '!' and '(' parsed, the two tokens that make the parser call itself,
  // and so bounds the recursion.
  int depth = 0;

  std::unique_ptr<FindExpr> make(FindExpr::Kind k) {
    auto e = std::make_unique<FindExpr>();
    e->kind = k;
    return e;
  }
  // A binary operator over `l` and `r`.
  std::unique_ptr<FindExpr> join(FindExpr::Kind k, std::unique_ptr<FindExpr> l, std::unique_ptr<FindExpr> r) {
    auto n = make(k);
    n->left = std::move(l);
    n->right = std::move(r);
    return n;
  }

  // ',' joins -o chains: both sides are evaluated, the right one decides.
  // GNU find's optimiser may swap the sides when the left one has no
  // effect (no action, no -prune), which changes what the list yields:
  // such a list is refused.
  std::unique_ptr<FindExpr> parse_list() {
    auto l = parse_or();
    while (l && pos < a.size() && a[pos] == ",") {
      if (++pos >= a.size()) {
        error = "expected an expression after ','";
        return nullptr;
      }
      if (!has_effects(*l)) {
        unsupported = true;
        error = ",";
        return nullptr;
      }
      auto r = parse_or();
      if (!r) return nullptr;
      l = join(FindExpr::Kind::Comma, std::move(l), std::move(r));
    }
    return l;
  }
  // Searches the whole subtree, so one action or -prune anywhere below counts as an effect. The
  // walk's own fields, set by -maxdepth and the like, do not.
  static bool has_effects(const FindExpr& e) {
    switch (e.kind) {
      case FindExpr::Kind::Print: case FindExpr::Kind::Print0: case FindExpr::Kind::Exec:
      case FindExpr::Kind::Delete: case FindExpr::Kind::Prune:
        return true;
      default: return (e.left && has_effects(*e.left)) || (e.right && has_effects(*e.right));
    }
  }
  std::unique_ptr<FindExpr> parse_or() { return parse_chain(true); }
  std::unique_ptr<FindExpr> parse_and() { return parse_chain(false); }

  // -o joins -a chains; -a (or nothing) joins negations.
  std::unique_ptr<FindExpr> parse_chain(bool is_or) {
    auto operand = [&] { return is_or ? parse_and() : parse_not(); };
    // Decides whether the chain goes on. For -o the operator must be there. For -a any token
    // carries on the chain except those that belong to a looser level or close a group, which is
    // how "-type f -name x" is joined without an operator.
    auto joins = [&] {
      if (pos >= a.size()) return false;
      const std::string& t = a[pos];
      if (is_or) return t == "-o" || t == "-or";
      return t != "-o" && t != "-or" && t != ")" && t != ",";
    };
    auto l = operand();
    while (l && joins()) {
      // Only a written operator is stepped over. In an implicit -a the current token is already
      // the start of the next operand.
      if (a[pos] == "-o" || a[pos] == "-or" || a[pos] == "-a" || a[pos] == "-and") ++pos;
      auto r = operand();
      if (!r) return nullptr;
      // The chain grows to the left: "a -o b -o c" becomes (a or b) or c, so operands are
      // evaluated in the order they were written.
      l = join(is_or ? FindExpr::Kind::Or : FindExpr::Kind::And, std::move(l), std::move(r));
    }
    return l;
  }

  // Calls itself for the operand, so "! ! x" nests two Not nodes. It binds tighter than -a: "! a
  // b" means (not a) and b.
  std::unique_ptr<FindExpr> parse_not() {
    if (pos < a.size() && (a[pos] == "!" || a[pos] == "-not")) {
      ++pos;
      if (++depth > 256) {
        error = "expression too deep";
        return nullptr;
      }
      auto inner = parse_not();
      if (!inner) return nullptr;
      auto n = make(FindExpr::Kind::Not);
      n->left = std::move(inner);
      return n;
    }
    return parse_primary();
  }

  std::unique_ptr<FindExpr> parse_primary() {
    if (pos >= a.size()) {
      error = "expected an expression";
      return nullptr;
    }
    // `t` refers into the argument vector, which does not change while parsing, so it stays valid
    // after `pos` moves on and can be used in messages.
    const std::string& t = a[pos++];
    auto need = [&](std::string& out) {
      if (pos >= a.size()) {
        error = fmt::format("missing argument to `{}'", t);
        return false;
      }
      out = a[pos++];
      return true;
    };
    if (t == "(") {
      if (++depth > 256) {
        error = "expression too deep";
        return nullptr;
      }
      // A group starts again from the loosest level. The inner parse stops at ')' without taking
      // it, so it is checked and stepped over here.
      auto inner = parse_list();
      if (!inner) return nullptr;
      if (pos >= a.size() || a[pos] != ")") {
        error = "invalid expression; I was expecting to find a ')' somewhere but did not see one.";
        return nullptr;
      }
      ++pos;
      return inner;
    }
    if (t == "-o" || t == "-or" || t == "-a" || t == "-and" || t == ",") {
      error = fmt::format("invalid expression; you have used a binary operator '{}' with nothing before it.", t);
      return nullptr;
    }
    std::unique_ptr<FindExpr> e;
    if (t == "-name" || t == "-iname" || t == "-path" || t == "-wholename" || t == "-ipath" || t == "-iwholename" ||
        t == "-type") {
      e = make(t == "-name" ? FindExpr::Kind::Name : t == "-iname" ? FindExpr::Kind::IName
               : t == "-type" ? FindExpr::Kind::Type : t == "-path" || t == "-wholename" ? FindExpr::Kind::Path
               : FindExpr::Kind::IPath);
      if (!need(e->arg)) return nullptr;
      if (e->kind == FindExpr::Kind::Type && !parse_types(e->arg, e->types)) return nullptr;
      return e;
    }
    if (t == "-maxdepth" || t == "-mindepth") {
      std::string v;
      if (!need(v)) return nullptr;
      // Zero is accepted. Large values are capped at 1 << 20, that is 1048576, before the cast to
      // int.
      auto n = parse_int(v);
      if (!n || *n < 0) {
        error = fmt::format("Expected a positive decimal integer argument to {}, but got {}", t, quote(v));
        return nullptr;
      }
      (t == "-maxdepth" ? maxdepth : mindepth) = static_cast<int>(std::min<std::int64_t>(*n, 1 << 20));
      // The limit holds for the whole walk wherever the option stands in the expression; the node
      // left behind is true and so does not affect its neighbours.
      return make(FindExpr::Kind::True);
    }
    if (t == "-empty") return make(FindExpr::Kind::Empty);
    if (t == "-prune") return make(FindExpr::Kind::Prune);
    if (t == "-depth") {
      depth_first = true;
      return make(FindExpr::Kind::True);
    }
    if (t == "-size") {
      // N[bcwkMG]: N units, rounded up; 512-byte blocks without a unit.
      e = make(FindExpr::Kind::Size);
      if (!need(e->arg)) return nullptr;
      std::string_view v = e->arg;
      if (v.empty()) {
        error = "invalid null argument to -size";
        return nullptr;
      }
      // For "+10k" the last character picks 1024 from kBytes, at the same index as 'k' in kUnits,
      // and is cut off. Then the sign is taken, leaving "10". A digit at the end means no unit,
      // and the default of 512 stays.
      const char unit = v.back();
      if (unit < '0' || unit > '9') {
        constexpr std::string_view kUnits = "bcwkMG";
        constexpr std::uint64_t kBytes[] = {512, 1, 2, 1024, 1024 * 1024, 1024 * 1024 * 1024};
        const auto at = kUnits.find(unit);
        if (at == std::string_view::npos) {
          error = fmt::format("invalid -size type `{}'", unit);
          return nullptr;
        }
        e->unit = kBytes[at];
        v.remove_suffix(1);
      }
      e->compare = find_compare(v);
      // Digits only. An argument that is just a unit or a sign has nothing left at this point and
      // is refused.
      auto n = v.empty() || v.find_first_not_of("0123456789") != std::string_view::npos ? std::nullopt : parse_int(v);
      if (!n) {
        error = fmt::format("Invalid argument `{}' to -size", e->arg);
        return nullptr;
      }
      e->size = static_cast<std::uint64_t>(*n);
      return e;
    }
    if (t == "-mtime" || t == "-mmin") {
      e = make(FindExpr::Kind::Age);
      if (!need(e->arg)) return nullptr;
      std::string_view v = e->arg;
      e->compare = find_compare(v);
      e->minutes = t == "-mmin";
      const std::string number(v);
      char* end = nullptr;
      e->age = std::strtod(number.c_str(), &end);
      // The empty test is needed by itself: with no text strtod stops at the start, which is also
      // the end, so the second test would pass. The last test refuses "inf" and "nan", which
      // strtod accepts. Fractions are allowed.
      if (number.empty() || end != number.c_str() + number.size() || !std::isfinite(e->age)) {
        error = fmt::format("invalid argument `{}' to `{}'", e->arg, t);
        return nullptr;
      }
      return e;
    }
    if (t == "-newer") {
      e = make(FindExpr::Kind::Newer);
      if (!need(e->arg)) return nullptr;
      // Keeps a plain pointer to the node. The node lives on the heap, so moving its unique_ptr
      // into the tree does not move it. After a failed parse the tree is gone, and builtin_find
      // returns without touching this list.
      references.emplace_back(e.get(), e->arg);
      return e;
    }
    if (t == "-print") {
      has_action = true;
      return make(FindExpr::Kind::Print);
    }
    if (t == "-print0") {
      has_action = true;
      return make(FindExpr::Kind::Print0);
    }
    if (t == "-delete") {
      has_action = true;
      return make(FindExpr::Kind::Delete);
    }
    if (t == "-exec") {
      has_action = true;
      e = make(FindExpr::Kind::Exec);
      // The command ends at ";", or at a "+" that comes right after "{}". A "+" anywhere else is
      // an ordinary argument.
      while (pos < a.size() && a[pos] != ";" && !(a[pos] == "+" && pos > 0 && a[pos - 1] == "{}"))
        e->command.push_back(a[pos++]);
      if (pos >= a.size() || e->command.empty()) {
        error = "missing argument to `-exec'";
        return nullptr;
      }
      e->batch = a[pos] == "+";
      ++pos;
      return e;
    }
    if (t == "-true") return make(FindExpr::Kind::True);
    // There is no node kind for false, so it is written as "not true".
    if (t == "-false") {
      auto n = make(FindExpr::Kind::Not);
      n->left = make(FindExpr::Kind::True);
      return n;
    }
    if (std::find(std::begin(kFindUnsupported), std::end(kFindUnsupported), t) != std::end(kFindUnsupported) ||
        is_newer_xy(t)) {
      unsupported = true;
      error = t;
      return nullptr;
    }
    error = fmt::format("unknown predicate `{}'", t);
    return nullptr;
  }

  // The letters of a -type list ("f,l"), as findutils reads it; b, c, p
  // and s are kinds of file this filesystem never has.
  bool parse_types(std::string_view list, std::string& types) {
    if (list.empty()) {
      error = "Arguments to -type should contain at least one letter";
      return false;
    }
    // Letters stand at the even positions and commas between them, hence steps of two. "f,l" takes
    // 'f', checks the comma, then takes 'l' and stops at the end, leaving "fl" in `types`.
    for (std::size_t k = 0; k < list.size(); k += 2) {
      const char c = list[k];
      if (std::string_view("bcdpflsD").find(c) == std::string_view::npos) {
        error = fmt::format("Unknown argument to -type: {}", c);
        return false;
      }
      if (c == 'D') {
        error =
            "-type D is not supported because Solaris doors are not supported on the platform find was compiled on.";
        return false;
      }
      if (types.find(c) != std::string::npos) {
        error = fmt::format("Duplicate file type '{}' in the argument list to -type.", c);
        return false;
      }
      types += c;
      if (k + 1 == list.size()) break;
      if (list[k + 1] != ',') {
        error = "Must separate multiple arguments to -type using: ','";
        return false;
      }
      if (k + 2 == list.size()) {
        error = "Last file type in list argument to -type is missing, i.e., list is ending on: ','";
        return false;
      }
    }
    return true;
  }
};

// The name -name matches: the last component of the path as shown.
std::string_view name_of(std::string_view shown) {
  while (shown.size() > 1 && shown.back() == '/') shown.remove_suffix(1);
  // The root has no last component, so it is matched by its own name; cutting after the slash
  // would leave an empty string.
  if (shown == "/") return shown;
  auto slash = shown.rfind('/');
  return slash == std::string_view::npos ? shown : shown.substr(slash + 1);
}

// Whether following a link failed because it leads nowhere.
bool is_dangling(const ShellError& e) {
  return e.kind() == ShellError::Kind::Io &&
         (e.io_kind() == IoErrorKind::NotFound || e.io_kind() == IoErrorKind::NotADirectory);
}

// Nanoseconds since the epoch.
std::int64_t find_nanos(const FileTime& t) { return t.seconds * 1'000'000'000 + t.nanos; }

// How find treats symbolic links: -P never follows them, -H follows the
// starting points given, -L every link it meets.
enum class FindFollow : std::uint8_t { Never, Roots, Always };

// A directory find walks with -L, and those it is inside, to tell a loop.
struct FindDir {
  std::string physical;  // its path with no link in it
  std::string shown;
  std::shared_ptr<const FindDir> up;
};

// An entry on find's stack. `shown` is built from the starting point as typed and is what gets
// printed and matched; `path` is what the filesystem is asked about, and may differ once links
// have been followed.
struct FindItem {
  std::string shown, path;
  Metadata meta;
  int depth = 0;
  bool visited = false;  // children pushed (for depth-first evaluation)
  bool linked = false;   // a symbolic link, followed to what `meta` says
  std::shared_ptr<const FindDir> dir;  // with -L, a directory's place in the walk
};

// The state of one find run, shared by all its starting points. Output gathers in `out` and is
// written by flush(); it must be flushed before a command runs, or the command's own output would
// overtake it.
struct FindRun {
  Executor& ex;
  Io& io;
  std::string out;
  std::vector<std::string> batch;  // paths for -exec ... +
  const FindExpr* batch_expr = nullptr;
  int status = 0;
  bool pruned = false;      // -prune was true for the item just evaluated
  std::int64_t now_ns = 0;  // when find started, for -mtime and -mmin

  // Evaluates the tree for one item. Actions are nodes like the tests and do their work when
  // reached, so the short cuts in And and Or decide whether they run at all. A problem with an
  // item sets `status`; a returned error ends the whole find.
  Task<Result<bool, ShellError>> eval(const FindExpr& e, const FindItem& item) {
    const std::string& shown = item.shown;
    const std::string& path = item.path;
    const Metadata& meta = item.meta;
    switch (e.kind) {
      case FindExpr::Kind::True: co_return true;
      case FindExpr::Kind::And: {
        NOLU_CO_AWAIT_TRY(bool l, eval(*e.left, item));
        if (!l) co_return false;
        co_return co_await eval(*e.right, item);
      }
      case FindExpr::Kind::Or: {
        NOLU_CO_AWAIT_TRY(bool l, eval(*e.left, item));
        if (l) co_return true;
        co_return co_await eval(*e.right, item);
      }
      case FindExpr::Kind::Comma: {
        // The left result is dropped: that side is evaluated for its effects, and both sides run
        // whatever it yields.
        NOLU_CO_AWAIT_TRY([[maybe_unused]] bool l, eval(*e.left, item));
        co_return co_await eval(*e.right, item);
      }
      case FindExpr::Kind::Not: {
        NOLU_CO_AWAIT_TRY(bool l, eval(*e.left, item));
        co_return !l;
      }
      case FindExpr::Kind::Name: co_return pattern_match(e.arg, name_of(shown));
      case FindExpr::Kind::IName: co_return pattern_match(e.arg, name_of(shown), MatchOptions{true});
      case FindExpr::Kind::Path: co_return pattern_match(e.arg, shown);
      case FindExpr::Kind::IPath: co_return pattern_match(e.arg, shown, MatchOptions{true});
      // True as a test; the flag is read by the walk once the whole expression has been evaluated,
      // and keeps the directory from being entered.
      case FindExpr::Kind::Prune: pruned = true; co_return true;
      case FindExpr::Kind::Size: {
        // A part of a unit counts as a whole one: 1025 bytes in units of 1024 is 2. So "-size -1k"
        // matches empty files alone, since a single byte already makes one unit.
        const std::uint64_t units = meta.size / e.unit + (meta.size % e.unit != 0 ? 1 : 0);
        co_return e.compare == FindExpr::Compare::More ? units > e.size
            : e.compare == FindExpr::Compare::Less     ? units < e.size
                                                       : units == e.size;
      }
      case FindExpr::Kind::Newer: co_return find_nanos(meta.modified) > find_nanos(e.reference);
      case FindExpr::Kind::Age: {
        // As GNU find: N days means an age from N to N+1 days (-N: under
        // N days and a second, +N: over N+1 days); N minutes an age from
        // N-1 to N minutes (-N: under N, +N: over N).
        const double unit = e.minutes ? 60 : 86400;
        const double age = static_cast<double>(now_ns - find_nanos(meta.modified)) / 1e9;
        // For "-mtime 1" this is 86400 seconds: exactly 1 matches an age from 86400 up to, but not
        // including, 172800, +1 an age over 172800, and -1 one under 86401.
        const double n = e.age * unit;
        switch (e.compare) {
          case FindExpr::Compare::More: co_return age > n + (e.minutes ? 0 : unit);
          case FindExpr::Compare::Less: co_return age < n + (e.minutes ? 0 : 1);
          case FindExpr::Compare::Exactly:
            co_return e.minutes ? age >= n - unit && age < n : age >= n && age < n + unit;
        }
        co_return false;
      }
      case FindExpr::Kind::Type:
        co_return e.types.find(meta.type == FileType::File ? 'f' : meta.type == FileType::Directory ? 'd' : 'l') !=
            std::string::npos;
      case FindExpr::Kind::Empty: {
        if (meta.type == FileType::File) co_return meta.size == 0;
        if (meta.type != FileType::Directory) co_return false;
        auto entries = co_await ex.read_dir(path);
        // A directory that cannot be read counts as not empty, without a message.
        co_return entries && entries->empty();
      }
      case FindExpr::Kind::Print: out += shown + "\n"; co_return true;
      case FindExpr::Kind::Print0:
        out += shown;
        out += '\0';
        co_return true;
      case FindExpr::Kind::Delete: {
        // A link followed to a directory is no directory to remove.
        if (item.linked && meta.type == FileType::Directory) {
          status = NOLU_CO_TRY(ex.fail(io, "find", fmt::format("cannot delete {}: Not a directory", quote(shown))));
          co_return false;
        }
        auto r = co_await ex.fs().remove(path, false);
        // IsADirectory is not yet a failure here; it says that the entry is a directory and has to
        // go through the emptiness check below.
        if (!r && !(r.error().kind() == ShellError::Kind::Io && r.error().io_kind() == IoErrorKind::IsADirectory)) {
          status = NOLU_CO_TRY(ex.fail(io, "find", r.error()));
          co_return false;
        }
        if (!r) {
          // A directory: removed only when empty.
          auto entries = co_await ex.read_dir(path);
          // The second removal is recursive, so it is reached only after a fresh listing has shown
          // the directory to be empty. The entry's children have been dealt with by then, because
          // -delete makes the walk depth-first.
          if (entries && entries->empty()) {
            auto again = co_await ex.fs().remove(path, true);
            if (!again) status = NOLU_CO_TRY(ex.fail(io, "find", again.error()));
          } else {
            status = NOLU_CO_TRY(ex.fail(io, "find", fmt::format("cannot delete {}: Directory not empty", quote(shown))));
            co_return false;
          }
        }
        co_return true;
      }
      case FindExpr::Kind::Exec: {
        if (e.batch) {
          batch_expr = &e;
          // Only collects the path and is true at once. The command runs from run_batch after the
          // walk, so its exit status cannot influence this expression.
          batch.push_back(shown);
          co_return true;
        }
        // Anything printed so far goes out first, so that the command's output comes after it.
        NOLU_CO_TRY_VOID(flush());
        std::vector<std::string> argv;
        for (auto& c : e.command) {
          std::string arg = c;
          // Replaces each "{}" inside the argument, not just an argument that is exactly "{}". The
          // search goes on after the inserted path, so a path that itself contains "{}" is not
          // expanded again.
          for (std::size_t at = 0; (at = arg.find("{}", at)) != std::string::npos; at += shown.size())
            arg.replace(at, 2, shown);
          argv.push_back(std::move(arg));
        }
        NOLU_CO_AWAIT_TRY(auto st, ex.invoke(std::move(argv), io));
        // The exit status becomes the value of the test, so "-exec cmd ; -print" prints the
        // entries for which the command succeeded. A failing command does not change find's own
        // status.
        co_return st == 0;
      }
    }
    co_return false;
  }

  Done flush() {
    if (out.empty()) return {};
    auto r = io.out().write(out);
    // Emptied whether or not the write succeeded, so the same text is not written twice.
    out.clear();
    return r;
  }

  Task<Done> run_batch() {
    if (!batch_expr || batch.empty()) co_return Done{};
    NOLU_CO_TRY_VOID(flush());
    std::vector<std::string> argv;
    for (auto& c : batch_expr->command) {
      // Here "{}" must be the whole argument, and it is replaced by all the collected paths, each
      // as a separate argument.
      if (c == "{}") argv.insert(argv.end(), batch.begin(), batch.end());
      else argv.push_back(c);
    }
    batch.clear();
    NOLU_CO_AWAIT_TRY(auto st, ex.invoke(std::move(argv), io));
    // In contrast to the form ending in ";", a failing command makes find itself return 1.
    if (st != 0) status = 1;
    co_return Done{};
  }

  // Follows `item` when it is a symbolic link: it becomes what the link
  // points to (a dangling link stays itself), a directory reached so by
  // its path with no link in it. With `loops` (-L), a directory gets its
  // place below `up`, and one that is also above it is a loop. False when
  // the item is left out: reported, with status 1.
  Task<Result<bool, ShellError>> follow(FindItem& item, std::shared_ptr<const FindDir> up, bool loops) {
    if (item.meta.type == FileType::Symlink) {
      auto target = co_await ex.stat_follow(item.path);
      if (!target) {
        const ShellError& e = target.error();
        if (is_dangling(e)) co_return true;
        status = NOLU_CO_TRY(ex.fail(io, "find", quote(item.shown), e));
        co_return false;
      }
      item.meta = *target;
      item.linked = true;
    }
    if (item.meta.type != FileType::Directory) co_return true;
    // A starting point's path may hold links too.
    if (item.linked || !up) {
      auto physical = co_await physical_path(ex, item.path);
      if (!physical) {
        status = NOLU_CO_TRY(ex.fail(io, "find", quote(item.shown), physical.error()));
        co_return false;
      }
      item.path = std::move(*physical);
    }
    if (!loops) co_return true;
    // Goes up through the directories this one lies in. With find -L on /a, a link /a/b/up to ".."
    // resolves to /a, which is the top of that chain, so it is reported and left out. The same
    // directory reached twice side by side is no loop.
    for (const FindDir* d = up.get(); d; d = d->up.get()) {
      if (d->physical != item.path) continue;
      status = NOLU_CO_TRY(ex.fail(io, "find",
                                   fmt::format("File system loop detected; {} is part of the same file system loop as {}.",
                                               quote(item.shown), quote(d->shown))));
      co_return false;
    }
    // The chain is shared: entries on the stack keep their parent's record alive after the parent
    // has been popped.
    item.dir = std::make_shared<const FindDir>(FindDir{item.path, item.shown, std::move(up)});
    co_return true;
  }

  // Pushes the entries of the directory `item` on `stack`, the first last;
  // with -L as what their links point to.
  Task<Done> push_children(const FindItem& item, bool follow_links, std::vector<FindItem>& stack) {
    auto entries = co_await ex.read_dir(item.path);
    if (!entries) {
      // A directory that cannot be read is reported and treated as having no entries, so the walk
      // goes on with the rest of the stack.
      status = NOLU_CO_TRY(ex.fail(io, "find", entries.error()));
      co_return Done{};
    }
    const std::size_t first = stack.size();
    for (auto& e : *entries) {
      FindItem child;
      // A starting point such as "/" or "dir/" already ends in a slash, and a second one is not
      // added.
      child.shown = item.shown.ends_with("/") ? item.shown + e.name : item.shown + "/" + e.name;
      child.path = path_join(item.path, e.name);
      child.meta = e.metadata;
      child.depth = item.depth + 1;
      if (follow_links) {
        NOLU_CO_AWAIT_TRY(bool keep, follow(child, item.dir, true));
        if (!keep) continue;
      }
      stack.push_back(std::move(child));
    }
    // Only the entries just added are turned round, from `first` on. The first entry then lies on
    // top and is visited next, while older items keep their place.
    std::reverse(stack.begin() + static_cast<std::ptrdiff_t>(first), stack.end());
    co_return Done{};
  }
};

}  // namespace

// Reads the arguments in three parts: leading options, starting points, expression. After that the
// -newer references are looked up, and each starting point is walked with a stack of its own. The
// FindRun carries output, batch and status from one starting point to the next.
NOLU_SHELL_BUILTIN(builtin_find) {
  // The options before the starting points: -H, -L and -P (the last one
  // given), and -O levels, which change no result.
  FindFollow follow = FindFollow::Never;
  std::size_t i = 1;
  for (; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "-P" || a == "-H" || a == "-L") {
      follow = a == "-P" ? FindFollow::Never : a == "-H" ? FindFollow::Roots : FindFollow::Always;
    } else if (a == "-D") {
      co_return unsupported_option(ex, io, "find", a);
    } else if (a.starts_with("-O")) {
      const std::string_view level = std::string_view(a).substr(2);
      if (level.empty()) co_return ex.fail(io, "find", "The -O option must be immediately followed by a decimal integer");
      if (!std::isdigit(static_cast<unsigned char>(level[0])))
        co_return ex.fail(io, "find", "Please specify a decimal number immediately after -O");
      if (level.find_first_not_of("0123456789") != std::string_view::npos)
        co_return ex.fail(io, "find", fmt::format("Invalid optimisation level {}", level));
    } else {
      if (a == "--") ++i;
      break;
    }
  }
  std::vector<std::string> roots;
  for (; i < args.size(); ++i) {
    const std::string& a = args[i];
    // A starting point ends the list when it looks like an expression: a dash with something after
    // it, "!" or "(". A lone "-" is therefore taken as a path.
    if ((a.size() > 1 && a[0] == '-') || a == "!" || a == "(") break;
    roots.push_back(a);
  }
  if (roots.empty()) roots.push_back(".");
  FindParse parse{args, i, {}};
  // Without an expression everything matches, and the -print added further down gives the plain
  // listing.
  std::unique_ptr<FindExpr> expr = parse.pos < args.size() ? parse.parse_list() : parse.make(FindExpr::Kind::True);
  if (parse.unsupported) co_return unsupported_option(ex, io, "find", parse.error);
  if (!expr || parse.pos < args.size()) {
    std::string message = parse.error.empty() ? fmt::format("paths must precede expression: `{}'", args[parse.pos])
                                              : parse.error;
    co_return ex.fail(io, "find", message);
  }
  for (auto& [e, name] : parse.references) {
    // With -H or -L, a link's target is the reference; a dangling link's
    // own times are.
    const std::string path = ex.resolve(name);
    Result<Metadata, ShellError> meta;
    if (follow != FindFollow::Never) meta = co_await ex.stat_follow(path);
    if (follow == FindFollow::Never || (!meta && is_dangling(meta.error()))) meta = co_await ex.fs().status(path);
    if (!meta) co_return ex.fail(io, "find", quote(name), meta.error());
    e->reference = meta->modified;
  }
  // The print is joined to the whole expression, so in "-name a -o -name b" both matches are
  // printed and not just the right-hand one.
  if (!parse.has_action) expr = parse.join(FindExpr::Kind::And, std::move(expr), parse.make(FindExpr::Kind::Print));
  // Depth-first order also comes with -delete, because a directory can only be removed once its
  // contents are gone. It takes the effect away from -prune, as the contents have been visited by
  // the time the directory is evaluated.
  bool depth_first = parse.depth_first;
  for (std::size_t k = parse.pos; k-- > i;)
    if (args[k] == "-delete") depth_first = true;
  FindRun run{ex, io, {}, {}, nullptr, 0};
  // Taken once for the whole run, so -mtime and -mmin measure every file against the same moment,
  // however long the walk takes.
  run.now_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
                   .count();
  const bool follow_all = follow == FindFollow::Always;
  for (const auto& root : roots) {
    FindItem top;
    top.shown = root;
    top.path = ex.resolve(root);
    // Asks about the name itself, without following it; whether a link is followed is decided
    // below from the options and from the way the operand is written.
    auto meta = co_await ex.fs().status(top.path);
    if (!meta) {
      run.status = NOLU_CO_TRY(ex.fail(io, "find", quote(root), meta.error()));
      continue;
    }
    top.meta = *meta;
    // A trailing slash, or a last component "." or "..", resolves a final
    // link as the kernel does, with -P too, and asks for a directory.
    const bool names_directory = root.ends_with('/') || root.ends_with("/.") || root.ends_with("/..");
    if (follow != FindFollow::Never || (names_directory && top.meta.type == FileType::Symlink)) {
      NOLU_CO_AWAIT_TRY(bool keep, run.follow(top, nullptr, follow_all));
      if (!keep) continue;
    }
    if (names_directory && top.meta.type != FileType::Directory) {
      const bool dangling = top.meta.type == FileType::Symlink;
      run.status = NOLU_CO_TRY(ex.fail(
          io, "find", fmt::format("{}: {}", quote(root), dangling ? "No such file or directory" : "Not a directory")));
      continue;
    }
    std::vector<FindItem> stack{std::move(top)};
    while (!stack.empty()) {
      NOLU_CO_TRY_VOID(co_await ex.checkpoint());
      FindItem item = std::move(stack.back());
      stack.pop_back();
      // Starting points have depth 0, so -maxdepth 1 enters them but none of the directories found
      // inside.
      const bool descend = item.meta.type == FileType::Directory && (parse.maxdepth < 0 || item.depth < parse.maxdepth);
      // In depth-first order a directory is popped twice. The first time it goes back on the
      // stack, marked as visited, with its children on top of it; when they are done it comes up
      // again and is evaluated.
      if (depth_first && descend && !item.visited) {
        item.visited = true;
        stack.push_back(item);
        NOLU_CO_TRY_VOID(co_await run.push_children(item, follow_all, stack));
        continue;
      }
      run.pruned = false;
      // Items above -mindepth are not evaluated but are still entered. -prune in the expression
      // has no chance to stop them, since `pruned` has just been cleared.
      if (item.depth >= parse.mindepth) {
        NOLU_CO_AWAIT_TRY([[maybe_unused]] bool selected, run.eval(*expr, item));
      }
      // -prune keeps find out of a directory, unless its contents came first.
      if (!depth_first && descend && !run.pruned) NOLU_CO_TRY_VOID(co_await run.push_children(item, follow_all, stack));
      // Writes out once more than 1 MiB has gathered, so that a long walk does not hold all its
      // output.
      if (run.out.size() > 1 << 20) NOLU_CO_TRY_VOID(run.flush());
    }
  }
  // The collected -exec command runs once all starting points are done. The flush after it is
  // still needed, because run_batch returns early, without flushing, when nothing was collected.
  NOLU_CO_TRY_VOID(co_await run.run_batch());
  NOLU_CO_TRY_VOID(run.flush());
  co_return run.status;
}

// ---- names ----

namespace {

constexpr LongOption kBasenameLongs[] = {{"multiple", 'a'}, {"suffix", 's'}, {"zero", 'z'}};
constexpr LongOption kDirnameLongs[] = {{"zero", 'z'}};
constexpr LongOption kTeeLongs[] = {{"append", 'a'}, {"ignore-interrupts", 'i'}};

}  // namespace

NOLU_SHELL_BUILTIN(builtin_basename) {
  ParsedArgs p = parse_args(args, {"as:z", kBasenameLongs});
  if (!p.ok()) co_return usage_error(ex, io, "basename", p);
  if (p.operands.empty()) co_return ex.fail(io, "basename", "missing operand");
  std::string suffix;
  std::vector<std::string> names;
  // -a, and likewise -s, make every operand a name. Without them the old form applies: one name
  // and an optional suffix as the second operand.
  if (p.has('a') || p.value('s')) {
    names = p.operands;
    if (const std::string* s = p.value('s')) suffix = *s;
  } else {
    names.push_back(p.operands[0]);
    if (p.operands.size() > 2) co_return ex.fail(io, "basename", fmt::format("extra operand {}", quote(p.operands[2])));
    if (p.operands.size() == 2) suffix = p.operands[1];
  }
  std::string out;
  for (auto name : names) {
    while (name.size() > 1 && name.back() == '/') name.pop_back();
    auto slash = name.rfind('/');
    // "/usr/lib/" has lost its last slash by now and gives "lib". A name made of slashes alone has
    // shrunk to "/" and is kept as it is.
    std::string base = (slash == std::string::npos || name == "/") ? name : name.substr(slash + 1);
    // The suffix is cut only from a longer name, so the base does not become empty: ".txt" with
    // suffix ".txt" stays ".txt".
    if (!suffix.empty() && base.size() > suffix.size() && base.ends_with(suffix))
      base.resize(base.size() - suffix.size());
    out += base;
    out += p.has('z') ? '\0' : '\n';
  }
  NOLU_CO_TRY_VOID(io.out().write(out));
  co_return 0;
}

NOLU_SHELL_BUILTIN(builtin_dirname) {
  ParsedArgs p;
  if (auto st = parse_command_line(ex, io, args, {"z", kDirnameLongs}, p, 1)) co_return std::move(*st);
  const char end = p.has('z') ? '\0' : '\n';
  std::string out;
  for (const std::string& operand : p.operands) {
    std::string name = operand;
    while (name.size() > 1 && name.back() == '/') name.pop_back();
    auto slash = name.rfind('/');
    // A name without a slash lies in the current directory, hence ".".
    if (slash == std::string::npos) {
      out += '.';
      out += end;
      continue;
    }
    // Slashes before the last component are trimmed too: "/usr//lib" is first cut to "/usr/" and
    // then to "/usr". For "/usr" nothing is left, which stands for the root.
    std::string dir = name.substr(0, slash);
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    out += dir.empty() ? "/" : dir;
    out += end;
  }
  NOLU_CO_TRY_VOID(io.out().write(out));
  co_return 0;
}

// Standard input goes to standard output as it comes; a file gets it
// whole, written once at the end (as a redirection writes), held in the run's
// budget meanwhile. /dev/stdout and /dev/stderr get it as it comes. If the
// reader of standard output goes, the files still get what came before.
NOLU_SHELL_BUILTIN(builtin_tee) {
  ParsedArgs p;
  if (auto st = parse_command_line(ex, io, args, {"ai|p", kTeeLongs}, p)) co_return std::move(*st);
  // An output of tee: either `buffer` or `stream` is set, and which of the two it is decides how a
  // block is passed on and whether anything is written at the end.
  struct Target {
    std::string operand;
    std::string path;
    std::unique_ptr<BufferSink> buffer;  // a file's; null for a stream
    Sink* stream = nullptr;
  };
  std::vector<Target> targets;
  for (const auto& op : p.operands) {
    std::string path = ex.resolve(op);
    // What goes there is thrown away, so no buffer is set up to hold it.
    if (path == "/dev/null") continue;
    Target t{op, path, nullptr, nullptr};
    if (path == "/dev/stdout") t.stream = &io.out();
    else if (path == "/dev/stderr") t.stream = &io.err();
    else t.buffer = std::make_unique<BufferSink>(ex, "tee buffer");
    targets.push_back(std::move(t));
  }
  LineReader reader(ex);
  reader.use(*io.in);
  reader.raw();
  LineWriter out(ex, io.out());
  Done copied;
  // `copied` holds the outcome of the last write and ends both loops when one fails. It is kept
  // instead of returned at once, because after a broken pipe the files still have to be written.
  while (copied) {
    NOLU_CO_AWAIT_TRY(bool more, reader.fill());
    if (!more) break;
    std::string_view block;
    while (copied && reader.next_block(block)) {
      out.text().append(block);
      for (auto& t : targets) {
        if (t.buffer) copied = t.buffer->write(block);
        else copied = co_await write_paced(*t.stream, block);
        if (!copied) break;
      }
    }
    if (copied) copied = co_await out.flush_if_full();
  }
  if (copied) copied = co_await out.flush();
  // A limit or a cancellation ends the run; a broken pipe ends tee after
  // the files got what came before it.
  if (!copied && !is_broken_pipe(copied.error())) co_return make_unexpected(std::move(copied).error());
  int status = 0;
  for (auto& t : targets) {
    if (!t.buffer) continue;
    // Writes each file in one go, the last argument choosing between appending and replacing. A
    // file that fails is reported and the ones after it are still written.
    auto r = co_await ex.write_path(t.path, std::move(t.buffer->buffer()), p.has('a'));
    if (!r) status = NOLU_CO_TRY(ex.fail(io, "tee", t.operand, r.error()));
  }
  // The broken pipe held back above is returned only now, after the files have been written.
  if (!copied) co_return make_unexpected(std::move(copied).error());
  co_return status;
}

}  // namespace nolu::shell::exec
