// Construction of the inode layer, its root accessor and the state record.
#include "nolu_ll/init.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <system_error>

#include <fmt/format.h>

#include "nolu/platform/log.hpp"
#include "nolu/platform/sys.hpp"
#include "nolu_data/cache/bundle.hpp"
#include "nolu_ll/inner.hpp"
#include "nolu_ll/nolu_ll_internal.hpp"
#include "write_wal/wal_heap.hpp"

namespace nolu::core {

namespace {

// Builds a whole inode layer from a configuration and hands it out as a handle over one shared
// record. build_layer gathers its pieces in locals, so a failing step returns an error and the
// locals unwind, then moves them into NoluLLParts, from which the record fills its own maps. The
// write-back buffer can be made only once the record exists, because its backend points into it,
// and the layout roots come last because they work on the finished layer. The accessors at the end
// hand out references into that record.
constexpr std::size_t kWatchEventCapacity = 1024;

// The write-back backend's read of a stored file's whole content.
platform::Task<Result<std::optional<vcs::Bytes>, LLError>> read_stored_content(std::weak_ptr<NoluLLInner> layer,
                                                                              Ino ino) {
  // The lock is taken per call, and the handle made from it lives in this coroutine's frame, so
  // the record stays alive across the await even if the last outside handle goes meanwhile.
  std::shared_ptr<NoluLLInner> strong = layer.lock();
  if (!strong) co_return make_unexpected(LLError::internal("NoluLL dropped before WAL backend call"));
  NoluLL ll(std::move(strong));
  co_return co_await read_full_blob(ll, ino);
}

// The write-back backend's publication of a dirty file.
platform::Task<Result<vcs::BlobOid, LLError>> flush_stored_bytes(std::weak_ptr<NoluLLInner> layer, FileWalKey key,
                                                                std::span<const std::uint8_t> content,
                                                                PublishAttempts attempts) {
  // Only the view of `content` is kept in the coroutine frame, not the bytes, so the caller must
  // keep them alive until this task has finished.
  std::shared_ptr<NoluLLInner> strong = layer.lock();
  if (!strong) co_return make_unexpected(LLError::internal("NoluLL dropped before WAL backend call"));
  NoluLL ll(std::move(strong));
  co_return co_await flush_stored_content(ll, key, content, attempts);
}

// Creates `dir` and its missing parents owner-only; existing directories
// are left as they are.
Result<void, std::error_code> create_dirs_owner_only(const std::filesystem::path& dir) {
  std::filesystem::path partial;
  for (const auto& part : dir) {
    partial /= part;
    // For /a/b/c this tries "/", "/a", "/a/b" and "/a/b/c" in turn. A component that is already
    // there gives EEXIST and is passed over, with its mode untouched.
    if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) {
      return make_unexpected(std::error_code(errno, std::generic_category()));
    }
  }
  std::error_code ec;
  // EEXIST is also what mkdir reports for a plain file, so the loop alone does not prove that a
  // directory is there.
  if (!std::filesystem::is_directory(dir, ec)) {
    return make_unexpected(ec ? ec : std::make_error_code(std::errc::not_a_directory));
  }
  return {};
}

// The root passes no parent, and repo_location_with_root stops its upward walk on that;
// organisation directories pass the root. The caller supplies `now`, so all directories seeded in
// one construction carry the same time.
INode directory_attrs(Ino ino, std::optional<Ino> parent, const NoluConfig& config, WallTime now) {
  return INode{parent, now, now, ino, 0, config.uid, config.gid, 0755, INodeType::Directory};
}

// The steps of construction up to the shared record; the caller's span and
// failure event wrap it.
platform::Task<Result<NoluLL, LLError>> build_layer(NoluConfig config, TaskSpawner spawner,
                                                   std::shared_ptr<OnInvalidate> invalidator,
                                                   std::shared_ptr<RepoServices> services) {
  // Checked before the task below is spawned or any directory is made, so a bad layout leaves
  // nothing to undo.
  NOLU_CO_TRY_VOID(config.validate_layout());

  // The conflict cache's database opens while the rest is built; its task
  // ends with this one.
  platform::AbortOnDrop<Result<ConflictCache<FileWalKey, FileWalKeySerializer>, platform::Fault>> conflicts_opening(
      platform::spawn([capacities = CacheCapacities::from(config.cache)] {
        // The capacities are computed into the capture, so the task holds no reference to
        // `config`, which is moved away further down.
        return build_conflict_cache<FileWalKey, FileWalKeySerializer>(capacities);
      }));

  InodeTable itable;
  StructuralTables tables;

  NOLU_CO_AWAIT_TRY(auto created, NoluData::create(config));
  std::shared_ptr<NoluData> data = std::move(created);

  const WallTime now = std::chrono::system_clock::now();
  InoEntry root = InoEntry::create(NoluLL::kRoot, "", directory_attrs(NoluLL::kRoot, std::nullopt, config, now),
                                   Backing::empty(), std::nullopt, false);
  // release_one leaves a pinned entry in the table even when its count reaches zero, and
  // hold_parent takes no count on it, so the root does not depend on its children's counts.
  root.pinned = true;
  // A true result means the number was already taken, which in this fresh local table is an
  // internal error.
  if (itable.insert_if_absent(std::move(root))) {
    co_return make_unexpected(LLError::internal("failed to insert root inode into itable"));
  }

  // Every configured organisation takes a number, whether or not its
  // directory comes to exist.
  Ino next_ino = NoluLL::kRoot + 1;
  const std::string vcs_url = config.vcs_url();
  for (const OrgConfig& org : config.orgs) {
    // The number is taken before anything can skip the organisation. With three organisations of
    // which the second has no client, the directories get kRoot + 1 and kRoot + 3, kRoot + 2 stays
    // unused, and next_ino ends at kRoot + 4.
    const Ino ino = next_ino++;
    auto client = build_nolu_client(org.api_key, config.api_base_url, vcs_url, config.client_retry_budget);
    // One organisation's failure does not fail the layer: it gets neither a directory nor a sync,
    // and the others go on.
    if (!client) {
      NOLU_ERROR(kLLInitTarget, fmt::format("failed to create a nolu client for org {}. skipping...", org.name));
      continue;
    }
    NoluData::ReadOnlyNames read_only;
    for (const RepoOptions& repo : org.repos) {
      if (repo.read_only) read_only.insert(repo.name);
    }
    // With a layout configured, no organisation directories are seeded here;
    // initialize_layout_roots runs on the finished layer instead. The client is registered with
    // the data layer in both cases, before the layout is resolved.
    if (!config.layout) {
      InoEntry dir = InoEntry::create(ino, org.name, directory_attrs(ino, NoluLL::kRoot, config, now),
                                      Backing::empty(), std::nullopt, false);
      NOLU_CO_TRY(seed_structural_node_into(itable, tables, std::move(dir), StructuralNode::org_dir(org.name)));
    }
    data->add_org_sync(org.name, std::move(*client), org.mounted_repos, std::move(read_only));
  }

  std::shared_ptr<const NamespaceLayout> layout;
  if (config.layout) {
    std::string layout_org = NOLU_CO_TRY(config.layout_org());
    platform::Task<Result<NamespaceLayout, DataError>> resolving =
        data->resolve_layout(std::move(layout_org), *config.layout);
    NOLU_CO_AWAIT_TRY(auto resolved, std::move(resolving));
    layout = std::make_shared<const NamespaceLayout>(std::move(resolved));
  }

  std::shared_ptr<Prefetcher> prefetcher;
  if (config.prefetch_enabled) {
    prefetcher = Prefetcher::create(data, PrefetchSettings::from(config), data->blob_budget());
  }

  // There are two results to unpack: the outer one tells whether the task delivered anything, and
  // the inner one whether the cache could be built.
  auto conflicts_joined = co_await conflicts_opening.join();
  if (!conflicts_joined) co_return make_unexpected(LLError::internal(conflicts_joined.error().to_string()));
  auto conflicts = std::move(*conflicts_joined);
  if (!conflicts) co_return make_unexpected(LLError(DataError(std::move(conflicts).error())));

  // Once a process: the private heap directories that killed processes
  // left in the temporary directory go before this layer adds its own.
  static std::once_flag swept_orphans;
  std::call_once(swept_orphans, [] {
    // The result is dropped on purpose: a failed sweep does not stop construction.
    static_cast<void>(HeapDir::remove_orphaned_private_dirs({"nolufs-wal", "nolufs-ephemeral"}));
  });
  std::optional<HeapDir> ephemeral_dir;
  std::filesystem::path ephemeral_path;
  if (std::optional<std::filesystem::path> configured = config.cache.ephemeral_dir()) {
    // "ephemeral" inside the cache directory is ours: a file or link there
    // goes. A directory that cannot be made now (a full disk) the heap
    // makes when it first stores something; one that cannot be used at all
    // gives way to a private one (EphemeralHeap::create).
    (void)platform::sys::remove_unless_directory(*configured);
    (void)create_dirs_owner_only(*configured);
    // ephemeral_dir stays empty on this branch, so the record owns no directory to remove and the
    // configured one outlives the layer.
    ephemeral_path = std::move(*configured);
  } else {
    auto made = unique_temp_dir("nolufs-ephemeral");
    if (!made) co_return make_unexpected(LLError::system(made.error()));
    // The path is read before the next line moves the directory object away. That object must
    // reach the record, since the directory is locked only while it lives.
    ephemeral_path = made->path();
    ephemeral_dir.emplace(std::move(*made));
  }
  // Declared after ephemeral_dir, so on an early return below the heap is destroyed first and the
  // private directory after it, the same order as in the record.
  auto ephemeral = EphemeralHeap::create(ephemeral_path / "heap_chunks", kEphemeralHeapBytes);
  if (!ephemeral) co_return make_unexpected(LLError::from_ephemeral_heap(ephemeral.error()));

  auto wal_heap = open_wal_heap(config.wal, config.cache.disk);
  if (!wal_heap) co_return make_unexpected(LLError::system(wal_heap.error()));
  // A copy, because `config` is moved into the record before the write-back buffer is created.
  WalConfig wal_config = config.wal;

  // The channel comes with a first receiver that nothing here reads, so the block below destroys
  // it at once and only the sender is kept.
  auto [events, first_receiver] = platform::BroadcastChannel<WatchEvent>::create(kWatchEventCapacity);
  { auto dropped = std::move(first_receiver); }

  // Move what the local tables hold into the record's own maps.
  // The layer's own services reach it once it exists.
  const std::shared_ptr<DefaultRepoServices> own_services =
      services ? nullptr : std::make_shared<DefaultRepoServices>();
  // `services` is tested for null once more and then moved; own_services was chosen above, while
  // the pointer was still intact. Exactly one of the two is set, which keeps the record's services
  // non-null.
  NoluLLParts parts{.config = std::move(config),
                    .spawner = spawner,
                    .layout = std::move(layout),
                    .entries = {},
                    .nodes = {},
                    .org_dirs = {},
                    .data = std::move(data),
                    .conflicts = std::move(*conflicts),
                    .ephemeral_dir = std::move(ephemeral_dir),
                    .ephemeral = std::move(*ephemeral),
                    .prefetcher = std::move(prefetcher),
                    .invalidator = std::move(invalidator),
                    .services = services ? std::move(services) : own_services,
                    .events = std::move(events),
                    .next_ino = next_ino};
  // The callbacks see const references, so these are copies; the local tables go when this
  // function ends.
  itable.scan([&](Ino, const InoEntry& entry) { parts.entries.push_back(entry); });
  tables.nodes.for_each([&](Ino ino, const StructuralNode& node) { parts.nodes.emplace_back(ino, node); });
  tables.org_dirs_by_name.for_each([&](const std::string& name, Ino ino) { parts.org_dirs.emplace_back(name, ino); });
  auto inner = std::make_shared<NoluLLInner>(std::move(parts));
  if (own_services) own_services->attach(inner);

  // The backend reaches the two components it reads; each pointer shares
  // the record's ownership, so holding it keeps the whole record. Stored
  // content it reads, and dirty content it publishes, through the layer,
  // held weakly.
  NoluWalBackend backend(std::shared_ptr<InodeStore>(inner, &inner->inodes),
                         std::shared_ptr<PathPublications>(inner, &inner->publications),
                         [layer = std::weak_ptr<NoluLLInner>(inner)](Ino ino) { return read_stored_content(layer, ino); },
                         [layer = std::weak_ptr<NoluLLInner>(inner)](FileWalKey key, std::span<const std::uint8_t> content,
                                                                     PublishAttempts attempts) {
                           // `layer` is passed by value, so the coroutine has its own weak pointer
                           // and does not depend on this lambda's captures staying alive.
                           return flush_stored_bytes(layer, key, content, attempts);
                         });
  auto wal = FileWal::create(std::move(*wal_heap), std::move(wal_config), std::move(backend));
  // Must come before the next line, which moves `wal` into the record.
  FileWal::start_sweeper(wal, spawner);
  // The slot is filled before any handle leaves this function; file_wal aborts the process if it
  // finds it empty.
  if (!inner->inodes.file_wal.set(std::move(wal))) co_return make_unexpected(LLError::internal("file_wal already initialized"));

  NoluLL layer(std::move(inner));
  // Runs on a complete layer with its buffer in place. An error here drops the layer, and the
  // caller gets no half-built handle.
  NOLU_CO_AWAIT_TRY_VOID(initialize_layout_roots(layer));
  co_return layer;
}

}  // namespace

Result<HeapDir, IoError> unique_temp_dir(std::string_view prefix) { return HeapDir::create_private(prefix); }

Result<sdk::NoluClient, sdk::BuildError> build_nolu_client(platform::SecretString api_key,
                                                           std::string_view api_base_url, std::string grpc_endpoint,
                                                           std::optional<std::chrono::milliseconds> retry_budget) {
  sdk::NoluClientBuilder builder = sdk::NoluClient::builder();
  builder.with_base_url(fmt::format("{}/v1", api_base_url))
      .with_api_key(std::move(api_key))
      .with_grpc_endpoint(std::move(grpc_endpoint));
  // The test is on the optional, not on its value, so a budget of zero milliseconds still replaces
  // the default.
  if (retry_budget) {
    sdk::RetryConfig retry;
    retry.max_elapsed_time = *retry_budget;
    builder.with_retry(std::move(retry));
  }
  return std::move(builder).build();
}

// Members are built in their declaration order, not in the order of this list. `names` therefore
// receives the inode table's address before `inodes` is constructed and may only keep it until
// then.
NoluLLInner::NoluLLInner(NoluLLParts parts)
    : events(std::move(parts.events)),
      invalidator(std::move(parts.invalidator)),
      services(std::move(parts.services)),
      prefetcher(std::move(parts.prefetcher)),
      ephemeral_dir(std::move(parts.ephemeral_dir)),
      ephemeral(std::move(parts.ephemeral)),
      data(std::move(parts.data)),
      names(parts.next_ino, &inodes.itable),
      inodes(std::move(parts.conflicts)),
      layout(std::move(parts.layout)),
      spawner(std::move(parts.spawner)),
      config(std::move(parts.config)) {
  // The maps are filled in the body, once all members exist and before anyone else can reach the
  // record, so the three loops need no common lock.
  for (InoEntry& entry : parts.entries) inodes.itable.insert_or_replace(std::move(entry));
  for (auto& [ino, node] : parts.nodes) inodes.structure.nodes.insert_or_assign(ino, std::move(node));
  for (auto& [name, ino] : parts.org_dirs) inodes.structure.org_dirs_by_name.insert_or_assign(std::move(name), ino);
}

// InodeStore's own destructor closes the gate again; close_gate swaps in an empty ticket, so that
// second call no longer carries this one.
NoluLLInner::~NoluLLInner() { inodes.close_gate(); }

NoluLLInner& layer_state(const NoluLL& ll) noexcept { return *ll.inner_; }

std::weak_ptr<NoluLLInner> weak(const NoluLL& ll) noexcept { return ll.inner_; }

platform::Task<Result<NoluLL, LLError>> NoluLL::new_with_runtime_options(NoluConfig config, TaskSpawner spawner,
                                                                        std::shared_ptr<OnInvalidate> invalidator,
                                                                        std::shared_ptr<RepoServices> services) {
  log::Span span(log::Level::Debug, kLLInitTarget, "new_with_runtime_options");
  auto built = co_await build_layer(std::move(config), std::move(spawner), std::move(invalidator), std::move(services));
  // The error is only logged here; the caller still receives it unchanged.
  if (!built) NOLU_DEBUG(kLLInitTarget, "construction failed", log::field("error", built.error().debug_string()));
  co_return built;
}

ActiveInodeAddr NoluLL::root() const {
  log::Span span(log::Level::Debug, kLLLogTarget, "root");
  return ActiveInodeAddr::create(kRoot, inner_->inodes);
}

// The reference points into the record, so a caller that needs the buffer beyond the life of its
// handle must copy the pointer.
const std::shared_ptr<FileWal>& file_wal(const NoluLL& ll) {
  const std::shared_ptr<FileWal>* wal = layer_state(ll).inodes.wal();
  if (wal == nullptr) {
    NOLU_ERROR(kLLInitTarget, "file_wal must be initialized in NoluLL::new");
    std::abort();
  }
  return *wal;
}

const std::shared_ptr<NoluData>& NoluLL::data() const noexcept { return inner_->data; }

// Null when prefetching is turned off in the configuration, so callers must test it.
const std::shared_ptr<Prefetcher>& prefetcher(const NoluLL& ll) noexcept { return layer_state(ll).prefetcher; }

const std::shared_ptr<OnInvalidate>& NoluLL::invalidator() const noexcept { return inner_->invalidator; }

InodeStore& inodes(const NoluLL& ll) noexcept { return layer_state(ll).inodes; }

NameIndex& names(const NoluLL& ll) noexcept { return layer_state(ll).names; }

PathPublications& publications(const NoluLL& ll) noexcept { return layer_state(ll).publications; }

EphemeralHeap& ephemeral(const NoluLL& ll) noexcept { return layer_state(ll).ephemeral; }

// The slot starts from the layout resolved during construction, or from null when none is
// configured.
NamespaceSlot& namespace_slot(const NoluLL& ll) noexcept { return layer_state(ll).layout; }

FileHandles& handles(const NoluLL& ll) noexcept { return layer_state(ll).handles; }

ActiveInodeAddr NoluLL::reference(Ino ino) const { return ActiveInodeAddr::create(ino, inner_->inodes); }

}  // namespace nolu::core
