#pragma once
// What a `Bash` object holds, without Python: one shell interpreter over a
// NoluFs adapter on the filesystem object's facade, whose runs take turns on
// the same instance (variables, functions and the working directory carry
// over from one run to the next). A run's output is collected whole through the interpreter's
// streaming callback: the interpreter's own capped copy is never used.
//
// Threading: `exec` may be called from any thread; the runs take their turns
// in the order `exec` was called (its task may start later, on any of the
// runtime's threads), and the time spent waiting for a turn does not count
// toward the run's timeout. Cancelling a run's task drops it where it is:
// a waiting run leaves the queue, a running one is abandoned at its next
// suspension and the interpreter stays usable. A task dropped before it
// ever ran (the call refused for want of an event loop) gives its turn back
// the same way.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "errors/error_desc.hpp"
#include "nolu/platform/sync.hpp"
#include "nolu/platform/task.hpp"
#include "nolu/shell/interpreter.hpp"

namespace nolu::core {
class NoluVfs;
}  // namespace nolu::core

namespace nolu::py {

// The options of `bash()`; absent ones keep the interpreter's defaults.
struct BashSettings {
  std::vector<std::pair<std::string, std::string>> env;
  std::optional<std::string> cwd;
  // Replaces only the execution timeout of the default limits.
  std::optional<std::uint64_t> timeout_ms;
};

// One finished run.
struct BashOutput {
  std::string stdout_bytes;
  std::string stderr_bytes;
  std::int32_t exit_code = 0;
};

class BashSession {
 public:
  BashSession(std::shared_ptr<core::NoluVfs> vfs, const BashSettings& settings);

  // Waits for the session's previous runs, then runs `commands`. A script
  // that fails still yields its exit code; an error that ends the run (a
  // parse error, a limit, a cancellation) yields its Python exception and
  // drops the output collected so far.
  [[nodiscard]] static platform::Task<TaskResult<BashOutput>> exec(std::shared_ptr<BashSession> session,
                                                                   std::string commands);

  [[nodiscard]] const shell::Limits& limits() const noexcept { return interpreter_.limits(); }

 private:
  class Turn;
  static platform::Task<TaskResult<BashOutput>> run_in_turn(Turn turn, std::string commands);

  // The runs' turns: each exec() call takes the next ticket when it is
  // made; a run goes when `serving_` reaches its ticket and moves it on when
  // it ends. A ticket given up before its turn (a cancelled run) is skipped.
  std::mutex turn_mu_;
  std::uint64_t next_ticket_ = 0;       // guarded by turn_mu_
  std::uint64_t serving_ = 0;           // guarded by turn_mu_
  std::set<std::uint64_t> given_up_;    // guarded by turn_mu_
  platform::Notify turn_moved_;
  shell::Interpreter interpreter_;  // used only by the run whose turn it is
};

}  // namespace nolu::py
