#pragma once
// The process's crash hook. Once installed, a fatal signal (SIGSEGV, SIGBUS,
// SIGILL, SIGFPE, SIGABRT, SIGTRAP, SIGSYS) writes a 40-byte banner and the
// crashing thread's backtrace to standard error, then the signal is handed to
// whatever action was installed before ours (Python's faulthandler, the
// default action), so the process ends as it would have without the hook.
// An uncaught C++ exception (std::terminate) prints its message and a
// backtrace, then aborts.
#include <string_view>

#include "nolu/platform/fault.hpp"
#include "nolu/platform/result.hpp"

namespace nolu::backtrace {

// The banner, written with one write(2) before anything is captured: a line
// feed, bold red "Fatal crash — backtrace:", reset, two line feeds.
inline constexpr std::string_view kCrashBanner = "\n\x1b[1;31mFatal crash \xe2\x80\x94 backtrace:\x1b[0m\n\n";
static_assert(kCrashBanner.size() == 40);

// Installs the hook the first time it is called in the process; later calls
// (a detached hook included) return success at once. Gives the calling
// thread an alternate signal stack and makes the platform's threads get one
// as they start. Fails with an internal fault "failed to attach crash
// handler: ..." when a signal action cannot be set (nothing stays attached).
// Thread-safe.
[[nodiscard]] Result<void, platform::Fault> install();

// Detaches the signal handler: each signal whose action is still ours gets
// back the action that was there before. Does nothing when nothing is
// attached. The terminate handler stays. Thread-safe.
void uninstall() noexcept;

// Whether the signal handler is attached now.
[[nodiscard]] bool installed() noexcept;

// Gives the calling thread an alternate signal stack, so a crash report can
// still be printed when the thread's own stack has overflowed. Idempotent;
// the stack is released when the thread ends.
void ensure_alt_stack() noexcept;

}  // namespace nolu::backtrace
