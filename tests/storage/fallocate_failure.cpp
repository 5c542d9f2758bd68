/*
 * A process-wide error number links the guard to the replacement posix_fallocate: the guard sets
 * and clears it, and each call reads it first.
 */
#include "fallocate_failure.hpp"

#include <dlfcn.h>
#include <fcntl.h>

#include <atomic>

namespace nolu::core::testing {
namespace {
std::atomic<int> g_failure{0};
}

FallocateFailure::FallocateFailure(int error) { g_failure.store(error); }
FallocateFailure::~FallocateFailure() { g_failure.store(0); }

}  // namespace nolu::core::testing

extern "C" int posix_fallocate(int fd, off_t offset, off_t len) {
  // posix_fallocate returns its error number and leaves errno alone, so 0 can mean no failure.
  if (const int error = nolu::core::testing::g_failure.load(); error != 0) return error;
  using Fn = int (*)(int, off_t, off_t);
  // RTLD_NEXT looks past this definition, which would otherwise call itself.
  static const Fn real = reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, "posix_fallocate"));
  return real(fd, offset, len);
}
