#pragma once
// A write-back buffer over a fake backend: stored contents per key, call
// counts, injectable errors, a gate that holds publications (or loads)
// until the test opens it, counted pins whose release can run a hook (to
// play the inode eviction that removes entries), and a manual clock.
#include <atomic>
#include <chrono>
#include <compare>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "async_test_util.hpp"
#include "nolu/platform/sync.hpp"
#include "storage_test_util.hpp"
#include "write_wal/write_wal.hpp"

namespace nolu::core::testing {

struct TestKey {
  std::uint64_t ino = 0;
  std::uint64_t incarnation = 0;
  friend auto operator<=>(const TestKey&, const TestKey&) = default;
};

inline constexpr TestKey kA{1, 1};
inline constexpr TestKey kB{2, 1};

struct TestKeyHash {
  std::size_t operator()(const TestKey& k) const noexcept { return std::hash<std::uint64_t>{}(k.ino * 1000003 ^ k.incarnation); }
};

struct FakeError {
  std::string message;
  bool refused = false;  // the backend's refusal for good (FakeBackend::refuses)
  [[nodiscard]] std::string to_string() const { return message; }
  [[nodiscard]] std::string debug_string() const { return fmt::format("FakeError({:?})", message); }
  friend bool operator==(const FakeError&, const FakeError&) = default;
};

class FakeStore {
 public:
  // Stored content and version per key; a key never stored reads as empty
  // with version 0.
  void put(TestKey key, std::string content, std::uint64_t version) {
    std::lock_guard lock(mu_);
    stored_[key] = {std::move(content), version};
  }
  [[nodiscard]] std::pair<std::string, std::uint64_t> get(TestKey key) const {
    std::lock_guard lock(mu_);
    auto it = stored_.find(key);
    return it == stored_.end() ? std::pair<std::string, std::uint64_t>{} : it->second;
  }
  void fail_loads(std::optional<std::string> message) { set(load_error_, std::move(message)); }
  void fail_versions(std::optional<std::string> message) { set(version_error_, std::move(message)); }
  void fail_flushes_of(TestKey key, std::string message) {
    std::lock_guard lock(mu_);
    flush_errors_[key] = FakeError{std::move(message)};
  }
  // Publications of `key` fail with an error the backend calls a refusal
  // for good: the buffer drops what it refused.
  void refuse_flushes_of(TestKey key, std::string message) {
    std::lock_guard lock(mu_);
    flush_errors_[key] = FakeError{std::move(message), true};
  }
  void stop_failing(TestKey key) {
    std::lock_guard lock(mu_);
    flush_errors_.erase(key);
  }
  // Publications (or loads) wait for a permit of the gate from now on.
  void gate_flushes() { flush_gated_ = true; }
  // Publications let other tasks run before they complete, widening the
  // window in which writes land during one.
  void yield_in_flushes() { flush_yields_ = true; }
  void gate_loads() { load_gated_ = true; }
  void open_gate(std::size_t permits = 1) { gate_.add_permits(permits); }

  // The keys in publication order, with the bytes each publication carried.
  [[nodiscard]] std::vector<std::pair<TestKey, std::string>> published() const {
    std::lock_guard lock(mu_);
    return published_;
  }

  std::atomic<int> loads{0};
  std::atomic<int> versions{0};
  std::atomic<int> flushes{0};       // publications started
  std::atomic<int> single_tries{0};  // of which asked to try once (flush_once)
  std::atomic<int> gate_waiters{0};  // calls waiting at the gate now
  std::atomic<int> pins_taken{0};
  std::atomic<int> pins_live{0};
  // Runs when a pin is released (from the releasing thread).
  std::function<void(const TestKey&)> on_unpin;
  // Runs as each publication starts, before it fails or stores.
  std::function<void(const TestKey&)> on_flush;
  // The lengths the buffer said it put back after undoing a refused write.
  [[nodiscard]] std::vector<std::pair<TestKey, std::uint64_t>> restored() const {
    std::lock_guard lock(mu_);
    return restored_;
  }

 private:
  friend struct FakeBackend;

  void set(std::optional<std::string>& slot, std::optional<std::string> value) {
    std::lock_guard lock(mu_);
    slot = std::move(value);
  }
  std::optional<std::string> error_of(const std::optional<std::string>& slot) const {
    std::lock_guard lock(mu_);
    return slot;
  }

  platform::Task<void> pass_gate(bool gated) {
    if (!gated) co_return;
    ++gate_waiters;
    struct Leave {
      std::atomic<int>& n;
      ~Leave() { --n; }
    } leave{gate_waiters};
    // The permit is used up: one opening lets one call through.
    auto permit = co_await gate_.acquire();
    std::lock_guard lock(mu_);
    used_permits_.push_back(std::move(permit));
  }

  mutable std::mutex mu_;
  std::map<TestKey, std::pair<std::string, std::uint64_t>> stored_;
  std::optional<std::string> load_error_;
  std::optional<std::string> version_error_;
  std::map<TestKey, FakeError> flush_errors_;
  std::vector<std::pair<TestKey, std::string>> published_;
  std::vector<std::pair<TestKey, std::uint64_t>> restored_;
  std::uint64_t next_version_ = 1000;
  std::atomic<bool> flush_gated_{false};
  std::atomic<bool> load_gated_{false};
  std::atomic<bool> flush_yields_{false};
  platform::AsyncSemaphore gate_{0};
  std::vector<platform::SemaphorePermit> used_permits_;
};

// A counted pin; its release runs the store's hook.
class PinToken {
 public:
  PinToken(std::shared_ptr<FakeStore> store, TestKey key) : store_(std::move(store)), key_(key) {
    ++store_->pins_taken;
    ++store_->pins_live;
  }
  PinToken(const PinToken&) = delete;
  PinToken& operator=(const PinToken&) = delete;
  ~PinToken() {
    --store_->pins_live;
    if (store_->on_unpin) store_->on_unpin(key_);
  }

 private:
  std::shared_ptr<FakeStore> store_;
  TestKey key_;
};

struct FakeBackend {
  using Error = FakeError;
  using Pin = std::unique_ptr<PinToken>;

  std::shared_ptr<FakeStore> store;

  platform::Task<Result<WalLoaded<std::uint64_t>, FakeError>> load(const TestKey& key_ref) const {
    const TestKey key = key_ref;
    ++store->loads;
    co_await store->pass_gate(store->load_gated_);
    if (auto err = store->error_of(store->load_error_)) co_return make_unexpected(FakeError{*err});
    auto [content, version] = store->get(key);
    co_return WalLoaded<std::uint64_t>{std::vector<std::uint8_t>(content.begin(), content.end()), version};
  }

  platform::Task<Result<std::uint64_t, FakeError>> current_version(const TestKey& key_ref) const {
    const TestKey key = key_ref;
    ++store->versions;
    if (auto err = store->error_of(store->version_error_)) co_return make_unexpected(FakeError{*err});
    co_return store->get(key).second;
  }

  Pin pin(const TestKey& key) const { return std::make_unique<PinToken>(store, key); }

  [[nodiscard]] bool refuses(const FakeError& error) const noexcept { return error.refused; }

  void restored(const TestKey& key, std::uint64_t length) const {
    std::lock_guard lock(store->mu_);
    store->restored_.emplace_back(key, length);
  }

  platform::Task<Result<std::uint64_t, FakeError>> flush(const TestKey& key_ref,
                                                         std::span<const std::uint8_t> content) const {
    const TestKey key = key_ref;
    ++store->flushes;
    co_await store->pass_gate(store->flush_gated_);
    if (store->on_flush) store->on_flush(key);
    std::string bytes(content.begin(), content.end());
    if (store->flush_yields_) {
      co_await platform::yield_now();
      co_await platform::yield_now();
    }
    std::lock_guard lock(store->mu_);
    store->published_.emplace_back(key, bytes);
    if (auto it = store->flush_errors_.find(key); it != store->flush_errors_.end()) {
      co_return make_unexpected(it->second);
    }
    const std::uint64_t version = ++store->next_version_;
    store->stored_[key] = {std::move(bytes), version};
    co_return version;
  }

  platform::Task<Result<std::uint64_t, FakeError>> flush_once(const TestKey& key_ref,
                                                              std::span<const std::uint8_t> content) const {
    const TestKey key = key_ref;
    ++store->single_tries;
    co_return co_await flush(key, content);
  }
};

using TestWal = WriteWal<TestKey, std::uint64_t, FakeBackend, TestKeyHash>;

inline WalPrepared<std::uint64_t> prepared_of(std::string_view content, std::uint64_t version) {
  return {WalLoaded<std::uint64_t>{std::vector<std::uint8_t>(content.begin(), content.end()), version}};
}

// A clock the test moves by hand; counts how often it was read.
class ManualClock {
 public:
  ManualClock() : now_(WalClock::now().time_since_epoch().count()) {}
  [[nodiscard]] WalClock::time_point now() const {
    ++reads_;
    return WalClock::time_point(WalClock::duration(now_.load()));
  }
  void advance(WalClock::duration d) { now_ += d.count(); }
  [[nodiscard]] int reads() const noexcept { return reads_.load(); }

 private:
  std::atomic<WalClock::rep> now_;
  mutable std::atomic<int> reads_{0};
};

// A buffer with its store and clock, over a heap in a scratch directory.
struct WalFixture {
  explicit WalFixture(WalConfig config = WalConfig::defaults(), std::uint64_t heap_base = 256 * 1024) {
    config.chunk_size = heap_base;
    auto heap = MmapHeap::create(scratch / "wal", heap_base);
    if (!heap) {
      ADD_FAILURE() << heap.error().to_string();
      std::abort();
    }
    wal = TestWal::create(std::move(*heap), std::move(config), FakeBackend{store},
                          [c = clock] { return c->now(); });
  }

  template <class T>
  T run(platform::Task<T> task) {
    auto r = platform::testing::run(std::move(task));
    if (!r) {
      ADD_FAILURE() << r.error().to_string();
      std::abort();
    }
    if constexpr (!std::is_void_v<T>) return std::move(*r);
  }

  // `key` stores `content` (version 1) and, with `loaded`, the buffer
  // holds it as a clean entry.
  void stored(TestKey key, std::string_view content, bool loaded) {
    store->put(key, std::string(content), 1);
    if (loaded) {
      ASSERT_TRUE(run(wal->ensure_loaded(key)));
    }
  }

  // The entry's bytes; "<none>" without an entry.
  [[nodiscard]] std::string content(TestKey key) const {
    auto bytes = wal->read(key, 0, std::numeric_limits<std::uint32_t>::max());
    return bytes ? std::string(bytes->as_string_view()) : std::string("<none>");
  }

  ScratchDir scratch;
  std::shared_ptr<FakeStore> store = std::make_shared<FakeStore>();
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::shared_ptr<TestWal> wal;
};

}  // namespace nolu::core::testing
