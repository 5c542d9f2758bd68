#include "module/exit_hook.hpp"

#include <chrono>
#include <cstdlib>

#include "binding/python.hpp"
#include "bridge/forked.hpp"
#include "hybrid_cache/rocksdb_tier.hpp"
#include "mmap_heap/heap_dir.hpp"
#include "nolu/platform/runtime.hpp"
#include "nolu/sdk/call.hpp"
#include "nolu/sdk/client.hpp"

namespace nolu::py {

namespace {

// How long the hook waits for cancelled tasks and calls to end. They take
// milliseconds; the bound only keeps a stuck job from holding up the exit.
constexpr std::chrono::seconds kStopBound{5};

bool g_exit_hook_registered = false;  // under the interpreter lock

void stop_at_exit() {
  // The early gRPC start may still run: it must end before gRPC's statics go.
  sdk::await_grpc_start();
  // Caches and heaps are opened by tasks: without a runtime of its own (a
  // child forked after the start has a copy without threads), this process
  // has nothing to close, and must not close its parent's databases. Such a
  // child ends once the interpreter is done: the databases' static teardown
  // would wait for their threads, which stayed in the parent.
  end_forked_child_without_teardown();
  if (!platform::Runtime::started_here()) return;
  platform::Runtime::shutdown(kStopBound, [] { return sdk::active_call_count() == 0; });
  hybrid_cache::close_open_disk_tiers();
  core::HeapDir::remove_held_at_exit();
}

}  // namespace

void register_exit_hook() {
  if (g_exit_hook_registered) return;
  g_exit_hook_registered = true;
  // Py_AtExit holds a few dozen functions; should it be full, the C
  // library's exit handlers run the hook instead, still before the static
  // destructors of the libraries loaded before us.
  if (Py_AtExit(&stop_at_exit) != 0) std::atexit(&stop_at_exit);
}

}  // namespace nolu::py
