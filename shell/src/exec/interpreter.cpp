// A run: parse, then race the executor against a watchdog timer in one
// parallel group on the run's strand. Whichever finishes first cancels the
// other and the group waits for both, so a timeout interrupts a filesystem
// call in flight and the executor's frames are unwound (restoring function
// scopes) before run() returns. A cancellation of the caller's task is
// forwarded into the group the same way.
#include <asio/async_result.hpp>
#include <asio/co_spawn.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <fmt/format.h>

#include "executor.hpp"
#include "nolu/shell/interpreter.hpp"
#include "nolu/shell/memory_fs.hpp"
#include "nolu/shell/parse.hpp"
#include "nolu/shell/path.hpp"

namespace nolu::shell {

using exec::ShellState;

struct Interpreter::Inner {
  std::shared_ptr<FileSystem> fs;
  Limits limits;
  ShellState state;
};

InterpreterBuilder::InterpreterBuilder() = default;

InterpreterBuilder& InterpreterBuilder::filesystem(std::shared_ptr<FileSystem> fs) {
  fs_ = std::move(fs);
  return *this;
}

InterpreterBuilder& InterpreterBuilder::env(std::string name, std::string value) {
  env_.emplace_back(std::move(name), std::move(value));
  return *this;
}

InterpreterBuilder& InterpreterBuilder::cwd(std::string dir) {
  cwd_ = std::move(dir);
  return *this;
}

InterpreterBuilder& InterpreterBuilder::limits(Limits limits) {
  limits_ = limits;
  return *this;
}

Interpreter InterpreterBuilder::build() {
  auto inner = std::make_unique<Interpreter::Inner>();
  inner->fs = fs_ ? fs_ : std::make_shared<MemoryFs>();
  inner->limits = limits_;
  ShellState& st = inner->state;
  st.cwd = normalize_path(cwd_);
  st.set("HOME", "/", true);
  st.set("PWD", st.cwd, true);
  for (auto& [name, value] : env_) st.set(name, value, true);
  return Interpreter(std::move(inner));
}

Interpreter::Interpreter(std::unique_ptr<Inner> inner) : inner_(std::move(inner)) {}
Interpreter::Interpreter(Interpreter&&) noexcept = default;
Interpreter& Interpreter::operator=(Interpreter&&) noexcept = default;
Interpreter::~Interpreter() = default;

const Limits& Interpreter::limits() const noexcept { return inner_->limits; }

namespace {

platform::Task<exec::Status> execute(exec::Executor& executor, const Script& script) {
  co_return co_await executor.run_script(script);
}

}  // namespace

platform::Task<Result<std::int32_t, ShellError>> Interpreter::run(std::string script, OutputCallback on_output) {
  const auto started = std::chrono::steady_clock::now();
  // `set -n` reads the rest of its run without executing it. It never
  // outlives that run, as an interactive bash ignores it: the state carries
  // over to the next run, where nothing, not even `set +n`, would execute.
  struct NoexecEndsWithTheRun {
    ShellState& state;
    ~NoexecEndsWithTheRun() { state.options.noexec = false; }
  } noexec_guard{inner_->state};
  // The script and its tree count against the run's memory budget, beside
  // the variables earlier runs left.
  const std::uint64_t limit = inner_->limits.max_memory;
  const std::uint64_t vars = std::min(limit, inner_->state.var_bytes);
  const std::uint64_t tree_budget = limit - vars - std::min(limit - vars, std::uint64_t{script.size()});
  auto parsed = parse_script(script, inner_->limits, tree_budget);
  if (!parsed) co_return make_unexpected(std::move(parsed).error());
  const Script tree = std::move(*parsed);

  auto deadline = deadline_after(started, inner_->limits.execution_timeout);
  exec::Executor executor(inner_->state, *inner_->fs, inner_->limits, deadline, on_output);
  exec::Held script_held(executor);
  if (auto held = script_held.grow(script.size() + tree.tree_bytes, "script"); !held)
    co_return make_unexpected(std::move(held).error());

  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer watchdog(ex);
  if (deadline) watchdog.expires_at(*deadline);
  else watchdog.expires_at(std::chrono::steady_clock::time_point::max());
  auto body = execute(executor, tree);
  auto group = asio::experimental::make_parallel_group(
      asio::co_spawn(ex, std::move(body), asio::experimental::deferred),
      watchdog.async_wait(asio::experimental::deferred));
  auto [order, error, status, timer_ec] =
      co_await std::move(group).async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);

  auto timeout = [&] {
    return ShellError::limit(fmt::format("execution timeout ({})", format_duration(inner_->limits.execution_timeout)));
  };
  if (order[0] == 1) {
    // The timer ended first: it expired, or it was cancelled because the
    // caller's task was.
    if (timer_ec == asio::error::operation_aborted) co_return make_unexpected(ShellError::cancelled());
    co_return make_unexpected(timeout());
  }
  if (error) {
    try {
      std::rethrow_exception(error);
    } catch (const std::bad_alloc&) {
      // The budget is meant to keep this from happening; should the heap
      // run out anyway, the run ends as a memory limit, not a crash.
      co_return make_unexpected(ShellError::limit("memory limit exceeded: out of memory"));
    } catch (const std::system_error& e) {
      if (e.code() == asio::error::operation_aborted) co_return make_unexpected(ShellError::cancelled());
      co_return make_unexpected(ShellError::internal(e.what()));
    } catch (const std::exception& e) {
      co_return make_unexpected(ShellError::internal(e.what()));
    }
  }
  if (!status) co_return make_unexpected(std::move(status).error());
  co_return static_cast<std::int32_t>(*status & 0xff);
}

platform::Task<Result<ExecOutput, ShellError>> Interpreter::exec(std::string script) {
  ExecOutput out;
  const std::uint64_t cap = inner_->limits.max_memory;
  // Keeps what fits of a chunk, then nothing more of that stream.
  auto keep = [cap](std::string& text, bool& truncated, std::string_view chunk) {
    if (truncated || chunk.empty()) return;
    const std::uint64_t room = cap - std::min<std::uint64_t>(cap, text.size());
    if (chunk.size() > room) {
      chunk = chunk.substr(0, static_cast<std::size_t>(room));
      truncated = true;
    }
    text.append(chunk);
  };
  OutputCallback collect = [&out, keep](std::string_view o, std::string_view e) {
    keep(out.stdout_text, out.stdout_truncated, o);
    keep(out.stderr_text, out.stderr_truncated, e);
  };
  auto running = run(std::move(script), std::move(collect));
  auto code = co_await std::move(running);
  if (!code) co_return make_unexpected(std::move(code).error());
  out.exit_code = *code;
  co_return out;
}

}  // namespace nolu::shell
