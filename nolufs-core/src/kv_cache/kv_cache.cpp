/*
 * Supplies the default clock for memos: one stateless reader of the steady clock, built on first
 * use and shared afterwards.
 */
#include "kv_cache/kv_cache.hpp"

namespace nolu::core {

namespace {

class SteadyKvClock final : public KvClock {
 public:
  [[nodiscard]] KvInstant now() const override { return std::chrono::steady_clock::now(); }
};

}  // namespace

std::shared_ptr<const KvClock> steady_kv_clock() {
  static const std::shared_ptr<const KvClock> clock = std::make_shared<SteadyKvClock>();
  return clock;
}

}  // namespace nolu::core
