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

platform::Task<TaskResult<BashOutput>> run_locked(std::shared_ptr<BashSession> session, platform::AsyncMutex& mutex,
                                                  shell::Interpreter& interpreter, std::string commands) {
  // The run's output callback is called on the run's own task (pipeline
  // stages share its strand), so the buffers need no lock.
  BashOutput out;
  auto collect = [&out](std::string_view stdout_chunk, std::string_view stderr_chunk) {
    if (!stdout_chunk.empty()) out.stdout_bytes.append(stdout_chunk);
    if (!stderr_chunk.empty()) out.stderr_bytes.append(stderr_chunk);
  };
  std::optional<Result<std::int32_t, shell::ShellError>> ended;
  {
    // Waiting here is outside the run: its timeout starts inside run().
    platform::MutexGuard held = co_await mutex.lock();
    ended.emplace(co_await interpreter.run(std::move(commands), collect));
  }
  // `session` kept the mutex and the interpreter alive until here.
  session.reset();
  if (!*ended) co_return make_unexpected(shell_err_to_py(ended->error()));
  out.exit_code = **ended;
  co_return out;
}

}  // namespace

BashSession::BashSession(std::shared_ptr<core::NoluVfs> vfs, const BashSettings& settings)
    : interpreter_(build_interpreter(std::move(vfs), settings)) {}

platform::Task<TaskResult<BashOutput>> BashSession::exec(std::shared_ptr<BashSession> session, std::string commands) {
  BashSession& s = *session;
  co_return co_await instrument_benchmark(kSpanBashExec,
                                          run_locked(std::move(session), s.mutex_, s.interpreter_, std::move(commands)));
}

}  // namespace nolu::py
