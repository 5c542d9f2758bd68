/*
 * Runs a parsed shell script by walking its syntax tree with coroutines: lists lead to and-or
 * chains, pipelines, single commands, and then to functions, built-ins or script files. Ordinary
 * failures travel up as exit statuses, while limits, cancellation and other fatal errors travel as
 * the error side of a Result and end the run. A break, continue, return or exit is left pending in
 * jump_, which callers check after each child until the construct it is meant for clears it.
 * Pipeline stages work on copies of the shell state but draw on one shared account of memory,
 * commands and yields. Output redirected to files is buffered and written once the command has
 * ended.
 */
#include "executor.hpp"

#include <asio/co_spawn.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/this_coro.hpp>
#include <fmt/format.h>

#include <atomic>

#include "nolu/platform/runtime.hpp"
#include "nolu/shell/arith.hpp"
#include "nolu/shell/parse.hpp"
#include "nolu/shell/path.hpp"
#include "nolu/shell/pattern.hpp"
#include "pipe.hpp"
#include "regex.hpp"
#include "util.hpp"

namespace nolu::shell::exec {

namespace {

// Commands between two yields to the runtime: often enough for a timer or a
// cancellation to get through within a fraction of a millisecond, rarely
// enough to cost nothing measurable.
constexpr std::uint32_t kYieldEvery = 256;
// The longest a run holds its worker between two yields where it can help
// it: other tasks (another session's read) wait no longer than this for a
// worker the shell's runs all hold.
constexpr auto kSlice = std::chrono::milliseconds(10);

// The aliasing constructor with an empty owner gives a pointer that deletes nothing, so the sink
// must outlive every copy; run_script uses it for the executor's own members.
std::shared_ptr<Sink> unowned(Sink& sink) { return std::shared_ptr<Sink>(std::shared_ptr<void>(), &sink); }

// An empty string is not a number, so a descriptor target that passes this check gives std::stoul
// at least one digit.
bool is_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

}  // namespace

// ---- sinks, input, state ----

Held::~Held() { ex_->release(bytes_); }

// The bytes are added to this object's total only after the executor has granted them, so a
// refused request leaves nothing extra for the destructor to release.
Done Held::grow(std::uint64_t bytes, const char* what) {
  NOLU_TRY_VOID(ex_->hold(bytes, what));
  bytes_ += bytes;
  return {};
}

// Clamped to what this object holds, so that a request which is too large cannot release bytes
// that belong to another holder.
void Held::shrink(std::uint64_t bytes) noexcept {
  bytes = std::min(bytes, bytes_);
  ex_->release(bytes);
  bytes_ -= bytes;
}

std::uint64_t Held::room() const noexcept { return ex_->budget_left(); }

// Makes room in the buffer for more bytes and keeps the held amount at least as large as the new
// capacity. When the capacity already suffices, nothing is charged or moved.
Done reserve_within(Held& held, std::string& buffer, std::size_t more, const char* what) {
  const std::size_t needed = buffer.size() + more;
  // Unsigned addition wraps on overflow, so a sum smaller than one of its operands shows that it
  // did.
  if (needed < buffer.size())
    return make_unexpected(ShellError::limit(fmt::format("memory limit exceeded: {} size overflows", what)));
  const std::size_t cap = buffer.capacity();
  if (needed <= cap) return {};
  // Near the end of the budget, take what is left of it instead of double.
  const std::uint64_t allowed = std::max<std::uint64_t>(held.bytes(), cap) + held.room();
  // Doubling keeps repeated appends cheap. With 1000 bytes full and held, 10 more wanted and 500
  // left in the budget, 2000 is cut to the allowed 1500. If even the needed size is above what is
  // allowed, that size is asked for and the grow below refuses it.
  std::uint64_t grown = std::max<std::uint64_t>(needed, std::uint64_t{cap} * 2);
  if (grown > allowed) grown = std::max<std::uint64_t>(needed, allowed);
  if (grown > held.bytes()) NOLU_TRY_VOID(held.grow(grown - held.bytes(), what));
  // A new string of exactly that capacity (reserve would double anyway).
  std::string bigger;
  bigger.reserve(static_cast<std::size_t>(grown));
  bigger.append(buffer);
  buffer.swap(bigger);
  return {};
}

Done BufferSink::write(std::string_view data) {
  if (data.empty()) return {};
  // The capacity is what costs memory: held before it is taken.
  NOLU_TRY_VOID(reserve_within(held_, buffer_, data.size(), what_));
  // The capacity reserved above covers this append, so it does not reallocate behind the
  // accounting.
  buffer_.append(data);
  return {};
}

// The callback takes standard output first and standard error second, with the other one empty.
// Without a callback the data is dropped and the write succeeds.
Done CallbackSink::write(std::string_view data) {
  if (data.empty() || !callback_) return {};
  if (is_stderr_) callback_(std::string_view(), data);
  else callback_(data, std::string_view());
  return {};
}

// The result points into the variable table: a later set of the same name changes what it shows,
// and unset ends its life.
const Variable* ShellState::find(std::string_view name) const {
  auto it = vars.find(name);
  return it == vars.end() ? nullptr : &it->second;
}

// Keeps var_bytes equal to the sizes of all names and values: a new x=abc adds 4, and changing it
// to abcde makes that 6. On an existing variable the exported flag can only be switched on here,
// and its other attributes stay.
void ShellState::set(std::string_view name, std::string value, bool exported) {
  auto it = vars.find(name);
  if (it == vars.end()) {
    var_bytes += name.size() + value.size();
    vars.emplace(std::string(name), Variable{std::make_shared<const std::string>(std::move(value)), exported});
    return;
  }
  var_bytes = var_bytes - it->second.value().size() + value.size();
  // A new string is made rather than the old one edited, because copies of the state, such as
  // those of pipeline stages, share the text.
  it->second.text = std::make_shared<const std::string>(std::move(value));
  if (exported) it->second.exported = true;
}

void ShellState::unset(std::string_view name) {
  auto it = vars.find(name);
  if (it == vars.end()) return;
  // The sizes are read before the erase, which destroys both strings.
  var_bytes -= it->first.size() + it->second.value().size();
  vars.erase(it);
}

// Puts back a saved variable with all its attributes, or removes the name if it did not exist
// before. It works below set_var, so neither the readonly check nor the memory limit can stop an
// undo.
void ShellState::restore(const std::string& name, std::optional<Variable> previous) {
  unset(name);
  if (previous) {
    var_bytes += name.size() + previous->value().size();
    vars.emplace(name, std::move(*previous));
  }
}

// ---- executor ----

Executor::Executor(ShellState& state, FileSystem& fs, const Limits& limits,
                   std::optional<std::chrono::steady_clock::time_point> deadline, const OutputCallback& output)
    : state_(&state), fs_(fs), limits_(limits), deadline_(deadline), stdout_(output, false), stderr_(output, true),
      random_(std::random_device{}()) {}

// Makes the executor of a pipeline stage on a state of its own, which the caller must keep alive.
// Depths, function names and the line are inherited, but a pending jump and the loop depth are
// not. Drawing the seed from the parent advances the parent's sequence too, so sibling stages get
// different seeds.
Executor::Executor(Executor& parent, ShellState& state)
    : state_(&state),
      fs_(parent.fs_),
      limits_(parent.limits_),
      deadline_(parent.deadline_),
      stdout_(parent.stdout_),
      stderr_(parent.stderr_),
      random_(static_cast<std::uint32_t>(parent.random_())) {
  condition_depth_ = parent.condition_depth_;
  function_depth_ = parent.function_depth_;
  source_depth_ = parent.source_depth_;
  current_line_ = parent.current_line_;
  function_names_ = parent.function_names_;
  subshell_level_ = parent.subshell_level_ + 1;
  // The pointer is shared, not the contents copied: commands, held memory and yields of all stages
  // count towards the same totals.
  shared_ = parent.shared_;
}

std::string Executor::resolve(std::string_view path) const { return resolve_path(state_->cwd, path); }

// Dynamic names come before stored variables. Their result points to a scratch string that the
// next dynamic lookup overwrites, so a caller that needs it longer must copy it.
const std::string* Executor::var(std::string_view name) const {
  // The shell's dynamic variables: computed on each use.
  if (name == "RANDOM") {
    // The mask keeps 15 bits, which gives values from 0 to 32767.
    dynamic_scratch_ = std::to_string(random_() & 0x7fff);
    return &dynamic_scratch_;
  }
  if (name == "LINENO") {
    dynamic_scratch_ = std::to_string(current_line_);
    return &dynamic_scratch_;
  }
  // The innermost function is last in the list; outside of functions the variable counts as unset.
  if (name == "FUNCNAME") return function_names_.empty() ? nullptr : &function_names_.back();
  const Variable* v = state_->find(name);
  return v ? &v->value() : nullptr;
}

Done Executor::set_var(std::string_view name, std::string value, bool exported) {
  if (name == "RANDOM") {
    // As in bash, assigning RANDOM seeds its sequence.
    random_.seed(static_cast<std::uint32_t>(parse_int(value).value_or(0)));
    return {};
  }
  // Refused before it happens, so a script that runs out of memory leaves
  // the variables within the limit for the next run.
  const Variable* old = state_->find(name);
  // A refused assignment is not an error of the run: the message is written, the value stays, and
  // the caller sees success. Callers that must react differently check readonly themselves first.
  if (old && old->readonly) return stderr_.write(fmt::format("bash: {}: readonly variable\n", name));
  // With 100 bytes in use, replacing a 10-byte value by 30 bytes gives 120, while a new variable
  // with a 3-byte name and that value gives 133.
  std::uint64_t after = state_->var_bytes + value.size();
  after -= old ? old->value().size() : 0;
  after += old ? 0 : name.size();
  // The first test makes sure that the subtraction in the second cannot wrap below zero.
  if (after > limits_.max_memory || shared_->held > limits_.max_memory - after)
    return make_unexpected(ShellError::limit(
        fmt::format("memory limit exceeded: variables hold more than {} bytes", limits_.max_memory)));
  state_->set(name, std::move(value), exported || state_->options.allexport);
  return {};
}

// Nothing is counted when the request is refused. What is granted has to be given back through
// release, which Held does in its destructor.
Done Executor::hold(std::uint64_t bytes, const char* what) {
  if (bytes > budget_left())
    return make_unexpected(
        ShellError::limit(fmt::format("memory limit exceeded: {} exceeds {} bytes", what, limits_.max_memory)));
  shared_->held += bytes;
  return {};
}

// Usage is capped at the maximum before subtracting: 130 bytes used of 100 leave 0, not a huge
// wrapped number.
std::uint64_t Executor::budget_left() const noexcept {
  const std::uint64_t used = state_->var_bytes + shared_->held;
  return limits_.max_memory - std::min(limits_.max_memory, used);
}

// Reports a refusal as false and keeps the error in the budget for whoever set that up. After the
// first refusal every later charge fails at once, even one that would fit. Without a budget
// nothing is charged.
bool Executor::charge_fields(std::uint64_t bytes) const {
  FieldBudget* budget = field_budget_;
  if (!budget) return true;
  if (budget->refused) return false;
  auto held = budget->held.grow(bytes, "word expansion");
  if (!held) {
    budget->refused = std::move(held).error();
    return false;
  }
  return true;
}

// Returns true when the value was assigned and false when it was rejected with a message; only
// errors that end the run use the error side.
Result<bool, ShellError> Executor::assign(Io& io, std::string_view name, std::string value, bool append) {
  const Variable* old = state_->find(name);
  if (old && old->readonly) {
    // As in a non-interactive bash, this ends the script.
    abort_script(io, fmt::format("{}: readonly variable", name));
    return false;
  }
  if (old && old->integer) {
    // For an integer variable the text is an expression: with n at 5, n+=2*3 gives 11. The old
    // value is read first because evaluating the expression may itself assign to the variable.
    const std::int64_t before = append ? parse_int(old->value()).value_or(0) : 0;
    auto v = NOLU_TRY(arith(value.empty() ? std::string_view("0") : std::string_view(value), io));
    if (!v) return false;
    // Added as unsigned numbers so that an overflow wraps around; signed overflow would be
    // undefined behaviour.
    value = std::to_string(static_cast<std::int64_t>(static_cast<std::uint64_t>(before) + static_cast<std::uint64_t>(*v)));
  } else if (append && old) {
    value = old->value() + value;
  }
  NOLU_TRY_VOID(set_var(name, std::move(value)));
  return true;
}

Done Executor::check_deadline() const {
  if (deadline_ && std::chrono::steady_clock::now() >= *deadline_)
    return make_unexpected(
        ShellError::limit(fmt::format("execution timeout ({})", format_duration(limits_.execution_timeout))));
  return {};
}

// Counts work in small steps and reads the clock only about once per MiB. Steps of size 0 still
// count 16 each, so at most 65536 of them pass between two looks at the deadline.
Done Executor::work(std::size_t bytes) {
  // One step costs at least a little, whatever its size.
  shared_->work += bytes + 16;
  if (shared_->work < (1u << 20)) return {};
  shared_->work = 0;
  return check_deadline();
}

// Lets other tasks run, then reports a cancellation that arrived meanwhile. It has to be checked
// after the yield, since the yield is what gives it a chance to be delivered.
Task<Done> Executor::pause() {
  shared_->since_yield = 0;
  co_await platform::yield_now();
  // Taken after the yield, so the time spent waiting for a worker does not count against the next
  // slice.
  shared_->paused_at = std::chrono::steady_clock::now();
  auto cs = co_await asio::this_coro::cancellation_state;
  if (cs.cancelled() != asio::cancellation_type::none) co_return make_unexpected(ShellError::cancelled());
  co_return Done{};
}

// For long work inside one command: it checks the deadline and yields when due by count or by
// time, without adding to the command count as next_command does.
Task<Done> Executor::checkpoint() {
  NOLU_CO_TRY_VOID(check_deadline());
  if (++shared_->since_yield >= kYieldEvery || slice_over()) co_return co_await pause();
  co_return Done{};
}

bool Executor::slice_over() const { return std::chrono::steady_clock::now() - shared_->paused_at >= kSlice; }

// Moves a long job off the shell's worker while this coroutine waits. The job lives in this
// coroutine's frame and the pool refers to it there, so the frame must last until the job has
// ended.
Task<Done> Executor::run_blocking(std::function<Done(const SearchWork&)> job) {
  auto stop = std::make_shared<std::atomic<bool>>(false);
  const auto deadline = deadline_;
  // What the job's work reports: the deadline and the caller's
  // cancellation, read from the pool's thread (nothing of the run's own).
  auto on_pool = [&job, stop, deadline]() -> Done {
    const SearchWork work = [&stop, deadline](std::size_t) -> Done {
      // Relaxed order is enough because the flag carries no other data with it.
      if (stop->load(std::memory_order_relaxed)) return make_unexpected(ShellError::cancelled());
      if (deadline && std::chrono::steady_clock::now() >= *deadline)
        return make_unexpected(ShellError::limit("execution timeout"));
      return {};
    };
    return job(work);
  };
  Done done = co_await platform::spawn_blocking_stoppable(std::move(on_pool), stop);
  // The timeout as check_deadline words it.
  if (!done && done.error().kind() == ShellError::Kind::ResourceLimit) NOLU_CO_TRY_VOID(check_deadline());
  // Reached with a limit error only when the deadline has not passed, so a limit of another sort
  // keeps its own message.
  co_return done;
}

// Returns whether a pause is due instead of pausing, so it can stay a plain function. With a limit
// of 3 the third command still runs and the fourth is refused.
Result<bool, ShellError> Executor::count_command() {
  if (++shared_->commands > limits_.max_commands)
    return make_unexpected(
        ShellError::limit(fmt::format("maximum command count exceeded ({})", limits_.max_commands)));
  NOLU_TRY_VOID(check_deadline());
  return ++shared_->since_yield >= kYieldEvery;
}

// The form for callers that have nothing to do between counting and pausing.
Task<Done> Executor::next_command() {
  bool due = NOLU_CO_TRY(count_command());
  if (due) co_return co_await pause();
  co_return Done{};
}

// Writes the message and gives the status back as the command's result. If the write itself fails,
// that error is returned instead.
Status Executor::fail(Io& io, std::string_view cmd, std::string_view message, int status) {
  NOLU_TRY_VOID(io.err().write(fmt::format("{}: {}\n", cmd, message)));
  return status;
}

// Only filesystem errors turn into a message with status 1. Limits and cancellation pass through,
// so that no command can swallow them.
Status Executor::fail(Io& io, std::string_view cmd, const ShellError& error) {
  if (error.kind() != ShellError::Kind::Io) return make_unexpected(error);
  return fail(io, cmd, error.message(), 1);
}

// As above, but names the operand and words the common reasons as the usual tools do, for example
// "cat: x: No such file or directory".
Status Executor::fail(Io& io, std::string_view cmd, std::string_view what, const ShellError& error) {
  if (error.kind() != ShellError::Kind::Io) return make_unexpected(error);
  std::string_view reason;
  switch (error.io_kind()) {
    case IoErrorKind::NotFound: reason = "No such file or directory"; break;
    case IoErrorKind::AlreadyExists: reason = "File exists"; break;
    case IoErrorKind::IsADirectory: reason = "Is a directory"; break;
    case IoErrorKind::NotADirectory: reason = "Not a directory"; break;
    default: reason = error.message(); break;
  }
  return fail(io, cmd, fmt::format("{}: {}", what, reason), 1);
}

// Ends the script like an exit: the caller still has to return, and the levels above stop when
// they see the pending jump. A failed write of the message is ignored, as the script ends either
// way.
void Executor::abort_script(Io& io, std::string_view message, int status) {
  (void)io.err().write(fmt::format("bash: {}\n", message));
  jump_ = Jump::Exit;
  jump_status_ = status;
}

// Called where a function or a sourced text ends: a pending return stops there and supplies the
// status. An exit, or an error, goes on to the caller unchanged.
Status Executor::returned(const Status& st) {
  if (!st || jump_ != Jump::Return) return st;
  jump_ = Jump::None;
  return jump_status_;
}

void Executor::jump(Jump kind, int value) {
  jump_ = kind;
  // The count is limited to the loops that are open: break 5 inside two loops becomes 2, and a
  // count of 0 becomes 1.
  if (kind == Jump::Break || kind == Jump::Continue) jump_count_ = std::max(1, std::min(value, loop_depth_));
  else jump_status_ = value;
}

// Reads a whole operand, where "-" and /dev/stdin mean the command's input. The null device is
// answered here without asking the filesystem.
Task<Result<std::string, ShellError>> Executor::read_input(Io& io, std::string_view operand) {
  std::string path = operand == "-" ? std::string("/dev/stdin") : resolve(operand);
  if (path == "/dev/null") co_return std::string();
  if (path != "/dev/stdin") co_return co_await fs_.read_file(std::move(path));
  // All of standard input, read with a look at the clock between pieces
  // (a fast writer never makes the reader wait).
  while (true) {
    NOLU_CO_TRY_VOID(co_await checkpoint());
    NOLU_CO_AWAIT_TRY(bool got, io.in->more());
    if (!got) break;
  }
  co_return co_await io.in->take();
}

// The size is checked before the filesystem is called. Since the error is of the Io kind, fail
// turns it into a status and the script goes on.
Task<Done> Executor::write_path(std::string path, std::string content, bool append) {
  if (content.size() > shared_->max_file_size)
    co_return make_unexpected(ShellError::io(
        IoErrorKind::InvalidInput, fmt::format("file too large: {} bytes, max {} bytes", content.size(), shared_->max_file_size)));
  if (append) co_return co_await fs_.append_file(std::move(path), std::move(content));
  co_return co_await fs_.write_file(std::move(path), std::move(content));
}

// Checks each name the filesystem reports, because callers join names to paths: a name with a
// slash, or "..", would lead out of the directory. One bad name fails the whole listing.
Task<Result<std::vector<DirEntry>, ShellError>> Executor::read_dir(std::string path) {
  auto entries = co_await fs_.read_dir(path);
  if (!entries) co_return entries;
  for (const auto& e : *entries) {
    // The length 2 is given explicitly, since the NUL character in the set would otherwise end the
    // literal.
    const bool component = !e.name.empty() && e.name != "." && e.name != ".." &&
                           e.name.find_first_of(std::string_view("/\0", 2)) == std::string::npos;
    if (!component)
      co_return make_unexpected(ShellError::io(
          IoErrorKind::InvalidData, fmt::format("invalid entry name {:?} in the listing of {:?}", e.name, path)));
  }
  co_return entries;
}

// Follows links until something else is found. A status error on the way, such as a missing
// target, is returned as it is, and 40 links in a row give up, which ends a cycle like a to b to
// a.
Task<Result<Metadata, ShellError>> Executor::stat_follow(std::string path) {
  for (int hops = 0; hops < 40; ++hops) {
    auto meta = co_await fs_.status(path);
    if (!meta || meta->type != FileType::Symlink) co_return meta;
    auto target = co_await fs_.read_link(path);
    if (!target) co_return make_unexpected(std::move(target).error());
    // A relative target counts from the directory of the link: /a/b pointing to c leads to /a/c.
    path = resolve_path(path_dirname(path), *target);
  }
  co_return make_unexpected(
      ShellError::io(IoErrorKind::InvalidInput, "Too many levels of symbolic links"));
}

// ---- scripts ----

Task<Status> Executor::run_script(const Script& script) {
  Io io;
  io.in = std::make_shared<Input>();
  io.fds[1] = unowned(stdout_);
  io.fds[2] = unowned(stderr_);
  // Asked once per shared account. The flag is set whether or not the call succeeds, so after a
  // failure the initial size limit stays and the question is not repeated.
  if (!shared_->fs_limits_loaded) {
    shared_->fs_limits_loaded = true;
    auto fs_limits = co_await fs_.limits();
    if (fs_limits) shared_->max_file_size = fs_limits->max_file_size;
  }
  auto st = co_await exec_list(script.body, io);
  if (!st) co_return st;
  // Only an exit replaces the status of the list. Any other jump that got this far ends here, and
  // clearing it lets the same executor run another script.
  int status = jump_ == Jump::Exit ? jump_status_ : *st;
  jump_ = Jump::None;
  state_->last_status = status;
  co_return status;
}

// Parses and runs text in the current shell, so its assignments remain. A syntax error is a
// message and status 2; exceeding a limit while parsing ends the run.
Task<Status> Executor::run_text(std::string_view text, Io& io, std::string_view what) {
  auto parsed = parse_script(text, limits_, budget_left());
  if (!parsed) {
    if (parsed.error().kind() != ShellError::Kind::Parse) co_return make_unexpected(std::move(parsed).error());
    co_return fail(io, what, parsed.error().to_string(), 2);
  }
  // The tree counts against the memory budget for as long as it runs.
  Held tree(*this);
  NOLU_CO_TRY_VOID(tree.grow(parsed->tree_bytes, "syntax tree"));
  // Text run from text shares the depth limit of functions, which stops a script that keeps
  // sourcing itself.
  if (function_depth_ >= limits_.max_function_depth)
    co_return make_unexpected(
        ShellError::limit(fmt::format("maximum function depth exceeded ({})", limits_.max_function_depth)));
  ++function_depth_;
  ++source_depth_;
  Defer leave([this] {
    --function_depth_;
    --source_depth_;
  });
  auto st = co_await exec_list(parsed->body, io);
  co_return returned(st);
}

// Runs in a subshell, so that positional parameters, variables and functions set by the script do
// not reach the caller.
Task<Status> Executor::run_script_file(std::string_view text, std::vector<std::string> args, Io& io) {
  co_return co_await in_subshell([&]() -> Task<Status> {
    // With the arguments ./x.sh a b the script name is ./x.sh and the parameters are a and b. An
    // empty vector is allowed and leaves none.
    state_->positional.assign(args.begin() + (args.empty() ? 0 : 1), args.end());
    state_->script_name = args.empty() ? std::string("bash") : args[0];
    // A shell of its own, as bash runs a script: not a subshell of this one.
    const int outer_level = subshell_level_;
    subshell_level_ = 0;
    // Puts the level back even when an error or a cancellation unwinds the script.
    Defer back([&] { subshell_level_ = outer_level; });
    co_return co_await run_text(text, io, state_->script_name);
  });
}

// ---- lists and pipelines ----

Task<Status> Executor::exec_list(const List& list, Io& io) {
  // The status of an empty list.
  int status = 0;
  for (const auto& item : list.items) {
    auto st = co_await exec_and_or(item, io);
    if (!st) co_return st;
    status = *st;
    // The rest of the list is skipped, and the jump stays pending for the loop, function or script
    // it is meant for.
    if (jump_ != Jump::None) co_return status;
  }
  co_return status;
}

// The operators have equal rank and go from left to right, and a skipped pipeline leaves the
// status alone. In "false && a || b", a is skipped with status 1, which then makes b run.
Task<Status> Executor::exec_and_or(const AndOr& ao, Io& io) {
  int status = 0;
  std::size_t last_run = 0;
  for (std::size_t i = 0; i < ao.pipelines.size(); ++i) {
    if (i > 0) {
      bool is_and = ao.pipelines[i].after_and;
      if ((is_and && status != 0) || (!is_and && status == 0)) continue;
    }
    bool last = i + 1 == ao.pipelines.size();
    // Every pipeline but the last is a condition, and a raised depth keeps errexit from firing
    // anywhere inside it.
    if (!last) ++condition_depth_;
    auto st = co_await exec_pipeline(ao.pipelines[i], io);
    if (!last) --condition_depth_;
    if (!st) co_return st;
    status = *st;
    last_run = i;
    // Set after each pipeline, so the next one can already read it.
    state_->last_status = status;
    if (jump_ != Jump::None) co_return status;
  }
  // With errexit a failure ends the script only if the last pipeline ran, was not negated and is
  // not part of an outer condition. In "false && true" the last one was skipped, so the script
  // goes on.
  if (status != 0 && state_->options.errexit && condition_depth_ == 0 && last_run + 1 == ao.pipelines.size() &&
      !ao.pipelines[last_run].negated)
    jump(Jump::Exit, status);
  co_return status;
}

// Lives in the frame of exec_pipeline, and the stages hold references to it. Each writes only its
// own slot in statuses.
struct Executor::PipelineRun {
  Io io;                                     // the pipeline's own streams
  std::vector<std::shared_ptr<Pipe>> pipes;  // pipes[i] joins stage i to i + 1
  std::vector<int> statuses;
};

// A single command runs in this shell, so its assignments last, while the commands of a longer
// pipeline each run on a copy. Negation also counts as a condition, which keeps errexit off
// inside.
Task<Status> Executor::exec_pipeline(const Pipeline& p, Io& io) {
  if (p.negated) ++condition_depth_;
  Defer undo([&] {
    if (p.negated) --condition_depth_;
  });
  int status = 0;
  if (p.commands.size() == 1) {
    auto st = co_await exec_command(p.commands[0], io);
    if (!st) co_return st;
    status = *st;
  } else {
    // The stages run at the same time, joined by bounded pipes (pipe.hpp).
    const std::size_t n = p.commands.size();
    PipelineRun run;
    run.io = io;
    run.statuses.assign(n, 0);
    auto strand = co_await asio::this_coro::executor;
    for (std::size_t i = 0; i + 1 < n; ++i) run.pipes.push_back(std::make_shared<Pipe>(*this, strand));
    auto done = co_await run_stages(p, 0, run);
    if (!done) co_return make_unexpected(std::move(done).error());
    status = run.statuses.back();
    // The last failure wins: statuses 1, 0, 3, 0 give 3 with pipefail and 0 without.
    if (state_->options.pipefail)
      for (int s : run.statuses)
        if (s != 0) status = s;
  }
  // A pending jump keeps its status: "! exit 3" must still leave with 3.
  if (p.negated && jump_ == Jump::None) status = status == 0 ? 1 : 0;
  co_return status;
}

namespace {

// Once a stage ends the run (a limit, a failed filesystem), the others are
// cancelled: one blocked elsewhere (a sleep) would hold the run until its
// deadline.
struct StopTheOthersOnError {
  // A stage that merely exits with a non-zero status reports success here, so it does not stop its
  // neighbours.
  asio::cancellation_type_t operator()(const std::exception_ptr& thrown, const Done& done) const {
    return thrown || !done ? asio::cancellation_type::terminal : asio::cancellation_type::none;
  }
};

bool is_cancelled(const Done& done) { return !done && done.error().kind() == ShellError::Kind::Cancelled; }

}  // namespace

Task<Done> Executor::run_stages(const Pipeline& p, std::size_t first, PipelineRun& run) {
  // The last stage ends the recursion; four stages make three nested groups.
  if (first + 1 == p.commands.size()) co_return co_await run_stage(p, first, run);
  // Two at a time, nested: the group forwards a cancellation of the run to
  // both, and waits for both, so no stage outlives the pipeline.
  auto strand = co_await asio::this_coro::executor;
  auto group = asio::experimental::make_parallel_group(
      asio::co_spawn(strand, run_stage(p, first, run), asio::experimental::deferred),
      asio::co_spawn(strand, run_stages(p, first + 1, run), asio::experimental::deferred));
  auto [order, error_here, done_here, error_rest, done_rest] =
      co_await std::move(group).async_wait(StopTheOthersOnError(), asio::use_awaitable);
  // The error that ended the run comes first; a stage cancelled because of
  // it reports only that.
  if (!done_here && !is_cancelled(done_here)) co_return done_here;
  if (!done_rest && !is_cancelled(done_rest)) co_return done_rest;
  // An exception ranks behind a real error from either side, but ahead of a mere cancellation.
  if (error_here) std::rethrow_exception(error_here);
  if (error_rest) std::rethrow_exception(error_rest);
  if (!done_here) co_return done_here;
  co_return done_rest;
}

// Runs one command of a pipeline on its own copy of the state, so assignments made there are gone
// when it ends. The first stage keeps the pipeline's input and the last one its output.
Task<Done> Executor::run_stage(const Pipeline& p, std::size_t i, PipelineRun& run) {
  const bool first = i == 0;
  const bool last = i + 1 == p.commands.size();
  std::shared_ptr<Pipe> from = first ? nullptr : run.pipes[i - 1];
  std::shared_ptr<Pipe> into = last ? nullptr : run.pipes[i];
  // However the stage ends (an error, a cancellation unwinding it), its
  // neighbours see the pipe close: its reader the end of input, its writer
  // a broken pipe.
  Defer close([&] {
    if (from) from->close_reader();
    if (into) into->close_writer();
  });
  Io io = run.io;
  if (from) io.in = std::make_shared<Input>(*this, from);
  if (into) io.fds[1] = std::make_shared<PipeSink>(into);
  // The copy is declared before the executor that refers to it, so it is destroyed after it.
  ShellState copy = *state_;
  Executor stage(*this, copy);
  auto st = co_await stage.exec_command(p.commands[i], io);
  if (!st) {
    if (!is_broken_pipe(st.error())) co_return make_unexpected(std::move(st).error());
    // Killed by SIGPIPE, as bash reports it.
    run.statuses[i] = kBrokenPipeStatus;
    co_return Done{};
  }
  int status = *st;
  // An exit or return inside a stage ends that stage alone: its value becomes the stage's status,
  // and the outer executor sees no jump.
  if (stage.jump_ == Jump::Exit || stage.jump_ == Jump::Return) status = stage.jump_status_;
  run.statuses[i] = status;
  co_return Done{};
}

// ---- commands ----

Task<Status> Executor::exec_command(const Command& cmd, Io& io) {
  // set -n: the rest is read (it was parsed) and not run.
  if (state_->options.noexec) co_return 0;
  current_line_ = cmd.line;
  if (cmd.redirects.empty()) co_return co_await exec_node(cmd, io);
  std::vector<std::shared_ptr<FileSink>> files;
  auto redirected = co_await redirect(cmd.redirects, io, files);
  if (!redirected) co_return make_unexpected(std::move(redirected).error());
  // An empty result means a redirection failed and was already reported. The command does not run.
  if (!*redirected) co_return 1;
  Io& use = **redirected;
  // The original stderr goes along for the xtrace line, so that "cmd 2>file" does not put the
  // trace into the file.
  auto st = co_await exec_node(cmd, use, io.fds[2].get());
  if (!st) co_return st;
  // The buffered files are written now that the command has ended. If the run was ended by an
  // error above, they are not written at all.
  co_return co_await flush_files(files, io, *st);
}

// The cases are positions in the variant while std::get goes by type, so reordering the
// alternatives of the node without renumbering the cases would make std::get throw.
Task<Status> Executor::exec_node(const Command& cmd, Io& io, Sink* trace) {
  switch (cmd.node.index()) {
    case 0: co_return co_await exec_simple(std::get<SimpleCommand>(cmd.node), io, trace);
    case 1: co_return co_await exec_list(std::get<GroupCommand>(cmd.node).body, io);
    case 2: {
      const List& body = std::get<SubshellCommand>(cmd.node).body;
      co_return co_await in_subshell([&]() -> Task<Status> { co_return co_await exec_list(body, io); });
    }
    case 3: co_return co_await exec_if(std::get<IfCommand>(cmd.node), io);
    case 4: co_return co_await exec_loop(std::get<LoopCommand>(cmd.node), io);
    case 5: co_return co_await exec_for(*std::get<AstPtr<ForCommand>>(cmd.node), io);
    case 6: co_return co_await exec_arith_for(*std::get<AstPtr<ArithForCommand>>(cmd.node), io);
    case 7: co_return co_await exec_case(std::get<CaseCommand>(cmd.node), io);
    case 8: {
      const auto& f = std::get<FunctionDef>(cmd.node);
      // A definition runs nothing; it shares the parsed body and replaces any function of that
      // name.
      state_->functions[std::string(f.name)] = f.body;
      co_return 0;
    }
    case 9: {
      // Arithmetic and conditional commands count like simple ones, so a loop made only of them
      // still meets the command limit and yields.
      NOLU_CO_TRY_VOID(co_await next_command());
      co_return co_await exec_arith(std::get<ArithCommand>(cmd.node).expression, io);
    }
    case 10: {
      NOLU_CO_TRY_VOID(co_await next_command());
      co_return co_await exec_cond(std::get<CondCommand>(cmd.node), io);
    }
    default: co_return make_unexpected(ShellError::internal("unknown command kind"));
  }
}

namespace {

// Declaration built-ins take NAME=value operands expanded like assignments.
bool is_declaration(std::string_view name) {
  return name == "local" || name == "export" || name == "declare" || name == "typeset" || name == "readonly";
}

// Only a word that starts with unquoted literal text up to the equals sign qualifies, so in
// "export $x=1" the operand is expanded as an ordinary word.
bool looks_like_assignment(const Word& w) {
  if (w.parts.empty() || w.parts[0].kind != WordPart::Kind::Literal || w.parts[0].quoted) return false;
  std::string_view t = w.parts[0].text;
  auto eq = t.find('=');
  if (eq == std::string::npos || eq == 0) return false;
  // For "a+=b" the equals sign is at 2 with a plus before it, so the name is the first character,
  // a.
  return is_valid_name(std::string_view(t).substr(0, t[eq - 1] == '+' ? eq - 1 : eq));
}

}  // namespace

// Counts the command, waits for room in its output pipes, expands the words, then either assigns
// or runs. After each expansion it checks for an abort, since a failed expansion shows only as a
// pending jump.
Task<Status> Executor::exec_simple(const SimpleCommand& sc, Io& io, Sink* trace) {
  bool due = NOLU_CO_TRY(count_command());
  if (due) NOLU_CO_TRY_VOID(co_await pause());
  // A pipe's writer waits here while its reader is behind: this bounds what
  // a loop of commands writing into a pipe keeps buffered.
  for (std::size_t fd : {std::size_t{1}, std::size_t{2}})
    if (io.fds[fd] && io.fds[fd]->backlogged()) NOLU_CO_TRY_VOID(co_await io.fds[fd]->wait_room());
  // Cleared first, so that the status of a bare assignment comes from its own substitutions and
  // not from an earlier command.
  cmdsub_status_ = 0;
  std::vector<std::string> argv;
  if (!sc.words.empty()) {
    const Word& first = sc.words[0];
    // Assignment operands are expanded as one string: "export a=$b" keeps a value with spaces
    // whole instead of splitting it into several operands.
    if (first.is_literal() && is_declaration(first.literal_text())) {
      argv.push_back(first.literal_text());
      for (std::size_t i = 1; i < sc.words.size(); ++i) {
        if (looks_like_assignment(sc.words[i])) {
          NOLU_CO_AWAIT_TRY(std::string value, expand_string(sc.words[i], io));
          argv.push_back(std::move(value));
        } else {
          NOLU_CO_AWAIT_TRY(auto fields, expand_words(std::span(&sc.words[i], 1), io));
          for (auto& f : fields) argv.push_back(std::move(f));
        }
        if (aborted()) co_return 1;
      }
    } else {
      NOLU_CO_AWAIT_TRY(argv, expand_words(sc.words, io));
    }
    if (aborted()) co_return 1;
  }
  // The argument vector stays held while the command runs.
  Held argv_held(*this);
  // Counts the string objects by capacity plus the characters in them, since many empty arguments
  // cost memory too.
  std::uint64_t argv_bytes = argv.capacity() * sizeof(std::string);
  for (const auto& a : argv) argv_bytes += a.size();
  NOLU_CO_TRY_VOID(argv_held.grow(argv_bytes, "argument list"));
  // Also reached when the words expand to nothing. The assignments then stay in the shell, and
  // "x=$(false)" gives 1, the status of its substitution.
  if (argv.empty()) {
    int status = 0;
    for (const auto& a : sc.assignments) {
      NOLU_CO_AWAIT_TRY(std::string value, expand_string(a.value, io));
      if (aborted()) co_return 1;
      bool ok = NOLU_CO_TRY(assign(io, a.name, std::move(value), a.append));
      if (aborted()) co_return 1;
      if (!ok) status = 1;
    }
    co_return status != 0 ? status : cmdsub_status_;
  }
  // NAME=value before a command: exported for that command only.
  std::vector<std::pair<std::string, std::optional<Variable>>> saved;
  // Undone in reverse: for "a=1 a=2 cmd" the second entry puts back 1 and the first then the value
  // from before the command.
  Defer restore([&] {
    for (auto it = saved.rbegin(); it != saved.rend(); ++it) state_->restore(it->first, std::move(it->second));
  });
  // The words were expanded before this point, so in "a=1 echo $a" the argument still shows the
  // old value.
  for (const auto& a : sc.assignments) {
    NOLU_CO_AWAIT_TRY(std::string value, expand_string(a.value, io));
    if (aborted()) co_return 1;
    const Variable* old = state_->find(a.name);
    // Checked here because set_var would only print a message and let the command run.
    if (old && old->readonly) co_return fail(io, "bash", fmt::format("{}: readonly variable", a.name));
    if (a.append && old) value = old->value() + value;
    // Saved before the change, so the restore is already in place if set_var fails.
    saved.emplace_back(a.name, old ? std::optional<Variable>(*old) : std::nullopt);
    NOLU_CO_TRY_VOID(set_var(a.name, std::move(value), true));
  }
  if (state_->options.xtrace) NOLU_CO_TRY_VOID((trace ? *trace : io.err()).write("+ " + join(argv, " ") + "\n"));
  co_return co_await run_words(std::move(argv), io);
}

// Runs arguments that are already expanded. It counts the command itself, which exec_simple has
// done before it calls run_words.
Task<Status> Executor::invoke(std::vector<std::string> argv, Io& io) {
  NOLU_CO_TRY_VOID(co_await next_command());
  co_return co_await run_words(std::move(argv), io);
}

// Needs at least one argument. A function hides a built-in of the same name, a name with a slash
// is read as a script, and anything else gives 127.
Task<Status> Executor::run_words(std::vector<std::string> argv, Io& io) {
  const std::string& name = argv[0];
  auto fn = state_->functions.find(name);
  if (fn != state_->functions.end()) {
    std::shared_ptr<const Command> body = fn->second;  // the function may redefine itself
    co_return co_await call_function(*body, std::move(argv), io);
  }
  if (Builtin builtin = find_builtin(name)) {
    // A broken pipe ends only a command that stands for a separate program. In a built-in of the
    // shell itself the error goes on up and ends the whole pipeline stage.
    const bool program = !is_shell_builtin(name);
    auto st = co_await builtin(*this, io, argv);
    // A program killed by SIGPIPE: the shell running it goes on.
    if (!st && program && is_broken_pipe(st.error())) co_return kBrokenPipeStatus;
    co_return st;
  }
  if (name.find('/') != std::string::npos) {
    std::string path = resolve(name);
    auto text = co_await fs_.read_file(path);
    if (!text) {
      if (text.error().kind() != ShellError::Kind::Io) co_return make_unexpected(std::move(text).error());
      auto st = fail(io, "bash", name, text.error());
      if (!st) co_return st;
      // The status from fail is replaced: 127 when the file does not exist, 126 when it does but
      // could not be read.
      co_return text.error().io_kind() == IoErrorKind::NotFound ? 127 : 126;
    }
    co_return co_await run_script_file(*text, std::move(argv), io);
  }
  co_return fail(io, name, "command not found", 127);
}

// Runs a body with its own positional parameters and a new scope for saved variables. The deferred
// block undoes all of it on every way out, including errors and cancellation.
Task<Status> Executor::call_function(const Command& body, std::vector<std::string> argv, Io& io) {
  if (function_depth_ >= limits_.max_function_depth)
    co_return make_unexpected(
        ShellError::limit(fmt::format("maximum function depth exceeded ({})", limits_.max_function_depth)));
  ++function_depth_;
  int outer_loops = loop_depth_;
  // The function counts only loops it opens itself, so the count of a break inside one of them is
  // not clamped by the caller's loops.
  loop_depth_ = 0;
  std::vector<std::string> outer_positional = std::move(state_->positional);
  state_->positional.assign(std::make_move_iterator(argv.begin() + 1), std::make_move_iterator(argv.end()));
  state_->scopes.emplace_back();
  function_names_.push_back(std::move(argv[0]));
  // The pointer is kept, so that the cleanup works on the state the call began with.
  ShellState* state = state_;
  Defer leave([&] {
    function_names_.pop_back();
    --function_depth_;
    loop_depth_ = outer_loops;
    auto& scope = state->scopes.back();
    // In reverse, so a name saved twice in one call ends with its oldest value.
    for (auto it = scope.rbegin(); it != scope.rend(); ++it) state->restore(it->name, std::move(it->previous));
    state->scopes.pop_back();
    state->positional = std::move(outer_positional);
  });
  auto st = co_await exec_command(body, io);
  co_return returned(st);
}

// Conditions run with errexit held off, and a jump raised in one leaves before any branch is
// chosen. When no branch applies the status is 0.
Task<Status> Executor::exec_if(const IfCommand& c, Io& io) {
  for (const auto& clause : c.clauses) {
    ++condition_depth_;
    auto cond = co_await exec_list(clause.condition, io);
    --condition_depth_;
    if (!cond) co_return cond;
    if (jump_ != Jump::None) co_return *cond;
    if (*cond == 0) co_return co_await exec_list(clause.body, io);
  }
  if (c.else_body) co_return co_await exec_list(*c.else_body, io);
  co_return 0;
}

namespace {

enum class LoopStep { Next, Leave };

}  // namespace

// After a loop body: whether to go on, consuming a break or continue meant
// for this loop.
static LoopStep after_body(Jump& jump, int& count) {
  switch (jump) {
    case Jump::None: return LoopStep::Next;
    case Jump::Break:
      // For "break 2" the inner loop lowers the count to 1 and leaves with the jump still pending;
      // the outer one reaches 0, clears it and leaves too.
      if (--count <= 0) jump = Jump::None;
      return LoopStep::Leave;
    case Jump::Continue:
      // For "continue 2" the inner loop leaves, and the outer one reaches 0 and goes on with its
      // next round.
      if (--count <= 0) {
        jump = Jump::None;
        return LoopStep::Next;
      }
      return LoopStep::Leave;
    // A return or an exit is not for loops, so it stays pending while they all end.
    default: return LoopStep::Leave;
  }
}

// Returns whether the loop goes on. The status of the latest body becomes the status of the loop.
Task<Result<bool, ShellError>> Executor::loop_body(const List& body, Io& io, int& status) {
  auto st = co_await exec_list(body, io);
  if (!st) co_return make_unexpected(std::move(st).error());
  status = *st;
  co_return after_body(jump_, jump_count_) == LoopStep::Next;
}

Task<Status> Executor::exec_loop(const LoopCommand& c, Io& io) {
  ++loop_depth_;
  Defer leave([this] { --loop_depth_; });
  int status = 0;
  while (true) {
    ++condition_depth_;
    auto cond = co_await exec_list(c.condition, io);
    --condition_depth_;
    if (!cond) co_return cond;
    if (jump_ != Jump::None) {
      // A break or continue in the condition counts for this loop as well; after a continue the
      // condition is evaluated again.
      if (after_body(jump_, jump_count_) == LoopStep::Leave) break;
      continue;
    }
    // Success continues a while loop and ends an until loop. If the body did not run, the status
    // is 0.
    bool go = (*cond == 0) != c.until;
    if (!go) break;
    NOLU_CO_AWAIT_TRY(bool again, loop_body(c.body, io, status));
    if (!again) break;
  }
  co_return status;
}

Task<Status> Executor::exec_for(const ForCommand& c, Io& io) {
  std::vector<std::string> values;
  if (c.has_in) {
    NOLU_CO_AWAIT_TRY(values, expand_words(c.words, io));
    if (aborted()) co_return 1;
  } else {
    // A copy, so a shift or set in the body does not change what the loop goes through.
    values = state_->positional;
  }
  ++loop_depth_;
  Defer leave([this] { --loop_depth_; });
  int status = 0;
  for (auto& v : values) {
    NOLU_CO_TRY_VOID(set_var(c.name, std::move(v)));
    NOLU_CO_AWAIT_TRY(bool again, loop_body(c.body, io, status));
    if (!again) break;
  }
  co_return status;
}

Task<Status> Executor::exec_arith_for(const ArithForCommand& c, Io& io) {
  // An empty result means that the expression failed and was reported, and the loop then ends with
  // status 1.
  auto eval = [&](const Word& w) -> Task<Result<std::optional<std::int64_t>, ShellError>> {
    NOLU_CO_AWAIT_TRY(std::string text, expand_string(w, io));
    if (aborted()) co_return std::optional<std::int64_t>();
    co_return arith(text, io, "((");
  };
  if (!c.init.parts.empty()) {
    NOLU_CO_AWAIT_TRY(auto v, eval(c.init));
    if (!v) co_return 1;
  }
  ++loop_depth_;
  Defer leave([this] { --loop_depth_; });
  int status = 0;
  while (true) {
    // Each round counts as a command, so a loop whose body runs nothing that is counted still
    // reaches the limits.
    NOLU_CO_TRY_VOID(co_await next_command());
    // An empty condition is true, as in "for ((;;))".
    if (!c.condition.parts.empty()) {
      NOLU_CO_AWAIT_TRY(auto v, eval(c.condition));
      if (!v) co_return 1;
      if (*v == 0) break;
    }
    NOLU_CO_AWAIT_TRY(bool again, loop_body(c.body, io, status));
    if (!again) break;
    // Also evaluated after a continue, because loop_body then reports that the loop goes on.
    if (!c.step.parts.empty()) {
      NOLU_CO_AWAIT_TRY(auto v, eval(c.step));
      if (!v) co_return 1;
    }
  }
  co_return status;
}

// Patterns are expanded one at a time and only until one matches, so side effects in later ones do
// not happen. Without a match the status is 0.
Task<Status> Executor::exec_case(const CaseCommand& c, Io& io) {
  NOLU_CO_AWAIT_TRY(std::string subject, expand_string(c.subject, io));
  if (aborted()) co_return 1;
  int status = 0;
  bool fall = false;
  for (const auto& item : c.items) {
    bool matched = fall;
    for (std::size_t i = 0; !matched && i < item.patterns.size(); ++i) {
      NOLU_CO_AWAIT_TRY(std::string pat, expand_pattern(item.patterns[i], io));
      if (aborted()) co_return 1;
      matched = pattern_match(pat, subject);
    }
    if (!matched) continue;
    auto st = co_await exec_list(item.body, io);
    if (!st) co_return st;
    status = *st;
    if (jump_ != Jump::None) co_return status;
    if (item.end == CaseItem::End::Break) co_return status;
    // Falling through runs the next body without testing its patterns; the remaining kind of
    // ending goes on testing the items that follow.
    fall = item.end == CaseItem::End::FallThrough;
  }
  co_return status;
}

Task<Status> Executor::exec_arith(const Word& expression, Io& io) {
  NOLU_CO_AWAIT_TRY(std::string text, expand_string(expression, io));
  if (aborted()) co_return 1;
  auto v = NOLU_CO_TRY(arith(text, io, "(("));
  if (!v) co_return 1;
  // The sense is reversed: a non-zero value is success, zero is failure.
  co_return *v != 0 ? 0 : 1;
}

Task<Status> Executor::exec_cond(const CondCommand& c, Io& io) {
  cond_regex_failed_ = false;
  NOLU_CO_AWAIT_TRY(auto r, eval_cond(*c.expr, io));
  if (aborted()) co_return 2;
  // A pattern that failed gives 2 only if the whole test came out false; in "[[ a =~ bad || -n b
  // ]]" the right side can still make it 0.
  if (!r && cond_regex_failed_) co_return 2;
  co_return r ? 0 : 1;
}

Task<Result<bool, ShellError>> Executor::eval_cond(const CondExpr& e, Io& io) {
  switch (e.kind) {
    case CondExpr::Kind::And:
    case CondExpr::Kind::Or: {
      // The right side runs only when the left one does not decide.
      const bool is_and = e.kind == CondExpr::Kind::And;
      NOLU_CO_AWAIT_TRY(bool l, eval_cond(*e.left, io));
      // For "and" a false left side decides, for "or" a true one. An abort stops here too, and
      // exec_cond turns it into 2.
      if (l != is_and || aborted()) co_return l;
      co_return co_await eval_cond(*e.right, io);
    }
    case CondExpr::Kind::Not: {
      NOLU_CO_AWAIT_TRY(bool l, eval_cond(*e.left, io));
      co_return !l;
    }
    case CondExpr::Kind::Single: {
      NOLU_CO_AWAIT_TRY(std::string s, expand_string(e.words[0], io));
      co_return !s.empty();
    }
    case CondExpr::Kind::Unary: {
      NOLU_CO_AWAIT_TRY(std::string operand, expand_string(e.words[0], io));
      std::vector<std::string> args{"[[", std::string(e.op), operand, "]]"};
      // File and string tests share test's implementation.
      Builtin test = find_builtin("[");
      NOLU_CO_AWAIT_TRY(auto st, test(*this, io, args));
      co_return st == 0;
    }
    case CondExpr::Kind::Binary: {
      NOLU_CO_AWAIT_TRY(std::string lhs, expand_string(e.words[0], io));
      if (aborted()) co_return false;
      if (e.op == "==" || e.op == "=" || e.op == "!=") {
        NOLU_CO_AWAIT_TRY(std::string pat, expand_pattern(e.words[1], io));
        bool m = pattern_match(pat, lhs);
        co_return e.op == "!=" ? !m : m;
      }
      if (e.op == "=~") {
        NOLU_CO_AWAIT_TRY(std::string re, expand_regex(e.words[1], io));
        // As bash's regcomp reads it in C.UTF-8: a ')' that closes no group
        // is literal, repetitions stack, the classes, \w and word
        // boundaries are the locale's, and the text is one string in which
        // a newline is an ordinary character ('.' matches it, ^ and $ are
        // the string's ends).
        RegexOptions options;
        options.literal_close_paren = true;
        options.stacked_repetition = true;
        options.utf8_classes = true;
        options.newline_in_text = true;
        RegexFault fault = RegexFault::Invalid;
        auto compiled = Regex::compile(re, RegexSyntax::Extended, options, {}, &fault);
        if (!compiled) {
          // The test fails with status 2: silently, as in bash, for a
          // pattern bash cannot compile either; one it takes but this
          // shell cannot run says why.
          if (fault == RegexFault::Unsupported)
            NOLU_CO_TRY_VOID(io.err().write(fmt::format("bash: [[: {}\n", compiled.error().message())));
          cond_regex_failed_ = true;
          co_return false;
        }
        // A search that may be long runs on the blocking pool, where it
        // holds no worker another session's call needs.
        if (compiled->may_be_long(lhs)) {
          // The job writes this variable and reads the pattern and the text by reference, so all
          // three must stay in this frame until it is done.
          bool found = false;
          std::function<Done(const SearchWork&)> job = [&](const SearchWork& work) -> Done {
            found = NOLU_TRY(compiled->search(lhs, work));
            return {};
          };
          NOLU_CO_TRY_VOID(co_await run_blocking(std::move(job)));
          co_return found;
        }
        // A short search stays on this thread and reports its steps to the shared counter, which
        // looks at the deadline now and then.
        const SearchWork work = [this](std::size_t steps) { return this->work(steps); };
        co_return NOLU_CO_TRY(compiled->search(lhs, work));
      }
      NOLU_CO_AWAIT_TRY(std::string rhs, expand_string(e.words[1], io));
      if (aborted()) co_return false;
      if (e.op == "<") co_return lhs < rhs;
      if (e.op == ">") co_return lhs > rhs;
      if (e.op == "-nt" || e.op == "-ot" || e.op == "-ef") {
        std::vector<std::string> args{"[[", lhs, std::string(e.op), rhs, "]]"};
        Builtin test = find_builtin("[");
        NOLU_CO_AWAIT_TRY(auto st, test(*this, io, args));
        co_return st == 0;
      }
      // An operand that is not an expression makes this test false only.
      auto a = NOLU_CO_TRY(arith(lhs, io, "[["));
      // The operands are expressions, so "[[ 1+1 -eq 2 ]]" is true. Passing a command name to
      // arith is what keeps a bad one from aborting the script.
      if (!a) co_return false;
      auto b = NOLU_CO_TRY(arith(rhs, io, "[["));
      if (!b) co_return false;
      if (e.op == "-eq") co_return *a == *b;
      if (e.op == "-ne") co_return *a != *b;
      if (e.op == "-lt") co_return *a < *b;
      if (e.op == "-le") co_return *a <= *b;
      if (e.op == "-gt") co_return *a > *b;
      if (e.op == "-ge") co_return *a >= *b;
      co_return false;
    }
  }
  co_return false;
}

// ---- redirections ----

namespace {

// bash 5.2 gives a here-document (or here-string) to its command through a
// pipe when the pipe holds all of it, else through a temporary file: the
// file's size in that case.
std::optional<std::uint64_t> here_document_file(const std::string& text) {
  constexpr std::size_t kPipeCapacity = 64 * 1024;
  // Exactly 65536 bytes still count as a pipe; one byte more gives a file size of 65537.
  if (text.size() <= kPipeCapacity) return std::nullopt;
  return text.size();
}

}  // namespace

// Applies redirections from left to right to a copy of the streams, so ">f 2>&1" sends both to f,
// while "2>&1 >f" leaves stderr on the old output. An empty result means a failure already
// reported or an abort. Output files are only collected in files, for flush_files to write later.
Task<Result<std::optional<Io>, ShellError>> Executor::redirect(const AstVector<Redirect>& redirects, const Io& io,
                                                              std::vector<std::shared_ptr<FileSink>>& files) {
  Io out = io;
  Io report = io;  // failures are reported on the command's original stderr
  auto failed = [&](std::string_view message) -> Result<std::optional<Io>, ShellError> {
    auto st = fail(report, "bash", message);
    if (!st) return make_unexpected(std::move(st).error());
    return std::optional<Io>();
  };
  for (const auto& r : redirects) {
    if (r.fd < 0 || r.fd > 9) co_return failed(fmt::format("{}: Bad file descriptor", r.fd));
    if (r.op == RedirOp::HereDoc) {
      auto input = std::make_shared<Input>();
      NOLU_CO_AWAIT_TRY(input->data, expand_string(*r.heredoc, out));
      if (aborted()) co_return std::optional<Io>();
      input->file_size = here_document_file(input->data);
      out.in = std::move(input);
      continue;
    }
    NOLU_CO_AWAIT_TRY(std::string target, expand_string(r.target, out));
    if (aborted()) co_return std::optional<Io>();
    switch (r.op) {
      case RedirOp::HereString: {
        auto input = std::make_shared<Input>();
        input->data = std::move(target) + "\n";
        input->file_size = here_document_file(input->data);
        out.in = std::move(input);
        break;
      }
      case RedirOp::In:
      case RedirOp::ReadWrite: {
        std::string path = resolve(target);
        // The input is already the standard one, so it stays in place along with what has been
        // read from it.
        if (path == "/dev/stdin") break;
        auto input = std::make_shared<Input>();
        if (path != "/dev/null") {
          auto text = co_await fs_.read_file(path);
          if (!text) {
            auto st = fail(report, "bash", target, text.error());
            if (!st) co_return make_unexpected(std::move(st).error());
            co_return std::optional<Io>();
          }
          // The file is read whole before the command runs, so a command may name the same file
          // for input and output.
          input->data = std::move(*text);
          input->file_size = input->data.size();
        }
        out.in = std::move(input);
        break;
      }
      case RedirOp::DupIn:
        // A closed input reads as an empty one. Duplicating 0 changes nothing, and no other
        // descriptor can be read from.
        if (target == "-") out.in = std::make_shared<Input>();
        else if (target != "0") co_return failed(fmt::format("{}: Bad file descriptor", target));
        break;
      case RedirOp::Out:
      case RedirOp::Append:
      case RedirOp::OutErr:
      case RedirOp::AppendOutErr:
      case RedirOp::DupOut: {
        bool both = r.op == RedirOp::OutErr || r.op == RedirOp::AppendOutErr;
        if (r.op == RedirOp::DupOut) {
          if (target == "-") {
            out.fds[static_cast<std::size_t>(r.fd)] = std::make_shared<NullSink>();
            break;
          }
          if (is_digits(target)) {
            // Three digits are enough to see that a number is above 9, and they keep std::stoul
            // from throwing on a very long one.
            auto n = static_cast<std::size_t>(std::stoul(target.substr(0, 3)));
            if (n > 9 || !out.fds[n]) co_return failed(fmt::format("{}: Bad file descriptor", target));
            // Shares the sink the other descriptor has at this moment; redirecting that one later
            // does not move this one.
            out.fds[static_cast<std::size_t>(r.fd)] = out.fds[n];
            break;
          }
          both = r.fd == 1;  // >&file is &>file
        }
        std::string path = resolve(target);
        std::shared_ptr<Sink> sink;
        if (path == "/dev/null") {
          sink = std::make_shared<NullSink>();
        } else if (path == "/dev/stdout") {
          sink = out.fds[1];
        } else if (path == "/dev/stderr") {
          sink = out.fds[2];
        } else {
          bool append = r.op == RedirOp::Append || r.op == RedirOp::AppendOutErr;
          // With noclobber an existing target stops the command before it runs, unless it is a
          // directory or the redirection carries the clobber mark.
          if (!append && !r.clobber && state_->options.noclobber) {
            auto existing = co_await fs_.status(path);
            if (existing && existing->type != FileType::Directory)
              co_return failed(fmt::format("{}: cannot overwrite existing file", target));
          }
          // Nothing is created yet. The file is written at the flush even if the command printed
          // nothing, so a plain ">f" still empties or creates it.
          auto file = std::make_shared<FileSink>(*this, path, append, target);
          files.push_back(file);
          sink = std::move(file);
        }
        if (!sink) co_return failed(fmt::format("{}: Bad file descriptor", target));
        if (both) {
          // One sink for both streams keeps their writes in the order they were made.
          out.fds[1] = sink;
          out.fds[2] = sink;
        } else {
          out.fds[static_cast<std::size_t>(r.fd)] = sink;
        }
        break;
      }
      default:
        break;
    }
  }
  co_return std::optional<Io>(std::move(out));
}

// Writes each file in the order of its redirection. One that cannot be written is reported and
// changes the status to 1, and the rest are still tried; an error that is not of the filesystem
// ends the run.
Task<Status> Executor::flush_files(std::vector<std::shared_ptr<FileSink>>& files, Io& io, int status) {
  for (auto& f : files) {
    auto r = co_await write_path(f->path, std::move(f->buffer()), f->append);
    if (!r) {
      auto st = fail(io, "bash", f->target, r.error());
      if (!st) co_return st;
      status = *st;
    }
  }
  co_return status;
}

// ---- arithmetic ----

namespace {

// Connects the evaluator to the shell's variables. The evaluator knows only text as an error, so
// the full one is kept in fatal for arith to return.
class ShellArithVars final : public ArithVars {
 public:
  explicit ShellArithVars(Executor& ex) : ex_(ex) {}
  // Returns a copy, because var may point to scratch space that the next dynamic variable in the
  // expression overwrites.
  std::optional<std::string> get(std::string_view name) override {
    const std::string* v = ex_.var(name);
    return v ? std::optional<std::string>(*v) : std::nullopt;
  }
  std::optional<std::string> set(std::string_view name, std::int64_t value) override {
    auto r = ex_.set_var(name, std::to_string(value));
    if (!r) {
      fatal = std::move(r).error();
      // This text only makes the evaluation stop; arith looks at fatal first and does not show it.
      return std::string("memory limit exceeded");
    }
    return std::nullopt;
  }
  std::optional<ShellError> fatal;

 private:
  Executor& ex_;
};

}  // namespace

// Gives a value, or nothing when the expression was bad and has been reported. With a command name
// the message is all that happens, and without one the script is aborted too.
Result<std::optional<std::int64_t>, ShellError> Executor::arith(std::string_view text, Io& io,
                                                                 std::string_view command) {
  ShellArithVars vars(*this);
  auto r = evaluate_arith(text, vars, limits_.max_nesting);
  // Checked before the ordinary result, so that running out of memory ends the run instead of
  // passing for a bad expression.
  if (vars.fatal) return make_unexpected(std::move(*vars.fatal));
  if (!r) {
    std::string_view shown = text;
    while (!shown.empty() && shown.front() == ' ') shown.remove_prefix(1);
    if (!command.empty()) {
      NOLU_TRY_VOID(io.err().write(fmt::format("bash: {}: {}: {}\n", command, shown, r.error())));
      return std::optional<std::int64_t>();
    }
    while (!shown.empty() && shown.back() == ' ') shown.remove_suffix(1);
    abort_script(io, fmt::format("{}: {}", shown, r.error()));
    return std::optional<std::int64_t>();
  }
  return std::optional<std::int64_t>(*r);
}

}  // namespace nolu::shell::exec
