// The crash hook in child processes: reports of a stack overflow on an
// alternate stack and of std::terminate, and what install and uninstall do
// to the signal actions around them.
#include "nolu/backtrace/crash_hook.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <limits>
#include <stdexcept>
#include <thread>

#include "signal_handler.hpp"

namespace nolu::backtrace {
namespace {

// Exit code 3 matches none of the outcomes the tests expect, so a failed install cannot pass for a
// crash or a success.
void expect_installed() {
  if (!install()) std::_Exit(3);
}

// Each call takes at least 4096 bytes, so the stack runs out quickly. The volatile read after the
// recursive call keeps it from becoming a tail call, which could run as a loop and never overflow.
[[gnu::noinline]] int overflow_stack(int depth) {
  volatile char frame[4096];
  frame[0] = static_cast<char>(depth);
  if (depth == std::numeric_limits<int>::max()) return frame[0];  // never: the stack ends first
  return overflow_stack(depth + 1) + frame[0];
}

TEST(CrashHook, StackOverflowIsReportedFromTheAlternateStack) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        expect_installed();
        std::thread([] {
          // An alternate signal stack belongs to one thread, so it has to be set up in the thread
          // that overflows. Without it the handler would have no stack left to run on.
          ensure_alt_stack();
          std::_Exit(overflow_stack(0));
        }).join();
      },
      ::testing::KilledBySignal(SIGSEGV), "Fatal crash .* backtrace:.*overflow_stack");
}

[[gnu::noinline]] void throw_boom() { throw std::runtime_error("boom at the top"); }
// An exception that leaves a noexcept function ends in std::terminate.
[[gnu::noinline]] void call_noexcept(void (*f)()) noexcept { f(); }

TEST(CrashHook, TerminatePrintsTheMessageAndABacktraceThenAborts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        expect_installed();
        call_noexcept(&throw_boom);
      },
      ::testing::KilledBySignal(SIGABRT), "fatal: uncaught exception of type .*: boom at the top\n.*Stack trace");
}

void custom_handler(int) {}
void other_handler(int) {}

sighandler_t current_handler(int signal) {
  struct sigaction action {};
  // With a null new action, sigaction only reads the current one; std::signal would replace it.
  sigaction(signal, nullptr, &action);
  return action.sa_handler;
}

TEST(CrashHook, UninstallRestoresOnlyTheActionsThatAreStillOurs) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Three signals cover three cases: SIGTRAP had a custom action before the install and gets it
  // back, SIGSEGV returns to the default, and SIGILL, taken over after the install, is left alone.
  // The second uninstall must change nothing.
  EXPECT_EXIT(
      {
        std::signal(SIGTRAP, &custom_handler);
        expect_installed();
        const bool ours = installed() && current_handler(SIGTRAP) != &custom_handler &&
                          current_handler(SIGSEGV) != SIG_DFL;
        // Another component takes SIGILL after us.
        std::signal(SIGILL, &other_handler);
        uninstall();
        uninstall();
        const bool restored = !installed() && current_handler(SIGTRAP) == &custom_handler &&
                              current_handler(SIGSEGV) == SIG_DFL && current_handler(SIGILL) == &other_handler;
        // Installed once per process: a second install leaves it detached.
        const bool once = install().has_value() && !installed();
        std::_Exit(ours && restored && once ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

void previous_action(int) {
  constexpr char kText[] = "previous action ran\n";
  // Only async-signal-safe calls are used here, write and _Exit. Returning instead would run the
  // faulting instruction again.
  [[maybe_unused]] const ssize_t n = ::write(STDERR_FILENO, kText, sizeof(kText) - 1);
  std::_Exit(42);
}

// The pointer is volatile too, so the compiler cannot see it is null.
volatile int* volatile g_null_pointer = nullptr;

[[gnu::noinline]] void fault_now() { *g_null_pointer = 1; }

TEST(SignalHandler, AFaultInsideTheCallbackReachesThePreviousAction) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The previous action must be set before attach, which is to hand over to it. The first fault
  // runs the callback, the fault inside the callback reaches the previous action, and that one
  // exits with 42; the expected text fixes this order.
  EXPECT_EXIT(
      {
        std::signal(SIGSEGV, &previous_action);
        auto handler = detail::SignalHandler::attach([](int, siginfo_t*, void*) noexcept {
          constexpr char kText[] = "callback ran\n";
          [[maybe_unused]] const ssize_t n = ::write(STDERR_FILENO, kText, sizeof(kText) - 1);
          fault_now();
        });
        if (!handler) std::_Exit(3);
        fault_now();
      },
      ::testing::ExitedWithCode(42), "callback ran\nprevious action ran\n");
}

TEST(SignalHandler, OnlyOneAttachedAtATime) {
  auto first = detail::SignalHandler::attach([](int, siginfo_t*, void*) noexcept {});
  ASSERT_TRUE(first.has_value());
  auto second = detail::SignalHandler::attach([](int, siginfo_t*, void*) noexcept {});
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().message(), "a crash signal handler is already attached");
  // Resetting the first handler frees the single place, so a new attach succeeds.
  first->reset();
  EXPECT_TRUE(detail::SignalHandler::attach([](int, siginfo_t*, void*) noexcept {}).has_value());
}

}  // namespace
}  // namespace nolu::backtrace
