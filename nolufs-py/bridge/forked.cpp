#include "bridge/forked.hpp"

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>

#include "nolu/platform/runtime.hpp"

namespace nolu::py {

namespace {

// An exit handler registered after every one the libraries made: handlers
// run last-registered first, so this one ends the process before any of
// theirs. Python has flushed its own streams by then; the C library's are
// flushed here.
void exit_now(int status, void* /*unused*/) {
  std::fflush(nullptr);
  ::_exit(status);
}

}  // namespace

PyResult<void> refuse_in_forked_child() {
  if (!platform::Runtime::inherited_by_fork()) return {};
  return make_unexpected(set_error(PyExc_RuntimeError,
                                   "this process was forked after connect(): the threads that run the filesystem "
                                   "did not survive the fork, so the module cannot be used here; fork or spawn "
                                   "worker processes before connecting"));
}

void end_forked_child_without_teardown() noexcept {
  if (platform::Runtime::inherited_by_fork()) static_cast<void>(::on_exit(&exit_now, nullptr));
}

}  // namespace nolu::py
