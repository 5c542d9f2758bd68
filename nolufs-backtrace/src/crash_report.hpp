#pragma once
// The report a fatal signal writes to standard error: the banner, then the
// crashing thread's frames.
//
// The crashing code may hold any lock of the process (the allocator's, after
// glibc detects a double free; stdio's; the loader's), so the signal path
// itself only makes async-signal-safe calls and takes no lock: it writes the
// banner, captures the frames into static storage with the unwinder (which
// finds objects without a lock) and forks. The copy symbolises and prints
// them through backward-cpp over libdw, which allocates and opens files; if
// that copy cannot finish (a lock it inherited stays held, it crashes, it
// runs out of time), it is killed and the frames are printed raw, as object
// and offset, by the crashing process. Either way the report is bounded, and
// the signal then takes its ordinary course.
#include <csignal>

namespace nolu::backtrace::detail {

// Prepares what the signal path reads: the executable's path, and one
// unwind, so the unwinder's first use does not happen inside a crash. Called
// once, when the hook is installed.
void prepare_crash_report() noexcept;

// Prints the calling thread's backtrace, symbolised, in this process (for
// reports outside a signal handler). May throw.
void print_this_thread();

// The crash callback: on the crashing thread, inside the signal handler.
void report_crash(int signal, siginfo_t* info, void* ucontext) noexcept;

}  // namespace nolu::backtrace::detail
