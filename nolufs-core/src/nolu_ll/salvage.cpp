// Buffered changes taken out of the write-back buffer by a reset, and their
// publisher (salvage.hpp).
#include "nolu_ll/salvage.hpp"

#include <algorithm>
#include <chrono>
#include <utility>

#include "nolu/platform/log.hpp"
#include "nolu_data/write_handle/write_handle.hpp"
#include "nolu_ll/inner.hpp"
#include "nolu_ll/log_targets.hpp"
#include "nolu_ll/nolu_ll_internal.hpp"
#include "nolu_ll/paths.hpp"

namespace nolu::core {

// ---- the queue ---------------------------------------------------------------------

SalvagedChanges::~SalvagedChanges() {
  std::lock_guard lock(mu_);
  if (publisher_) publisher_->cancel();
}

namespace {
bool same_place(const SalvagedChange& a, const SalvagedChange& b) {
  return a.org == b.org && a.repo == b.repo && a.path == b.path;
}
}  // namespace

bool SalvagedChanges::add(std::vector<SalvagedChange> changes) {
  std::lock_guard lock(mu_);
  for (SalvagedChange& change : changes) {
    auto queued = std::find_if(queue_.begin(), queue_.end(), [&](const SalvagedChange& c) { return same_place(c, change); });
    if (queued == queue_.end()) {
      queue_.push_back(std::move(change));
      continue;
    }
    // A file made here and taken twice before it reached the service is
    // still to be created.
    change.created = change.created || queued->created;
    if (queued == queue_.begin()) ++front_generation_;
    *queued = std::move(change);
  }
  if (running_ || queue_.empty()) return false;
  running_ = true;
  return true;
}

void SalvagedChanges::started(platform::JoinHandle<void> publisher) {
  std::lock_guard lock(mu_);
  publisher_.emplace(std::move(publisher));
}

std::optional<SalvagedChanges::Front> SalvagedChanges::front_or_stop() {
  std::lock_guard lock(mu_);
  if (queue_.empty()) {
    running_ = false;
    return std::nullopt;
  }
  return Front{queue_.front(), front_generation_};
}

void SalvagedChanges::pop_if_front(const Front& published) {
  std::lock_guard lock(mu_);
  if (queue_.empty() || front_generation_ != published.generation || !same_place(queue_.front(), published.change)) {
    return;
  }
  queue_.pop_front();
  ++front_generation_;
}

void SalvagedChanges::supersede(std::string_view org, std::string_view repo, std::string_view path) {
  std::lock_guard lock(mu_);
  const auto covered = [&](const SalvagedChange& c) {
    if (c.org != org || c.repo != repo) return false;
    if (path.empty()) return true;
    const std::string_view queued = c.path;
    return queued == path || (queued.starts_with(path) && queued[path.size()] == '/');
  };
  if (!queue_.empty() && covered(queue_.front())) ++front_generation_;
  std::erase_if(queue_, covered);
}

void SalvagedChanges::rotate() {
  std::lock_guard lock(mu_);
  if (queue_.size() < 2) return;
  queue_.push_back(std::move(queue_.front()));
  queue_.pop_front();
  ++front_generation_;
}

void SalvagedChanges::mark_overtaken(const FileWalKey& key, std::uint64_t generation) {
  std::lock_guard lock(mu_);
  // Marks of keys no reset met are few; past this many they are dropped
  // together, which at worst publishes an overtaken write later.
  constexpr std::size_t kMaxMarks = 4096;
  if (overtaken_.size() >= kMaxMarks) overtaken_.clear();
  overtaken_[key] = generation;
}

bool SalvagedChanges::take_overtaken_mark(const FileWalKey& key, std::uint64_t generation) {
  std::lock_guard lock(mu_);
  const auto found = overtaken_.find(key);
  if (found == overtaken_.end()) return false;
  const bool marked = found->second == generation;
  overtaken_.erase(found);
  return marked;
}

bool SalvagedChanges::empty() const {
  std::lock_guard lock(mu_);
  return queue_.empty();
}

std::size_t SalvagedChanges::size() const {
  std::lock_guard lock(mu_);
  return queue_.size();
}

std::vector<SalvagedChange> SalvagedChanges::queued() const {
  std::lock_guard lock(mu_);
  return {queue_.begin(), queue_.end()};
}

// ---- taking and publishing --------------------------------------------------------

namespace salvage {
namespace {

// The pause after a round in which every queued change failed, doubling up
// to the cap (the write-back buffer's sweeper backs off the same way).
constexpr std::chrono::milliseconds kFirstRetryPause{200};
constexpr std::chrono::milliseconds kRetryPauseCap{5000};

enum class Outcome { Published, Superseded, Dropped, Retry };

std::optional<sdk::StatusCode> status_code(const DataError& error) {
  const auto* sdk_error = error.get<DataError::Sdk>();
  if (sdk_error == nullptr || sdk_error->source.vcs() == nullptr) return std::nullopt;
  const sdk::Status* status = sdk_error->source.vcs()->status();
  return status != nullptr ? std::optional(status->code) : std::nullopt;
}

// Whether the change's path presents a loaded file that holds a buffer
// entry of its own: written here after the reset, so newer than the copy.
bool written_here_since(const NoluLLInner& inner, const SalvagedChange& change) {
  const std::shared_ptr<FileWal>* wal = inner.inodes.wal();
  if (wal == nullptr) return false;
  for (const Ino root : presentation_reset::loaded_repo_roots(inner, change.org, change.repo)) {
    std::optional<Ino> at = root;
    for (const std::string_view component : path_components(change.path)) {
      at = inner.names.get(*at, component);
      if (!at) break;
    }
    if (!at) continue;
    const Ino ino = *at;
    const std::optional<FileWalKey> key = inner.inodes.itable.read(ino, [&](const InoEntry* e) -> std::optional<FileWalKey> {
      if (e == nullptr || e->detached) return std::nullopt;
      return e->key_for(ino);
    });
    if (key && (*wal)->contains(*key)) return true;
  }
  return false;
}

platform::Task<Outcome> publish_one(NoluLL ll, const SalvagedChange& change) {
  NoluLLInner& inner = layer_state(ll);
  if (written_here_since(inner, change)) co_return Outcome::Superseded;
  Result<SnapshotTreeUpdate, DataError> sent = make_unexpected(DataError::internal("buffered change not sent"));
  {
    Result<WriteHandle, DataError> handle = co_await inner.data->writeable(change.org, change.repo);
    if (!handle) {
      sent = make_unexpected(std::move(handle).error());
    } else if (Result<WriteGuard, DataError> guard = co_await std::move(*handle).lock_write(); !guard) {
      sent = make_unexpected(std::move(guard).error());
    } else if (written_here_since(inner, change)) {
      co_return Outcome::Superseded;
    } else {
      // A file the other writer removed meanwhile is made again, one it
      // made meanwhile is overwritten: the later write wins, as it would
      // have had ours reached the service first.
      const auto bytes = [&] { return vcs::Bytes(change.content.data(), change.content.data() + change.content.size()); };
      // Asked once each: this task retries with pauses of its own, and a
      // retry loop here would hold the change writer, and every write
      // waiting for it, for the client's whole budget.
      constexpr PublishAttempts once = PublishAttempts::One;
      if (change.created) {
        sent = co_await guard->create_file(change.path, bytes(), change.executable, once);
        if (!sent && status_code(sent.error()) == sdk::StatusCode::ALREADY_EXISTS) {
          sent = co_await guard->modify_file(change.path, bytes(), once);
        }
      } else {
        sent = co_await guard->modify_file(change.path, bytes(), once);
        if (!sent && status_code(sent.error()) == sdk::StatusCode::NOT_FOUND) {
          sent = co_await guard->create_file(change.path, bytes(), change.executable, once);
        }
      }
    }
  }
  if (sent) co_return Outcome::Published;
  DataError error = std::move(sent).error();
  // The service will never take it: content it calls invalid, more than it
  // takes, or a path that can no longer hold a file.
  if (is_refused_write(error) || status_code(error) == sdk::StatusCode::FAILED_PRECONDITION) {
    NOLU_WARN(kLLIoTarget, "dropping a buffered change the service refuses", log::field("org", change.org),
              log::field("repo", change.repo), log::field("path", change.path),
              log::field("error", error.to_string()));
    co_return Outcome::Dropped;
  }
  NOLU_DEBUG(kLLIoTarget, "publishing a buffered change taken by a reset failed", log::field("org", change.org),
             log::field("repo", change.repo), log::field("path", change.path), log::field("error", error.to_string()));
  if (is_stale_write(error)) {
    // The change moved on under us: take its state again and retry.
    (void)co_await refresh_after_stale_write_error(ll, change.org, change.repo, std::move(error));
  }
  co_return Outcome::Retry;
}

platform::Task<void> publish_queued(std::weak_ptr<NoluLLInner> weak) {
  std::chrono::milliseconds pause = kFirstRetryPause;
  std::size_t failed_in_a_row = 0;
  while (true) {
    std::optional<SalvagedChanges::Front> front;
    Outcome outcome = Outcome::Retry;
    {
      std::shared_ptr<NoluLLInner> strong = weak.lock();
      if (!strong) co_return;
      NoluLL ll(strong);
      front = strong->salvaged.front_or_stop();
      if (!front) co_return;
      outcome = co_await publish_one(ll, front->change);
      if (outcome == Outcome::Retry) {
        strong->salvaged.rotate();
        ++failed_in_a_row;
      } else {
        strong->salvaged.pop_if_front(*front);
        failed_in_a_row = 0;
        pause = kFirstRetryPause;
      }
      if (outcome == Outcome::Published) {
        NOLU_INFO(kLLIoTarget, "published a buffered change taken by a reset", log::field("org", front->change.org),
                  log::field("repo", front->change.repo), log::field("path", front->change.path));
        co_await presentation_reset::reset_after_own_publication(ll, front->change.org, front->change.repo,
                                                                 front->change.path);
      }
      if (outcome != Outcome::Retry || failed_in_a_row < strong->salvaged.size()) continue;
    }
    // Every queued change failed once more: wait, holding the layer only
    // weakly.
    failed_in_a_row = 0;
    co_await platform::sleep_for(pause);
    pause = std::min(pause * 2, kRetryPauseCap);
  }
}

}  // namespace

std::vector<std::pair<FileWalKey, SalvagedChange>> take_before_detach(const NoluLL& ll,
                                                                      std::span<const EvictedInode> inodes) {
  std::vector<std::pair<FileWalKey, SalvagedChange>> taken;
  NoluLLInner& inner = layer_state(ll);
  const std::shared_ptr<FileWal>* wal = inner.inodes.wal();
  if (wal == nullptr) return taken;
  for (const EvictedInode& target : inodes) {
    struct Seen {
      FileWalKey key;
      bool created = false;
      bool executable = false;
    };
    const std::optional<Seen> seen = inner.inodes.itable.read(target.ino, [&](const InoEntry* e) -> std::optional<Seen> {
      if (e == nullptr || e->detached || e->attrs.kind != INodeType::File) return std::nullopt;
      return Seen{e->key_for(target.ino), e->backing.kind() == Backing::Kind::Empty, (e->attrs.perm & 0111) != 0};
    });
    if (!seen) continue;
    const auto info = (*wal)->inspect(seen->key);
    if (!info || !info->dirty || info->refused) continue;
    if (inner.salvaged.take_overtaken_mark(seen->key, info->generation)) continue;
    Result<RepoLocation, LLError> location = resolve_repo_location(ll, target.ino);
    if (!location) {
      NOLU_WARN(kLLIoTarget, "a reset detaches a buffered change it cannot place", log::field("ino", target.ino),
                log::field("error", location.error().to_string()));
      continue;
    }
    std::optional<platform::SharedBytes> bytes =
        (*wal)->read(seen->key, 0, static_cast<std::uint32_t>(std::min<std::uint64_t>(info->length, UINT32_MAX)));
    if (!bytes) continue;
    SalvagedChange change{std::move(location->org), std::move(location->repo), std::move(location->path),
                          std::move(*bytes), seen->created, seen->executable};
    taken.emplace_back(seen->key, std::move(change));
  }
  return taken;
}

void queue_after_detach(const NoluLL& ll, std::vector<std::pair<FileWalKey, SalvagedChange>> taken) {
  if (taken.empty()) return;
  NoluLLInner& inner = layer_state(ll);
  const std::shared_ptr<FileWal>* wal = inner.inodes.wal();
  std::vector<SalvagedChange> changes;
  for (auto& [key, change] : taken) {
    // Still buffered (the inode was not detached after all): the buffer
    // publishes it itself.
    if (wal != nullptr && (*wal)->contains(key)) continue;
    NOLU_INFO(kLLIoTarget, "a reset took a buffered change; publishing it by path", log::field("org", change.org),
              log::field("repo", change.repo), log::field("path", change.path));
    changes.push_back(std::move(change));
  }
  if (!inner.salvaged.add(std::move(changes))) return;
  inner.salvaged.started(inner.spawner(publish_queued(weak(ll))));
}

void supersede_path(const NoluLL& ll, std::string_view org, std::string_view repo, std::string_view path) {
  SalvagedChanges& queued = layer_state(ll).salvaged;
  if (!queued.empty()) queued.supersede(org, repo, path);
}

void supersede_at(const NoluLL& ll, Ino ino) {
  if (layer_state(ll).salvaged.empty()) return;
  if (Result<RepoLocation, LLError> location = resolve_repo_location(ll, ino)) {
    supersede_path(ll, location->org, location->repo, location->path);
  }
}

}  // namespace salvage
}  // namespace nolu::core
