#pragma once
// Where the tree and blob caches of one data layer report their metrics:
// gauges are kept as plain numbers in memory, one shared atomic cell per
// (metric name, label values); counters and histograms are accepted and
// discarded. Nothing is exported; the store is read only through its debug
// rendering and `gauge_value` (diagnostics and tests).
//
// Threading: `CacheMetricsStore::cell` locks one bucket of the map; every
// gauge update afterwards is a single relaxed atomic operation on a cell the
// caller holds, with no lookup and no lock. Cells are never removed.
#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "hybrid_cache/metrics.hpp"
#include "nolu/platform/concurrent_map.hpp"

namespace nolu::core {

// The label values of one gauge, in order; the first two are held without
// an allocation of their own.
class GaugeLabels {
 public:
  GaugeLabels() = default;
  explicit GaugeLabels(std::span<const std::string_view> values);

  [[nodiscard]] std::size_t size() const noexcept { return size_; }
  [[nodiscard]] const std::string& operator[](std::size_t i) const noexcept {
    return i < inline_.size() ? inline_[i] : more_[i - inline_.size()];
  }
  friend bool operator==(const GaugeLabels& a, const GaugeLabels& b) noexcept;

 private:
  std::array<std::string, 2> inline_;
  std::vector<std::string> more_;
  std::size_t size_ = 0;
};

// Equal when the name and every label value are equal, in order.
struct GaugeKey {
  std::string name;
  GaugeLabels labels;
  friend bool operator==(const GaugeKey&, const GaugeKey&) = default;
};

struct GaugeKeyHash {
  std::size_t operator()(const GaugeKey& key) const noexcept;
};

class CacheMetricsStore {
 public:
  using Cell = std::shared_ptr<std::atomic<std::uint64_t>>;

  CacheMetricsStore() = default;
  CacheMetricsStore(const CacheMetricsStore&) = delete;
  CacheMetricsStore& operator=(const CacheMetricsStore&) = delete;

  // The key's cell, made holding 0 on first use; the same cell for every
  // call with an equal key.
  [[nodiscard]] Cell cell(GaugeKey key);

  // The gauge's latest value, if it was ever registered.
  [[nodiscard]] std::optional<std::uint64_t> gauge_value(std::string_view name,
                                                         std::span<const std::string_view> labels) const;
  // One line per gauge, sorted: `name{label, label} = value`.
  [[nodiscard]] std::string debug_string() const;

 private:
  platform::ConcurrentMap<GaugeKey, Cell, GaugeKeyHash> gauges_;
};

// Counters, counter vectors, histograms and histogram vectors: discarded.
using Noop = hybrid_cache::NoopMetric;

// One gauge: the shared cell.
class InMemoryGauge final : public hybrid_cache::Gauge {
 public:
  explicit InMemoryGauge(CacheMetricsStore::Cell cell) : cell_(std::move(cell)) {}
  // Wrap modulo 2^64.
  void increase(std::uint64_t v) override { cell_->fetch_add(v, std::memory_order_relaxed); }
  void decrease(std::uint64_t v) override { cell_->fetch_sub(v, std::memory_order_relaxed); }
  void absolute(std::uint64_t v) override { cell_->store(v, std::memory_order_relaxed); }

 private:
  CacheMetricsStore::Cell cell_;
};

// One registered gauge metric.
class InMemoryGaugeVec final : public hybrid_cache::GaugeVec {
 public:
  InMemoryGaugeVec(std::string name, std::shared_ptr<CacheMetricsStore> store)
      : name_(std::move(name)), store_(std::move(store)) {}
  [[nodiscard]] std::unique_ptr<hybrid_cache::Gauge> gauge(hybrid_cache::Labels label_values) override;

 private:
  std::string name_;
  std::shared_ptr<CacheMetricsStore> store_;
};

class InMemoryRegistry final : public hybrid_cache::MetricsRegistry {
 public:
  explicit InMemoryRegistry(std::shared_ptr<CacheMetricsStore> store) : store_(std::move(store)) {}
  // The registry in the form a cache builder takes.
  [[nodiscard]] static std::unique_ptr<hybrid_cache::MetricsRegistry> boxed(std::shared_ptr<CacheMetricsStore> store);

  [[nodiscard]] std::string debug_string() const override;
  [[nodiscard]] std::unique_ptr<hybrid_cache::CounterVec> register_counter_vec(std::string_view name,
                                                                               std::string_view description,
                                                                               hybrid_cache::Labels label_names) override;
  // The description and label names are dropped.
  [[nodiscard]] std::unique_ptr<hybrid_cache::GaugeVec> register_gauge_vec(std::string_view name,
                                                                           std::string_view description,
                                                                           hybrid_cache::Labels label_names) override;
  [[nodiscard]] std::unique_ptr<hybrid_cache::HistogramVec> register_histogram_vec(
      std::string_view name, std::string_view description, hybrid_cache::Labels label_names) override;
  [[nodiscard]] std::unique_ptr<hybrid_cache::HistogramVec> register_histogram_vec_with_buckets(
      std::string_view name, std::string_view description, hybrid_cache::Labels label_names,
      std::span<const double> buckets) override;

 private:
  std::shared_ptr<CacheMetricsStore> store_;
};

}  // namespace nolu::core
