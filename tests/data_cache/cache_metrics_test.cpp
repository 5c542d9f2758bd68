/*
 * Checks the in-memory metrics registry that caches report to. A registry writes into a shared
 * CacheMetricsStore: registering a gauge vector and choosing labels gives a handle, and updates
 * through it are read back from the store by metric name and labels. Only gauges leave a trace
 * there. The last test connects a real cache engine and follows its gauges through inserts and a
 * resize.
 */
#include "cache_metrics/cache_metrics.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hybrid_cache/codecs.hpp"
#include "hybrid_cache/engine.hpp"

namespace nolu::core {
namespace {

using Labels = std::vector<std::string_view>;

TEST(CacheMetrics, EqualNamesAndLabelsShareOneCell) {
  auto store = std::make_shared<CacheMetricsStore>();
  auto registry = InMemoryRegistry::boxed(store);
  const Labels names{"name"};
  auto first = registry->register_gauge_vec("usage", "first description", names);
  auto second = registry->register_gauge_vec("usage", "another description", names);
  const Labels trees{"trees", "memory"};
  auto a = first->gauge(trees);
  auto b = second->gauge(trees);
  // Both handles add to the same cell, 5 + 2 = 7, although they come from separate registrations
  // with different descriptions. absolute then replaces the sum instead of adding to it.
  a->increase(5);
  b->increase(2);
  EXPECT_EQ(store->gauge_value("usage", trees), 7u);
  b->absolute(40);
  EXPECT_EQ(store->gauge_value("usage", trees), 40u);

  // Label order matters, and so does a third label (held apart from the first two).
  auto swapped = first->gauge(Labels{"memory", "trees"});
  swapped->absolute(1);
  auto three = first->gauge(Labels{"trees", "memory", "x"});
  three->absolute(3);
  EXPECT_EQ(store->gauge_value("usage", trees), 40u);
  EXPECT_EQ(store->gauge_value("usage", Labels{"memory", "trees"}), 1u);
  EXPECT_EQ(store->gauge_value("usage", Labels{"trees", "memory", "x"}), 3u);
  // A metric that was not registered reads as nullopt, which keeps it distinct from a gauge at
  // zero.
  EXPECT_EQ(store->gauge_value("other", trees), std::nullopt);
}

TEST(CacheMetrics, GaugeArithmeticWraps) {
  auto store = std::make_shared<CacheMetricsStore>();
  // The registry and the gauge vector are temporaries that die at the end of this statement; the
  // gauge must go on reaching the store without them.
  auto gauge = InMemoryRegistry(store).register_gauge_vec("g", "", {})->gauge(Labels{"x"});
  gauge->absolute(3);
  gauge->decrease(5);
  // 3 - 5 wraps modulo 2^64 instead of stopping at zero, so adding 3 afterwards lands on 1, the
  // same as if the order had been reversed.
  EXPECT_EQ(store->gauge_value("g", Labels{"x"}), UINT64_MAX - 1);  // 2^64 - 2
  gauge->increase(3);
  EXPECT_EQ(store->gauge_value("g", Labels{"x"}), 1u);
}

TEST(CacheMetrics, CountersAndHistogramsChangeNothing) {
  auto store = std::make_shared<CacheMetricsStore>();
  InMemoryRegistry registry(store);
  const Labels labels{"trees", "hit"};
  registry.register_counter_vec("c", "", {})->counter(labels)->increase(9);
  registry.register_histogram_vec("h", "", {})->histogram(labels)->record(1.5);
  const double buckets[] = {0.1, 1.0};
  registry.register_histogram_vec_with_buckets("hb", "", {}, buckets)->histogram(labels)->record(2.0);
  // The calls must be accepted and leave no entry, not even one with a zero value.
  EXPECT_EQ(store->debug_string(), "CacheMetricsStore {\n}");
}

TEST(CacheMetrics, ACacheReportsItsMemoryUnderItsName) {
  struct Traits : hybrid_cache::ByteVectorKeyCodec, hybrid_cache::BytesValueCodec {
    using Key = std::vector<std::uint8_t>;
    using Value = platform::SharedBytes;
  };
  auto store = std::make_shared<CacheMetricsStore>();
  hybrid_cache::EngineOptions o;
  o.name = "blobs";
  o.memory_bytes = 1000;
  o.metrics = InMemoryRegistry::boxed(store);
  auto engine = hybrid_cache::Engine<Traits>::create(std::move(o));
  engine->insert({1}, platform::SharedBytes::adopt(std::vector<std::uint8_t>(300)));
  engine->insert({2}, platform::SharedBytes::adopt(std::vector<std::uint8_t>(200)));
  // 300 + 200: with this codec the charge is the value bytes alone, with nothing added for keys.
  EXPECT_EQ(store->gauge_value("hybrid_cache_usage_bytes", Labels{"blobs", "memory"}), 500u);
  EXPECT_EQ(store->gauge_value("hybrid_cache_entries", Labels{"blobs", "memory"}), 2u);
  EXPECT_EQ(store->gauge_value("hybrid_cache_capacity_bytes", Labels{"blobs", "memory"}), 1000u);
  engine->resize_memory(250);
  EXPECT_EQ(store->gauge_value("hybrid_cache_capacity_bytes", Labels{"blobs", "memory"}), 250u);
  // The 500 bytes held no longer fit in 250. The test does not fix what is left after eviction,
  // only that the gauge agrees with the engine's own count.
  EXPECT_EQ(store->gauge_value("hybrid_cache_usage_bytes", Labels{"blobs", "memory"}), engine->memory_usage());
  EXPECT_NE(store->debug_string().find("hybrid_cache_usage_bytes{blobs, memory} = "), std::string::npos);
}

}  // namespace
}  // namespace nolu::core
