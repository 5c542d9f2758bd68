#pragma once
// The metrics interface the hybrid cache reports through. The cache
// registers its metric families once, when it is built, and keeps the
// gauges and counters it obtains; updates then go straight to them.
//
// What the cache reports (label values in this order):
//   gauge   hybrid_cache_usage_bytes      {cache name, "memory" | "disk"}
//   gauge   hybrid_cache_capacity_bytes   {cache name, "memory" | "disk"}
//   gauge   hybrid_cache_entries          {cache name, "memory"}
//   gauge   hybrid_cache_write_queue_bytes {cache name}
//   counter hybrid_cache_ops_total        {cache name, op}
//   histogram hybrid_cache_disk_op_seconds {cache name, "get" | "put" | "remove"}
//
// Implementations are called from any thread concurrently.
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace nolu::hybrid_cache {

using Labels = std::span<const std::string_view>;

class Gauge {
 public:
  virtual ~Gauge() = default;
  virtual void increase(std::uint64_t v) = 0;
  virtual void decrease(std::uint64_t v) = 0;
  virtual void absolute(std::uint64_t v) = 0;
};

class Counter {
 public:
  virtual ~Counter() = default;
  virtual void increase(std::uint64_t v) = 0;
};

class Histogram {
 public:
  virtual ~Histogram() = default;
  virtual void record(double v) = 0;
};

class GaugeVec {
 public:
  virtual ~GaugeVec() = default;
  [[nodiscard]] virtual std::unique_ptr<Gauge> gauge(Labels label_values) = 0;
};

class CounterVec {
 public:
  virtual ~CounterVec() = default;
  [[nodiscard]] virtual std::unique_ptr<Counter> counter(Labels label_values) = 0;
};

class HistogramVec {
 public:
  virtual ~HistogramVec() = default;
  [[nodiscard]] virtual std::unique_ptr<Histogram> histogram(Labels label_values) = 0;
};

class MetricsRegistry {
 public:
  virtual ~MetricsRegistry() = default;
  [[nodiscard]] virtual std::string debug_string() const = 0;
  [[nodiscard]] virtual std::unique_ptr<CounterVec> register_counter_vec(std::string_view name,
                                                                         std::string_view description,
                                                                         Labels label_names) = 0;
  [[nodiscard]] virtual std::unique_ptr<GaugeVec> register_gauge_vec(std::string_view name,
                                                                     std::string_view description,
                                                                     Labels label_names) = 0;
  [[nodiscard]] virtual std::unique_ptr<HistogramVec> register_histogram_vec(std::string_view name,
                                                                             std::string_view description,
                                                                             Labels label_names) = 0;
  [[nodiscard]] virtual std::unique_ptr<HistogramVec> register_histogram_vec_with_buckets(
      std::string_view name, std::string_view description, Labels label_names, std::span<const double> buckets) = 0;
};

// Accepts every call and keeps nothing: stands for any metric a registry
// does not record.
class NoopMetric final : public Gauge, public Counter, public Histogram, public GaugeVec, public CounterVec,
                         public HistogramVec {
 public:
  void increase(std::uint64_t) override {}
  void decrease(std::uint64_t) override {}
  void absolute(std::uint64_t) override {}
  void record(double) override {}
  std::unique_ptr<Gauge> gauge(Labels) override { return std::make_unique<NoopMetric>(); }
  std::unique_ptr<Counter> counter(Labels) override { return std::make_unique<NoopMetric>(); }
  std::unique_ptr<Histogram> histogram(Labels) override { return std::make_unique<NoopMetric>(); }
};

// The registry a cache uses when it is given none: records nothing.
class NoopMetricsRegistry final : public MetricsRegistry {
 public:
  std::string debug_string() const override { return "NoopMetricsRegistry"; }
  std::unique_ptr<CounterVec> register_counter_vec(std::string_view, std::string_view, Labels) override {
    return std::make_unique<NoopMetric>();
  }
  std::unique_ptr<GaugeVec> register_gauge_vec(std::string_view, std::string_view, Labels) override {
    return std::make_unique<NoopMetric>();
  }
  std::unique_ptr<HistogramVec> register_histogram_vec(std::string_view, std::string_view, Labels) override {
    return std::make_unique<NoopMetric>();
  }
  std::unique_ptr<HistogramVec> register_histogram_vec_with_buckets(std::string_view, std::string_view, Labels,
                                                                    std::span<const double>) override {
    return std::make_unique<NoopMetric>();
  }
};

}  // namespace nolu::hybrid_cache
