// Shell built-ins: output, variables, control flow, test, read, sleep,
// running text as commands, and the command runners env and xargs.
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <chrono>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>

#include "builtins.hpp"
#include "nolu/platform/runtime.hpp"
#include "nolu/shell/escape.hpp"
#include "nolu/shell/parse.hpp"
#include "nolu/shell/path.hpp"
#include "unicode.hpp"

namespace nolu::shell::exec {

NOLU_SHELL_BUILTIN(builtin_colon) {
  (void)ex, (void)io, (void)args;
  co_return 0;
}

NOLU_SHELL_BUILTIN(builtin_false) {
  (void)ex, (void)io, (void)args;
  co_return 1;
}

NOLU_SHELL_BUILTIN(builtin_echo) {
  (void)ex;
  bool newline = true;
  bool escapes = false;
  std::size_t i = 1;
  for (; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a.size() < 2 || a[0] != '-' || a.find_first_not_of("neE", 1) != std::string::npos) break;
    for (char c : std::string_view(a).substr(1)) {
      if (c == 'n') newline = false;
      else if (c == 'e') escapes = true;
      else escapes = false;
    }
  }
  std::string out;
  bool stop = false;
  for (std::size_t k = i; k < args.size() && !stop; ++k) {
    if (k > i) out += ' ';
    if (escapes) out += decode_escapes(args[k], EscapeStyle::Echo, &stop);
    else out += args[k];
  }
  if (newline && !stop) out += '\n';
  NOLU_CO_TRY_VOID(io.out().write(out));
  co_return 0;
}

// ---- printf ----

namespace {

// How a printf argument read as a number turned out.
enum class Number : std::uint8_t { Ok, Invalid, OutOfRange };

// The code of the character after the quote of a 'c argument: the UTF-8
// character's, or the byte's when none starts there (as bash in UTF-8).
std::uint32_t quoted_code(const std::string& a) {
  if (a.size() < 2) return 0;
  std::size_t size = 1;
  const auto c = decode_utf8(a, 1, size);
  return c ? static_cast<std::uint32_t>(*c) : static_cast<unsigned char>(a[1]);
}

// The numeric value of a printf argument: decimal, 0x hex, 0 octal, or 'c
// (the character's code), read as bash reads it for %d and %i (strtoimax)
// or, `as_unsigned`, for %u %o %x %X (strtoumax, where -1 is the largest).
// Out of range it is the nearest end of the range.
template <class T>
T printf_number(const std::string& a, Number& how) {
  if (a.empty()) return 0;
  if (a[0] == '\'' || a[0] == '"') return static_cast<T>(quoted_code(a));
  std::string_view t = a;
  while (!t.empty() && std::isspace(static_cast<unsigned char>(t.front()))) t.remove_prefix(1);
  errno = 0;
  char* end = nullptr;
  std::string s(t);
  T v;
  if constexpr (std::is_signed_v<T>) v = std::strtoll(s.c_str(), &end, 0);
  else v = std::strtoull(s.c_str(), &end, 0);
  if (end == s.c_str() || *end != '\0') how = Number::Invalid;
  else if (errno == ERANGE) how = Number::OutOfRange;
  return v;
}

// The significant digits of the longest exact decimal expansion of a long
// double (a subnormal m * 2^-16445 has about 16445 * log10(5) + 19), with
// room to spare.
constexpr std::uint64_t kLongDoubleDigits = 16500;

// The value of a printf argument for %f %e %g %a, in bash's precision
// (long double).
long double printf_double(const std::string& a, Number& how) {
  if (a.empty()) return 0;
  if (a[0] == '\'' || a[0] == '"') return quoted_code(a);
  char* end = nullptr;
  errno = 0;
  const long double v = std::strtold(a.c_str(), &end);
  if (end == a.c_str() || *end != '\0') how = Number::Invalid;
  else if (errno == ERANGE) how = Number::OutOfRange;
  return v;
}

// printf %q, as bash quotes in the UTF-8 locale: '' for nothing; $'...'
// with escapes when the text holds what is not a printable character (a
// control, a byte that is no character: in octal); otherwise a backslash
// before each character the shell would read specially (~ and # only
// where they start a word).
std::string shell_quote(const std::string& s) {
  if (s.empty()) return "''";
  // The character at s[i] when it is one the UTF-8 locale prints (its
  // length), else 0.
  auto printable_at = [&s](std::size_t i) -> std::size_t {
    const auto u = static_cast<unsigned char>(s[i]);
    if (u < 0x80) return u >= 0x20 && u < 0x7f ? 1 : 0;
    std::size_t size = 1;
    const auto c = decode_utf8(s, i, size);
    return c && display_width(*c) >= 0 ? size : 0;
  };
  bool plain = true;
  for (std::size_t i = 0, n; plain && i < s.size(); i += n) plain = (n = printable_at(i)) > 0;
  std::string out;
  if (!plain) {
    out = "$'";
    for (std::size_t i = 0; i < s.size(); ++i) {
      const char c = s[i];
      const auto u = static_cast<unsigned char>(c);
      switch (c) {
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\t': out += "\\t"; break;
        case '\n': out += "\\n"; break;
        case '\v': out += "\\v"; break;
        case '\f': out += "\\f"; break;
        case '\r': out += "\\r"; break;
        case '\x1b': out += "\\E"; break;
        case '\'': out += "\\'"; break;
        case '\\': out += "\\\\"; break;
        default:
          if (const std::size_t n = printable_at(i); n > 0) {
            out.append(s, i, n);
            i += n - 1;
          } else {
            out += fmt::format("\\{:03o}", u);
          }
      }
    }
    return out + "'";
  }
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (std::strchr(" \t\n'\"\\|&;()<>!{}*[]?^$`,", c) != nullptr || (i == 0 && (c == '~' || c == '#'))) out += '\\';
    out += c;
  }
  return out;
}

std::string format_with(const std::string& spec, auto value) {
  int n = std::snprintf(nullptr, 0, spec.c_str(), value);
  if (n <= 0) return {};
  std::string out(static_cast<std::size_t>(n) + 1, '\0');
  std::snprintf(out.data(), out.size(), spec.c_str(), value);
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// What snprintf makes of `spec` + "s" (flags, width, precision in bytes),
// built directly: snprintf pads byte by byte, which makes a wide field cost
// far more than the time limit's slack. A NUL ends the text, as the C
// string snprintf would see, unless `with_nul` (%b keeps them, as bash).
std::string format_text(std::string_view spec, std::string_view text, bool with_nul = false) {
  bool left = false;
  std::size_t i = 1;
  for (; i < spec.size() && std::strchr("-+ #0", spec[i]); ++i) left = left || spec[i] == '-';
  // A width from a negative `*` argument arrives as "-N": left-justified.
  if (i < spec.size() && spec[i] == '-') {
    left = true;
    ++i;
  }
  std::size_t width = 0;
  for (; i < spec.size() && std::isdigit(static_cast<unsigned char>(spec[i])); ++i)
    width = std::min<std::size_t>(width * 10 + static_cast<std::size_t>(spec[i] - '0'), INT32_MAX);
  if (i < spec.size() && spec[i] == '.') {
    ++i;
    bool negative = i < spec.size() && spec[i] == '-';  // a negative precision is none
    if (negative) ++i;
    std::size_t precision = 0;
    for (; i < spec.size() && std::isdigit(static_cast<unsigned char>(spec[i])); ++i)
      precision = std::min<std::size_t>(precision * 10 + static_cast<std::size_t>(spec[i] - '0'), INT32_MAX);
    if (!negative) text = text.substr(0, precision);
  }
  if (!with_nul) text = text.substr(0, text.find('\0'));
  std::string out;
  const std::size_t pad = width > text.size() ? width - text.size() : 0;
  out.reserve(text.size() + pad);
  if (!left) out.append(pad, ' ');
  out.append(text);
  if (left) out.append(pad, ' ');
  return out;
}

// strftime of `format` at `seconds` since the epoch, in UTC and the C
// locale's names, whatever the process's locale.
std::string format_time(std::string_view format, std::int64_t seconds) {
  static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", nullptr);
  std::tm tm{};
  const auto t = static_cast<std::time_t>(seconds);
  if (gmtime_r(&t, &tm) == nullptr) return {};
  const std::string fmt_text(format);
  // strftime says 0 both for no room and for an empty result: the room
  // grows to a bound well past what the format can make.
  for (std::size_t room = 64 + fmt_text.size() * 4; room <= 64 + fmt_text.size() * 64; room *= 2) {
    std::string out(room, '\0');
    const std::size_t n = strftime_l(out.data(), out.size(), fmt_text.c_str(), &tm, c_locale);
    if (n > 0) {
      out.resize(n);
      return out;
    }
  }
  return {};
}

}  // namespace

NOLU_SHELL_BUILTIN(builtin_printf) {
  std::size_t first = 1;
  std::string target_var;
  // Options as bash reads them: -v VAR (or -vVAR), then "--"; any other
  // word starting with '-' is an option it does not know, a format such as
  // "-x" or "--" included.
  if (first < args.size() && args[first].starts_with("-v")) {
    if (args[first].size() > 2) {
      target_var = args[first].substr(2);
    } else if (first + 1 < args.size()) {
      target_var = args[++first];
    } else {
      co_return ex.fail(io, "printf", "-v: option requires an argument", 2);
    }
    ++first;
  }
  if (first < args.size() && args[first] == "--") {
    ++first;
  } else if (first < args.size() && args[first].size() > 1 && args[first][0] == '-') {
    const std::string& a = args[first];
    co_return ex.fail(io, "printf", fmt::format("{}: invalid option", a[1] == '-' ? "--" : a.substr(0, 2)), 2);
  }
  if (first >= args.size()) co_return ex.fail(io, "printf", "usage: printf [-v var] format [arguments]", 2);
  const std::string& format = args[first];
  std::size_t next = first + 1;
  int status = 0;
  std::string out;
  bool stop = false;
  // The letters of \u and \U escapes without a digit, which bash warns of.
  std::string missing_digits;
  auto take = [&]() -> const std::string* { return next < args.size() ? &args[next++] : nullptr; };
  do {
    std::size_t before = next;
    for (std::size_t i = 0; i < format.size() && !stop; ++i) {
      char c = format[i];
      if (c != '%') {
        // A run of text up to the next directive, escapes decoded.
        std::size_t j = i;
        while (j < format.size() && format[j] != '%') j += format[j] == '\\' && j + 1 < format.size() ? 2 : 1;
        out += decode_escapes(std::string_view(format).substr(i, j - i), EscapeStyle::Printf, nullptr, &missing_digits);
        i = j - 1;
        continue;
      }
      if (i + 1 < format.size() && format[i + 1] == '%') {
        out += '%';
        ++i;
        continue;
      }
      std::string spec = "%";
      std::size_t j = i + 1;
      // The ' flag groups thousands, which C.UTF-8 does not: taken, and
      // left out of what snprintf sees (whose locale may group).
      bool alternate = false;  // '#'
      for (; j < format.size() && std::strchr("-+ #0'", format[j]); ++j) {
        if (format[j] != '\'') spec += format[j];
        alternate = alternate || format[j] == '#';
      }
      // Width and precision, from the format or from `*` arguments (read as
      // %d reads them, within an int; a negative width left-justifies, a
      // negative precision is none). Either can make the output as long as
      // it says, so both are bounded once the conversion is known.
      std::uint64_t width = 0, precision = 0;
      // What was wrong with the arguments of `*`: no number (true), or one
      // beyond an int (false).
      std::vector<std::pair<std::string, bool>> star_faults;
      auto number = [&](bool is_precision) {
        std::uint64_t& longest = is_precision ? precision : width;
        if (j < format.size() && format[j] == '*') {
          ++j;
          const std::string* a = take();
          Number how = Number::Ok;
          std::int64_t v = a ? printf_number<std::int64_t>(*a, how) : 0;
          if (how == Number::Invalid) star_faults.emplace_back(*a, true);
          if (v > INT32_MAX || v < INT32_MIN) {
            star_faults.emplace_back(*a, false);
            v = std::clamp<std::int64_t>(v, INT32_MIN, INT32_MAX);
          }
          if (is_precision && v < 0) {
            spec.pop_back();  // the '.'
            return;
          }
          longest = static_cast<std::uint64_t>(v < 0 ? -v : v);
          spec += std::to_string(v);
          return;
        }
        std::uint64_t v = 0;
        while (j < format.size() && std::isdigit(static_cast<unsigned char>(format[j]))) {
          v = std::min<std::uint64_t>(v * 10 + static_cast<std::uint64_t>(format[j] - '0'), UINT32_MAX);
          spec += format[j++];
        }
        longest = v;
      };
      number(false);
      std::size_t precision_at = std::string::npos;  // where its digits start in `spec`
      if (j < format.size() && format[j] == '.') {
        spec += format[j++];
        precision_at = spec.size();
        number(true);
      }
      for (const auto& [text, invalid] : star_faults) {
        if (!invalid) {
          NOLU_CO_TRY_VOID(io.err().write(fmt::format("printf: warning: {}: Numerical result out of range\n", text)));
          continue;
        }
        NOLU_CO_TRY_VOID(io.err().write(fmt::format("printf: {}: invalid number\n", text)));
        status = 1;
      }
      while (j < format.size() && std::strchr("hlLjzt", format[j])) ++j;  // length modifiers are meaningless here
      if (j >= format.size()) {
        NOLU_CO_TRY_VOID(io.out().write(out));
        co_return ex.fail(io, "printf", fmt::format("`{}': missing format character", spec), 1);
      }
      char conv = format[j];
      // %(FORMAT)T: a time, as strftime writes it.
      std::string_view time_format;
      if (conv == '(') {
        const auto close = format.find(')', j + 1);
        if (close == std::string::npos || close + 1 >= format.size() || format[close + 1] != 'T') {
          NOLU_CO_TRY_VOID(io.out().write(out));
          co_return ex.fail(io, "printf", "`(': invalid time format specification", 1);
        }
        time_format = std::string_view(format).substr(j + 1, close - j - 1);
        j = close + 1;
        conv = 'T';
      }
      i = j;
      const std::string* arg = take();
      std::string a = arg ? *arg : std::string();
      Number how = Number::Ok;
      bool ok = true;
      const bool floating = std::strchr("fFeEgGaA", conv) != nullptr;
      const long double real = floating ? printf_double(a, how) : 0;
      // %g and %G (without '#') end where the value's exact decimal digits
      // end, and what is not finite prints alike at any precision: there a
      // precision beyond every long double's digits changes nothing, and is
      // cut to that before snprintf, whose buffers grow with the precision.
      if (floating && precision > kLongDoubleDigits && precision <= INT32_MAX &&
          (!std::isfinite(real) || ((conv == 'g' || conv == 'G') && !alternate))) {
        precision = kLongDoubleDigits;
        spec.replace(precision_at, std::string::npos, std::to_string(precision));
      }
      // A precision cuts what %s, %b, %q and %T print (%c ignores it);
      // elsewhere it may lengthen it, as a width may anywhere.
      const std::uint64_t longest = std::strchr("sbqTc", conv) != nullptr ? width : std::max(width, precision);
      if (longest > ex.limits().max_memory || longest > INT32_MAX) {
        co_return make_unexpected(ShellError::limit(
            fmt::format("memory limit exceeded: printf field exceeds {} bytes", ex.limits().max_memory)));
      }
      switch (conv) {
        case 's': out += format_text(spec, a); break;
        case 'T': {
          // No argument, or -1, is now (-2, the shell's start, too); the
          // time is UTC, the zone this shell presents.
          std::int64_t seconds = arg ? printf_number<std::int64_t>(a, how) : -1;
          if (seconds == -1 || seconds == -2) {
            const auto now = std::chrono::system_clock::now().time_since_epoch();
            seconds = std::chrono::duration_cast<std::chrono::seconds>(now).count();
          }
          out += format_text(spec, format_time(time_format.empty() ? "%X" : time_format, seconds));
          break;
        }
        case 'b': {
          std::string text = decode_escapes(a, EscapeStyle::Echo, &stop, &missing_digits);
          out += format_text(spec, text, true);
          break;
        }
        case 'q': out += format_text(spec, shell_quote(a)); break;
        case 'c': out += format_with(spec + "c", a.empty() ? 0 : static_cast<int>(static_cast<unsigned char>(a[0]))); break;
        case 'd': case 'i':
          out += format_with(spec + "lld", static_cast<long long>(printf_number<std::int64_t>(a, how)));
          break;
        case 'u': case 'o': case 'x': case 'X':
          out += format_with(spec + "ll" + conv, static_cast<unsigned long long>(printf_number<std::uint64_t>(a, how)));
          break;
        case 'f': case 'F': case 'e': case 'E': case 'g': case 'G': case 'a': case 'A':
          out += format_with(spec + 'L' + conv, real);
          break;
        default:
          NOLU_CO_TRY_VOID(io.out().write(out));
          co_return ex.fail(io, "printf", fmt::format("`{}': invalid format character", conv), 1);
      }
      if (how == Number::Invalid) ok = false;
      // As bash: the nearest end of the range, a warning, and no failure.
      if (how == Number::OutOfRange)
        NOLU_CO_TRY_VOID(io.err().write(fmt::format("printf: warning: {}: Numerical result out of range\n", a)));
      if (!ok) {
        NOLU_CO_TRY_VOID(io.err().write(fmt::format("printf: {}: invalid number\n", a)));
        status = 1;
      }
      if (out.size() > ex.limits().max_memory)
        co_return make_unexpected(ShellError::limit(
            fmt::format("memory limit exceeded: printf output exceeds {} bytes", ex.limits().max_memory)));
    }
    if (next == before) break;  // the format consumed no argument
  } while (next < args.size() && !stop);
  for (char e : missing_digits)
    NOLU_CO_TRY_VOID(io.err().write(fmt::format("printf: missing unicode digit for \\{}\n", e)));
  if (!target_var.empty()) {
    if (!is_valid_name(target_var))
      co_return ex.fail(io, "printf", fmt::format("`{}': not a valid identifier", target_var), 2);
    NOLU_CO_TRY_VOID(ex.set_var(target_var, std::move(out)));
    co_return status;
  }
  NOLU_CO_TRY_VOID(io.out().write(out));
  co_return status;
}

// ---- directories and variables ----

namespace {

// The leading options of cd and pwd: -L (the logical path, kept as cd went:
// the default) and -P (symbolic links resolved, also the default under
// `set -P`); the last of them wins. cd also takes -e, which only matters
// when the physical directory cannot be found, and never fails here.
struct LinkOptions {
  bool physical = false;
  std::size_t first_operand = 1;
};

// Reads them into `out`; the status to end with after reporting an option
// bash does not know.
std::optional<Status> link_options(Executor& ex, Io& io, const std::vector<std::string>& args, LinkOptions& out) {
  const std::string_view cmd = args[0];
  out.physical = ex.state().options.physical;
  std::size_t i = 1;
  for (; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--") {
      ++i;
      break;
    }
    if (a.size() < 2 || a[0] != '-') break;
    for (char c : std::string_view(a).substr(1)) {
      if (c == 'L' || c == 'P') {
        out.physical = c == 'P';
        continue;
      }
      if (c == 'e' && cmd == "cd") continue;
      return ex.fail(io, cmd, fmt::format("-{}: invalid option", c), 2);
    }
  }
  out.first_operand = i;
  return std::nullopt;
}

}  // namespace

NOLU_SHELL_BUILTIN(builtin_cd) {
  LinkOptions options;
  if (auto st = link_options(ex, io, args, options)) co_return std::move(*st);
  const std::size_t i = options.first_operand;
  std::string dir;
  bool print = false;
  if (i + 1 < args.size()) co_return ex.fail(io, "cd", "too many arguments");
  if (i >= args.size()) {
    const std::string* home = ex.var("HOME");
    dir = home ? *home : "/";
  } else if (args[i] == "-") {
    const std::string* old = ex.var("OLDPWD");
    if (!old) co_return ex.fail(io, "cd", "OLDPWD not set");
    dir = *old;
    print = true;
  } else {
    dir = args[i];
  }
  std::string path;
  if (options.physical) {
    // Each component in turn from the directory's real place, as chdir
    // walks it: a ".." leaves where a link led.
    std::string walked = dir.starts_with('/') ? dir : ex.state().cwd + "/" + dir;
    auto real = co_await physical_path(ex, std::move(walked));
    if (!real) {
      if (real.error().kind() != ShellError::Kind::Io) co_return make_unexpected(std::move(real).error());
      co_return ex.fail(io, "cd", dir, real.error());
    }
    path = std::move(*real);
  } else {
    path = ex.resolve(dir);
  }
  auto meta = co_await ex.stat_follow(path);
  if (!meta) co_return ex.fail(io, "cd", dir, meta.error());
  if (meta->type != FileType::Directory) co_return ex.fail(io, "cd", fmt::format("{}: Not a directory", dir));
  NOLU_CO_TRY_VOID(ex.set_var("OLDPWD", ex.state().cwd, true));
  ex.state().cwd = path;
  NOLU_CO_TRY_VOID(ex.set_var("PWD", path, true));
  if (print) NOLU_CO_TRY_VOID(io.out().write(path + "\n"));
  co_return 0;
}

NOLU_SHELL_BUILTIN(builtin_pwd) {
  // Operands are ignored, as in bash.
  LinkOptions options;
  if (auto st = link_options(ex, io, args, options)) co_return std::move(*st);
  std::string path = ex.state().cwd;
  if (options.physical) {
    auto real = co_await physical_path(ex, path);
    if (!real) {
      if (real.error().kind() != ShellError::Kind::Io) co_return make_unexpected(std::move(real).error());
      co_return ex.fail(io, "pwd", "error retrieving current directory: getcwd: cannot access parent directories",
                        real.error());
    }
    path = std::move(*real);
  }
  NOLU_CO_TRY_VOID(io.out().write(path + "\n"));
  co_return 0;
}

namespace {

std::string declare_quoted(std::string_view v) {
  std::string out = "\"";
  for (char c : v) {
    if (c == '"' || c == '\\' || c == '$' || c == '`') out += '\\';
    out += c;
  }
  return out + "\"";
}

std::vector<std::pair<std::string, const Variable*>> sorted_vars(const ShellState& st) {
  std::vector<std::pair<std::string, const Variable*>> out;
  for (auto& [name, v] : st.vars) out.emplace_back(name, &v);
  std::sort(out.begin(), out.end(), [](auto& a, auto& b) { return a.first < b.first; });
  return out;
}

// NAME or NAME=value, as export and local take them.
struct NameValue {
  std::string name;
  std::optional<std::string> value;
  bool append = false;
};

NameValue split_assignment(const std::string& a) {
  NameValue nv;
  auto eq = a.find('=');
  if (eq == std::string::npos) {
    nv.name = a;
    return nv;
  }
  nv.append = eq > 0 && a[eq - 1] == '+';
  nv.name = a.substr(0, nv.append ? eq - 1 : eq);
  nv.value = a.substr(eq + 1);
  return nv;
}

}  // namespace

NOLU_SHELL_BUILTIN(builtin_export) {
  bool unexport = false, functions = false;
  std::size_t i = 1;
  for (; i < args.size() && args[i].size() > 1 && args[i][0] == '-'; ++i) {
    if (args[i] == "--") {
      ++i;
      break;
    }
    for (char c : std::string_view(args[i]).substr(1)) {
      if (c == 'n') unexport = true;
      else if (c == 'f') functions = true;
      else if (c != 'p') co_return ex.fail(io, "export", fmt::format("-{}: invalid option", c), 2);
    }
  }
  if (functions) {
    // Functions reach `bash -c` and every subshell here whether exported
    // or not: -f only checks its names. Listing them (their bodies) is not
    // built.
    if (i >= args.size()) co_return unsupported_option(ex, io, "export", "-f");
    int status = 0;
    for (; i < args.size(); ++i) {
      if (ex.state().functions.contains(args[i])) continue;
      NOLU_CO_TRY_VOID(io.err().write(fmt::format("export: {}: not a function\n", args[i])));
      status = 1;
    }
    co_return status;
  }
  if (i >= args.size()) {
    std::string out;
    for (auto& [name, v] : sorted_vars(ex.state()))
      if (v->exported) out += fmt::format("declare -x {}={}\n", name, declare_quoted(v->value()));
    NOLU_CO_TRY_VOID(io.out().write(out));
    co_return 0;
  }
  int status = 0;
  for (; i < args.size(); ++i) {
    NameValue nv = split_assignment(args[i]);
    if (!is_valid_name(nv.name)) {
      NOLU_CO_TRY_VOID(io.err().write(fmt::format("export: `{}': not a valid identifier\n", args[i])));
      status = 1;
      continue;
    }
    auto& vars = ex.state().vars;
    if (unexport) {
      auto it = vars.find(nv.name);
      if (it != vars.end()) it->second.exported = false;
      continue;
    }
    if (nv.value) {
      std::string value = *nv.value;
      if (nv.append) {
        if (const std::string* old = ex.var(nv.name)) value = *old + value;
      }
      NOLU_CO_TRY_VOID(ex.set_var(nv.name, std::move(value), true));
    } else {
      auto it = vars.find(nv.name);
      if (it != vars.end()) it->second.exported = true;
    }
  }
  co_return status;
}

NOLU_SHELL_BUILTIN(builtin_unset) {
  bool functions = false;
  std::size_t i = 1;
  for (; i < args.size() && args[i].size() > 1 && args[i][0] == '-'; ++i) {
    if (args[i] == "-f") functions = true;
    else if (args[i] != "-v") co_return ex.fail(io, "unset", fmt::format("{}: invalid option", args[i]), 2);
  }
  int status = 0;
  for (; i < args.size(); ++i) {
    if (functions) {
      ex.state().functions.erase(args[i]);
      continue;
    }
    if (!is_valid_name(args[i])) {
      NOLU_CO_TRY_VOID(io.err().write(fmt::format("unset: `{}': not a valid identifier\n", args[i])));
      status = 1;
      continue;
    }
    if (const Variable* v = ex.state().find(args[i]); v && v->readonly) {
      NOLU_CO_TRY_VOID(io.err().write(fmt::format("unset: {}: cannot unset: readonly variable\n", args[i])));
      status = 1;
      continue;
    }
    ex.state().unset(args[i]);
  }
  co_return status;
}

NOLU_SHELL_BUILTIN(builtin_local) {
  if (!ex.in_function_call()) co_return ex.fail(io, "local", "can only be used in a function");
  co_return co_await builtin_declare(ex, io, args);
}

namespace {

constexpr ShellOption kShellOptions[] = {
    {"allexport", 'a', &Options::allexport},
    {"braceexpand", 'B', nullptr, true},
    {"emacs", 0, &Options::emacs},
    {"errexit", 'e', &Options::errexit},
    {"errtrace", 'E', &Options::errtrace},
    {"functrace", 'T', &Options::functrace},
    {"hashall", 'h', nullptr, true},
    {"histexpand", 'H', &Options::histexpand},
    {"history", 0, &Options::history},
    {"ignoreeof", 0, &Options::ignoreeof},
    {"interactive-comments", 0, nullptr, true},
    {"keyword", 'k', nullptr},
    {"monitor", 'm', &Options::monitor},
    {"noclobber", 'C', &Options::noclobber},
    {"noexec", 'n', &Options::noexec},
    {"noglob", 'f', &Options::noglob},
    {"nolog", 0, &Options::nolog},
    {"notify", 'b', &Options::notify},
    {"nounset", 'u', &Options::nounset},
    {"onecmd", 't', nullptr},
    {"physical", 'P', &Options::physical},
    {"pipefail", 0, &Options::pipefail},
    {"posix", 0, nullptr},
    {"privileged", 'p', &Options::privileged},
    {"verbose", 'v', nullptr},
    {"vi", 0, &Options::vi},
    {"xtrace", 'x', &Options::xtrace},
};

const ShellOption* option_named(std::string_view name) {
  for (const auto& o : kShellOptions)
    if (o.name == name) return &o;
  return nullptr;
}

const ShellOption* option_lettered(char letter) {
  for (const auto& o : kShellOptions)
    if (o.letter == letter) return &o;
  return nullptr;
}

// Turns `option` on or off; the status to end with when it cannot be (an
// option this shell does not carry out, or turning off one that is always
// on), after reporting it as `shown` ("-k", "+o braceexpand").
std::optional<Status> switch_option(Executor& ex, Io& io, const ShellOption& option, bool on, std::string shown) {
  if (!option.flag) {
    if (on == option.always_on) return std::nullopt;
    return unsupported_option(ex, io, "set", shown);
  }
  Options& options = ex.state().options;
  options.*option.flag = on;
  // The two editing modes exclude each other.
  if (on && option.flag == &Options::vi) options.emacs = false;
  if (on && option.flag == &Options::emacs) options.vi = false;
  return std::nullopt;
}

}  // namespace

std::span<const ShellOption> shell_options() noexcept { return kShellOptions; }

bool option_on(const Options& options, const ShellOption& option) noexcept {
  return option.flag ? options.*option.flag : option.always_on;
}

std::string option_letters(const Options& options) {
  std::string out;
  for (char letter : std::string_view("abefhkmnptuvxBCEHPT"))
    if (const ShellOption* o = option_lettered(letter); o && option_on(options, *o)) out += letter;
  return out;
}

NOLU_SHELL_BUILTIN(builtin_set) {
  auto& st = ex.state();
  if (args.size() == 1) {
    std::string out;
    for (auto& [name, v] : sorted_vars(st)) out += fmt::format("{}={}\n", name, declare_quoted(v->value()));
    NOLU_CO_TRY_VOID(io.out().write(out));
    co_return 0;
  }
  std::size_t i = 1;
  for (; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--") {
      ++i;
      st.positional.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
      co_return 0;
    }
    if (a.size() < 2 || (a[0] != '-' && a[0] != '+')) break;
    const bool on = a[0] == '-';
    for (std::size_t k = 1; k < a.size(); ++k) {
      if (a[k] != 'o') {
        const ShellOption* option = option_lettered(a[k]);
        if (!option) co_return ex.fail(io, "set", fmt::format("{}{}: invalid option", a[0], a[k]), 2);
        if (auto st_ = switch_option(ex, io, *option, on, std::string{a[0], a[k]})) co_return std::move(*st_);
        continue;
      }
      if (i + 1 >= args.size()) {
        // Without a name: the options, as a table (-o) or as the commands
        // that set them again (+o).
        std::string out;
        for (const auto& o : kShellOptions) {
          const bool value = option_on(st.options, o);
          if (on) out += fmt::format("{:<15}\t{}\n", o.name, value ? "on" : "off");
          else out += fmt::format("set {}o {}\n", value ? '-' : '+', o.name);
        }
        NOLU_CO_TRY_VOID(io.out().write(out));
        continue;
      }
      const std::string& name = args[++i];
      const ShellOption* option = option_named(name);
      if (!option) co_return ex.fail(io, "set", fmt::format("{}: invalid option name", name), 2);
      if (auto st_ = switch_option(ex, io, *option, on, fmt::format("{}o {}", a[0], name))) co_return std::move(*st_);
      k = a.size();
    }
  }
  if (i < args.size()) st.positional.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  co_return 0;
}

// ---- control flow ----

NOLU_SHELL_BUILTIN(builtin_exit) {
  int status = ex.state().last_status;
  if (args.size() > 1) {
    auto n = parse_int(args[1]);
    if (!n) {
      (void)ex.fail(io, "exit", fmt::format("{}: numeric argument required", args[1]), 2);
      ex.jump(Jump::Exit, 2);
      co_return 2;
    }
    status = static_cast<int>(*n & 0xff);
  }
  ex.jump(Jump::Exit, status);
  co_return status;
}

NOLU_SHELL_BUILTIN(builtin_return) {
  if (!ex.in_function()) co_return ex.fail(io, "return", "can only `return' from a function or sourced script", 2);
  int status = ex.state().last_status;
  if (args.size() > 1) {
    auto n = parse_int(args[1]);
    if (!n) co_return ex.fail(io, "return", fmt::format("{}: numeric argument required", args[1]), 2);
    status = static_cast<int>(*n & 0xff);
  }
  ex.jump(Jump::Return, status);
  co_return status;
}

namespace {

Status loop_jump(Executor& ex, Io& io, std::vector<std::string>& args, Jump kind) {
  const char* name = kind == Jump::Break ? "break" : "continue";
  std::int64_t n = 1;
  if (args.size() > 1) {
    auto v = parse_int(args[1]);
    if (!v || *v < 1) return ex.fail(io, name, fmt::format("{}: loop count out of range", args[1]));
    n = *v;
  }
  if (ex.loop_depth() == 0) return ex.fail(io, name, "only meaningful in a `for', `while', or `until' loop", 0);
  ex.jump(kind, static_cast<int>(std::min<std::int64_t>(n, 1 << 20)));
  return 0;
}

}  // namespace

NOLU_SHELL_BUILTIN(builtin_break) { co_return loop_jump(ex, io, args, Jump::Break); }
NOLU_SHELL_BUILTIN(builtin_continue) { co_return loop_jump(ex, io, args, Jump::Continue); }

NOLU_SHELL_BUILTIN(builtin_shift) {
  std::int64_t n = 1;
  if (args.size() > 1) {
    auto v = parse_int(args[1]);
    if (!v || *v < 0) co_return ex.fail(io, "shift", fmt::format("{}: shift count out of range", args[1]));
    n = *v;
  }
  auto& pos = ex.state().positional;
  if (static_cast<std::size_t>(n) > pos.size()) co_return 1;
  pos.erase(pos.begin(), pos.begin() + n);
  co_return 0;
}

// ---- test ----

namespace {

// Evaluates test's arguments (without the closing "]").
class TestEval {
 public:
  TestEval(Executor& ex, Io& io, std::vector<std::string> args, std::string_view name)
      : ex_(ex), io_(io), a_(std::move(args)), name_(name) {}

  // 0 true, 1 false, 2 error (reported).
  Task<Status> run() {
    auto r = co_await by_count(0, a_.size());
    if (!r) co_return make_unexpected(std::move(r).error());
    if (error_) co_return 2;
    co_return *r ? 0 : 1;
  }

 private:
  static bool is_unary(std::string_view op) {
    return op.size() == 2 && op[0] == '-' &&
           std::string_view("efdsrwxLhznabcpStvOGukgoRN").find(op[1]) != std::string_view::npos;
  }
  static bool is_binary(std::string_view op) {
    for (std::string_view b : {"=", "==", "!=", "<", ">", "-eq", "-ne", "-lt", "-le", "-gt", "-ge", "-nt", "-ot", "-ef"})
      if (op == b) return true;
    return false;
  }

  Status report(std::string message) {
    error_ = true;
    return ex_.fail(io_, name_, message, 2);
  }

  // POSIX rules by argument count, then the general grammar.
  Task<Result<bool, ShellError>> by_count(std::size_t from, std::size_t to) {
    std::size_t n = to - from;
    if (n == 0) co_return false;
    if (n == 1) co_return !a_[from].empty();
    if (n == 2) {
      if (a_[from] == "!") co_return a_[from + 1].empty();
      if (is_unary(a_[from])) co_return co_await unary(a_[from], a_[from + 1]);
      NOLU_CO_TRY(report(fmt::format("{}: unary operator expected", a_[from])));
      co_return false;
    }
    if (n == 3) {
      if (is_binary(a_[from + 1])) co_return co_await binary(a_[from], a_[from + 1], a_[from + 2]);
      if (a_[from] == "!") {
        NOLU_CO_AWAIT_TRY(bool v, by_count(from + 1, to));
        co_return !v;
      }
      if (a_[from] == "(" && a_[to - 1] == ")") co_return !a_[from + 1].empty();
    }
    if (n == 4) {
      if (a_[from] == "!") {
        NOLU_CO_AWAIT_TRY(bool v, by_count(from + 1, to));
        co_return !v;
      }
      if (a_[from] == "(" && a_[to - 1] == ")") co_return co_await by_count(from + 1, to - 1);
    }
    pos_ = from;
    end_ = to;
    NOLU_CO_AWAIT_TRY(bool v, expr_or());
    if (pos_ != end_ && !error_) NOLU_CO_TRY(report(fmt::format("{}: too many arguments", a_[pos_])));
    co_return v;
  }

  Task<Result<bool, ShellError>> expr_or() { co_return co_await expr_chain("-o"); }
  Task<Result<bool, ShellError>> expr_and() { co_return co_await expr_chain("-a"); }

  // -o joins -a terms, -a joins negations; both evaluate every operand.
  Task<Result<bool, ShellError>> expr_chain(std::string_view op) {
    const bool is_or = op == "-o";
    NOLU_CO_AWAIT_TRY(bool v, chain_operand(is_or));
    while (pos_ < end_ && a_[pos_] == op) {
      ++pos_;
      NOLU_CO_AWAIT_TRY(bool r, chain_operand(is_or));
      v = is_or ? (v || r) : (v && r);
    }
    co_return v;
  }

  // Not a conditional expression inside co_await: g++ 12 destroys the
  // awaitable such an expression yields twice.
  Task<Result<bool, ShellError>> chain_operand(bool is_or) {
    if (is_or) co_return co_await expr_and();
    co_return co_await expr_not();
  }

  Task<Result<bool, ShellError>> expr_not() {
    if (pos_ < end_ && a_[pos_] == "!") {
      ++pos_;
      if (++depth_ > 256) {
        NOLU_CO_TRY(report("expression too deep"));
        co_return false;
      }
      NOLU_CO_AWAIT_TRY(bool v, expr_not());
      co_return !v;
    }
    co_return co_await primary();
  }

  Task<Result<bool, ShellError>> primary() {
    if (pos_ >= end_) {
      NOLU_CO_TRY(report("argument expected"));
      co_return false;
    }
    if (a_[pos_] == "(") {
      ++pos_;
      if (++depth_ > 256) {
        NOLU_CO_TRY(report("expression too deep"));
        co_return false;
      }
      NOLU_CO_AWAIT_TRY(bool v, expr_or());
      if (pos_ >= end_ || a_[pos_] != ")") {
        NOLU_CO_TRY(report("`)' expected"));
        co_return false;
      }
      ++pos_;
      co_return v;
    }
    if (pos_ + 2 < end_ && is_binary(a_[pos_ + 1])) {
      NOLU_CO_AWAIT_TRY(bool v, binary(a_[pos_], a_[pos_ + 1], a_[pos_ + 2]));
      pos_ += 3;
      co_return v;
    }
    if (is_unary(a_[pos_]) && pos_ + 1 < end_) {
      NOLU_CO_AWAIT_TRY(bool v, unary(a_[pos_], a_[pos_ + 1]));
      pos_ += 2;
      co_return v;
    }
    co_return !a_[pos_++].empty();
  }

  Task<Result<bool, ShellError>> unary(const std::string& op, const std::string& operand) {
    switch (op[1]) {
      case 'z': co_return operand.empty();
      case 'n': co_return !operand.empty();
      case 'v': co_return ex_.var(operand) != nullptr;
      case 't': co_return false;
      case 'R': co_return false;  // no variable is a name reference here
      case 'o':
        for (const ShellOption& option : shell_options())
          if (option.name == operand) co_return option_on(ex_.state().options, option);
        co_return false;
      case 'N':
        // Files keep no access time here to compare with.
        NOLU_CO_TRY(report(fmt::format("unsupported option '{}'", op)));
        co_return false;
      default: break;
    }
    if (operand.empty()) co_return false;
    std::string path = ex_.resolve(operand);
    if (op == "-L" || op == "-h") {
      auto m = co_await ex_.fs().status(path);
      if (!m && m.error().kind() != ShellError::Kind::Io) co_return make_unexpected(std::move(m).error());
      co_return m && m->type == FileType::Symlink;
    }
    auto m = co_await ex_.stat_follow(path);
    if (!m) {
      if (m.error().kind() != ShellError::Kind::Io) co_return make_unexpected(std::move(m).error());
      co_return false;
    }
    switch (op[1]) {
      case 'e': case 'a': case 'r': case 'w': case 'O': case 'G': co_return true;
      case 'f': co_return m->type == FileType::File;
      case 'd': co_return m->type == FileType::Directory;
      case 's': co_return m->type == FileType::Directory || m->size > 0;
      case 'x': co_return m->type == FileType::Directory || (m->mode & 0111) != 0;
      case 'u': co_return (m->mode & 04000) != 0;
      case 'g': co_return (m->mode & 02000) != 0;
      case 'k': co_return (m->mode & 01000) != 0;
      default: co_return false;
    }
  }

  Task<Result<bool, ShellError>> binary(const std::string& l, const std::string& op, const std::string& r) {
    if (op == "=" || op == "==") co_return l == r;
    if (op == "!=") co_return l != r;
    if (op == "<") co_return l < r;
    if (op == ">") co_return l > r;
    if (op == "-nt" || op == "-ot" || op == "-ef") {
      auto a = co_await ex_.stat_follow(ex_.resolve(l));
      auto b = co_await ex_.stat_follow(ex_.resolve(r));
      auto key = [](const Metadata& m) { return std::pair(m.modified.seconds, m.modified.nanos); };
      if (op == "-ef") co_return a && b && ex_.resolve(l) == ex_.resolve(r);
      if (op == "-nt") co_return a && (!b || key(*a) > key(*b));
      co_return b && (!a || key(*a) < key(*b));
    }
    auto x = parse_int(l);
    auto y = parse_int(r);
    if (!x || !y) {
      NOLU_CO_TRY(report(fmt::format("{}: integer expression expected", x ? r : l)));
      co_return false;
    }
    if (op == "-eq") co_return *x == *y;
    if (op == "-ne") co_return *x != *y;
    if (op == "-lt") co_return *x < *y;
    if (op == "-le") co_return *x <= *y;
    if (op == "-gt") co_return *x > *y;
    co_return *x >= *y;
  }

  Executor& ex_;
  Io& io_;
  std::vector<std::string> a_;
  std::string_view name_;
  std::size_t pos_ = 0;
  std::size_t end_ = 0;
  int depth_ = 0;
  bool error_ = false;
};

}  // namespace

NOLU_SHELL_BUILTIN(builtin_test) {
  std::vector<std::string> operands(args.begin() + 1, args.end());
  std::string name = args[0];
  if (name == "[" || name == "[[") {
    if (operands.empty() || operands.back() != (name == "[" ? "]" : "]]"))
      co_return ex.fail(io, name, "missing `]'", 2);
    operands.pop_back();
  }
  TestEval eval(ex, io, std::move(operands), name);
  co_return co_await eval.run();
}

// ---- read ----

NOLU_SHELL_BUILTIN(builtin_read) {
  ParsedArgs p = parse_args(args, "rsp:d:n:N:t:a:|eiu");
  if (!p.ok()) co_return usage_error(ex, io, "read", p);
  if (p.has('a')) co_return ex.fail(io, "read", "-a: arrays are not supported", 2);
  const bool raw = p.has('r');
  char delim = '\n';
  if (const std::string* d = p.value('d')) delim = d->empty() ? '\0' : (*d)[0];
  std::optional<std::int64_t> max_chars;
  if (const std::string* n = p.value(p.has('N') ? 'N' : 'n')) {
    max_chars = parse_int(*n);
    if (!max_chars || *max_chars < 0) co_return ex.fail(io, "read", fmt::format("{}: invalid number", *n), 1);
  }
  for (const auto& name : p.operands)
    if (!is_valid_name(name)) co_return ex.fail(io, "read", fmt::format("`{}': not a valid identifier", name), 1);

  Input& in = *io.in;
  std::string line;
  // Per byte of `line`, whether a backslash quoted it; kept from the first
  // such byte on (empty: none was).
  std::vector<bool> escaped;
  // The line and its marks grow with the input: held in the budget before
  // they take more, so an endless line ends the run with the memory limit.
  Held line_held(ex), marks_held(ex);
  auto add = [&](char c, bool quoted) -> Done {
    if (line.size() == line.capacity()) NOLU_TRY_VOID(reserve_within(line_held, line, 1, "read input"));
    if (quoted || !escaped.empty()) {
      const std::uint64_t marks = line.capacity() / 8 + 1;
      if (marks > marks_held.bytes()) NOLU_TRY_VOID(marks_held.grow(marks - marks_held.bytes(), "read input"));
      escaped.reserve(line.capacity());
      escaped.resize(line.size(), false);
      escaped.push_back(quoted);
    }
    line += c;
    return {};
  };
  bool found_delim = false;
  // Characters of the line, for -n and -N: reading stops at the first byte
  // of the character past the limit, so a character is never split.
  std::int64_t chars = 0;
  // Byte by byte, as bash reads a pipe: what follows the line stays for the
  // next reader.
  bool pending_backslash = false;
  while (!max_chars || *max_chars > 0) {
    if (in.pos >= in.data.size()) {
      NOLU_CO_AWAIT_TRY(bool got, in.more());
      if (!got) break;
    }
    const char c = in.data[in.pos];
    const bool starts_char = (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    if (max_chars && starts_char && chars >= *max_chars) break;
    ++in.pos;
    if (pending_backslash) {
      pending_backslash = false;
      if (c != '\n') {  // a backslash-newline continues the line
        NOLU_CO_TRY_VOID(add(c, true));
        chars += starts_char;
      }
      continue;
    }
    if (!raw && c == '\\') {
      pending_backslash = true;
      continue;
    }
    if (c == delim && !max_chars) {
      found_delim = true;
      break;
    }
    NOLU_CO_TRY_VOID(add(c, false));
    chars += starts_char;
  }
  if (max_chars && chars >= *max_chars) found_delim = true;
  if (p.operands.empty()) {
    NOLU_CO_TRY_VOID(ex.set_var("REPLY", line));
  } else {
    auto fields = ex.split_for_read(line, p.operands.size(), escaped);
    for (std::size_t k = 0; k < p.operands.size(); ++k)
      NOLU_CO_TRY_VOID(ex.set_var(p.operands[k], k < fields.size() ? fields[k] : std::string()));
  }
  co_return found_delim ? 0 : 1;
}

// ---- sleep ----

NOLU_SHELL_BUILTIN(builtin_sleep) {
  if (args.size() < 2) co_return ex.fail(io, "sleep", "missing operand");
  double total = 0;
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    char* end = nullptr;
    double v = std::strtod(a.c_str(), &end);
    double scale = 1;
    std::string_view suffix(end);
    if (suffix == "m") scale = 60;
    else if (suffix == "h") scale = 3600;
    else if (suffix == "d") scale = 86400;
    else if (!suffix.empty() && suffix != "s") end = const_cast<char*>(a.c_str());
    if (end == a.c_str() || !(v >= 0) || std::isinf(v))
      co_return ex.fail(io, "sleep", fmt::format("invalid time interval {}", quote(a)));
    total += v * scale;
  }
  // Beyond a day the run's timeout ends it long before; cap to keep the
  // duration representable.
  total = std::min(total, 86400.0 * 365);
  auto duration = std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(total));
  co_await platform::sleep_for(duration);
  NOLU_CO_TRY_VOID(co_await ex.checkpoint());
  co_return 0;
}

// ---- running text ----

NOLU_SHELL_BUILTIN(builtin_eval) {
  std::string text = join(args, " ", 1);
  co_return co_await ex.run_text(text, io, "eval");
}

NOLU_SHELL_BUILTIN(builtin_source) {
  if (args.size() < 2) co_return ex.fail(io, args[0], "filename argument required", 2);
  auto text = co_await ex.fs().read_file(ex.resolve(args[1]));
  if (!text) co_return ex.fail(io, "bash", args[1], text.error());
  auto& st = ex.state();
  std::optional<std::vector<std::string>> saved;
  if (args.size() > 2) {
    saved = std::move(st.positional);
    st.positional.assign(args.begin() + 2, args.end());
  }
  ShellState* state = &st;
  Defer restore([&] {
    if (saved) state->positional = std::move(*saved);
  });
  co_return co_await ex.run_text(*text, io, args[1]);
}

NOLU_SHELL_BUILTIN(builtin_bash) {
  // Shell options (the letters `set` takes, -o NAME) apply to the script;
  // they are set here because the script runs on a copy of this state.
  // `bash -n FILE` reads the file and runs nothing.
  Options& options = ex.state().options;
  const Options outer = options;
  ShellState* state = &ex.state();
  Defer restore([&] { state->options = outer; });
  std::size_t i = 1;
  while (i < args.size() && args[i].size() > 1 && (args[i][0] == '-' || args[i][0] == '+') && args[i] != "-c") {
    const std::string& a = args[i];
    if (a == "--") {
      ++i;
      break;
    }
    if (a == "--norc" || a == "--noprofile") {  // there are no startup files
      ++i;
      continue;
    }
    if (a == "-o" || a == "+o") {
      if (i + 1 >= args.size()) co_return ex.fail(io, args[0], "-o: option requires an argument", 2);
      std::vector<std::string> set_args{"set", a, args[i + 1]};
      NOLU_CO_AWAIT_TRY(int st, builtin_set(ex, io, set_args));
      if (st != 0) co_return st;
      i += 2;
      continue;
    }
    for (char c : std::string_view(a).substr(1)) {
      if (c == 'c' && a[0] == '-') break;
      const ShellOption* option = option_lettered(c);
      if (!option || !option->flag) co_return unsupported_option(ex, io, args[0], std::string{a[0], c});
    }
    std::vector<std::string> set_args{"set", a.find('c') == std::string::npos ? a : a.substr(0, a.find('c'))};
    if (set_args[1].size() > 1) {
      NOLU_CO_AWAIT_TRY(int st, builtin_set(ex, io, set_args));
      if (st != 0) co_return st;
    }
    if (a.find('c') != std::string::npos) {
      args[i] = "-c";
      break;
    }
    ++i;
  }
  if (i < args.size() && args[i] == "-c") {
    if (i + 1 >= args.size()) co_return ex.fail(io, args[0], "-c: option requires an argument", 2);
    std::string text = args[i + 1];
    std::vector<std::string> rest(args.begin() + static_cast<std::ptrdiff_t>(i) + 2, args.end());
    if (rest.empty()) rest.push_back(args[0]);
    co_return co_await ex.run_script_file(text, std::move(rest), io);
  }
  if (i >= args.size()) {
    NOLU_CO_AWAIT_TRY(std::string text, io.in->take());
    std::vector<std::string> name{args[0]};
    co_return co_await ex.run_script_file(text, std::move(name), io);
  }
  auto text = co_await ex.fs().read_file(ex.resolve(args[i]));
  if (!text) {
    (void)NOLU_CO_TRY(ex.fail(io, args[0], args[i], text.error()));
    co_return 127;
  }
  std::vector<std::string> rest(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  co_return co_await ex.run_script_file(*text, std::move(rest), io);
}

namespace {

const char* kind_of(Executor& ex, const std::string& name) {
  static constexpr std::string_view keywords[] = {"if", "then", "else", "elif", "fi", "case", "esac", "for",
                                                  "while", "until", "do", "done", "function", "{", "}", "!", "[[", "]]"};
  for (auto k : keywords)
    if (k == name) return "keyword";
  if (ex.state().functions.count(name)) return "function";
  if (find_builtin(name)) return "builtin";
  return nullptr;
}

}  // namespace

NOLU_SHELL_BUILTIN(builtin_type) {
  bool terse = false;
  int status = 0;
  std::string out;
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (args[i] == "-t") {
      terse = true;
      continue;
    }
    if (args[i].size() > 1 && args[i].starts_with("-")) co_return unsupported_option(ex, io, "type", args[i]);
    const char* kind = kind_of(ex, args[i]);
    if (!kind) {
      if (!terse) NOLU_CO_TRY_VOID(io.err().write(fmt::format("type: {}: not found\n", args[i])));
      status = 1;
      continue;
    }
    if (terse) out += std::string(kind) + "\n";
    else if (std::string_view(kind) == "builtin") out += args[i] + " is a shell builtin\n";
    else if (std::string_view(kind) == "keyword") out += args[i] + " is a shell keyword\n";
    else out += args[i] + " is a function\n";
  }
  NOLU_CO_TRY_VOID(io.out().write(out));
  co_return status;
}

NOLU_SHELL_BUILTIN(builtin_command) {
  std::size_t i = 1;
  bool describe = args[0] == "which";
  while (i < args.size() && args[i].starts_with("-") && args[i].size() > 1) {
    if (args[i] == "-v" || args[i] == "-V") describe = true;
    else if (args[i] == "--") {
      ++i;
      break;
    } else if (args[i] != "-p") {  // -p, the default search path: there is only one
      co_return unsupported_option(ex, io, args[0], args[i]);
    }
    ++i;
  }
  if (i >= args.size()) co_return 0;
  if (describe) {
    std::string out;
    int status = 0;
    for (; i < args.size(); ++i) {
      if (kind_of(ex, args[i])) out += args[i] + "\n";
      else status = 1;
    }
    NOLU_CO_TRY_VOID(io.out().write(out));
    co_return status;
  }
  // Built-ins only: `command` skips functions.
  Builtin b = find_builtin(args[i]);
  if (!b) co_return ex.fail(io, args[i], "command not found", 127);
  std::vector<std::string> rest(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  co_return co_await b(ex, io, rest);
}

NOLU_SHELL_BUILTIN(builtin_env) {
  std::size_t i = 1;
  bool clear = false;
  std::vector<std::string> unset;
  for (; i < args.size() && args[i].size() > 1 && args[i][0] == '-'; ++i) {
    const std::string& a = args[i];
    if (a == "--") {
      ++i;
      break;
    }
    if (a == "--ignore-environment") {
      clear = true;
    } else if (a.starts_with("--unset=")) {
      unset.push_back(a.substr(8));
    } else if (a == "--unset") {
      if (i + 1 >= args.size()) co_return ex.fail(io, "env", "option '--unset' requires an argument", 125);
      unset.push_back(args[++i]);
    } else if (a.starts_with("--")) {
      co_return unsupported_option(ex, io, "env", a.substr(0, a.find('=')));
    } else {
      for (std::size_t k = 1; k < a.size(); ++k) {
        const char c = a[k];
        if (c == 'i') {
          clear = true;
        } else if (c == 'u') {
          if (k + 1 < a.size()) unset.push_back(a.substr(k + 1));
          else if (i + 1 < args.size()) unset.push_back(args[++i]);
          else co_return ex.fail(io, "env", "option requires an argument -- 'u'", 125);
          break;
        } else if (std::strchr("0CSv", c) != nullptr) {
          co_return unsupported_option(ex, io, "env", std::string{'-', c});
        } else {
          co_return ex.fail(io, "env", fmt::format("invalid option -- '{}'", c), 125);
        }
      }
    }
  }
  // "-" alone is -i.
  if (i < args.size() && args[i] == "-") {
    clear = true;
    ++i;
  }
  std::vector<std::pair<std::string, std::string>> assigns;
  for (; i < args.size(); ++i) {
    auto eq = args[i].find('=');
    if (eq == std::string::npos || eq == 0) break;
    assigns.emplace_back(args[i].substr(0, eq), args[i].substr(eq + 1));
  }
  auto& st = ex.state();
  // Changes are undone when the command ends (the command runs in this shell).
  std::vector<std::pair<std::string, std::optional<Variable>>> saved;
  ShellState* state = &st;
  Defer restore([&] {
    for (auto it = saved.rbegin(); it != saved.rend(); ++it) state->restore(it->first, std::move(it->second));
  });
  auto remember = [&](const std::string& name) {
    const Variable* old = st.find(name);
    saved.emplace_back(name, old ? std::optional<Variable>(*old) : std::nullopt);
  };
  if (clear) {
    std::vector<std::string> exported;
    for (auto& [name, v] : st.vars)
      if (v.exported) exported.push_back(name);
    for (auto& name : exported) {
      remember(name);
      st.unset(name);
    }
  }
  for (auto& name : unset) {
    remember(name);
    st.unset(name);
  }
  for (auto& [name, value] : assigns) {
    remember(name);
    NOLU_CO_TRY_VOID(ex.set_var(name, value, true));
  }
  if (i >= args.size()) {
    std::vector<std::pair<std::string, std::string>> vars;
    for (auto& [name, v] : st.vars)
      if (v.exported) vars.emplace_back(name, v.value());
    std::sort(vars.begin(), vars.end());
    std::string out;
    for (auto& [name, value] : vars) out += name + "=" + value + "\n";
    NOLU_CO_TRY_VOID(io.out().write(out));
    co_return 0;
  }
  std::vector<std::string> argv(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  co_return co_await ex.invoke(std::move(argv), io);
}

NOLU_SHELL_BUILTIN(builtin_printenv) {
  std::string out;
  int status = 0;
  if (args.size() == 1) {
    std::vector<std::pair<std::string, std::string>> vars;
    for (auto& [name, v] : ex.state().vars)
      if (v.exported) vars.emplace_back(name, v.value());
    std::sort(vars.begin(), vars.end());
    for (auto& [name, value] : vars) out += name + "=" + value + "\n";
  }
  for (std::size_t i = 1; i < args.size(); ++i) {
    const Variable* v = ex.state().find(args[i]);
    if (v && v->exported) out += v->value() + "\n";
    else status = 1;
  }
  NOLU_CO_TRY_VOID(io.out().write(out));
  co_return status;
}

// ---- xargs ----

namespace {

// xargs input split into items as it arrives. Items are blank-separated,
// with quotes and backslashes (a quote ends on its line), or separated by
// one byte (-0, -d; none when the delimiter is a byte no UTF-8 character
// is, which GNU xargs never finds in the UTF-8 locale); with -I each line
// is one item. Lines that hold items are counted for -L: one ending in a
// blank, escaped or not, goes on on the next line that holds any. The
// items, and the one being read (which may grow without end), are held in
// the run's budget before they grow.
class XargsItems {
 public:
  enum class Mode : std::uint8_t { Blanks, Delimiter, Lines };
  XargsItems(Executor& ex, Mode mode, std::optional<char> delimiter)
      : mode_(mode), delimiter_(delimiter), current_held_(ex), items_held_(ex) {}

  // Splits `text` into items: the error of an unmatched quote, or the
  // memory-limit error.
  [[nodiscard]] Result<std::optional<std::string>, ShellError> feed(std::string_view text) {
    for (char c : text) {
      auto error = step(c);
      if (refused_) return make_unexpected(std::move(*refused_));
      if (error) return error;
    }
    return std::nullopt;
  }
  // The input ended.
  [[nodiscard]] Result<std::optional<std::string>, ShellError> finish() {
    if (quote_) return unmatched_quote();
    if (mode_ == Mode::Delimiter) {
      if (have_) end_delimited();
    } else {
      end_line();
    }
    if (refused_) return make_unexpected(std::move(*refused_));
    return std::nullopt;
  }
  // Takes the first `count` items out for a command. They stay held until
  // release().
  [[nodiscard]] std::vector<std::string> take(std::size_t count) {
    count = std::min(count, items.size());
    for (std::size_t k = 0; k < count; ++k) bytes -= std::min(bytes, items[k].size() + 1);
    std::vector<std::string> taken(std::make_move_iterator(items.begin()),
                                   std::make_move_iterator(items.begin() + static_cast<std::ptrdiff_t>(count)));
    items.erase(items.begin(), items.begin() + static_cast<std::ptrdiff_t>(count));
    for (auto& end : line_ends) end -= std::min(end, count);
    std::erase(line_ends, std::size_t{0});
    return taken;
  }
  // The command that took items has run: only the items left stay held.
  void release() {
    std::uint64_t kept = 0;
    for (const auto& item : items) kept += item.capacity();
    items_held_.shrink(items_held_.bytes() - std::min(items_held_.bytes(), kept));
  }

  std::vector<std::string> items;
  std::vector<std::size_t> line_ends;  // items.size() after each line that held items
  std::size_t bytes = 0;               // of the items

 private:
  [[nodiscard]] std::string unmatched_quote() const {
    return fmt::format("unmatched {} quote; by default quotes are special to xargs unless you use the -0 option",
                       quote_ == '\'' ? "single" : "double");
  }
  std::optional<std::string> step(char c) {
    if (mode_ == Mode::Delimiter) {
      if (c == delimiter_) end_delimited();
      else add(c);
      return std::nullopt;
    }
    const bool blank = c == ' ' || c == '\t';
    if (escaped_) {
      escaped_ = false;
      add(c);
      blank_last_ = blank;
      return std::nullopt;
    }
    if (quote_) {
      if (c == '\n') return unmatched_quote();
      if (c == quote_) quote_ = 0;
      else add(c);
      return std::nullopt;
    }
    if (c == '\n') {
      end_line();
      return std::nullopt;
    }
    if (blank && (mode_ == Mode::Blanks || !have_)) {
      // -I (Lines): a line is one item, blanks and all but those it starts with.
      if (have_) end_item();
      blank_last_ = true;
      return std::nullopt;
    }
    line_empty_ = false;
    if (c == '\'' || c == '"') {
      quote_ = c;
      have_ = true;
    } else if (c == '\\') {
      escaped_ = true;
      have_ = true;
    } else {
      add(c);
    }
    blank_last_ = false;
    return std::nullopt;
  }
  void add(char c) {
    have_ = true;
    if (refused_) return;
    if (current_.size() == current_.capacity()) {
      auto room = reserve_within(current_held_, current_, 1, "xargs input");
      if (!room) {
        refused_ = std::move(room).error();
        return;
      }
    }
    current_ += c;
  }
  void end_item() {
    bytes += current_.size() + 1;
    // The item's memory moves from one holding to the other.
    const std::uint64_t cap = current_.capacity();
    current_held_.shrink(current_held_.bytes());
    if (auto held = items_held_.grow(cap, "xargs input"); !held && !refused_) refused_ = std::move(held).error();
    items.push_back(std::move(current_));
    current_ = std::string();
    have_ = false;
  }
  // With a delimiter, each item is a line of its own (for -L).
  void end_delimited() {
    end_item();
    line_ends.push_back(items.size());
  }
  void end_line() {
    if (have_) end_item();
    // A line of blanks or nothing leaves the line before it as it was.
    if (std::exchange(line_empty_, true)) return;
    // A line ending in a blank goes on on the next one.
    const bool continued = mode_ == Mode::Blanks && blank_last_;
    blank_last_ = false;
    if (!continued && items.size() > (line_ends.empty() ? 0 : line_ends.back())) line_ends.push_back(items.size());
  }

  Mode mode_;
  std::optional<char> delimiter_;
  std::string current_;
  Held current_held_;  // current_'s capacity
  Held items_held_;    // the items' capacities
  std::optional<ShellError> refused_;
  bool have_ = false;
  char quote_ = 0;
  bool escaped_ = false;
  bool blank_last_ = false;
  bool line_empty_ = true;  // the line read so far holds only blanks
};

// The byte `-d SPEC` names, as GNU xargs reads it: one character, or an
// escape: \a \b \f \n \r \t \v \\ (what follows them is ignored), \ and
// octal digits, \x and hexadecimal ones (strtoul's forms: blanks and a sign
// first, 0x after \x). nullopt for a byte no UTF-8 character is, which
// GNU xargs never finds in its input in the UTF-8 locale; the error, in
// GNU's words, for anything else.
Result<std::optional<char>, std::string> xargs_delimiter(const std::string& spec) {
  if (spec.size() == 1) {
    if (static_cast<unsigned char>(spec[0]) >= 0x80) return std::optional<char>();
    return std::optional<char>(spec[0]);
  }
  if (spec.size() < 2 || spec[0] != '\\')
    return make_unexpected(fmt::format(
        "Invalid input delimiter specification {}: the delimiter must be either a single character or an escape "
        "sequence starting with \\.",
        spec));
  constexpr std::string_view kNamed = "abfnrtv\\";
  constexpr std::string_view kMeant = "\a\b\f\n\r\t\v\\";
  if (const auto at = kNamed.find(spec[1]); at != std::string_view::npos) return std::optional<char>(kMeant[at]);
  const bool hex = spec[1] == 'x';
  if (!hex && !std::isdigit(static_cast<unsigned char>(spec[1])))
    return make_unexpected(fmt::format("Invalid escape sequence {} in input delimiter specification.", spec));
  const char* digits = spec.c_str() + (hex ? 2 : 1);
  char* end = nullptr;
  errno = 0;
  const unsigned long value = std::strtoul(digits, &end, hex ? 16 : 8);
  if (errno == ERANGE || value > 0xFF)
    return make_unexpected(fmt::format(
        "Invalid escape sequence {} in input delimiter specification; character values must not exceed {}.", spec,
        hex ? "ff" : "377"));
  if (*end != '\0')
    return make_unexpected(fmt::format(
        "Invalid escape sequence {} in input delimiter specification; trailing characters {} not recognised.", spec,
        end));
  if (value >= 0x80) return std::optional<char>();
  return std::optional<char>(static_cast<char>(value));
}

// The size of the arguments xargs gives one command, as GNU xargs's default
// command buffer.
constexpr std::size_t kXargsCommandBytes = 128 * 1024;

constexpr char kXargsReplace = '\x01';
constexpr char kXargsMaxLines = '\x02';
constexpr LongOption kXargsLongs[] = {{"null", '0'},
                                      {"no-run-if-empty", 'r'},
                                      {"verbose", 't'},
                                      {"max-args", 'n'},
                                      {"delimiter", 'd'},
                                      {"max-procs", 'P'},
                                      {"replace", kXargsReplace, LongArg::Optional},
                                      {"max-lines", kXargsMaxLines, LongArg::Optional}};

}  // namespace

// Commands run as their items arrive: a batch (of -n items, -L lines, one
// -I line, or what fits the command buffer) runs as soon as it is full, so
// xargs streams and stops with its input's writer.
NOLU_SHELL_BUILTIN(builtin_xargs) {
  // -P (parallel runs) runs them one after the other, which prints the
  // same; -i and -l are the old -I {} and -L 1.
  ParsedArgs p = parse_args(args, {"0rtn:I:L:d:P:il|aEeopsx", kXargsLongs});
  if (!p.ok()) co_return usage_error(ex, io, "xargs", p);
  std::vector<std::string> command = p.operands;
  if (command.empty()) command.push_back("echo");
  for (const auto& [c, v] : p.values) {
    if (c == 'd') {
      if (auto d = xargs_delimiter(v); !d) co_return ex.fail(io, "xargs", d.error(), 1);
      continue;
    }
    if (c != 'n' && c != 'L' && c != kXargsMaxLines) continue;
    auto n = parse_int(v);
    if (!n || *n < 1) co_return ex.fail(io, "xargs", fmt::format("invalid number {}", quote(v)), 1);
  }
  // -n, -L (-l, --max-lines) and -I (-i, --replace) in the order given, as
  // GNU xargs takes them: -I and -L drop the others given before them, -n
  // drops an earlier -L, and an earlier -I unless it is -n 1 (-I takes one
  // line a command anyway); with a warning for each.
  std::optional<std::string> replace;
  std::size_t max_args = 0, max_lines = 0;
  std::map<char, std::size_t> taken;
  // The value of the next occurrence of `key`, or null (--replace and
  // --max-lines may come without one).
  auto value_of = [&](char key) -> const std::string* {
    std::vector<const std::string*> values;
    for (const auto& [c, v] : p.values)
      if (c == key) values.push_back(&v);
    const std::size_t k = taken[key]++;
    const auto given = static_cast<std::size_t>(std::count(p.flags.begin(), p.flags.end(), key));
    if (values.size() == given) return values[k];
    return values.empty() ? nullptr : values.back();
  };
  auto drop = [&](const char* earlier, const char* later) -> Done {
    return io.err().write(fmt::format(
        "xargs: warning: options {} and {} are mutually exclusive, ignoring previous {} value\n", earlier, later,
        earlier));
  };
  for (char c : p.flags) {
    if (c == 'I' || c == 'i' || c == kXargsReplace) {
      const std::string* v = c == 'i' ? nullptr : value_of(c);
      if (max_args) NOLU_CO_TRY_VOID(drop("--max-args", "--replace/-I/-i"));
      if (max_lines) NOLU_CO_TRY_VOID(drop("--max-lines", "--replace/-I/-i"));
      max_args = max_lines = 0;
      replace = v ? *v : "{}";
    } else if (c == 'L' || c == 'l' || c == kXargsMaxLines) {
      const std::string* v = c == 'l' ? nullptr : value_of(c);
      const char* named = c == 'L' ? "-L" : "--max-lines/-l";
      if (max_args) NOLU_CO_TRY_VOID(drop("--max-args", named));
      if (replace) NOLU_CO_TRY_VOID(drop("--replace", named));
      max_args = 0;
      replace.reset();
      max_lines = v ? static_cast<std::size_t>(*parse_int(*v)) : 1;
    } else if (c == 'n') {
      max_args = static_cast<std::size_t>(*parse_int(*value_of(c)));
      if (max_lines) NOLU_CO_TRY_VOID(drop("--max-lines", "--max-args/-n"));
      max_lines = 0;
      if (replace && max_args != 1) {
        NOLU_CO_TRY_VOID(drop("--replace", "--max-args/-n"));
        replace.reset();
      }
    }
  }
  if (replace) max_args = max_lines = 0;
  XargsItems::Mode mode = XargsItems::Mode::Blanks;
  std::optional<char> delimiter = '\n';
  if (p.has('0') || p.value('d')) {
    // The last of -0 and -d given.
    mode = XargsItems::Mode::Delimiter;
    const bool null = p.flags.find_last_of('0') != std::string::npos &&
                      (!p.value('d') || p.flags.find_last_of('0') > p.flags.find_last_of('d'));
    delimiter = null ? std::optional<char>('\0') : *xargs_delimiter(*p.value('d'));
  } else if (replace) {
    mode = XargsItems::Mode::Lines;
  }
  XargsItems input(ex, mode, delimiter);
  std::size_t command_bytes = 0;
  for (const auto& c : command) command_bytes += c.size() + 1;
  Io sub = io;
  sub.in = std::make_shared<Input>();
  int status = 0;
  bool ran = false;
  bool warned_nul = false;
  // Runs the command over the first `count` items (the whole of them when
  // they are fewer); false when xargs must stop (127, a command not found).
  auto run_batch = [&](std::size_t count) -> Task<Result<bool, ShellError>> {
    std::vector<std::string> taken = input.take(count);
    std::vector<std::string> argv;
    if (replace) {
      for (auto& c : command) {
        std::string arg = c;
        for (std::size_t pos = 0; !replace->empty() && (pos = arg.find(*replace, pos)) != std::string::npos;) {
          arg.replace(pos, replace->size(), taken[0]);
          pos += taken[0].size();
        }
        argv.push_back(std::move(arg));
      }
    } else {
      argv = command;
      for (auto& item : taken) argv.push_back(std::move(item));
    }
    // An argument ends at a NUL byte, as the C string a program gets.
    bool cut = false;
    for (auto& arg : argv) {
      if (const auto nul = arg.find('\0'); nul != std::string::npos) {
        arg.resize(nul);
        cut = true;
      }
    }
    if (cut && !std::exchange(warned_nul, true))
      NOLU_CO_TRY_VOID(io.err().write(
          "xargs: WARNING: a NUL character occurred in the input.  It cannot be passed through in the argument "
          "list.  Did you mean to use the --null option?\n"));
    ran = true;
    if (p.has('t')) NOLU_CO_TRY_VOID(io.err().write(join(argv, " ") + "\n"));
    auto st = co_await ex.invoke(std::move(argv), sub);
    input.release();
    if (!st) co_return make_unexpected(std::move(st).error());
    if (*st == 127) {
      status = 127;
      co_return false;
    }
    if (*st != 0) status = 123;
    co_return true;
  };
  // The items of the next command, once there are enough of them.
  auto ready = [&](bool at_end) -> std::size_t {
    const auto& lines = input.line_ends;
    // -I: one line a command, or one item where a delimiter separates them.
    if (replace) return (mode == XargsItems::Mode::Delimiter ? input.items.empty() : lines.empty()) ? 0 : 1;
    if (max_lines > 0) {
      if (lines.size() >= max_lines) return lines[max_lines - 1];
      return at_end ? input.items.size() : 0;
    }
    if (max_args > 0 && input.items.size() >= max_args) return max_args;
    if (input.bytes + command_bytes > kXargsCommandBytes) {
      // As many as fit the command buffer.
      std::size_t n = 0, size = command_bytes;
      while (n < input.items.size() && size + input.items[n].size() + 1 <= kXargsCommandBytes)
        size += input.items[n++].size() + 1;
      return std::max<std::size_t>(n, 1);
    }
    return at_end ? input.items.size() : 0;
  };
  LineReader reader(ex);
  reader.use(*io.in);
  reader.raw();
  bool more = true;
  while (more) {
    NOLU_CO_AWAIT_TRY(more, reader.fill());
    std::optional<std::string> error;
    if (more) {
      std::string_view block;
      while (!error && reader.next_block(block)) error = NOLU_CO_TRY(input.feed(block));
    } else {
      error = NOLU_CO_TRY(input.finish());
    }
    if (error) co_return ex.fail(io, "xargs", *error, 1);
    for (std::size_t n; (n = ready(!more)) > 0;) {
      NOLU_CO_AWAIT_TRY(bool go_on, run_batch(n));
      if (!go_on) co_return status;
    }
  }
  // With no input at all the command runs once, without items, unless -r;
  // with -I there is no item to put in: nothing runs (as in GNU xargs).
  if (!ran && !p.has('r') && !replace) {
    NOLU_CO_AWAIT_TRY(bool go_on, run_batch(0));
    (void)go_on;
  }
  co_return status;
}

NOLU_SHELL_BUILTIN(builtin_let) {
  if (args.size() < 2) co_return ex.fail(io, "let", "expression expected");
  std::int64_t last = 0;
  for (std::size_t i = 1; i < args.size(); ++i) {
    auto v = NOLU_CO_TRY(ex.arith(args[i], io, "let"));
    if (!v) co_return 1;
    last = *v;
  }
  co_return last != 0 ? 0 : 1;
}

namespace {

// "declare -ir n=\"5\"", as declare -p prints a variable.
std::string declaration(std::string_view name, const Variable& v) {
  std::string attrs;
  if (v.integer) attrs += 'i';
  if (v.readonly) attrs += 'r';
  if (v.exported) attrs += 'x';
  return fmt::format("declare -{} {}={}\n", attrs.empty() ? "-" : attrs, name, declare_quoted(v.value()));
}

}  // namespace

// declare, typeset, local and readonly: NAME[=value] operands with the
// attributes -i (integer: values are evaluated as arithmetic), -r
// (readonly), -x (exported); -p prints declarations. Inside a function
// the names are local unless -g (readonly and export are always global).
// Arrays and the other attributes are refused.
NOLU_SHELL_BUILTIN(builtin_declare) {
  const std::string& cmd = args[0];
  bool readonly = cmd == "readonly", print = false;
  std::optional<bool> integer, exported;
  bool global = cmd == "readonly" || cmd == "export";
  std::vector<std::string> operands;
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--" && operands.empty()) continue;
    if (a.size() > 1 && (a[0] == '-' || a[0] == '+') && operands.empty()) {
      const bool on = a[0] == '-';
      for (char c : std::string_view(a).substr(1)) {
        if (c == 'a' || c == 'A') co_return ex.fail(io, cmd, "-a, -A: arrays are not supported", 2);
        if (c == 'i') integer = on;
        else if (c == 'x') exported = on;
        else if (c == 'r' && on) readonly = true;
        else if (c == 'g' && cmd != "local") global = true;
        else if (c == 'p') print = true;
        else co_return unsupported_option(ex, io, cmd, std::string{a[0], c});
      }
      continue;
    }
    operands.push_back(a);
  }
  auto& st = ex.state();
  if (print || (operands.empty() && (readonly || integer || exported))) {
    std::string out;
    int status = 0;
    if (operands.empty()) {
      for (auto& [name, v] : sorted_vars(st))
        if ((!readonly || v->readonly) && (!integer || v->integer) && (!exported || v->exported))
          out += declaration(name, *v);
    }
    for (const auto& name : operands) {
      if (const Variable* v = st.find(name)) {
        out += declaration(name, *v);
      } else {
        NOLU_CO_TRY_VOID(io.err().write(fmt::format("{}: {}: not found\n", cmd, name)));
        status = 1;
      }
    }
    NOLU_CO_TRY_VOID(io.out().write(out));
    co_return status;
  }
  if (operands.empty()) {
    std::vector<std::string> list{"set"};
    co_return co_await builtin_set(ex, io, list);
  }
  const bool local = ex.in_function_call() && !global;
  int status = 0;
  for (const auto& op : operands) {
    NameValue nv = split_assignment(op);
    if (!is_valid_name(nv.name)) {
      NOLU_CO_TRY_VOID(io.err().write(fmt::format("{}: `{}': not a valid identifier\n", cmd, op)));
      status = 1;
      continue;
    }
    const Variable* old = st.find(nv.name);
    if (old && old->readonly && (nv.value || local)) {
      NOLU_CO_TRY_VOID(io.err().write(fmt::format("{}: {}: readonly variable\n", cmd, nv.name)));
      status = 1;
      continue;
    }
    if (local) {
      auto& scope = st.scopes.back();
      bool shadowed = std::any_of(scope.begin(), scope.end(), [&](const auto& s) { return s.name == nv.name; });
      if (!shadowed) {
        scope.push_back({nv.name, old ? std::optional<Variable>(*old) : std::nullopt});
        // A new local starts unset and without the outer attributes.
        if (!nv.value || !nv.append) st.unset(nv.name);
      }
    }
    // Attributes first, so an integer's value is evaluated.
    if (!st.find(nv.name) && (nv.value || integer || readonly || exported)) NOLU_CO_TRY_VOID(ex.set_var(nv.name, ""));
    auto it = st.vars.find(nv.name);
    if (it != st.vars.end()) {
      if (integer) it->second.integer = *integer;
      if (exported) it->second.exported = *exported;
    }
    if (nv.value) {
      bool ok = NOLU_CO_TRY(ex.assign(io, nv.name, *nv.value, nv.append));
      if (!ok) status = 1;
      if (ex.state().find(nv.name) == nullptr) continue;
    }
    if (readonly) st.vars.find(nv.name)->second.readonly = true;
  }
  co_return status;
}

NOLU_SHELL_BUILTIN(builtin_mkfifo) {
  if (args.size() < 2) co_return ex.fail(io, "mkfifo", "missing operand");
  int status = 0;
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (args[i].starts_with("-")) co_return unsupported_option(ex, io, "mkfifo", args[i]);
    auto r = co_await ex.fs().make_fifo(ex.resolve(args[i]), 0666);
    if (!r) status = NOLU_CO_TRY(ex.fail(io, "mkfifo", r.error()));
  }
  co_return status;
}

}  // namespace nolu::shell::exec
