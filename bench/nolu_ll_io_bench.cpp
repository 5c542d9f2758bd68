// Reads and listings of the inode layer, each against a reference doing
// the bare work in the same run:
//   NoluLL::read of a 64 MiB file whose   vs memcpy of the same pieces out
//   blob is in the blob cache, in 4 MiB      of a 64 MiB buffer into fresh
//   pieces                                   buffers, and pread of a 64 MiB
//                                            tmpfs file in 4 MiB pieces
//   NoluLL::opendir + readdir of a        vs the tree cache's listing of the
//   directory whose 10,000-entry tree is     same tree copied into (name,
//   cached                                   attributes) pairs
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "nolu/platform/runtime.hpp"
#include "nolu_data/nolu_data.hpp"
#include "nolu_ll/inode_store.hpp"
#include "nolu_ll/nolu_ll_internal.hpp"

namespace nolu::core {
namespace {

// An exact multiple of kIoPiece: 64 MiB / 4 MiB gives 16 pieces. The read loops step by kIoPiece
// and treat a shorter piece as a failure, so a size that leaves a remainder would make the last
// piece fail.
constexpr std::size_t kIoFileSize = 64u << 20;
constexpr std::uint32_t kIoPiece = 4u << 20;
constexpr std::size_t kIoTreeEntries = 10000;

// One layer for the whole run (no service): acme/web mounted; big.bin
// whose 64 MiB blob is in the blob cache; big/ whose 10,000-entry tree is
// in the tree cache.
struct IoLayer {
  std::optional<NoluLL> ll;
  Ino mount = 0;
  Ino big = 0;
  Ino dir = 0;
  vcs::BlobOid blob{};
  vcs::TreeOid tree{};
  // Kept for the whole run, since the memcpy and tmpfs references read the same content that
  // big.bin serves.
  std::vector<std::uint8_t> bytes;

  IoLayer() {
    NoluConfig config;
    config.api_base_url = "http://127.0.0.1:9";
    config.prefetch_enabled = false;
    config.orgs.push_back(OrgConfig{"acme", platform::SecretString("key"), {}, MountedRepos::all()});
    ll.emplace(*platform::block_on(NoluLL::new_with_runtime_options(std::move(config), TaskSpawner::runtime(), {})));
    const Ino org = *ll->org_dir_addr("acme");
    mount = allocate_or_reuse_ino(*ll, org, "web");
    // The mount has to be in place before add() runs, because add() hangs its entries below it.
    register_structural(
        *ll,
        InoEntry::new_with_repo(mount, "web", INode{org, {}, {}, mount, 0, 0, 0, 0755, INodeType::Directory},
                                Backing::stored(StoredOid::tree({})), mount, false, intern_repo_id(*ll, "acme", "web")),
        StructuralNode::repo_mount(std::make_shared<const RepoMountInfo>(
            RepoMountInfo{std::make_shared<const std::string>("web-id"), "acme", "web", std::nullopt, mount, true})));

    bytes.resize(kIoFileSize);
    // The factor is odd, so the low byte runs through all 256 values before it repeats; index 2
    // gives 262, stored as 6.
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 131);
    // The id is made up, not computed from the content. It must be set before the two statements
    // below: the entry's backing and the cache key have to carry the same bytes, or the read would
    // miss the cache with no service to fall back on.
    blob.value[0] = 0xb1;
    big = add("big.bin", INodeType::File, Backing::stored(StoredOid::blob(blob)));
    ll->data()->cache_bundle().blob_cache().insert(ObjectKey(blob.value.begin(), blob.value.end()),
                                                   platform::SharedBytes::copy_of(bytes));

    std::vector<TreeEntry> entries;
    entries.reserve(kIoTreeEntries);
    for (std::size_t i = 0; i < kIoTreeEntries; ++i) {
      vcs::BlobOid id;
      // The index itself fills the first bytes of the id, so the 10,000 ids all differ. No content
      // is cached for them; the listing needs only names, kinds, sizes and ids.
      std::memcpy(id.value.data(), &i, sizeof i);
      char name[32];
      // Zero padding makes name order equal to index order: file-000009.txt comes before
      // file-000010.txt, so the entries are built already sorted.
      std::snprintf(name, sizeof name, "file-%06zu.txt", i);
      entries.push_back(TreeEntry{name, INodeType::File, 100 + i, StoredOid::blob(id), GitMode::regular()});
    }
    tree.value[0] = 0x7e;
    ll->data()->cache_bundle().tree_cache().insert(ObjectKey(tree.value.begin(), tree.value.end()),
                                                   TreeListing::make(entries));
    dir = add("big", INodeType::Directory, Backing::stored(StoredOid::tree(tree)));
  }

  // Pinned, as the facade's pin map would hold what it walked.
  Ino add(const std::string& name, INodeType kind, Backing backing) {
    const Ino ino = allocate_or_reuse_ino(*ll, mount, name);
    // A file gets the size of the cached blob, which holds for big.bin, the one file added here.
    // Another file of a different length would need its own size.
    InoEntry entry = InoEntry::new_with_repo(
        ino, name, INode{mount, {}, {}, ino, kind == INodeType::File ? kIoFileSize : 0, 0, 0, 0644, kind},
        std::move(backing), mount, false, intern_repo_id(*ll, "acme", "web"));
    entry.pinned = true;
    (void)inodes(*ll).itable.insert_if_absent(std::move(entry));
    return ino;
  }

  static IoLayer& get() {
    // Built on the first call and then shared. Each benchmark calls get() before its timed loop,
    // so the setup is not measured.
    static IoLayer layer;
    return layer;
  }
};

void BM_ReadCachedFile(benchmark::State& state) {
  IoLayer& layer = IoLayer::get();
  auto loop = [&]() -> platform::Task<void> {
    // The reference and the open handle are taken once, ahead of the loop, so only the reads are
    // timed.
    const ActiveInodeAddr addr = layer.ll->reference(layer.big);
    auto handle = co_await layer.ll->open(addr, 0);
    if (!handle) {
      state.SkipWithError("open failed");
      co_return;
    }
    for (auto _ : state) {
      for (std::uint64_t offset = 0; offset < kIoFileSize; offset += kIoPiece) {
        auto piece = co_await layer.ll->read(*handle, offset, kIoPiece);
        if (!piece || piece->size() != kIoPiece) state.SkipWithError("read failed");
        benchmark::DoNotOptimize(piece->data());
      }
    }
  };
  // One block_on drives the whole loop, so the cost of entering the runtime is not paid on every
  // iteration.
  platform::block_on(loop());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kIoFileSize));
}
BENCHMARK(BM_ReadCachedFile)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_ReadReferenceMemcpy(benchmark::State& state) {
  IoLayer& layer = IoLayer::get();
  for (auto _ : state) {
    for (std::size_t offset = 0; offset < kIoFileSize; offset += kIoPiece) {
      // Allocated without zeroing, so the reference pays for a fresh buffer and one copy but not
      // for an extra pass over the memory.
      auto piece = std::make_shared_for_overwrite<std::uint8_t[]>(kIoPiece);
      std::memcpy(piece.get(), layer.bytes.data() + offset, kIoPiece);
      benchmark::DoNotOptimize(piece.get());
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kIoFileSize));
}
BENCHMARK(BM_ReadReferenceMemcpy)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_ReadReferenceTmpfs(benchmark::State& state) {
  IoLayer& layer = IoLayer::get();
  // A writable array, because mkstemp replaces the trailing X characters in place.
  char path[] = "/dev/shm/nolu-io-bench-XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0 || write(fd, layer.bytes.data(), kIoFileSize) != static_cast<ssize_t>(kIoFileSize)) {
    state.SkipWithError("tmpfs file");
    if (fd >= 0) close(fd);
    return;
  }
  // The name goes at once, but the data stays readable through fd until the close below, so
  // nothing is left behind in tmpfs.
  unlink(path);
  // One buffer serves every piece, so unlike the memcpy reference this loop does no allocation.
  std::vector<std::uint8_t> buffer(kIoPiece);
  for (auto _ : state) {
    for (std::size_t offset = 0; offset < kIoFileSize; offset += kIoPiece) {
      if (pread(fd, buffer.data(), kIoPiece, static_cast<off_t>(offset)) != static_cast<ssize_t>(kIoPiece)) {
        state.SkipWithError("pread");
      }
      benchmark::DoNotOptimize(buffer.data());
    }
  }
  close(fd);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kIoFileSize));
}
BENCHMARK(BM_ReadReferenceTmpfs)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_OpendirCachedTree(benchmark::State& state) {
  IoLayer& layer = IoLayer::get();
  auto loop = [&]() -> platform::Task<void> {
    const ActiveInodeAddr addr = layer.ll->reference(layer.dir);
    for (auto _ : state) {
      // Opened anew on each iteration, so building the handle and dropping it again are part of
      // the measured time.
      auto handle = co_await layer.ll->opendir(addr);
      // The handle must hold exactly the tree's entries; extra ones, such as dot names, would fail
      // this check.
      if (!handle || handle->entries().size() != kIoTreeEntries) state.SkipWithError("opendir failed");
      std::vector<DirEntry> entries = co_await readdir(*layer.ll, *handle);
      benchmark::DoNotOptimize(entries.data());
    }
  };
  platform::block_on(loop());
}
BENCHMARK(BM_OpendirCachedTree)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_OpendirReference(benchmark::State& state) {
  IoLayer& layer = IoLayer::get();
  NoluData& data = *layer.ll->data();
  auto loop = [&]() -> platform::Task<void> {
    for (auto _ : state) {
      // Asks the data layer directly by tree id, so the inode layer's opendir and readdir are left
      // out of this time.
      auto listing = co_await data.list_tree_shared("acme", "web", layer.tree);
      std::vector<DirEntry> entries;
      entries.reserve((*listing)->size());
      for (const TreeEntryRef entry : **listing) {
        // The inode number is a plain 0: the reference copies names and attributes but allocates
        // no inodes.
        entries.push_back(DirEntry{std::string(entry.name),
                                   INode{layer.dir, {}, {}, 0, entry.size, 0, 0, 0644, entry.entry_type}});
      }
      // What readdir hands out: a copy of the listing.
      std::vector<DirEntry> copy = entries;
      benchmark::DoNotOptimize(copy.data());
    }
  };
  platform::block_on(loop());
}
BENCHMARK(BM_OpendirReference)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace nolu::core
