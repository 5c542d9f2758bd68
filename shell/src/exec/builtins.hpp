#pragma once
// The built-in commands and what they share. Every built-in has the
// signature of `Builtin`: args[0] is its name; it reads standard input from
// io.in, writes to io.out()/io.err(), and touches files only through the
// executor's filesystem.
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "executor.hpp"
#include "lines.hpp"

namespace nolu::shell::exec {

// A long option of a command: "--name", or "--name=VALUE" / "--name VALUE"
// when it takes a value, read as the option `key`. A key is the option
// letter of the short form, or a code of its own below ' ' for an option
// that has no short form; such an option takes a value as `arg` says (a
// letter takes one when the short spec says so).
enum class LongArg : std::uint8_t { None, Required, Optional };
struct LongOption {
  std::string_view name;
  char key;
  LongArg arg = LongArg::None;
};

// The options of one command. `shorts` lists the option letters; a letter
// followed by ':' takes a value ("-n 5" or "-n5"). Letters after a '|' are
// options the real tool has and this one does not: they are refused
// ("unsupported option"), never accepted and ignored. `longs` maps the long
// options it carries out to their keys; any other long option is refused
// the same way.
struct OptionSpec {
  constexpr OptionSpec(const char* shorts, std::span<const LongOption> longs = {}) : shorts(shorts), longs(longs) {}
  constexpr OptionSpec(std::string_view shorts, std::span<const LongOption> longs = {})
      : shorts(shorts), longs(longs) {}
  std::string_view shorts;
  std::span<const LongOption> longs;
  // When set, "-NUM" is this option with the value NUM (grep -2 is -C 2).
  char digits = 0;
};

// Leading options of a command line (see OptionSpec). Parsing stops at
// "--", at the first operand, or at "-" alone (an operand).
struct ParsedArgs {
  std::string flags;  // every option key seen, in order
  std::vector<std::pair<char, std::string>> values;
  std::vector<std::string> operands;
  // The first fault of the command line, as its message ("invalid option
  // -- 'x'", "unsupported option '--foo'", ...); empty when there is none.
  std::string error;

  [[nodiscard]] bool has(char c) const { return flags.find(c) != std::string::npos; }
  // The last value given for `c`, or null.
  [[nodiscard]] const std::string* value(char c) const;
  [[nodiscard]] bool ok() const { return error.empty(); }
};

// `anywhere`: options may follow operands (GNU style), as for ls or grep.
[[nodiscard]] ParsedArgs parse_args(const std::vector<std::string>& args, OptionSpec spec, bool anywhere = false);

// The fault parse_args found, on standard error: "{cmd}: {error}", status 2.
[[nodiscard]] Status usage_error(Executor& ex, Io& io, std::string_view cmd, const ParsedArgs& parsed);

// parse_args (options anywhere) into `out`, then the checks every command
// makes: a usage error, or fewer than `min_operands` operands ("{cmd}:
// {missing}"). When one fails it is reported and its status is returned.
[[nodiscard]] std::optional<Status> parse_command_line(Executor& ex, Io& io, const std::vector<std::string>& args,
                                                       OptionSpec spec, ParsedArgs& out,
                                                       std::size_t min_operands = 0,
                                                       std::string_view missing = "missing operand");

// "{cmd}: unsupported option '{option}'", status 2.
[[nodiscard]] Status unsupported_option(Executor& ex, Io& io, std::string_view cmd, std::string_view option);

// The absolute `path` with every symbolic link resolved, its components
// walked in order (a ".." after a link leaves what the link points to, as
// the kernel walks a path). `all_missing_ok`: the missing components are
// kept as they are written (readlink -m); `last_missing_ok`: the last one
// may be missing (readlink -f). The error of a missing or unreadable
// component otherwise.
[[nodiscard]] Task<Result<std::string, ShellError>> physical_path(Executor& ex, std::string path,
                                                                  bool all_missing_ok = false,
                                                                  bool last_missing_ok = false);

// The text of `path` in the messages of commands: 'path'.
[[nodiscard]] std::string quote(std::string_view path);

#define NOLU_SHELL_BUILTIN(name) Task<Status> name(Executor& ex, Io& io, std::vector<std::string>& args)

// builtins_core.cpp
NOLU_SHELL_BUILTIN(builtin_colon);
NOLU_SHELL_BUILTIN(builtin_false);
NOLU_SHELL_BUILTIN(builtin_echo);
NOLU_SHELL_BUILTIN(builtin_printf);
NOLU_SHELL_BUILTIN(builtin_cd);
NOLU_SHELL_BUILTIN(builtin_pwd);
NOLU_SHELL_BUILTIN(builtin_export);
NOLU_SHELL_BUILTIN(builtin_unset);
NOLU_SHELL_BUILTIN(builtin_exit);
NOLU_SHELL_BUILTIN(builtin_return);
NOLU_SHELL_BUILTIN(builtin_break);
NOLU_SHELL_BUILTIN(builtin_continue);
NOLU_SHELL_BUILTIN(builtin_shift);
NOLU_SHELL_BUILTIN(builtin_local);
NOLU_SHELL_BUILTIN(builtin_set);
NOLU_SHELL_BUILTIN(builtin_test);
NOLU_SHELL_BUILTIN(builtin_read);
NOLU_SHELL_BUILTIN(builtin_sleep);
NOLU_SHELL_BUILTIN(builtin_eval);
NOLU_SHELL_BUILTIN(builtin_source);
NOLU_SHELL_BUILTIN(builtin_bash);
NOLU_SHELL_BUILTIN(builtin_type);
NOLU_SHELL_BUILTIN(builtin_command);
NOLU_SHELL_BUILTIN(builtin_env);
NOLU_SHELL_BUILTIN(builtin_printenv);
NOLU_SHELL_BUILTIN(builtin_xargs);
NOLU_SHELL_BUILTIN(builtin_mkfifo);
NOLU_SHELL_BUILTIN(builtin_let);
NOLU_SHELL_BUILTIN(builtin_declare);

// builtins_files.cpp
NOLU_SHELL_BUILTIN(builtin_cat);
NOLU_SHELL_BUILTIN(builtin_ls);
NOLU_SHELL_BUILTIN(builtin_mkdir);
NOLU_SHELL_BUILTIN(builtin_rmdir);
NOLU_SHELL_BUILTIN(builtin_rm);
NOLU_SHELL_BUILTIN(builtin_cp);
NOLU_SHELL_BUILTIN(builtin_mv);
NOLU_SHELL_BUILTIN(builtin_ln);
NOLU_SHELL_BUILTIN(builtin_readlink);
NOLU_SHELL_BUILTIN(builtin_realpath);
NOLU_SHELL_BUILTIN(builtin_chmod);
NOLU_SHELL_BUILTIN(builtin_touch);
NOLU_SHELL_BUILTIN(builtin_find);
NOLU_SHELL_BUILTIN(builtin_basename);
NOLU_SHELL_BUILTIN(builtin_dirname);
NOLU_SHELL_BUILTIN(builtin_tee);

// builtins_text.cpp
NOLU_SHELL_BUILTIN(builtin_head);
NOLU_SHELL_BUILTIN(builtin_tail);
NOLU_SHELL_BUILTIN(builtin_wc);
NOLU_SHELL_BUILTIN(builtin_sort);
NOLU_SHELL_BUILTIN(builtin_uniq);
NOLU_SHELL_BUILTIN(builtin_cut);
NOLU_SHELL_BUILTIN(builtin_tr);
NOLU_SHELL_BUILTIN(builtin_seq);
NOLU_SHELL_BUILTIN(builtin_yes);
NOLU_SHELL_BUILTIN(builtin_tac);
NOLU_SHELL_BUILTIN(builtin_rev);

// builtins_regex.cpp
NOLU_SHELL_BUILTIN(builtin_grep);
NOLU_SHELL_BUILTIN(builtin_sed);

}  // namespace nolu::shell::exec
