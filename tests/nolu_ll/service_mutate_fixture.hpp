#pragma once
// The fixture of the namespace-mutation tests against the fake service:
// acme/site with a few tracked files and a committed ignored one, each
// mutation as a call reduced to its error, and the helpers both the removal
// and the making tests use.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "nolu/platform/runtime.hpp"
#include "nolu_data/write_handle/write_handle.hpp"
#include "service_write_fixture.hpp"

namespace nolu::core::test {

// One mutation of (parent, name), its result reduced to the error.
using MutationCall = std::function<Result<void, LLError>(NoluLL&, Ino, const std::string&)>;

struct NamedMutation {
  const char* what;
  MutationCall call;
};

inline Result<void, LLError> mutate_unlink(NoluLL& ll, Ino parent, const std::string& name) {
  const ActiveInodeAddr addr = ll.reference(parent);
  return platform::block_on(ll.unlink(addr, name));
}

inline Result<void, LLError> mutate_rmdir(NoluLL& ll, Ino parent, const std::string& name) {
  const ActiveInodeAddr addr = ll.reference(parent);
  return platform::block_on(ll.rmdir(addr, name));
}

template <class T>
Result<void, LLError> without_value(Result<T, LLError> result) {
  if (!result) return make_unexpected(std::move(result).error());
  return {};
}
inline Result<void, LLError> mutate_create(NoluLL& ll, Ino parent, const std::string& name) {
  const ActiveInodeAddr addr = ll.reference(parent);
  return without_value(platform::block_on(ll.create(addr, name, 0644)));
}
inline Result<void, LLError> mutate_mkdir(NoluLL& ll, Ino parent, const std::string& name) {
  const ActiveInodeAddr addr = ll.reference(parent);
  return without_value(platform::block_on(ll.mkdir(addr, name, 0755)));
}
inline Result<void, LLError> mutate_symlink(NoluLL& ll, Ino parent, const std::string& name) {
  const ActiveInodeAddr addr = ll.reference(parent);
  return without_value(platform::block_on(ll.symlink(addr, name, "target")));
}

// Every mutation of a name in a directory, for the frame's refusals.
inline std::vector<NamedMutation> every_mutation() {
  return {{"unlink", mutate_unlink},
          {"rmdir", mutate_rmdir},
          {"create", mutate_create},
          {"mkdir", mutate_mkdir},
          {"symlink", mutate_symlink}};
}
// The makers, for what they share.
inline std::vector<NamedMutation> makers() {
  return {{"create", mutate_create}, {"mkdir", mutate_mkdir}, {"symlink", mutate_symlink}};
}
// The removals, for what they share.
inline std::vector<NamedMutation> removals() { return {{"unlink", mutate_unlink}, {"rmdir", mutate_rmdir}}; }

// acme/site with src/lib/{a.c,b.c} and a committed ignored file conf.env.
class MutateTest : public test::WriteFlushTest {
 protected:
  void SetUp() override {
    extra_files_ = {{"src/lib/a.c", "a\n"}, {"src/lib/b.c", "b\n"}, {"conf.env", "SECRET=1\n"}};
    WriteFlushTest::SetUp();
  }

  FoundChild look(Ino parent, const std::string& name) {
    const ActiveInodeAddr addr = ll_->reference(parent);
    auto found = run(ll_->lookup(addr, name));
    EXPECT_TRUE(found) << name << ": " << found.error().to_string();
    return found ? std::move(*found) : FoundChild{};
  }
  Result<void, LLError> unlink(Ino parent, const std::string& name) { return mutate_unlink(*ll_, parent, name); }
  Result<void, LLError> rmdir(Ino parent, const std::string& name) { return mutate_rmdir(*ll_, parent, name); }
  Result<CreatedFile, LLError> create(Ino parent, const std::string& name, std::uint32_t mode) {
    const ActiveInodeAddr addr = ll_->reference(parent);
    return run(ll_->create(addr, name, mode));
  }
  Result<FoundChild, LLError> mkdir(Ino parent, const std::string& name, std::uint32_t mode) {
    const ActiveInodeAddr addr = ll_->reference(parent);
    return run(ll_->mkdir(addr, name, mode));
  }
  Result<FoundChild, LLError> symlink(Ino parent, const std::string& name, const std::string& target) {
    const ActiveInodeAddr addr = ll_->reference(parent);
    return run(ll_->symlink(addr, name, target));
  }
  std::optional<Ino> indexed(Ino parent, const std::string& name) { return names(*ll_).get(parent, name); }
  // Change calls so far (reads of trees and blobs are no change).
  std::size_t changes_sent() { return calls("ApplyOps").size() + snapshots(); }
  // A local-only file made in the repository's local root, as a program
  // writing an ignored path leaves it.
  void local_file(const std::string& name, std::string_view text) {
    auto node = ephemeral(*ll_).create_file(write_test_bytes(text), 0644);
    ASSERT_TRUE(node);
    ASSERT_TRUE(EphemeralHeap::add_child(local_root(), name, *node));
  }
  // A local directory at `path` below the repository's local root.
  ActiveEphemeralId local_dir(const std::string& path) {
    auto made = ensure_ephemeral_parent_dir(*ll_, "acme", repo_name_, path);
    EXPECT_TRUE(made);
    return made ? *made : ActiveEphemeralId{};
  }
  std::string not_found(Ino parent, const std::string& name) {
    return "'" + name + "' not found in inode " + std::to_string(parent);
  }
};

// A stale-write recovery that refreshes.
class MutateStaleTest : public WithRefreshingServices<MutateTest> {};

}  // namespace nolu::core::test
