// The shell's filesystem over the path facade, against the fake service:
// what each operation returns or fails with, and what it leaves behind.
#include "bash_fs/nolu_fs_adapter.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "async_test_util.hpp"
#include "nolu/shell/interpreter.hpp"
#include "nolu_fs/nolu_vfs.hpp"
#include "vfs_fixture.hpp"

namespace nolu::py {
namespace {

using shell::FileType;
using shell::IoErrorKind;
using shell::ShellError;

// The kind's name begins the text that the case tables compare, so a wrong kind fails a case even
// when the message is right.
std::string adapter_kind_name(IoErrorKind kind) {
  switch (kind) {
    case IoErrorKind::NotFound: return "not-found";
    case IoErrorKind::AlreadyExists: return "already-exists";
    case IoErrorKind::IsADirectory: return "is-a-directory";
    case IoErrorKind::NotADirectory: return "not-a-directory";
    case IoErrorKind::InvalidInput: return "invalid-input";
    case IoErrorKind::InvalidData: return "invalid-data";
    case IoErrorKind::Unsupported: return "unsupported";
    case IoErrorKind::WouldBlock: return "would-block";
    case IoErrorKind::Other: return "other";
  }
  // Reached only by a value outside the kinds listed above. Without a default label, compilers
  // that warn about unhandled enumerators can point at a kind added later.
  return "?";
}

// "ok", or "{kind}: {message}" of an I/O error.
template <class T>
std::string adapter_outcome(const Result<T, ShellError>& r) {
  // The value is dropped, so one helper serves results of any type; cases that care about the
  // content go through cat instead.
  if (r) return "ok";
  // An error that did not come through as I/O gets a text of its own, so it cannot pass for one of
  // the expected kinds.
  if (r.error().kind() != ShellError::Kind::Io) return "not an I/O error: " + r.error().to_string();
  return adapter_kind_name(r.error().io_kind()) + ": " + r.error().message();
}

// Each test starts from its own small site and two handles on it: shared_, the path facade, and
// fs_, the adapter built over it. Tests that need a fresh layer drop both and build them again in
// the same way.
class NoluFsAdapterTest : public core::test::VfsTest {
 protected:
  void SetUp() override {
    VfsTest::SetUp();
    // The entries of order are chosen so that byte order and case-blind order differ, and their
    // contents 1 to 4 tell them apart after a move or a read. One link has a target and the other
    // has none, which separates operations that follow links from those that do not.
    make_site({{"README.md", "hello\n"},
               {"binary", {{"content_b64", "//4="}}},
               {"t/a", "a"},
               {"t/d1/x", "x"},
               {"empty/.keep", ""},
               {"order/b", "1"},
               {"order/B", "2"},
               {"order/a.txt", "3"},
               {"order/a", "4"},
               {"flink", {{"symlink", "README.md"}}},
               {"dangling", {{"symlink", "nowhere"}}}});
    // The facade that the base fixture holds in vfs_ is moved into shared ownership, and vfs_ is
    // then emptied so that the moved-from object is not used by mistake.
    shared_ = std::make_shared<core::NoluVfs>(std::move(*vfs_));
    vfs_.reset();
    fs_ = std::make_shared<NoluFs>(shared_);
  }
  void TearDown() override {
    // The adapter goes before the layer it was built over, and the fixture's references to both
    // are gone before the base class tears down.
    fs_.reset();
    shared_.reset();
    VfsTest::TearDown();
  }
  // Returns the content, or the failure as text, so a case can compare either one as a plain
  // string.
  std::string cat(const std::string& path) {
    auto got = run(fs_->read_file(path));
    return got ? *got : adapter_outcome(got);
  }
  // Keeps the order in which the listing came, because callers check that order. A failed listing
  // is recorded without stopping the test and yields an empty list.
  std::vector<std::string> names(const std::string& path) {
    auto listed = run(fs_->read_dir(path));
    EXPECT_TRUE(listed) << adapter_outcome(listed);
    std::vector<std::string> out;
    if (listed) {
      for (const auto& e : *listed) out.push_back(e.name);
    }
    return out;
  }

  std::shared_ptr<core::NoluVfs> shared_;
  std::shared_ptr<NoluFs> fs_;
};

TEST_F(NoluFsAdapterTest, OperationsAndTheirFailures) {
  const std::string site = "/acme/site";
  // The actions run later, in table order, against one site, so a case sees what the earlier ones
  // left. Rename, for example, takes order/b away, and the path case after it reads order/a, which
  // nothing has touched. Keep this in mind when adding or moving a case.
  struct Case {
    std::string what;
    std::function<std::string()> act;
    std::string want;
  };
  // The two lengths sit on either side of the limit: 4096 bytes are accepted, and 4097 are refused
  // with both numbers in the message.
  const std::string long_target(4097, 'x');
  const std::string max_target(4096, 'x');
  const std::vector<Case> cases = {
      {"read text", [&] { return cat(site + "/README.md"); }, "hello\n"},
      {"read through a link", [&] { return cat(site + "/flink"); }, "hello\n"},
      {"read bytes that are not UTF-8", [&] { return cat(site + "/binary"); },
       "invalid-data: " + std::string(kShellBinaryReadMessage)},
      {"read missing", [&] { return cat(site + "/nope"); }, "not-found: path not found: \"/acme/site/nope\""},
      {"write any bytes", [&] { return adapter_outcome(run(fs_->write_file(site + "/w", "\xff\x00z"))); }, "ok"},
      {"append creates then appends",
       [&] {
         // The first call finds no log and creates it, and the second must add to it. Reading back
         // both lines rules out an append that overwrites.
         auto first = run(fs_->append_file(site + "/log", "1\n"));
         auto second = run(fs_->append_file(site + "/log", "2\n"));
         return adapter_outcome(first) + "," + adapter_outcome(second) + "," + cat(site + "/log");
       },
       "ok,ok,1\n2\n"},
      {"remove missing", [&] { return adapter_outcome(run(fs_->remove(site + "/nope", false))); },
       "not-found: path not found: \"/acme/site/nope\""},
      {"remove a directory without recursive", [&] { return adapter_outcome(run(fs_->remove(site + "/t", false))); },
       "is-a-directory: path is a directory: \"/acme/site/t\""},
      {"remove an empty directory without recursive",
       [&] {
         // The directory has just been made and holds nothing, so the refusal depends on its being
         // a directory and not on its having entries.
         const std::string made = adapter_outcome(run(fs_->make_dir(site + "/e", false)));
         return made + "," + adapter_outcome(run(fs_->remove(site + "/e", false)));
       },
       "ok,is-a-directory: path is a directory: \"/acme/site/e\""},
      {"remove a tree", [&] {
         // Asks for the deepest file, so the case covers the descendants and not just the top
         // directory.
         auto removed = run(fs_->remove(site + "/t", true));
         return adapter_outcome(removed) + "," + (run(fs_->exists(site + "/t/d1/x")) ? "still there" : "gone");
       },
       "ok,gone"},
      {"copy a directory", [&] { return adapter_outcome(run(fs_->copy(site + "/order", site + "/o2"))); },
       "is-a-directory: path is a directory: \"/acme/site/order\""},
      {"copy follows a link", [&] {
         const std::string copied = adapter_outcome(run(fs_->copy(site + "/flink", site + "/copied")));
         return copied + "," + cat(site + "/copied");
       },
       "ok,hello\n"},
      {"rename", [&] {
         // Both ends are read: the new name must hold the old text, 1, and the old name must be
         // missing, so a copy that left the source behind would fail.
         const std::string moved = adapter_outcome(run(fs_->rename(site + "/order/b", site + "/moved")));
         return moved + "," + cat(site + "/moved") + "," + cat(site + "/order/b");
       },
       "ok,1,not-found: path not found: \"/acme/site/order/b\""},
      {"time of an existing file keeps its time", [&] {
         // Setting the time reports success but leaves the file's time as it was. If either status
         // call fails the text is "moved", so the case cannot pass without two real times to
         // compare.
         auto before = run(fs_->status(site + "/README.md"));
         auto set = run(fs_->set_modified(site + "/README.md", shell::FileTime{12345, 6}));
         auto after = run(fs_->status(site + "/README.md"));
         return adapter_outcome(set) + "," + (before && after && before->modified == after->modified ? "same" : "moved");
       },
       "ok,same"},
      {"time of a missing file", [&] {
         // Although the time itself is not applied, the path is still looked up, and a missing one
         // is an error.
         return adapter_outcome(run(fs_->set_modified(site + "/nope", shell::FileTime{1, 0})));
       },
       "not-found: path not found: \"/acme/site/nope\""},
      {"link target of 4096 bytes", [&] { return adapter_outcome(run(fs_->symlink(max_target, site + "/l1"))); }, "ok"},
      {"link target of 4097 bytes", [&] { return adapter_outcome(run(fs_->symlink(long_target, site + "/l2"))); },
       "invalid-input: name too long: 4097 > 4096"},
      {"link target kept as written", [&] {
         // The target comes back with its dots in place: link text is stored as given, while the
         // paths passed to operations are normalised.
         const std::string made = adapter_outcome(run(fs_->symlink("../x/./y", site + "/rel")));
         auto target = run(fs_->read_link(site + "/rel"));
         return made + "," + (target ? *target : adapter_outcome(target));
       },
       "ok,../x/./y"},
      {"read link of a file", [&] { return adapter_outcome(run(fs_->read_link(site + "/README.md"))); },
       "invalid-input: invalid argument: not a symlink"},
      {"existing directory, recursive", [&] { return adapter_outcome(run(fs_->make_dir(site + "/t", true))); }, "ok"},
      {"existing directory, not recursive", [&] { return adapter_outcome(run(fs_->make_dir(site + "/order", false))); },
       "not-ok"},
      {"paths normalised, relative from the root", [&] {
         // The three paths lack a leading slash, carry a dot and a trailing slash, and climb above
         // the root, where the climb stops. They read README.md once and order/a twice, which
         // gives "hello\n" and then "44".
         std::string got = cat("acme/site/order/../README.md");
         got += cat("/acme/site/./order/a/");
         return got + cat("/../../acme/site/order/a");
       },
       "hello\n44"},
      {"exists follows links", [&] {
         // The dangling link counts as absent because its target is missing. A path that runs
         // through a file is answered with false as well, so the text is "flink" followed by two
         // dashes.
         std::string got = run(fs_->exists(site + "/flink")) ? "flink" : "-";
         got += run(fs_->exists(site + "/dangling")) ? "dangling" : "-";
         return got + (run(fs_->exists(site + "/README.md/x")) ? "x" : "-");
       },
       "flink--"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string got = c.act();
    // This marker accepts any failure, for cases where the exact kind and message are not pinned
    // down.
    if (c.want == "not-ok") {
      EXPECT_NE(got, "ok");
    } else {
      EXPECT_EQ(got, c.want);
    }
  }
}

TEST_F(NoluFsAdapterTest, StatusDoesNotFollowALink) {
  // A dangling link settles the question: a status that followed it would find no target to
  // describe.
  auto link = run(fs_->status("/acme/site/dangling"));
  ASSERT_TRUE(link) << adapter_outcome(link);
  EXPECT_EQ(link->type, FileType::Symlink);
  EXPECT_EQ(link->mode, 0777u);
  // A link's size is the length of its target text, here 7 bytes.
  EXPECT_EQ(link->size, std::string("nowhere").size());
  auto file = run(fs_->status("/acme/site/README.md"));
  ASSERT_TRUE(file) << adapter_outcome(file);
  EXPECT_EQ(file->type, FileType::File);
  EXPECT_EQ(file->mode, 0644u);
  EXPECT_EQ(file->size, 6u);
  // The two times are expected to be equal for a file, so created carries no separate information
  // here.
  EXPECT_EQ(file->created, file->modified);
  auto dir = run(fs_->status("/acme/site/t"));
  ASSERT_TRUE(dir) << adapter_outcome(dir);
  EXPECT_EQ(dir->type, FileType::Directory);
  EXPECT_EQ(dir->mode, 0755u);
}

TEST_F(NoluFsAdapterTest, ListingsAreSortedByNameBytesWithTheirOwnStatus) {
  // Names compare by byte value: B is 0x42 and comes before a, which is 0x61, and a comes before
  // a.txt because it is a prefix of it.
  EXPECT_EQ(names("/acme/site/order"), (std::vector<std::string>{"B", "a", "a.txt", "b"}));
  auto listed = run(fs_->read_dir("/acme/site"));
  ASSERT_TRUE(listed) << adapter_outcome(listed);
  // The metadata in a listing belongs to the entry itself: flink points at a regular file and must
  // still be reported as a link.
  for (const auto& e : *listed) {
    if (e.name == "dangling" || e.name == "flink") {
      EXPECT_EQ(e.metadata.type, FileType::Symlink) << e.name;
    }
    if (e.name == "t") {
      EXPECT_EQ(e.metadata.type, FileType::Directory);
    }
    if (e.name == "README.md") {
      EXPECT_EQ(e.metadata.size, 6u);
    }
  }
  EXPECT_EQ(adapter_outcome(run(fs_->read_dir("/acme/site/README.md"))),
            "not-a-directory: path is not a directory: \"/acme/site/README.md\"");
}

// Each round holds one blob fetch so that the listing stops partway, removes a later entry through
// the same adapter, then lets the fetch go and checks what the listing returned.
TEST_F(NoluFsAdapterTest, AnEntryGoneBetweenTheListingAndItsStatusIsLeftOutWithoutAHang) {
  // order/B conflicted: the first status of it fetches the conflict's
  // terms, and a held fetch stops a listing between the names and the
  // status of the entries after B.
  ASSERT_TRUE(fake_->control(
      "/changes/conflicts",
      {{"org", "acme"},
       {"repo", "site"},
       {"conflicts", {{{"path", "order/B"}, {"adds", {"B1\n", "B2\n"}}, {"removes", {"2"}}}}}}));
  // Optional, so that each round can drop the interpreter and build another on the new filesystem.
  // The ls function refers to this variable and therefore uses whichever interpreter is current.
  std::optional<shell::Interpreter> interp;
  const std::function<platform::Task<std::string>()> ls = [&]() -> platform::Task<std::string> {
    auto out = co_await interp->exec("ls /acme/site/order; echo \"status $?\"");
    co_return out ? out->stdout_text + out->stderr_text : "run failed: " + out.error().to_string();
  };
  const std::function<platform::Task<std::string>()> read_dir = [&]() -> platform::Task<std::string> {
    auto listed = co_await fs_->read_dir("/acme/site/order");
    if (!listed) co_return adapter_outcome(listed);
    std::string names;
    for (const auto& e : *listed) names += e.name + " ";
    co_return names;
  };
  struct Case {
    const char* lister;
    // A reference to the function above and not a copy of it. The coroutine reads its captures
    // from the closure, so the closure must outlive the spawned task; it does, because the loop
    // joins the task before going on.
    const std::function<platform::Task<std::string>()>& list;
    std::string gone;
    std::string want;
    std::vector<std::string> left;
  };
  // The gone entry is left out; the others are listed.
  const Case cases[] = {
      {"read_dir", read_dir, "/acme/site/order/a.txt", "B a b ", {"B", "a", "b"}},
      {"ls", ls, "/acme/site/order/b", "B\na\nstatus 0\n", {"B", "a"}},
  };
  // The removals add up, since only the layer is rebuilt and not the site. The first round takes
  // a.txt away, so the second starts from B, a and b, and ends with B and a.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lister);
    // A fresh layer, so that B's status fetches again.
    interp.reset();
    // What uses the layer is let go before the layer, so that no reference in this test keeps the
    // old one and its cached reads alive.
    fs_.reset();
    shared_.reset();
    build_vfs();
    shared_ = std::make_shared<core::NoluVfs>(std::move(*vfs_));
    vfs_.reset();
    fs_ = std::make_shared<NoluFs>(shared_);
    interp.emplace(shell::InterpreterBuilder().filesystem(fs_).build());

    // The hold has to be in place before the listing starts. A count of 1 stops a single fetch and
    // lets later ones through.
    fault({{"method", "GetBlob"}, {"action", "hold"}, {"count", 1}});
    auto listing = platform::spawn(c.list());
    // Waiting until the fetch is held fixes the order of events. Without it the removal could run
    // before the names were read, and the case would pass without meeting the gap it is about.
    ASSERT_TRUE(fake_->wait_for("held", "GetBlob", 1));
    // Another caller removes an entry after B meanwhile.
    EXPECT_EQ(adapter_outcome(run(fs_->remove(c.gone, false))), "ok");
    // The release must come before the join: the listing waits on the held fetch, so joining first
    // would block.
    ASSERT_TRUE(fake_->control("/release"));
    auto joined = platform::testing::join_blocking(std::move(listing));
    ASSERT_TRUE(joined);
    EXPECT_EQ(*joined, c.want);
    // Listed again, it shows what is there.
    EXPECT_EQ(names("/acme/site/order"), c.left);
  }
}

TEST_F(NoluFsAdapterTest, CommandsSayAFailureOfTheServiceInWordsOfTheCall) {
  // The service refuses every read of a blob and every operation, then
  // answers again. Each command fails with the module's words for the
  // refusal after its path, never the service's status text, an object's
  // id or the call's name; afterwards the same commands work. A service
  // that cannot be reached is retried for the client's budget, short here;
  // a write whose last try that budget cut short may have landed, and says
  // so in words of its own.
  client_retry_budget_ = std::chrono::milliseconds(300);
  // Taken from the error type itself, so the test follows that wording if it changes.
  const std::string may_have_landed = core::LLError(core::LLError::OutcomeUnknown{}).to_string();
  // The echo straight after the redirection prints the status of the write. The ls comes after rm,
  // so it shows whether the removal took effect.
  const std::string script =
      "cat /acme/site/README.md; echo x > /acme/site/new.txt; echo $?; rm /acme/site/t/a; ls /acme/site/t";
  const std::pair<const char*, const char*> cases[] = {{"PERMISSION_DENIED", "the service denied permission"},
                                                       {"UNAVAILABLE", "the service could not be reached"},
                                                       {"INVALID_ARGUMENT", "the service refused it as invalid"}};
  for (const auto& [code, words] : cases) {
    SCOPED_TRACE(code);
    // A fresh layer and site, which hold no blob read yet.
    fs_.reset();
    shared_.reset();
    ASSERT_TRUE(fake_->control("/repos/delete", {{"org", "acme"}, {"name", "site"}}));
    make_site({{"README.md", "hello\n"}, {"t/a", "a"}, {"t/b", "b"}});
    shared_ = std::make_shared<core::NoluVfs>(std::move(*vfs_));
    vfs_.reset();
    fs_ = std::make_shared<NoluFs>(shared_);
    auto interp = shell::InterpreterBuilder().filesystem(fs_).build();
    // The faults are set after the site is made, so they do not hit the setup. They must last
    // through the cat, the write and the rm, and are lifted explicitly further down.
    for (const char* method : {"GetBlob", "ApplyOps"})
      fault({{"method", method}, {"action", "fail"}, {"code", code}, {"message", "injected fault"}, {"count", 0}});
    // Failing commands do not make the run itself fail: it returns a result, and the failures are
    // in its exit statuses and stderr.
    auto failed = run(interp.exec(script));
    ASSERT_TRUE(failed) << failed.error().to_string();
    // The 1 is the status of the failed write. The listing still works while blobs are refused,
    // and it shows both a and b because the rm did nothing.
    EXPECT_EQ(failed->stdout_text, "1\na\nb\n");
    std::string said = failed->stderr_text;
    // The view compares characters; comparing the two char pointers would compare addresses. Which
    // of the two wordings a write ends with depends on when the budget runs out, so both are
    // brought to one before the exact comparison.
    if (std::string_view(code) == "UNAVAILABLE") {
      // The search starts again from the beginning after each replacement, so the loop ends only
      // as long as words does not contain the text being replaced.
      for (std::size_t at; (at = said.find(may_have_landed)) != std::string::npos;)
        said.replace(at, may_have_landed.size(), words);
    }
    EXPECT_EQ(said, fmt::format("cat: /acme/site/README.md: {0}\nbash: /acme/site/new.txt: {0}\n"
                                               "rm: cannot remove '/acme/site/t/a': {0}\n",
                                               words));
    ASSERT_TRUE(fake_->control("/faults/clear", nlohmann::json::object()));
    // The same interpreter and layer are used again, which shows that a refusal is not remembered.
    // Now the write's status is 0 and the ls prints only b, since the rm went through.
    auto worked = run(interp.exec(script));
    ASSERT_TRUE(worked) << worked.error().to_string();
    EXPECT_EQ(worked->stdout_text + worked->stderr_text, "hello\n0\nb\n");
  }
}

}  // namespace
}  // namespace nolu::py
