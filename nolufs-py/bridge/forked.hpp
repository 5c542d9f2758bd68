#pragma once
// A child forked after the runtime started in its parent inherits copies of
// every filesystem, shell and watcher, but none of the threads that run
// them: a task started there would never run and its awaitable never end.
// Every entry point that would reach the runtime refuses at once instead,
// and the child's exit skips the libraries' static teardown, which would
// wait for those threads for good.
#include "binding/error.hpp"

namespace nolu::py {

// RuntimeError (set) in a child forked after the runtime started, telling
// to fork or spawn before connecting; nothing elsewhere.
[[nodiscard]] PyResult<void> refuse_in_forked_child();

// From the interpreter's exit in such a child: the process then ends with
// its exit status as soon as the interpreter is done, before the C
// library's exit handlers (the static destructors among them) run.
void end_forked_child_without_teardown() noexcept;

}  // namespace nolu::py
