/*
 * Keeps gauges as atomic numbers in memory and renders them as text. Data flows from registry to
 * gauge vector to store: the registry binds a metric name and the shared store, the vector adds
 * label values to form a key, and the store answers with that key's cell. The resulting gauge
 * writes to its cell directly, while the read functions go through the map and see the same cells.
 * Registrations other than gauges get an object that discards what it receives.
 */
#include "cache_metrics/cache_metrics.hpp"

#include <algorithm>
#include <functional>

#include <fmt/format.h>

namespace nolu::core {

// Three values fill both inline slots and put the third in `more_[0]`, which is where `operator[]`
// looks for index 2. Unused slots stay empty strings, so only `size_` tells one label from one
// label followed by an empty one.
GaugeLabels::GaugeLabels(std::span<const std::string_view> values) : size_(values.size()) {
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i < inline_.size()) {
      inline_[i] = std::string(values[i]);
    } else {
      more_.emplace_back(values[i]);
    }
  }
}

// The size test must come first: it also keeps the index within `more_` on both sides.
bool operator==(const GaugeLabels& a, const GaugeLabels& b) noexcept {
  if (a.size_ != b.size_) return false;
  for (std::size_t i = 0; i < a.size_; ++i) {
    if (a[i] != b[i]) return false;
  }
  return true;
}

// Walks the same fields in the same order as key equality, so equal keys hash alike. Multiplying
// before each addition makes label order count; overflow simply wraps, as the type is unsigned.
std::size_t GaugeKeyHash::operator()(const GaugeKey& key) const noexcept {
  std::size_t h = std::hash<std::string>{}(key.name);
  for (std::size_t i = 0; i < key.labels.size(); ++i) {
    h = h * 31 + std::hash<std::string>{}(key.labels[i]);
  }
  return h;
}

CacheMetricsStore::Cell CacheMetricsStore::cell(GaugeKey key) {
  // Test and insertion share one `update` call, so threads racing on a new key end up with the
  // same cell. The caller receives its own `shared_ptr`, which keeps the cell alive even after the
  // store is gone.
  return gauges_.update(std::move(key), [](auto& entry) {
    if (!entry.occupied()) entry.set(std::make_shared<std::atomic<std::uint64_t>>(0));
    return entry.value();
  });
}

// A lookup creates nothing: a metric registered without any gauge requested from it still yields
// nullopt.
std::optional<std::uint64_t> CacheMetricsStore::gauge_value(std::string_view name,
                                                            std::span<const std::string_view> labels) const {
  auto cell = gauges_.get(GaugeKey{std::string(name), GaugeLabels(labels)});
  if (!cell) return std::nullopt;
  return (*cell)->load(std::memory_order_relaxed);
}

std::string CacheMetricsStore::debug_string() const {
  std::vector<std::string> lines;
  gauges_.for_each([&](const GaugeKey& key, const Cell& cell) {
    std::vector<std::string> labels;
    for (std::size_t i = 0; i < key.labels.size(); ++i) labels.push_back(key.labels[i]);
    // Doubled braces print as single ones, giving for example `size{tree, l1} = 5`. Cells are read
    // one at a time while updates continue, so the lines are not one consistent snapshot.
    lines.push_back(
        fmt::format("{}{{{}}} = {}", key.name, fmt::join(labels, ", "), cell->load(std::memory_order_relaxed)));
  });
  // Map order depends on hashing; sorting makes the output repeatable.
  std::sort(lines.begin(), lines.end());
  return fmt::format("CacheMetricsStore {{\n{}}}", lines.empty() ? "" : fmt::format("  {}\n", fmt::join(lines, "\n  ")));
}

// Asking twice with equal labels gives two gauge objects that update one cell.
std::unique_ptr<hybrid_cache::Gauge> InMemoryGaugeVec::gauge(hybrid_cache::Labels label_values) {
  return std::make_unique<InMemoryGauge>(store_->cell(GaugeKey{name_, GaugeLabels(label_values)}));
}

std::unique_ptr<hybrid_cache::MetricsRegistry> InMemoryRegistry::boxed(std::shared_ptr<CacheMetricsStore> store) {
  return std::make_unique<InMemoryRegistry>(std::move(store));
}

std::string InMemoryRegistry::debug_string() const { return "InMemoryRegistry(" + store_->debug_string() + ")"; }

std::unique_ptr<hybrid_cache::CounterVec> InMemoryRegistry::register_counter_vec(std::string_view, std::string_view,
                                                                                 hybrid_cache::Labels) {
  return std::make_unique<Noop>();
}

// Registering a name again yields another vector over the same cells, so values carry on rather
// than restart.
std::unique_ptr<hybrid_cache::GaugeVec> InMemoryRegistry::register_gauge_vec(std::string_view name, std::string_view,
                                                                             hybrid_cache::Labels) {
  return std::make_unique<InMemoryGaugeVec>(std::string(name), store_);
}

std::unique_ptr<hybrid_cache::HistogramVec> InMemoryRegistry::register_histogram_vec(std::string_view,
                                                                                     std::string_view,
                                                                                     hybrid_cache::Labels) {
  return std::make_unique<Noop>();
}

std::unique_ptr<hybrid_cache::HistogramVec> InMemoryRegistry::register_histogram_vec_with_buckets(
    std::string_view, std::string_view, hybrid_cache::Labels, std::span<const double>) {
  return std::make_unique<Noop>();
}

}  // namespace nolu::core
