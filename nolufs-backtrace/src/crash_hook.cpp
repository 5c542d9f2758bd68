/*
 * Ties the crash report to the process. install() sets the terminate handler, gives threads
 * alternate signal stacks and attaches the signal handler, which uninstall() destroys to put the
 * earlier actions back. One mutex serialises installs, the other guards only the handler pointer,
 * so installed() does not wait for an install that is still attaching.
 */
#include "nolu/backtrace/crash_hook.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>
#include <typeinfo>

#include "nolu/platform/thread_hook.hpp"
#include "crash_report.hpp"
#include "signal_handler.hpp"

namespace nolu::backtrace {

namespace {

// Symbolising with libdw in the handler's forked copy needs far more than
// SIGSTKSZ.
constexpr std::size_t kAltStackSize = 256 * 1024;

std::mutex g_install_mutex;
bool g_install_ran = false;  // guarded by g_install_mutex; never reset
std::mutex g_handler_mutex;
std::unique_ptr<detail::SignalHandler> g_handler;  // guarded by g_handler_mutex

[[noreturn]] void on_terminate() noexcept {
  // Printing the backtrace may throw. An exception leaving this noexcept function would call
  // std::terminate and enter it again, so the outer try swallows it and the abort is still
  // reached.
  try {
    if (std::exception_ptr current = std::current_exception()) {
      try {
        std::rethrow_exception(current);
      } catch (const std::exception& e) {
        std::fprintf(stderr, "\nfatal: uncaught exception of type %s: %s\n", typeid(e).name(), e.what());
      } catch (...) {
        std::fprintf(stderr, "\nfatal: uncaught exception of unknown type\n");
      }
    } else {
      std::fprintf(stderr, "\nfatal: std::terminate called without an active exception\n");
    }
    detail::print_this_thread();
  } catch (...) {
  }
  // This report replaces the SIGABRT one.
  detail::suppress_crash_reports();
  std::abort();
}

struct AltStack {
  void* base = nullptr;

  ~AltStack() {
    if (base == nullptr) return;
    stack_t disable{};
    disable.ss_flags = SS_DISABLE;
    // Only unmapped if no longer in use (a thread ending inside a handler
    // keeps it).
    if (sigaltstack(&disable, nullptr) == 0) munmap(base, kAltStackSize);
  }
};

}  // namespace

void ensure_alt_stack() noexcept {
  thread_local AltStack stack;
  if (stack.base != nullptr) return;
  stack_t current{};
  // base stays null here, so the destructor leaves a stack it did not map alone.
  if (sigaltstack(nullptr, &current) == 0 && (current.ss_flags & SS_DISABLE) == 0) return;  // someone else's
  void* base = mmap(nullptr, kAltStackSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (base == MAP_FAILED) return;
  stack_t alt{};
  alt.ss_sp = base;
  alt.ss_size = kAltStackSize;
  if (sigaltstack(&alt, nullptr) != 0) {
    munmap(base, kAltStackSize);
    return;
  }
  // Recorded only after sigaltstack accepted it, so the destructor unmaps just what this thread
  // registered.
  stack.base = base;
}

Result<void, platform::Fault> install() {
  std::lock_guard install_lock(g_install_mutex);
  if (g_install_ran) return {};
  // Stays set after uninstall(), so a detached hook is not attached again.
  g_install_ran = true;
  std::set_terminate(&on_terminate);
  ensure_alt_stack();
  platform::set_thread_start_hook(&ensure_alt_stack);
  // Must come before attach: a signal can arrive as soon as the first action is set, and the
  // report reads what this prepares.
  detail::prepare_crash_report();
  auto attached = detail::SignalHandler::attach(&detail::report_crash);
  if (!attached) {
    return make_unexpected(platform::Fault::internal("failed to attach crash handler: " + attached.error().to_string()));
  }
  std::lock_guard lock(g_handler_mutex);
  g_handler = std::move(*attached);
  return {};
}

void uninstall() noexcept {
  std::unique_ptr<detail::SignalHandler> taken;
  {
    std::lock_guard lock(g_handler_mutex);
    taken = std::move(g_handler);
  }
  // Runs outside the lock; a concurrent second call finds a null pointer and does nothing.
  taken.reset();
}

bool installed() noexcept {
  std::lock_guard lock(g_handler_mutex);
  return g_handler != nullptr;
}

}  // namespace nolu::backtrace
