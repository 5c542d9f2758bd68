#include <gtest/gtest.h>

#include <sstream>

#include "nolu/platform/fault.hpp"
#include "nolu/platform/log.hpp"
#include "nolu/platform/result.hpp"
#include "nolu/platform/secret.hpp"
#include "nolu/platform/sys.hpp"

using nolu::platform::Fault;
using nolu::platform::SecretString;
namespace sys = nolu::platform::sys;
namespace nlog = nolu::log;

TEST(Fault, InternalRecordsCallerLocation) {
  const auto line = __LINE__ + 1;
  Fault f = Fault::internal("tree id missing");
  EXPECT_EQ(f.kind(), Fault::Kind::Internal);
  EXPECT_EQ(f.location().line, line);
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
  int h = NOLU_TRY(half(v));
  return NOLU_TRY(half(h));
}
}  // namespace

TEST(Result, TryPropagatesFirstError) {
  EXPECT_EQ(quarter(8).value(), 2);
  EXPECT_EQ(quarter(6).error(), "odd");
  EXPECT_EQ(quarter(5).error(), "odd");
}

TEST(Secret, NeverPrintsItsValue) {
  SecretString s(std::string("nolu_live_abcdef"));
  std::ostringstream os;
  os << s;
  EXPECT_EQ(os.str(), "[REDACTED]");
  EXPECT_EQ(fmt::format("key={}", s), "key=[REDACTED]");
  EXPECT_EQ(s.expose_secret(), "nolu_live_abcdef");
  SecretString moved(std::move(s));
  EXPECT_EQ(moved.expose_secret(), "nolu_live_abcdef");
  EXPECT_TRUE(s.empty());  // NOLINT(bugprone-use-after-move): moved-from is wiped
}

TEST(Log, NothingIsBuiltWithoutSubscriber) {
  nlog::set_subscriber(nullptr);
  bool built = false;
  auto make = [&] {
    built = true;
    return nlog::field("x", 1);
  };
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
    NOLU_INFO("nolu_dev::test", "after inner");
  }
  auto found = cap->find(nlog::Level::Warn, "nolu_dev::client::retry", "retrying gRPC call after transient error",
                         {nlog::field("attempt", 2)});
  ASSERT_EQ(found.size(), 1u);
  ASSERT_EQ(found[0].spans.size(), 2u);
  EXPECT_EQ(found[0].spans[0].name, "list_tree");
  EXPECT_EQ(found[0].spans[1].name, "page");
  EXPECT_FALSE(cap->contains(nlog::Level::Warn, "nolu_dev::client::retry", "retrying gRPC call after transient error",
                             {nlog::field("attempt", 3)}));
  auto after = cap->find(nlog::Level::Info, "nolu_dev::test", "after inner");
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0].spans.size(), 1u);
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
  ASSERT_TRUE(sys::set_open_file_soft_limit(lim->soft).has_value());
  auto nr = sys::nr_open();
  ASSERT_TRUE(nr.has_value());
  EXPECT_GT(*nr, 0u);
  EXPECT_TRUE(sys::free_disk_space("/").has_value());
  EXPECT_TRUE(sys::device_id("/").has_value());
}

TEST(Sys, ProbesOfMissingPathsAreErrors) {
  auto space = sys::free_disk_space("/nonexistent/nolu/path");
  ASSERT_FALSE(space.has_value());
  EXPECT_EQ(space.error().code(), std::errc::no_such_file_or_directory);
  EXPECT_FALSE(sys::device_id("/nonexistent/nolu/path").has_value());
}
