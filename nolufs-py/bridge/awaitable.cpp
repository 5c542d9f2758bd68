/*
 * Turns an exception that escaped an awaitable's task into a log entry and error text, calling no
 * Python API because run_for_future gets here without the interpreter lock.
 */
#include "bridge/awaitable.hpp"

#include <string>
#include <system_error>

#include <fmt/format.h>

#include "nolu/platform/fault.hpp"
#include "nolu/platform/log.hpp"

namespace nolu::py {

PyErrorDesc describe_panic(std::exception_ptr failure, platform::SourceLoc spawned_at) {
  std::string what = "unknown exception";
  // `failure` must not be null. Anything thrown that is not a std::exception, such as an int,
  // keeps the default text.
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
  }
  NOLU_ERROR("nolu::py::bridge", "task panicked", log::field("error", what),
             log::field("spawned_at", spawned_at.to_string()));
  auto fault = platform::Fault::internal(fmt::format("task panicked: {}", what), spawned_at);
  return PyErrorDesc{PyExcKind::RuntimeError, std::nullopt, fault.to_string()};
}

}  // namespace nolu::py
