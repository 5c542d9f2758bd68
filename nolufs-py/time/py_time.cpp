/*
 * Reads Python numbers as epoch milliseconds; system_time.hpp's conversions do the range checks,
 * and their message becomes the ValueError.
 */
#include "time/py_time.hpp"

#include "binding/args.hpp"

namespace nolu::py {

PyResult<EpochTime> arg_epoch_ms(std::string_view name, PyObject* value) {
  const double ms = NOLU_TRY(arg_f64(name, value));
  // -1500 gives seconds -2 and nanos 500,000,000, as nanos count forward.
  auto time = system_time_from_ms(name, ms);
  if (!time) return make_unexpected(set_error(PyExc_ValueError, time.error()));
  return *time;
}

PyResult<std::chrono::system_clock::time_point> arg_wall_time(std::string_view name, PyObject* value) {
  const double ms = NOLU_TRY(arg_f64(name, value));
  auto time = wall_time_from_ms(name, ms);
  if (!time) return make_unexpected(set_error(PyExc_ValueError, time.error()));
  return *time;
}

}  // namespace nolu::py
