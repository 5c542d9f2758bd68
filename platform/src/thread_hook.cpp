#include "nolu/platform/thread_hook.hpp"

#include <atomic>

namespace nolu::platform {

namespace {
std::atomic<ThreadStartHook> g_thread_start_hook{nullptr};
}  // namespace

void set_thread_start_hook(ThreadStartHook hook) noexcept {
  g_thread_start_hook.store(hook, std::memory_order_release);
}

void run_thread_start_hook() noexcept {
  if (ThreadStartHook hook = g_thread_start_hook.load(std::memory_order_acquire)) hook();
}

}  // namespace nolu::platform
