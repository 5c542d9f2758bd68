#pragma once
// The fake service of a benchmark binary: started on first use, kept for the
// whole run (never stopped: layers over it may outlive main's benchmarks).
// A failed start ends the run with its message.
#include <cstdio>
#include <cstdlib>

#include "nolu/testing/fake_service.hpp"

namespace nolu::core::bench {

inline nolu::testing::FakeService& fake_service() {
  static nolu::testing::FakeService* service = [] {
    auto* s = new nolu::testing::FakeService();
    auto started = s->start();
    if (!started) {
      std::fprintf(stderr, "fake service: %s\n", started.error().to_string().c_str());
      std::abort();
    }
    return s;
  }();
  return *service;
}

}  // namespace nolu::core::bench
