#include "signal_handler.hpp"

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>

#include <fmt/format.h>

namespace nolu::backtrace::detail {

namespace {

constexpr std::array<int, 7> kFatalSignals = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGTRAP, SIGSYS};

// Reached from the signal handler, so plain process-wide state: the previous
// actions are written before our action is set for their signal and never
// cleared, so a handler still running after a detach reads valid values.
struct sigaction g_previous[kFatalSignals.size()];
std::atomic<CrashCallback> g_callback{nullptr};
std::atomic<bool> g_attached{false};
// Set once a report has started: later signals skip the callback.
std::atomic<bool> g_reported{false};

int signal_index(int signal) noexcept {
  for (std::size_t i = 0; i < kFatalSignals.size(); ++i) {
    if (kFatalSignals[i] == signal) return static_cast<int>(i);
  }
  return -1;
}

void on_fatal_signal(int signal, siginfo_t* info, void* ucontext) {
  const int saved_errno = errno;
  CrashCallback callback = g_callback.load(std::memory_order_acquire);
  if (callback != nullptr && !g_reported.exchange(true, std::memory_order_acq_rel)) {
    callback(signal, info, ucontext);
  }
  const int index = signal_index(signal);
  if (index >= 0) {
    sigaction(signal, &g_previous[index], nullptr);
  } else {
    ::signal(signal, SIG_DFL);
  }
  errno = saved_errno;
  // Delivered at once (SA_NODEFER) to the reinstated action. If that action
  // returns, so do we: a hardware fault then recurs at the same instruction
  // and reaches that action again.
  raise(signal);
}

bool is_ours(int signal) noexcept {
  struct sigaction current {};
  if (sigaction(signal, nullptr, &current) != 0) return false;
  return (current.sa_flags & SA_SIGINFO) != 0 && current.sa_sigaction == &on_fatal_signal;
}

void restore_previous(std::size_t count) noexcept {
  for (std::size_t i = 0; i < count; ++i) {
    if (is_ours(kFatalSignals[i])) sigaction(kFatalSignals[i], &g_previous[i], nullptr);
  }
}

}  // namespace

Result<std::unique_ptr<SignalHandler>, platform::Fault> SignalHandler::attach(CrashCallback callback) {
  if (g_attached.exchange(true, std::memory_order_acq_rel)) {
    return make_unexpected(platform::Fault::internal("a crash signal handler is already attached"));
  }
  g_callback.store(callback, std::memory_order_release);
  struct sigaction ours {};
  ours.sa_sigaction = &on_fatal_signal;
  ours.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_NODEFER;
  sigemptyset(&ours.sa_mask);
  for (std::size_t i = 0; i < kFatalSignals.size(); ++i) {
    if (sigaction(kFatalSignals[i], &ours, &g_previous[i]) != 0) {
      const int error = errno;
      restore_previous(i);
      g_callback.store(nullptr, std::memory_order_release);
      g_attached.store(false, std::memory_order_release);
      return make_unexpected(platform::Fault::system(
          fmt::format("sigaction({}): {}", strsignal(kFatalSignals[i]), std::strerror(error))));
    }
  }
  return std::unique_ptr<SignalHandler>(new SignalHandler());
}

SignalHandler::~SignalHandler() {
  restore_previous(kFatalSignals.size());
  g_callback.store(nullptr, std::memory_order_release);
  g_attached.store(false, std::memory_order_release);
}

void reset_fatal_signals_to_default() noexcept {
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  sigemptyset(&default_action.sa_mask);
  for (const int signal : kFatalSignals) sigaction(signal, &default_action, nullptr);
}

void suppress_crash_reports() noexcept { g_reported.store(true, std::memory_order_release); }

}  // namespace nolu::backtrace::detail
