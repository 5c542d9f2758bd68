// The executor never crashes, never lets an exception out, and every run
// ends: with an exit status, or with a limit, parse or regular-expression
// error; afterwards the instance still runs a script. The fuzzer's bytes
// choose a script as a user would write one: built-in commands with their
// own flags and arguments drawn from pools of paths, words, expansions and
// patterns, joined by pipes and lists, inside loops, subshells, functions
// and substitutions, with redirections, over a small memory filesystem.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>
#include <string>

#include "nolu/platform/runtime.hpp"
#include "nolu/shell/interpreter.hpp"
#include "nolu/shell/memory_fs.hpp"

namespace {

// Reads choices from the input; zeros once it is used up.
class Choices {
 public:
  Choices(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  [[nodiscard]] std::size_t pick(std::size_t count) { return count == 0 ? 0 : next() % count; }
  template <class T, std::size_t N>
  [[nodiscard]] const T& one_of(const T (&items)[N]) {
    return items[pick(N)];
  }
  [[nodiscard]] bool done() const { return at_ >= size_; }

 private:
  std::uint8_t next() { return at_ < size_ ? data_[at_++] : 0; }
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t at_ = 0;
};

struct CommandShape {
  const char* name;
  const char* flags[8];  // null-terminated
};

const CommandShape kCommands[] = {
    {"echo", {"-n", "-e", "-E"}},
    {"printf", {"'%s\\n'", "'%5s|%-3d|%x'", "'%b'", "'%*s'", "-v", "x"}},
    {"cat", {"-n", "-"}},
    {"ls", {"-l", "-a", "-R", "-1", "-d"}},
    {"mkdir", {"-p"}},
    {"rmdir", {}},
    {"rm", {"-r", "-f", "-rf"}},
    {"cp", {"-r", "-R"}},
    {"mv", {"-f"}},
    {"ln", {"-s", "-sf"}},
    {"touch", {}},
    {"chmod", {"-R", "755", "u+x", "600"}},
    {"find", {"-name", "'*.txt'", "-type", "f", "d", "-delete", "-maxdepth", "1"}},
    {"grep", {"-r", "-n", "-v", "-c", "-o", "-E", "-m1", "-A1"}},
    {"sed", {"-n", "-E", "'s/a/b/g'", "p", "'1d'", "'$p'", "-i", "'s/\\(a\\)/\\1\\1/'"}},
    // Word boundaries (the shell's own automaton), in repeated groups too.
    {"grep", {"-o", "-w", "-c", "-E", "'\\<\\w'", "'(\\b[a-z]+\\b ?)+'", "'x\\B.\\{1,3\\}'", "/d/long"}},
    {"sed", {"-E", "'s/\\<./X/g'", "'s/(\\b\\w)+$//'", "'/\\bb\\b/d'", "-n", "p", "/d/long"}},
    {"sort", {"-n", "-r", "-u", "-k2,2", "-t,", "-s"}},
    {"uniq", {"-c", "-d", "-u", "--count"}},
    {"cut", {"-d,", "-f1", "-c1-3", "-f2-", "--complement"}},
    {"tr", {"a-z", "A-Z", "-d", "-s", "' '", "'\\n'"}},
    {"head", {"-n", "1", "-c", "3", "-2", "--lines=-1"}},
    {"tail", {"-n", "2", "+2", "-c"}},
    {"wc", {"-l", "-c", "-w"}},
    {"seq", {"3", "1", "2", "9", "-s,", "-w"}},
    {"xargs", {"-I{}", "-n1", "echo", "-0", "-r", "-L1"}},
    {"tac", {}},
    {"rev", {}},
    {"basename", {".txt"}},
    {"dirname", {}},
    {"readlink", {"-f"}},
    {"realpath", {}},
    {"tee", {"-a"}},
    {"test", {"-f", "-d", "-e", "=", "-lt", "-n", "!"}},
    {"[", {"-f", "-z", "=", "]"}},
    {"read", {"-r", "x", "y"}},
    {"set", {"--", "-e", "-u", "-o", "pipefail", "+e"}},
    {"export", {"X=1", "x"}},
    {"unset", {"x", "X"}},
    {"declare", {"v=2"}},
    {"let", {"n=n+1", "'m = 3 * 2'"}},
    {"eval", {"'echo e'", "'x=5'"}},
    {"cd", {"/d", "..", "/", "/nope"}},
    {"pwd", {}},
    {"true", {}},
    {"false", {}},
    {"shift", {"1"}},
    {"type", {"cd", "f"}},
    {"env", {"X=2", "printenv"}},
    {"bash", {"-c", "'echo in'"}},
};

const char* const kArgs[] = {
    "/d", "/d/a", "/d/b.txt", "/d/sub", "/d/sub/c", "/new", "/new/x", ".", "..", "*", "/d/*", "*.txt", "?", "[ab]*",
    "a", "'b c'", "''", "\"$x\"", "$x", "${x:-z}", "${x#*a}", "${x//a/b}", "${x:1:2}", "${#x}", "$1", "$@", "\"$@\"",
    "$?", "$((n+1))", "$(echo s)", "`pwd`", "{1..3}", "{a,b}c", "~", "-", "--", "x=1", "0", "-1",
    "9223372036854775807", "\xc3\xa9t\xc3\xa9", "\\*", "$'t\\tab'",
};

// Extended patterns for [[ =~ ]]: boundaries, groups, what bash quotes.
const char* const kRegexes[] = {"a", "^(\\w+\\b ?)+$", "\\<a", "'\\<'a", "$x", "(\\<.){2}", "[[:alpha:]]+\\>", "("};

const char* const kJoins[] = {"; ", " | ", " && ", " || ", "\n", " | "};
const char* const kRedirects[] = {"", "", "", "", " > /out", " >> /out", " 2>&1", " < /d/a", " 2>/dev/null",
                                  " <<< 'h s'", " > /d/sub/o"};

std::string simple_command(Choices& c) {
  const CommandShape& shape = c.one_of(kCommands);
  std::string out = shape.name;
  std::size_t flags = 0;
  while (flags < 8 && shape.flags[flags]) ++flags;
  for (std::size_t n = c.pick(4); n > 0; --n) {
    out += ' ';
    if (flags > 0 && c.pick(2) == 0) out += shape.flags[c.pick(flags)];
    else out += c.one_of(kArgs);
  }
  out += c.one_of(kRedirects);
  return out;
}

std::string list(Choices& c, int depth);

std::string command(Choices& c, int depth) {
  if (depth > 3) return simple_command(c);
  switch (c.pick(14)) {
    case 0: return "for x in " + std::string(c.one_of(kArgs)) + " b; do " + list(c, depth + 1) + "; done";
    case 1: return "n=0; while [ $n -lt 3 ]; do n=$((n+1)); " + list(c, depth + 1) + "; done";
    case 2: return "( " + list(c, depth + 1) + " )";
    case 3: return "{ " + list(c, depth + 1) + "; }";
    case 4: return "x=$(" + list(c, depth + 1) + ")";
    case 5: return "if " + simple_command(c) + "; then " + list(c, depth + 1) + "; else " + list(c, depth + 1) + "; fi";
    case 6: return "f() { " + list(c, depth + 1) + "; }; f " + c.one_of(kArgs) + " b";
    case 7: return "case " + std::string(c.one_of(kArgs)) + " in a*) " + list(c, depth + 1) + ";; *) :;; esac";
    case 8: return "[[ " + std::string(c.one_of(kArgs)) + " == *a* ]] && " + simple_command(c);
    case 9: return "[[ " + std::string(c.one_of(kArgs)) + " =~ " + c.one_of(kRegexes) + " ]] && " + simple_command(c);
    default: return simple_command(c);
  }
}

std::string list(Choices& c, int depth) {
  std::string out = command(c, depth);
  for (std::size_t n = c.pick(4); n > 0 && !c.done(); --n) out += c.one_of(kJoins) + command(c, depth);
  return out;
}

std::shared_ptr<nolu::shell::MemoryFs> sample_tree() {
  auto fs = std::make_shared<nolu::shell::MemoryFs>();
  fs->add_file("/d/a", "a\nb,2\na\n");
  fs->add_file("/d/b.txt", "x y\n10 a\n9 b\n");
  fs->add_file("/d/sub/c", "TODO c\n");
  // One long line of words, as a minified bundle holds them.
  std::string line;
  while (line.size() < 20000) line += "data=x1;metadata(b) é_t ";
  fs->add_file("/d/long", line + "\n");
  fs->add_symlink("/d/a", "/d/link");
  return fs;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using nolu::shell::ShellError;
  Choices choices(data, size);
  std::string script;
  while (!choices.done() && script.size() < 4096) script += list(choices, 0) + "\n";

  nolu::shell::Limits limits;
  limits.max_commands = 400;
  limits.max_memory = 1 << 20;
  // Scripts that end on their own take milliseconds; the timeout ends the
  // ones that would not (an endless seq into a capped output), each of
  // which costs the whole timeout.
  limits.execution_timeout = nolu::shell::Duration::from_secs(1);
  auto interp = nolu::shell::InterpreterBuilder().filesystem(sample_tree()).limits(limits).build();
  auto ran = nolu::platform::try_block_on(interp.exec(script));
  if (!ran) std::abort();  // the run's task panicked: an exception got out
  if (!*ran) {
    switch (ran->error().kind()) {
      case ShellError::Kind::ResourceLimit:
      case ShellError::Kind::Parse:
      case ShellError::Kind::Regex:
        break;
      default:
        std::abort();  // the memory filesystem fails with I/O errors only
    }
  }
  auto again = nolu::platform::try_block_on(interp.exec("echo ok"));
  if (!again || !*again || (*again)->stdout_text != "ok\n") std::abort();
  return 0;
}
