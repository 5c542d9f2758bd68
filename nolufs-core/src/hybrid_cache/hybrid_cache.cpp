/*
 * Posts each job to the platform runtime, looked up per call rather than captured.
 */
#include "hybrid_cache/hybrid_cache.hpp"

#include "nolu/platform/runtime.hpp"

namespace nolu::hybrid_cache {

BlockingExecutor runtime_blocking_executor() {
  return [](std::function<void()> job) { platform::Runtime::get().post_blocking(std::move(job)); };
}

}  // namespace nolu::hybrid_cache
