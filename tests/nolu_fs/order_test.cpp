// A call takes its place among the calls on its paths when it is made, not
// when its task first runs: a read made after a change comes after it even
// when the read's task runs first, and a change given up before its task
// ran lets the read after it go, showing nothing of it.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "vfs_fixture.hpp"

namespace nolu::core {
namespace {

using Change = platform::Task<Result<void, VfsError>>;
using Shown = platform::Task<std::string>;

// What a read made earlier shows once it ran: its value, "absent" for a
// path that is not there, or the error.
template <class T, class Render>
Shown shown(platform::Task<Result<T, VfsError>> read, Render render) {
  Result<T, VfsError> got = co_await std::move(read);
  if (!got) {
    const VfsError& error = got.error();
    co_return error.is<VfsError::NotFound>() ? std::string("absent") : error.to_string();
  }
  co_return render(*got);
}

std::string text(const std::vector<std::uint8_t>& bytes) { return test::vfs_text(bytes); }
std::string yes_no(bool b) { return b ? "yes" : "no"; }
std::string perm(const INode& attrs) { return std::to_string(attrs.perm & 0777); }
std::string as_is(const std::string& s) { return s; }
std::string key_k(const XattrMap& m) { return m.contains("k") ? m.at("k") : "unset"; }

class OrderTest : public test::VfsTest {
 protected:
  void SetUp() override {
    VfsTest::SetUp();
    make_site({{"w.txt", "old"}, {"a.txt", "a"}, {"r.txt", "r"}, {"m.txt", "m"}, {"c.txt", "c"},
               {"d/x.txt", "x"}, {"d/y.txt", "y"}});
  }

  struct Row {
    std::string name;
    std::function<Change(NoluVfs&)> change;
    std::function<Shown(NoluVfs&)> read;
    std::string before, after;
  };

  std::vector<Row> rows() {
    const std::string at = "/acme/site/";
    return {
        {"write", [=, this](NoluVfs& v) { return v.write_bytes(at + "w.txt", fresh_); },
         [=](NoluVfs& v) { return shown(v.read_bytes(at + "w.txt"), text); }, "old", "new"},
        {"append", [=, this](NoluVfs& v) { return v.append_bytes(at + "a.txt", plus_); },
         [=](NoluVfs& v) { return shown(v.read_bytes(at + "a.txt"), text); }, "a", "a+"},
        {"rm", [=](NoluVfs& v) { return v.rm(at + "r.txt", false, false); },
         [=](NoluVfs& v) { return shown(v.exists(at + "r.txt"), yes_no); }, "yes", "no"},
        {"mv", [=](NoluVfs& v) { return v.mv(at + "m.txt", at + "m2.txt"); },
         [=](NoluVfs& v) { return shown(v.exists(at + "m2.txt"), yes_no); }, "no", "yes"},
        {"chmod", [=](NoluVfs& v) { return v.chmod(at + "c.txt", 0755); },
         [=](NoluVfs& v) { return shown(v.stat(at + "c.txt"), perm); }, "420", "493"},
        {"symlink", [=](NoluVfs& v) { return v.symlink("w.txt", at + "l"); },
         [=](NoluVfs& v) { return shown(v.readlink(at + "l"), as_is); }, "absent", "w.txt"},
        {"set_metadata", [=](NoluVfs& v) { return v.set_metadata(at + "c.txt", {{"k", "v"}}); },
         [=](NoluVfs& v) { return shown(v.get_metadata(at + "c.txt"), key_k); }, "unset", "v"},
        {"mkdir", [=](NoluVfs& v) { return v.mkdir(at + "e", false); },
         [=](NoluVfs& v) { return shown(v.exists(at + "e"), yes_no); }, "no", "yes"},
        // A read below a directory whose removal was made first.
        {"rm -r", [=](NoluVfs& v) { return v.rm(at + "d", true, false); },
         [=](NoluVfs& v) { return shown(v.read_bytes(at + "d/y.txt"), text); }, "y", "absent"},
    };
  }

  const std::vector<std::uint8_t> fresh_ = test::vfs_bytes("new");
  const std::vector<std::uint8_t> plus_ = test::vfs_bytes("+");
};

TEST_F(OrderTest, AReadMadeAfterAChangeComesAfterItWhicheverTaskRunsFirst) {
  for (const Row& row : rows()) {
    SCOPED_TRACE(row.name);
    Change change = row.change(vfs());
    Shown read = row.read(vfs());
    // The read's task starts first and the change's only after it.
    auto reading = platform::spawn(std::move(read));
    auto changing = platform::spawn(std::move(change));
    auto read_back = run(reading.join());
    auto changed = run(changing.join());
    ASSERT_TRUE(changed && *changed) << (changed ? changed->error().to_string() : changed.error().to_string());
    ASSERT_TRUE(read_back);
    EXPECT_EQ(*read_back, row.after);
  }
}

TEST_F(OrderTest, AChangeDroppedBeforeItsTaskRanGivesItsPlaceUp) {
  for (const Row& row : rows()) {
    SCOPED_TRACE(row.name);
    Change dropped = row.change(vfs());
    Shown read = row.read(vfs());
    {
      const Change gone = std::move(dropped);
    }
    auto read_back = run(std::move(read));
    EXPECT_EQ(read_back, row.before);
  }
}

}  // namespace
}  // namespace nolu::core
