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

// A run's place in the turns, from its exec() call to its end. It owns the
// ticket and a handle on the session: ending it (the run finished, failed or
// was cancelled, or its task was dropped before it ever started, as when the
// call is refused for want of an event loop) passes the turn on, or marks a
// ticket not yet served as given up.
class BashSession::Turn {
 public:
  explicit Turn(std::shared_ptr<BashSession> session) : session_(std::move(session)) {
    std::lock_guard lock(session_->turn_mu_);
    ticket_ = session_->next_ticket_++;
  }
  Turn(Turn&& other) noexcept : session_(std::move(other.session_)), ticket_(other.ticket_) {}
  Turn(const Turn&) = delete;
  Turn& operator=(const Turn&) = delete;
  Turn& operator=(Turn&&) = delete;
  ~Turn() { end(); }

  // Completes when it is this ticket's turn.
  platform::Task<void> wait() const {
    for (;;) {
      auto moved = session_->turn_moved_.waiter();
      {
        std::lock_guard lock(session_->turn_mu_);
        if (session_->serving_ == ticket_) co_return;
      }
      co_await std::move(moved).wait();
    }
  }

  [[nodiscard]] BashSession& session() const noexcept { return *session_; }

  // Gives the turn up and drops the session handle; idempotent.
  void end() noexcept {
    if (!session_) return;
    {
      std::lock_guard lock(session_->turn_mu_);
      if (session_->serving_ != ticket_) {
        session_->given_up_.insert(ticket_);
      } else {
        ++session_->serving_;
        while (session_->given_up_.erase(session_->serving_) != 0) ++session_->serving_;
      }
    }
    session_->turn_moved_.notify_all();
    session_.reset();
  }

 private:
  std::shared_ptr<BashSession> session_;
  std::uint64_t ticket_ = 0;
};

platform::Task<TaskResult<BashOutput>> BashSession::exec(std::shared_ptr<BashSession> session, std::string commands) {
  // The ticket is taken now, on the caller's thread: the task may start
  // later and on another thread, after a later call's. The task owns it from
  // here, so a task that is never run gives it back when it is dropped.
  Turn turn(std::move(session));
  return instrument_benchmark(kSpanBashExec, run_in_turn(std::move(turn), std::move(commands)));
}

platform::Task<TaskResult<BashOutput>> BashSession::run_in_turn(Turn turn, std::string commands) {
  // The run's output callback is called on the run's own task (pipeline
  // stages share its strand), so the buffers need no lock.
  BashOutput out;
  auto collect = [&out](std::string_view stdout_chunk, std::string_view stderr_chunk) {
    if (!stdout_chunk.empty()) out.stdout_bytes.append(stdout_chunk);
    if (!stderr_chunk.empty()) out.stderr_bytes.append(stderr_chunk);
  };
  // Waiting here is outside the run: its timeout starts inside run().
  co_await turn.wait();
  auto ended = co_await turn.session().interpreter_.run(std::move(commands), collect);
  // The turn kept the session (turns and interpreter) alive until here.
  turn.end();
  if (!ended) co_return make_unexpected(shell_err_to_py(ended.error()));
  out.exit_code = *ended;
  co_return out;
}

}  // namespace nolu::py
