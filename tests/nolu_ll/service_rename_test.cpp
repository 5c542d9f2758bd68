// Rename against the fake service over loopback: what a tracked rename
// sends (the source's own pending content first, then one move and one
// snapshot), what a local-only rename leaves in the heap with nothing sent,
// local content landing on a tracked path, refusals that change nothing,
// and a rename meeting a flush in flight.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "async_test_util.hpp"
#include "basic_repo_services.hpp"
#include "layout/layout.hpp"
#include "nolu/platform/runtime.hpp"
#include "service_write_fixture.hpp"

namespace nolu::core {
namespace {

using test::write_test_blob;
using test::write_test_bytes;

// A rename refused before anything changed, and the refusal expected.
struct RefusedRename {
  Ino from_parent;
  const char* from;
  Ino to_parent;
  const char* to;
  LLError::Code code;
  std::string error;
};

void expect_rename_refused(const RefusedRename& c, const Result<void, LLError>& refused) {
  SCOPED_TRACE(std::string(c.from) + " -> " + c.to);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), c.code);
  EXPECT_EQ(refused.error().to_string(), c.error);
}

std::string rename_crossing(Ino from, Ino to) {
  return "operation crosses filesystem presentation roots " + std::to_string(from) + " and " + std::to_string(to);
}

class RenameTest : public test::WriteFlushTest {
 protected:
  void SetUp() override {
    extra_files_ = {{".gitignore", "*.env\nbuild/\n"}, {"conf.env", "A=1\n"}, {"docs/guide.md", "guide\n"}};
    WriteFlushTest::SetUp();
  }

  Result<void, LLError> rename(Ino old_parent, const std::string& old_name, Ino new_parent,
                               const std::string& new_name) {
    const ActiveInodeAddr from = ll_->reference(old_parent);
    const ActiveInodeAddr to = ll_->reference(new_parent);
    return run(ll_->rename(from, old_name, to, new_name));
  }
  std::optional<Ino> indexed(Ino parent, const std::string& name) { return names(*ll_).get(parent, name); }
  // A node linked at `name` in the repository's local root.
  ActiveEphemeralId local(const std::string& name, ActiveEphemeralId node) {
    EXPECT_TRUE(EphemeralHeap::add_child(local_root(), name, node));
    return node;
  }
  ActiveEphemeralId local_file(const std::string& name, std::string_view text) {
    return local(name, ephemeral(*ll_).create_file(write_test_bytes(text), 0644).value());
  }
  std::string heap_text(const ActiveEphemeralId& dir, const std::string& name) {
    const std::optional<EphemeralEntry> child = EphemeralHeap::find_child(dir, name);
    if (!child) return "<none>";
    return std::string(EphemeralHeap::read_file(child->node).value().as_string_view());
  }
  // "{kind} {path}" of every operation sent, oldest first.
  std::vector<std::string> sent() {
    std::vector<std::string> out;
    for (const nlohmann::json& op : sent_ops()) {
      for (const auto& [kind, body] : op.items()) {
        if (kind == "move") {
          out.push_back("move " + body["from_path"].get<std::string>() + " -> " + body["to_path"].get<std::string>());
        } else if (body.is_object() && body.contains("path")) {
          out.push_back(kind + " " + body["path"].get<std::string>());
        }
      }
    }
    return out;
  }
};

TEST_F(RenameTest, ADirtyFileIsPublishedAtItsOldPathThenMoved) {
  ASSERT_TRUE(write(readme_, 0, "J"));
  const FileWalKey before = key(readme_);
  clear();
  ASSERT_TRUE(rename(mount_, "README.md", src_, "README.txt"));
  EXPECT_EQ(sent(), (std::vector<std::string>{"modify_file README.md", "move README.md -> src/README.txt"}));
  EXPECT_EQ(snapshots(), 2u);
  // The same inode, incarnation and key at its new name; the tree ids of
  // both parents follow the snapshot.
  EXPECT_EQ(indexed(src_, "README.txt"), readme_);
  EXPECT_FALSE(indexed(mount_, "README.md"));
  EXPECT_EQ(entry(readme_).name.str(), "README.txt");
  EXPECT_EQ(key(readme_), before);
  EXPECT_FALSE(dirty(before));
  EXPECT_FALSE(presented_entry(mount_, "README.md"));
  const std::optional<TreeEntry> moved = presented_entry(src_, "README.txt");
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->oid, StoredOid::blob(write_test_blob("Jello\n")));
}

TEST_F(RenameTest, AFileNeverFlushedIsCreatedBeforeItMoves) {
  const Ino ino = held(created("new.txt", 0755));
  ASSERT_TRUE(write(ino, 0, "n"));
  clear();
  ASSERT_TRUE(rename(mount_, "new.txt", mount_, "renamed.txt"));
  EXPECT_EQ(sent(), (std::vector<std::string>{"create_file new.txt", "move new.txt -> renamed.txt"}));
  EXPECT_EQ(sent_ops()[0]["create_file"]["mode"], 100755);
  EXPECT_EQ(entry(ino).backing, Backing::stored(StoredOid::blob(write_test_blob("n"))));
  EXPECT_FALSE(EphemeralHeap::find_child(local_root(), "new.txt"));
  EXPECT_FALSE(EphemeralHeap::find_child(local_root(), "renamed.txt"));
}

TEST_F(RenameTest, ATrackedDestinationIsReplacedAndItsOpenHandleKeepsItsContent) {
  const ActiveInodeAddr addr = ll_->reference(readme_);
  auto opened = run(ll_->open(addr, 0));
  ASSERT_TRUE(opened) << opened.error().to_string();
  ASSERT_TRUE(rename(src_, "main.c", mount_, "README.md"));
  EXPECT_EQ(sent(), (std::vector<std::string>{"move src/main.c -> README.md"}));
  EXPECT_EQ(indexed(mount_, "README.md"), main_c_);
  EXPECT_TRUE(entry(readme_).detached);
  auto read = run(ll_->read(*opened, 0, 100));
  ASSERT_TRUE(read) << read.error().to_string();
  EXPECT_EQ(read->as_string_view(), "hello\n");
}

TEST_F(RenameTest, ATrackedDirectoryMovesWithItsLocalDirectory) {
  // Local directories mirroring tracked ones, as placeholders and overlays
  // leave them: each moves with its directory, entries and all.
  const Ino docs = held_lookup(mount_, "docs");
  ASSERT_TRUE(ensure_ephemeral_parent_dir(*ll_, "acme", "site", "src"));
  ASSERT_TRUE(ensure_ephemeral_parent_dir(*ll_, "acme", "site", "docs/build"));
  clear();
  ASSERT_TRUE(rename(mount_, "src", mount_, "source"));
  ASSERT_TRUE(rename(mount_, "docs", mount_, "manual"));
  EXPECT_EQ(sent(), (std::vector<std::string>{"move src -> source", "move docs -> manual"}));
  EXPECT_EQ(indexed(mount_, "source"), src_);
  EXPECT_EQ(indexed(mount_, "manual"), docs);
  EXPECT_FALSE(EphemeralHeap::find_child(local_root(), "src"));
  EXPECT_FALSE(EphemeralHeap::find_child(local_root(), "docs"));
  const std::optional<EphemeralEntry> manual = EphemeralHeap::find_child(local_root(), "manual");
  ASSERT_TRUE(manual);
  EXPECT_TRUE(EphemeralHeap::find_child(manual->node, "build"));
  // The moved directory's own tree now stands under its new name.
  const std::optional<TreeEntry> listed = presented_entry(mount_, "source");
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->oid, *entry(src_).backing.stored_oid());
}

TEST_F(RenameTest, AnIgnoredFileMovesInTheHeapAndNothingIsSent) {
  local_file("x.env", "x");
  const Ino x = held_lookup(mount_, "x.env");
  ASSERT_EQ(entry(x).backing.kind(), Backing::Kind::Local);
  const ActiveEphemeralId src_dir = ensure_ephemeral_parent_dir(*ll_, "acme", "site", "src").value();
  ASSERT_TRUE(
      EphemeralHeap::add_child(src_dir, "y.env", ephemeral(*ll_).create_file(write_test_bytes("old y"), 0644).value()));
  ASSERT_TRUE(rename(mount_, "x.env", src_, "y.env"));
  EXPECT_TRUE(calls("ApplyOps").empty());
  EXPECT_EQ(heap_text(src_dir, "y.env"), "x");
  EXPECT_FALSE(EphemeralHeap::find_child(local_root(), "x.env"));
  EXPECT_EQ(indexed(src_, "y.env"), x);
  EXPECT_FALSE(indexed(mount_, "x.env"));
}

TEST_F(RenameTest, AMadeDirectoryTheTreeDoesNotListMovesLocallyWithItsEntries) {
  const ActiveEphemeralId made = ensure_ephemeral_parent_dir(*ll_, "acme", "site", "made").value();
  ASSERT_TRUE(
      EphemeralHeap::add_child(made, "notes.env", ephemeral(*ll_).create_file(write_test_bytes("n"), 0644).value()));
  const Ino dir = held_lookup(mount_, "made");
  ASSERT_EQ(entry(dir).backing.kind(), Backing::Kind::Empty);
  ASSERT_TRUE(rename(mount_, "made", src_, "kept"));
  EXPECT_TRUE(calls("ApplyOps").empty());
  EXPECT_FALSE(EphemeralHeap::find_child(local_root(), "made"));
  const ActiveEphemeralId src_dir = ensure_ephemeral_parent_dir(*ll_, "acme", "site", "src").value();
  const std::optional<EphemeralEntry> kept = EphemeralHeap::find_child(src_dir, "kept");
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->node, made);
  EXPECT_EQ(heap_text(made, "notes.env"), "n");
  EXPECT_EQ(indexed(src_, "kept"), dir);
}

TEST_F(RenameTest, LocalContentLandingOnATrackedPathBecomesATrackedFile) {
  struct Case {
    const char* destination;
    std::vector<std::string> sent;
  };
  // Onto a new name the file is created there; onto a file of the tree it
  // replaces that file's content.
  for (const Case& c : {Case{"x.txt", {"create_file x.txt"}}, Case{"README.md", {"modify_file README.md"}}}) {
    SCOPED_TRACE(c.destination);
    local_file("x.env", "local bytes");
    const Ino x = held_lookup(mount_, "x.env");
    clear();
    ASSERT_TRUE(rename(mount_, "x.env", mount_, c.destination));
    EXPECT_EQ(sent(), c.sent);
    EXPECT_EQ(indexed(mount_, c.destination), x);
    EXPECT_EQ(entry(x).backing, Backing::stored(StoredOid::blob(write_test_blob("local bytes"))));
    EXPECT_FALSE(dirty(key(x)));
    EXPECT_FALSE(EphemeralHeap::find_child(local_root(), "x.env"));
    EXPECT_FALSE(EphemeralHeap::find_child(local_root(), c.destination));
  }
}

// The adopted content's publication failing fails the move, which then
// changed nothing, here or at the service: the local file is back at its
// name with its bytes, nothing is buffered, and nothing publishes it later.
TEST_F(RenameTest, AFailedPublicationOfAdoptedContentLeavesTheLocalFileAsItWas) {
  struct Case {
    const char* source;
    const char* destination;
    const char* code;
  };
  // A new name and a file of the tree; refused for good, and a failure
  // that may pass.
  for (const Case& c : {Case{"x.env", "x.txt", "INVALID_ARGUMENT"}, Case{"y.env", "README.md", "RESOURCE_EXHAUSTED"}}) {
    SCOPED_TRACE(c.destination);
    local_file(c.source, "local bytes");
    const Ino x = held_lookup(mount_, c.source);
    fault({{"method", "ApplyOps"}, {"action", "fail"}, {"code", c.code}, {"count", 0}});
    const auto renamed = rename(mount_, c.source, mount_, c.destination);
    ASSERT_FALSE(renamed);
    EXPECT_EQ(renamed.error().code(), LLError::Code::Data);
    ASSERT_TRUE(fake_->control("/faults/clear"));
    EXPECT_EQ(indexed(mount_, c.source), x);
    EXPECT_NE(indexed(mount_, c.destination), x);
    EXPECT_EQ(buffered(x), "<no entry>");
    EXPECT_EQ(entry(x).backing.kind(), Backing::Kind::Local);
    EXPECT_EQ(entry(x).attrs.size, std::string("local bytes").size());
    EXPECT_TRUE(EphemeralHeap::find_child(local_root(), c.source));
    EXPECT_FALSE(EphemeralHeap::find_child(local_root(), c.destination));
    clear();
    ASSERT_TRUE(run(ll_->publish_all_within()));
    EXPECT_EQ(sent(), std::vector<std::string>{});
  }
}

TEST_F(RenameTest, ALocalLinkOrALocalDirectoryWithEntriesCannotBecomeTracked) {
  local("link.env", ephemeral(*ll_).create_symlink(write_test_bytes("a/b/c")).value());
  const ActiveEphemeralId build = ensure_ephemeral_parent_dir(*ll_, "acme", "site", "build").value();
  ASSERT_TRUE(
      EphemeralHeap::add_child(build, "out.o", ephemeral(*ll_).create_file(write_test_bytes("o"), 0644).value()));
  for (const char* name : {"link.env", "build"}) {
    SCOPED_TRACE(name);
    const Ino ino = held_lookup(mount_, name);
    ASSERT_EQ(entry(ino).backing.kind(), Backing::Kind::Local);
    const auto refused = rename(mount_, name, mount_, "tracked");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_string(), "posix errno 18");
    EXPECT_EQ(indexed(mount_, name), ino);
    EXPECT_TRUE(EphemeralHeap::find_child(local_root(), name));
    EXPECT_FALSE(EphemeralHeap::find_child(local_root(), "tracked"));
  }
  EXPECT_TRUE(calls("ApplyOps").empty());
}

TEST_F(RenameTest, AnIgnoredFilesLocalCopyMovesWithIt) {
  const Ino conf = held_lookup(mount_, "conf.env");
  ASSERT_TRUE(write(conf, 0, "B"));
  clear();
  // To another ignored name: the move is sent, the copy follows in the heap.
  ASSERT_TRUE(rename(mount_, "conf.env", mount_, "other.env"));
  EXPECT_EQ(sent(), (std::vector<std::string>{"move conf.env -> other.env"}));
  EXPECT_EQ(heap_text(local_root(), "other.env"), "B=1\n");
  EXPECT_FALSE(EphemeralHeap::find_child(local_root(), "conf.env"));
  EXPECT_EQ(entry(conf).backing.kind(), Backing::Kind::StoredWithOverlay);
  // To a tracked name: the copy's bytes become the file's there.
  clear();
  ASSERT_TRUE(rename(mount_, "other.env", mount_, "conf.txt"));
  EXPECT_EQ(sent(), (std::vector<std::string>{"move other.env -> conf.txt", "modify_file conf.txt"}));
  EXPECT_EQ(entry(conf).backing, Backing::stored(StoredOid::blob(write_test_blob("B=1\n"))));
  EXPECT_FALSE(EphemeralHeap::find_child(local_root(), "other.env"));
  EXPECT_FALSE(EphemeralHeap::find_child(local_root(), "conf.txt"));
}

TEST_F(RenameTest, ParentsOutsideARepositoryAndAMissingSourceAreRefused) {
  const Ino org = ll_->org_dir_addr("acme").value();
  const auto under_root = rename(NoluLL::kRoot, "acme", mount_, "x");
  ASSERT_FALSE(under_root);
  EXPECT_EQ(under_root.error().to_string(), "inode 1 is outside any repo interior");
  const auto under_org = rename(mount_, "README.md", org, "x");
  ASSERT_FALSE(under_org);
  EXPECT_EQ(under_org.error().to_string(), "inode " + std::to_string(org) + " is outside any repo interior");
  const auto missing = rename(mount_, "nope", mount_, "x");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string(), "'nope' not found in inode " + std::to_string(mount_));
  EXPECT_TRUE(calls("ApplyOps").empty());
}

TEST_F(RenameTest, ARenameWaitsForAFlushOfItsSourceInFlightAndPublishesOnce) {
  auto flushing = spawn_held_flush(readme_, "J");
  const ActiveInodeAddr root = ll_->reference(mount_);
  auto renaming = platform::spawn(ll_->rename(root, "README.md", root, "README.txt"));
  ASSERT_TRUE(fake_->control("/release"));
  expect_joined_ok(std::move(flushing));
  expect_joined_ok(std::move(renaming));
  // The rename's own flush found the entry published: one modify-file.
  EXPECT_EQ(sent(), (std::vector<std::string>{"modify_file README.md", "move README.md -> README.txt"}));
}

TEST_F(RenameTest, AMoveIntoAnotherRepositorysPresentationCrossesDevicesAndChangesNothing) {
  const Ino widgets = held_lookup(ll_->org_dir_addr("acme").value(), "widgets");
  local_file("x.env", "x");
  const Ino x = held_lookup(mount_, "x.env");
  // Pending content of the source must stay pending: nothing is flushed.
  ASSERT_TRUE(write(readme_, 0, "J"));
  clear();
  const auto cross = LLError::Code::CrossDevice;
  const RefusedRename cases[] = {
      {mount_, "README.md", widgets, "README.md", cross, rename_crossing(mount_, widgets)},  // a dirty tracked file
      {src_, "main.c", widgets, "main.c", cross, rename_crossing(mount_, widgets)},          // from below the mount
      {mount_, "src", widgets, "src", cross, rename_crossing(mount_, widgets)},              // a tracked directory
      {mount_, "x.env", widgets, "x.env", cross, rename_crossing(mount_, widgets)},          // a local file
      {widgets, "README.md", mount_, "theirs.md", cross, rename_crossing(widgets, mount_)},  // the other way
  };
  for (const RefusedRename& c : cases) expect_rename_refused(c, rename(c.from_parent, c.from, c.to_parent, c.to));
  EXPECT_EQ(indexed(mount_, "README.md"), readme_);
  EXPECT_EQ(indexed(src_, "main.c"), main_c_);
  EXPECT_EQ(indexed(mount_, "src"), src_);
  EXPECT_EQ(indexed(mount_, "x.env"), x);
  EXPECT_FALSE(indexed(mount_, "theirs.md"));
  EXPECT_EQ(heap_text(local_root(), "x.env"), "x");
  EXPECT_TRUE(dirty(key(readme_)));
  EXPECT_TRUE(calls("ApplyOps").empty());
  EXPECT_TRUE(calls("SnapshotChange").empty());
  // Nothing was left held: a move inside the repository goes through.
  ASSERT_TRUE(rename(mount_, "README.md", mount_, "README.txt"));
  EXPECT_EQ(sent(), (std::vector<std::string>{"modify_file README.md", "move README.md -> README.txt"}));
}

// The move and its snapshot are applied at the service, then recording the
// new trees here fails (the snapshot answers no per-directory trees, and
// listing them fails). The rename happened all the same: it succeeds, no
// directory is left showing the move while another does not, and the
// presentation is built again from the checkout.
TEST_F(RenameTest, AFailedTreeIdUpdateStillSucceedsAndPresentsTheRepositoryAnew) {
  struct Case {
    const char* from_dir;  // "" for the mount
    const char* from;
    const char* to_dir;
    const char* to;
    const char* sent;
  };
  // Between two parents (the second update fails after the first one
  // succeeded), and inside one directory below the mount (its chain's
  // listing fails after the mount's tree was known).
  const Case cases[] = {
      {"", "README.md", "src", "README.txt", "move README.md -> src/README.txt"},
      {"docs", "guide.md", "docs", "manual.md", "move docs/guide.md -> docs/manual.md"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sent);
    const Ino from_parent = *c.from_dir == 0 ? mount_ : held_lookup(mount_, c.from_dir);
    const Ino to_parent = *c.to_dir == 0 ? mount_ : held_lookup(mount_, c.to_dir);
    const Ino source = held_lookup(from_parent, c.from);
    clear();
    fault({{"method", "ApplyOps"}, {"action", "hold"}, {"count", 1}});
    const ActiveInodeAddr from = ll_->reference(from_parent);
    const ActiveInodeAddr to = ll_->reference(to_parent);
    auto renaming = platform::spawn(ll_->rename(from, c.from, to, c.to));
    ASSERT_TRUE(fake_->wait_for("held", "ApplyOps", 1));
    fault({{"method", "SnapshotChange"}, {"action", "omit_field"}, {"field", "path_tree_states"}, {"count", 1}});
    fault({{"method", "ListTree"},
           {"action", "fail"},
           {"code", "FAILED_PRECONDITION"},
           {"message", "tree store down"},
           {"count", 0}});
    ASSERT_TRUE(fake_->control("/release"));
    auto joined = platform::testing::join_blocking(std::move(renaming));
    ASSERT_TRUE(joined);
    ASSERT_TRUE(*joined) << joined->error().to_string();
    EXPECT_EQ(sent(), (std::vector<std::string>{c.sent}));
    EXPECT_EQ(snapshots(), 1u);
    // Everything loaded below the mount was let go, the source with it.
    EXPECT_TRUE(entry(source).detached);
    EXPECT_FALSE(repo_path_publication(*ll_, "acme", "site")->reset_pending());
    EXPECT_FALSE(repo_path_publication(*ll_, "acme", "site")->state_locked());
    ASSERT_TRUE(fake_->control("/faults/clear"));
  }
  // Nothing stays held: the next mutation runs, and sees the moves.
  clear();
  const Ino src = held_lookup(mount_, "src");
  EXPECT_TRUE(held_lookup(src, "README.txt"));
  ASSERT_TRUE(rename(src, "main.c", src, "main.h"));
  EXPECT_EQ(sent(), (std::vector<std::string>{"move src/main.c -> src/main.h"}));
}

using RenameStaleWriteTest = test::WithRefreshingServices<RenameTest>;

TEST_F(RenameStaleWriteTest, AnOpStaleRefusalKeepsTheName) {
  another_writer_moves_the_change();
  const auto refused = rename(mount_, "README.md", mount_, "README.txt");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "write is stale because the change was updated by another writer");
  EXPECT_EQ(indexed(mount_, "README.md"), readme_);
  EXPECT_FALSE(indexed(mount_, "README.txt"));
  EXPECT_EQ(entry(readme_).name.str(), "README.md");
  EXPECT_FALSE(repo_path_publication(*ll_, "acme", "site")->state_locked());
}

class ReadOnlyRenameTest : public RenameTest {
 protected:
  void SetUp() override {
    repo_under_test_ = "widgets";
    RenameTest::SetUp();
  }
};

TEST_F(ReadOnlyRenameTest, ATrackedMoveAndLocalContentBecomingTrackedAreRefused) {
  // Nothing is ignored in this repository: a local file renamed anywhere
  // would become tracked.
  const ActiveEphemeralId node = local_file("a.tmp", "t");
  const Ino local_ino = held(add(mount_, "a.tmp", INodeType::File, Backing::local(node)));
  for (const auto& [ino, name] : {std::pair<Ino, const char*>{readme_, "README.md"}, {local_ino, "a.tmp"}}) {
    SCOPED_TRACE(name);
    const auto refused = rename(mount_, name, mount_, "moved");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_string(), "repo is read-only");
    EXPECT_EQ(indexed(mount_, name), ino);
  }
  EXPECT_TRUE(EphemeralHeap::find_child(local_root(), "a.tmp"));
  EXPECT_TRUE(calls("ApplyOps").empty());
}

// A custom layout: acme/site at /a with acme/widgets mounted at
// /a/docs/inner, and acme/tools at /b.
class RenameLayoutTest : public test::ServiceLayerTest {
 protected:
  void SetUp() override {
    ServiceLayerTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(fake_->create_repo("acme", "site", {{"README.md", "hello\n"}, {"docs/guide.md", "guide\n"}}));
    ASSERT_TRUE(fake_->create_repo("acme", "tools", {{"README.md", "tools\n"}}));
    NoluConfig c = layout_config(R"({"/a": {"kind": "repo", "name": "site", "mode": "rw"},
                                     "/a/docs/inner": {"kind": "repo", "name": "widgets", "mode": "ro"},
                                     "/b": {"kind": "repo", "name": "tools", "mode": "rw"}})");
    ASSERT_FALSE(HasFailure());
    auto built = test::build_layer(std::move(c), nullptr, std::make_shared<BasicRepoServices>());
    ASSERT_TRUE(built) << built.error().to_string();
    ll_.emplace(std::move(*built));
  }
  void TearDown() override {
    held_.clear();
    ll_.reset();
    ServiceLayerTest::TearDown();
  }
  Ino look(Ino parent, const std::string& name) {
    auto found = run(ll_->lookup(ll_->reference(parent), name));
    EXPECT_TRUE(found) << name << ": " << (found ? "" : found.error().to_string());
    if (!found) return 0;
    held_.push_back(std::move(found->addr));
    return found->attrs.ino;
  }
  Result<void, LLError> rename(Ino old_parent, const std::string& old_name, Ino new_parent,
                               const std::string& new_name) {
    const ActiveInodeAddr from = ll_->reference(old_parent);
    const ActiveInodeAddr to = ll_->reference(new_parent);
    return run(ll_->rename(from, old_name, to, new_name));
  }

  std::optional<NoluLL> ll_;
  std::vector<ActiveInodeAddr> held_;
};

TEST_F(RenameLayoutTest, LayoutNamesAreBusyAndEveryMountIsItsOwnDevice) {
  const Ino a = look(NoluLL::kRoot, "a");
  const Ino b = look(NoluLL::kRoot, "b");
  const Ino docs = look(a, "docs");
  const Ino inner = look(docs, "inner");
  const Ino readme = look(a, "README.md");
  const Ino guide = look(docs, "guide.md");
  (void)look(b, "README.md");
  clear();
  const auto busy = [](Ino parent, const char* name) {
    return "namespace node '" + std::string(name) + "' in inode " + std::to_string(parent) + " is busy";
  };
  const RefusedRename cases[] = {
      // The old name, then the new one: a mount endpoint, the layout
      // directory holding it, a mount at the root.
      {docs, "inner", a, "moved", LLError::Code::NamespaceBusy, busy(docs, "inner")},
      {a, "docs", a, "manual", LLError::Code::NamespaceBusy, busy(a, "docs")},
      {docs, "guide.md", docs, "inner", LLError::Code::NamespaceBusy, busy(docs, "inner")},
      {a, "README.md", a, "docs", LLError::Code::NamespaceBusy, busy(a, "docs")},
      {a, "README.md", NoluLL::kRoot, "b", LLError::Code::NamespaceBusy, busy(NoluLL::kRoot, "b")},
      // A layout directory inside a mount lies in that mount's
      // presentation; a mount nested in it is another.
      {a, "README.md", b, "README.md", LLError::Code::CrossDevice, rename_crossing(a, b)},
      {b, "README.md", docs, "README.md", LLError::Code::CrossDevice, rename_crossing(b, a)},
      {docs, "guide.md", inner, "guide.md", LLError::Code::CrossDevice, rename_crossing(a, inner)},
  };
  for (const RefusedRename& c : cases) expect_rename_refused(c, rename(c.from_parent, c.from, c.to_parent, c.to));
  EXPECT_EQ(names(*ll_).get(a, "README.md"), readme);
  EXPECT_EQ(names(*ll_).get(docs, "guide.md"), guide);
  EXPECT_EQ(names(*ll_).get(docs, "inner"), inner);
  EXPECT_EQ(names(*ll_).get(a, "docs"), docs);
  EXPECT_TRUE(calls("ApplyOps").empty());
  // Inside one presentation the same names move, through the layout
  // directory too.
  ASSERT_TRUE(rename(docs, "guide.md", a, "guide.md"));
  EXPECT_EQ(names(*ll_).get(a, "guide.md"), guide);
  EXPECT_EQ(calls("ApplyOps").size(), 1u);
}


// Renames through the layer's own calls only (lookup, create, mkdir,
// write, rename, drain) on acme/site, where `*.tmp` is ignored, checked at
// the service: what POSIX rename(2) refuses is refused with nothing
// changed, and what it allows leaves one consistent tree.
class PosixRenameTest : public test::ServiceLayerTest {
 protected:
  void SetUp() override {
    ServiceLayerTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(fake_->create_repo("acme", "site",
                                   {{".gitignore", "*.tmp\n"},
                                    {"README.md", "hello\n"},
                                    {"d/inner", "inner\n"},
                                    {"src/main.c", "int x;\n"}}));
    NoluConfig c = config();
    // Nothing is published behind the test's back: drains decide.
    quiet_sweeper(c);
    auto built = test::build_layer(std::move(c));
    ASSERT_TRUE(built) << built.error().to_string();
    ll_.emplace(std::move(*built));
    root_ = look(look(NoluLL::kRoot, "acme"), "site");
  }
  void TearDown() override {
    held_.clear();
    ll_.reset();
    ServiceLayerTest::TearDown();
  }

  Result<FoundChild, LLError> find(Ino parent, const std::string& name) {
    return run(ll_->lookup(ll_->reference(parent), name));
  }
  // The child, held until the test ends; 0 (and a failure) when missing.
  Ino look(Ino parent, const std::string& name) {
    auto found = find(parent, name);
    EXPECT_TRUE(found) << name << ": " << (found ? "" : found.error().to_string());
    if (!found) return 0;
    held_.push_back(std::move(found->addr));
    return found->attrs.ino;
  }
  Ino made_dir(Ino parent, const std::string& name) {
    auto made = run(ll_->mkdir(ll_->reference(parent), name, 0755));
    EXPECT_TRUE(made) << name << ": " << (made ? "" : made.error().to_string());
    if (!made) return 0;
    held_.push_back(std::move(made->addr));
    return made->attrs.ino;
  }
  Ino made_file(Ino parent, const std::string& name, std::string_view text) {
    auto made = run(ll_->create(ll_->reference(parent), name, 0644));
    EXPECT_TRUE(made) << name << ": " << (made ? "" : made.error().to_string());
    if (!made) return 0;
    EXPECT_TRUE(run(ll_->write(made->addr, 0, write_test_bytes(text))));
    held_.push_back(std::move(made->addr));
    return made->attrs.ino;
  }
  Result<void, LLError> rename(Ino old_parent, const std::string& old_name, Ino new_parent,
                               const std::string& new_name) {
    return run(ll_->rename(ll_->reference(old_parent), old_name, ll_->reference(new_parent), new_name));
  }
  // What the file reads through a fresh open, or the error's text.
  std::string text(Ino ino) {
    auto opened = run(ll_->open(ll_->reference(ino), 0));
    if (!opened) return "error: " + opened.error().to_string();
    auto read = run(ll_->read(*opened, 0, 1 << 16));
    return read ? std::string(read->as_string_view()) : "error: " + read.error().to_string();
  }
  // The names a directory lists.
  std::vector<std::string> listed(Ino dir) {
    auto opened = run(ll_->opendir(ll_->reference(dir)));
    EXPECT_TRUE(opened) << (opened ? "" : opened.error().to_string());
    std::vector<std::string> names;
    if (!opened) return names;
    for (const DirEntry& e : run(readdir(*ll_, *opened))) names.push_back(e.name);
    std::sort(names.begin(), names.end());
    return names;
  }
  std::optional<Ino> parent_of(Ino ino) {
    return inodes(*ll_).itable.read(ino, [](const InoEntry* e) {
      return e != nullptr ? std::optional(e->attrs.parent) : std::nullopt;
    });
  }
  // Every file of the layer's change on the service: "{path}={content}".
  std::vector<std::string> service_files() {
    const std::string change = run(ll_->current_change("acme", "site")).value().change_id.to_string();
    auto state = fake_->control("/state", {{"org", "acme"}, {"repo", "site"}});
    EXPECT_TRUE(state);
    std::vector<std::string> out;
    if (!state) return out;
    for (const nlohmann::json& c : (*state)["changes"]) {
      if (c["change_id"] != change) continue;
      for (const auto& [path, file] : c["files"].items()) out.push_back(path + "=" + file["content"].get<std::string>());
    }
    return out;
  }
  void expect_drained() {
    auto drained = run(ll_->drain_all_wals());
    EXPECT_TRUE(drained) << drained.error().to_string();
  }

  Ino root_ = 0;
  std::optional<NoluLL> ll_;
  std::vector<ActiveInodeAddr> held_;
};

const std::vector<std::string> kPosixRenameSeed = {".gitignore=*.tmp\n", "README.md=hello\n", "d/inner=inner\n",
                                                   "src/main.c=int x;\n"};

TEST_F(PosixRenameTest, WhatRenameRefusesChangesNothing) {
  const Ino x = made_file(root_, "x.tmp", "local");
  const Ino a = made_dir(root_, "a.tmp");
  const Ino b = made_dir(a, "b.tmp");
  const Ino empty = made_dir(root_, "empty");
  const Ino d = look(root_, "d");
  const Ino src = look(root_, "src");
  const Ino readme = look(root_, "README.md");
  clear();
  const auto is_dir = [](Ino ino) { return "inode " + std::to_string(ino) + " is a directory"; };
  const auto not_dir = [](Ino ino) { return "inode " + std::to_string(ino) + " is not a directory"; };
  const auto not_empty = [this](const char* name) {
    return "'" + std::string(name) + "' in inode " + std::to_string(root_) + " is not empty";
  };
  const RefusedRename cases[] = {
      // A file onto a directory, empty or not, local or tracked.
      {root_, "x.tmp", root_, "d", LLError::Code::IsDirectory, is_dir(d)},
      {root_, "README.md", root_, "d", LLError::Code::IsDirectory, is_dir(d)},
      {root_, "x.tmp", root_, "empty", LLError::Code::IsDirectory, is_dir(empty)},
      // A directory onto a file.
      {root_, "a.tmp", root_, "README.md", LLError::Code::NotDirectory, not_dir(readme)},
      {root_, "src", root_, "x.tmp", LLError::Code::NotDirectory, not_dir(x)},
      // A directory onto one that holds entries.
      {root_, "src", root_, "d", LLError::Code::NotEmpty, not_empty("d")},
      {root_, "empty", root_, "a.tmp", LLError::Code::NotEmpty, not_empty("a.tmp")},
      // A directory into itself or below itself.
      {root_, "a.tmp", b, "c.tmp", LLError::Code::Posix, "posix errno 22"},
      {root_, "a.tmp", a, "c.tmp", LLError::Code::Posix, "posix errno 22"},
      {root_, "d", d, "e", LLError::Code::Posix, "posix errno 22"},
  };
  for (const RefusedRename& c : cases) expect_rename_refused(c, rename(c.from_parent, c.from, c.to_parent, c.to));

  EXPECT_EQ(look(root_, "x.tmp"), x);
  EXPECT_EQ(text(x), "local");
  EXPECT_EQ(look(root_, "d"), d);
  EXPECT_EQ(text(look(d, "inner")), "inner\n");
  EXPECT_EQ(look(root_, "a.tmp"), a);
  EXPECT_EQ(look(a, "b.tmp"), b);
  EXPECT_EQ(parent_of(b), a);
  EXPECT_EQ(parent_of(a), root_);
  EXPECT_EQ(look(root_, "src"), src);
  EXPECT_EQ(listed(root_), (std::vector<std::string>{".gitignore", "README.md", "a.tmp", "d", "empty", "src", "x.tmp"}));
  EXPECT_TRUE(calls("ApplyOps").empty());
  expect_drained();
  EXPECT_EQ(service_files(), kPosixRenameSeed);
}

TEST_F(PosixRenameTest, ATrackedDirectoryTakesItsUnpublishedFilesAlong) {
  const Ino src = look(root_, "src");
  const Ino fresh = made_file(src, "new", "fresh\n");
  const Ino scratch = made_file(src, "scratch.tmp", "local\n");
  ASSERT_TRUE(rename(root_, "src", root_, "lib"));
  EXPECT_EQ(listed(root_), (std::vector<std::string>{".gitignore", "README.md", "d", "lib"}));
  EXPECT_EQ(listed(src), (std::vector<std::string>{"main.c", "new", "scratch.tmp"}));
  const auto gone = find(root_, "src");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().code(), LLError::Code::PathNotFound);
  EXPECT_EQ(look(root_, "lib"), src);
  EXPECT_EQ(look(src, "new"), fresh);
  EXPECT_EQ(look(src, "scratch.tmp"), scratch);
  EXPECT_EQ(text(fresh), "fresh\n");
  EXPECT_EQ(text(scratch), "local\n");
  expect_drained();
  EXPECT_EQ(service_files(), (std::vector<std::string>{".gitignore=*.tmp\n", "README.md=hello\n", "d/inner=inner\n",
                                                       "lib/main.c=int x;\n", "lib/new=fresh\n"}));
}

TEST_F(PosixRenameTest, WhatRenameAllowsReplacesTheDestination) {
  const Ino y = made_file(root_, "y.tmp", "old local\n");
  const Ino empty = made_dir(root_, "empty");
  const Ino readme = look(root_, "README.md");
  const Ino d = look(root_, "d");
  // A file onto itself: nothing happens.
  ASSERT_TRUE(rename(root_, "README.md", root_, "README.md"));
  EXPECT_EQ(look(root_, "README.md"), readme);
  // A tracked file onto a local file: the tracked content stands there.
  ASSERT_TRUE(rename(root_, "README.md", root_, "y.tmp"));
  EXPECT_EQ(look(root_, "y.tmp"), readme);
  EXPECT_EQ(text(readme), "hello\n");
  EXPECT_TRUE(inodes(*ll_).itable.read(y, [](const InoEntry* e) { return e == nullptr || e->detached; }));
  // A directory onto an empty directory.
  ASSERT_TRUE(rename(root_, "d", root_, "empty"));
  EXPECT_EQ(look(root_, "empty"), d);
  EXPECT_TRUE(inodes(*ll_).itable.read(empty, [](const InoEntry* e) { return e == nullptr || e->detached; }));
  EXPECT_EQ(listed(d), (std::vector<std::string>{"inner"}));
  EXPECT_EQ(listed(root_), (std::vector<std::string>{".gitignore", "empty", "src", "y.tmp"}));
  expect_drained();
  EXPECT_EQ(service_files(), (std::vector<std::string>{".gitignore=*.tmp\n", "empty/inner=inner\n",
                                                       "src/main.c=int x;\n", "y.tmp=hello\n"}));
}

}  // namespace
}  // namespace nolu::core
