// Text built-ins over standard input or files: head, tail, wc, sort, uniq,
// cut, tr, seq. They work on bytes in the C locale, as the GNU tools do
// with an empty environment.
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>

#include "builtins.hpp"

namespace nolu::shell::exec {

namespace {

// head/tail counts: "-5", "-n 5", "-n5", "-n +5", "-n -5", "-c 5".
struct CountArgs {
  bool bytes = false;
  std::int64_t count = 10;
  bool from_start = false;  // tail +N / head -n -N
  bool quiet = false, verbose = false;
  std::vector<std::string> files;
  std::string error;
};

CountArgs parse_counts(const std::vector<std::string>& args) {
  CountArgs c;
  bool options_done = false;
  auto set_count = [&](std::string v, bool bytes) {
    c.bytes = bytes;
    if (!v.empty() && (v[0] == '+' || v[0] == '-')) {
      c.from_start = true;
      if (v[0] == '+') v.erase(0, 1);
      else c.from_start = false, c.count = -1;
    }
    bool negative = !v.empty() && v[0] == '-';
    if (negative) v.erase(0, 1);
    std::int64_t mult = 1;
    if (!v.empty() && std::isalpha(static_cast<unsigned char>(v.back()))) {
      switch (v.back()) {
        case 'k': case 'K': mult = 1024; break;
        case 'M': mult = 1024 * 1024; break;
        case 'b': mult = 512; break;
        default: c.error = fmt::format("invalid number of {}: {}", bytes ? "bytes" : "lines", quote(v)); return;
      }
      v.pop_back();
    }
    auto n = parse_int(v);
    if (!n || *n < 0) {
      c.error = fmt::format("invalid number of {}: {}", bytes ? "bytes" : "lines", quote(v));
      return;
    }
    c.count = *n * mult;
    if (negative) c.count = -c.count;
  };
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (options_done || a.size() < 2 || (a[0] != '-' && a[0] != '+') || (a[0] == '+' && !c.files.empty())) {
      c.files.push_back(a);
      continue;
    }
    if (a == "--") {
      options_done = true;
      continue;
    }
    if (a[0] == '+' || std::isdigit(static_cast<unsigned char>(a[1]))) {
      set_count(a[0] == '+' ? a : a.substr(1), false);
      continue;
    }
    char opt = a[1];
    if (opt == 'n' || opt == 'c') {
      std::string v = a.size() > 2 ? a.substr(2) : (i + 1 < args.size() ? args[++i] : std::string());
      if (v.empty()) {
        c.error = fmt::format("option requires an argument -- '{}'", opt);
        return c;
      }
      set_count(v, opt == 'c');
    } else if (opt == 'q') {
      c.quiet = true;
    } else if (opt == 'v') {
      c.verbose = true;
    } else if (opt == 'f' || opt == 'F') {
      // following a file cannot end; the current content is printed
    } else {
      c.error = fmt::format("invalid option -- '{}'", opt);
    }
    if (!c.error.empty()) return c;
  }
  if (c.files.empty()) c.files.push_back("-");
  return c;
}

// Byte offset after the first `n` lines (or the whole text).
std::size_t after_lines(std::string_view t, std::int64_t n) {
  std::size_t pos = 0;
  for (std::int64_t k = 0; k < n && pos < t.size(); ++k) {
    auto nl = t.find('\n', pos);
    pos = nl == std::string_view::npos ? t.size() : nl + 1;
  }
  return pos;
}

// Byte offset of the last `n` lines.
std::size_t last_lines(std::string_view t, std::int64_t n) {
  if (n <= 0) return t.size();
  std::size_t end = t.size();
  if (end > 0 && t[end - 1] == '\n') --end;
  std::size_t pos = end;
  for (std::int64_t k = 0; k < n; ++k) {
    auto nl = pos == 0 ? std::string_view::npos : t.rfind('\n', pos - 1);
    if (nl == std::string_view::npos) return 0;
    pos = nl;
  }
  return pos + 1;
}

// The first `count` lines (bytes) of `in`, consumed. A pipe loses the rest
// of what was read with them, as with GNU head, which reads a pipe in
// blocks; other input (a file, a here-document) keeps it, as head seeks a
// file back to the end of what it printed.
Task<Result<std::string, ShellError>> read_head(Input& in, bool bytes, std::int64_t count) {
  std::string out;
  std::int64_t left = count;
  while (left > 0) {
    if (in.pos >= in.data.size()) {
      NOLU_CO_AWAIT_TRY(bool got, in.more());
      if (!got) break;
      continue;
    }
    std::string_view t = in.rest();
    std::size_t end = 0;
    if (bytes) {
      end = static_cast<std::size_t>(std::min<std::uint64_t>(t.size(), static_cast<std::uint64_t>(left)));
      left -= static_cast<std::int64_t>(end);
    } else {
      while (left > 0 && end < t.size()) {
        auto nl = t.find('\n', end);
        end = nl == std::string_view::npos ? t.size() : nl + 1;
        if (nl != std::string_view::npos) --left;
      }
    }
    out.append(t.substr(0, end));
    in.pos += end;
  }
  if (in.is_pipe()) in.pos = in.data.size();
  co_return out;
}

Task<Status> head_or_tail(Executor& ex, Io& io, std::vector<std::string>& args, bool head) {
  const char* name = head ? "head" : "tail";
  CountArgs c = parse_counts(args);
  if (!c.error.empty()) co_return ex.fail(io, name, c.error, 1);
  int status = 0;
  std::string out;
  const bool headers = (c.files.size() > 1 && !c.quiet) || c.verbose;
  bool first = true;
  for (const auto& f : c.files) {
    auto header = [&] {
      if (headers) out += fmt::format("{}==> {} <==\n", first ? "" : "\n", f == "-" ? "standard input" : f);
      first = false;
    };
    if (head && f == "-" && c.count >= 0) {
      // The first lines or bytes of standard input: read only as far as
      // they go, so the writer of a pipe is stopped when head is done.
      header();
      NOLU_CO_AWAIT_TRY(std::string part, read_head(*io.in, c.bytes, c.count));
      out.append(part);
      continue;
    }
    auto text = co_await ex.read_input(io, f);
    if (!text) {
      status = NOLU_CO_TRY(ex.fail(io, name, fmt::format("cannot open {} for reading", quote(f)), text.error()));
      continue;
    }
    header();
    std::string_view t = *text;
    std::string_view part;
    if (head) {
      if (c.bytes) {
        auto n = static_cast<std::size_t>(std::abs(c.count));
        part = c.count >= 0 ? t.substr(0, std::min(n, t.size())) : t.substr(0, t.size() - std::min(n, t.size()));
      } else if (c.count >= 0) {
        part = t.substr(0, after_lines(t, c.count));
      } else {
        part = t.substr(0, last_lines(t, -c.count));
      }
    } else {
      if (c.bytes) {
        auto n = static_cast<std::size_t>(std::abs(c.count));
        part = c.from_start ? t.substr(std::min(n > 0 ? n - 1 : 0, t.size())) : t.substr(t.size() - std::min(n, t.size()));
      } else if (c.from_start) {
        part = t.substr(after_lines(t, std::max<std::int64_t>(c.count - 1, 0)));
      } else {
        part = t.substr(last_lines(t, std::abs(c.count)));
      }
    }
    out.append(part);
  }
  NOLU_CO_TRY_VOID(io.out().write(out));
  co_return status;
}

}  // namespace

NOLU_SHELL_BUILTIN(builtin_head) { co_return co_await head_or_tail(ex, io, args, true); }
NOLU_SHELL_BUILTIN(builtin_tail) { co_return co_await head_or_tail(ex, io, args, false); }

// ---- wc ----

NOLU_SHELL_BUILTIN(builtin_wc) {
  ParsedArgs p;
  if (auto st = parse_command_line(ex, io, args, "lwcmL", p)) co_return std::move(*st);
  bool lines = p.has('l'), words = p.has('w'), bytes = p.has('c'), chars = p.has('m'), longest = p.has('L');
  if (!lines && !words && !bytes && !chars && !longest) lines = words = bytes = true;
  const bool from_stdin = p.operands.empty();
  if (from_stdin) p.operands.push_back("-");
  struct Counts {
    std::uint64_t l = 0, w = 0, c = 0, m = 0, L = 0;
  };
  std::vector<std::pair<std::string, Counts>> rows;
  std::vector<bool> regular;
  int status = 0;
  Counts total;
  for (const auto& f : p.operands) {
    Counts k;
    bool in_word = false;
    std::uint64_t line_len = 0;
    auto count = [&](std::string_view text) {
      for (unsigned char ch : text) {
        ++k.c;
        if ((ch & 0xC0) != 0x80) ++k.m;
        if (ch == '\n') {
          ++k.l;
          k.L = std::max(k.L, line_len);
          line_len = 0;
        } else if ((ch & 0xC0) != 0x80) {
          line_len += ch == '\t' ? 8 - line_len % 8 : 1;
        }
        bool space = ch == ' ' || ch == '\n' || ch == '\t' || ch == '\r' || ch == '\v' || ch == '\f';
        if (space) in_word = false;
        else if (!in_word) {
          in_word = true;
          ++k.w;
        }
      }
    };
    if (f == "-") {
      // Standard input is counted as it comes, never kept whole.
      Input& in = *io.in;
      while (true) {
        count(in.rest());
        NOLU_CO_TRY_VOID(ex.work(in.data.size() - in.pos));
        in.pos = in.data.size();
        NOLU_CO_AWAIT_TRY(bool got, in.more());
        if (!got) break;
      }
    } else {
      auto text = co_await ex.read_input(io, f);
      if (!text) {
        status = NOLU_CO_TRY(ex.fail(io, "wc", f, text.error()));
        continue;
      }
      count(*text);
    }
    k.L = std::max(k.L, line_len);
    total.l += k.l, total.w += k.w, total.c += k.c, total.m += k.m, total.L = std::max(total.L, k.L);
    rows.emplace_back(f == "-" && from_stdin ? std::string() : f, k);
    regular.push_back(f != "-");
  }
  const int columns = lines + words + bytes + chars + longest;
  // Column width as GNU wc picks it: one count of one input is not padded;
  // otherwise wide enough for the total size of the files, and at least 7
  // when reading a pipe.
  int width = 1;
  if (!(p.operands.size() == 1 && columns == 1)) {
    std::uint64_t size = 0;
    bool any_pipe = false;
    for (std::size_t i = 0; i < rows.size(); ++i) {
      if (regular[i]) size += rows[i].second.c;
      else any_pipe = true;
    }
    for (; size >= 10; size /= 10) ++width;
    if (any_pipe) width = std::max(width, 7);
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
  bool numeric = false, reverse = false, fold = false, blanks = false, general = false, human = false;
  bool version = false;
};

struct SortSpec {
  std::vector<SortKey> keys;
  SortKey global;
  bool has_sep = false;
  char sep = '\t';
  bool unique = false, stable = false;
};

bool parse_key(std::string_view spec, SortKey& key, const SortKey& global) {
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
  auto flags = [&](std::string_view f) {
    bool any = false;
    for (char c : f) {
      switch (c) {
        case 'n': key.numeric = true; break;
        case 'r': key.reverse = true; break;
        case 'f': key.fold = true; break;
        case 'b': key.blanks = true; break;
        case 'g': key.general = true; break;
        case 'h': key.human = true; break;
        case 'V': key.version = true; break;
        default: return false;
      }
      any = true;
    }
    if (any) {
      // Per-key options replace the global ones for this key.
      SortKey clean;
      for (char c : f) {
        if (c == 'n') clean.numeric = true;
        if (c == 'r') clean.reverse = true;
        if (c == 'f') clean.fold = true;
        if (c == 'b') clean.blanks = true;
        if (c == 'g') clean.general = true;
        if (c == 'h') clean.human = true;
        if (c == 'V') clean.version = true;
      }
      key.numeric = clean.numeric, key.reverse = clean.reverse, key.fold = clean.fold;
      key.blanks = clean.blanks, key.general = clean.general, key.human = clean.human;
      key.version = clean.version;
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
  std::string all_flags(rest);
  if (comma != std::string_view::npos) {
    std::string_view second = spec.substr(comma + 1);
    if (!parse_pos(second, f, c, rest) || f == 0) return false;
    key.end_field = f - 1;
    key.end_char = c;
    all_flags += rest;
  }
  return flags(all_flags);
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
  if (key.blanks)
    while (begin < line.size() && is_blank(line[begin])) ++begin;
  begin = std::min(line.size(), begin + key.start_char);
  std::size_t end = line.size();
  if (key.end_field != SIZE_MAX) {
    std::size_t fs = field_start(key.end_field);
    if (key.end_char == 0) {
      end = field_end(fs);
    } else {
      std::size_t s = fs;
      if (key.blanks)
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

int compare_general(std::string_view a, std::string_view b) {
  double x = std::strtod(std::string(a).c_str(), nullptr);
  double y = std::strtod(std::string(b).c_str(), nullptr);
  return x < y ? -1 : x > y ? 1 : 0;
}

int compare_human(std::string_view a, std::string_view b) {
  auto scale = [](std::string_view s) {
    std::size_t i = 0;
    while (i < s.size() && (is_blank(s[i]) || s[i] == '-' || s[i] == '.' || std::isdigit(static_cast<unsigned char>(s[i])))) ++i;
    if (i >= s.size()) return 0;
    std::string_view units = "KMGTPEZY";
    auto at = units.find(static_cast<char>(std::toupper(static_cast<unsigned char>(s[i]))));
    return at == std::string_view::npos ? 0 : static_cast<int>(at) + 1;
  };
  int sa = scale(a), sb = scale(b);
  if (sa != sb) return sa < sb ? -1 : 1;
  return compare_numeric(a, b);
}

// sort -V: runs of digits compare as numbers; between them, '~' sorts
// before everything (the end included), letters before other characters.
// Equal versions fall back to the bytes.
int compare_version(std::string_view a, std::string_view b) {
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  auto order = [&](std::string_view s, std::size_t i) -> int {
    if (i >= s.size() || digit(s[i])) return 0;
    auto c = static_cast<unsigned char>(s[i]);
    if (std::isalpha(c)) return c;
    return c == '~' ? -1 : c + 256;
  };
  std::size_t i = 0, j = 0;
  while (i < a.size() || j < b.size()) {
    while ((i < a.size() && !digit(a[i])) || (j < b.size() && !digit(b[j]))) {
      int x = order(a, i), y = order(b, j);
      if (x != y) return x < y ? -1 : 1;
      ++i;
      ++j;
    }
    while (i < a.size() && a[i] == '0') ++i;
    while (j < b.size() && b[j] == '0') ++j;
    int first_diff = 0;
    while (i < a.size() && digit(a[i]) && j < b.size() && digit(b[j])) {
      if (first_diff == 0) first_diff = a[i] - b[j];
      ++i;
      ++j;
    }
    if (i < a.size() && digit(a[i])) return 1;
    if (j < b.size() && digit(b[j])) return -1;
    if (first_diff != 0) return first_diff < 0 ? -1 : 1;
  }
  int c = a.compare(b);
  return c < 0 ? -1 : c > 0 ? 1 : 0;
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
};

int compare_prepared(const PreparedKey& a, const PreparedKey& b, const SortKey& k) {
  if (!k.numeric) return compare_key(a.text, b.text, k);
  int c = compare_numeric(a.number, b.number);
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

// std::stable_sort in steps that each end with a look at the deadline:
// runs sorted one by one, then merged pairwise.
template <class T, class Less>
Done sort_within_deadline(Executor& ex, std::vector<T>& lines, Less less) {
  constexpr std::size_t kRun = 1 << 14;
  const std::size_t n = lines.size();
  auto at = [&](std::size_t i) { return lines.begin() + static_cast<std::ptrdiff_t>(std::min(i, n)); };
  for (std::size_t from = 0; from < n; from += kRun) {
    std::stable_sort(at(from), at(from + kRun), less);
    NOLU_TRY_VOID(ex.check_deadline());
  }
  for (std::size_t width = kRun; width < n; width *= 2) {
    for (std::size_t from = 0; from + width < n; from += 2 * width) {
      std::inplace_merge(at(from), at(from + width), at(from + 2 * width), less);
      NOLU_TRY_VOID(ex.check_deadline());
    }
  }
  return {};
}

}  // namespace

NOLU_SHELL_BUILTIN(builtin_sort) {
  SortSpec spec;
  std::vector<std::string> files;
  std::vector<std::string> key_specs;
  std::string output;
  bool check = false;
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--") {
      files.insert(files.end(), args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
      break;
    }
    if (a.size() < 2 || a[0] != '-') {
      files.push_back(a);
      continue;
    }
    for (std::size_t k = 1; k < a.size(); ++k) {
      char c = a[k];
      auto value = [&]() -> std::optional<std::string> {
        if (k + 1 < a.size()) {
          std::string v = a.substr(k + 1);
          k = a.size();
          return v;
        }
        if (i + 1 < args.size()) {
          k = a.size();
          return args[++i];
        }
        return std::nullopt;
      };
      switch (c) {
        case 'n': spec.global.numeric = true; break;
        case 'r': spec.global.reverse = true; break;
        case 'f': spec.global.fold = true; break;
        case 'b': spec.global.blanks = true; break;
        case 'g': spec.global.general = true; break;
        case 'h': spec.global.human = true; break;
        case 'u': spec.unique = true; break;
        case 's': spec.stable = true; break;
        case 'c': case 'C': check = true; break;
        case 'V': spec.global.version = true; break;
        case 'd': case 'i': case 'M': case 'R': case 'z':
          co_return unsupported_option(ex, io, "sort", std::string{'-', c});
        case 'k': case 't': case 'o': case 'S': case 'T': {
          auto v = value();
          if (!v) co_return ex.fail(io, "sort", fmt::format("option requires an argument -- '{}'", c), 2);
          if (c == 'k') key_specs.push_back(*v);
          if (c == 'o') output = *v;
          if (c == 't') {
            if (v->size() != 1 && *v != "\\0")
              co_return ex.fail(io, "sort", fmt::format("multi-character tab {}", quote(*v)), 2);
            spec.has_sep = true;
            spec.sep = *v == "\\0" ? '\0' : (*v)[0];
          }
          break;
        }
        default:
          co_return ex.fail(io, "sort", fmt::format("invalid option -- '{}'", c), 2);
      }
    }
  }
  for (const auto& k : key_specs) {
    SortKey key;
    if (!parse_key(k, key, spec.global)) co_return ex.fail(io, "sort", fmt::format("invalid key {}", quote(k)), 2);
    spec.keys.push_back(key);
  }
  if (files.empty()) files.push_back("-");
  std::string text;
  for (const auto& f : files) {
    auto t = co_await ex.read_input(io, f);
    if (!t) {
      (void)NOLU_CO_TRY(ex.fail(io, "sort", fmt::format("cannot read: {}", f), t.error()));
      co_return 2;
    }
    text += *t;
    if (!text.empty() && text.back() != '\n') text += '\n';
  }
  std::vector<std::string_view> lines = split_lines(text);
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
        NOLU_CO_TRY_VOID(io.err().write(fmt::format("sort: {}:{}: disorder: {}\n", files[0], i + 1, lines[i])));
        co_return 1;
      }
    }
    co_return 0;
  }
  // Sort line numbers over keys prepared once per line.
  const std::vector<SortKey> global_only{spec.global};
  const std::vector<SortKey>& keys = spec.keys.empty() ? global_only : spec.keys;
  const std::size_t nk = keys.size();
  std::vector<PreparedKey> prepared(lines.size() * nk);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    for (std::size_t k = 0; k < nk; ++k) {
      PreparedKey& p = prepared[i * nk + k];
      p.text = spec.keys.empty() ? lines[i] : key_text(lines[i], keys[k], spec);
      if (keys[k].numeric) p.number = parse_numeric(p.text);
    }
    if ((i & 0xffff) == 0xffff) NOLU_CO_TRY_VOID(co_await ex.checkpoint());
  }
  auto compare_lines = [&](std::size_t x, std::size_t y, std::size_t from_key) {
    for (std::size_t k = from_key; k < nk; ++k)
      if (int c = compare_prepared(prepared[x * nk + k], prepared[y * nk + k], keys[k]); c != 0) return c;
    return 0;
  };
  // The first key's leading bytes ride along with the line number, so most
  // comparisons of a plain text key decide without leaving the array.
  const bool plain_first = !keys[0].numeric && !keys[0].general && !keys[0].human && !keys[0].version && !keys[0].fold;
  std::vector<SortEntry> order(lines.size());
  for (std::size_t i = 0; i < order.size(); ++i) {
    order[i].line = static_cast<std::uint32_t>(i);
    if (plain_first) {
      std::string_view t = prepared[i * nk].text;
      order[i].size = static_cast<std::uint32_t>(std::min<std::size_t>(t.size(), UINT32_MAX));
      for (std::size_t b = 0; b < 8; ++b)
        order[i].prefix = (order[i].prefix << 8) | (b < t.size() ? static_cast<unsigned char>(t[b]) : 0u);
    }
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
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < order.size(); ++i) {
    if (spec.unique && i > 0 && compare_lines(order[i].line, order[i - 1].line, 0) == 0) continue;
    out.append(lines[order[i].line]);
    out += '\n';
  }
  if (!output.empty()) {
    auto r = co_await ex.write_path(ex.resolve(output), std::move(out), false);
    if (!r) co_return ex.fail(io, "sort", r.error());
    co_return 0;
  }
  NOLU_CO_TRY_VOID(io.out().write(out));
  co_return 0;
}

// ---- uniq ----

NOLU_SHELL_BUILTIN(builtin_uniq) {
  ParsedArgs p;
  if (auto st = parse_command_line(ex, io, args, "cduif:s:w:|Dz", p)) co_return std::move(*st);
  std::int64_t skip_fields = 0, skip_chars = 0, width = -1;
  for (auto [opt, var] : {std::pair{'f', &skip_fields}, std::pair{'s', &skip_chars}, std::pair{'w', &width}}) {
    if (const std::string* v = p.value(opt)) {
      auto n = parse_int(*v);
      if (!n || *n < 0) co_return ex.fail(io, "uniq", fmt::format("{}: invalid number", quote(*v)), 1);
      *var = *n;
    }
  }
  std::string input_name = p.operands.empty() ? "-" : p.operands[0];
  auto text = co_await ex.read_input(io, input_name);
  if (!text) co_return ex.fail(io, "uniq", input_name, text.error());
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
  auto lines = split_lines(*text);
  std::string out;
  for (std::size_t i = 0; i < lines.size();) {
    NOLU_CO_TRY_VOID(ex.work(lines[i].size()));
    std::size_t j = i + 1;
    while (j < lines.size() && equal(lines[i], lines[j])) ++j;
    std::size_t n = j - i;
    bool show = (!p.has('d') || n > 1) && (!p.has('u') || n == 1);
    if (show) {
      if (p.has('c')) out += fmt::format("{:7} {}\n", n, lines[i]);
      else out += std::string(lines[i]) + "\n";
    }
    i = j;
  }
  if (p.operands.size() > 1) {
    auto r = co_await ex.write_path(ex.resolve(p.operands[1]), std::move(out), false);
    if (!r) co_return ex.fail(io, "uniq", r.error());
    co_return 0;
  }
  NOLU_CO_TRY_VOID(io.out().write(out));
  co_return 0;
}

// ---- cut ----

namespace {

struct Range {
  std::size_t from, to;  // 1-based, inclusive
};

std::optional<std::vector<Range>> parse_list(std::string_view list) {
  std::vector<Range> out;
  std::size_t i = 0;
  while (i <= list.size()) {
    auto comma = list.find(',', i);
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
      auto x = a.empty() ? std::optional<std::int64_t>(1) : parse_int(a);
      auto y = b.empty() ? std::optional<std::int64_t>(INT64_MAX) : parse_int(b);
      if (!x || !y || *x < 1 || *y < *x) return std::nullopt;
      r = {static_cast<std::size_t>(*x), static_cast<std::size_t>(*y)};
    }
    out.push_back(r);
    i = comma + 1;
  }
  return out;
}

bool selected(const std::vector<Range>& ranges, std::size_t n) {
  for (auto& r : ranges)
    if (n >= r.from && n <= r.to) return true;
  return false;
}

}  // namespace

NOLU_SHELL_BUILTIN(builtin_cut) {
  ParsedArgs p;
  if (auto st = parse_command_line(ex, io, args, "b:c:d:f:sn", p)) co_return std::move(*st);
  const std::string* list = p.value('f');
  const bool fields = list != nullptr;
  if (!list) list = p.value('c');
  if (!list) list = p.value('b');
  if (!list) co_return ex.fail(io, "cut", "you must specify a list of bytes, characters, or fields", 1);
  auto ranges = parse_list(*list);
  if (!ranges) co_return ex.fail(io, "cut", fmt::format("invalid field value {}", quote(*list)), 1);
  char delim = '\t';
  if (const std::string* d = p.value('d')) {
    if (d->size() != 1) co_return ex.fail(io, "cut", "the delimiter must be a single character", 1);
    delim = (*d)[0];
  }
  if (p.operands.empty()) p.operands.push_back("-");
  int status = 0;
  std::string out;
  for (const auto& f : p.operands) {
    auto text = co_await ex.read_input(io, f);
    if (!text) {
      status = NOLU_CO_TRY(ex.fail(io, "cut", f, text.error()));
      continue;
    }
    for (auto line : split_lines(*text)) {
      NOLU_CO_TRY_VOID(ex.work(line.size()));
      if (!fields) {
        for (std::size_t i = 0; i < line.size(); ++i)
          if (selected(*ranges, i + 1)) out += line[i];
        out += '\n';
        continue;
      }
      if (line.find(delim) == std::string_view::npos) {
        if (!p.has('s')) out.append(line).append("\n");
        continue;
      }
      std::size_t n = 1, pos = 0;
      bool first = true;
      while (true) {
        auto at = line.find(delim, pos);
        std::string_view field = line.substr(pos, at == std::string_view::npos ? std::string_view::npos : at - pos);
        if (selected(*ranges, n)) {
          if (!first) out += delim;
          out.append(field);
          first = false;
        }
        if (at == std::string_view::npos) break;
        pos = at + 1;
        ++n;
      }
      out += '\n';
    }
  }
  NOLU_CO_TRY_VOID(io.out().write(out));
  co_return status;
}

// ---- tr ----

namespace {

// Expands a tr set: ranges, escapes and [:class:] names, into bytes.
std::optional<std::string> tr_set(std::string_view s) {
  std::string out;
  auto unescape = [&](std::size_t& i) -> int {
    if (s[i] != '\\' || i + 1 >= s.size()) return static_cast<unsigned char>(s[i++]);
    char e = s[i + 1];
    i += 2;
    switch (e) {
      case 'n': return '\n';
      case 't': return '\t';
      case 'r': return '\r';
      case 'a': return '\a';
      case 'b': return '\b';
      case 'f': return '\f';
      case 'v': return '\v';
      case '\\': return '\\';
      default:
        if (e >= '0' && e <= '7') {
          int v = e - '0';
          for (int n = 0; n < 2 && i < s.size() && s[i] >= '0' && s[i] <= '7'; ++n) v = v * 8 + (s[i++] - '0');
          return v & 0xff;
        }
        return static_cast<unsigned char>(e);
    }
  };
  for (std::size_t i = 0; i < s.size();) {
    if (s[i] == '[' && i + 1 < s.size() && s[i + 1] == ':') {
      auto close = s.find(":]", i + 2);
      if (close != std::string_view::npos) {
        std::string_view name = s.substr(i + 2, close - i - 2);
        int (*pred)(int) = nullptr;
        if (name == "lower") pred = islower;
        else if (name == "upper") pred = isupper;
        else if (name == "digit") pred = isdigit;
        else if (name == "alpha") pred = isalpha;
        else if (name == "alnum") pred = isalnum;
        else if (name == "space") pred = isspace;
        else if (name == "blank") pred = isblank;
        else if (name == "punct") pred = ispunct;
        else if (name == "print") pred = isprint;
        else if (name == "graph") pred = isgraph;
        else if (name == "cntrl") pred = iscntrl;
        else if (name == "xdigit") pred = isxdigit;
        else return std::nullopt;
        for (int c = 0; c < 256; ++c)
          if (pred(c)) out += static_cast<char>(c);
        i = close + 2;
        continue;
      }
    }
    int lo = unescape(i);
    if (i + 1 < s.size() && s[i] == '-') {
      std::size_t j = i + 1;
      int hi = unescape(j);
      if (hi < lo) return std::nullopt;
      for (int c = lo; c <= hi; ++c) out += static_cast<char>(c);
      i = j;
      continue;
    }
    out += static_cast<char>(lo);
  }
  return out;
}

}  // namespace

NOLU_SHELL_BUILTIN(builtin_tr) {
  ParsedArgs p = parse_args(args, "cCds|t");
  if (!p.ok()) co_return usage_error(ex, io, "tr", p);
  const bool del = p.has('d'), squeeze = p.has('s'), complement = p.has('c') || p.has('C');
  std::size_t need = (del && !squeeze) || (squeeze && !del && p.operands.size() == 1) ? 1 : 2;
  if (p.operands.size() < need) co_return ex.fail(io, "tr", "missing operand", 1);
  if (p.operands.size() > 2) co_return ex.fail(io, "tr", fmt::format("extra operand {}", quote(p.operands[2])), 1);
  auto set1 = tr_set(p.operands[0]);
  std::optional<std::string> set2;
  if (p.operands.size() > 1) set2 = tr_set(p.operands[1]);
  if (!set1 || (p.operands.size() > 1 && !set2)) co_return ex.fail(io, "tr", "invalid set", 1);
  bool in1[256] = {};
  for (unsigned char c : *set1) in1[c] = true;
  if (complement)
    for (bool& b : in1) b = !b;
  unsigned char map[256];
  for (int c = 0; c < 256; ++c) map[c] = static_cast<unsigned char>(c);
  const bool translate = !del && set2 && !set2->empty();
  if (translate) {
    if (complement) {
      for (int c = 0; c < 256; ++c)
        if (in1[c]) map[c] = static_cast<unsigned char>(set2->back());
    } else {
      for (std::size_t i = 0; i < set1->size(); ++i)
        map[static_cast<unsigned char>((*set1)[i])] = static_cast<unsigned char>(i < set2->size() ? (*set2)[i] : set2->back());
    }
  }
  bool squeeze_set[256] = {};
  if (squeeze) {
    const std::string& s = (del || !set2) ? *set1 : *set2;
    if (del || !set2) {
      for (int c = 0; c < 256; ++c) squeeze_set[c] = in1[c];
    } else {
      for (unsigned char c : s) squeeze_set[c] = true;
    }
  }
  NOLU_CO_AWAIT_TRY(std::string input, io.in->take());
  std::string out;
  out.reserve(input.size());
  int last = -1;
  for (unsigned char c : input) {
    if (del && in1[c]) continue;
    unsigned char m = translate ? map[c] : c;
    if (squeeze && squeeze_set[m] && last == m) continue;
    out += static_cast<char>(m);
    last = m;
  }
  NOLU_CO_TRY_VOID(io.out().write(out));
  co_return 0;
}

// ---- tac, rev ----

namespace {

// A filter over its operands (standard input when none): each input's text
// goes through `transform` into the output, written once at the end.
template <class F>
Task<Status> filter_inputs(Executor& ex, Io& io, std::vector<std::string>& args, std::string_view spec, F transform) {
  ParsedArgs p;
  if (auto st = parse_command_line(ex, io, args, spec, p)) co_return std::move(*st);
  if (p.operands.empty()) p.operands.push_back("-");
  int status = 0;
  std::string out;
  for (const auto& f : p.operands) {
    auto text = co_await ex.read_input(io, f);
    if (!text) {
      status = NOLU_CO_TRY(ex.fail(io, args[0], f, text.error()));
      continue;
    }
    NOLU_CO_TRY_VOID(ex.work(text->size()));
    transform(*text, out);
  }
  NOLU_CO_TRY_VOID(io.out().write(out));
  co_return status;
}

void reverse_lines(std::string_view text, std::string& out) {
  auto lines = split_lines(text);
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) out.append(*it).append("\n");
}

// Each line reversed by characters, not bytes.
void reverse_characters(std::string_view text, std::string& out) {
  for (auto line : split_lines(text)) {
    auto offsets = utf8_offsets(line);
    for (std::size_t k = offsets.size() - 1; k-- > 0;) out.append(line.substr(offsets[k], offsets[k + 1] - offsets[k]));
    out += '\n';
  }
}

}  // namespace

NOLU_SHELL_BUILTIN(builtin_tac) { co_return co_await filter_inputs(ex, io, args, "|brs", reverse_lines); }
NOLU_SHELL_BUILTIN(builtin_rev) { co_return co_await filter_inputs(ex, io, args, "|z", reverse_characters); }

// ---- seq ----

NOLU_SHELL_BUILTIN(builtin_seq) {
  std::string sep = "\n";
  bool pad = false;
  std::vector<std::string> nums;
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "-s" && i + 1 < args.size()) sep = args[++i];
    else if (a.starts_with("-s") && a.size() > 2 && !std::isdigit(static_cast<unsigned char>(a[2]))) sep = a.substr(2);
    else if (a == "-w") pad = true;
    else nums.push_back(a);
  }
  if (nums.empty() || nums.size() > 3) co_return ex.fail(io, "seq", nums.empty() ? "missing operand" : "extra operand", 1);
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
  if (step == 0) co_return ex.fail(io, "seq", "invalid Zero increment value: '0'", 1);
  std::string out;
  std::size_t width = 0;
  if (pad) width = std::max(fmt::format("{:.{}f}", first, decimals).size(), fmt::format("{:.{}f}", last, decimals).size());
  std::uint64_t count = 0;
  // Whole numbers (the usual case) count in integers: formatting a double
  // costs several times more than the rest of the loop.
  constexpr double kExact = 9007199254740992.0;  // 2^53
  const bool whole = decimals == 0 && std::trunc(first) == first && std::trunc(step) == step &&
                     std::trunc(last) == last && std::abs(first) < kExact && std::abs(step) < kExact &&
                     std::abs(last) < kExact;
  if (whole) {
    const auto from = static_cast<std::int64_t>(first), by = static_cast<std::int64_t>(step),
               to = static_cast<std::int64_t>(last);
    for (std::int64_t x = from; by > 0 ? x <= to : x >= to; x += by, ++count) {
      if (count > 0) out += sep;
      char digits[24];
      auto [end, ec] = std::to_chars(digits, digits + sizeof digits, x);
      (void)ec;
      const std::size_t len = static_cast<std::size_t>(end - digits);
      const bool negative = x < 0;
      if (pad && len < width) {
        if (negative) out += '-';
        out.append(width - len, '0');
        out.append(digits + (negative ? 1 : 0), end);
      } else {
        out.append(digits, end);
      }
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
  NOLU_CO_TRY_VOID(io.out().write(out));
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
