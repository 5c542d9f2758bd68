#pragma once
// Epoch-millisecond arguments (a float, or anything float() accepts) into
// times. Needs the interpreter lock.
#include <string_view>

#include "binding/error.hpp"
#include "binding/python.hpp"
#include "time/system_time.hpp"

namespace nolu::py {

// A value that is not convertible to float is the argument TypeError; a NaN,
// an infinity or a time too far from the epoch is the ValueError
// "invalid {name} {ms}: cannot convert float seconds to Duration: ...".
[[nodiscard]] PyResult<EpochTime> arg_epoch_ms(std::string_view name, PyObject* value);

// The same, as a time of the system clock (wall_time_from_ms).
[[nodiscard]] PyResult<std::chrono::system_clock::time_point> arg_wall_time(std::string_view name, PyObject* value);

}  // namespace nolu::py
