#pragma once
// Makes disk reservations fail as on a full disk. The test binary that
// links fallocate_failure.cpp interposes posix_fallocate: while a
// FallocateFailure is alive, every call fails with its errno; otherwise the
// call goes to the C library.
namespace nolu::core::testing {

class FallocateFailure {
 public:
  explicit FallocateFailure(int error);
  ~FallocateFailure();
  FallocateFailure(const FallocateFailure&) = delete;
  FallocateFailure& operator=(const FallocateFailure&) = delete;
};

}  // namespace nolu::core::testing
