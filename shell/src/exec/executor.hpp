#pragma once
// The per-run executor and the state it works on. Internal to nolu_shell.
//
// One Executor exists per run, plus one per running pipeline stage, all on
// the run's task; everything here runs on that task's strand, so nothing is
// locked. The ShellState it works
// on belongs to the Interpreter (it outlives runs); a subshell swaps in a
// copy for its duration.
//
// Errors: a Status is the exit status of a command, or a ShellError that
// ends the whole run (a limit, a non-I/O filesystem error). I/O errors are reported by the command that met them
// ("{cmd}: {message}", status 1) and the script goes on. Shell-level errors
// that end the script (a failed expansion) write their message and set the
// Exit jump, as `exit 1` would.
#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "nolu/platform/result.hpp"
#include "nolu/platform/task.hpp"
#include "nolu/shell/ast.hpp"
#include "nolu/shell/error.hpp"
#include "nolu/shell/fs.hpp"
#include "nolu/shell/interpreter.hpp"
#include "nolu/shell/limits.hpp"
#include "locale_nfa.hpp"
#include "util.hpp"

namespace nolu::shell::exec {

using platform::Task;
using Status = Result<int, ShellError>;
using Done = Result<void, ShellError>;

class Executor;
class Pipe;

// ---- the memory budget ----

// Bytes of the run's memory budget held by one owner (a buffer, the fields
// of an expansion, an argument vector, the syntax tree) and given back when
// the owner goes. The budget is the memory limit, shared with the
// variables; see Executor::hold.
class Held {
 public:
  explicit Held(Executor& ex) noexcept : ex_(&ex) {}
  ~Held();
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;
  // Holds `bytes` more; the memory-limit error naming `what` when the run
  // would pass its budget (nothing is held then).
  [[nodiscard]] Done grow(std::uint64_t bytes, const char* what);
  // Gives back up to `bytes` now.
  void shrink(std::uint64_t bytes) noexcept;
  [[nodiscard]] std::uint64_t bytes() const noexcept { return bytes_; }
  // What is left of the run's budget.
  [[nodiscard]] std::uint64_t room() const noexcept;

 private:
  Executor* ex_;
  std::uint64_t bytes_ = 0;
};

// Makes room in `buffer` for `more` bytes after its content, its new
// capacity held in `held` before it is taken: grown by doubling, but never
// past what the budget has left. The memory-limit error naming `what` when
// not even the bytes needed fit (the buffer is unchanged then).
[[nodiscard]] Done reserve_within(Held& held, std::string& buffer, std::size_t more, const char* what);

// ---- output and input ----

class Sink {
 public:
  virtual ~Sink() = default;
  [[nodiscard]] virtual Done write(std::string_view data) = 0;
  // Whether the reader is behind (a pipe at its capacity): the writer waits
  // for room before it writes more.
  [[nodiscard]] virtual bool backlogged() const { return false; }
  [[nodiscard]] virtual Task<Done> wait_room() { co_return Done{}; }
};

// Writes a large output in pieces, waiting for room before each, so a
// pipe's reader keeps up and a reader that stopped ends the writer early.
[[nodiscard]] Task<Done> write_paced(Sink& sink, std::string_view data);

// Keeps what is written within the run's memory budget ("memory limit
// exceeded: {what} exceeds ..."). The buffer's capacity stays held until
// the sink goes, also after its text was moved out.
class BufferSink : public Sink {
 public:
  BufferSink(Executor& ex, const char* what) : held_(ex), what_(what) {}
  [[nodiscard]] Done write(std::string_view data) override;
  [[nodiscard]] std::string& buffer() noexcept { return buffer_; }

 private:
  Held held_;
  const char* what_;
  std::string buffer_;
};

class NullSink final : public Sink {
 public:
  [[nodiscard]] Done write(std::string_view) override { return {}; }
};

// The run's own standard output or standard error.
class CallbackSink final : public Sink {
 public:
  CallbackSink(const OutputCallback& callback, bool is_stderr) : callback_(callback), is_stderr_(is_stderr) {}
  [[nodiscard]] Done write(std::string_view data) override;

 private:
  const OutputCallback& callback_;
  bool is_stderr_;
};

// Output redirected to a file: collected, then written once when the
// command ends.
class FileSink final : public BufferSink {
 public:
  FileSink(Executor& ex, std::string path, bool append, std::string target)
      : BufferSink(ex, "redirected output"), path(std::move(path)), append(append), target(std::move(target)) {}
  const std::string path;
  const bool append;
  const std::string target;  // as the script wrote it, for messages
};

// Standard input of a command: text and how much of it was consumed, and
// where more comes from when it is a pipe's reading end. Shared by the
// commands of a compound command, as a pipe is.
struct Input {
  Input() = default;
  explicit Input(std::string text) : data(std::move(text)) {}
  // The reading end of `pipe`; what it buffers is held in `ex`'s budget.
  Input(Executor& ex, std::shared_ptr<Pipe> pipe);

  std::string data;
  std::size_t pos = 0;
  // The size of the regular file this input is, as fstat shows it to a
  // command (wc pads its counts by it): a redirection from a file, or a
  // here-document too long for a pipe, which bash writes to a file.
  std::optional<std::uint64_t> file_size;
  [[nodiscard]] std::string_view rest() const noexcept { return std::string_view(data).substr(pos); }
  // Reads more into `data` (dropping what was consumed); false at the end.
  [[nodiscard]] Task<Result<bool, ShellError>> more();
  // The rest, to the end, consumed.
  [[nodiscard]] Task<Result<std::string, ShellError>> take();
  [[nodiscard]] bool is_pipe() const noexcept { return source_ != nullptr; }

 private:
  std::shared_ptr<Pipe> source_;
  std::optional<Held> held_;
};

// The streams of one command: standard input and output descriptors 1-9.
struct Io {
  std::shared_ptr<Input> in;
  std::array<std::shared_ptr<Sink>, 10> fds;
  [[nodiscard]] Sink& out() const { return *fds[1]; }
  [[nodiscard]] Sink& err() const { return *fds[2]; }
};

// ---- shell state ----

struct StringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};
template <class V>
using NameMap = std::unordered_map<std::string, V, StringHash, std::equal_to<>>;

struct Variable {
  // Shared by the copies subshells make of the state, so copying a state
  // that holds large values is cheap; a value is replaced, never changed.
  std::shared_ptr<const std::string> text;
  bool exported = false;
  bool integer = false;   // declare -i: assignments are evaluated as arithmetic
  bool readonly = false;  // declare -r, readonly
  [[nodiscard]] const std::string& value() const noexcept { return *text; }
};

struct Options {
  bool allexport = false;  // set -a: every variable assigned is exported
  bool errexit = false;
  bool nounset = false;
  bool pipefail = false;
  bool xtrace = false;
  bool noexec = false;     // set -n: commands are read, not run
  bool noglob = false;     // set -f
  bool noclobber = false;  // set -C: > does not overwrite an existing file
  bool physical = false;   // set -P: cd and pwd resolve symbolic links
  // Kept for `set -o` and $-, with nothing to act on in this shell: job
  // control and its notices (no jobs), the inheritance of traps (no traps),
  // history and its expansion, line editing and the privileged mode (no
  // terminal, no startup files).
  bool monitor = false, notify = false, errtrace = false, functrace = false, histexpand = false, history = false;
  bool emacs = false, vi = false, ignoreeof = false, nolog = false, privileged = false;
};

// A shell option as `set` knows it: its name for -o and its letter (0 for
// none). One without a flag is fixed: always on (brace expansion, hashing,
// comments) or never (what this shell does not carry out: set refuses to
// turn it on).
struct ShellOption {
  std::string_view name;
  char letter;
  bool Options::*flag;
  bool always_on = false;
};
// Every option bash has, in the order `set -o` lists them.
[[nodiscard]] std::span<const ShellOption> shell_options() noexcept;
[[nodiscard]] bool option_on(const Options& options, const ShellOption& option) noexcept;
// The letters of the options that are on, in bash's order ($-).
[[nodiscard]] std::string option_letters(const Options& options);

// What survives from one run to the next (and what a subshell copies).
struct ShellState {
  NameMap<Variable> vars;
  std::uint64_t var_bytes = 0;  // names and values, for the memory limit
  NameMap<std::shared_ptr<const Command>> functions;
  std::string cwd = "/";
  std::string script_name = "bash";  // $0
  std::vector<std::string> positional;
  Options options;
  int last_status = 0;

  // One scope per active function call: the variables `local` shadowed.
  struct Shadowed {
    std::string name;
    std::optional<Variable> previous;
  };
  std::vector<std::vector<Shadowed>> scopes;

  [[nodiscard]] const Variable* find(std::string_view name) const;
  // Sets a value (keeping the export flag unless `exported` is set).
  void set(std::string_view name, std::string value, bool exported = false);
  void unset(std::string_view name);
  // Restores a variable to a remembered state.
  void restore(const std::string& name, std::optional<Variable> previous);
};

enum class Jump : std::uint8_t { None, Break, Continue, Return, Exit };

class Executor;
using Builtin = Task<Status> (*)(Executor& ex, Io& io, std::vector<std::string>& args);
// The built-in command called `name`, or null.
[[nodiscard]] Builtin find_builtin(std::string_view name);
// Whether bash has `name` built in. The other commands (cat, seq, grep, ...)
// are programs of their own there: a broken pipe ends only that command,
// where it ends the whole (sub)shell running a built-in.
[[nodiscard]] bool is_shell_builtin(std::string_view name);

// One field of an expanded word: its text, and the same text as a glob
// pattern (quoted characters escaped) when it holds unquoted glob characters.
struct Field {
  std::string text;
  std::string pattern;
  bool exists = false;  // a field, even if empty ("" or a quoted empty part)
};

class Executor {
 public:
  Executor(ShellState& state, FileSystem& fs, const Limits& limits,
           std::optional<std::chrono::steady_clock::time_point> deadline, const OutputCallback& output);
  // An executor for one stage of a pipeline run by `parent`, working on
  // `state` (the stage's copy of the parent's): it shares the run's limits,
  // budget and counters, and starts where a subshell of `parent` would
  // (function depth and names, line, condition context).
  Executor(Executor& parent, ShellState& state);
  Executor(const Executor&) = delete;
  Executor& operator=(const Executor&) = delete;

  // Runs a parsed script on the top-level streams; the exit status.
  [[nodiscard]] Task<Status> run_script(const Script& script);

  // ---- services for built-in commands ----

  [[nodiscard]] ShellState& state() noexcept { return *state_; }
  [[nodiscard]] FileSystem& fs() noexcept { return fs_; }
  [[nodiscard]] const Limits& limits() const noexcept { return limits_; }
  // A path relative to the working directory, normalised.
  [[nodiscard]] std::string resolve(std::string_view path) const;
  [[nodiscard]] const std::string* var(std::string_view name) const;
  // Sets a variable; fails when the variables exceed the memory limit. A
  // readonly variable keeps its value ("readonly variable" on stderr).
  [[nodiscard]] Done set_var(std::string_view name, std::string value, bool exported = false);
  // An assignment statement (NAME=value, NAME+=value, declare operands):
  // integer variables evaluate the value; assigning a readonly one ends
  // the script, as in bash. False when the script was aborted.
  [[nodiscard]] Result<bool, ShellError> assign(Io& io, std::string_view name, std::string value, bool append);

  // The run's memory budget: the memory limit covers the variables and
  // everything else the run holds that grows with its input (the syntax
  // tree, the fields of expansions, argument vectors, pipe and substitution
  // buffers, redirected output). Owners hold their bytes through Held.
  [[nodiscard]] Done hold(std::uint64_t bytes, const char* what);
  void release(std::uint64_t bytes) noexcept { shared_->held -= std::min(shared_->held, bytes); }
  // What is left of the budget.
  [[nodiscard]] std::uint64_t budget_left() const noexcept;

  // Ends the run with a timeout once the deadline has passed, and yields to
  // the runtime now and then (every 256th call, or once the run has held
  // its worker for a slice of time) so cancellation, timers and other
  // tasks get through. Long-running built-ins call it in their loops.
  [[nodiscard]] Task<Done> checkpoint();
  // Whether the run has held its worker for a slice of time since it last
  // yielded: a loop that does much work per step (sed's cycles) calls
  // checkpoint() then.
  [[nodiscard]] bool slice_over() const;
  // Runs `job`, a long computation that reports its work as it goes, on
  // the runtime's blocking pool, so that it holds no worker the runtime's
  // other tasks need: the work it reports looks at the run's deadline and
  // at the cancellation of the calling task, and either stops it with the
  // timeout or the cancelled error. What it borrows from the caller's frame
  // stays valid: the wait lasts until `job` returns.
  [[nodiscard]] Task<Done> run_blocking(std::function<Done(const SearchWork&)> job);
  // The timeout error once the deadline has passed.
  [[nodiscard]] Done check_deadline() const;
  // For loops that never suspend (expansion, text tools): counts `bytes` of
  // work and checks the deadline once per megabyte or so, so a long loop
  // ends soon after the deadline without reading the clock per step.
  [[nodiscard]] Done work(std::size_t bytes);

  // Writes "{cmd}: {message}\n" on standard error; returns `status`.
  [[nodiscard]] Status fail(Io& io, std::string_view cmd, std::string_view message, int status = 1);
  // As fail() for an I/O error; any other error ends the run.
  [[nodiscard]] Status fail(Io& io, std::string_view cmd, const ShellError& error);
  // As fail() for an I/O error about `what` (a path, or "cannot remove
  // 'x'"), worded as coreutils does: "{cmd}: {what}: No such file or
  // directory". Errors without a standard wording keep their message.
  [[nodiscard]] Status fail(Io& io, std::string_view cmd, std::string_view what, const ShellError& error);

  // The content of an input operand: "-" is standard input, "/dev/null"
  // empty, anything else a file read through the filesystem.
  [[nodiscard]] Task<Result<std::string, ShellError>> read_input(Io& io, std::string_view operand);
  // Writes a whole file through the filesystem, within its size limit.
  [[nodiscard]] Task<Done> write_path(std::string path, std::string content, bool append);

  // Runs a command by its words (functions and built-ins), as xargs, env
  // and command do.
  [[nodiscard]] Task<Status> invoke(std::vector<std::string> argv, Io& io);
  // Parses and runs `text` in the current shell (eval, source) or in a
  // subshell with `args` as positional parameters (bash FILE, ./script).
  [[nodiscard]] Task<Status> run_text(std::string_view text, Io& io, std::string_view what);
  [[nodiscard]] Task<Status> run_script_file(std::string_view text, std::vector<std::string> args, Io& io);

  // Control flow requested by break, continue, return and exit.
  void jump(Jump kind, int value);
  [[nodiscard]] int loop_depth() const noexcept { return loop_depth_; }
  [[nodiscard]] bool in_function() const noexcept { return !state_->scopes.empty() || source_depth_ > 0; }
  // Whether any function is active (for `local`).
  [[nodiscard]] bool in_function_call() const noexcept { return !state_->scopes.empty(); }

  // IFS splitting as `read` does it: at most `max_fields` fields, the last
  // one keeping the rest of the line. Characters marked in `escaped` (a
  // backslash quoted them; an empty vector marks none) never delimit.
  [[nodiscard]] std::vector<std::string> split_for_read(std::string_view line, std::size_t max_fields,
                                                        const std::vector<bool>& escaped) const;

  // Pathname expansion of one pattern (sorted matches; empty when none).
  [[nodiscard]] Task<Result<std::vector<std::string>, ShellError>> glob(std::string pattern);

  // The entries of a directory. A listing holding a name that is not one
  // path component ("", ".", "..", a "/" or a NUL in it) fails as a whole,
  // so no command ever joins such a name into a path.
  [[nodiscard]] Task<Result<std::vector<DirEntry>, ShellError>> read_dir(std::string path);

  // The file type of `path` after following symbolic links, or an error.
  [[nodiscard]] Task<Result<Metadata, ShellError>> stat_follow(std::string path);

 private:

  [[nodiscard]] Task<Status> exec_list(const List& list, Io& io);
  [[nodiscard]] Task<Status> exec_and_or(const AndOr& ao, Io& io);
  [[nodiscard]] Task<Status> exec_pipeline(const Pipeline& p, Io& io);
  struct PipelineRun;
  // Runs stages `first`.. of a pipeline at the same time; their statuses
  // land in `run`. The first error of a stage that ends the run, if any.
  [[nodiscard]] Task<Done> run_stages(const Pipeline& p, std::size_t first, PipelineRun& run);
  // Runs stage `i` on an executor of its own, over a copy of the state, as
  // bash runs each stage in a subshell. A broken pipe ends it with 141.
  [[nodiscard]] Task<Done> run_stage(const Pipeline& p, std::size_t i, PipelineRun& run);
  [[nodiscard]] Task<Status> exec_command(const Command& cmd, Io& io);
  // `trace`: where set -x writes a simple command's trace, the shell's
  // standard error before the command's own redirections (io.err() when
  // null).
  [[nodiscard]] Task<Status> exec_node(const Command& cmd, Io& io, Sink* trace = nullptr);
  [[nodiscard]] Task<Status> exec_simple(const SimpleCommand& sc, Io& io, Sink* trace = nullptr);
  [[nodiscard]] Task<Status> exec_if(const IfCommand& c, Io& io);
  [[nodiscard]] Task<Status> exec_loop(const LoopCommand& c, Io& io);
  // Runs a loop body into `status`; whether the loop goes on (a break or
  // continue meant for this loop is consumed).
  [[nodiscard]] Task<Result<bool, ShellError>> loop_body(const List& body, Io& io, int& status);
  [[nodiscard]] Task<Status> exec_for(const ForCommand& c, Io& io);
  [[nodiscard]] Task<Status> exec_arith_for(const ArithForCommand& c, Io& io);
  [[nodiscard]] Task<Status> exec_case(const CaseCommand& c, Io& io);
  [[nodiscard]] Task<Status> exec_cond(const CondCommand& c, Io& io);
  [[nodiscard]] Task<Status> exec_arith(const Word& expression, Io& io);
  [[nodiscard]] Task<Result<bool, ShellError>> eval_cond(const CondExpr& e, Io& io);
  [[nodiscard]] Task<Status> call_function(const Command& body, std::vector<std::string> argv, Io& io);
  [[nodiscard]] Task<Status> run_words(std::vector<std::string> argv, Io& io);
  // Runs `body` in a copy of the shell state (subshells, command
  // substitutions); the copy is dropped afterwards.
  template <class F>
  [[nodiscard]] Task<Status> in_subshell(F body);

  // Applies redirections to a copy of `io`; nullopt after reporting a
  // failure (status 1). File sinks to flush are appended to `files`.
  [[nodiscard]] Task<Result<std::optional<Io>, ShellError>> redirect(const AstVector<Redirect>& redirects,
                                                                      const Io& io,
                                                                      std::vector<std::shared_ptr<FileSink>>& files);
  [[nodiscard]] Task<Status> flush_files(std::vector<std::shared_ptr<FileSink>>& files, Io& io, int status);
  // Counts one command against the limit and checks the deadline; whether
  // it is time to yield to the runtime (see pause()).
  [[nodiscard]] Result<bool, ShellError> count_command();
  // Yields to the runtime so timers and cancellation get through; the
  // cancelled error once the task was cancelled.
  [[nodiscard]] Task<Done> pause();
  // count_command(), then pause() when it is due.
  [[nodiscard]] Task<Done> next_command();
  // The status of a function or sourced script that ran to `st`: the value
  // of its `return`, which it consumes.
  [[nodiscard]] Status returned(const Status& st);
  // A shell error that ends the script: message on stderr, exit status 1.
  void abort_script(Io& io, std::string_view message, int status = 1);
  // The exit status of an unset or null parameter that ends the script
  // (set -u, ${x:?}): a non-interactive bash exits with 127, a subshell
  // of it with 1.
  [[nodiscard]] int unset_parameter_status() const noexcept { return subshell_level_ > 0 ? 1 : 127; }
  [[nodiscard]] bool aborted() const noexcept { return jump_ == Jump::Exit; }

  // ---- expansion (expand.cpp) ----
 public:
  // Words to fields: brace expansion, parameters, substitutions, arithmetic,
  // splitting, pathname expansion, quote removal.
  [[nodiscard]] Task<Result<std::vector<std::string>, ShellError>> expand_words(std::span<const Word> words, Io& io);
  // One word to one string, without splitting or pathname expansion.
  [[nodiscard]] Task<Result<std::string, ShellError>> expand_string(const Word& word, Io& io);
  // One word to a glob pattern (quoted characters escaped).
  [[nodiscard]] Task<Result<std::string, ShellError>> expand_pattern(const Word& word, Io& io);
  // One word to a regular expression (quoted characters escaped).
  [[nodiscard]] Task<Result<std::string, ShellError>> expand_regex(const Word& word, Io& io);
  // Evaluates arithmetic text; nullopt after an error. An error of an
  // expansion ends the script; one of `command` ("((", "let", "[[") is
  // reported as that command's ("bash: ((: 1/0 : division by 0 ...") and
  // the command fails with status 1, as in bash.
  [[nodiscard]] Result<std::optional<std::int64_t>, ShellError> arith(std::string_view text, Io& io,
                                                                      std::string_view command = {});

 private:
  enum class Mode : std::uint8_t { Fields, String, Pattern, Regex };
  [[nodiscard]] Task<Result<std::vector<Field>, ShellError>> expand_word(const Word& word, Mode mode, Io& io);
  // `overrides`, when given, replaces the text of literal parts (brace
  // expansion alternatives); null entries keep the part's own text.
  [[nodiscard]] Task<Done> expand_parts(const AstVector<WordPart>& parts, Mode mode, bool in_quotes, Io& io,
                                        std::vector<Field>& fields,
                                        const std::vector<const std::string*>* overrides = nullptr);
  [[nodiscard]] Task<Result<std::string, ShellError>> command_substitution(const List& body, Io& io);
  [[nodiscard]] Task<Done> expand_param(const WordPart& part, Mode mode, bool in_quotes, Io& io,
                                        std::vector<Field>& fields);
  // A word expanded, then evaluated as arithmetic; nullopt after aborting.
  [[nodiscard]] Task<Result<std::optional<std::int64_t>, ShellError>> arith_word(const Word& word, Io& io);
  // The pattern operators (# ## % %% / // /# /%) on each of `values`.
  [[nodiscard]] Task<Done> apply_pattern_op(const WordPart& part, Io& io, std::vector<std::string>& values);
  [[nodiscard]] Task<Done> expand_positional(const WordPart& part, Mode mode, bool quoted, Io& io,
                                             std::vector<Field>& fields);
  // Adds the positional parameters `items` as $@ (star: $*) expands them.
  void add_positional(const std::vector<std::string>& items, bool star, Mode mode, bool quoted,
                      std::vector<Field>& fields) const;
  // Adds an expansion result: split and glob-active when unquoted.
  void add_value(std::string_view value, Mode mode, bool quoted, std::vector<Field>& fields) const;
  // The value of a parameter, or nullopt when unset. The view is valid until
  // the next call or the next change of the variable: copy it before
  // awaiting anything.
  [[nodiscard]] std::optional<std::string_view> param_value(std::string_view name);

  ShellState* state_;
  FileSystem& fs_;
  const Limits& limits_;
  std::optional<std::chrono::steady_clock::time_point> deadline_;
  CallbackSink stdout_;
  CallbackSink stderr_;

  Jump jump_ = Jump::None;
  int jump_count_ = 0;   // loops left to leave (break, continue)
  int jump_status_ = 0;  // return and exit status
  int loop_depth_ = 0;
  int condition_depth_ = 0;  // inside if/while conditions, && and || operands, !
  std::uint32_t function_depth_ = 0;
  int source_depth_ = 0;
  // Subshells this executor runs inside ((...), $(...), a pipeline stage),
  // counted from the shell process the script runs in (bash -c starts
  // another).
  int subshell_level_ = 0;
  // What every executor of the run shares: the stages of a pipeline run on
  // executors of their own (see run_stage), counted against the same limits.
  struct Shared {
    std::uint64_t commands = 0;
    std::uint32_t since_yield = 0;
    std::uint64_t work = 0;  // bytes of work since the last look at the clock
    // When the run last yielded to the runtime (or started).
    std::chrono::steady_clock::time_point paused_at = std::chrono::steady_clock::now();
    std::uint64_t held = 0;  // bytes of the budget held beside the variables
    std::uint64_t max_file_size = UINT64_MAX;
    bool fs_limits_loaded = false;
  };
  Shared own_shared_;
  Shared* shared_ = &own_shared_;  // the run's first executor's
  // Where the expansion under way charges its fields; its first refusal
  // ends that expansion (expand.cpp).
  struct FieldBudget {
    explicit FieldBudget(Executor& ex) : held(ex) {}
    Held held;
    std::optional<ShellError> refused;
  };
  FieldBudget* field_budget_ = nullptr;
  // A new field budget, the one expansions charge while the scope lives.
  class FieldScope {
   public:
    explicit FieldScope(Executor& ex) : budget_(ex), slot_(ex.field_budget_), outer_(slot_) { slot_ = &budget_; }
    ~FieldScope() { slot_ = outer_; }
    FieldScope(const FieldScope&) = delete;
    FieldScope& operator=(const FieldScope&) = delete;
    // The budget's refusal, once there is one.
    [[nodiscard]] std::optional<ShellError>& refused() noexcept { return budget_.refused; }

   private:
    FieldBudget budget_;
    FieldBudget*& slot_;
    FieldBudget* outer_;
  };
  // Charges `bytes` to the expansion under way; false once it was refused.
  bool charge_fields(std::uint64_t bytes) const;
  int cmdsub_status_ = 0;  // status of the last command substitution
  bool cond_regex_failed_ = false;  // a [[ =~ ]] pattern did not compile
  std::uint32_t current_line_ = 0;  // $LINENO: line of the command running
  std::vector<std::string> function_names_;  // $FUNCNAME: the innermost call's
  mutable std::minstd_rand random_;  // $RANDOM, seeded per run
  mutable std::string dynamic_scratch_;  // the text of $RANDOM and $LINENO
  std::string param_scratch_;  // the text of special parameters ($#, $?, ...)
};

template <class F>
Task<Status> Executor::in_subshell(F body) {
  ShellState copy = *state_;
  ShellState* outer = state_;
  int outer_loops = loop_depth_;
  state_ = &copy;
  loop_depth_ = 0;
  ++subshell_level_;
  Defer back([&] {
    state_ = outer;
    loop_depth_ = outer_loops;
    --subshell_level_;
  });
  auto st = co_await body();
  if (!st) co_return st;
  int status = jump_ == Jump::Exit ? jump_status_ : *st;
  if (jump_ == Jump::Return) status = jump_status_;
  jump_ = Jump::None;
  co_return status;
}

}  // namespace nolu::shell::exec
