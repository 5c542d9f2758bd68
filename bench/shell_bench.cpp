// The interpreter's costs beside the reference doing the same work in the
// same run: /bin/bash for parsing and running a script, GNU grep and sort
// (C locale) on files in a tmpfs directory for the text tools. The
// references are separate processes, so their figures include a process
// start; BM_BashStartup measures that part alone.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "nolu/platform/runtime.hpp"
#include "nolu/shell/interpreter.hpp"
#include "nolu/shell/memory_fs.hpp"
#include "nolu/shell/parse.hpp"

extern char** environ;

namespace nolu::shell {
namespace {

// ---- inputs ----

std::string colon_script(int lines) {
  std::string s;
  for (int i = 0; i < lines; ++i) s += ":\n";
  return s;
}

// Ten thousand one-command lines.
std::string simple_script() {
  std::string s;
  for (int i = 0; i < 10000; ++i) s += "echo \"line $i\" > /dev/null\n";
  return s;
}

// Ten thousand lines of the usual shapes: pipes, conditionals, loops, case,
// function definitions.
std::string mixed_script() {
  const char* shapes[] = {
      "echo \"line $i: ${name:-none}\" | grep -c line > /dev/null\n",
      "if [ -f /data/$i ]; then cat /data/$i; else x=$((x + 1)); fi\n",
      "for f in a b c; do printf '%s\\n' \"$f\"; done\n",
      "case $v in a*) echo a;; *) echo b;; esac\n",
      "f() { local n=$1; echo ${n%%.*}; }\n",
  };
  std::string s;
  for (int i = 0; i < 10000; ++i) s += shapes[i % 5];
  return s;
}

// 100 files of 10 KiB of source-like lines, some with TODO.
std::vector<std::pair<std::string, std::string>> source_files() {
  std::mt19937 rng(7);
  std::vector<std::pair<std::string, std::string>> files;
  for (int f = 0; f < 100; ++f) {
    std::string text;
    while (text.size() < 10 * 1024) {
      int kind = static_cast<int>(rng() % 20);
      if (kind == 0) text += "  // TODO: handle the case of " + std::to_string(rng() % 1000) + "\n";
      else text += "  value_" + std::to_string(rng() % 100000) + " = compute(" + std::to_string(rng() % 100) + ");\n";
    }
    files.emplace_back("src/dir" + std::to_string(f % 10) + "/file" + std::to_string(f) + ".c", std::move(text));
  }
  return files;
}

std::string sort_input() {
  std::mt19937 rng(11);
  std::string text;
  for (int i = 0; i < 100000; ++i) text += "line-" + std::to_string(rng() % 1000000) + "-" + std::to_string(i % 97) + "\n";
  return text;
}

// 100,000 lines "NUMBER wordK": for sort -k2,2 -k1,1n (a text key, then a
// numeric one among the lines that share it).
std::string keyed_sort_input() {
  std::mt19937 rng(13);
  std::string text;
  for (int i = 0; i < 100000; ++i)
    text += std::to_string(rng() % 1000000) + " word" + std::to_string(rng() % 5000) + "\n";
  return text;
}

// ---- the reference side ----

// A private temporary directory (tmpfs when /dev/shm exists), removed at exit.
class TempDir {
 public:
  TempDir() {
    std::string base = std::filesystem::exists("/dev/shm") ? "/dev/shm" : std::filesystem::temp_directory_path().string();
    std::string tmpl = base + "/nolu-shell-bench-XXXXXX";
    if (!mkdtemp(tmpl.data())) std::abort();
    path_ = tmpl;
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  std::string write(const std::string& rel, const std::string& content) const {
    std::filesystem::path p = std::filesystem::path(path_) / rel;
    std::filesystem::create_directories(p.parent_path());
    std::filesystem::permissions(p.parent_path(), std::filesystem::perms::owner_all);
    int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0 || ::write(fd, content.data(), content.size()) != static_cast<ssize_t>(content.size())) std::abort();
    ::close(fd);
    return p.string();
  }
  [[nodiscard]] const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Runs argv with an empty environment (C locale; `utf8`: LC_ALL=C.UTF-8 only),
// output discarded, or written to the file `out`; its status.
int run_process(std::vector<std::string> argv, bool utf8 = false, const std::string& out = "/dev/null") {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  char locale[] = "LC_ALL=C.UTF-8";
  char* env[] = {utf8 ? locale : nullptr, nullptr};
  pid_t pid;
  if (posix_spawn(&pid, args[0], &actions, nullptr, args.data(), env) != 0) std::abort();
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// ---- benchmarks ----

void BM_BashStartup(benchmark::State& state) {
  for (auto _ : state) run_process({"/bin/bash", "--norc", "--noprofile", "-c", ":"});
}
BENCHMARK(BM_BashStartup)->Unit(benchmark::kMillisecond)->UseRealTime();

// Parse and drop the tree, as a run does.
void parse_benchmark(benchmark::State& state, const std::string& script) {
  for (auto _ : state) {
    auto r = parse_script(script, Limits{});
    if (!r) state.SkipWithError(r.error().to_string().c_str());
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * script.size()));
}

void bash_parse_benchmark(benchmark::State& state, const std::string& script) {
  TempDir dir;
  std::string file = dir.write("script.sh", script);
  for (auto _ : state) run_process({"/bin/bash", "--norc", "--noprofile", "-n", file});
}

void BM_Parse10kSimpleLines(benchmark::State& state) { parse_benchmark(state, simple_script()); }
BENCHMARK(BM_Parse10kSimpleLines)->Unit(benchmark::kMillisecond);
void BM_BashParse10kSimpleLines(benchmark::State& state) { bash_parse_benchmark(state, simple_script()); }
BENCHMARK(BM_BashParse10kSimpleLines)->Unit(benchmark::kMillisecond)->UseRealTime();
void BM_Parse10kMixedLines(benchmark::State& state) { parse_benchmark(state, mixed_script()); }
BENCHMARK(BM_Parse10kMixedLines)->Unit(benchmark::kMillisecond);
void BM_BashParse10kMixedLines(benchmark::State& state) { bash_parse_benchmark(state, mixed_script()); }
BENCHMARK(BM_BashParse10kMixedLines)->Unit(benchmark::kMillisecond)->UseRealTime();

// Parse and run, as a caller of run() sees it.
void BM_Run10kColons(benchmark::State& state) {
  auto interp = InterpreterBuilder().build();
  const std::string script = colon_script(10000);
  for (auto _ : state) {
    auto r = platform::block_on(interp.run(script, OutputCallback()));
    if (!r || *r != 0) state.SkipWithError("run failed");
  }
}
BENCHMARK(BM_Run10kColons)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_BashRun10kColons(benchmark::State& state) {
  TempDir dir;
  std::string file = dir.write("colons.sh", colon_script(10000));
  for (auto _ : state) run_process({"/bin/bash", "--norc", "--noprofile", file});
}
BENCHMARK(BM_BashRun10kColons)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_GrepInMemory(benchmark::State& state) {
  auto fs = std::make_shared<MemoryFs>();
  for (auto& [path, text] : source_files()) fs->add_file("/" + path, text);
  auto interp = InterpreterBuilder().filesystem(fs).build();
  for (auto _ : state) {
    auto r = platform::block_on(interp.run("grep -rn TODO /src > /dev/null", OutputCallback()));
    if (!r || *r != 0) state.SkipWithError("grep failed");
  }
}
BENCHMARK(BM_GrepInMemory)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_GnuGrepTmpfs(benchmark::State& state) {
  TempDir dir;
  for (auto& [path, text] : source_files()) dir.write(path, text);
  std::string root = dir.path() + "/src";
  for (auto _ : state) run_process({"/usr/bin/grep", "-rn", "TODO", root});
}
BENCHMARK(BM_GnuGrepTmpfs)->Unit(benchmark::kMillisecond)->UseRealTime();

// `command` over /data/lines.txt in the memory filesystem, and GNU sort with
// `gnu_args` over the same text in the temporary directory.
void sort_benchmark(benchmark::State& state, const std::string& text, const std::string& command) {
  auto fs = std::make_shared<MemoryFs>();
  fs->add_file("/data/lines.txt", text);
  auto interp = InterpreterBuilder().filesystem(fs).build();
  for (auto _ : state) {
    auto r = platform::block_on(interp.run(command + " /data/lines.txt > /dev/null", OutputCallback()));
    if (!r || *r != 0) state.SkipWithError("sort failed");
  }
}

void gnu_sort_benchmark(benchmark::State& state, const std::string& text, std::vector<std::string> argv) {
  TempDir dir;
  argv.insert(argv.begin(), "/usr/bin/sort");
  argv.push_back(dir.write("lines.txt", text));
  for (auto _ : state) run_process(argv);
}

void BM_Sort100kLines(benchmark::State& state) { sort_benchmark(state, sort_input(), "sort"); }
BENCHMARK(BM_Sort100kLines)->Unit(benchmark::kMillisecond)->UseRealTime();
void BM_GnuSort100kLines(benchmark::State& state) { gnu_sort_benchmark(state, sort_input(), {}); }
BENCHMARK(BM_GnuSort100kLines)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SortKeys100kLines(benchmark::State& state) { sort_benchmark(state, keyed_sort_input(), "sort -k2,2 -k1,1n"); }
BENCHMARK(BM_SortKeys100kLines)->Unit(benchmark::kMillisecond)->UseRealTime();
void BM_GnuSortKeys100kLines(benchmark::State& state) {
  gnu_sort_benchmark(state, keyed_sort_input(), {"-k2,2", "-k1,1n"});
}
BENCHMARK(BM_GnuSortKeys100kLines)->Unit(benchmark::kMillisecond)->UseRealTime();

// Pipelines: the stages run together over bounded pipes. `seq 1 N | wc -l`
// moves all of seq's output through the pipe; `seq 1 100000000 | head -1`
// stops seq after the first piece. The reference is the same pipeline in
// /bin/bash (GNU seq, wc and head, each a process of its own).
void pipeline_benchmark(benchmark::State& state, const std::string& script, std::int64_t bytes) {
  auto interp = InterpreterBuilder().build();
  for (auto _ : state) {
    auto r = platform::block_on(interp.run(script, OutputCallback()));
    if (!r || *r != 0) state.SkipWithError("pipeline failed");
  }
  state.SetBytesProcessed(state.iterations() * bytes);
}

void bash_pipeline_benchmark(benchmark::State& state, const std::string& script, std::int64_t bytes) {
  for (auto _ : state) run_process({"/bin/bash", "--norc", "--noprofile", "-c", script});
  state.SetBytesProcessed(state.iterations() * bytes);
}

// What `seq 1 n` writes.
std::int64_t seq_bytes(std::int64_t n) {
  std::int64_t total = 0;
  for (std::int64_t digits = 1, low = 1; low <= n; ++digits, low *= 10) total += (std::min(n, low * 10 - 1) - low + 1) * (digits + 1);
  return total;
}

void BM_PipeSeqWc(benchmark::State& state) {
  pipeline_benchmark(state, fmt::format("seq 1 {} | wc -l", state.range(0)), seq_bytes(state.range(0)));
}
BENCHMARK(BM_PipeSeqWc)->Arg(100000)->Arg(1000000)->Arg(10000000)->Unit(benchmark::kMillisecond)->UseRealTime();
void BM_BashPipeSeqWc(benchmark::State& state) {
  bash_pipeline_benchmark(state, fmt::format("seq 1 {} | wc -l", state.range(0)), seq_bytes(state.range(0)));
}
BENCHMARK(BM_BashPipeSeqWc)->Arg(100000)->Arg(1000000)->Arg(10000000)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PipeSeqHead(benchmark::State& state) { pipeline_benchmark(state, "seq 1 100000000 | head -1", 0); }
BENCHMARK(BM_PipeSeqHead)->Unit(benchmark::kMillisecond)->UseRealTime();
void BM_BashPipeSeqHead(benchmark::State& state) { bash_pipeline_benchmark(state, "seq 1 100000000 | head -1", 0); }
BENCHMARK(BM_BashPipeSeqHead)->Unit(benchmark::kMillisecond)->UseRealTime();

// Text tools that stream: 100 MB through head and wc (none of it kept),
// and grep over a 20 MB log (one line in a hundred matches) read through cat.
void BM_PipeYesHeadWc(benchmark::State& state) {
  pipeline_benchmark(state, "yes | head -c 100000000 | wc -c", 100'000'000);
}
BENCHMARK(BM_PipeYesHeadWc)->Unit(benchmark::kMillisecond)->UseRealTime();
void BM_BashPipeYesHeadWc(benchmark::State& state) {
  bash_pipeline_benchmark(state, "yes | head -c 100000000 | wc -c", 100'000'000);
}
BENCHMARK(BM_BashPipeYesHeadWc)->Unit(benchmark::kMillisecond)->UseRealTime();

// 20 MB of log lines, one in a hundred an ERROR.
std::string log_input() {
  std::mt19937 rng(17);
  std::string text;
  for (int i = 0; text.size() < 20'000'000; ++i) {
    if (rng() % 100 == 0) text += "2024-06-01 ERROR request " + std::to_string(i) + " failed: timeout\n";
    else text += "2024-06-01 INFO request " + std::to_string(i) + " served in " + std::to_string(rng() % 900) + " ms\n";
  }
  return text;
}

void BM_PipeCatGrep(benchmark::State& state) {
  const std::string text = log_input();
  auto fs = std::make_shared<MemoryFs>();
  fs->add_file("/data/app.log", text);
  auto interp = InterpreterBuilder().filesystem(fs).build();
  for (auto _ : state) {
    auto r = platform::block_on(interp.run("cat /data/app.log | grep ERROR | wc -l > /dev/null", OutputCallback()));
    if (!r || *r != 0) state.SkipWithError("pipeline failed");
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_PipeCatGrep)->Unit(benchmark::kMillisecond)->UseRealTime();
void BM_BashPipeCatGrep(benchmark::State& state) {
  const std::string text = log_input();
  TempDir dir;
  const std::string file = dir.write("app.log", text);
  bash_pipeline_benchmark(state, "cat " + file + " | grep ERROR | wc -l", static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_BashPipeCatGrep)->Unit(benchmark::kMillisecond)->UseRealTime();

// Many short pipelines: what starting and joining the stages costs.
void BM_Pipe200Short(benchmark::State& state) {
  pipeline_benchmark(state, "for i in $(seq 200); do echo $i | tr 1 2 > /dev/null; done", 0);
}
BENCHMARK(BM_Pipe200Short)->Unit(benchmark::kMillisecond)->UseRealTime();
void BM_BashPipe200Short(benchmark::State& state) {
  bash_pipeline_benchmark(state, "for i in $(seq 200); do echo $i | tr 1 2 > /dev/null; done", 0);
}
BENCHMARK(BM_BashPipe200Short)->Unit(benchmark::kMillisecond)->UseRealTime();

// sed streaming a pipeline (`seq 1 N | sed -n '$p'`: every line through
// the script, one kept) and running a multi-line script over a file
// (`sed -e 's/line-\([0-9]*\)/\1:/' -e '/-1$/d' -e '$!N;P;D'`), against GNU
// sed in bash and over the same text in the temporary directory.
void BM_PipeSeqSed(benchmark::State& state) {
  pipeline_benchmark(state, fmt::format("seq 1 {} | sed -n '$p'", state.range(0)), seq_bytes(state.range(0)));
}
BENCHMARK(BM_PipeSeqSed)->Arg(1000000)->Unit(benchmark::kMillisecond)->UseRealTime();
void BM_BashPipeSeqSed(benchmark::State& state) {
  bash_pipeline_benchmark(state, fmt::format("seq 1 {} | sed -n '$p'", state.range(0)), seq_bytes(state.range(0)));
}
BENCHMARK(BM_BashPipeSeqSed)->Arg(1000000)->Unit(benchmark::kMillisecond)->UseRealTime();

const char* const kSedScript[] = {"-e", "s/line-\\([0-9]*\\)/\\1:/", "-e", "/-1$/d", "-e", "$!N;P;D"};

void BM_SedScript100kLines(benchmark::State& state) {
  std::string command = "sed";
  for (const char* a : kSedScript) command += fmt::format(" '{}'", a);
  sort_benchmark(state, sort_input(), command);
}
BENCHMARK(BM_SedScript100kLines)->Unit(benchmark::kMillisecond)->UseRealTime();
void BM_GnuSedScript100kLines(benchmark::State& state) {
  TempDir dir;
  std::vector<std::string> argv{"/usr/bin/sed"};
  argv.insert(argv.end(), std::begin(kSedScript), std::end(kSedScript));
  argv.push_back(dir.write("lines.txt", sort_input()));
  for (auto _ : state) run_process(argv);
}
BENCHMARK(BM_GnuSedScript100kLines)->Unit(benchmark::kMillisecond)->UseRealTime();

// ---- word boundaries (C.UTF-8) ----

// A word boundary is decided by the shell's own automaton (LocaleNfa) once
// RE2 found where a match may start; the references are GNU grep and sed
// in C.UTF-8, and our own grep on the same pattern without its boundaries
// (RE2 alone).

// 30 KiB of Armenian letters without a space (`z`: with a z at the end, so
// that the automaton runs over the whole line).
std::string armenian_line(bool z) {
  std::mt19937 rng(17);
  std::string text;
  while (text.size() < 30 * 1024) {
    const char32_t c = 0x561 + rng() % 38;  // ա to ֆ
    text += static_cast<char>(0xC0 | (c >> 6));
    text += static_cast<char>(0x80 | (c & 0x3F));
  }
  return text + (z ? "z\n" : "\n");
}

// 1 MiB of lines of words: ASCII source-like text, or prose mixing Latin,
// Cyrillic, Armenian and CJK words with punctuation beyond ASCII.
std::string words_text(bool beyond_ascii) {
  static const char* const ascii[] = {"value_", "compute", "TODO", "foo", "bar-baz", "x1", "(", ");", "=", " "};
  static const char* const other[] = {"école", "мир", "բարև", "中文", "it’s", "d” x", "—", "foo", "Éa", " ", " "};
  std::mt19937 rng(19);
  std::string text;
  std::size_t column = 0;
  while (text.size() < 1024 * 1024) {
    const char* w = beyond_ascii ? other[rng() % std::size(other)] : ascii[rng() % std::size(ascii)];
    text += w;
    if (rng() % 3 == 0) text += std::to_string(rng() % 1000);
    if ((column += std::strlen(w)) > 70) {
      text += '\n';
      column = 0;
    }
  }
  return text + "\n";
}

// `command` over /in in the memory filesystem.
void text_benchmark(benchmark::State& state, const std::string& text, const std::string& command) {
  auto fs = std::make_shared<MemoryFs>();
  fs->add_file("/in", text);
  auto interp = InterpreterBuilder().filesystem(fs).build();
  for (auto _ : state) {
    auto r = platform::block_on(interp.run(command + " /in > /dev/null", OutputCallback()));
    if (!r || *r > 1) state.SkipWithError("the command failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

// `tool` (/usr/bin/grep or /usr/bin/sed) with `args` over the same text in
// the temporary directory, in C.UTF-8, its output into a file there: GNU
// grep writing to /dev/null stops at its first match, as -q does.
void gnu_text_benchmark(benchmark::State& state, const std::string& text, std::vector<std::string> argv) {
  TempDir dir;
  argv.push_back(dir.write("in", text));
  const std::string out = dir.path() + "/out";
  for (auto _ : state) run_process(argv, true, out);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_GrepNotBoundaryArmenian(benchmark::State& state) {
  text_benchmark(state, armenian_line(state.range(0) != 0), "grep -c '\\B\\w*z'");
}
BENCHMARK(BM_GrepNotBoundaryArmenian)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
void BM_GnuGrepNotBoundaryArmenian(benchmark::State& state) {
  gnu_text_benchmark(state, armenian_line(state.range(0) != 0), {"/usr/bin/grep", "-c", "\\B\\w*z"});
}
BENCHMARK(BM_GnuGrepNotBoundaryArmenian)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// A word, whole, over ASCII text: the boundaries against the same pattern
// without them (RE2 alone) and GNU grep.
void BM_GrepWholeWordAscii(benchmark::State& state) {
  text_benchmark(state, words_text(false), "grep -c '\\<value_1[0-9]*\\>'");
}
BENCHMARK(BM_GrepWholeWordAscii)->Unit(benchmark::kMillisecond)->UseRealTime();
void BM_GrepWordNoBoundaryAscii(benchmark::State& state) {
  text_benchmark(state, words_text(false), "grep -c 'value_1[0-9]*'");
}
BENCHMARK(BM_GrepWordNoBoundaryAscii)->Unit(benchmark::kMillisecond)->UseRealTime();
void BM_GnuGrepWholeWordAscii(benchmark::State& state) {
  gnu_text_benchmark(state, words_text(false), {"/usr/bin/grep", "-c", "\\<value_1[0-9]*\\>"});
}
BENCHMARK(BM_GnuGrepWholeWordAscii)->Unit(benchmark::kMillisecond)->UseRealTime();

// Every word of prose beyond ASCII (-o), and sed capitalising each word.
void BM_GrepEveryWordBeyondAscii(benchmark::State& state) {
  text_benchmark(state, words_text(true), "grep -o '\\<\\w\\+\\>'");
}
BENCHMARK(BM_GrepEveryWordBeyondAscii)->Unit(benchmark::kMillisecond)->UseRealTime();
void BM_GrepEveryWordNoBoundaryBeyondAscii(benchmark::State& state) {
  text_benchmark(state, words_text(true), "grep -o '\\w\\+'");
}
BENCHMARK(BM_GrepEveryWordNoBoundaryBeyondAscii)->Unit(benchmark::kMillisecond)->UseRealTime();
void BM_GnuGrepEveryWordBeyondAscii(benchmark::State& state) {
  gnu_text_benchmark(state, words_text(true), {"/usr/bin/grep", "-o", "\\<\\w\\+\\>"});
}
BENCHMARK(BM_GnuGrepEveryWordBeyondAscii)->Unit(benchmark::kMillisecond)->UseRealTime();
void BM_SedWordStartsBeyondAscii(benchmark::State& state) {
  text_benchmark(state, words_text(true), "sed 's/\\<./\\u&/g'");
}
BENCHMARK(BM_SedWordStartsBeyondAscii)->Unit(benchmark::kMillisecond)->UseRealTime();
void BM_GnuSedWordStartsBeyondAscii(benchmark::State& state) {
  gnu_text_benchmark(state, words_text(true), {"/usr/bin/sed", "s/\\<./\\u&/g"});
}
BENCHMARK(BM_GnuSedWordStartsBeyondAscii)->Unit(benchmark::kMillisecond)->UseRealTime();

// One line of 2.4 MB as a minified bundle holds it: names (data among
// them, and inside metadata, dataset, _data), keywords, punctuation and
// numbers, no newline but the last.
std::string minified_line() {
  static const char* const names[] = {"a", "e", "t", "n", "data", "dataset", "metadata", "_data", "var", "function",
                                      "return", "this", "prototype", "length", "value", "x1", "$el", "null"};
  static const char* const marks[] = {"(", ")", "{", "}", "[", "]", ";", ",", ".", "=", "===", "!", "&&", "||",
                                      "+", "?", ":", "=>"};
  std::mt19937 rng(23);
  std::string text;
  while (text.size() < 2400 * 1000) {
    text += names[rng() % std::size(names)];
    text += marks[rng() % std::size(marks)];
    if (rng() % 8 == 0) text += std::to_string(rng() % 100000);
  }
  return text + "\n";
}

// A name as a whole word in it, each match printed: ours against GNU grep.
void BM_GrepOnlyWordMinifiedLine(benchmark::State& state) {
  text_benchmark(state, minified_line(), "grep -o '\\bdata\\b'");
}
BENCHMARK(BM_GrepOnlyWordMinifiedLine)->Unit(benchmark::kMillisecond)->UseRealTime();
void BM_GnuGrepOnlyWordMinifiedLine(benchmark::State& state) {
  gnu_text_benchmark(state, minified_line(), {"/usr/bin/grep", "-o", "\\bdata\\b"});
}
BENCHMARK(BM_GnuGrepOnlyWordMinifiedLine)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace nolu::shell
