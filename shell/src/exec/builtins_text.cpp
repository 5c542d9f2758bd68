// Text built-ins over standard input or files: head, tail, wc, sort, uniq,
// cut, tr, seq. They work on bytes, as the GNU tools do in C.UTF-8 (its
// collation is the bytes' order), but wc, which counts characters, words
// and display columns of UTF-8 as GNU wc does there.
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <deque>

#include "builtins.hpp"
#include "lines.hpp"
#include "pipe.hpp"
#include "unicode.hpp"

namespace nolu::shell::exec {

namespace {

// head/tail counts: "-5", "-n 5", "-n5", "-n +5", "-n -5", "-c 5",
// "--lines=5", "--bytes 5".
struct CountArgs {
  bool bytes = false;
  std::uint64_t count = 10;
  bool all_but = false;     // head -n -N: all but the last N
  bool from_start = false;  // tail +N
  bool quiet = false, verbose = false;  // the last of -q and -v
  bool follow = false;  // tail -f
  char delimiter = '\n';  // what ends a line: a NUL byte with -z
  std::vector<std::string> files;
  std::string error;
  bool usage = false;  // the error is about the options (status 2), not a number (1)
};

// A count with its multiplier suffix (b 512, K 1024, kB 1000, M, MB, G,
// GB); nullopt when it is not one.
std::optional<std::int64_t> parse_count(std::string_view v) {
  struct Suffix {
    std::string_view text;
    std::int64_t factor;
  };
  static constexpr Suffix kSuffixes[] = {{"b", 512},     {"kB", 1000},    {"K", 1024},       {"k", 1024},
                                         {"MB", 1000000}, {"M", 1 << 20}, {"GB", 1000000000}, {"G", 1 << 30}};
  std::int64_t factor = 1;
  for (const Suffix& s : kSuffixes) {
    if (v.size() > s.text.size() && v.ends_with(s.text)) {
      factor = s.factor;
      v.remove_suffix(s.text.size());
      break;
    }
  }
  if (v.empty() || !std::isdigit(static_cast<unsigned char>(v.front()))) return std::nullopt;
  auto n = parse_int(v);
  if (!n || *n > INT64_MAX / factor) return std::nullopt;
  return *n * factor;
}

CountArgs parse_counts(const std::vector<std::string>& args, bool head) {
  CountArgs c;
  auto set_count = [&](std::string_view v, bool bytes) {
    c.bytes = bytes;
    c.from_start = !v.empty() && v[0] == '+';
    c.all_but = !v.empty() && v[0] == '-';
    if (c.from_start || c.all_but) v.remove_prefix(1);
    auto n = parse_count(v);
    if (!n) {
      c.error = fmt::format("invalid number of {}: {}", bytes ? "bytes" : "lines", quote(v));
      return;
    }
    c.count = static_cast<std::uint64_t>(*n);
  };
  auto usage = [&](std::string message) {
    c.error = std::move(message);
    c.usage = true;
  };
  // tail's old forms "-N" and "+N" stand alone before at most one file
  // operand: "+N" is a file otherwise, "-N" an error.
  const bool alone = [&] {
    std::size_t rest = 2;
    if (rest < args.size() && args[rest] == "--") ++rest;
    else if (rest < args.size() && args[rest].size() > 1 && args[rest][0] == '-') return false;
    return args.size() <= rest + 1;
  }();
  bool options_done = false;
  for (std::size_t i = 1; i < args.size() && c.error.empty(); ++i) {
    const std::string& a = args[i];
    const bool plus_count = !head && a.size() > 1 && a[0] == '+' && i == 1 && alone;
    if (options_done || a.size() < 2 || (a[0] != '-' && !plus_count)) {
      c.files.push_back(a);
      continue;
    }
    if (a == "--") {
      options_done = true;
      continue;
    }
    if (!head && !plus_count && std::isdigit(static_cast<unsigned char>(a[1])) && (i != 1 || !alone)) {
      c.error = fmt::format("option used in invalid context -- {}", a[1]);
      continue;
    }
    if (!head && (plus_count || std::isdigit(static_cast<unsigned char>(a[1])))) {
      // tail's old form: [+-]N, then b (blocks of 512 bytes), c (bytes) or l
      // (lines), then f.
      std::string_view v = std::string_view(a).substr(1);
      std::size_t digits = 0;
      while (digits < v.size() && std::isdigit(static_cast<unsigned char>(v[digits]))) ++digits;
      std::string_view unit = v.substr(digits);
      if (!unit.empty() && (unit[0] == 'b' || unit[0] == 'c' || unit[0] == 'l')) unit.remove_prefix(1);
      if (unit == "f") c.follow = true;
      auto n = parse_int(v.substr(0, digits));
      if (digits == 0 && plus_count) {
        c.files.push_back(a);  // "+x" names a file
        continue;
      }
      if (!n || (!unit.empty() && unit != "f")) {
        c.error = fmt::format("option used in invalid context -- {}", a[1]);
        continue;
      }
      const char kind = digits < v.size() ? v[digits] : 'l';
      const std::uint64_t factor = kind == 'b' ? 512 : 1;
      if (static_cast<std::uint64_t>(*n) > UINT64_MAX / factor) {
        c.error = fmt::format("invalid number of {}: {}", kind == 'l' ? "lines" : "bytes", quote(v));
        continue;
      }
      c.bytes = kind == 'b' || kind == 'c';
      c.count = static_cast<std::uint64_t>(*n) * factor;
      c.from_start = a[0] == '+';
      continue;
    }
    if (head && std::isdigit(static_cast<unsigned char>(a[1]))) {
      // head's old form, as its first argument only: -N, then letters
      // taken in order: b, k and m count bytes by 512, 1024 and 1048576,
      // c bytes one by one, l lines (by the last multiplier), q and v as
      // the options.
      if (i != 1) {
        c.error = fmt::format("invalid trailing option -- {}", a[1]);
        continue;
      }
      const std::string_view v = std::string_view(a).substr(1);
      std::size_t digits = 0;
      while (digits < v.size() && std::isdigit(static_cast<unsigned char>(v[digits]))) ++digits;
      std::uint64_t factor = 1;
      bool bytes = false;
      for (const char letter : v.substr(digits)) {
        if (letter == 'b' || letter == 'k' || letter == 'm' || letter == 'c') {
          bytes = true;
          factor = letter == 'b' ? 512 : letter == 'k' ? 1024 : letter == 'm' ? 1 << 20 : 1;
        } else if (letter == 'l') {
          bytes = false;
        } else if (letter == 'q' || letter == 'v') {
          c.quiet = letter == 'q';
          c.verbose = letter == 'v';
        } else if (letter == 'z') {
          c.delimiter = '\0';
        } else {
          c.error = fmt::format("invalid trailing option -- {}", letter);
          break;
        }
      }
      const auto n = parse_int(v.substr(0, digits));
      if (c.error.empty() && (!n || static_cast<std::uint64_t>(*n) > UINT64_MAX / factor))
        c.error = fmt::format("invalid number of {}: {}", bytes ? "bytes" : "lines", quote(v.substr(0, digits)));
      if (!c.error.empty()) continue;
      c.bytes = bytes;
      c.count = static_cast<std::uint64_t>(*n) * factor;
      continue;
    }
    if (a[1] == '-') {
      const auto eq = a.find('=');
      const std::string name = a.substr(0, eq);
      if (name == "--lines" || name == "--bytes") {
        if (eq != std::string::npos) set_count(std::string_view(a).substr(eq + 1), name == "--bytes");
        else if (i + 1 < args.size()) set_count(args[++i], name == "--bytes");
        else usage(fmt::format("option '{}' requires an argument", name));
      } else if (eq == std::string::npos && (name == "--quiet" || name == "--silent" || name == "--verbose")) {
        c.verbose = name == "--verbose";
        c.quiet = !c.verbose;
      } else if (eq == std::string::npos && name == "--zero-terminated") {
        c.delimiter = '\0';
      } else if (eq == std::string::npos && !head && name == "--follow") {
        // following a file cannot end; the current content is printed
        c.follow = true;
      } else {
        usage(fmt::format("unsupported option '{}'", name));
      }
      continue;
    }
    for (std::size_t k = 1; k < a.size() && c.error.empty(); ++k) {
      const char opt = a[k];
      if (opt == 'n' || opt == 'c') {
        if (k + 1 < a.size()) set_count(std::string_view(a).substr(k + 1), opt == 'c');
        else if (i + 1 < args.size()) set_count(args[++i], opt == 'c');
        else usage(fmt::format("option requires an argument -- '{}'", opt));
        break;
      }
      if (opt == 'q' || opt == 'v') {
        c.quiet = opt == 'q';
        c.verbose = opt == 'v';
      } else if (head && std::isdigit(static_cast<unsigned char>(opt))) {
        c.error = fmt::format("invalid trailing option -- {}", opt);
      } else if (!head && (opt == 'f' || opt == 'F')) {
        // following a file cannot end; the current content is printed
        c.follow = true;
      } else if (opt == 'z') {
        c.delimiter = '\0';
      } else if (!head && opt == 's') {
        usage(fmt::format("unsupported option '-{}'", opt));
      } else {
        // GNU head and tail say this with status 1.
        c.error = fmt::format("invalid option -- '{}'", opt);
      }
    }
  }
  if (c.files.empty()) c.files.push_back("-");
  return c;
}

// Where the `count`th line of `text` ends (after its `delimiter`), counting
// down `count`; the text's size when it holds fewer.
std::size_t after_lines(std::string_view text, std::uint64_t& count, char delimiter) {
  std::size_t end = 0;
  while (count > 0 && end < text.size()) {
    const void* nl = std::memchr(text.data() + end, delimiter, text.size() - end);
    if (!nl) return text.size();
    end = static_cast<std::size_t>(static_cast<const char*>(nl) - text.data()) + 1;
    --count;
  }
  return end;
}

// The last `keep` lines (or bytes) of a stream, held in the run's budget:
// what falls out of the window goes to `spill` (head -n -N prints it), what
// stays is tail's.
class LastLines {
 public:
  LastLines(Executor& ex, bool bytes, std::uint64_t keep, char delimiter)
      : held_(ex), bytes_(bytes), keep_(keep), delimiter_(delimiter) {}

  // Adds `piece`; text that falls out of the window is appended to
  // `spill` when there is one.
  [[nodiscard]] Done add(std::string_view piece, std::string* spill) {
    const std::size_t at = text_.size();
    NOLU_TRY_VOID(reserve_within(held_, text_, piece.size(), what()));
    text_.append(piece);
    if (bytes_) {
      const std::size_t have = text_.size() - start_;
      if (have > keep_) drop(have - keep_, spill);
    } else {
      const char* end = piece.data() + piece.size();
      for (const char* nl = piece.data(); (nl = static_cast<const char*>(std::memchr(nl, delimiter_, end - nl))); ++nl)
        ends_.push_back(base_ + at + static_cast<std::size_t>(nl - piece.data()) + 1);
      while (ends_.size() > keep_) {
        drop(static_cast<std::size_t>(ends_.front() - base_) - start_, spill);
        ends_.pop_front();
      }
    }
    // What fell out is dropped from the front once it is most of the text.
    if (start_ > (64u << 10) && start_ > text_.size() / 2) {
      text_.erase(0, start_);
      base_ += start_;
      start_ = 0;
    }
    const std::uint64_t cost = text_.capacity() + ends_.size() * sizeof(std::uint64_t);
    if (cost > held_.bytes()) return held_.grow(cost - held_.bytes(), what());
    held_.shrink(held_.bytes() - cost);
    return {};
  }

  // The input ended: a last line without a newline counts as a line.
  void finish(std::string* spill) {
    if (bytes_) return;
    const std::size_t complete = ends_.empty() ? start_ : static_cast<std::size_t>(ends_.back() - base_);
    if (complete == text_.size() || ends_.size() < keep_) return;
    if (ends_.empty()) {
      drop(text_.size() - start_, spill);
      return;
    }
    drop(static_cast<std::size_t>(ends_.front() - base_) - start_, spill);
    ends_.pop_front();
  }

  [[nodiscard]] std::string_view kept() const { return std::string_view(text_).substr(start_); }

 private:
  [[nodiscard]] const char* what() const { return bytes_ ? "tail buffer" : "tail line buffer"; }

  void drop(std::size_t n, std::string* spill) {
    if (spill) spill->append(text_, start_, n);
    start_ += n;
  }

  Held held_;
  bool bytes_;
  std::uint64_t keep_;
  char delimiter_;
  std::string text_;
  std::size_t start_ = 0;           // where the window starts in text_
  std::deque<std::uint64_t> ends_;  // offsets just past each line's end in the window, from base_
  std::uint64_t base_ = 0;          // offset of text_[0] in the whole stream
};

// The first `count` lines (bytes) of `reader`, taken as they come: a pipe's
// writer is stopped once they are read. A pipe loses what was read with
// them, as with GNU head, which reads a pipe in blocks; other input (a
// file, a here-document) keeps it, as head seeks a file back to the end of
// what it printed.
Task<Done> head_first(LineReader& reader, const CountArgs& c, LineWriter& out) {
  std::uint64_t left = c.count;
  while (left > 0) {
    NOLU_CO_AWAIT_TRY(bool more, reader.fill());
    if (!more) break;
    std::string_view block;
    while (left > 0 && reader.next_block(block)) {
      std::size_t end = block.size();
      if (c.bytes) {
        end = static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), left));
        left -= end;
      } else {
        end = after_lines(block, left, c.delimiter);
      }
      out.text().append(block.substr(0, end));
      reader.give_back(block.size() - end);
    }
    NOLU_CO_TRY_VOID(co_await out.flush_if_full());
  }
  reader.stop();
  co_return Done{};
}

// tail +N: everything from the Nth line (byte) on, as it comes.
Task<Done> tail_from(LineReader& reader, const CountArgs& c, LineWriter& out) {
  std::uint64_t skip = c.count > 1 ? c.count - 1 : 0;
  while (true) {
    NOLU_CO_AWAIT_TRY(bool more, reader.fill());
    if (!more) break;
    std::string_view block;
    while (reader.next_block(block)) {
      if (skip > 0) {
        std::size_t from = block.size();
        if (c.bytes) {
          from = static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), skip));
          skip -= from;
        } else {
          from = after_lines(block, skip, c.delimiter);
        }
        block.remove_prefix(from);
      }
      out.text().append(block);
    }
    NOLU_CO_TRY_VOID(co_await out.flush_if_full());
  }
  co_return Done{};
}

// tail -n N and head -n -N: the last N lines (bytes) are held back; tail
// prints them at the end, head prints what comes before them as it goes.
Task<Done> last_lines(Executor& ex, LineReader& reader, const CountArgs& c, bool head, LineWriter& out) {
  LastLines window(ex, c.bytes, c.count, c.delimiter);
  std::string* spill = head ? &out.text() : nullptr;
  while (true) {
    NOLU_CO_AWAIT_TRY(bool more, reader.fill());
    if (!more) break;
    std::string_view block;
    while (reader.next_block(block)) NOLU_CO_TRY_VOID(window.add(block, spill));
    NOLU_CO_TRY_VOID(co_await out.flush_if_full());
  }
  window.finish(spill);
  if (!head) out.text().append(window.kept());
  co_return Done{};
}

Task<Status> head_or_tail(Executor& ex, Io& io, std::vector<std::string>& args, bool head) {
  const char* name = head ? "head" : "tail";
  CountArgs c = parse_counts(args, head);
  if (!c.error.empty()) co_return ex.fail(io, name, c.error, c.usage ? 2 : 1);
  // The last 0 lines or bytes: GNU tail opens nothing (no header, no
  // error), unless it is to follow the files.
  if (!head && !c.from_start && c.count == 0 && !c.follow) co_return 0;
  int status = 0;
  LineWriter out(ex, io.out());
  const bool headers = (c.files.size() > 1 && !c.quiet) || c.verbose;
  bool first = true;
  for (const auto& f : c.files) {
    LineReader reader(ex);
    auto opened = co_await open_lines(ex, io, f, reader);
    // A directory opens, as with GNU's tools, and fails when read.
    const bool directory = !opened && opened.error().kind() == ShellError::Kind::Io &&
                           opened.error().io_kind() == IoErrorKind::IsADirectory;
    if (!opened && !directory) {
      status = NOLU_CO_TRY(ex.fail(io, name, fmt::format("cannot open {} for reading", quote(f)), opened.error()));
      continue;
    }
    if (headers) out.text() += fmt::format("{}==> {} <==\n", first ? "" : "\n", f == "-" ? "standard input" : f);
    first = false;
    // The first 0 lines or bytes are had without a read, so GNU head
    // reports no error for a directory then.
    if (directory && head && !c.all_but && c.count == 0) continue;
    if (directory) {
      NOLU_CO_TRY_VOID(co_await out.flush());
      status = NOLU_CO_TRY(ex.fail(io, name, fmt::format("error reading {}", quote(f)), opened.error()));
      continue;
    }
    reader.raw();
    if (head && !c.all_but) NOLU_CO_TRY_VOID(co_await head_first(reader, c, out));
    else if (!head && c.from_start) NOLU_CO_TRY_VOID(co_await tail_from(reader, c, out));
    else NOLU_CO_TRY_VOID(co_await last_lines(ex, reader, c, head, out));
  }
  NOLU_CO_TRY_VOID(co_await out.flush());
  co_return status;
}

}  // namespace

NOLU_SHELL_BUILTIN(builtin_head) { co_return co_await head_or_tail(ex, io, args, true); }
NOLU_SHELL_BUILTIN(builtin_tail) { co_return co_await head_or_tail(ex, io, args, false); }

// ---- wc ----

namespace {

constexpr LongOption kWcLongs[] = {
    {"lines", 'l'}, {"words", 'w'}, {"bytes", 'c'}, {"chars", 'm'}, {"max-line-length", 'L'}};

// A character as glibc's mbrtowc reads UTF-8: up to six bytes for values
// up to 0x7FFFFFFF, no overlong form, no surrogate. Its length, 0 for a
// byte that starts none, or `kIncomplete` when the text ends inside one.
constexpr std::size_t kIncomplete = SIZE_MAX;
std::size_t decode_wide(std::string_view s, std::size_t i, char32_t& c) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    c = b0;
    return 1;
  }
  if (b0 < 0xC2 || b0 > 0xFD) return 0;
  const std::size_t n = b0 < 0xE0 ? 2 : b0 < 0xF0 ? 3 : b0 < 0xF8 ? 4 : b0 < 0xFC ? 5 : 6;
  constexpr char32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000, 0x200000, 0x4000000};
  char32_t v = b0 & (0x7Fu >> n);
  for (std::size_t k = 1; k < n; ++k) {
    if (i + k >= s.size()) return kIncomplete;
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    v = (v << 6) | (b & 0x3F);
    // Too small for its length already (overlong), or a surrogate.
    if (k == 1 && n > 2 && (v << (6 * (n - 2))) < kLeast[n]) return 0;
    if (k == 2 && n == 3 && v >= 0xD800 && v <= 0xDFFF) return 0;
  }
  c = v;
  return n;
}

// The words, characters and longest line of an input as GNU wc counts them
// in the UTF-8 locale: a word is a run of printable characters that are not
// spaces (a character that is not printable, or a byte that is no
// character, neither starts nor ends one); a line's length is its display
// width, tabs to the next multiple of 8, and \r or \f start it afresh.
struct WideCounter {
  std::uint64_t words = 0, chars = 0, longest = 0;
  std::uint64_t column = 0;
  bool in_word = false;
  std::string carry;  // the start of a character the block cut

  void feed(std::string_view block) {
    std::string joined;
    if (!carry.empty()) {
      joined = std::move(carry) + std::string(block);
      carry.clear();
      block = joined;
    }
    for (std::size_t i = 0; i < block.size();) {
      char32_t c = 0;
      const std::size_t n = decode_wide(block, i, c);
      if (n == kIncomplete) {
        carry.assign(block.substr(i));
        break;
      }
      if (n == 0) {
        ++i;
        continue;
      }
      i += n;
      ++chars;
      switch (c) {
        case '\n': case '\r': case '\f':
          longest = std::max(longest, column);
          column = 0;
          break;
        case '\t': column += 8 - column % 8; break;
        case ' ': ++column; break;
        case '\v': break;
        default: {
          // ASCII's spaces are the cases above: a printable one is a letter.
          const int width = c < 0x80 ? (c >= 0x20 && c < 0x7F ? 1 : -1) : display_width(c);
          if (width < 0) continue;
          column += static_cast<std::uint64_t>(width);
          // No-break spaces end words too.
          if (!in_class(c, CharClass::Space) && c != 0xA0 && c != 0x2007 && c != 0x202F && c != 0x2060) {
            in_word = true;
            continue;
          }
        }
      }
      words += in_word ? 1 : 0;
      in_word = false;
    }
  }
  void finish() {
    words += in_word ? 1 : 0;
    in_word = false;
    longest = std::max(longest, column);
  }
};

}  // namespace

NOLU_SHELL_BUILTIN(builtin_wc) {
  ParsedArgs p;
  if (auto st = parse_command_line(ex, io, args, {"lwcmL", kWcLongs}, p)) co_return std::move(*st);
  bool lines = p.has('l'), words = p.has('w'), bytes = p.has('c'), chars = p.has('m'), longest = p.has('L');
  if (!lines && !words && !bytes && !chars && !longest) lines = words = bytes = true;
  const bool from_stdin = p.operands.empty();
  if (from_stdin) p.operands.push_back("-");
  struct Counts {
    std::uint64_t l = 0, w = 0, c = 0, m = 0, L = 0;
  };
  std::vector<std::pair<std::string, Counts>> rows;
  // What fstat or stat would say of each operand, which GNU wc's column
  // width follows: a regular file's size, or another kind of file (a pipe,
  // a device, a directory); nothing for one that cannot be found.
  std::uint64_t regular_bytes = 0;
  bool other_kind = false;
  int status = 0;
  Counts total;
  for (const auto& f : p.operands) {
    Counts k;
    const bool stdin_operand = f == "-" || ex.resolve(f) == "/dev/stdin";
    // Lines and bytes alone need no look at the characters.
    const bool by_char = words || chars || longest;
    WideCounter wide;
    auto count = [&](std::string_view text) {
      k.c += text.size();
      const char* end = text.data() + text.size();
      for (const char* at = text.data(); (at = static_cast<const char*>(std::memchr(at, '\n', end - at))); ++at) ++k.l;
      if (by_char) wide.feed(text);
    };
    // Counted as it comes, a block at a time, never kept whole.
    LineReader reader(ex);
    auto opened = co_await open_lines(ex, io, f, reader);
    if (!opened) {
      // A directory is found but not read: a row of zeros, as GNU's.
      const ShellError& e = opened.error();
      status = NOLU_CO_TRY(ex.fail(io, "wc", f, e));
      if (e.kind() == ShellError::Kind::Io && e.io_kind() == IoErrorKind::IsADirectory) {
        other_kind = true;
        rows.emplace_back(f, k);
      }
      continue;
    }
    reader.raw();
    while (true) {
      NOLU_CO_AWAIT_TRY(bool more, reader.fill());
      if (!more) break;
      std::string_view block;
      while (reader.next_block(block)) count(block);
    }
    wide.finish();
    k.w = wide.words, k.m = wide.chars, k.L = wide.longest;
    if (stdin_operand) {
      if (io.in->file_size) regular_bytes += *io.in->file_size;
      else other_kind = true;
    } else if (ex.resolve(f) == "/dev/null") {
      other_kind = true;
    } else {
      regular_bytes += k.c;
    }
    total.l += k.l, total.w += k.w, total.c += k.c, total.m += k.m, total.L = std::max(total.L, k.L);
    rows.emplace_back(f == "-" && from_stdin ? std::string() : f, k);
  }
  const int columns = lines + words + bytes + chars + longest;
  // Column width as GNU wc picks it: one count of one input is not padded;
  // otherwise wide enough for the total size of the regular files, and at
  // least 7 when any input is of another kind.
  int width = 1;
  if (!(p.operands.size() == 1 && columns == 1)) {
    for (std::uint64_t size = regular_bytes; size >= 10; size /= 10) ++width;
    if (other_kind) width = std::max(width, 7);
  }
  std::string out;
  auto emit = [&](const Counts& k, const std::string& name) {
    std::string line;
    auto col = [&](std::uint64_t v) {
      if (!line.empty()) line += ' ';
      line += fmt::format("{:>{}}", v, width);
    };
    if (lines) col(k.l);
    if (words) col(k.w);
    if (chars) col(k.m);
    if (bytes) col(k.c);
    if (longest) col(k.L);
    if (!name.empty()) line += " " + name;
    out += line + "\n";
  };
  for (auto& [name, k] : rows) emit(k, name);
  if (p.operands.size() > 1) emit(total, "total");
  NOLU_CO_TRY_VOID(io.out().write(out));
  co_return status;
}

// ---- sort ----

namespace {

struct SortKey {
  std::size_t start_field = 0;  // 0-based
  std::size_t start_char = 0;   // 0-based within the field
  std::size_t end_field = SIZE_MAX;
  std::size_t end_char = 0;  // 0: end of the field
  bool numeric = false, reverse = false, fold = false, general = false, human = false;
  bool version = false;
  // b: leading blanks skipped where the key starts, and before the
  // character position of where it ends (-b is both; in a key, a b after
  // the start or after the end position).
  bool start_blanks = false, end_blanks = false;
};

struct SortSpec {
  std::vector<SortKey> keys;
  SortKey global;
  bool has_sep = false;
  char sep = '\t';
  bool unique = false, stable = false;
};

// A -k key; false when it is invalid, or, with `refused` set, when it is
// valid but has a modifier this sort lacks.
bool parse_key(std::string_view spec, SortKey& key, const SortKey& global, bool& refused) {
  refused = false;
  bool lacks = false;
  key = global;
  key.start_field = 0;
  key.end_field = SIZE_MAX;
  auto parse_pos = [](std::string_view s, std::size_t& field, std::size_t& ch, std::string_view& rest) {
    std::size_t i = 0;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i;
    if (i == 0) return false;
    auto f = parse_int(s.substr(0, i));
    if (!f) return false;
    field = static_cast<std::size_t>(*f);
    ch = 0;
    if (i < s.size() && s[i] == '.') {
      std::size_t j = i + 1;
      while (j < s.size() && std::isdigit(static_cast<unsigned char>(s[j]))) ++j;
      if (j == i + 1) return false;
      auto c = parse_int(s.substr(i + 1, j - i - 1));
      if (!c) return false;
      ch = static_cast<std::size_t>(*c);
      i = j;
    }
    rest = s.substr(i);
    return true;
  };
  // The options after the start position (`at_end` false) or the end one.
  // A key with any option of its own takes none of the global ones.
  SortKey own;
  bool any = false;
  auto flags = [&](std::string_view f, bool at_end) {
    for (char c : f) {
      switch (c) {
        case 'n': own.numeric = true; break;
        case 'r': own.reverse = true; break;
        case 'f': own.fold = true; break;
        case 'b': (at_end ? own.end_blanks : own.start_blanks) = true; break;
        case 'g': own.general = true; break;
        case 'h': own.human = true; break;
        case 'V': own.version = true; break;
        // Orderings GNU sort has and this one lacks, as its options -d -i
        // -M -R are.
        case 'd': case 'i': case 'M': case 'R': lacks = true; continue;
        default: return false;
      }
      any = true;
    }
    return true;
  };
  auto comma = spec.find(',');
  std::string_view first = spec.substr(0, comma);
  std::size_t f = 0, c = 0;
  std::string_view rest;
  if (!parse_pos(first, f, c, rest) || f == 0) return false;
  key.start_field = f - 1;
  key.start_char = c > 0 ? c - 1 : 0;
  if (!flags(rest, false)) return false;
  if (comma != std::string_view::npos) {
    std::string_view second = spec.substr(comma + 1);
    if (!parse_pos(second, f, c, rest) || f == 0) return false;
    key.end_field = f - 1;
    key.end_char = c;
    if (!flags(rest, true)) return false;
  }
  if (any) {
    key.numeric = own.numeric, key.reverse = own.reverse, key.fold = own.fold, key.general = own.general;
    key.human = own.human, key.version = own.version;
    key.start_blanks = own.start_blanks, key.end_blanks = own.end_blanks;
  }
  refused = lacks;
  return !lacks;
}

// The ordering options of `key` that exclude each other ("nV" for -n with
// -V), as GNU sort names them; empty when they do not.
std::string incompatible_orderings(const SortKey& key) {
  if (key.numeric + key.general + key.human + key.version <= 1) return {};
  std::string opts;
  if (key.fold) opts += 'f';
  if (key.general) opts += 'g';
  if (key.human) opts += 'h';
  if (key.numeric) opts += 'n';
  if (key.version) opts += 'V';
  return opts;
}

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// The text of `key` in `line`.
std::string_view key_text(std::string_view line, const SortKey& key, const SortSpec& spec) {
  // Field starts: with a separator, after each separator; without one, a
  // field is its leading blanks and the non-blanks that follow.
  auto field_start = [&](std::size_t field) -> std::size_t {
    std::size_t pos = 0;
    for (std::size_t k = 0; k < field; ++k) {
      if (spec.has_sep) {
        auto at = line.find(spec.sep, pos);
        if (at == std::string_view::npos) return line.size();
        pos = at + 1;
      } else {
        while (pos < line.size() && is_blank(line[pos])) ++pos;
        while (pos < line.size() && !is_blank(line[pos])) ++pos;
      }
    }
    return pos;
  };
  auto field_end = [&](std::size_t start) -> std::size_t {
    std::size_t pos = start;
    if (spec.has_sep) {
      auto at = line.find(spec.sep, pos);
      return at == std::string_view::npos ? line.size() : at;
    }
    while (pos < line.size() && is_blank(line[pos])) ++pos;
    while (pos < line.size() && !is_blank(line[pos])) ++pos;
    return pos;
  };
  std::size_t begin = field_start(key.start_field);
  if (key.start_blanks)
    while (begin < line.size() && is_blank(line[begin])) ++begin;
  begin = std::min(line.size(), begin + key.start_char);
  std::size_t end = line.size();
  if (key.end_field != SIZE_MAX) {
    std::size_t fs = field_start(key.end_field);
    if (key.end_char == 0) {
      end = field_end(fs);
    } else {
      std::size_t s = fs;
      if (key.end_blanks)
        while (s < line.size() && is_blank(line[s])) ++s;
      end = std::min(line.size(), s + key.end_char);
    }
  }
  if (end < begin) end = begin;
  return line.substr(begin, end - begin);
}

// A number as GNU sort -n reads it: optional blanks, '-', digits, one
// decimal point; leading zeros of the whole part and trailing zeros of the
// fraction dropped.
struct Numeric {
  bool neg = false;
  std::string_view whole, frac;
  // The value, when it is an integer of at most 18 digits (most keys).
  std::optional<std::int64_t> integer;
};

Numeric parse_numeric(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size() && is_blank(s[i])) ++i;
  Numeric n;
  n.neg = i < s.size() && s[i] == '-';
  if (n.neg) ++i;
  std::size_t int_start = i;
  while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i;
  n.whole = s.substr(int_start, i - int_start);
  if (i < s.size() && s[i] == '.') {
    std::size_t f = ++i;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i;
    n.frac = s.substr(f, i - f);
  }
  while (!n.whole.empty() && n.whole.front() == '0') n.whole.remove_prefix(1);
  while (!n.frac.empty() && n.frac.back() == '0') n.frac.remove_suffix(1);
  if (n.whole.empty() && n.frac.empty()) n.neg = false;
  if (n.frac.empty() && n.whole.size() <= 18) {
    std::int64_t v = 0;
    for (char c : n.whole) v = v * 10 + (c - '0');
    n.integer = n.neg ? -v : v;
  }
  return n;
}

int compare_numeric(const Numeric& a, const Numeric& b) {
  if (a.integer && b.integer) return *a.integer < *b.integer ? -1 : *a.integer > *b.integer ? 1 : 0;
  const bool na = a.neg, nb = b.neg;
  const std::string_view wa = a.whole, wb = b.whole, fa = a.frac, fb = b.frac;
  if (na != nb) return na ? -1 : 1;
  int mag;
  if (wa.size() != wb.size()) mag = wa.size() < wb.size() ? -1 : 1;
  else if (int c = wa.compare(wb); c != 0) mag = c < 0 ? -1 : 1;
  else if (int d = fa.compare(fb); d != 0) mag = d < 0 ? -1 : 1;
  else mag = 0;
  return na ? -mag : mag;
}

int compare_numeric(std::string_view a, std::string_view b) { return compare_numeric(parse_numeric(a), parse_numeric(b)); }

// A key of sort -g: the number strtold reads at its start (in the C
// locale), or none.
struct General {
  bool number = false;
  long double value = 0;
};

General parse_general(std::string_view s) {
  static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", nullptr);
  const std::string text(s);
  char* end = nullptr;
  General g;
  g.value = strtold_l(text.c_str(), &end, c_locale);
  g.number = end != text.c_str();
  return g;
}

// As GNU sort -g: what is no number first, then NaNs (by their bytes),
// then the numbers.
int compare_general(const General& a, const General& b) {
  if (!a.number) return b.number ? -1 : 0;
  if (!b.number) return 1;
  const long double x = a.value, y = b.value;
  if (x < y) return -1;
  if (x > y) return 1;
  if (x == y) return 0;
  if (y == y) return -1;
  if (x == x) return 1;
  // The sign and exponent follow the significand in x86's 80-bit form.
  unsigned char bx[sizeof x], by[sizeof y];
  std::memcpy(bx, &x, sizeof x);
  std::memcpy(by, &y, sizeof y);
  const int c = std::memcmp(bx, by, std::min<std::size_t>(sizeof x, 10));
  return c < 0 ? -1 : c > 0 ? 1 : 0;
}

int compare_general(std::string_view a, std::string_view b) { return compare_general(parse_general(a), parse_general(b)); }

// sort -h: a unit (k or K, M G T P E Z Y) right after a number
// that is not zero orders first, negative for a negative number; then the
// numbers.
int human_order(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size() && is_blank(s[i])) ++i;
  const bool minus = i < s.size() && s[i] == '-';
  if (minus) ++i;
  bool nonzero = false;
  auto digits = [&] {
    for (; i < s.size() && std::isdigit(static_cast<unsigned char>(s[i])); ++i) nonzero = nonzero || s[i] != '0';
  };
  digits();
  if (i < s.size() && s[i] == '.') {
    ++i;
    digits();
  }
  if (!nonzero || i >= s.size()) return 0;
  constexpr std::string_view kUnits = "KMGTPEZY";
  const auto at = kUnits.find(s[i] == 'k' ? 'K' : s[i]);
  const int order = at == std::string_view::npos ? 0 : static_cast<int>(at) + 1;
  return minus ? -order : order;
}

int compare_human(std::string_view a, std::string_view b) {
  const int sa = human_order(a), sb = human_order(b);
  if (sa != sb) return sa < sb ? -1 : 1;
  return compare_numeric(a, b);
}

// sort -V, as gnulib's filevercmp: an empty key first, then ones that
// start with '.' ("." and ".." first), then the rest; each compared
// without its file suffix (the longest run of ".x..." parts, a letter or
// '~' after each dot) as Debian compares versions, then, when that finds
// them equal, with it. Keys that compare equal are equal (-u keeps one).
int version_order(std::string_view s, std::size_t i) {
  if (i == s.size()) return -1;
  const auto c = static_cast<unsigned char>(s[i]);
  if (c >= '0' && c <= '9') return 0;
  if (std::isalpha(c)) return c;
  if (c == '~') return -2;
  return c + 256;
}

int compare_debian_versions(std::string_view a, std::string_view b) {
  auto digit = [](std::string_view s, std::size_t i) { return i < s.size() && s[i] >= '0' && s[i] <= '9'; };
  std::size_t i = 0, j = 0;
  while (i < a.size() || j < b.size()) {
    while ((i < a.size() && !digit(a, i)) || (j < b.size() && !digit(b, j))) {
      const int x = version_order(a, i), y = version_order(b, j);
      if (x != y) return x < y ? -1 : 1;
      ++i;
      ++j;
    }
    while (i < a.size() && a[i] == '0') ++i;
    while (j < b.size() && b[j] == '0') ++j;
    int first_diff = 0;
    for (; digit(a, i) && digit(b, j); ++i, ++j)
      if (first_diff == 0) first_diff = a[i] - b[j];
    if (digit(a, i)) return 1;
    if (digit(b, j)) return -1;
    if (first_diff != 0) return first_diff < 0 ? -1 : 1;
  }
  return 0;
}

// The length of `s` without its file suffix.
std::size_t without_file_suffix(std::string_view s) {
  auto alpha = [](char c) { return std::isalpha(static_cast<unsigned char>(c)) != 0; };
  auto alnum = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; };
  std::size_t prefix = 0;
  for (std::size_t i = 0; i < s.size();) {
    prefix = ++i;
    while (i + 1 < s.size() && s[i] == '.' && (alpha(s[i + 1]) || s[i + 1] == '~'))
      for (i += 2; i < s.size() && (alnum(s[i]) || s[i] == '~'); ++i) continue;
  }
  return prefix;
}

int compare_version(std::string_view a, std::string_view b) {
  if (a.empty() || b.empty()) return a.empty() ? (b.empty() ? 0 : -1) : 1;
  if (a[0] == '.' || b[0] == '.') {
    if (a[0] != '.' || b[0] != '.') return a[0] == '.' ? -1 : 1;
    for (std::string_view special : {".", ".."}) {
      if (a == special || b == special) return a == b ? 0 : a == special ? -1 : 1;
    }
  }
  const std::size_t pa = without_file_suffix(a), pb = without_file_suffix(b);
  const int c = compare_debian_versions(a.substr(0, pa), b.substr(0, pb));
  if (c != 0 || (pa == a.size() && pb == b.size())) return c;
  return compare_debian_versions(a, b);
}

int compare_text(std::string_view a, std::string_view b, bool fold) {
  if (!fold) {
    int c = a.compare(b);
    return c < 0 ? -1 : c > 0 ? 1 : 0;
  }
  std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    int x = std::toupper(static_cast<unsigned char>(a[i]));
    int y = std::toupper(static_cast<unsigned char>(b[i]));
    if (x != y) return x < y ? -1 : 1;
  }
  return a.size() < b.size() ? -1 : a.size() > b.size() ? 1 : 0;
}

int compare_key(std::string_view a, std::string_view b, const SortKey& k) {
  if (k.fold && (k.human || k.version)) {
    // -f folds the key to upper case before it is read as a size or a
    // version, as GNU's does ("1e3" has the unit E then).
    auto upper = [](std::string_view s) {
      std::string u(s);
      for (char& ch : u) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
      return u;
    };
    SortKey plain = k;
    plain.fold = false;
    return compare_key(upper(a), upper(b), plain);
  }
  int c;
  if (k.numeric) c = compare_numeric(a, b);
  else if (k.general) c = compare_general(a, b);
  else if (k.human) c = compare_human(a, b);
  else if (k.version) c = compare_version(a, b);
  else c = compare_text(a, b, k.fold);
  return k.reverse ? -c : c;
}

// A key of one line, found (and for -n parsed) once before sorting, so the
// comparisons of the sort do neither again.
struct PreparedKey {
  std::string_view text;
  Numeric number;
  General general;
};

int compare_prepared(const PreparedKey& a, const PreparedKey& b, const SortKey& k) {
  if (!k.numeric && !k.general) return compare_key(a.text, b.text, k);
  int c = k.numeric ? compare_numeric(a.number, b.number) : compare_general(a.general, b.general);
  return k.reverse ? -c : c;
}

// A line in the sort: its number, and the first 8 bytes of its first key
// as a big-endian number (zero-padded) with the key's size.
struct SortEntry {
  std::uint64_t prefix = 0;
  std::uint32_t line = 0;
  std::uint32_t size = 0;
};

// Compares by the keys only (what -u deduplicates on).
int compare_keys(std::string_view a, std::string_view b, const SortSpec& spec) {
  if (spec.keys.empty()) return compare_key(a, b, spec.global);
  for (const auto& k : spec.keys) {
    int c = compare_key(key_text(a, k, spec), key_text(b, k, spec), k);
    if (c != 0) return c;
  }
  return 0;
}

// A stable sort in steps that each end with a look at the deadline: runs
// sorted one by one, then merged pairwise through a buffer of half the
// entries (held in the run's budget), a slice of each merge at a time.
template <class T, class Less>
Done sort_within_deadline(Executor& ex, std::vector<T>& entries, Less less) {
  constexpr std::size_t kRun = 1 << 14;
  constexpr std::size_t kSlice = 1 << 16;
  const std::size_t n = entries.size();
  auto at = [&](std::size_t i) { return entries.begin() + static_cast<std::ptrdiff_t>(std::min(i, n)); };
  for (std::size_t from = 0; from < n; from += kRun) {
    std::stable_sort(at(from), at(from + kRun), less);
    NOLU_TRY_VOID(ex.check_deadline());
  }
  if (n <= kRun) return {};
  Held held(ex);
  NOLU_TRY_VOID(held.grow((n / 2 + 1) * sizeof(T), "sort line table"));
  std::vector<T> left;
  left.reserve(n / 2 + 1);
  for (std::size_t width = kRun; width < n; width *= 2) {
    for (std::size_t from = 0; from + width < n; from += 2 * width) {
      // The left run moves aside; both merge back in place. Equal entries
      // take the left one first, so the order stays stable.
      left.assign(at(from), at(from + width));
      std::size_t i = 0, j = from + width, k = from;
      const std::size_t end = std::min(from + 2 * width, n);
      for (std::size_t slice = 0; i < left.size() && j < end; ++slice) {
        if (slice == kSlice) {
          slice = 0;
          NOLU_TRY_VOID(ex.check_deadline());
        }
        entries[k++] = less(entries[j], left[i]) ? entries[j++] : left[i++];
      }
      std::copy(left.begin() + static_cast<std::ptrdiff_t>(i), left.end(), at(k));
      NOLU_TRY_VOID(ex.check_deadline());
    }
  }
  return {};
}

}  // namespace

namespace {

// sort --check[=quiet]: a key of its own (the short forms are -c and -C).
constexpr char kSortCheck = '\x01';
constexpr LongOption kSortLongs[] = {
    {"reverse", 'r'},          {"numeric-sort", 'n'},         {"unique", 'u'},
    {"ignore-case", 'f'},      {"ignore-leading-blanks", 'b'}, {"general-numeric-sort", 'g'},
    {"human-numeric-sort", 'h'}, {"stable", 's'},              {"version-sort", 'V'},
    {"key", 'k'},              {"field-separator", 't'},      {"output", 'o'},
    {"buffer-size", 'S'},      {"temporary-directory", 'T'},  {"check", kSortCheck, LongArg::Optional}};

}  // namespace

// The whole input is kept (the inputs joined, the table of its lines and
// their prepared keys), all of it held in the run's budget; the output is
// written as it is produced.
NOLU_SHELL_BUILTIN(builtin_sort) {
  SortSpec spec;
  ParsedArgs p;
  // -S and -T (memory and temporary files) change nothing in the output.
  if (auto st = parse_command_line(ex, io, args, {"nrfbghusCcVk:t:o:S:T:|dimMRz", kSortLongs}, p))
    co_return std::move(*st);
  for (char c : p.flags) {
    switch (c) {
      case 'n': spec.global.numeric = true; break;
      case 'r': spec.global.reverse = true; break;
      case 'f': spec.global.fold = true; break;
      case 'b': spec.global.start_blanks = spec.global.end_blanks = true; break;
      case 'g': spec.global.general = true; break;
      case 'h': spec.global.human = true; break;
      case 'u': spec.unique = true; break;
      case 's': spec.stable = true; break;
      case 'V': spec.global.version = true; break;
      default: break;
    }
  }
  // -c (--check, --check=diagnose-first) and -C (--check=quiet or
  // silent): one of them, however often given.
  char check_as = 0;
  const std::string* how = p.value(kSortCheck);
  if (how && *how != "quiet" && *how != "silent" && *how != "diagnose-first")
    co_return ex.fail(io, "sort", fmt::format("invalid argument {} for '--check'", quote(*how)), 2);
  for (char c : p.flags) {
    if (c != 'c' && c != 'C' && c != kSortCheck) continue;
    const char as = c == kSortCheck ? (how && *how != "diagnose-first" ? 'C' : 'c') : c;
    if (check_as && check_as != as) co_return ex.fail(io, "sort", "options '-cC' are incompatible", 2);
    check_as = as;
  }
  const bool check = check_as != 0, quiet = check_as == 'C';
  if (const std::string* t = p.value('t')) {
    if (t->size() != 1 && *t != "\\0") co_return ex.fail(io, "sort", fmt::format("multi-character tab {}", quote(*t)), 2);
    spec.has_sep = true;
    spec.sep = *t == "\\0" ? '\0' : (*t)[0];
  }
  for (const auto& [c, v] : p.values) {
    if (c != 'k') continue;
    SortKey key;
    bool refused = false;
    if (!parse_key(v, key, spec.global, refused)) {
      // A modifier this sort lacks, in a key that is otherwise valid.
      if (refused) co_return unsupported_option(ex, io, "sort", "-k " + v);
      co_return ex.fail(io, "sort", fmt::format("invalid key {}", quote(v)), 2);
    }
    spec.keys.push_back(key);
  }
  for (const SortKey& key : spec.keys.empty() ? std::span<const SortKey>(&spec.global, 1) : std::span(spec.keys)) {
    if (std::string opts = incompatible_orderings(key); !opts.empty())
      co_return ex.fail(io, "sort", fmt::format("options '-{}' are incompatible", opts), 2);
  }
  // -b without a key: the whole line is the key, from its first non-blank.
  if (spec.keys.empty() && spec.global.start_blanks) spec.keys.push_back(spec.global);
  const std::string* output = p.value('o');
  std::vector<std::string>& files = p.operands;
  if (check && files.size() > 1)
    co_return ex.fail(io, "sort", fmt::format("extra operand {} not allowed with -{}", quote(files[1]), check_as), 2);
  if (check && output) co_return ex.fail(io, "sort", fmt::format("options '-{}o' are incompatible", check_as), 2);
  if (files.empty()) files.push_back("-");
  // The inputs are sorted where they lie: files as read, standard input in
  // texts that each end at a line's end.
  WholeInput input(ex);
  for (const auto& f : files) {
    auto read = co_await read_whole(ex, io, f, input);
    if (!read) {
      (void)NOLU_CO_TRY(ex.fail(io, "sort", fmt::format("cannot read: {}", f), read.error()));
      co_return 2;
    }
  }
  // The line table and the keys, held before they are made.
  const std::vector<SortKey> global_only{spec.global};
  const std::vector<SortKey>& keys = spec.keys.empty() ? global_only : spec.keys;
  const std::size_t nk = keys.size();
  const bool need_prepared = !spec.keys.empty() || spec.global.numeric || spec.global.general;
  std::size_t count = 0;
  for (const std::string& text : input.texts) {
    const char* end = text.data() + text.size();
    for (const char* at = text.data(); (at = static_cast<const char*>(std::memchr(at, '\n', end - at))); ++at) ++count;
    if (!text.empty() && text.back() != '\n') ++count;
  }
  if (count > UINT32_MAX) co_return make_unexpected(ShellError::limit(fmt::format(
      "memory limit exceeded: sort line table exceeds {} bytes", ex.limits().max_memory)));
  const std::uint64_t per_line = sizeof(std::string_view) + (check ? 0 : sizeof(SortEntry)) +
                                 (need_prepared && !check ? nk * sizeof(PreparedKey) : 0);
  Held held(ex);
  NOLU_CO_TRY_VOID(held.grow(static_cast<std::uint64_t>(count) * per_line, "sort line table"));
  std::vector<std::string_view> lines;
  lines.reserve(count);
  for (const std::string& text : input.texts) {
    for (std::size_t start = 0; start < text.size();) {
      const void* nl = std::memchr(text.data() + start, '\n', text.size() - start);
      const std::size_t end = nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - text.data()) : text.size();
      lines.emplace_back(text.data() + start, end - start);
      start = end + 1;
      if ((lines.size() & 0xffff) == 0) NOLU_CO_TRY_VOID(co_await ex.checkpoint());
    }
  }
  auto less = [&](std::string_view a, std::string_view b) {
    int c = compare_keys(a, b, spec);
    if (c != 0) return c < 0;
    if (spec.unique || spec.stable) return false;
    // The last resort: the whole lines, bytewise (reversed with -r).
    int d = a.compare(b);
    return spec.global.reverse ? d > 0 : d < 0;
  };
  if (check) {
    for (std::size_t i = 1; i < lines.size(); ++i) {
      if (less(lines[i], lines[i - 1]) || (spec.unique && compare_keys(lines[i], lines[i - 1], spec) == 0)) {
        if (!quiet)
          NOLU_CO_TRY_VOID(io.err().write(fmt::format("sort: {}:{}: disorder: {}\n", files[0], i + 1, lines[i])));
        co_return 1;
      }
      if ((i & 0xffff) == 0) NOLU_CO_TRY_VOID(co_await ex.checkpoint());
    }
    co_return 0;
  }
  // Sort line numbers over keys prepared once per line (the lines
  // themselves are the keys of a plain text sort).
  std::vector<PreparedKey> prepared(need_prepared ? lines.size() * nk : 0);
  for (std::size_t i = 0; i < lines.size() && need_prepared; ++i) {
    for (std::size_t k = 0; k < nk; ++k) {
      PreparedKey& pk = prepared[i * nk + k];
      pk.text = spec.keys.empty() ? lines[i] : key_text(lines[i], keys[k], spec);
      if (keys[k].numeric) pk.number = parse_numeric(pk.text);
      if (keys[k].general) pk.general = parse_general(pk.text);
    }
    if ((i & 0xffff) == 0xffff) NOLU_CO_TRY_VOID(co_await ex.checkpoint());
  }
  auto key_of = [&](std::size_t line, std::size_t k) -> std::string_view {
    return need_prepared ? prepared[line * nk + k].text : lines[line];
  };
  auto compare_lines = [&](std::size_t x, std::size_t y, std::size_t from_key) {
    for (std::size_t k = from_key; k < nk; ++k) {
      int c = need_prepared ? compare_prepared(prepared[x * nk + k], prepared[y * nk + k], keys[k])
                            : compare_key(lines[x], lines[y], keys[k]);
      if (c != 0) return c;
    }
    return 0;
  };
  // The first key's leading bytes ride along with the line number, so most
  // comparisons of a plain text key decide without leaving the array.
  const bool plain_first = !keys[0].numeric && !keys[0].general && !keys[0].human && !keys[0].version && !keys[0].fold;
  std::vector<SortEntry> order(lines.size());
  for (std::size_t i = 0; i < order.size(); ++i) {
    order[i].line = static_cast<std::uint32_t>(i);
    if (plain_first) {
      std::string_view t = key_of(i, 0);
      order[i].size = static_cast<std::uint32_t>(std::min<std::size_t>(t.size(), UINT32_MAX));
      for (std::size_t b = 0; b < 8; ++b)
        order[i].prefix = (order[i].prefix << 8) | (b < t.size() ? static_cast<unsigned char>(t[b]) : 0u);
    }
    if ((i & 0xffff) == 0xffff) NOLU_CO_TRY_VOID(co_await ex.checkpoint());
  }
  auto order_less = [&](const SortEntry& x, const SortEntry& y) {
    int c;
    if (plain_first && x.prefix != y.prefix) {
      c = x.prefix < y.prefix ? -1 : 1;
      if (keys[0].reverse) c = -c;
    } else if (plain_first && std::min(x.size, y.size) <= 8) {
      c = x.size < y.size ? -1 : x.size > y.size ? 1 : 0;
      if (keys[0].reverse) c = -c;
      if (c == 0) c = compare_lines(x.line, y.line, 1);
    } else {
      c = compare_lines(x.line, y.line, 0);
    }
    if (c != 0) return c < 0;
    if (spec.unique || spec.stable) return false;
    // The last resort: the whole lines, bytewise (reversed with -r).
    int d = lines[x.line].compare(lines[y.line]);
    return spec.global.reverse ? d > 0 : d < 0;
  };
  // Stable, in runs between looks at the clock; without -s or -u the order
  // is total anyway.
  NOLU_CO_TRY_VOID(sort_within_deadline(ex, order, order_less));
  // Into a file when -o names one (written once, after the input was read
  // whole, so it may be an input), else out as it is produced.
  std::optional<BufferSink> file;
  if (output) file.emplace(ex, "sort output");
  LineWriter out(ex, file ? static_cast<Sink&>(*file) : io.out());
  for (std::size_t i = 0; i < order.size(); ++i) {
    if (spec.unique && i > 0 && compare_lines(order[i].line, order[i - 1].line, 0) == 0) continue;
    out.text().append(lines[order[i].line]) += '\n';
    if ((i & 0xfff) == 0xfff) {
      NOLU_CO_TRY_VOID(ex.check_deadline());
      NOLU_CO_TRY_VOID(co_await out.flush_if_full());
    }
  }
  NOLU_CO_TRY_VOID(co_await out.flush());
  if (file) {
    auto r = co_await ex.write_path(ex.resolve(*output), std::move(file->buffer()), false);
    if (!r) co_return ex.fail(io, "sort", fmt::format("open failed: {}", *output), r.error());
  }
  co_return 0;
}

// ---- uniq ----

namespace {

constexpr LongOption kUniqLongs[] = {{"count", 'c'},       {"repeated", 'd'},   {"unique", 'u'},
                                     {"ignore-case", 'i'}, {"skip-fields", 'f'}, {"skip-chars", 's'},
                                     {"check-chars", 'w'}};

}  // namespace

NOLU_SHELL_BUILTIN(builtin_uniq) {
  ParsedArgs p;
  if (auto st = parse_command_line(ex, io, args, {"cduif:s:w:|Dz", kUniqLongs}, p)) co_return std::move(*st);
  if (p.operands.size() > 2) co_return ex.fail(io, "uniq", fmt::format("extra operand {}", quote(p.operands[2])));
  std::int64_t skip_fields = 0, skip_chars = 0, width = -1;
  for (auto [opt, var] : {std::pair{'f', &skip_fields}, std::pair{'s', &skip_chars}, std::pair{'w', &width}}) {
    if (const std::string* v = p.value(opt)) {
      auto n = parse_int(*v);
      if (!n || *n < 0) co_return ex.fail(io, "uniq", fmt::format("{}: invalid number", quote(*v)), 1);
      *var = *n;
    }
  }
  const std::string input_name = p.operands.empty() ? "-" : p.operands[0];
  LineReader reader(ex);
  auto opened = co_await open_lines(ex, io, input_name, reader);
  if (!opened) co_return ex.fail(io, "uniq", input_name, opened.error());
  auto key = [&](std::string_view line) {
    std::size_t pos = 0;
    for (std::int64_t f = 0; f < skip_fields; ++f) {
      while (pos < line.size() && is_blank(line[pos])) ++pos;
      while (pos < line.size() && !is_blank(line[pos])) ++pos;
    }
    pos = std::min(line.size(), pos + static_cast<std::size_t>(skip_chars));
    std::string_view k = line.substr(pos);
    if (width >= 0) k = k.substr(0, static_cast<std::size_t>(width));
    return k;
  };
  auto equal = [&](std::string_view a, std::string_view b) {
    return p.has('i') ? compare_text(key(a), key(b), true) == 0 : key(a) == key(b);
  };
  // Into the output file when there is one (written once at the end), else
  // out as the groups end.
  std::optional<BufferSink> file;
  if (p.operands.size() > 1) file.emplace(ex, "uniq output");
  LineWriter out(ex, file ? static_cast<Sink&>(*file) : io.out());
  // The group's first line is kept while the group lasts: one line.
  std::string first;
  std::uint64_t n = 0;
  auto emit = [&] {
    if ((p.has('d') && n < 2) || (p.has('u') && n != 1)) return;
    if (p.has('c')) fmt::format_to(std::back_inserter(out.text()), "{:7} ", n);
    out.text().append(first) += '\n';
  };
  while (true) {
    NOLU_CO_AWAIT_TRY(bool more, reader.fill());
    if (!more) break;
    std::string_view line;
    while (reader.next(line)) {
      if (n > 0 && equal(first, line)) {
        ++n;
        continue;
      }
      if (n > 0) emit();
      first.assign(line);
      n = 1;
    }
    NOLU_CO_TRY_VOID(co_await out.flush_if_full());
  }
  if (n > 0) emit();
  NOLU_CO_TRY_VOID(co_await out.flush());
  if (file) {
    auto r = co_await ex.write_path(ex.resolve(p.operands[1]), std::move(file->buffer()), false);
    if (!r) co_return ex.fail(io, "uniq", p.operands[1], r.error());
  }
  co_return 0;
}

// ---- cut ----

namespace {

struct Range {
  std::size_t from, to;  // 1-based, inclusive
};

// A list of positions ("1,3-5,7-"), sorted, with overlapping ranges merged
// (adjacent ones stay apart, as --output-delimiter shows); the complement
// of it with `complement`. Nullopt when it is not a list.
std::optional<std::vector<Range>> parse_list(std::string_view list, bool complement) {
  std::vector<Range> out;
  std::size_t i = 0;
  while (i <= list.size()) {
    auto comma = list.find_first_of(", ", i);
    if (comma == std::string_view::npos) comma = list.size();
    std::string_view item = list.substr(i, comma - i);
    if (item.empty()) return std::nullopt;
    auto dash = item.find('-');
    Range r{};
    if (dash == std::string_view::npos) {
      auto n = parse_int(item);
      if (!n || *n < 1) return std::nullopt;
      r = {static_cast<std::size_t>(*n), static_cast<std::size_t>(*n)};
    } else {
      auto a = item.substr(0, dash), b = item.substr(dash + 1);
      if (a.empty() && b.empty()) return std::nullopt;
      auto x = a.empty() ? std::optional<std::int64_t>(1) : parse_int(a);
      auto y = b.empty() ? std::optional<std::int64_t>(INT64_MAX) : parse_int(b);
      if (!x || !y || *x < 1 || *y < *x) return std::nullopt;
      r = {static_cast<std::size_t>(*x), static_cast<std::size_t>(*y)};
    }
    out.push_back(r);
    i = comma + 1;
  }
  std::sort(out.begin(), out.end(), [](const Range& a, const Range& b) { return a.from < b.from; });
  std::vector<Range> merged;
  for (const Range& r : out) {
    if (!merged.empty() && r.from <= merged.back().to) merged.back().to = std::max(merged.back().to, r.to);
    else merged.push_back(r);
  }
  if (!complement) return merged;
  std::vector<Range> gaps;
  std::size_t next = 1;
  for (const Range& r : merged) {
    if (r.from > next) gaps.push_back({next, r.from - 1});
    next = r.to + 1;
  }
  if (merged.back().to != static_cast<std::size_t>(INT64_MAX)) gaps.push_back({next, static_cast<std::size_t>(INT64_MAX)});
  return gaps;
}

bool selected(const std::vector<Range>& ranges, std::size_t n) {
  for (auto& r : ranges)
    if (n >= r.from && n <= r.to) return true;
  return false;
}

constexpr char kCutComplement = '\x01';
constexpr char kCutOutputDelimiter = '\x02';
constexpr LongOption kCutLongs[] = {{"bytes", 'b'},
                                    {"characters", 'c'},
                                    {"fields", 'f'},
                                    {"delimiter", 'd'},
                                    {"only-delimited", 's'},
                                    {"complement", kCutComplement},
                                    {"output-delimiter", kCutOutputDelimiter, LongArg::Required}};

}  // namespace

NOLU_SHELL_BUILTIN(builtin_cut) {
  ParsedArgs p;
  // -n (do not split characters) is what -b does here: bytes are characters.
  if (auto st = parse_command_line(ex, io, args, {"b:c:d:f:sn|z", kCutLongs}, p)) co_return std::move(*st);
  const std::string* list = p.value('f');
  const bool fields = list != nullptr;
  if (!list) list = p.value('c');
  if (!list) list = p.value('b');
  if (!list) co_return ex.fail(io, "cut", "you must specify a list of bytes, characters, or fields", 1);
  if ((p.has('f') + p.has('c') + p.has('b')) > 1) co_return ex.fail(io, "cut", "only one type of list may be specified", 1);
  if (!fields && p.has('d'))
    co_return ex.fail(io, "cut", "an input delimiter may be specified only when operating on fields", 1);
  auto ranges = parse_list(*list, p.has(kCutComplement));
  if (!ranges) co_return ex.fail(io, "cut", fmt::format("invalid field value {}", quote(*list)), 1);
  char delim = '\t';
  if (const std::string* d = p.value('d')) {
    if (d->size() != 1) co_return ex.fail(io, "cut", "the delimiter must be a single character", 1);
    delim = (*d)[0];
  }
  const std::string* out_delim = p.value(kCutOutputDelimiter);
  if (p.operands.empty()) p.operands.push_back("-");
  LineWriter out(ex, io.out());
  auto cut_line = [&](std::string_view line, bool) {
    std::string& o = out.text();
    if (!fields) {
      bool any = false;
      for (const Range& r : *ranges) {
        if (r.from > line.size()) break;
        if (any && out_delim) o += *out_delim;
        o.append(line.substr(r.from - 1, std::min(r.to, line.size()) - (r.from - 1)));
        any = true;
      }
      o += '\n';
      return;
    }
    if (line.find(delim) == std::string_view::npos) {
      if (!p.has('s')) o.append(line) += '\n';
      return;
    }
    std::size_t n = 1, pos = 0;
    bool first = true;
    while (true) {
      auto at = line.find(delim, pos);
      std::string_view field = line.substr(pos, at == std::string_view::npos ? std::string_view::npos : at - pos);
      if (selected(*ranges, n)) {
        if (!first) {
          if (out_delim) o += *out_delim;
          else o += delim;
        }
        o.append(field);
        first = false;
      }
      if (at == std::string_view::npos) break;
      pos = at + 1;
      ++n;
    }
    o += '\n';
  };
  NOLU_CO_AWAIT_TRY(int status, for_each_line(ex, io, "cut", p.operands, out, cut_line));
  NOLU_CO_TRY_VOID(co_await out.flush());
  co_return status;
}

// ---- tr ----

namespace {

// A tr set as GNU tr 9.1 reads it: its elements in order (escapes decoded),
// each a character, a range, a class, an equivalence class or a repeated
// character; the classes are ASCII's, as in C.UTF-8, where tr works on
// bytes.
struct TrElement {
  enum class Kind : std::uint8_t { Char, Range, Class, Equiv, Repeat };
  Kind kind = Kind::Char;
  unsigned char lo = 0, hi = 0;  // the character; a range's ends
  CharClass cls = CharClass::Alpha;
  std::uint64_t count = 0;  // of a repeat; 0: as many as set1 needs ([c*])
};

struct TrSet {
  std::vector<TrElement> elements;
  std::uint64_t length = 0;  // characters, a [c*] not counted
  int open_repeats = 0;      // [c*] and [c*0]
  bool has_equiv = false, has_class = false, has_other_class = false;  // other: not upper or lower
};

bool tr_member(CharClass cls, int c) { return c < 0x80 && in_class(static_cast<char32_t>(c), cls); }

// A byte in GNU tr's messages: itself when printable, else \ooo.
std::string printable_byte(char c) {
  const auto u = static_cast<unsigned char>(c);
  return std::isprint(u) ? std::string(1, c) : fmt::format("\\{:03o}", u);
}

// What a case class of set2 maps to: none, [:lower:] or [:upper:].
enum class TrCase : std::uint8_t { None, Lower, Upper };

// Walks a set's characters in order, as GNU's get_next: a position is an
// element and a place in it, or the start of the next element.
class TrCursor {
 public:
  explicit TrCursor(const TrSet& set) : set_(set) {}
  // The next character, or -1 at the end; `case_of` says whether it comes
  // from [:lower:] or [:upper:].
  int next(TrCase* case_of = nullptr) {
    if (case_of) *case_of = TrCase::None;
    while (at_ < set_.elements.size()) {
      const TrElement& e = set_.elements[at_];
      switch (e.kind) {
        case TrElement::Kind::Char:
        case TrElement::Kind::Equiv: ++at_; return e.lo;
        case TrElement::Kind::Range: {
          const int c = fresh_ ? e.lo : state_;
          fresh_ = false;
          if (c >= e.hi) advance();
          else state_ = c + 1;
          return c;
        }
        case TrElement::Kind::Class: {
          if (case_of && e.cls == CharClass::Lower) *case_of = TrCase::Lower;
          if (case_of && e.cls == CharClass::Upper) *case_of = TrCase::Upper;
          int c = fresh_ ? 0 : state_;
          while (!tr_member(e.cls, c)) ++c;
          fresh_ = false;
          int n = c + 1;
          while (n < 256 && !tr_member(e.cls, n)) ++n;
          if (n < 256) state_ = n;
          else advance();
          return c;
        }
        case TrElement::Kind::Repeat: {
          if (e.count == 0) {
            advance();
            continue;
          }
          left_ = fresh_ ? e.count : left_;
          fresh_ = false;
          if (--left_ == 0) advance();
          return e.lo;
        }
      }
    }
    return -1;
  }
  // Leaves the element it is in (or the next one, at an element's start).
  void skip_element() { advance(); }
  [[nodiscard]] bool at_element_start() const { return fresh_; }
  // How many more times the repeat it is inside gives its character.
  [[nodiscard]] std::uint64_t repeats_left() const {
    return !fresh_ && at_ < set_.elements.size() && set_.elements[at_].kind == TrElement::Kind::Repeat ? left_ : 0;
  }
  // Takes `n` (fewer than repeats_left()) of them at once.
  void take_repeats(std::uint64_t n) { left_ -= n; }

 private:
  void advance() {
    ++at_;
    fresh_ = true;
  }
  const TrSet& set_;
  std::size_t at_ = 0;
  bool fresh_ = true;
  int state_ = 0;
  std::uint64_t left_ = 0;
};

// Where both sets repeat a character, each further step pairs the same
// two: all but the last are taken at once (a repeat may be long).
void skip_repeated_pairs(TrCursor& a, TrCursor& b) {
  const std::uint64_t both = std::min(a.repeats_left(), b.repeats_left());
  if (both > 1) {
    a.take_repeats(both - 1);
    b.take_repeats(both - 1);
  }
}

// Which bytes `set` holds (or does not, with `complement`).
std::array<bool, 256> tr_members(const TrSet& set, bool complement) {
  std::array<bool, 256> in{};
  for (const TrElement& e : set.elements) {
    switch (e.kind) {
      case TrElement::Kind::Char:
      case TrElement::Kind::Equiv: in[e.lo] = true; break;
      case TrElement::Kind::Range:
        for (int c = e.lo; c <= e.hi; ++c) in[static_cast<std::size_t>(c)] = true;
        break;
      case TrElement::Kind::Class:
        for (int c = 0; c < 256; ++c) in[static_cast<std::size_t>(c)] = in[static_cast<std::size_t>(c)] || tr_member(e.cls, c);
        break;
      case TrElement::Kind::Repeat:
        if (e.count > 0) in[e.lo] = true;
        break;
    }
  }
  if (complement)
    for (bool& b : in) b = !b;
  return in;
}

// A repeat count of [c*n]: octal when it starts with 0, read as strtoumax
// reads it and taken only when it is the whole text.
std::optional<std::uint64_t> tr_repeat_count(std::string_view digits) {
  const int base = digits.front() == '0' ? 8 : 10;
  std::size_t i = 0;
  while (i < digits.size() && std::isspace(static_cast<unsigned char>(digits[i]))) ++i;
  if (i < digits.size() && digits[i] == '+') ++i;
  if (i >= digits.size()) return std::nullopt;
  std::uint64_t v = 0;
  for (; i < digits.size(); ++i) {
    const int d = digits[i] - '0';
    if (d < 0 || d >= base || v > (INT64_MAX - static_cast<std::uint64_t>(d)) / static_cast<std::uint64_t>(base))
      return std::nullopt;
    v = v * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(d);
  }
  return v;
}

// Reads one operand of tr into `set`: escapes first (a backslash's byte
// is marked escaped, so it is never an operator), then the elements. GNU's
// warnings go to `warnings`; the error, in GNU's words, on failure.
Result<TrSet, std::string> parse_tr_set(std::string_view s, std::vector<std::string>& warnings) {
  std::string b;
  std::vector<bool> esc;
  auto octal = [&](std::size_t k) { return k < s.size() && s[k] >= '0' && s[k] <= '7'; };
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\') {
      b += s[i];
      esc.push_back(false);
      continue;
    }
    if (i + 1 >= s.size()) {
      warnings.emplace_back("warning: an unescaped backslash at end of string is not portable");
      b += '\\';
      esc.push_back(false);
      break;
    }
    int c = static_cast<unsigned char>(s[i + 1]);
    switch (s[i + 1]) {
      case 'a': c = '\a'; break;
      case 'b': c = '\b'; break;
      case 'f': c = '\f'; break;
      case 'n': c = '\n'; break;
      case 'r': c = '\r'; break;
      case 't': c = '\t'; break;
      case 'v': c = '\v'; break;
      default:
        if (!octal(i + 1)) break;
        c = s[i + 1] - '0';
        if (octal(i + 2)) {
          c = c * 8 + (s[i + 2] - '0');
          ++i;
          if (octal(i + 2)) {
            if (c * 8 + (s[i + 2] - '0') < 256) {
              c = c * 8 + (s[i + 2] - '0');
              ++i;
            } else {
              warnings.push_back(fmt::format(
                  "warning: the ambiguous octal escape \\{0}{1}{2} is being\n\tinterpreted as the 2-byte sequence "
                  "\\0{0}{1}, {2}",
                  s[i], s[i + 1], s[i + 2]));
            }
          }
        }
    }
    ++i;
    b += static_cast<char>(c);
    esc.push_back(true);
  }
  const std::size_t n = b.size();
  auto is = [&](std::size_t k, char c) { return k < n && !esc[k] && b[k] == c; };
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(b[k]); };
  TrSet set;
  auto add = [&](TrElement e) { set.elements.push_back(e); };
  // "[c*" then anything up to an unescaped "]": whether it is a repeat,
  // and then its count and the index of its "]".
  struct Repeat {
    bool found = false;
    std::uint64_t count = 0;
    std::size_t close = 0;
  };
  auto bracketed_repeat = [&](std::size_t at) -> Result<Repeat, std::string> {
    if (!is(at + 1, '*')) return Repeat{};
    for (std::size_t k = at + 2; k < n && !esc[k]; ++k) {
      if (b[k] != ']') continue;
      std::string_view digits(b.data() + at + 2, k - at - 2);
      Repeat r{true, 0, k};
      if (!digits.empty()) {
        auto count = tr_repeat_count(digits);
        if (!count) return make_unexpected(fmt::format("invalid repeat count {} in [c*n] construct", quote(digits)));
        r.count = *count;
      }
      return r;
    }
    return Repeat{};
  };
  // "*" and digits up to an unescaped "]" from `at`: a class or an
  // equivalence that fails to read may still be "[:*n]".
  auto star_digits_close = [&](std::size_t at) {
    if (!is(at, '*')) return false;
    for (std::size_t k = at + 1; k < n; ++k)
      if (!std::isdigit(byte(k)) || esc[k]) return is(k, ']');
    return false;
  };
  std::size_t i = 0;
  while (i + 2 < n) {
    if (is(i, '[')) {
      // [:class:], [=c=], else perhaps [c*n] (also what reads as a class
      // or an equivalence that is none but ends in "*digits]").
      if (is(i + 1, ':') || is(i + 1, '=')) {
        const char kind = b[i + 1];
        std::size_t close = n;
        for (std::size_t k = i + 2; k + 1 < n; ++k) {
          if (b[k] == kind && b[k + 1] == ']' && !esc[k] && !esc[k + 1]) {
            close = k;
            break;
          }
        }
        if (close < n) {
          const std::string_view name(b.data() + i + 2, close - i - 2);
          if (name.empty())
            return make_unexpected(std::string(kind == ':' ? "missing character class name '[::]'"
                                                           : "missing equivalence class character '[==]'"));
          bool taken = false;
          if (kind == ':') {
            if (auto cls = char_class(name)) {
              add({TrElement::Kind::Class, 0, 0, *cls, 0});
              taken = true;
            } else if (!star_digits_close(i + 2)) {
              return make_unexpected(fmt::format("invalid character class {}", quote(name)));
            }
          } else if (name.size() == 1) {
            add({TrElement::Kind::Equiv, byte(i + 2), byte(i + 2), CharClass::Alpha, 0});
            taken = true;
          } else if (!star_digits_close(i + 2)) {
            return make_unexpected(fmt::format("{}: equivalence class operand must be a single character", name));
          }
          if (taken) {
            i = close + 2;
            continue;
          }
        }
      }
      auto repeat = bracketed_repeat(i + 1);
      if (!repeat) return make_unexpected(std::move(repeat).error());
      if (repeat->found) {
        add({TrElement::Kind::Repeat, byte(i + 1), byte(i + 1), CharClass::Alpha, repeat->count});
        i = repeat->close + 1;
        continue;
      }
    }
    if (is(i + 1, '-')) {
      if (byte(i) > byte(i + 2))
        return make_unexpected(fmt::format("range-endpoints of '{}-{}' are in reverse collating sequence order",
                                           printable_byte(b[i]), printable_byte(b[i + 2])));
      add({TrElement::Kind::Range, byte(i), byte(i + 2), CharClass::Alpha, 0});
      i += 3;
    } else {
      add({TrElement::Kind::Char, byte(i), byte(i), CharClass::Alpha, 0});
      ++i;
    }
  }
  for (; i < n; ++i) add({TrElement::Kind::Char, byte(i), byte(i), CharClass::Alpha, 0});
  for (const TrElement& e : set.elements) {
    switch (e.kind) {
      case TrElement::Kind::Char: ++set.length; break;
      case TrElement::Kind::Equiv:
        ++set.length;
        set.has_equiv = true;
        break;
      case TrElement::Kind::Range: set.length += e.hi - e.lo + 1u; break;
      case TrElement::Kind::Class:
        set.has_class = true;
        set.has_other_class = set.has_other_class || (e.cls != CharClass::Upper && e.cls != CharClass::Lower);
        for (int c = 0; c < 256; ++c) set.length += tr_member(e.cls, c) ? 1 : 0;
        break;
      case TrElement::Kind::Repeat:
        if (e.count == 0) ++set.open_repeats;
        set.length += e.count;
        break;
    }
  }
  return set;
}

// The checks GNU tr makes of the two sets before it reads anything, and
// the completions it makes: a [c*] of set2 grows to set1's length, a
// shorter set2 repeats its last character. Nullopt when they pass.
std::optional<std::string> check_tr_sets(TrSet& s1, TrSet* s2, bool complement, bool translating) {
  if (complement) {
    const auto in = tr_members(s1, false);
    s1.length = static_cast<std::uint64_t>(std::count(in.begin(), in.end(), false));
  }
  if (s1.open_repeats > 0) return "the [c*] repeat construct may not appear in string1";
  if (!s2) return std::nullopt;
  if (s2->open_repeats == 1 && s1.length >= s2->length) {
    for (TrElement& e : s2->elements)
      if (e.kind == TrElement::Kind::Repeat && e.count == 0) e.count = s1.length - s2->length;
    s2->length = s1.length;
  }
  if (s2->open_repeats > 1) return "only one [c*] repeat construct may appear in string2";
  if (!translating) {
    if (s2->open_repeats > 0) return "the [c*] construct may appear in string2 only when translating";
    return std::nullopt;
  }
  if (s2->has_equiv) return "[=c=] expressions may not appear in string2 when translating";
  if (s2->has_other_class)
    return "when translating, the only character classes that may appear in\nstring2 are 'upper' and 'lower'";
  if (!complement && s2->has_class) {
    // A case class of set2 must start where one of set1 does; each pair
    // counts as one character of each set.
    TrCursor a(s1), b(*s2);
    bool a_fresh = true, b_fresh = true;
    for (int c1 = 0, c2 = 0; c1 != -1 && c2 != -1;) {
      TrCase case1, case2;
      c1 = a.next(&case1);
      c2 = b.next(&case2);
      skip_repeated_pairs(a, b);
      if (b_fresh && case2 != TrCase::None && !(a_fresh && case1 != TrCase::None))
        return "misaligned [:upper:] and/or [:lower:] construct";
      if (case2 != TrCase::None) {
        a.skip_element();
        b.skip_element();
        s1.length -= 25;  // the 26 letters of either case are one step
        s2->length -= 25;
      }
      a_fresh = a.at_element_start();
      b_fresh = b.at_element_start();
    }
  }
  if (s1.length > s2->length) {
    if (s2->length == 0) return "when not truncating set1, string2 must be non-empty";
    const TrElement& last = s2->elements.back();
    if (last.kind == TrElement::Kind::Class || last.kind == TrElement::Kind::Equiv)
      return "when translating with string1 longer than string2,\nthe latter string must not end with a character class";
    const unsigned char fill = last.kind == TrElement::Kind::Range ? last.hi : last.lo;
    s2->elements.push_back({TrElement::Kind::Repeat, fill, fill, CharClass::Alpha, s1.length - s2->length});
    s2->length = s1.length;
  }
  if (complement && s1.has_class) {
    const auto in2 = tr_members(*s2, false);
    if (s2->length != s1.length || std::count(in2.begin(), in2.end(), true) != 1)
      return "when translating with complemented character classes,\nstring2 must map all characters in the domain to "
             "one";
  }
  return std::nullopt;
}

constexpr LongOption kTrLongs[] = {{"complement", 'c'}, {"delete", 'd'}, {"squeeze-repeats", 's'}};

}  // namespace

NOLU_SHELL_BUILTIN(builtin_tr) {
  // GNU tr's usage errors end with status 1 (an option refused here, 2).
  auto usage = [&](std::string message) {
    return ex.fail(io, "tr", std::move(message) + "\nTry 'tr --help' for more information.", 1);
  };
  ParsedArgs p = parse_args(args, {"cCds|t", kTrLongs});
  if (!p.ok()) co_return p.error.starts_with("unsupported") ? usage_error(ex, io, "tr", p) : usage(p.error);
  const bool del = p.has('d'), squeeze = p.has('s'), complement = p.has('c') || p.has('C');
  const std::vector<std::string>& ops = p.operands;
  const std::size_t need = 1 + (del == squeeze), most = 1 + (!del || squeeze);
  if (ops.size() < need) {
    if (ops.empty()) co_return usage("missing operand");
    co_return usage(fmt::format("missing operand after {}\n{}", quote(ops.back()),
                                squeeze ? "Two strings must be given when both deleting and squeezing repeats."
                                        : "Two strings must be given when translating."));
  }
  if (ops.size() > most) {
    co_return usage(fmt::format("extra operand {}{}", quote(ops[most]),
                                ops.size() == 2 ? "\nOnly one string may be given when deleting without squeezing "
                                                  "repeats."
                                                : ""));
  }
  std::vector<std::string> warnings;
  auto s1 = parse_tr_set(ops[0], warnings);
  std::optional<Result<TrSet, std::string>> s2;
  if (s1 && ops.size() > 1) s2.emplace(parse_tr_set(ops[1], warnings));
  for (const auto& w : warnings) NOLU_CO_TRY_VOID(io.err().write("tr: " + w + "\n"));
  if (!s1) co_return ex.fail(io, "tr", s1.error(), 1);
  if (s2 && !*s2) co_return ex.fail(io, "tr", s2->error(), 1);
  const bool translating = ops.size() == 2 && !del;
  if (auto fault = check_tr_sets(*s1, s2 ? &**s2 : nullptr, complement, translating))
    co_return ex.fail(io, "tr", *fault, 1);
  std::array<bool, 256> removed{}, squeezed{};
  std::array<unsigned char, 256> map{};
  for (int c = 0; c < 256; ++c) map[static_cast<std::size_t>(c)] = static_cast<unsigned char>(c);
  if (translating) {
    if (complement) {
      // The characters outside set1, in order, to set2's in order.
      const auto in1 = tr_members(*s1, false);
      TrCursor c2(**s2);
      for (int c = 0; c < 256; ++c) {
        if (in1[static_cast<std::size_t>(c)]) continue;
        const int to = c2.next();
        if (to == -1) break;
        map[static_cast<std::size_t>(c)] = static_cast<unsigned char>(to);
      }
    } else {
      TrCursor a(*s1), b(**s2);
      while (true) {
        TrCase case1, case2;
        const int c1 = a.next(&case1), c2 = b.next(&case2);
        skip_repeated_pairs(a, b);
        if (case1 != TrCase::None && case2 != TrCase::None && case1 != case2) {
          // [:lower:] against [:upper:] (or the reverse): the case mapping.
          for (int c = 0; c < 256; ++c) {
            if (!tr_member(case1 == TrCase::Lower ? CharClass::Lower : CharClass::Upper, c)) continue;
            map[static_cast<std::size_t>(c)] = static_cast<unsigned char>(case1 == TrCase::Lower ? std::toupper(c)
                                                                                                 : std::tolower(c));
          }
        } else {
          if (c1 == -1 || c2 == -1) break;
          map[static_cast<std::size_t>(c1)] = static_cast<unsigned char>(c2);
        }
        if (case2 != TrCase::None) {
          a.skip_element();
          b.skip_element();
        }
      }
    }
    if (squeeze) squeezed = tr_members(**s2, false);
  } else if (del) {
    removed = tr_members(*s1, complement);
    if (squeeze) squeezed = tr_members(**s2, false);
  } else {
    squeezed = tr_members(*s1, complement);
  }
  // Translated as it comes, a block at a time: deleted first, then mapped,
  // then squeezed.
  LineReader reader(ex);
  reader.use(*io.in);
  reader.raw();
  LineWriter out(ex, io.out());
  int last = -1;
  while (true) {
    NOLU_CO_AWAIT_TRY(bool more, reader.fill());
    if (!more) break;
    std::string_view block;
    while (reader.next_block(block)) {
      std::string& o = out.text();
      for (unsigned char c : block) {
        if (removed[c]) continue;
        const unsigned char m = map[c];
        if (squeezed[m] && last == m) continue;
        o += static_cast<char>(m);
        last = m;
      }
    }
    NOLU_CO_TRY_VOID(co_await out.flush_if_full());
  }
  NOLU_CO_TRY_VOID(co_await out.flush());
  co_return 0;
}

// ---- tac, rev ----

// Each input is kept whole (standard input's in the run's budget) and its
// lines are written from the last, in pieces as they are produced. A last
// line without a newline stays without one, as with GNU tac.
NOLU_SHELL_BUILTIN(builtin_tac) {
  ParsedArgs p;
  if (auto st = parse_command_line(ex, io, args, "|brs", p)) co_return std::move(*st);
  if (p.operands.empty()) p.operands.push_back("-");
  int status = 0;
  LineWriter out(ex, io.out());
  for (const auto& f : p.operands) {
    WholeInput input(ex);
    auto read = co_await read_whole(ex, io, f, input);
    if (!read) {
      status = NOLU_CO_TRY(ex.fail(io, "tac", f, read.error()));
      continue;
    }
    for (auto text = input.texts.rbegin(); text != input.texts.rend(); ++text) {
      std::string_view t = *text;
      std::size_t end = t.size();
      while (end > 0) {
        // The line ending at `end` (its newline included) starts after the
        // newline before it.
        const std::size_t before = end >= 2 ? t.rfind('\n', end - 2) : std::string_view::npos;
        const std::size_t start = before == std::string_view::npos ? 0 : before + 1;
        out.text().append(t.substr(start, end - start));
        end = start;
        if (out.text().size() >= Pipe::kCapacity) {
          NOLU_CO_TRY_VOID(ex.check_deadline());
          NOLU_CO_TRY_VOID(co_await out.flush_if_full());
        }
      }
    }
  }
  NOLU_CO_TRY_VOID(co_await out.flush());
  co_return status;
}

// Each line reversed by characters, not bytes, as it comes.
NOLU_SHELL_BUILTIN(builtin_rev) {
  ParsedArgs p;
  if (auto st = parse_command_line(ex, io, args, "|0", p)) co_return std::move(*st);
  if (p.operands.empty()) p.operands.push_back("-");
  LineWriter out(ex, io.out());
  auto reverse = [&](std::string_view line, bool terminated) {
    std::string& o = out.text();
    std::size_t end = line.size();
    for (std::size_t k = line.size(); k-- > 0;) {
      if ((static_cast<unsigned char>(line[k]) & 0xC0) == 0x80) continue;
      o.append(line.substr(k, end - k));
      end = k;
    }
    if (terminated) o += '\n';
  };
  NOLU_CO_AWAIT_TRY(int status, for_each_line(ex, io, "rev", p.operands, out, reverse));
  NOLU_CO_TRY_VOID(co_await out.flush());
  co_return status;
}

// ---- seq ----

namespace {

// A whole number of seq, exact up to 36 digits; nullopt for anything else
// (a fraction, an exponent, more digits).
std::optional<__int128> seq_integer(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty() || s.size() > 36) return std::nullopt;
  __int128 v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return negative ? -v : v;
}

// Appends `v` in decimal, zero-padded after the sign to `width` characters.
void append_integer(std::string& out, __int128 v, std::size_t width) {
  if (width == 0 && v >= INT64_MIN && v <= INT64_MAX) {
    // Most numbers: the 64-bit conversion, several times faster, in place.
    const std::size_t at = out.size();
    out.resize(at + 20);
    char* end = std::to_chars(out.data() + at, out.data() + out.size(), static_cast<std::int64_t>(v)).ptr;
    out.resize(static_cast<std::size_t>(end - out.data()));
    return;
  }
  char digits[48];
  char* end = digits + sizeof digits;
  char* p = end;
  const bool negative = v < 0;
  unsigned __int128 u = negative ? static_cast<unsigned __int128>(0) - static_cast<unsigned __int128>(v)
                                 : static_cast<unsigned __int128>(v);
  do {
    *--p = static_cast<char>('0' + static_cast<int>(u % 10));
    u /= 10;
  } while (u != 0);
  const std::size_t len = static_cast<std::size_t>(end - p) + (negative ? 1 : 0);
  if (negative) out += '-';
  if (width > len) out.append(width - len, '0');
  out.append(p, end);
}

// The whole numbers of seq, written a pipe's worth at a time.
struct SeqRun {
  const std::string& sep;
  std::size_t width;
  bool done;
  std::uint64_t count = 0;

  // Appends numbers from `x` on, stepping by `by` up to `to`, until `out`
  // holds a pipe's worth (then `x` is the next) or the last was written.
  // Plain numbers with a one-byte separator (the usual case) are written
  // straight into the buffer.
  template <class T>
  void fill(std::string& out, T& x, T by, T to) {
    constexpr std::size_t kPiece = 1 << 16;
    const bool simple = sep.size() == 1 && width == 0 && sizeof(T) == sizeof(std::int64_t);
    if (simple) {
      const std::size_t start = out.size();
      out.resize(start + kPiece + 48);
      char* at = out.data() + start;
      char* const full = at + kPiece;
      while (by > 0 ? x <= to : x >= to) {
        if (count++ > 0) *at++ = sep[0];
        at = std::to_chars(at, at + 24, static_cast<std::int64_t>(x)).ptr;
        if (by > 0 ? x > to - by : x < to - by) break;
        x += by;
        if (at >= full) {
          out.resize(static_cast<std::size_t>(at - out.data()));
          return;
        }
      }
      if (count > 0) *at++ = '\n';
      out.resize(static_cast<std::size_t>(at - out.data()));
      done = true;
      return;
    }
    while (by > 0 ? x <= to : x >= to) {
      if (count++ > 0) out += sep;
      append_integer(out, x, width);
      // The next number, unless it passes the last.
      if (by > 0 ? x > to - by : x < to - by) break;
      x += by;
      if (out.size() >= kPiece) return;
    }
    if (count > 0) out += '\n';
    done = true;
  }
};

}  // namespace

NOLU_SHELL_BUILTIN(builtin_seq) {
  std::string sep = "\n";
  bool pad = false;
  std::vector<std::string> nums;
  // Negative numbers are operands, so options are read by hand.
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    const bool number = a.size() > 1 && a[0] == '-' && (std::isdigit(static_cast<unsigned char>(a[1])) || a[1] == '.');
    if (a.size() < 2 || a[0] != '-' || number || !nums.empty()) {
      nums.push_back(a);
    } else if (a == "--") {
      nums.insert(nums.end(), args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
      break;
    } else if (a == "-s" || a == "--separator") {
      if (i + 1 >= args.size()) co_return ex.fail(io, "seq", fmt::format("option requires an argument -- 's'"), 1);
      sep = args[++i];
    } else if (a.starts_with("--separator=")) {
      sep = a.substr(12);
    } else if (a.starts_with("-s")) {
      sep = a.substr(2);
    } else if (a == "-w" || a == "--equal-width") {
      pad = true;
    } else if (a.starts_with("-f") || a.starts_with("--")) {
      co_return unsupported_option(ex, io, "seq", a.starts_with("--") ? a.substr(0, a.find('=')) : a.substr(0, 2));
    } else {
      co_return ex.fail(io, "seq", fmt::format("invalid option -- '{}'", a[1]), 1);
    }
  }
  if (nums.empty() || nums.size() > 3)
    co_return ex.fail(io, "seq", nums.empty() ? "missing operand" : fmt::format("extra operand {}", quote(nums[3])), 1);
  std::vector<double> v;
  int decimals = 0;
  for (auto& n : nums) {
    char* end = nullptr;
    double d = std::strtod(n.c_str(), &end);
    if (end == n.c_str() || *end != '\0' || std::isnan(d))
      co_return ex.fail(io, "seq", fmt::format("invalid floating point argument: {}", quote(n)), 1);
    v.push_back(d);
    auto dot = n.find('.');
    if (dot != std::string::npos && n.find_first_of("eE") == std::string::npos)
      decimals = std::max(decimals, static_cast<int>(n.size() - dot - 1));
  }
  double first = v.size() > 1 ? v[0] : 1, step = v.size() > 2 ? v[1] : 1, last = v.back();
  if (step == 0)
    co_return ex.fail(io, "seq", fmt::format("invalid Zero increment value: {}", quote(nums[1])), 1);
  std::string out;
  std::uint64_t count = 0;
  // Whole numbers (the usual case) count exactly, in integers: formatting
  // a double costs several times more than the rest of the loop, and a
  // double has no exact form beyond 2^53.
  std::optional<__int128> whole[3];
  bool exact = true;
  for (std::size_t i = 0; i < nums.size(); ++i) exact = exact && (whole[i] = seq_integer(nums[i]));
  if (exact) {
    const __int128 from = nums.size() > 1 ? *whole[0] : 1, by = nums.size() > 2 ? *whole[1] : 1;
    const __int128 to = *whole[nums.size() - 1];
    SeqRun run{sep, 0, false};
    if (pad) {
      std::string a, b;
      append_integer(a, from, 0);
      append_integer(b, to, 0);
      run.width = std::max(a.size(), b.size());
    }
    // In 64 bits when every value the loop computes fits.
    const __int128 lowest = std::min({from, to, to - by}), highest = std::max({from, to, to - by});
    const bool narrow = lowest >= INT64_MIN && highest <= INT64_MAX && by >= INT64_MIN && by <= INT64_MAX;
    std::int64_t x64 = narrow ? static_cast<std::int64_t>(from) : 0;
    __int128 x128 = from;
    while (!run.done) {
      if (narrow) run.fill(out, x64, static_cast<std::int64_t>(by), static_cast<std::int64_t>(to));
      else run.fill(out, x128, by, to);
      NOLU_CO_TRY_VOID(co_await write_paced(io.out(), out));
      out.clear();
      NOLU_CO_TRY_VOID(co_await ex.checkpoint());
    }
    co_return 0;
  }
  std::size_t width = 0;
  if (pad) width = std::max(fmt::format("{:.{}f}", first, decimals).size(), fmt::format("{:.{}f}", last, decimals).size());
  for (double x = first; step > 0 ? x <= last + 1e-9 * std::abs(step) : x >= last - 1e-9 * std::abs(step);
       x = first + static_cast<double>(++count) * step) {
    if (count > 0) out += sep;
    std::string s = fmt::format("{:.{}f}", x, decimals);
    if (s == "-0") s = "0";
    if (pad && s.size() < width) s.insert(s[0] == '-' ? 1 : 0, width - s.size(), '0');
    out += s;
    // Written in pieces: what keeps it is the sink's to bound.
    if (out.size() >= (1u << 16)) {
      NOLU_CO_TRY_VOID(co_await write_paced(io.out(), out));
      out.clear();
    }
    if ((count & 4095) == 4095) NOLU_CO_TRY_VOID(co_await ex.checkpoint());
  }
  if (count > 0) out += "\n";
  NOLU_CO_TRY_VOID(co_await write_paced(io.out(), out));
  co_return 0;
}

// ---- yes ----

// Its operands joined by spaces (or "y"), one line after another, until its
// reader stops: it ends with the broken pipe (or the run's time limit).
NOLU_SHELL_BUILTIN(builtin_yes) {
  std::size_t from = 1;
  if (from < args.size() && args[from] == "--") ++from;
  std::string line = from < args.size() ? join(args, " ", from) : std::string("y");
  line += '\n';
  // Written a block at a time, as GNU yes does.
  std::string block = line;
  while (block.size() + line.size() <= 8192) block += line;
  while (true) {
    NOLU_CO_TRY_VOID(co_await write_paced(io.out(), block));
    NOLU_CO_TRY_VOID(co_await ex.checkpoint());
  }
}

}  // namespace nolu::shell::exec
