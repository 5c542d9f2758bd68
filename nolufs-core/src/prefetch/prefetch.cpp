// The prefetcher's walks: one task per tree and per blob (at most
// `concurrency` blob tasks alive per walk), bounded by depth, budget, fill
// and the fetch permits.
#include "prefetch/prefetch.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <optional>
#include <utility>
#include <vector>

#include "config/config.hpp"
#include "nolu/platform/join_set.hpp"
#include "nolu/platform/log.hpp"
#include "nolu_data/nolu_data.hpp"

namespace nolu::core {

namespace {

// Shared by the walk of one hint, all its subtree walks and blob tasks.
struct WalkProgress {
  explicit WalkProgress(double fill) : start_fill(fill) {}
  // The blob cache's fill when the hint was accepted.
  const double start_fill;
  // Blob bytes the tasks of this hint fetched from the service.
  std::atomic<std::uint64_t> fetched{0};

  [[nodiscard]] bool over(std::uint64_t budget) const noexcept {
    return fetched.load(std::memory_order_relaxed) >= budget;
  }
};

enum class BlobKind { Plain, ConflictTerm };

// Entries of a listed tree taken up between two yields of its walk.
constexpr std::size_t kEntriesPerSlice = 256;

}  // namespace

// The room a blob fetch takes in the blob cache's memory tier while it is in
// flight. A prefetch only fills room the cache has: it never makes the cache
// evict what was read for speculative bytes, and bytes on their way count,
// so that the tier and every prefetch under way together stay below the
// fill ratio (the memory budget holds with prefetching on).
class Prefetcher::Room {
 public:
  // The room for `bytes` (a listing's size; 0 when unknown), or none when
  // the tier with what is in flight is at or above the ratio.
  [[nodiscard]] static std::optional<Room> take(const std::shared_ptr<Prefetcher>& self, std::uint64_t bytes) {
    const BlobCache& cache = self->data_->cache_bundle().blob_cache();
    const auto limit = static_cast<std::uint64_t>(static_cast<double>(cache.memory_capacity()) *
                                                  self->settings_.fill_ratio);
    std::uint64_t in_flight = self->in_flight_bytes_.load(std::memory_order_relaxed);
    do {
      if (cache.memory_usage() + in_flight + bytes >= limit) return std::nullopt;
    } while (!self->in_flight_bytes_.compare_exchange_weak(in_flight, in_flight + bytes, std::memory_order_relaxed));
    return Room(self, bytes);
  }
  Room(Room&& other) noexcept : owner_(std::move(other.owner_)), bytes_(std::exchange(other.bytes_, 0)) {}
  Room& operator=(Room&& other) noexcept {
    if (this != &other) {
      give_back();
      owner_ = std::move(other.owner_);
      bytes_ = std::exchange(other.bytes_, 0);
    }
    return *this;
  }
  ~Room() { give_back(); }

 private:
  Room(const std::shared_ptr<Prefetcher>& owner, std::uint64_t bytes) : owner_(owner), bytes_(bytes) {}
  void give_back() noexcept {
    if (auto owner = owner_.lock(); owner && bytes_ != 0) {
      owner->in_flight_bytes_.fetch_sub(bytes_, std::memory_order_relaxed);
    }
    bytes_ = 0;
  }
  std::weak_ptr<Prefetcher> owner_;
  std::uint64_t bytes_;
};

// The tasks of a walk. Each holds a weak reference to the prefetcher and
// takes a strong one only for synchronous steps; across a call it holds the
// NoluData alone, so dropping the prefetcher is never delayed by a walk.
struct Prefetcher::Walk {
  using Weak = std::weak_ptr<Prefetcher>;
  using Progress = std::shared_ptr<WalkProgress>;

  static platform::Task<void> root(Weak weak, std::uint64_t id, Progress progress, std::string org,
                                   std::string repo, vcs::TreeOid tree) {
    co_await walk(weak, std::move(progress), std::move(org), std::move(repo), tree, 0);
    if (auto self = weak.lock()) self->forget(id);
  }

  static platform::Task<void> walk(Weak weak, Progress progress, std::string org, std::string repo,
                                   vcs::TreeOid tree, std::uint64_t depth) {
    std::uint64_t budget = 0;
    platform::AsyncSemaphore permits(0);
    {
      auto self = weak.lock();
      if (!self) co_return;
      budget = self->blob_budget_;
      permits = self->listing_permits_;
    }
    if (progress->over(budget)) co_return;
    Result<TreeList, DataError> listed = make_unexpected(DataError::internal("prefetcher gone"));
    {
      // Held while this tree is listed only: a walk waiting for its
      // subtrees holds none, so nested walks cannot starve each other.
      platform::SemaphorePermit permit = co_await permits.acquire();
      std::shared_ptr<NoluData> data;
      {
        auto self = weak.lock();
        if (!self) co_return;
        data = self->data_;
      }
      if (progress->over(budget)) co_return;
      listed = co_await data->list_tree_shared(org, repo, tree);
    }
    if (!listed) {
      NOLU_DEBUG(kPrefetchLogTarget, "prefetch: list_tree failed (skipping subtree)",
                 log::field("error", listed.error().to_string()));
      co_return;
    }

    // Subtree walks start at once (each waits for a listing permit); blob
    // fetches start as the walk goes, at most `concurrency` of them alive
    // per walk: a task per entry of a wide directory, all queued at once,
    // flooded the runtime ahead of foreground calls and held a frame per
    // entry. A large tree is taken up a slice at a time, with a yield
    // between slices: a cancellation (the filesystem closing, the process
    // exiting) or the prefetcher's end takes effect only at a suspension
    // point, and a slice of subtrees or cached blobs has none.
    platform::JoinSet<void> subtrees;
    platform::JoinSet<void> blobs;
    std::vector<vcs::BlobOid> wanted;
    const TreeListing& entries = **listed;
    for (std::size_t next = 0; next < entries.size(); ++next) {
      if (next > 0 && next % kEntriesPerSlice == 0) co_await platform::yield_now();
      const TreeEntryRef entry = entries[next];
      if (progress->over(budget)) break;
      wanted.clear();
      std::size_t alive = 1;
      {
        auto self = weak.lock();
        if (!self) break;
        const PrefetchSettings& settings = self->settings_;
        alive = settings.concurrency;
        if (const vcs::TreeOid* subtree = entry.oid.as_tree()) {
          if (settings.max_depth && depth >= *settings.max_depth) continue;
          // Only a walk that began below the ratio stops at it; one that
          // began above would otherwise never enter anything.
          if (progress->start_fill < settings.fill_ratio && self->blob_cache_fill() >= settings.fill_ratio) continue;
          if (!self->seen_trees_.insert(*subtree)) continue;
          subtrees.spawn(walk(weak, progress, org, repo, *subtree, depth + 1));
          continue;
        }
        if (const vcs::BlobOid* blob = entry.oid.as_blob()) {
          if (entry.size == 0 || !self->seen_blobs_.insert(*blob)) continue;
          wanted.push_back(*blob);
        } else if (const StoredOid::Conflicted* conflict = entry.oid.as_conflicted()) {
          for (const vcs::BlobOid& term : conflict->adds) {
            if (self->seen_blobs_.insert(term)) wanted.push_back(term);
          }
          for (const vcs::BlobOid& term : conflict->removes) {
            if (self->seen_blobs_.insert(term)) wanted.push_back(term);
          }
        }
      }
      const BlobKind kind = entry.oid.as_blob() != nullptr ? BlobKind::Plain : BlobKind::ConflictTerm;
      // The listing gives a plain blob's size, which bounds its fetch; a
      // conflict's terms come without theirs.
      const std::optional<std::uint64_t> size =
          kind == BlobKind::Plain ? std::optional<std::uint64_t>(entry.size) : std::nullopt;
      for (const vcs::BlobOid& blob : wanted) {
        if (progress->over(budget)) break;
        while (blobs.size() >= alive) log_panic(co_await blobs.join_next());
        blobs.spawn(fetch(weak, progress, org, repo, std::string(entry.name), blob, kind, size));
      }
    }
    listed->reset();

    while (auto done = co_await blobs.join_next()) log_panic(done);
    while (auto done = co_await subtrees.join_next()) log_panic(done);
  }

  static void log_panic(const std::optional<Result<void, platform::JoinError>>& done) {
    if (done && !*done) {
      NOLU_DEBUG(kPrefetchLogTarget, "prefetch task panicked", log::field("error", done->error().to_string()));
    }
  }

  static platform::Task<void> fetch(Weak weak, Progress progress, std::string org, std::string repo,
                                    std::string name, vcs::BlobOid blob, BlobKind kind,
                                    std::optional<std::uint64_t> size) {
    platform::AsyncSemaphore permits(0);
    std::uint64_t budget = 0;
    {
      auto self = weak.lock();
      if (!self) co_return;
      permits = self->fetch_permits_;
      budget = self->blob_budget_;
    }
    platform::SemaphorePermit permit = co_await permits.acquire();
    // Tasks queued for a permit while others spent the budget fetch nothing.
    if (progress->over(budget)) co_return;
    std::shared_ptr<NoluData> data;
    std::optional<Room> room;
    {
      auto self = weak.lock();
      if (!self) co_return;
      data = self->data_;
      room = Room::take(self, size.value_or(0));
      if (!room) {
        // Not fetched: a later walk, once the cache has room, may take it up.
        (void)self->seen_blobs_.remove(blob);
        NOLU_TRACE(kPrefetchLogTarget, "prefetch: blob cache full, blob skipped", log::field("name", name));
        co_return;
      }
    }
    auto fetched = co_await data->prefetch_blob(org, repo, blob, size);
    room.reset();
    if (!fetched) {
      const char* message =
          kind == BlobKind::Plain ? "prefetch blob failed (skipping)" : "prefetch conflict blob failed (skipping)";
      NOLU_DEBUG(kPrefetchLogTarget, message, log::field("name", name),
                 log::field("error", fetched.error().to_string()));
      co_return;
    }
    if (*fetched) progress->fetched.fetch_add(**fetched, std::memory_order_relaxed);
  }
};

PrefetchSettings PrefetchSettings::from(const NoluConfig& config) {
  PrefetchSettings settings;
  if (config.prefetch_depth) settings.max_depth = *config.prefetch_depth;
  settings.concurrency = config.prefetch_concurrency;
  settings.fill_ratio = config.prefetch_fill_ratio;
  return settings;
}

std::shared_ptr<Prefetcher> Prefetcher::create(std::shared_ptr<NoluData> data, PrefetchSettings settings,
                                               std::uint64_t blob_budget) {
  return std::make_shared<Prefetcher>(Private{}, std::move(data), settings, blob_budget);
}

namespace {

PrefetchSettings sanitized(PrefetchSettings settings) {
  settings.concurrency = std::max<std::uint32_t>(settings.concurrency, 1);
  settings.fill_ratio = std::isnan(settings.fill_ratio) ? 0.0 : std::clamp(settings.fill_ratio, 0.0, 1.0);
  return settings;
}

}  // namespace

Prefetcher::Prefetcher(Private, std::shared_ptr<NoluData> data, PrefetchSettings settings, std::uint64_t blob_budget)
    : data_(std::move(data)),
      settings_(sanitized(settings)),
      blob_budget_(blob_budget),
      fetch_permits_(settings_.concurrency),
      listing_permits_(settings_.concurrency) {}

Prefetcher::~Prefetcher() {
  std::unordered_map<std::uint64_t, platform::JoinHandle<void>> walks;
  {
    std::lock_guard lock(walks_mu_);
    walks.swap(walks_);
  }
  // Each root walk's task set cancels the subtree walks and blob tasks it
  // started as the cancellation unwinds it.
  for (auto& [id, handle] : walks) handle.cancel();
}

void Prefetcher::hint(std::string org, std::string repo, const vcs::TreeOid& tree) {
  if (!seen_trees_.insert(tree)) {
    NOLU_TRACE(kPrefetchLogTarget, "tree OID already seen, skipping prefetch");
    return;
  }
  auto progress = std::make_shared<WalkProgress>(blob_cache_fill());
  // Tracked under the lock the walk's end takes to forget itself, so the
  // walk cannot end before it is recorded. spawn never runs the task inline.
  std::lock_guard lock(walks_mu_);
  const std::uint64_t id = next_walk_++;
  walks_.emplace(id, platform::spawn(Walk::root(weak_from_this(), id, std::move(progress), std::move(org),
                                                std::move(repo), tree)));
}

void Prefetcher::forget(std::uint64_t id) {
  std::lock_guard lock(walks_mu_);
  walks_.erase(id);
}

double Prefetcher::blob_cache_fill() const {
  const BlobCache& cache = data_->cache_bundle().blob_cache();
  const std::uint64_t capacity = cache.memory_capacity();
  if (capacity == 0) return 1.0;
  return static_cast<double>(cache.memory_usage()) / static_cast<double>(capacity);
}

std::size_t Prefetcher::running_walks() const {
  std::lock_guard lock(walks_mu_);
  return walks_.size();
}

}  // namespace nolu::core
