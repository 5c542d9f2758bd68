#pragma once
// CPU time of the whole process (runtime workers and gRPC threads included)
// across a benchmark's loop, reported per iteration as the counter
// "cpu_us". Against a service in another process (the fake), this is our
// side of each call alone, free of the loopback's waiting.
#include <benchmark/benchmark.h>
#include <time.h>

namespace nolu::core::bench {

class ProcessCpuMeter {
 public:
  ProcessCpuMeter() : start_(now()) {}
  void report(benchmark::State& state) const {
    if (state.iterations() == 0) return;
    state.counters["cpu_us"] = (now() - start_) * 1e6 / static_cast<double>(state.iterations());
  }

 private:
  static double now() {
    timespec ts{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
  }
  double start_;
};

}  // namespace nolu::core::bench
