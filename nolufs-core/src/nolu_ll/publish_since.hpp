#pragma once
// When the caller of a file's publication began: a write holds the
// repository's publication state while it buffers, so one that queued
// behind others' publications may reach its own long after it was called.
// The layer's flush by key records the caller's start here for the time of
// the flush; the publication reads it to tell whether a whole retry budget
// is already spent (it then asks the service once). Thread-safe; a key
// flushed by several callers at once keeps the earliest start.
#include <chrono>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>

#include "nolu_ll/wal_key.hpp"

namespace nolu::core {

class PublishSince {
 public:
  using Instant = std::chrono::steady_clock::time_point;

  // Removes the record it made (if any) when it goes.
  class Held {
   public:
    Held() = default;
    Held(PublishSince* owner, FileWalKey key) : owner_(owner), key_(key) {}
    Held(Held&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)), key_(other.key_) {}
    Held& operator=(Held&&) = delete;
    ~Held() {
      if (owner_ != nullptr) owner_->release(key_);
    }

   private:
    PublishSince* owner_ = nullptr;
    FileWalKey key_{};
  };

  [[nodiscard]] Held hold(const FileWalKey& key, Instant since) {
    std::lock_guard lock(mu_);
    Record& record = records_[key];
    record.since = record.holders == 0 ? since : std::min(record.since, since);
    ++record.holders;
    return Held(this, key);
  }

  [[nodiscard]] std::optional<Instant> of(const FileWalKey& key) const {
    std::lock_guard lock(mu_);
    const auto found = records_.find(key);
    return found == records_.end() ? std::nullopt : std::optional(found->second.since);
  }

 private:
  struct Record {
    Instant since{};
    std::size_t holders = 0;
  };

  void release(const FileWalKey& key) {
    std::lock_guard lock(mu_);
    const auto found = records_.find(key);
    if (found != records_.end() && --found->second.holders == 0) records_.erase(found);
  }

  mutable std::mutex mu_;
  std::unordered_map<FileWalKey, Record, FileWalKeyHash> records_;  // guarded by mu_
};

}  // namespace nolu::core
