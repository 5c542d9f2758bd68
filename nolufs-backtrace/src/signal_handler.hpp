#pragma once
// The Linux signal layer under the crash hook: one process-wide handler for
// the fatal signals, which calls a crash callback once and then hands the
// signal to the action that was installed before it.
#include <csignal>
#include <memory>

#include "nolu/platform/fault.hpp"
#include "nolu/platform/result.hpp"

namespace nolu::backtrace::detail {

// Called on the crashing thread, inside the signal handler (on the thread's
// alternate stack when it has one), at most once per process.
using CrashCallback = void (*)(int signal, siginfo_t* info, void* ucontext) noexcept;

// The signal handler, attached for SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT,
// SIGTRAP and SIGSYS. Holding the object keeps it attached; destroying it
// detaches it. At most one is attached at a time.
//
// On a signal, the handler runs the callback (unless a report is already
// being written, which is how a fault inside the callback, or a second
// crashing thread, skips it), reinstates the previous action of that signal
// and raises the signal again. The actions are installed with SA_NODEFER, so
// the re-raised signal, and a fault inside the callback, reach the previous
// action at once instead of the kernel's default.
class SignalHandler {
 public:
  // Sets our action for every fatal signal, keeping the previous ones. If
  // one cannot be set, those already set are put back and the fault says
  // which signal failed. Refused while another SignalHandler is attached.
  [[nodiscard]] static Result<std::unique_ptr<SignalHandler>, platform::Fault> attach(CrashCallback callback);

  // Detaches: each signal whose action is still ours gets back its previous
  // action; a signal whose action someone replaced since is left alone.
  ~SignalHandler();

  SignalHandler(const SignalHandler&) = delete;
  SignalHandler& operator=(const SignalHandler&) = delete;

 private:
  SignalHandler() = default;
};

// Marks a report as written, so a later fatal signal goes straight to the
// previous action (the terminate handler calls it before abort, having
// printed its own report).
void suppress_crash_reports() noexcept;

// Sets the default action for every fatal signal; async-signal-safe. For a
// process forked inside the handler, whose own faults must end it quietly.
void reset_fatal_signals_to_default() noexcept;

}  // namespace nolu::backtrace::detail
