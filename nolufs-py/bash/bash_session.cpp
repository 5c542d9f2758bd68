#include "bash/bash_session.hpp"

#include <string_view>

#include "bash_fs/nolu_fs_adapter.hpp"
#include "errors/shell_error_map.hpp"
#include "nolu_fs/nolu_vfs.hpp"
#include "telemetry/instrument.hpp"

namespace nolu::py {
namespace {

shell::Interpreter build_interpreter(std::shared_ptr<core::NoluVfs> vfs, const BashSettings& settings) {
  shell::InterpreterBuilder builder;
  builder.filesystem(std::make_shared<NoluFs>(std::move(vfs)));
  for (const auto& [name, value] : settings.env) builder.env(name, value);
  if (settings.cwd) builder.cwd(*settings.cwd);
  if (settings.timeout_ms) {
    shell::Limits limits;
    limits.execution_timeout = shell::Duration::from_millis(*settings.timeout_ms);
    builder.limits(limits);
  }
  return builder.build();
}

}  // namespace

BashSession::BashSession(std::shared_ptr<core::NoluVfs> vfs, const BashSettings& settings)
    : interpreter_(build_interpreter(std::move(vfs), settings)) {}

// A run's place in the turns, from its exec() call to its end: ending it
// (the run finished, failed or was cancelled, waiting or not) passes the
// turn on, or marks a ticket not yet served as given up.
class BashSession::Turn {
 public:
  Turn(BashSession& session, std::uint64_t ticket) noexcept : session_(session), ticket_(ticket) {}
  Turn(const Turn&) = delete;
  Turn& operator=(const Turn&) = delete;
  ~Turn() {
    {
      std::lock_guard lock(session_.turn_mu_);
      if (session_.serving_ != ticket_) {
        session_.given_up_.insert(ticket_);
        return;
      }
      ++session_.serving_;
      while (session_.given_up_.erase(session_.serving_) != 0) ++session_.serving_;
    }
    session_.turn_moved_.notify_all();
  }

  // Completes when it is this ticket's turn.
  platform::Task<void> wait() const {
    for (;;) {
      auto moved = session_.turn_moved_.waiter();
      {
        std::lock_guard lock(session_.turn_mu_);
        if (session_.serving_ == ticket_) co_return;
      }
      co_await std::move(moved).wait();
    }
  }

 private:
  BashSession& session_;
  std::uint64_t ticket_;
};

platform::Task<TaskResult<BashOutput>> BashSession::exec(std::shared_ptr<BashSession> session, std::string commands) {
  // The ticket is taken now, on the caller's thread: the task may start
  // later and on another thread, after a later call's.
  std::uint64_t ticket = 0;
  {
    std::lock_guard lock(session->turn_mu_);
    ticket = session->next_ticket_++;
  }
  return instrument_benchmark(kSpanBashExec, run_in_turn(std::move(session), ticket, std::move(commands)));
}

platform::Task<TaskResult<BashOutput>> BashSession::run_in_turn(std::shared_ptr<BashSession> session,
                                                                std::uint64_t ticket, std::string commands) {
  // The run's output callback is called on the run's own task (pipeline
  // stages share its strand), so the buffers need no lock.
  BashOutput out;
  auto collect = [&out](std::string_view stdout_chunk, std::string_view stderr_chunk) {
    if (!stdout_chunk.empty()) out.stdout_bytes.append(stdout_chunk);
    if (!stderr_chunk.empty()) out.stderr_bytes.append(stderr_chunk);
  };
  std::optional<Result<std::int32_t, shell::ShellError>> ended;
  {
    Turn turn(*session, ticket);
    // Waiting here is outside the run: its timeout starts inside run().
    co_await turn.wait();
    ended.emplace(co_await session->interpreter_.run(std::move(commands), collect));
  }
  // `session` kept the turns and the interpreter alive until here.
  session.reset();
  if (!*ended) co_return make_unexpected(shell_err_to_py(ended->error()));
  out.exit_code = **ended;
  co_return out;
}

}  // namespace nolu::py
