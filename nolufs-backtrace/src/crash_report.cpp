#include "crash_report.hpp"

#include <dlfcn.h>
#include <link.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <backward.hpp>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string_view>

#include "nolu/backtrace/crash_hook.hpp"
#include "signal_handler.hpp"

namespace nolu::backtrace::detail {

namespace {

// Frames printed per report; the unwind takes a few more, for the handler's
// own frames above the crashing instruction.
constexpr std::size_t kMaxFrames = 64;
constexpr std::size_t kHandlerFrames = 8;

// How long the symbolising copy may take: to show that the locks it needs
// are free, then to print everything. The crashing process waits one second
// longer before it kills the copy itself.
constexpr unsigned kLockProbeSeconds = 1;
constexpr unsigned kSymboliseSeconds = 5;
constexpr long kWaitStepNanos = 2'000'000;
// The forked copy's exit status when printing ran out of time.
constexpr int kTooSlowStatus = 3;

// Written at install time, read by the signal path.
std::array<char, PATH_MAX> g_exe_path{};

// Written by the one report of the process (the signal layer runs at most
// one), read by it and by its forked copy.
std::array<void*, kMaxFrames + kHandlerFrames> g_frames{};

// The frames as backward-cpp's printer takes a trace, without the vector a
// StackTrace allocates.
class CapturedTrace {
 public:
  CapturedTrace(void* const* frames, std::size_t count, std::size_t thread_id) noexcept
      : frames_(frames), count_(count), thread_id_(thread_id) {}
  [[nodiscard]] std::size_t size() const noexcept { return count_; }
  [[nodiscard]] void* const* begin() const noexcept { return frames_; }
  [[nodiscard]] std::size_t thread_id() const noexcept { return thread_id_; }
  [[nodiscard]] backward::Trace operator[](std::size_t index) const noexcept {
    return index < count_ ? backward::Trace(frames_[index], index) : backward::Trace();
  }

 private:
  void* const* frames_;
  std::size_t count_;
  std::size_t thread_id_;
};

void* program_counter(void* ucontext) noexcept {
  auto* uc = static_cast<ucontext_t*>(ucontext);
  if (uc == nullptr) return nullptr;
#if defined(__x86_64__)
  return reinterpret_cast<void*>(uc->uc_mcontext.gregs[REG_RIP]);
#elif defined(__aarch64__)
  return reinterpret_cast<void*>(uc->uc_mcontext.pc);
#else
  return nullptr;
#endif
}

// Unwinds this thread into g_frames and returns the trace from the crashing
// instruction down (from the top when it is not among the frames). The
// unwinder allocates nothing and finds each object with _dl_find_object,
// which takes no lock.
[[gnu::noinline]] CapturedTrace capture_frames(void* pc) noexcept {
  auto store = [](std::size_t index, void* address) noexcept { g_frames[index] = address; };
  const std::size_t count = backward::details::unwind(store, g_frames.size());
  std::size_t first = 0;
  for (std::size_t i = 0; i < count; ++i) {
    if (g_frames[i] == pc) {
      first = i;
      break;
    }
  }
  const std::size_t tid = static_cast<std::size_t>(::syscall(SYS_gettid));
  // backward-cpp leaves out the main thread's id; so do we.
  const std::size_t shown_tid = tid == static_cast<std::size_t>(::getpid()) ? 0 : tid;
  const std::size_t kept = count - first < kMaxFrames ? count - first : kMaxFrames;
  return CapturedTrace(g_frames.data() + first, kept, shown_tid);
}

// Formats lines into a fixed buffer with async-signal-safe calls only.
class RawLine {
 public:
  RawLine& text(std::string_view s) noexcept {
    for (char c : s) put(c);
    return *this;
  }
  RawLine& decimal(std::uintptr_t value) noexcept {
    std::array<char, 24> digits{};
    std::size_t n = 0;
    do {
      digits[n++] = static_cast<char>('0' + value % 10);
      value /= 10;
    } while (value != 0);
    while (n > 0) put(digits[--n]);
    return *this;
  }
  RawLine& hex(std::uintptr_t value) noexcept {
    text("0x");
    constexpr std::string_view kDigits = "0123456789abcdef";
    bool started = false;
    for (int shift = static_cast<int>(sizeof(value) * 8) - 4; shift >= 0; shift -= 4) {
      const auto digit = static_cast<std::size_t>((value >> shift) & 0xF);
      if (digit != 0 || started || shift == 0) {
        put(kDigits[digit]);
        started = true;
      }
    }
    return *this;
  }
  // Writes the line (cut at the buffer's end) and starts the next.
  void flush() noexcept {
    std::size_t done = 0;
    while (done < used_) {
      const ssize_t n = ::write(STDERR_FILENO, buffer_.data() + done, used_ - done);
      if (n > 0) {
        done += static_cast<std::size_t>(n);
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else {
        break;  // output errors are ignored
      }
    }
    used_ = 0;
  }

 private:
  void put(char c) noexcept {
    if (used_ < buffer_.size()) buffer_[used_++] = c;
  }
  std::array<char, PATH_MAX + 128> buffer_{};
  std::size_t used_ = 0;
};

// The frames as object and offset (what addr2line takes), most recent call
// last like the symbolised form.
void print_raw_frames(const CapturedTrace& trace, std::string_view why) noexcept {
  const int saved_errno = errno;
  RawLine line;
  line.text("Stack trace (most recent call last)");
  if (trace.thread_id() != 0) line.text(" in thread ").decimal(trace.thread_id());
  line.text(", not symbolised (").text(why).text("):\n");
  line.flush();
  for (std::size_t i = trace.size(); i > 0; --i) {
    void* address = trace[i - 1].addr;
    line.text("#").decimal(i - 1).text(i - 1 < 10 ? "    " : "   ").hex(reinterpret_cast<std::uintptr_t>(address));
    dl_find_object found{};
    if (_dl_find_object(address, &found) == 0 && found.dlfo_link_map != nullptr) {
      const char* name = found.dlfo_link_map->l_name;
      if (name == nullptr || *name == '\0') name = g_exe_path[0] != '\0' ? g_exe_path.data() : "[executable]";
      line.text(" in ").text(name).text("+").hex(reinterpret_cast<std::uintptr_t>(address) -
                                                  static_cast<std::uintptr_t>(found.dlfo_link_map->l_addr));
    }
    line.text("\n");
    line.flush();
  }
  errno = saved_errno;
}

// Takes, in the forked copy, the locks that symbolising takes: the
// allocator's (sizes beyond the per-thread cache reach the arena lock),
// stdio's list of streams and standard error's own lock. A lock held at the
// fork stays held in the copy forever, and the alarm ends the copy.
void probe_inherited_locks() noexcept {
  for (const std::size_t size : {std::size_t{64}, std::size_t{4096}, std::size_t{64 * 1024}}) {
    void* block = std::malloc(size);
    // Keeps the compiler from pairing the two calls away.
    asm volatile("" : : "r"(block) : "memory");
    std::free(block);
  }
  if (std::FILE* file = std::fopen("/dev/null", "r")) std::fclose(file);
  ::flockfile(stderr);
  ::funlockfile(stderr);
}

// The most detailed form: source snippets, addresses and object files.
template <class Trace>
void print_symbolised(Trace& trace) {
  backward::Printer printer;
  printer.snippet = true;
  printer.address = true;
  printer.object = true;
  printer.print(trace, stderr);
  std::fflush(stderr);
}

// The forked copy: a single thread, with whatever locks the process held.
[[noreturn]] void symbolise_and_exit(CapturedTrace trace) noexcept {
  // A fault in here ends the copy quietly; the alarm ends a copy stuck on an
  // inherited lock.
  reset_fatal_signals_to_default();
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  sigemptyset(&default_action.sa_mask);
  sigaction(SIGALRM, &default_action, nullptr);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);

  ::alarm(kLockProbeSeconds);
  probe_inherited_locks();
  // From here on an alarm means the printing was too slow, not a lock.
  struct sigaction too_slow {};
  too_slow.sa_handler = [](int) { ::_exit(kTooSlowStatus); };
  sigemptyset(&too_slow.sa_mask);
  sigaction(SIGALRM, &too_slow, nullptr);
  ::alarm(kSymboliseSeconds);
  try {
    print_symbolised(trace);
  } catch (...) {
    ::_exit(1);
  }
  ::_exit(0);
}

long elapsed_nanos(const timespec& since) noexcept {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return (now.tv_sec - since.tv_sec) * 1'000'000'000L + (now.tv_nsec - since.tv_nsec);
}

// Waits for the symbolising copy; nullptr when it printed the trace, else
// why it did not.
const char* await_symboliser(pid_t child) noexcept {
  const long bound = static_cast<long>(kSymboliseSeconds + 1) * 1'000'000'000L;
  timespec start{};
  clock_gettime(CLOCK_MONOTONIC, &start);
  for (;;) {
    int status = 0;
    const pid_t waited = ::waitpid(child, &status, WNOHANG);
    if (waited == child) {
      if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return nullptr;
      if (WIFSIGNALED(status) && WTERMSIG(status) == SIGALRM) return "a lock that symbolising needs was held";
      if (WIFEXITED(status) && WEXITSTATUS(status) == kTooSlowStatus) return "symbolising did not finish in time";
      return "symbolising failed";
    }
    // Reaped by someone else (SIGCHLD ignored, a waitpid(-1) elsewhere):
    // what it printed stands.
    if (waited < 0 && errno != EINTR) return nullptr;
    if (elapsed_nanos(start) >= bound) {
      ::kill(child, SIGKILL);
      while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
      }
      return "symbolising did not finish in time";
    }
    timespec step{0, kWaitStepNanos};
    ::nanosleep(&step, nullptr);
  }
}

}  // namespace

void prepare_crash_report() noexcept {
  const ssize_t n = ::readlink("/proc/self/exe", g_exe_path.data(), g_exe_path.size() - 1);
  g_exe_path[n > 0 ? static_cast<std::size_t>(n) : 0] = '\0';
  static_cast<void>(capture_frames(nullptr));
}

void print_this_thread() {
  backward::StackTrace trace;
  trace.load_here(kMaxFrames);
  print_symbolised(trace);
}

void report_crash(int /*signal*/, siginfo_t* /*info*/, void* ucontext) noexcept {
  // One raw write before anything can fail.
  [[maybe_unused]] const ssize_t written = ::write(STDERR_FILENO, kCrashBanner.data(), kCrashBanner.size());
  const int saved_errno = errno;
  const CapturedTrace trace = capture_frames(program_counter(ucontext));
  const pid_t child = ::_Fork();
  if (child == 0) symbolise_and_exit(trace);
  const char* failure = child < 0 ? "cannot fork the symboliser" : await_symboliser(child);
  if (failure != nullptr) print_raw_frames(trace, failure);
  errno = saved_errno;
}

}  // namespace nolu::backtrace::detail
