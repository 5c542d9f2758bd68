/*
 * Looks up command names in a constant table and supplies the option parsing that commands share.
 * A command hands its argument vector and an OptionSpec to parse_args, which prints nothing and
 * only records flags, values, operands and the first fault in a ParsedArgs. The caller must test
 * ok() before using the result and can report a fault through usage_error. parse_command_line
 * bundles those steps with an operand count check. Nothing here keeps state between calls.
 */
#include "builtins.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>

namespace nolu::shell::exec {

namespace {

// Several names may share one function: "sh" and "bash" both run builtin_bash, so a function that
// must tell them apart looks at args[0].
struct Entry {
  std::string_view name;
  Builtin fn;
};

// Sorted by name for binary search.
constexpr std::array kBuiltins = {
    Entry{".", builtin_source}, Entry{":", builtin_colon}, Entry{"[", builtin_test},
    Entry{"basename", builtin_basename}, Entry{"bash", builtin_bash}, Entry{"break", builtin_break},
    Entry{"cat", builtin_cat}, Entry{"cd", builtin_cd}, Entry{"chmod", builtin_chmod},
    Entry{"command", builtin_command}, Entry{"continue", builtin_continue}, Entry{"cp", builtin_cp},
    Entry{"cut", builtin_cut}, Entry{"declare", builtin_declare}, Entry{"dirname", builtin_dirname},
    Entry{"echo", builtin_echo}, Entry{"env", builtin_env}, Entry{"eval", builtin_eval},
    Entry{"exit", builtin_exit}, Entry{"export", builtin_export}, Entry{"false", builtin_false},
    Entry{"find", builtin_find}, Entry{"grep", builtin_grep}, Entry{"head", builtin_head},
    Entry{"let", builtin_let}, Entry{"ln", builtin_ln}, Entry{"local", builtin_local},
    Entry{"ls", builtin_ls}, Entry{"mkdir", builtin_mkdir}, Entry{"mkfifo", builtin_mkfifo},
    Entry{"mv", builtin_mv}, Entry{"printenv", builtin_printenv}, Entry{"printf", builtin_printf},
    Entry{"pwd", builtin_pwd}, Entry{"read", builtin_read}, Entry{"readlink", builtin_readlink},
    Entry{"readonly", builtin_declare}, Entry{"realpath", builtin_realpath}, Entry{"return", builtin_return}, Entry{"rev", builtin_rev},
    Entry{"rm", builtin_rm}, Entry{"rmdir", builtin_rmdir}, Entry{"sed", builtin_sed},
    Entry{"seq", builtin_seq}, Entry{"set", builtin_set}, Entry{"sh", builtin_bash},
    Entry{"shift", builtin_shift}, Entry{"sleep", builtin_sleep}, Entry{"sort", builtin_sort},
    Entry{"source", builtin_source}, Entry{"tac", builtin_tac}, Entry{"tail", builtin_tail},
    Entry{"tee", builtin_tee}, Entry{"test", builtin_test}, Entry{"touch", builtin_touch},
    Entry{"tr", builtin_tr}, Entry{"true", builtin_colon}, Entry{"type", builtin_type},
    Entry{"typeset", builtin_declare}, Entry{"uniq", builtin_uniq}, Entry{"unset", builtin_unset},
    Entry{"wc", builtin_wc}, Entry{"which", builtin_command}, Entry{"xargs", builtin_xargs},
    Entry{"yes", builtin_yes},
};

}  // namespace

// The order of kBuiltins must be plain byte order, which puts "." and ":" before "[" and "["
// before the lowercase letters. An entry out of place can make lookups miss names that are in the
// table.
Builtin find_builtin(std::string_view name) {
  auto it = std::lower_bound(kBuiltins.begin(), kBuiltins.end(), name,
                             [](const Entry& e, std::string_view n) { return e.name < n; });
  // lower_bound gives the first name not less than the one sought, so "catx" lands on "cd" and has
  // to be rejected here.
  if (it == kBuiltins.end() || it->name != name) return nullptr;
  return it->fn;
}

// A narrower set than kBuiltins: "cat" and "env" are found by find_builtin but are not listed
// here. The list is kept by hand, so a new shell built-in needs an entry in both. It is scanned
// linearly, and its order does not matter.
bool is_shell_builtin(std::string_view name) {
  static constexpr std::string_view kShell[] = {
      ".",      ":",        "[",     "break", "cd",    "command", "continue", "declare", "echo",  "eval",
      "exit",   "export",   "false", "let",   "local", "printf",  "pwd",      "read",    "readonly",
      "return", "set",      "shift", "source", "test", "true",    "type",     "typeset", "unset"};
  return std::find(std::begin(kShell), std::end(kShell), name) != std::end(kShell);
}

// Searches from the back so that the last one wins: after "-n 1 -n 2" the value of 'n' is "2". The
// pointer refers into `values` and lasts only as long as that vector is unchanged.
const std::string* ParsedArgs::value(char c) const {
  for (auto it = values.rbegin(); it != values.rend(); ++it)
    if (it->first == c) return &it->second;
  return nullptr;
}

namespace {

// Whether option `c` of `spec` takes a value (it is followed by ':').
bool takes_value(std::string_view spec, char c) {
  auto at = spec.find(c);
  return at != std::string_view::npos && at + 1 < spec.size() && spec[at + 1] == ':';
}

}  // namespace

ParsedArgs parse_args(const std::vector<std::string>& args, OptionSpec options, bool anywhere) {
  ParsedArgs out;
  const auto bar = options.shorts.find('|');
  const std::string_view spec = options.shorts.substr(0, bar);
  const std::string_view refused =
      bar == std::string_view::npos ? std::string_view() : options.shorts.substr(bar + 1);
  // Parsing goes on after a fault, but only the first message is kept.
  auto fault = [&](std::string message) {
    if (out.error.empty()) out.error = std::move(message);
  };
  bool options_done = false;
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    // An empty word and "-" alone are operands too.
    if (options_done || a.size() < 2 || a[0] != '-') {
      out.operands.push_back(a);
      if (!anywhere) options_done = true;
      continue;
    }
    if (a == "--") {
      options_done = true;
      continue;
    }
    if (a[1] == '-') {
      // --name, --name=value, --name value
      const auto eq = a.find('=');
      // For "--max-args=5", eq is 10 and the name is the 8 characters after the dashes,
      // "max-args".
      const std::string_view name = std::string_view(a).substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
      const LongOption* found = nullptr;
      for (const LongOption& lo : options.longs)
        if (lo.name == name) found = &lo;
      const std::string shown = a.substr(0, eq);
      if (!found) {
        fault(fmt::format("unsupported option '{}'", shown));
        continue;
      }
      // A key above ' ' is a short option letter, so the short spec decides whether it takes a
      // value and found->arg is ignored.
      const bool letter = static_cast<unsigned char>(found->key) > ' ';
      const LongArg arg = letter ? (takes_value(spec, found->key) ? LongArg::Required : LongArg::None) : found->arg;
      // The flag is recorded even when no value follows, so an Optional option given bare appears
      // in `flags` without an entry in `values`; builtin_xargs compares the two counts.
      out.flags += found->key;
      if (eq != std::string::npos) {
        if (arg == LongArg::None) fault(fmt::format("option '{}' doesn't allow an argument", shown));
        else out.values.emplace_back(found->key, a.substr(eq + 1));
      } else if (arg == LongArg::Required) {
        // The next word is taken as the value whatever it looks like, even "--" or another option.
        if (i + 1 < args.size()) out.values.emplace_back(found->key, args[++i]);
        else fault(fmt::format("option '{}' requires an argument", shown));
      }
      continue;
    }
    for (std::size_t k = 1; k < a.size(); ++k) {
      const char c = a[k];
      if (options.digits && c >= '0' && c <= '9') {
        // The digit run may reach the end of the word, where the search returns npos; min turns
        // that into the word's length.
        const std::size_t end = std::min(a.find_first_not_of("0123456789", k), a.size());
        out.flags += options.digits;
        out.values.emplace_back(options.digits, a.substr(k, end - k));
        // The loop's own ++k then moves to the first character after the digits.
        k = end - 1;
        continue;
      }
      // ':' is a marker inside the spec, so it must not match as an option letter.
      if (spec.find(c) == std::string_view::npos || c == ':') {
        if (refused.find(c) != std::string_view::npos) fault(fmt::format("unsupported option '-{}'", c));
        else fault(fmt::format("invalid option -- '{}'", c));
        break;
      }
      out.flags += c;
      if (takes_value(spec, c)) {
        // The rest of the word is the value if there is any: "-rn5" sets r, then gives n the value
        // "5".
        if (k + 1 < a.size()) out.values.emplace_back(c, a.substr(k + 1));
        else if (i + 1 < args.size()) out.values.emplace_back(c, args[++i]);
        else fault(fmt::format("option requires an argument -- '{}'", c));
        break;
      }
    }
  }
  return out;
}

Status unsupported_option(Executor& ex, Io& io, std::string_view cmd, std::string_view option) {
  return ex.fail(io, cmd, fmt::format("unsupported option '{}'", option), 2);
}

Status usage_error(Executor& ex, Io& io, std::string_view cmd, const ParsedArgs& parsed) {
  return ex.fail(io, cmd, parsed.error, 2);
}

// An empty optional means the command may go on with `out`; otherwise the fault has been reported
// and the caller returns the status it holds.
std::optional<Status> parse_command_line(Executor& ex, Io& io, const std::vector<std::string>& args,
                                         OptionSpec spec, ParsedArgs& out, std::size_t min_operands,
                                         std::string_view missing) {
  out = parse_args(args, spec, true);
  if (!out.ok()) return usage_error(ex, io, args[0], out);
  if (out.operands.size() < min_operands) return ex.fail(io, args[0], missing);
  return std::nullopt;
}

// Quotes inside `path` are not escaped, so the result suits messages but not text to be parsed
// again.
std::string quote(std::string_view path) { return fmt::format("'{}'", path); }

}  // namespace nolu::shell::exec
