/*
 * Lets Python set or clear the SDK client's benchmark traceparent: the method definition leads to
 * a wrapper that matches the call's arguments, converts the single value and moves it into the
 * SDK.
 */
#include "telemetry/py_telemetry.hpp"

#include <array>

#include "binding/args.hpp"
#include "binding/error.hpp"
#include "nolu/sdk/client.hpp"

namespace nolu::py {

namespace {

PyObject* set_benchmark_traceparent_override(PyObject*, PyObject* args, PyObject* kwargs) noexcept {
  // The return type is spelled out because the body returns both errors, from the NOLU_TRY macros,
  // and a plain PyObject pointer.
  return entry([&]() -> PyResult<PyObject*> {
    static constexpr std::array<Param, 1> params = {Param{"traceparent", true, false}};
    std::array<PyObject*, 1> slots{};
    NOLU_TRY_VOID(match_args("set_benchmark_traceparent_override()", params, args, kwargs, slots));
    std::optional<std::string> value = NOLU_TRY(arg_optional_str("traceparent", slots[0]));
    // The empty text clears, like None.
    sdk::set_benchmark_traceparent_override(std::move(value));
    Py_RETURN_NONE;
  });
}

}  // namespace

// METH_KEYWORDS makes Python pass three arguments, so the three-parameter function must be cast to
// the two-parameter PyCFunction type; the two must stay in step.
PyMethodDef kSetBenchmarkTraceparentOverrideDef = {
    "set_benchmark_traceparent_override",
    reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&set_benchmark_traceparent_override)),
    METH_VARARGS | METH_KEYWORDS,
    "set_benchmark_traceparent_override(traceparent)\n--\n\n"
    "Install or clear the process-local benchmark traceparent override.\n\n"
    "A benchmark harness calls this once per measured shell command instead of\n"
    "changing the process environment, which native threads read concurrently.\n"
    "None or the empty string clears the override; any other text replaces it."};

}  // namespace nolu::py
