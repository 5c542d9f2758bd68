#pragma once
// A process-wide function that every thread the platform starts (the
// runtime's workers, its timer thread and its blocking pool) runs before
// anything else. The crash hook uses it to give each thread an alternate
// signal stack. Threads started before the hook was set do not run it.

namespace nolu::platform {

using ThreadStartHook = void (*)() noexcept;

// Replaces the hook (nullptr clears it). Thread-safe.
void set_thread_start_hook(ThreadStartHook hook) noexcept;

// Runs the hook, if any, on the calling thread.
void run_thread_start_hook() noexcept;

}  // namespace nolu::platform
