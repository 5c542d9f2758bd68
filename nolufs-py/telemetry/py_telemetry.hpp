#pragma once
// The module function set_benchmark_traceparent_override.
#include "binding/python.hpp"

namespace nolu::py {

extern PyMethodDef kSetBenchmarkTraceparentOverrideDef;

}  // namespace nolu::py
