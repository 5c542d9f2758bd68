// The fixture of the write and flush tests over loopback: acme/site (or a
// read-only acme/widgets) mounted with README.md and src/main.c presented,
// and helpers to write, truncate, flush and inspect the write-back buffer
// and what the fake service was sent.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "async_test_util.hpp"
#include "basic_repo_services.hpp"
#include "nolu_data/write_handle/write_handle.hpp"
#include "service_fixture.hpp"

namespace nolu::core::test {

inline std::span<const std::uint8_t> write_test_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}
inline vcs::BlobOid write_test_blob(std::string_view text) { return git_blob_oid(write_test_bytes(text)); }
inline std::string write_test_stale(Ino ino) { return "inode " + std::to_string(ino) + " is stale (detached)"; }

class WriteFlushTest : public MountedRepoTest {
 protected:
  void SetUp() override {
    MountedRepoTest::SetUp();
    if (HasFatalFailure()) return;
    quiet_sweeper_ = true;
    if (repo_under_test_ == "site") {
      nlohmann::json files = {{"README.md", "hello\n"}, {"src/main.c", "int x;\n"}, {".gitignore", "*.env\n"}};
      files.update(extra_files_);
      auto made = fake_->create_repo("acme", "site", files);
      ASSERT_TRUE(made) << made.error().to_string();
      if (conflicted_readme_) {
        auto set = fake_->control("/changes/conflicts",
                                  {{"org", "acme"},
                                   {"repo", "site"},
                                   {"conflicts", {{{"path", "README.md"}, {"adds", {"hi\n", "ho\n"}}, {"removes", {"hello\n"}}}}}});
        ASSERT_TRUE(set) << set.error().to_string();
      }
      mount_repo("site", made->repo_id, true, services_);
    } else {
      mount_repo(repo_under_test_, repo_.repo_id, true, services_);
    }
    if (HasFatalFailure()) return;
    src_ = held(add_dir(mount_, "src", Backing::stored(StoredOid::tree(tree_of(root_tree_, "src")))));
    readme_ = held(tracked(mount_, "README.md", "hello\n"));
    main_c_ = held(tracked(src_, "main.c", repo_under_test_ == "site" ? "int x;\n" : "int main() { return 0; }\n"));
    clear();
  }

  Ino tracked(Ino parent, const std::string& name, std::string_view content) {
    const Ino ino = add(parent, name, INodeType::File, Backing::stored(StoredOid::blob(write_test_blob(content))));
    inodes(*ll_).itable.modify(ino, [&](InoEntry& e) { e.attrs.size = content.size(); });
    return ino;
  }
  // A file created here and never published, as creation leaves it: no
  // stored content, and an empty placeholder in its parent's local
  // directory.
  Ino created(const std::string& name, std::uint16_t perm) {
    const Ino ino = add(mount_, name, INodeType::File, Backing::empty());
    inodes(*ll_).itable.modify(ino, [&](InoEntry& e) { e.attrs.perm = perm; });
    const ActiveEphemeralId dir = local_root();
    EXPECT_TRUE(EphemeralHeap::add_child(dir, name, ephemeral(*ll_).create_file({}, 0644).value()));
    return ino;
  }
  ActiveEphemeralId local_root() { return ensure_ephemeral_parent_dir(*ll_, "acme", repo_name_, "").value(); }

  Result<std::uint32_t, LLError> write(Ino ino, std::uint64_t offset, std::string_view text) {
    const ActiveInodeAddr addr = ll_->reference(ino);
    return run(ll_->write(addr, offset, write_test_bytes(text)));
  }
  Result<void, LLError> truncate(Ino ino, std::uint64_t size) {
    const ActiveInodeAddr addr = ll_->reference(ino);
    return run(truncate_unfenced(*ll_, addr, size));
  }
  Result<void, LLError> flush(Ino ino) {
    const ActiveInodeAddr addr = ll_->reference(ino);
    return run(ll_->flush_file(addr));
  }
  // Another client writes to the change: this layer's next operation on
  // it is refused as op-stale.
  void another_writer_moves_the_change() {
    ASSERT_TRUE(fake_->control("/changes/apply_ops",
                               {{"org", "acme"},
                                {"repo", "site"},
                                {"ops", {{{"create_file", {{"path", "theirs.txt"}, {"content", "t"}}}}}},
                                {"snapshot", false}}));
  }
  // The child `name` of `parent` as lookup presents it, held until the test
  // ends.
  Ino held_lookup(Ino parent, const std::string& name) {
    const ActiveInodeAddr dir = ll_->reference(parent);
    auto found = run(ll_->lookup(dir, name));
    EXPECT_TRUE(found) << name << ": " << found.error().to_string();
    if (!found) return 0;
    held_.push_back(std::move(found->addr));
    return found->attrs.ino;
  }
  // Writes `text` at 0 of `ino`, then spawns its flush and returns once the
  // fake holds the flush's ApplyOps (with `state`, the writer and the
  // file's incarnation lock taken); "/release" lets it go.
  auto spawn_held_flush(Ino ino, std::string_view text) {
    EXPECT_TRUE(write(ino, 0, text));
    clear();
    fault({{"method", "ApplyOps"}, {"action", "hold"}, {"count", 1}});
    auto flush_owning = [](NoluLL ll, ActiveInodeAddr addr) -> platform::Task<Result<void, LLError>> {
      co_return co_await ll.flush_file(addr);
    };
    auto flushing = platform::spawn(flush_owning(*ll_, ll_->reference(ino)));
    EXPECT_TRUE(fake_->wait_for("held", "ApplyOps", 1));
    return flushing;
  }
  // Waits for a spawned operation; the test fails unless it succeeded.
  template <class Spawned>
  void expect_joined_ok(Spawned spawned) {
    auto joined = platform::testing::join_blocking(std::move(spawned));
    ASSERT_TRUE(joined);
    ASSERT_TRUE(*joined) << joined->error().to_string();
  }
  FileWal& wal() { return *file_wal(*ll_); }
  FileWalKey key(Ino ino) { return current_wal_key(*ll_, ino).value(); }
  std::string buffered(Ino ino) {
    const std::optional<platform::SharedBytes> bytes = wal().read(key(ino), 0, 1 << 20);
    return bytes ? std::string(bytes->as_string_view()) : "<no entry>";
  }
  bool dirty(const FileWalKey& k) {
    const auto info = wal().inspect(k);
    return info && info->dirty;
  }
  // The one operation of every ApplyOps call so far, oldest first.
  std::vector<nlohmann::json> sent_ops() {
    std::vector<nlohmann::json> ops;
    for (const auto& call : calls("ApplyOps")) ops.push_back(call["request"]["messages"][0]["ops"][0]);
    return ops;
  }
  std::size_t snapshots() { return calls("SnapshotChange").size(); }
  // The entry `name` of the tree the inode `dir` presents.
  std::optional<TreeEntry> presented_entry(Ino dir, const std::string& name) {
    const vcs::TreeOid* tree = entry(dir).backing.tree_id();
    if (tree == nullptr) return std::nullopt;
    auto listed = run(ll_->data()->list_tree("acme", repo_name_, *tree));
    if (!listed) return std::nullopt;
    for (const TreeEntry& e : *listed) {
      if (e.name == name) return e;
    }
    return std::nullopt;
  }

  // Set before SetUp by fixtures that need them.
  std::string repo_under_test_ = "site";
  // More files of acme/site ({path: content}).
  nlohmann::json extra_files_ = nlohmann::json::object();
  bool conflicted_readme_ = false;
  std::shared_ptr<RepoServices> services_;
  Ino src_ = 0;
  Ino readme_ = 0;
  Ino main_c_ = 0;
};

// Recovery that refreshes: the op-stale refusal becomes StaleWrite. Records
// "{org}/{repo}" of every call.
class RefreshingServices final : public BasicRepoServices {
 public:
  platform::Task<LLError> refresh_after_stale_write_error(NoluData&, std::string org, std::string repo,
                                                          DataError error, std::uint64_t) override {
    seen.push_back(org + "/" + repo);
    if (is_stale_write(error)) co_return LLError(LLError::StaleWrite{});
    co_return LLError(std::move(error));
  }
  std::vector<std::string> seen;
};

// `Base` (a WriteFlushTest) whose stale-write recovery refreshes.
template <class Base>
class WithRefreshingServices : public Base {
 protected:
  void SetUp() override {
    refreshing_ = std::make_shared<RefreshingServices>();
    this->services_ = refreshing_;
    Base::SetUp();
  }
  std::shared_ptr<RefreshingServices> refreshing_;
};

}  // namespace nolu::core::test
