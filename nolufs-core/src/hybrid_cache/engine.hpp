#pragma once
// The hybrid cache engine without the async runtime: a memory tier, an
// optional disk tier, and the queue of disk writes between them. The
// runtime-facing handle (hybrid_cache.hpp) wraps it; tests drive it
// directly with a synchronous executor.
//
// Reads: memory tier, then the writes still queued for the disk (so a value
// evicted from memory, or too large for it, is found before it reaches the
// disk), then the disk tier. A disk hit is promoted into the memory tier
// unless the key changed meanwhile.
//
// Writes: `insert` and `remove` are synchronous. They change the memory tier
// at once and queue the disk write, which a single drain job per cache runs
// on the blocking executor, in queue order. The queue is bounded in bytes,
// and the bound covers every value held for the disk (the queued writes and
// the pending entries reads consult share them): an insert that would pass
// the bound while writes are queued is not held at all but turned into a
// removal of the key on disk, so the disk never keeps an older value than
// the one inserted, and a disk slower than the inserts never makes memory
// grow past the memory tier plus the bound.
//
// Errors: a failing disk tier is logged (target nolufs_core::hybrid_cache)
// and counts as a miss or a dropped write; no operation returns an error.
//
// Lock order: the pending map's mutex, the memory tier's locks and the
// write queue's mutex are each taken alone, never two at once.
#include <array>
#include <atomic>
#include <chrono>
#include <concepts>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "hybrid_cache/disk_tier.hpp"
#include "hybrid_cache/memory_tier.hpp"
#include "hybrid_cache/metrics.hpp"
#include "nolu/platform/log.hpp"
#include "nolu/platform/result.hpp"

namespace nolu::hybrid_cache {

inline constexpr std::string_view kLogTarget = "nolufs_core::hybrid_cache";

// What a cache needs to know about its keys and values.
//   hash          64-bit hash of a key (the caches use xxHash64, seed 0)
//   encode_key    the key's disk form, any contiguous byte container
//   weigh         what a value counts against the memory capacity
//   encode_value / decode_value   the value's disk form and back
template <class T>
concept CacheTraits = requires(const typename T::Key& key, const typename T::Value& value,
                               std::vector<std::uint8_t>&& raw) {
  { T::hash(key) } -> std::convertible_to<std::uint64_t>;
  { T::encode_key(key).data() };
  { T::encode_key(key).size() } -> std::convertible_to<std::size_t>;
  { T::weigh(value) } -> std::convertible_to<std::uint64_t>;
  { T::encode_value(value) } -> std::same_as<EncodedValue>;
  { T::decode_value(std::move(raw)) } -> std::same_as<Result<typename T::Value, std::string>>;
};

// Runs a job on a thread that may block on I/O.
using BlockingExecutor = std::function<void(std::function<void()>)>;

struct EngineOptions {
  std::string name;
  std::uint64_t memory_bytes = 0;
  std::shared_ptr<DiskTier> disk;               // null: memory only
  std::unique_ptr<MetricsRegistry> metrics;     // null: records nothing
  BlockingExecutor executor;                    // required with a disk tier
  std::function<void()> on_writes_idle;         // after the write queue runs empty
  std::uint64_t write_queue_bytes = 128ull * 1024 * 1024;
};

template <CacheTraits T>
class Engine : public std::enable_shared_from_this<Engine<T>> {
 public:
  using Key = typename T::Key;
  using Value = typename T::Value;

  struct KeyHash {
    std::size_t operator()(const Key& key) const noexcept { return static_cast<std::size_t>(T::hash(key)); }
  };

  // Where a read stands after the memory tier and the queued writes.
  struct Probe {
    std::optional<Value> value;
    bool consult_disk = false;  // no answer yet: the disk tier may hold it
    std::uint64_t version = 0;  // for promoting what the disk returns
  };

  [[nodiscard]] static std::shared_ptr<Engine> create(EngineOptions options) {
    return std::shared_ptr<Engine>(new Engine(std::move(options)));
  }
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // The memory tier alone; never blocks on I/O.
  [[nodiscard]] std::optional<Value> get_memory(const Key& key) const {
    auto value = memory_.get(key);
    (value ? metrics_.hit : metrics_.miss)->increase(1);
    return value;
  }

  // Memory tier, then queued writes. Never blocks on I/O.
  [[nodiscard]] Probe probe(const Key& key) const {
    auto found = memory_.lookup(key);
    if (found.value || !disk_) {
      (found.value ? metrics_.hit : metrics_.miss)->increase(1);
      return Probe{std::move(found.value), false, found.version};
    }
    {
      std::lock_guard lock(pending_mu_);
      if (auto it = pending_.find(key); it != pending_.end()) {
        (it->second.value ? metrics_.hit : metrics_.miss)->increase(1);
        return Probe{it->second.value, false, found.version};
      }
    }
    return Probe{std::nullopt, true, found.version};
  }

  // The disk tier's value, promoted into memory unless the key's shard
  // changed since the probe that returned `version`. Blocks on I/O.
  [[nodiscard]] std::optional<Value> read_disk(const Key& key, std::uint64_t version) {
    const auto key_bytes = T::encode_key(key);
    const auto started = std::chrono::steady_clock::now();
    auto raw = disk_->get(ByteSpan(key_bytes.data(), key_bytes.size()));
    metrics_.disk_get->record(seconds_since(started));
    if (!raw) {
      metrics_.disk_error->increase(1);
      NOLU_ERROR(kLogTarget, "disk cache read failed — treating as miss", log::field("cache", name_),
                 log::field("error", raw.error().to_string()));
      metrics_.miss->increase(1);
      return std::nullopt;
    }
    if (!*raw) {
      metrics_.miss->increase(1);
      return std::nullopt;
    }
    auto value = T::decode_value(std::move(**raw));
    if (!value) {
      metrics_.disk_error->increase(1);
      NOLU_WARN(kLogTarget, "disk cache value unreadable — treating as miss", log::field("cache", name_),
                log::field("error", value.error()));
      metrics_.miss->increase(1);
      return std::nullopt;
    }
    metrics_.disk_hit->increase(1);
    metrics_.hit->increase(1);
    if (memory_.insert_if_unchanged(key, *value, T::weigh(*value), version)) report_memory();
    return std::move(*value);
  }

  // The whole read path on the calling thread. Blocks on I/O.
  [[nodiscard]] std::optional<Value> get_blocking(const Key& key) {
    auto p = probe(key);
    if (!p.consult_disk) return std::move(p.value);
    return read_disk(key, p.version);
  }

  // Stores the value in memory (unless it outweighs the memory tier) and
  // queues it for the disk tier.
  void insert(Key key, Value value) {
    metrics_.insert->increase(1);
    const std::uint64_t weight = T::weigh(value);
    if (!disk_) {
      memory_.insert(std::move(key), std::move(value), weight);
      report_memory();
      return;
    }
    // Whether the value is held for the disk is decided first: a value
    // over the bound must not linger in the pending entries either.
    const bool held = admit(weight);
    // The pending entry goes in before the memory tier changes: a reader
    // that sees the new shard version is sure to see it (see probe).
    const std::uint64_t seq = set_pending(key, held ? std::optional<Value>(value) : std::nullopt);
    memory_.insert(key, held ? value : std::move(value), weight);
    report_memory();
    if (held) {
      enqueue(Job{std::move(key), std::move(value), seq, weight});
    } else {
      enqueue(Job{std::move(key), std::nullopt, seq, 0});
    }
  }

  // Forgets the key in both tiers; reads from now on miss.
  void remove(const Key& key) {
    metrics_.remove->increase(1);
    if (!disk_) {
      memory_.remove(key);
      report_memory();
      return;
    }
    const std::uint64_t seq = set_pending(key, std::nullopt);
    memory_.remove(key);
    report_memory();
    enqueue(Job{key, std::nullopt, seq, 0});
  }

  void resize_memory(std::uint64_t capacity) {
    memory_.resize(capacity);
    metrics_.memory_capacity->absolute(capacity);
    report_memory();
  }

  [[nodiscard]] const std::string& name() const noexcept { return name_; }
  [[nodiscard]] std::uint64_t memory_capacity() const noexcept { return memory_.capacity(); }
  [[nodiscard]] std::uint64_t memory_usage() const noexcept { return memory_.usage(); }
  [[nodiscard]] std::size_t memory_entries() const noexcept { return memory_.entries(); }
  [[nodiscard]] bool has_disk_tier() const noexcept { return disk_ != nullptr; }
  [[nodiscard]] const std::shared_ptr<DiskTier>& disk_tier() const noexcept { return disk_; }

  // Whether every queued disk write has completed and the drain job has let
  // go of the engine, so a caller that then drops the last handle closes
  // the disk tier on its own thread (never on the pool while the process
  // exits).
  [[nodiscard]] bool writes_idle() const {
    {
      std::lock_guard lock(queue_mu_);
      if (!jobs_.empty() || draining_) return false;
    }
    return drain_jobs_->load(std::memory_order_acquire) == 0;
  }

 private:
  struct Pending {
    std::optional<Value> value;  // nullopt: a removal
    std::uint64_t seq;
  };
  struct Job {
    Key key;
    std::optional<Value> value;  // nullopt: remove from disk
    std::uint64_t seq;
    std::uint64_t weight;
  };
  struct Metrics {
    std::unique_ptr<Gauge> memory_usage, memory_capacity, memory_entries, disk_usage, disk_capacity, queue_bytes;
    std::unique_ptr<Counter> hit, miss, insert, remove, disk_hit, disk_error, dropped_write;
    std::unique_ptr<Histogram> disk_get, disk_put, disk_remove;
  };

  explicit Engine(EngineOptions o)
      : name_(std::move(o.name)),
        memory_(o.memory_bytes),
        disk_(std::move(o.disk)),
        registry_(o.metrics ? std::move(o.metrics) : std::make_unique<NoopMetricsRegistry>()),
        executor_(std::move(o.executor)),
        on_writes_idle_(std::move(o.on_writes_idle)),
        write_queue_limit_(o.write_queue_bytes) {
    register_metrics();
    metrics_.memory_capacity->absolute(o.memory_bytes);
    metrics_.disk_capacity->absolute(disk_ ? disk_->capacity() : 0);
    if (disk_) metrics_.disk_usage->absolute(disk_->usage());
  }

  void register_metrics() {
    const std::string_view tier_labels[] = {"name", "tier"};
    const std::string_view op_labels[] = {"name", "op"};
    const std::string_view name_label[] = {"name"};
    auto usage = registry_->register_gauge_vec("hybrid_cache_usage_bytes", "bytes held per tier", tier_labels);
    auto capacity = registry_->register_gauge_vec("hybrid_cache_capacity_bytes", "capacity per tier", tier_labels);
    auto entries = registry_->register_gauge_vec("hybrid_cache_entries", "entries per tier", tier_labels);
    auto queue = registry_->register_gauge_vec("hybrid_cache_write_queue_bytes", "bytes queued for disk", name_label);
    auto ops = registry_->register_counter_vec("hybrid_cache_ops_total", "cache operations", op_labels);
    auto disk_ops = registry_->register_histogram_vec("hybrid_cache_disk_op_seconds", "disk tier latency", op_labels);
    const std::string_view name = name_;
    auto labels = [&](std::string_view second) { return std::array<std::string_view, 2>{name, second}; };
    auto gauge = [&](GaugeVec& vec, std::string_view tier) { auto l = labels(tier); return vec.gauge(l); };
    auto counter = [&](std::string_view op) { auto l = labels(op); return ops->counter(l); };
    auto histogram = [&](std::string_view op) { auto l = labels(op); return disk_ops->histogram(l); };
    metrics_.memory_usage = gauge(*usage, "memory");
    metrics_.disk_usage = gauge(*usage, "disk");
    metrics_.memory_capacity = gauge(*capacity, "memory");
    metrics_.disk_capacity = gauge(*capacity, "disk");
    metrics_.memory_entries = gauge(*entries, "memory");
    const std::string_view just_name[] = {name};
    metrics_.queue_bytes = queue->gauge(just_name);
    metrics_.hit = counter("hit");
    metrics_.miss = counter("miss");
    metrics_.insert = counter("insert");
    metrics_.remove = counter("remove");
    metrics_.disk_hit = counter("disk_hit");
    metrics_.disk_error = counter("disk_error");
    metrics_.dropped_write = counter("dropped_write");
    metrics_.disk_get = histogram("get");
    metrics_.disk_put = histogram("put");
    metrics_.disk_remove = histogram("remove");
  }

  // Records the key's latest change until its disk write completes;
  // returns the change's sequence number.
  std::uint64_t set_pending(const Key& key, std::optional<Value> value) {
    std::lock_guard lock(pending_mu_);
    const std::uint64_t seq = next_seq_++;
    pending_.insert_or_assign(key, Pending{std::move(value), seq});
    return seq;
  }

  void report_memory() {
    metrics_.memory_usage->absolute(memory_.usage());
    metrics_.memory_entries->absolute(memory_.entries());
  }

  static double seconds_since(std::chrono::steady_clock::time_point started) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  }

  // Counts `weight` against the bound and answers true when the bound
  // allows it (the first value while nothing is held always does);
  // otherwise counts nothing: the write becomes a removal, so the disk
  // never keeps an older value.
  bool admit(std::uint64_t weight) {
    std::lock_guard lock(queue_mu_);
    if (queued_bytes_ > 0 && queued_bytes_ + weight > write_queue_limit_) {
      metrics_.dropped_write->increase(1);
      NOLU_DEBUG(kLogTarget, "disk write queue full — value kept in memory only", log::field("cache", name_),
                 log::field("queued_bytes", queued_bytes_));
      return false;
    }
    queued_bytes_ += weight;
    metrics_.queue_bytes->absolute(queued_bytes_);
    return true;
  }

  // Queues a job whose value, if any, admit() has counted.
  void enqueue(Job job) {
    bool start = false;
    {
      std::lock_guard lock(queue_mu_);
      jobs_.push_back(std::move(job));
      if (!draining_) {
        draining_ = start = true;
        drain_jobs_->fetch_add(1, std::memory_order_acq_rel);
      }
    }
    if (start) {
      // The job lets go of the engine before it reports the queue idle:
      // whoever waited for that may be about to drop the last handle.
      executor_([self = this->shared_from_this(), jobs = drain_jobs_, idle = on_writes_idle_]() mutable {
        self->drain();
        self.reset();
        jobs->fetch_sub(1, std::memory_order_acq_rel);
        if (idle) idle();
      });
    }
  }

  // Runs queued writes in order until the queue is empty. One at a time.
  void drain() {
    while (true) {
      std::optional<Job> job;
      {
        std::lock_guard lock(queue_mu_);
        if (jobs_.empty()) {
          draining_ = false;
          break;
        }
        job.emplace(std::move(jobs_.front()));
        jobs_.pop_front();
      }
      write(*job);
      {
        // A later insert or removal of the key is still pending: keep it.
        std::lock_guard lock(pending_mu_);
        if (auto it = pending_.find(job->key); it != pending_.end() && it->second.seq == job->seq) pending_.erase(it);
      }
      std::lock_guard lock(queue_mu_);
      queued_bytes_ -= job->weight;
      metrics_.queue_bytes->absolute(queued_bytes_);
    }
  }

  void write(const Job& job) {
    const auto key_bytes = T::encode_key(job.key);
    const ByteSpan key(key_bytes.data(), key_bytes.size());
    const auto started = std::chrono::steady_clock::now();
    Result<void, platform::Fault> done;
    if (job.value) {
      const EncodedValue encoded = T::encode_value(*job.value);
      const ByteSpan parts[] = {ByteSpan(encoded.head), encoded.body};
      done = disk_->put(key, parts);
      metrics_.disk_put->record(seconds_since(started));
    } else {
      done = disk_->remove(key);
      metrics_.disk_remove->record(seconds_since(started));
    }
    if (!done) {
      metrics_.disk_error->increase(1);
      NOLU_ERROR(kLogTarget, "disk cache write failed", log::field("cache", name_),
                 log::field("error", done.error().to_string()));
    }
    metrics_.disk_usage->absolute(disk_->usage());
  }

  std::string name_;
  MemoryTier<Key, Value, KeyHash> memory_;
  std::shared_ptr<DiskTier> disk_;
  std::unique_ptr<MetricsRegistry> registry_;
  Metrics metrics_;
  BlockingExecutor executor_;
  std::function<void()> on_writes_idle_;
  std::uint64_t write_queue_limit_;

  // Disk writes not yet completed, by key: reads see them before the disk.
  // A pending value is always that of a queued (or running) job, so
  // queued_bytes_ counts it.
  // Consulted only on memory misses and changes, next to disk I/O, so one
  // mutex serves.
  mutable std::mutex pending_mu_;
  std::unordered_map<Key, Pending, KeyHash> pending_;  // guarded by pending_mu_
  std::uint64_t next_seq_ = 0;                          // guarded by pending_mu_

  mutable std::mutex queue_mu_;
  std::deque<Job> jobs_;             // guarded by queue_mu_
  std::uint64_t queued_bytes_ = 0;   // guarded by queue_mu_; values held for the disk
  bool draining_ = false;            // guarded by queue_mu_
  // Drain jobs started and not yet finished with the engine; outlives it.
  std::shared_ptr<std::atomic<int>> drain_jobs_ = std::make_shared<std::atomic<int>>(0);
};

}  // namespace nolu::hybrid_cache
