// update_path_tree_oids_inner on the snapshot route, the written directory
// 16 levels below its mount (a chain of 17 directories, every one named in
// the snapshot's tree states, plus 8 states off the chain), unfenced (it
// checks the publication and holds `state`) and fenced, each in a task.
// Reference, in the same run: the bare map work the update cannot avoid:
// the same parent walk (resolve_repo_location) and one backing write per
// chain directory, straight on the inode table. No tree is listed: the
// organisation's client never connects, so a listing would fail the run.
#include <benchmark/benchmark.h>

#include <optional>
#include <string>
#include <vector>

#include "nolu/platform/runtime.hpp"
#include "nolu_data/write_handle/write_handle.hpp"
#include "nolu_ll/inode_store.hpp"
#include "nolu_ll/nolu_ll_internal.hpp"
#include "nolu_ll_bench_layer.hpp"

namespace nolu::core {
namespace {

constexpr int kChainDepth = 16;

vcs::TreeOid tree(std::uint8_t seed) {
  vcs::TreeOid oid;
  oid.value.fill(seed);
  return oid;
}

struct Chain {
  std::optional<NoluLL> ll;
  std::vector<Ino> dirs;  // the mount first
  SnapshotTreeUpdate update;

  Chain() {
    bench::MountedLayer mounted = bench::offline_layer_with_mount();
    ll = std::move(mounted.ll);
    const Ino mount = mounted.mount;
    dirs.push_back(mount);
    std::string path;
    update.root_tree_id = tree(1);
    update.path_tree_states.push_back({"", tree(1)});
    for (int d = 1; d <= kChainDepth; ++d) {
      const std::string name = "directory-" + std::to_string(d);
      const Ino ino = allocate_or_reuse_ino(*ll, dirs.back(), name);
      (void)inodes(*ll).itable.insert_if_absent(InoEntry::new_with_repo(
          ino, name, dir(ino, dirs.back()), Backing::stored(StoredOid::tree({})), mount, false, RepoId{1}));
      dirs.push_back(ino);
      path += (path.empty() ? "" : "/") + name;
      update.path_tree_states.push_back({path, tree(static_cast<std::uint8_t>(d + 1))});
    }
    for (int i = 0; i < 8; ++i) update.path_tree_states.push_back({"elsewhere/" + std::to_string(i), tree(99)});
  }

  static INode dir(Ino ino, Ino parent) { return INode{parent, {}, {}, ino, 0, 0, 0, 0755, INodeType::Directory}; }

  static Chain& get() {
    static Chain chain;
    return chain;
  }
};

void BM_UpdateTreeIdsSnapshotRoute(benchmark::State& state) {
  Chain& chain = Chain::get();
  const bool fenced = state.range(0) != 0;
  auto loop = [&]() -> platform::Task<void> {
    for (auto _ : state) {
      auto done = co_await update_path_tree_oids_inner(*chain.ll, chain.dirs.back(), chain.update, false, fenced);
      if (!done) state.SkipWithError(done.error().to_string().c_str());
      benchmark::DoNotOptimize(done);
    }
  };
  platform::block_on(loop());
}
BENCHMARK(BM_UpdateTreeIdsSnapshotRoute)->ArgName("fenced")->Arg(0)->Arg(1)->UseRealTime();

void BM_UpdateTreeIdsReference(benchmark::State& state) {
  Chain& chain = Chain::get();
  auto loop = [&]() -> platform::Task<void> {
    for (auto _ : state) {
      benchmark::DoNotOptimize(resolve_repo_location(*chain.ll, chain.dirs.back()));
      for (std::size_t k = 0; k < chain.dirs.size(); ++k) {
        Backing backing = Backing::stored(StoredOid::tree(chain.update.path_tree_states[k].tree_id));
        inodes(*chain.ll).itable.modify(chain.dirs[k], [&](InoEntry& e) { std::swap(e.backing, backing); });
      }
    }
    co_return;
  };
  platform::block_on(loop());
}
BENCHMARK(BM_UpdateTreeIdsReference)->UseRealTime();

}  // namespace
}  // namespace nolu::core
