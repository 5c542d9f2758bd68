/*
 * Checks the small building blocks of the platform layer: error values, results, secrets, logging,
 * system probes, shared byte buffers and a counter split over slots. The tests stand alone and run
 * on the calling thread, apart from the counter test, which starts its own threads. Some touch
 * state of the whole process, such as the log subscriber, the environment and the open file limit.
 * The directory test works on real paths under /tmp and removes them at its end.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "nolu/platform/bytes.hpp"

#include "nolu/platform/fault.hpp"
#include "nolu/platform/log.hpp"
#include "nolu/platform/result.hpp"
#include "nolu/platform/secret.hpp"
#include "nolu/platform/striped_counter.hpp"
#include "nolu/platform/sys.hpp"

using nolu::platform::Fault;
using nolu::platform::SecretString;
namespace sys = nolu::platform::sys;
namespace nlog = nolu::log;

TEST(Fault, InternalRecordsCallerLocation) {
  // The fault must report the place that called `internal`, so this line has to stay directly
  // above the call: `__LINE__ + 1` is the number of the next line.
  const auto line = __LINE__ + 1;
  Fault f = Fault::internal("tree id missing");
  EXPECT_EQ(f.kind(), Fault::Kind::Internal);
  EXPECT_EQ(f.location().line, line);
  // Only the file name is searched for, since the path in front of it depends on how the build
  // names its sources.
  EXPECT_NE(std::string(f.location().file).find("base_test.cpp"), std::string::npos);
  EXPECT_EQ(f.to_string(), "internal nolu bug: tree id missing (at " + f.location().to_string() + ")");
}

TEST(Fault, SystemReadsSource) {
  Fault f = Fault::from_errno(ENOENT);
  EXPECT_EQ(f.to_string(), "system error: No such file or directory");
  EXPECT_EQ(f.code(), std::errc::no_such_file_or_directory);
  EXPECT_EQ(Fault::system(std::string("disk on fire")).to_string(), "system error: disk on fire");
}

namespace {
nolu::Result<int, std::string> half(int v) {
  if (v % 2) return nolu::make_unexpected(std::string("odd"));
  return v / 2;
}
nolu::Result<int, std::string> quarter(int v) {
  // `NOLU_TRY` yields the value, or returns the error from `quarter` at once.
  int h = NOLU_TRY(half(v));
  return NOLU_TRY(half(h));
}
}  // namespace

TEST(Result, TryPropagatesFirstError) {
  // 8 passes both steps, 8 to 4 to 2. 6 becomes 3 and fails in the second step, while 5 already
  // fails in the first, so both places that can return early are covered.
  EXPECT_EQ(quarter(8).value(), 2);
  EXPECT_EQ(quarter(6).error(), "odd");
  EXPECT_EQ(quarter(5).error(), "odd");
}

TEST(Secret, NeverPrintsItsValue) {
  SecretString s(std::string("nolu_live_abcdef"));
  std::ostringstream os;
  os << s;
  EXPECT_EQ(os.str(), "[REDACTED]");
  // Formatting through fmt takes another route than the stream operator, so the redaction is
  // checked on each.
  EXPECT_EQ(fmt::format("key={}", s), "key=[REDACTED]");
  EXPECT_EQ(s.expose_secret(), "nolu_live_abcdef");
  SecretString moved(std::move(s));
  EXPECT_EQ(moved.expose_secret(), "nolu_live_abcdef");
  // The move must leave nothing behind in the source, or a copy of the secret would live on in an
  // object nobody looks at any more.
  EXPECT_TRUE(s.empty());  // NOLINT(bugprone-use-after-move): moved-from is wiped
}

TEST(Log, NothingIsBuiltWithoutSubscriber) {
  nlog::set_subscriber(nullptr);
  bool built = false;
  auto make = [&] {
    built = true;
    return nlog::field("x", 1);
  };
  // `make()` stands in the argument list, and the flag shows whether it ran. With no subscriber
  // the macro must skip its arguments altogether, so callers pay nothing for building fields.
  NOLU_WARN("nolu_dev::test", "ignored", make());
  EXPECT_FALSE(built);
}

TEST(Log, CaptureSeesEventsWithFieldsAndSpans) {
  nlog::ScopedCapture cap;
  {
    nlog::Span outer(nlog::Level::Debug, "nolu_dev::test", "list_tree", {nlog::field("repo", "r1")});
    {
      nlog::Span inner(nlog::Level::Debug, "nolu_dev::test", "page");
      NOLU_WARN("nolu_dev::client::retry", "retrying gRPC call after transient error", nlog::field("attempt", 2),
                nlog::field("code", "UNAVAILABLE"));
    }
    // `inner` has ended with its block while `outer` is still open, so this event carries one span
    // and the warning above carries two.
    NOLU_INFO("nolu_dev::test", "after inner");
  }
  // The field list is a filter, not a full match: the event also has `code`, yet asking for
  // `attempt=2` alone finds it. A field with another value, such as `attempt=3` below, rules the
  // event out.
  auto found = cap->find(nlog::Level::Warn, "nolu_dev::client::retry", "retrying gRPC call after transient error",
                         {nlog::field("attempt", 2)});
  ASSERT_EQ(found.size(), 1u);
  ASSERT_EQ(found[0].spans.size(), 2u);
  // Spans are listed from the outermost inwards.
  EXPECT_EQ(found[0].spans[0].name, "list_tree");
  EXPECT_EQ(found[0].spans[1].name, "page");
  EXPECT_FALSE(cap->contains(nlog::Level::Warn, "nolu_dev::client::retry", "retrying gRPC call after transient error",
                             {nlog::field("attempt", 3)}));
  auto after = cap->find(nlog::Level::Info, "nolu_dev::test", "after inner");
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0].spans.size(), 1u);
  // A span with fields shows them in braces, and one without fields shows its bare name. The
  // fields of the event itself follow the message.
  EXPECT_EQ(nlog::format_event(found[0]),
            "nolu_dev::client::retry: list_tree{repo=r1}: page: retrying gRPC call after transient error attempt=2 "
            "code=UNAVAILABLE");
}

TEST(Sys, ProbesAnswerOnThisMachine) {
  auto mem = sys::physical_memory();
  ASSERT_TRUE(mem.has_value());
  EXPECT_GT(*mem, 64u << 20);
  auto lim = sys::open_file_limit();
  ASSERT_TRUE(lim.has_value());
  EXPECT_LE(lim->soft, lim->hard);
  // Sets the soft limit to the value it already has, which exercises the call without changing the
  // limit for later tests.
  ASSERT_TRUE(sys::set_open_file_soft_limit(lim->soft).has_value());
  auto nr = sys::nr_open();
  ASSERT_TRUE(nr.has_value());
  EXPECT_GT(*nr, 0u);
  EXPECT_TRUE(sys::free_disk_space("/").has_value());
  EXPECT_TRUE(sys::device_id("/").has_value());
}

TEST(Sys, TempDirFollowsTmpdirUnlessUnsetOrEmpty) {
  const char* saved = std::getenv("TMPDIR");
  // The value is copied because `setenv` and `unsetenv` may invalidate the pointer from `getenv`.
  // After the loop `saved` is only compared with null, to tell whether the variable was set at
  // all.
  const std::string restore = saved != nullptr ? saved : "";
  struct Case {
    const char* tmpdir;  // null: unset
    const char* expected;
  };
  for (const Case& c : {Case{"/var/tmp/x", "/var/tmp/x"}, Case{"", "/tmp"}, Case{nullptr, "/tmp"}}) {
    if (c.tmpdir != nullptr) {
      ::setenv("TMPDIR", c.tmpdir, 1);
    } else {
      ::unsetenv("TMPDIR");
    }
    // EXPECT rather than ASSERT matters here: a failing case must not leave the test before the
    // variable is restored.
    EXPECT_EQ(sys::system_temp_dir(), std::filesystem::path(c.expected)) << (c.tmpdir ? c.tmpdir : "(unset)");
  }
  if (saved != nullptr) {
    ::setenv("TMPDIR", restore.c_str(), 1);
  } else {
    ::unsetenv("TMPDIR");
  }
}

TEST(Sys, ProbesOfMissingPathsAreErrors) {
  auto space = sys::free_disk_space("/nonexistent/nolu/path");
  ASSERT_FALSE(space.has_value());
  EXPECT_EQ(space.error().code(), std::errc::no_such_file_or_directory);
  EXPECT_FALSE(sys::device_id("/nonexistent/nolu/path").has_value());
}

TEST(Sys, PrivateDirectoriesAreOwnerOnlyAndExistingOnesStay) {
  // `mkdtemp` writes the chosen name over the X's, so this has to be a writable array.
  char pattern[] = "/tmp/nolu-sys-test-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const std::filesystem::path root(pattern);
  // `mkdtemp` creates the directory with mode 0700, the same mode expected of the new ones.
  // Changing it to 0755 lets the last check show that an existing parent was left alone.
  ASSERT_EQ(::chmod(root.c_str(), 0755), 0);
  ASSERT_TRUE(sys::create_private_directories(root / "a" / "b").has_value());
  ASSERT_TRUE(sys::create_private_directories(root / "a" / "b").has_value());  // again: fine
  struct stat st {};
  // Both the intermediate directory and the last one must be 0700, not just the last.
  for (const auto& dir : {root / "a", root / "a" / "b"}) {
    ASSERT_EQ(::stat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u) << dir;
  }
  ASSERT_EQ(::stat(root.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);  // existing directories keep their mode

  { std::ofstream(root / "file") << "x"; }
  // A regular file stands where a directory is needed, so creation must fail, and the message has
  // to name the path.
  auto blocked = sys::create_private_directories(root / "file" / "c");
  ASSERT_FALSE(blocked.has_value());
  EXPECT_NE(blocked.error().to_string().find("file"), std::string::npos);
  std::filesystem::remove_all(root);
}

TEST(SharedBytes, SharesItsBufferAndSlicesWithoutCopying) {
  const auto whole = nolu::platform::SharedBytes::adopt(std::vector<std::uint8_t>{1, 2, 3, 4, 5});
  const auto* start = whole.data();
  nolu::platform::SharedBytes copy = whole;
  EXPECT_EQ(copy.data(), start);

  struct Case {
    std::size_t offset, length;
    std::vector<std::uint8_t> expected;
  };
  // Ranges are cut to the buffer. From offset 2, a length of SIZE_MAX gives the last three bytes,
  // so adding offset and length must not wrap round. Offsets 5 (the very end) and 9 (past it) give
  // empty slices.
  for (const Case& c : {Case{1, 3, {2, 3, 4}}, Case{2, SIZE_MAX, {3, 4, 5}}, Case{5, 1, {}}, Case{9, 1, {}},
                        Case{0, 0, {}}}) {
    nolu::platform::SharedBytes part = whole.slice(c.offset, c.length);
    EXPECT_EQ(part.to_vector(), c.expected) << c.offset << "+" << c.length;
    if (!part.empty()) {
      EXPECT_EQ(part.data(), start + c.offset);
    }
  }
  // The second offset counts from the start of the first slice: 2, 3, 4, 5 and from there two
  // bytes at 1, which are 3 and 4.
  EXPECT_EQ(whole.slice(1).slice(1, 2).to_vector(), (std::vector<std::uint8_t>{3, 4}));
  // Equality goes by content, since the copy is equal although its buffer is a different one.
  EXPECT_EQ(nolu::platform::SharedBytes::copy_of(whole.span()), whole);
  EXPECT_NE(nolu::platform::SharedBytes::copy_of(whole.span()).data(), start);
  EXPECT_EQ(nolu::platform::SharedBytes(), nolu::platform::SharedBytes::copy_of(std::span<const std::uint8_t>{}));
}

TEST(StripedCounter, AddsFromManyThreadsAreNeverLost) {
  // More threads than slots, so some threads share a slot.
  nolu::platform::StripedCounter counter;
  std::vector<std::thread> threads;
  for (int t = 0; t < 24; ++t) {
    threads.emplace_back([&counter, t] {
      for (int i = 0; i < 20'000; ++i) counter.fetch_add(static_cast<std::uint64_t>(t % 3));
    });
  }
  for (auto& t : threads) t.join();
  // Each of the addends 0, 1 and 2 is used by eight of the 24 threads, 20,000 times each, which
  // makes 480,000. The sum is read after all joins, so no add is still under way.
  EXPECT_EQ(counter.load(), 8u * (0 + 1 + 2) * 20'000);
}
