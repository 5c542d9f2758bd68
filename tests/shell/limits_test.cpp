// Limits end runaway scripts; timeouts and cancellation interrupt a run
// wherever it is (a filesystem call in flight included) and leave the
// interpreter usable.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <time.h>

#include <charconv>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <fstream>
#include <random>
#include <thread>

#include "nolu/platform/runtime.hpp"
#include "sanitizers.hpp"
#include "shell_test_util.hpp"

namespace nolu::shell::testing {
namespace {

std::string repeat(const std::string& line, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += line;
  return s;
}

// What seq 1 N prints.
std::string seq_text(int n) {
  std::string out;
  out.reserve(static_cast<std::size_t>(n) * 8);
  char digits[16];
  for (int i = 1; i <= n; ++i) {
    char* end = std::to_chars(digits, digits + sizeof digits, i).ptr;
    *end++ = '\n';
    out.append(digits, end);
  }
  return out;
}

void expect_limit(const Outcome& o, const std::string& description) {
  ASSERT_TRUE(o.error) << "exit " << o.code << " out " << o.out.substr(0, 200);
  EXPECT_EQ(o.error->kind(), ShellError::Kind::ResourceLimit);
  EXPECT_EQ(o.error->message(), description);
}

// For a budget two stages draw on at once: whichever charge finds it spent
// reports it.
void expect_limit_of_either(const Outcome& o, const std::string& one, const std::string& other) {
  ASSERT_TRUE(o.error) << "exit " << o.code << " out " << o.out.substr(0, 200);
  EXPECT_EQ(o.error->kind(), ShellError::Kind::ResourceLimit);
  EXPECT_TRUE(o.error->message() == one || o.error->message() == other) << o.error->message();
}

TEST(Limits, CommandCount) {
  auto interp = make_interpreter();
  Outcome ok = run(interp, repeat(":\n", 10000));
  ASSERT_FALSE(ok.error) << ok.error->to_string();
  EXPECT_EQ(ok.code, 0);
  expect_limit(run(interp, repeat(":\n", 10001)), "maximum command count exceeded (10000)");
  // The count is per run.
  expect_limit(run(interp, "while true; do :; done"), "maximum command count exceeded (10000)");
  EXPECT_EQ(run(interp, "echo again").out, "again\n");
}

TEST(Limits, TimeoutEndsASleep) {
  Limits limits;
  limits.execution_timeout = Duration::from_millis(1500);
  auto interp = make_interpreter(nullptr, limits);
  expect_limit(run(interp, "echo before; sleep 5; echo after"), "execution timeout (1.5s)");
  limits.execution_timeout = Duration::from_millis(250);
  auto quick = make_interpreter(nullptr, limits);
  expect_limit(run(quick, "sleep 1"), "execution timeout (250ms)");
}

TEST(Limits, TimeoutInterruptsAFilesystemCallInFlight) {
  auto fs = sample_tree();
  Limits limits;
  limits.execution_timeout = Duration::from_millis(200);
  auto interp = make_interpreter(fs, limits);
  // Without the interruption this read would take ten minutes.
  fs->set_delay(std::chrono::minutes(10));
  expect_limit(run(interp, "f() { local v=inner; cat /d/a; }; v=outer; f"), "execution timeout (200ms)");
  fs->set_delay(std::chrono::steady_clock::duration::zero());
  Outcome after = run(interp, "echo $v; cat /d/a; local x");
  ASSERT_FALSE(after.error);
  EXPECT_EQ(after.out, "outer\na\n");
  EXPECT_EQ(after.err, "local: can only be used in a function\n");
}

TEST(Limits, NoDeadlineBeyondTheClock) {
  Limits limits;
  limits.execution_timeout = Duration::from_millis(UINT64_MAX);
  auto interp = make_interpreter(nullptr, limits);
  Outcome o = run(interp, "sleep 0.01; echo ok");
  ASSERT_FALSE(o.error);
  EXPECT_EQ(o.out, "ok\n");
}

// Spawns a run and cancels it once `started` says it is under way.
Result<Result<std::int32_t, ShellError>, platform::JoinError> cancel_run(Interpreter& interp, std::string script,
                                                                        const std::function<bool()>& started) {
  auto handle = platform::spawn([&interp, script]() -> platform::Task<Result<std::int32_t, ShellError>> {
    OutputCallback ignore;
    co_return co_await interp.run(script, ignore);
  });
  while (!started()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  handle.cancel();
  return platform::block_on(handle.join());
}

bool ended_by_cancellation(const Result<Result<std::int32_t, ShellError>, platform::JoinError>& r) {
  if (!r) return r.error().is_cancelled();
  return !*r && r->error().kind() == ShellError::Kind::Cancelled;
}

TEST(Limits, CancellationInterruptsAFilesystemCallAndLeavesTheInstanceUsable) {
  auto fs = sample_tree();
  auto interp = make_interpreter(fs);
  fs->set_delay(std::chrono::minutes(10));
  auto before = fs->operation_count();
  auto r = cancel_run(interp, "v=outer; f() { local v=inner; cat /d/a; }; f",
                      [&] { return fs->operation_count() > before; });
  EXPECT_TRUE(ended_by_cancellation(r));
  fs->set_delay(std::chrono::steady_clock::duration::zero());
  Outcome after = run(interp, "echo $v; cat /d/a");
  ASSERT_FALSE(after.error);
  EXPECT_EQ(after.out, "outer\na\n");
}

TEST(Limits, CancellationReachesABusyLoop) {
  Limits limits;
  limits.max_commands = UINT64_MAX;
  auto fs = sample_tree();
  auto interp = make_interpreter(fs, limits);
  auto r = cancel_run(interp, "touch /started; while :; do i=$((i+1)); done",
                      [&] { return fs->file_content("/started").has_value(); });
  EXPECT_TRUE(ended_by_cancellation(r));
  EXPECT_FALSE(run(interp, "echo ok").error);
}

TEST(Limits, TimeoutAndCancellationReachEveryStageOfAPipeline) {
  // Stages waiting on a pipe, on a sleep, or busy without waiting: each
  // pipeline is stopped whole, and the instance runs the next script.
  Limits limits;
  limits.execution_timeout = Duration::from_millis(250);
  limits.max_commands = UINT64_MAX;
  auto fs = sample_tree();
  auto interp = make_interpreter(fs, limits);
  for (const char* script : {"sleep 100 | cat", "yes | sleep 100", "while :; do :; done | cat", "cat | yes | (sleep 100)",
                             "f() { local v=inner; yes | { sleep 100; }; }; v=outer; f"}) {
    SCOPED_TRACE(script);
    expect_limit(run(interp, script), "execution timeout (250ms)");
    // The function's scope was unwound: its local is gone.
    Outcome next = run(interp, "echo ${v-unset}; seq 3 | tail -1");
    ASSERT_FALSE(next.error);
    EXPECT_EQ(next.out, std::string_view(script).find("v=outer") != std::string_view::npos ? "outer\n3\n" : "unset\n3\n");
  }
  Limits open_ended;
  open_ended.max_commands = UINT64_MAX;
  auto patient = make_interpreter(fs, open_ended);
  for (const char* script : {"touch /started; sleep 100 | cat", "touch /started; yes | { while :; do i=1; done; }"}) {
    SCOPED_TRACE(script);
    (void)run(patient, "rm -f /started");
    auto r = cancel_run(patient, script, [&] { return fs->file_content("/started").has_value(); });
    EXPECT_TRUE(ended_by_cancellation(r));
    EXPECT_EQ(run(patient, "seq 2 | head -1").out, "1\n");
  }
}

TEST(Limits, FunctionDepth) {
  auto interp = make_interpreter();
  expect_limit(run(interp, "f() { f; }; f"), "maximum function depth exceeded (100)");
  // Sourcing counts as a call too.
  expect_limit(run(interp, "echo '. /self' > /self; . /self"), "maximum function depth exceeded (100)");
  Outcome deep = run(interp, "g() { if [ $1 -lt 99 ]; then g $(( $1 + 1 )); else echo $1; fi; }; g 1");
  ASSERT_FALSE(deep.error);
  EXPECT_EQ(deep.out, "99\n");
}

TEST(Limits, MemoryRefusesTheAssignmentAndKeepsTheInstanceUsable) {
  Limits limits;
  limits.max_memory = 1 << 20;
  auto fs = std::make_shared<MemoryFs>();
  auto interp = make_interpreter(fs, limits);
  // The doubled value is refused as it is expanded, before the assignment.
  expect_limit(run(interp, "x=ab; while :; do x=$x$x; done"), "memory limit exceeded: word expansion exceeds 1048576 bytes");
  // A line read fits beside x; assigning it as well does not.
  fs->add_file("/big", std::string(300000, 'y'));
  expect_limit(run(interp, "read -r y < /big"), "memory limit exceeded: variables hold more than 1048576 bytes");
  Outcome after = run(interp, "y=1; echo ${#x} $y");
  ASSERT_FALSE(after.error) << after.error->to_string();
  EXPECT_EQ(after.out, "524288 1\n");
  expect_limit(run(interp, "yes() { while :; do echo yyyyyyyy; done; }; yes | wc -l"),
               "maximum command count exceeded (10000)");
  Limits tight;
  tight.max_memory = 1 << 16;
  tight.max_commands = UINT64_MAX;
  auto small = make_interpreter(nullptr, tight);
  // A reader that keeps everything runs out of the budget; one that stops
  // early stops its writer, within a budget of one pipe's capacity.
  // (The pipe's bytes and what sort holds share the budget: either may be
  // the charge that finds it spent, as the two stages take turns.)
  expect_limit_of_either(run(small, "while :; do echo yyyyyyyy; done | sort"),
                         "memory limit exceeded: input buffer exceeds 65536 bytes",
                         "memory limit exceeded: pipe buffer exceeds 65536 bytes");
  Outcome streamed = run(small, "while :; do echo yyyyyyyy; done | head -1");
  ASSERT_FALSE(streamed.error) << streamed.error->to_string();
  EXPECT_EQ(streamed.out, "yyyyyyyy\n");

  // Each pipe holds about two capacities at most (what waits, and what its
  // reader took): a chain of them fits a budget of a few.
  Limits few = tight;
  few.max_memory = 16 * 64 * 1024;
  // Time is not what this budget tests: the counted loop below takes
  // seconds under the sanitizers on a loaded machine.
  few.execution_timeout = Duration::from_secs(300);
  auto chain = make_interpreter(nullptr, few);
  streamed = run(chain, "yes yyyyyyyy | cat | cat - | head -1 | cat");
  ASSERT_FALSE(streamed.error) << streamed.error->to_string();
  EXPECT_EQ(streamed.out, "yyyyyyyy\n");
  // A reader that counts as it goes lets any amount through.
  streamed = run(chain, "i=0; while [ $i -lt 200000 ]; do echo yyyyyyyy; i=$((i+1)); done | wc -lc");
  ASSERT_FALSE(streamed.error) << streamed.error->to_string();
  EXPECT_EQ(streamed.out, " 200000 1800000\n");
  expect_limit(run(small, "x=$(while :; do echo y; done)"),
               "memory limit exceeded: command substitution output exceeds 65536 bytes");
  // A stage that ends the run stops the others: the sleep does not hold the
  // run until its deadline (which would end it with a timeout instead).
  expect_limit(run(small, "sleep 100 | x=$(while :; do echo y; done)"),
               "memory limit exceeded: command substitution output exceeds 65536 bytes");
  expect_limit(run(small, "x=$(while :; do echo y; done) | sleep 100"),
               "memory limit exceeded: command substitution output exceeds 65536 bytes");
  expect_limit(run(small, "echo {a,b}{a,b}{a,b}{a,b}{a,b}{a,b}{a,b}{a,b}{a,b}{a,b}{a,b}{a,b}{a,b}{a,b}{a,b}{a,b}"),
               "memory limit exceeded: brace expansion exceeds 65536 bytes");
  // Built-ins that compose their output in memory are bounded too.
  expect_limit(run(small, "printf '%*d' 1000000000 1"), "memory limit exceeded: printf field exceeds 65536 bytes");
  expect_limit(run(small, "seq 1000 | sed -n 'H;${g;s/.*/&&&&&&&&&&&&&&&&&&&&/p}'"),
               "memory limit exceeded: sed pattern space exceeds 65536 bytes");
}

TEST(Limits, XargsAndReadHoldWhatTheyGatherInTheBudget) {
  // One endless line through a pipeline: what xargs gathers into an
  // argument and what read gathers into a line is held in the budget, so
  // the run ends with the memory-limit error rather than the timeout.
  // (The pipe feeding them shares the budget and may be the charge that
  // finds it spent.)
  Limits limits;
  limits.max_memory = 1 << 20;
  limits.max_commands = UINT64_MAX;
  limits.execution_timeout = Duration::from_secs(60);
  auto interp = make_interpreter(nullptr, limits);
  const std::string pipe = "memory limit exceeded: pipe buffer exceeds 1048576 bytes";
  expect_limit_of_either(run(interp, "yes | tr -d '\\n' | xargs echo"),
                         "memory limit exceeded: xargs input exceeds 1048576 bytes", pipe);
  expect_limit_of_either(run(interp, "yes | tr -d '\\n' | { read -r l; echo never; }"),
                         "memory limit exceeded: read input exceeds 1048576 bytes", pipe);
  expect_limit_of_either(run(interp, "yes | tr -d '\\n' | while read -n 2000000 l; do :; done"),
                         "memory limit exceeded: read input exceeds 1048576 bytes", pipe);
  // Within the budget both go on as before.
  Outcome o = run(interp, "yes abc | head -c 300000 | tr -d '\\n' | xargs echo | wc -c; "
                          "yes | head -c 300000 | tr -d '\\n' | { read -r l; echo ${#l}; }");
  ASSERT_FALSE(o.error) << o.error->to_string();
  EXPECT_EQ(o.out, "225001\n150000\n");
}

// Under AddressSanitizer (the fuzzing build) code runs several times slower,
// and its peak memory says nothing about the interpreter: not checked there.
using nolu::testing::kAddressSanitizer;

// The CPU time this process has spent in its own code. Unlike the time on
// the clock, it does not grow while a loaded machine keeps the run's
// threads waiting for a core; and unlike the kernel's share, it does not
// grow while a machine short of memory makes the run's large copies fault
// page by page. So a bound on it holds however busy the machine is.
std::chrono::nanoseconds process_cpu_time() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return std::chrono::seconds(usage.ru_utime.tv_sec) + std::chrono::microseconds(usage.ru_utime.tv_usec);
}

TEST(Limits, TimeoutReachesLongLoopsInsideOneCommand) {
  // Each script spends its time inside one expansion or one text tool,
  // never between commands. Its input is in place before the timed run
  // starts (the variable x, or the file /in), so the timeout can only fire
  // inside that loop. Unchecked, each would work on for seconds of CPU
  // whatever the limit (the least, ${x%%[!x]}, over 3 s here); with the
  // loop looking at the clock, the run's CPU time stays near the limit
  // (under half a second here, 1.7 s on a machine swamped by other builds). The bound is on the CPU time the run takes,
  // which a loaded machine does not stretch as it stretches the time on the
  // clock; the budget is large, so only the time limit ends a run.
  auto spaces = [](std::size_t n, const char* tail) {
    return std::string(n - std::strlen(tail), ' ') + tail;  // printf '%<n>s' '<tail>'
  };
  auto numbers = [] { return seq_text(3000000); };
  struct Case {
    std::function<std::string()> make;  // the input
    bool as_file;                       // /in rather than x
    const char* script;
  };
  const Case cases[] = {
      {[&] { return spaces(20000000, ""); }, false, "y=${x//[ ]/a}"},
      {[&] { return spaces(60000000, ""); }, false, "y=${x%%[!x]}"},
      {[&] { return spaces(20000000, ""); }, false, "y=${x/#*a/b}"},
      {[&] { return spaces(20000000, "b"); }, false, "y=${x//?(a)/c}; z=${x//*b/c}"},
      {[&] { return spaces(30000000, ""); }, true, "sed -e 's/ /a/g' -e 's/a/b/g' -e 's/b/c/g' -e 's/c/d/g' /in"},
      {numbers, true, "sed -e 's/^/x/' -e 's/x/yy/g' /in | sort | uniq -c | sort -n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    Limits limits;
    limits.execution_timeout = Duration::from_millis(200);
    limits.max_commands = UINT64_MAX;
    limits.max_memory = 1ull << 30;
    auto fs = std::make_shared<MemoryFs>();
    InterpreterBuilder builder;
    builder.filesystem(fs).limits(limits);
    if (c.as_file) {
      fs->add_file("/in", c.make());
    } else {
      builder.env("x", c.make());
    }
    Interpreter interp = builder.build();
    const auto cpu_before = process_cpu_time();
    Outcome o = run(interp, c.script);
    const auto cpu = process_cpu_time() - cpu_before;
    expect_limit(o, "execution timeout (200ms)");
    EXPECT_LT(cpu, std::chrono::milliseconds(kAddressSanitizer ? 5000 : 2500));
  }
}

TEST(Limits, TimeoutReachesTheLoopsOfTextTools) {
  // Each tool spends its time in its own loop over a file already in place
  // (three million lines; each script takes several times the limit on
  // this machine, the sorts much more). The budget is large, so only the
  // time limit can end them; the bound is a loose backstop for "the loop
  // looks at the clock", not a measure of speed.
  Limits limits;
  limits.execution_timeout = Duration::from_millis(50);
  limits.max_commands = UINT64_MAX;
  limits.max_memory = 1ull << 30;
  auto fs = std::make_shared<MemoryFs>();
  fs->add_file("/in", seq_text(3000000));
  auto interp = make_interpreter(fs, limits);
  for (const char* script : {"sort -u /in | tail -1", "sort -n /in | tail -1", "cut -c1-3 /in | tail -1",
                             "uniq -c /in | tail -1", "grep -v 9 /in | tail -1"}) {
    SCOPED_TRACE(script);
    auto started = std::chrono::steady_clock::now();
    Outcome o = run(interp, script);
    auto took = std::chrono::steady_clock::now() - started;
    expect_limit(o, "execution timeout (50ms)");
    EXPECT_LT(took, std::chrono::seconds(kAddressSanitizer ? 20 : 5));
  }
}

// One line of word starts with a pattern that keeps a thread alive from
// each for a thousand characters and never matches (the x follows no
// word's end): a search that is linear in the line but takes many seconds
// (some twenty here for 2 MB).
std::string long_search_line() { return repeat(repeat("a ", 999) + "-x", 1000) + "\n"; }
constexpr const char* kLongSearch = "\\<.\\{1,1000\\}\\>x";

TEST(Limits, LongPatternSearchesEndAtTheDeadline) {
  // grep (blocks and, with context, lines), sed (s and an address) and
  // [[ =~ ]] each spend their time inside one search; the deadline ends it
  // there. The bound only catches a hang.
  Limits limits;
  limits.execution_timeout = Duration::from_millis(300);
  auto fs = std::make_shared<MemoryFs>();
  fs->add_file("/l", long_search_line());
  auto interp = make_interpreter(fs, limits);
  for (const std::string& script :
       {fmt::format("grep -c '{}' /l", kLongSearch), fmt::format("grep -C1 '{}' /l", kLongSearch),
        fmt::format("sed 's/{}/y/' /l", kLongSearch), fmt::format("sed -n '/{}/p' /l", kLongSearch),
        std::string("r='\\<.{1,1000}\\>x'; l=$(cat /l); [[ $l =~ $r ]]")}) {
    SCOPED_TRACE(script);
    const auto started = std::chrono::steady_clock::now();
    Outcome o = run(interp, script);
    const auto took = std::chrono::steady_clock::now() - started;
    expect_limit(o, "execution timeout (300ms)");
    EXPECT_LT(took, std::chrono::seconds(10));
    EXPECT_EQ(run(interp, "echo ok").out, "ok\n");
  }
}

TEST(Limits, LongSearchesLeaveTheWorkersToOtherSessions) {
  // As many sessions as the runtime has workers each run a search that
  // would take seconds, of one tool at a time; meanwhile another session's
  // read is answered while every search still runs (until its deadline),
  // where it would wait for them to end if the searches held the workers.
  const std::size_t sessions = platform::Runtime::get().worker_threads();
  Limits limits;
  limits.execution_timeout = Duration::from_secs(2);
  auto fs = std::make_shared<MemoryFs>();
  fs->add_file("/l", long_search_line());
  fs->add_file("/small", "hello\n");
  for (const char* search : {"grep -c '{}' /l", "sed 's/{}/y/' /l", "sed -n '/{}/p' /l",
                             "r='{}'; l=$(cat /l); [[ $l =~ $r ]]"}) {
    SCOPED_TRACE(search);
    const bool extended = std::string_view(search).starts_with("r=");
    const std::string script = fmt::format(fmt::runtime(search), extended ? "\\<.{1,1000}\\>x" : kLongSearch);
    std::vector<Interpreter> busy;
    for (std::size_t i = 0; i < sessions; ++i) busy.push_back(make_interpreter(fs, limits));
    std::vector<platform::JoinHandle<Result<std::int32_t, ShellError>>> runs;
    for (std::size_t i = 0; i < sessions; ++i) {
      const std::string marked = fmt::format("touch /started{}; {}", i, script);
      runs.push_back(platform::spawn([&interp = busy[i], marked]() -> platform::Task<Result<std::int32_t, ShellError>> {
        OutputCallback ignore;
        co_return co_await interp.run(marked, ignore);
      }));
    }
    for (std::size_t i = 0; i < sessions; ++i)
      while (!fs->file_content(fmt::format("/started{}", i))) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    auto reader = make_interpreter(fs);
    Outcome o = run(reader, "cat /small");
    EXPECT_EQ(o.out, "hello\n");
    for (auto& r : runs) EXPECT_FALSE(r.is_finished()) << "the read waited for the searches to end";
    for (auto& r : runs) {
      auto ended = platform::block_on(r.join());
      ASSERT_TRUE(ended);
      ASSERT_FALSE(*ended);
      EXPECT_EQ(ended->error().message(), "execution timeout (2s)");
    }
    (void)run(reader, "rm /started*");
  }
}

TEST(Limits, OutputCapCutsTheStreamForGood) {
  Limits limits;
  limits.max_memory = 1 << 20;
  auto interp = make_interpreter(nullptr, limits);
  // The second chunk passes the cap: what fits of it is kept, then nothing
  // more of that stream, not even the short chunk after it.
  Outcome o = run(interp, "printf '%600000s\\n' x; printf '%600000s\\n' y; echo END; echo err >&2");
  ASSERT_FALSE(o.error) << o.error->to_string();
  EXPECT_EQ(o.out.size(), std::size_t{1} << 20);
  EXPECT_EQ(o.out.find("END"), std::string::npos);
  EXPECT_EQ(o.out.substr(599999, 2), "x\n");
  EXPECT_TRUE(o.out_truncated);
  EXPECT_EQ(o.err, "err\n");
  EXPECT_FALSE(o.err_truncated);
  Outcome small = run(interp, "echo fits");
  EXPECT_EQ(small.out, "fits\n");
  EXPECT_FALSE(small.out_truncated);
}

// ---- peak memory, measured in a child process ----

// The budget of the growth scripts: a quarter of the default. Their inputs
// are sized from it, so they reach it four times sooner; what they show
// (growth stopped at the budget, the process never far beyond it) does not
// depend on its size.
constexpr std::uint64_t kGrowthBudget = 16ull << 20;

// The scripts of the memory tests; each is built in the child that runs it.
// The growth scripts (1 to 7) scale with `budget` (`kGrowthBudget`, or at
// the default budget the sizes they were written for).
std::string memory_script(int which, std::uint64_t budget) {
  // n at the default budget of 64 MiB, scaled to `budget`.
  auto at = [budget](std::uint64_t n) { return n * budget / (64ull << 20); };
  switch (which) {
    case 1: return fmt::format("x=$(printf '%{}s' ''); x=${{x// /a }}; set -- $x", at(30000000));
    case 2: return fmt::format("set -- $(seq 1 {})", at(7000000));
    case 3: return "echo {1..1000}{1..1000}{1..100}";
    case 4: {
      std::string line = "echo";
      for (int i = 0; i < 40; ++i) line += " a";
      line += '\n';
      std::string script;
      while (script.size() < at(40u << 20)) script += line;
      return script;
    }
    case 5: return repeat("x=1\n", static_cast<int>(at(4 << 20)));
    case 6: return "seq 1 100000000 | sort | wc -l";
    case 7: return fmt::format("x=$(seq 1 {}); for i in 1 2 3 4 5 6 7 8; do y=\"$y$x\"; done", at(3000000));
    // Pipelines whose reader stops early: they end, with small memory.
    case 8: return "seq 1 100000000 | head -1";
    case 9: return "x=$(seq 1 100000000 | head -1); for i in 1 2; do yes | head -2 | tail -1; done; echo $x";
    case 10: return "seq 1 3000000 > /big; cat /big | head -1; cat /big | cat | tail -1";
    // Text tools that read as their input arrives: their memory is bounded
    // by their longest line, whatever the size of the input.
    case 11: return "yes | head -c 50000000 | wc -c";
    case 12: return "seq 1 3000000 | grep -c 9; yes | grep -m1 y";
    case 13: return "yes abc | head -n 5000000 | cut -c2 | uniq -c";
    case 14: return "yes | tr -d '\\n' | head -c 10";
    // One that keeps its whole input ends at the budget.
    case 15: return "yes 1 | head -n 30000000 | sort -u";
    default: return "true";
  }
}

constexpr int kMemoryScripts = 7;
constexpr const char* kMemoryCaseVar = "NOLU_SHELL_MEMORY_CASE";
constexpr const char* kMemoryBudgetVar = "NOLU_SHELL_MEMORY_BUDGET";

// Run by the memory tests in a process of its own: runs one script with the
// default limits (or the memory budget the parent names) and reports how it
// ended.
TEST(MemoryChild, RunsOneScript) {
  const char* which = std::getenv(kMemoryCaseVar);
  const char* budget = std::getenv(kMemoryBudgetVar);
  if (!which || !budget) GTEST_SKIP() << "runs as the child of Limits.PeakMemoryStaysWithinTheBudget";
  const std::uint64_t max_memory = std::strtoull(budget, nullptr, 10);
  report_peak_memory(memory_script(std::atoi(which), max_memory), max_memory);
}

ChildRun run_child(int which, std::uint64_t budget) {
  return run_memory_child("MemoryChild.RunsOneScript", {fmt::format("{}={}", kMemoryCaseVar, which),
                                                        fmt::format("{}={}", kMemoryBudgetVar, budget)});
}

TEST(Limits, PeakMemoryStaysWithinTheBudget) {
  // Scripts whose data grows with their input: split fields, argument
  // lists, brace expansion, a large tree, pipe buffers, variables. Each
  // ends with the memory-limit error, and the process never holds more
  // than twice the budget, its own baseline included (at the default
  // budget, the budget plus 64 MiB).
  const long budget_kib = static_cast<long>(kGrowthBudget / 1024);
  ChildRun baseline = run_child(0, kGrowthBudget);
  EXPECT_EQ(baseline.report, "exit 0 \"\"");
  for (int which = 1; which <= kMemoryScripts; ++which) {
    SCOPED_TRACE(which);
    ChildRun r = run_child(which, kGrowthBudget);
    EXPECT_EQ(r.report.rfind("memory limit exceeded: ", 0), 0u) << r.report;
    EXPECT_GT(r.peak_kib, 0);
    if (!kAddressSanitizer) {
      EXPECT_LT(r.peak_kib, 2 * budget_kib) << "baseline " << baseline.peak_kib << " KiB";
    }
  }
}

TEST(Limits, PipelinesStreamInBoundedMemory) {
  // A pipeline's stages run together over bounded pipes: a reader that
  // stops early stops its writer, whatever the writer had left to write,
  // and the process stays within the budget plus the fixed overhead.
  const long budget_kib = static_cast<long>(Limits{}.max_memory / 1024);
  const std::pair<int, const char*> cases[] = {
      {8, "exit 0 \"1\\n\""},
      {9, "exit 0 \"y\\ny\\n1\\n\""},
      {10, "exit 0 \"1\\n3000000\\n\""},
  };
  for (const auto& [which, report] : cases) {
    SCOPED_TRACE(which);
    ChildRun r = run_child(which, Limits{}.max_memory);
    EXPECT_EQ(r.report, report);
    EXPECT_GT(r.peak_kib, 0);
    if (!kAddressSanitizer) {
      EXPECT_LT(r.peak_kib, budget_kib + 64 * 1024);
    }
  }
}

TEST(Limits, TextToolsStreamWithinTheBudget) {
  // At a quarter of the default budget, each pipeline moves more than the
  // budget through its tools; all but the sort finish, and none holds more
  // than the budget plus 32 MiB (the test process's baseline included).
  // Under AddressSanitizer the peak says nothing, and the differential
  // tests check what these pipelines print.
  if (kAddressSanitizer) GTEST_SKIP() << "peak memory is not the interpreter's under AddressSanitizer";
  const long bound_kib = static_cast<long>(kGrowthBudget / 1024) + 32 * 1024;
  const std::pair<int, const char*> cases[] = {
      {11, "exit 0 \"50000000\\n\""},
      {12, "exit 0 \"1405677\\ny\\n\""},
      {13, "exit 0 \"5000000 b\\n\""},
      {14, "exit 0 \"yyyyyyyyyy\""},
      {15, "memory limit exceeded: input buffer exceeds 16777216 bytes"},
  };
  for (const auto& [which, report] : cases) {
    SCOPED_TRACE(which);
    ChildRun r = run_child(which, kGrowthBudget);
    EXPECT_EQ(r.report, report);
    EXPECT_GT(r.peak_kib, 0);
    if (!kAddressSanitizer) {
      EXPECT_LT(r.peak_kib, bound_kib);
    }
  }
}

// Runaway scripts of random shapes: whatever the shape, a limit ends the
// run, with a limit error, and the instance runs the next script.
TEST(Limits, RunawayScriptsAlwaysEnd) {
  const char* bodies[] = {":", "echo x > /dev/null", "x=$((x+1))", "[ 1 ]", "( : )", "{ :; }", "true | true",
                          "v=$(echo v)", "cat /d/a > /dev/null", "case a in a) :;; esac"};
  const char* shapes[] = {
      "while true; do {B}; done",
      "until false; do {B}; done",
      "for ((;;)); do {B}; done",
      "f() { {B}; f; }; f",
      "f() { {B}; f | f; }; f",
      "f() { {B}; x=$(f); }; f",
      "f() { {B}; g; }; g() { f; }; f",
      "x=ab; while :; do x=$x$x; {B}; done",
      "while :; do {B}; echo yyyyyyyyyyyyyyyy; done | wc -l",
      "for i in $(seq 1000000000); do {B}; done",
      "echo {a,b}{a,b}{a,b}{a,b}{a,b}{a,b}{a,b}{a,b}{a,b}{a,b}{a,b}{a,b}{a,b}{a,b}{a,b}{a,b}{a,b}{a,b}; {B}",
      "while :; do while :; do {B}; break; done; done",
      "for x in 1 2 3; do while :; do {B}; continue; done; done",
  };
  std::mt19937 rng(20240601);
  Limits limits;
  limits.max_memory = 4 << 20;
  limits.execution_timeout = Duration::from_secs(20);
  auto fs = sample_tree();
  auto interp = make_interpreter(fs, limits);
  for (int round = 0; round < 40; ++round) {
    std::string script = shapes[rng() % std::size(shapes)];
    for (auto at = script.find("{B}"); at != std::string::npos; at = script.find("{B}"))
      script.replace(at, 3, bodies[rng() % std::size(bodies)]);
    SCOPED_TRACE(script);
    Outcome o = run(interp, script);
    ASSERT_TRUE(o.error);
    EXPECT_EQ(o.error->kind(), ShellError::Kind::ResourceLimit) << o.error->to_string();
    EXPECT_EQ(o.error->message().rfind("execution timeout", 0), std::string::npos) << "ended only by the backstop";
    Outcome next = run(interp, "echo ok");
    ASSERT_FALSE(next.error);
    EXPECT_EQ(next.out, "ok\n");
  }
}

// Text like a minified bundle: names, keywords, punctuation and numbers
// with no newline, words beyond ASCII among them; with `line_bytes`, a
// newline takes a space's place every `line_bytes` or so. The same draws
// either way, so both texts hold the same words.
std::string minified_text(std::size_t bytes, std::size_t line_bytes) {
  static const char* const names[] = {"a", "e", "t", "data", "dataset", "metadata", "_data", "var", "function",
                                      "return", "this", "length", "x1", "$el", "données", "мир", "naïve"};
  static const char* const marks[] = {"(", ")", "{", "}", ";", ",", ".", "=", "===", "&&", "?", ":", "=>", " "};
  std::mt19937 rng(7);
  std::string s;
  std::size_t line_start = 0;
  while (s.size() < bytes) {
    s += names[rng() % std::size(names)];
    const char* mark = marks[rng() % std::size(marks)];
    if (line_bytes > 0 && s.size() - line_start >= line_bytes && std::string_view(mark) == " ") {
      s += '\n';
      line_start = s.size();
    } else {
      s += mark;
    }
  }
  return s + "\n";
}

TEST(Limits, BoundarySearchesTakeTimeLinearInTheLine) {
  // Each command with a word boundary, over 1 MiB of minified text as one
  // line and as lines of about 1 KiB: the same words and matches, so the
  // same work when it grows with the text, whatever the lines' length.
  // The matches of a line are found in one walk along it: never a search
  // of the rest of the line per match (which took minutes over one line
  // here). The bound is ten times the CPU time of the short lines.
  Limits limits;
  limits.execution_timeout = Duration::from_secs(10);
  auto fs = std::make_shared<MemoryFs>();
  fs->add_file("/one", minified_text(1 << 20, 0));
  fs->add_file("/many", minified_text(1 << 20, 1024));
  auto interp = make_interpreter(fs, limits);
  for (const char* command :
       {"grep -o '\\<\\w' F", "grep -oE '\\b(var|function)\\b' F", "grep -o '\\bdata\\b' F", "grep -oE '[a-z]+\\b' F",
        "grep -ow '\\bdata' F", "grep -c '\\Bata\\b' F", "grep -o '\\<мир\\>' F", "sed 's/\\<\\w/X/g' F",
        "r='\\>zz'; l=$(cat F); [[ $l =~ $r ]]"}) {
    SCOPED_TRACE(command);
    std::chrono::nanoseconds took[2];
    for (int k = 0; k < 2; ++k) {
      std::string script = command;
      script.replace(script.find('F'), 1, k == 0 ? "/one" : "/many");
      const auto before = process_cpu_time();
      Outcome o = run(interp, script + " > /dev/null");
      took[k] = process_cpu_time() - before;
      ASSERT_FALSE(o.error) << o.error->to_string();
    }
    EXPECT_LT(took[0], 10 * std::max<std::chrono::nanoseconds>(took[1], std::chrono::milliseconds(20)))
        << "one line " << took[0].count() / 1000000 << " ms, short lines " << took[1].count() / 1000000 << " ms";
  }
}

}  // namespace
}  // namespace nolu::shell::testing
