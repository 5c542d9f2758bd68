#pragma once
// The benchmark telemetry wrapper of the awaitable methods. Benchmark
// telemetry is not part of this build: the wrapper carries the span name and
// passes the work's result through unchanged, recording nothing.
#include <string_view>
#include <type_traits>
#include <utility>

#include "nolu/platform/task.hpp"

namespace nolu::py {

// The span names of the wrapped methods.
inline constexpr std::string_view kSpanConnect = "NoluFileSystem.connect";
inline constexpr std::string_view kSpanRead = "NoluFileSystem.read";
inline constexpr std::string_view kSpanWrite = "NoluFileSystem.write";
inline constexpr std::string_view kSpanAppend = "NoluFileSystem.append";
inline constexpr std::string_view kSpanNewChange = "NoluFileSystem.new_change";
inline constexpr std::string_view kSpanBashExec = "Bash.exec";

// Awaits `work` and yields its result. `span_name` must outlive the task
// (the names above are static).
template <class T>
[[nodiscard]] platform::Task<T> instrument_benchmark(std::string_view span_name, platform::Task<T> work) {
  static_cast<void>(span_name);
  if constexpr (std::is_void_v<T>) {
    co_await std::move(work);
  } else {
    co_return co_await std::move(work);
  }
}

}  // namespace nolu::py
