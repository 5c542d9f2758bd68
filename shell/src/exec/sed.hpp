#pragma once
// sed scripts compiled: commands, addresses, replacements and the regular
// expressions they use, as GNU sed 4.9 reads them. Internal to nolu_shell;
// builtins_sed.cpp runs them. Text is UTF-8, as GNU sed's in the UTF-8
// locale the shell presents (C.UTF-8): `.`, brackets, y and case
// conversion act on characters, and a byte that is no character passes
// through as one. What cannot be done as GNU does it (the `e` command,
// back-references in a pattern) is refused when the script is compiled,
// or when the text meets it, never run differently.
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "nolu/platform/result.hpp"
#include "regex.hpp"

namespace nolu::shell::exec::sed {

struct Address {
  // Zero is line 0, only as the start of `0,/re/`; Step is `first~step`.
  enum class Kind : std::uint8_t { None, Line, Last, Regex, Step, Zero };
  Kind kind = Kind::None;
  std::int64_t line = 0;  // Line; Step: first
  std::int64_t step = 0;  // Step
  const Regex* re = nullptr;  // Regex: null for `//`, the last one used
};

// How a range ends: addr1,addr2 / addr1,+N / addr1,~N.
enum class RangeEnd : std::uint8_t { None, Address, Plus, Multiple };

// A piece of an s replacement: text, a group (0 is the whole match), or a
// case conversion (\U \L: from here on, \u \l: the next character, \E: stop).
struct ReplacePart {
  enum class Kind : std::uint8_t { Text, Group, Upper, Lower, UpperNext, LowerNext, EndCase };
  Kind kind = Kind::Text;
  std::string text;
  int group = 0;
};

inline constexpr std::size_t kNoFile = static_cast<std::size_t>(-1);
inline constexpr unsigned char kYWide = 0xFF;

struct Command {
  Address a1, a2;
  RangeEnd range = RangeEnd::None;
  std::int64_t range_count = 0;  // +N, ~N
  bool negate = false;
  char name = 0;
  // a i c: the text; b t T: the label; r R w W: the file name.
  std::string text;
  // a i c: whether there is a text ("a\" at the end of the script has
  // none, and prints nothing).
  bool has_text = false;
  // {: the command after the matching }; b t T: the target (past the end:
  // the end of the script).
  std::size_t jump = 0;
  // q Q: the exit status; l: the line length (-1: the default);
  // s: the first match replaced (1 unless a number flag says otherwise).
  std::int64_t number = 0;
  // s
  const Regex* re = nullptr;  // null for `s//…/`: the last one used
  std::vector<ReplacePart> replacement;
  bool global = false;
  bool print = false;
  // w W, s///w: the output file (an index into Program::files)
  std::size_t file = kNoFile;
  // y: what each character becomes. An ASCII character that becomes an
  // ASCII one is in `y_ascii`; every other change (marked kYWide there for
  // an ASCII character) is in `y_wide`, in the order of the command (the
  // character changed: its UTF-8 bytes, or a byte that is no character).
  std::array<unsigned char, 128> y_ascii{};
  std::vector<std::pair<std::string, std::string>> y_wide;
};

struct Program {
  std::vector<Command> commands;
  std::vector<std::unique_ptr<Regex>> regexes;
  // Files written by w, W and s///w, each once, as named in the script.
  std::vector<std::string> files;
  bool quiet = false;  // the script starts with "#n"
  // Whether any command reads a file (r, R): the runner keeps their state.
  bool reads_files = false;
};

// One piece of the script: an -e expression or the script operand, or the
// content of an -f file (named for messages).
struct ScriptPiece {
  std::string text;
  std::string file;
};

struct CompileOptions {
  RegexSyntax syntax = RegexSyntax::Basic;
  bool sandbox = false;    // --sandbox: no r, R, w, W
  bool null_data = false;  // -z: the M flag cannot be honoured
};

// Why a script did not compile, as GNU words it, with its place ("-e
// expression #1, char 3: unknown command: `k'"), and GNU's exit status: 1,
// or 4 for a branch to a missing label (found once the script is read).
struct CompileError {
  std::string message;
  int status = 1;
};

// The compiled script, or why it is not one.
[[nodiscard]] Result<Program, CompileError> compile(const std::vector<ScriptPiece>& pieces,
                                                    const CompileOptions& options);

}  // namespace nolu::shell::exec::sed
