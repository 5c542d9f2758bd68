#pragma once
// The sandboxed interpreter: a bash-like language whose commands are all
// built in and whose only filesystem is the FileSystem it is built with. It
// never starts processes, opens sockets, reads host files or the host's
// environment.
//
// Threading: an Interpreter is used by one run at a time; its owner
// serialises runs (the Python binding holds it behind an async mutex).
// Variables, functions and the working directory carry over from one run to
// the next. A run is a Task on the platform runtime; its limits end it, and
// cancelling the task ends it at its next suspension (a filesystem call in
// flight included), leaving the instance usable.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "nolu/platform/result.hpp"
#include "nolu/platform/task.hpp"
#include "nolu/shell/error.hpp"
#include "nolu/shell/fs.hpp"
#include "nolu/shell/limits.hpp"

namespace nolu::shell {

// Called on the run's task with text as the script produces it: a chunk of
// standard output and a chunk of standard error, either possibly empty.
using OutputCallback = std::function<void(std::string_view stdout_chunk, std::string_view stderr_chunk)>;

// The output of a run collected by Interpreter::exec. Each stream keeps at
// most the memory limit's worth of bytes: once a stream reaches it, the rest
// of that stream is dropped (never a chunk in the middle) and its flag says
// so.
struct ExecOutput {
  std::string stdout_text;
  std::string stderr_text;
  std::int32_t exit_code = 0;
  bool stdout_truncated = false;
  bool stderr_truncated = false;
};

class Interpreter;

class InterpreterBuilder {
 public:
  InterpreterBuilder();
  // Default: a new, empty MemoryFs.
  InterpreterBuilder& filesystem(std::shared_ptr<FileSystem> fs);
  // Adds an exported variable (a later value for the same name wins).
  InterpreterBuilder& env(std::string name, std::string value);
  // Default "/". Not checked against the filesystem.
  InterpreterBuilder& cwd(std::string dir);
  // Default: Limits{}.
  InterpreterBuilder& limits(Limits limits);
  [[nodiscard]] Interpreter build();

 private:
  std::shared_ptr<FileSystem> fs_;
  std::vector<std::pair<std::string, std::string>> env_;
  std::string cwd_ = "/";
  Limits limits_;
};

class Interpreter {
 public:
  Interpreter(Interpreter&&) noexcept;
  Interpreter& operator=(Interpreter&&) noexcept;
  ~Interpreter();

  // Parses the whole script, then runs it, streaming output to `on_output`.
  // Ends with the exit code, or with an error: parse, a limit (timeout,
  // command count, function depth, nesting, memory), cancelled, or a
  // non-I/O error a filesystem returned. I/O errors inside the script are
  // reported by the failing command on standard error and do not end it.
  [[nodiscard]] platform::Task<Result<std::int32_t, ShellError>> run(std::string script, OutputCallback on_output);

  // run() with the output collected.
  [[nodiscard]] platform::Task<Result<ExecOutput, ShellError>> exec(std::string script);

  [[nodiscard]] const Limits& limits() const noexcept;

 private:
  friend class InterpreterBuilder;
  struct Inner;
  explicit Interpreter(std::unique_ptr<Inner> inner);
  std::unique_ptr<Inner> inner_;
};

}  // namespace nolu::shell
