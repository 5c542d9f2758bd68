/*
 * Exercises a cache with a memory tier bounded in bytes and an optional disk tier written through
 * a queue. An insert goes to memory and queues a disk write; a read tries memory, then the queued
 * writes, then the disk, and puts a disk hit back into memory if it fits. Most tests hold the
 * queued jobs in a manual executor, which freezes the time between an insert and its disk write,
 * while others run them on real threads. The disk is usually a map that can be told to fail; the
 * last test uses RocksDB.
 */
#include "hybrid_cache/engine.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "hybrid_cache/codecs.hpp"
#include "hybrid_cache/rocksdb_tier.hpp"
#include "nolu/platform/log.hpp"
#include "temp_dir.hpp"

namespace nolu::hybrid_cache {
namespace {

struct TestTraits : ByteVectorKeyCodec, BytesValueCodec {
  using Key = std::vector<std::uint8_t>;
  using Value = platform::SharedBytes;
};
using TestEngine = Engine<TestTraits>;
using Key = std::vector<std::uint8_t>;

Key key(const std::string& s) { return Key(s.begin(), s.end()); }
platform::SharedBytes bytes(std::size_t n, std::uint8_t fill) { return platform::SharedBytes::adopt(std::vector<std::uint8_t>(n, fill)); }

// Holds blocking jobs until the test runs them.
class ManualExecutor {
 public:
  BlockingExecutor executor() {
    return [this](std::function<void()> job) {
      std::lock_guard lock(mu_);
      jobs_.push_back(std::move(job));
    };
  }
  // A job is taken out under the lock but run without it, because it may hand in another job
  // through the executor and would then block on the same mutex. Jobs added while this runs are
  // run too, so the queue is empty on return.
  void run_all() {
    while (true) {
      std::function<void()> job;
      {
        std::lock_guard lock(mu_);
        if (jobs_.empty()) return;
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      job();
    }
  }

 private:
  std::mutex mu_;
  std::deque<std::function<void()>> jobs_;
};

// A disk tier in a map, which can be told to fail.
class MapTier final : public DiskTier {
 public:
  Result<std::optional<std::vector<std::uint8_t>>, platform::Fault> get(ByteSpan key) override {
    std::lock_guard lock(mu_);
    if (fail) return make_unexpected(platform::Fault::system(std::string("disk on fire")));
    auto it = data_.find(std::vector<std::uint8_t>(key.begin(), key.end()));
    // An empty optional is a miss; a fault is kept for a disk that could not be read.
    if (it == data_.end()) return std::optional<std::vector<std::uint8_t>>();
    return std::optional(it->second);
  }
  Result<void, platform::Fault> put(ByteSpan key, std::span<const ByteSpan> parts) override {
    std::lock_guard lock(mu_);
    if (fail) return make_unexpected(platform::Fault::system(std::string("disk on fire")));
    std::vector<std::uint8_t> value;
    // The parts are stored end to end as one value, which is how get returns it.
    for (const auto& p : parts) value.insert(value.end(), p.begin(), p.end());
    data_[std::vector<std::uint8_t>(key.begin(), key.end())] = std::move(value);
    return {};
  }
  Result<void, platform::Fault> remove(ByteSpan key) override {
    std::lock_guard lock(mu_);
    if (fail) return make_unexpected(platform::Fault::system(std::string("disk on fire")));
    data_.erase(std::vector<std::uint8_t>(key.begin(), key.end()));
    return {};
  }
  std::uint64_t capacity() const noexcept override { return 1 << 30; }
  std::uint64_t block_size() const noexcept override { return 4096; }
  std::uint64_t usage() const override { return 0; }

  bool holds(const Key& k) {
    std::lock_guard lock(mu_);
    return data_.contains(k);
  }
  // Goes round the engine, so a test can plant a value the engine knows nothing of, even a
  // malformed one.
  void put_raw(const Key& k, std::vector<std::uint8_t> v) {
    std::lock_guard lock(mu_);
    data_[k] = std::move(v);
  }

  // Makes get, put and remove return a fault, while holds and put_raw go on working. It is set
  // without the lock, so change it only while no job is running.
  bool fail = false;

 private:
  std::mutex mu_;
  std::map<std::vector<std::uint8_t>, std::vector<std::uint8_t>> data_;
};

struct Fixture {
  // The default queue bound is far above what the tests here insert; those about the bound pass
  // their own.
  explicit Fixture(std::uint64_t memory, std::uint64_t queue_bytes = 1 << 30) {
    EngineOptions o;
    o.name = "blobs";
    o.memory_bytes = memory;
    o.disk = disk;
    o.executor = exec.executor();
    o.write_queue_bytes = queue_bytes;
    engine = TestEngine::create(std::move(o));
  }
  // Declared before the engine and so destroyed after it, since the engine's executor points at
  // this object.
  ManualExecutor exec;
  std::shared_ptr<MapTier> disk = std::make_shared<MapTier>();
  std::shared_ptr<TestEngine> engine;
};

TEST(Engine, MemoryOnlyCacheKeepsWhatFits) {
  EngineOptions o;
  o.name = "trees";
  o.memory_bytes = 100;
  auto engine = TestEngine::create(std::move(o));
  engine->insert(key("a"), bytes(60, 1));
  engine->insert(key("b"), bytes(60, 2));  // pushes a out
  // 60 + 60 is over the 100 bytes allowed, and without a disk tier the evicted value is lost for
  // good.
  EXPECT_EQ(engine->get_blocking(key("a")), std::nullopt);
  EXPECT_EQ(engine->get_blocking(key("b")), bytes(60, 2));
  engine->remove(key("b"));
  EXPECT_EQ(engine->get_blocking(key("b")), std::nullopt);
  // With no disk tier there is nothing to queue, so writes are idle although no executor was
  // given.
  EXPECT_TRUE(engine->writes_idle());
}

TEST(Engine, EvictedValueComesBackFromDiskAndIsPromoted) {
  Fixture f(100);
  f.engine->insert(key("a"), bytes(60, 1));
  f.engine->insert(key("b"), bytes(60, 2));
  // Drained first, so that the read below is answered by the disk and not by a write still in the
  // queue.
  f.exec.run_all();
  // This lookup stays in memory and promotes nothing, so it can show the state both before and
  // after the blocking read.
  EXPECT_EQ(f.engine->get_memory(key("a")), std::nullopt);
  EXPECT_EQ(f.engine->get_blocking(key("a")), bytes(60, 1));
  EXPECT_EQ(f.engine->get_memory(key("a")), bytes(60, 1));
}

TEST(Engine, ValueLargerThanMemoryGoesToDiskOnly) {
  Fixture f(10);
  f.engine->insert(key("big"), bytes(100, 7));
  // 100 bytes can't fit into 10, so the value skips memory and does not push anything out for it.
  EXPECT_EQ(f.engine->memory_usage(), 0u);
  // Queued: served from the write queue before it reaches the disk.
  auto probe = f.engine->probe(key("big"));
  EXPECT_FALSE(probe.consult_disk);
  EXPECT_EQ(probe.value, bytes(100, 7));
  f.exec.run_all();
  EXPECT_TRUE(f.disk->holds(key("big")));
  EXPECT_EQ(f.engine->get_blocking(key("big")), bytes(100, 7));
  EXPECT_EQ(f.engine->memory_usage(), 0u);  // still too large to promote
}

TEST(Engine, RemovalHidesTheDiskCopyAtOnce) {
  // A memory tier of 0 bytes keeps nothing, so reads are answered by the queue or the disk.
  Fixture f(0);
  f.engine->insert(key("k"), bytes(5, 1));
  f.exec.run_all();
  ASSERT_TRUE(f.disk->holds(key("k")));
  f.engine->remove(key("k"));
  // The disk still holds the old value here; the queued delete has to answer the read, or the
  // removed value would reappear until the drain.
  EXPECT_EQ(f.engine->get_blocking(key("k")), std::nullopt);  // delete still queued
  f.exec.run_all();
  EXPECT_FALSE(f.disk->holds(key("k")));
  EXPECT_EQ(f.engine->get_blocking(key("k")), std::nullopt);
}

TEST(Engine, ASlowDiskReadNeverPutsBackAReplacedOrRemovedValue) {
  struct Case {
    const char* name;
    std::function<void(TestEngine&)> meanwhile;
    std::optional<platform::SharedBytes> afterwards;
  };
  const Case cases[] = {
      {"removed", [](TestEngine& e) { e.remove(key("k")); }, std::nullopt},
      {"replaced", [](TestEngine& e) { e.insert(key("k"), bytes(5, 2)); }, bytes(5, 2)},
  };
  for (const Case& c : cases) {
    Fixture f(100);
    // The stored form is the length as eight little-endian bytes, here 5, and then the five bytes
    // of the value.
    f.disk->put_raw(key("k"), std::vector<std::uint8_t>{5, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1});
    // A blocking read split in two: the probe finds nothing in memory or in the queue and gives a
    // version, and read_disk is later called with that version. The change made in between is what
    // must keep the old value from being promoted.
    auto probe = f.engine->probe(key("k"));
    ASSERT_TRUE(probe.consult_disk);
    c.meanwhile(*f.engine);
    // The read began before the change; it may return the old value, but
    // must not leave it in memory.
    (void)f.engine->read_disk(key("k"), probe.version);
    f.exec.run_all();
    // Checked after the drain, when a stale value left in memory would hide what the disk now
    // holds.
    EXPECT_EQ(f.engine->get_blocking(key("k")), c.afterwards) << c.name;
  }
}

TEST(Engine, AFullWriteQueueDropsTheWriteAndTheOlderDiskValue) {
  Fixture f(1000, /*queue_bytes=*/100);
  f.engine->insert(key("k"), bytes(10, 1));
  f.exec.run_all();
  ASSERT_TRUE(f.disk->holds(key("k")));

  f.engine->insert(key("a"), bytes(80, 2));
  f.engine->insert(key("k"), bytes(30, 3));  // 80 + 30 > 100: not written
  f.exec.run_all();
  EXPECT_TRUE(f.disk->holds(key("a")));
  // The old 10-byte copy has to go along with the refused write. Were it left, a read after k's
  // eviction from memory would bring back a value that had been replaced.
  EXPECT_FALSE(f.disk->holds(key("k")));
  EXPECT_EQ(f.engine->get_blocking(key("k")), bytes(30, 3));  // memory still has it
  EXPECT_TRUE(f.engine->writes_idle());
}

// Values that count the bytes alive in them, wherever the engine keeps
// them: memory tier, pending entries or queued jobs.
struct Counted {
  // Adds its size on creation and takes it off on destruction, so live is the number of bytes held
  // at that moment. Sharing one object between memory and queue counts it once.
  explicit Counted(std::vector<std::uint8_t> b) : bytes(std::move(b)) { live += static_cast<std::int64_t>(bytes.size()); }
  ~Counted() { live -= static_cast<std::int64_t>(bytes.size()); }
  // A copy would subtract on destruction bytes that it never added.
  Counted(const Counted&) = delete;
  Counted& operator=(const Counted&) = delete;
  std::vector<std::uint8_t> bytes;
  // One counter for the whole process, so the test first checks that it starts at 0; atomic
  // because values may be destroyed on different threads.
  static inline std::atomic<std::int64_t> live{0};
};
struct CountedTraits : ByteVectorKeyCodec {
  using Key = std::vector<std::uint8_t>;
  using Value = std::shared_ptr<const Counted>;
  static std::uint64_t weigh(const Value& v) noexcept { return v->bytes.size(); }
  // The body is a view into the value, not a copy, so the value must live until its write is done.
  // There is no header, so decoding takes the raw bytes as they are and can't fail.
  static EncodedValue encode_value(const Value& v) { return EncodedValue{{}, ByteSpan(v->bytes)}; }
  static Result<Value, std::string> decode_value(std::vector<std::uint8_t>&& raw) {
    return Value(std::make_shared<const Counted>(std::move(raw)));
  }
};

// A disk that takes no write until the test lets it (the drain job waits
// in the manual executor), while inserts go on: the values held for it
// never pass the queue's bound, so memory stays within the memory tier
// plus the bound.
TEST(Engine, ASlowDiskNeverMakesTheEngineHoldMoreThanTheBound) {
  constexpr std::uint64_t kMiB = 1 << 20;
  constexpr std::uint64_t kMemory = 4 * kMiB;
  constexpr std::uint64_t kBound = 8 * kMiB;
  ManualExecutor exec;
  auto disk = std::make_shared<MapTier>();
  EngineOptions o;
  o.name = "blobs";
  o.memory_bytes = kMemory;
  o.disk = disk;
  o.executor = exec.executor();
  o.write_queue_bytes = kBound;
  auto engine = Engine<CountedTraits>::create(std::move(o));
  ASSERT_EQ(Counted::live.load(), 0);

  std::int64_t peak = 0;
  // Inserts 100 MiB in pieces of 1 MiB while nothing drains. Memory may keep 4 MiB and the queue 8
  // MiB, so the peak must stay within 12 MiB; an unbounded queue would hold all 100.
  for (int i = 0; i < 100; ++i) {
    engine->insert(key("k" + std::to_string(i)), std::make_shared<const Counted>(std::vector<std::uint8_t>(kMiB, 1)));
    // Read after the insert's own temporary is gone, so it counts what the engine holds and not
    // what the test does.
    peak = std::max(peak, Counted::live.load());
  }
  EXPECT_LE(peak, static_cast<std::int64_t>(kMemory + kBound));
  exec.run_all();
  EXPECT_TRUE(disk->holds(key("k0")));
  EXPECT_FALSE(disk->holds(key("k99")));  // written past the bound: only in memory
  ASSERT_TRUE(engine->get_blocking(key("k99")));
  // The drain has released the queued values, which leaves the memory tier's 4 MiB as the limit.
  EXPECT_LE(Counted::live.load(), static_cast<std::int64_t>(kMemory));
  engine.reset();
  EXPECT_EQ(Counted::live.load(), 0);
}

TEST(Engine, FirstWriteIsAcceptedWhateverItsSize) {
  Fixture f(0, /*queue_bytes=*/10);
  // 500 bytes is over the bound of 10, but the queue is empty. Without this exception a value
  // larger than the bound could never reach the disk.
  f.engine->insert(key("k"), bytes(500, 1));
  f.exec.run_all();
  EXPECT_TRUE(f.disk->holds(key("k")));
}

TEST(Engine, DiskFailuresAreLoggedMissesAndDroppedWrites) {
  log::ScopedCapture capture;
  // No memory tier, so the read below has to go to the failing disk.
  Fixture f(0);
  f.disk->fail = true;
  f.engine->insert(key("k"), bytes(5, 1));
  f.exec.run_all();
  EXPECT_TRUE(capture->contains(log::Level::Error, kLogTarget, "disk cache write failed",
                                {log::field("cache", "blobs"), log::field("error", "system error: disk on fire")}));
  // The caller sees a plain miss; the fault shows up in the log alone.
  EXPECT_EQ(f.engine->get_blocking(key("k")), std::nullopt);
  EXPECT_TRUE(capture->contains(log::Level::Error, kLogTarget, "disk cache read failed — treating as miss",
                                {log::field("cache", "blobs")}));
}

TEST(Engine, UnreadableDiskValueIsAMiss) {
  log::ScopedCapture capture;
  Fixture f(100);
  f.disk->put_raw(key("k"), {9, 0, 0, 0, 0, 0, 0, 0, 1});  // says 9 bytes, holds 1
  // The stored length does not match the bytes that follow, so decoding fails and the value is not
  // handed out cut short.
  EXPECT_EQ(f.engine->get_blocking(key("k")), std::nullopt);
  EXPECT_TRUE(capture->contains(log::Level::Warn, kLogTarget, "disk cache value unreadable — treating as miss"));
}

// Runs jobs on two threads of its own.
class ThreadExecutor {
 public:
  ThreadExecutor() {
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { work(); });
  }
  // The flag is set under the lock, so a worker can't check it, miss the change and then sleep
  // through the notification. Workers leave only once the queue is empty, so jobs already handed
  // in are run before the joins return.
  ~ThreadExecutor() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    for (auto& t : threads_) t.join();
  }
  BlockingExecutor executor() {
    return [this](std::function<void()> job) {
      {
        std::lock_guard lock(mu_);
        jobs_.push_back(std::move(job));
      }
      cv_.notify_one();
    };
  }

 private:
  void work() {
    while (true) {
      std::function<void()> job;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [this] { return stop_ || !jobs_.empty(); });
        // Reached only when stopping, as the wait otherwise ends with a job in the queue.
        if (jobs_.empty()) return;
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      job();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  bool stop_ = false;
  std::vector<std::thread> threads_;
};

TEST(Engine, EveryThreadReadsItsOwnWritesWhileOthersEvictAndTheDiskDrains) {
  // Each thread owns its keys; a small memory tier makes the threads evict
  // each other's entries, so reads go through queued writes, the disk and
  // promotion while the drain runs on other threads.
  auto disk = std::make_shared<MapTier>();
  // Declared before the engine, so it is destroyed after it and the engine's executor never points
  // at a dead pool.
  ThreadExecutor pool;
  EngineOptions o;
  o.name = "blobs";
  o.memory_bytes = 64;
  o.disk = disk;
  o.executor = pool.executor();
  auto engine = TestEngine::create(std::move(o));
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      // Seeded with the thread's number, so a thread makes the same choices in every run; only the
      // interleaving varies.
      std::mt19937 rng(static_cast<std::uint32_t>(t));
      std::map<Key, std::optional<platform::SharedBytes>> mine;
      for (int i = 0; i < 3000; ++i) {
        // The thread's number is part of the key, so no other thread writes it and the expected
        // value is known exactly. Six keys a thread make repeated writes, removals and reads of
        // the same key frequent.
        const Key k = key("t" + std::to_string(t) + "k" + std::to_string(rng() % 6));
        switch (rng() % 3) {
          case 0: {
            platform::SharedBytes v = bytes(1 + rng() % 20, static_cast<std::uint8_t>(rng()));
            engine->insert(k, v);
            mine[k] = v;
            break;
          }
          case 1:
            engine->remove(k);
            mine[k] = std::nullopt;
            break;
          case 2: {
            // A key never written and a key removed are both expected to be a miss.
            auto expected = mine.contains(k) ? mine[k] : std::nullopt;
            if (engine->get_blocking(k) != expected) ++failures;
            break;
          }
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  while (!engine->writes_idle()) std::this_thread::yield();
}

TEST(Engine, OnceWritesAreIdleTheCallersHandleIsTheLastOne) {
  // The pool may destroy a job some time after running it. Whoever saw the
  // writes idle must hold the last reference, so that dropping it closes
  // the disk tier there and then, not on a pool thread while the process
  // exits.
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::vector<std::thread> pool;
  auto disk = std::make_shared<MapTier>();
  EngineOptions o;
  o.name = "blobs";
  o.memory_bytes = 64;
  o.disk = disk;
  o.executor = [&](std::function<void()> job) {
    // Gives the job a thread of its own, which keeps the job object after running it until the
    // test sets release. This stands for a pool that is slow to destroy its jobs.
    pool.emplace_back([&, job = std::move(job)]() mutable {
      job();
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return release; });  // the job object lives on
    });
  };
  auto engine = TestEngine::create(std::move(o));
  engine->insert(key("k"), bytes(10, 1));
  while (!engine->writes_idle()) std::this_thread::yield();
  // The finished job object still exists here, so a count of 1 shows that the job gave up its
  // reference to the engine before the writes were reported idle.
  EXPECT_EQ(engine.use_count(), 1);
  {
    // The threads wait for this flag, so it must be set before they are joined or the joins would
    // never return.
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  for (auto& t : pool) t.join();
}

TEST(Engine, WritesReachARealDiskTierInOrder) {
  // Declared first, so the directory outlives the store opened in it.
  nolu::testing::TempDir dir;
  auto tier = open_rocksdb_tier(RocksDbTierOptions{dir / "blobs", 1 << 24, 4096, false});
  ASSERT_TRUE(tier.has_value());
  ManualExecutor exec;
  EngineOptions o;
  o.name = "blobs";
  // Nothing stays in memory, so after the drain the reads are answered by RocksDB itself.
  o.memory_bytes = 0;
  o.disk = *tier;
  o.executor = exec.executor();
  auto engine = TestEngine::create(std::move(o));
  engine->insert(key("k"), bytes(10'000, 1));
  // Replaces a write that is still queued; the later value must be the one that ends up on disk.
  // The same holds for the removal of a key whose insert has not been written yet.
  engine->insert(key("k"), bytes(20'000, 2));
  engine->insert(key("gone"), bytes(3, 3));
  engine->remove(key("gone"));
  exec.run_all();
  EXPECT_EQ(engine->get_blocking(key("k")), bytes(20'000, 2));
  EXPECT_EQ(engine->get_blocking(key("gone")), std::nullopt);
  // A missing key and a stored empty value must stay apart: this read finds nothing, while the one
  // after the insert finds a value of zero length.
  EXPECT_EQ(engine->get_blocking(key("empty")), std::nullopt);
  engine->insert(key("empty"), platform::SharedBytes());
  exec.run_all();
  EXPECT_EQ(engine->get_blocking(key("empty")), platform::SharedBytes());
}

}  // namespace
}  // namespace nolu::hybrid_cache
