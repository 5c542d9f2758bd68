#pragma once
// Raising the process's open-file limit. The disk tiers keep many table
// files open, and the cache registry sizes automatic disk pools by the
// limit, so the registry raises it once, when it is first used.
//
// The probes are injectable so the rules can be checked with fixed numbers;
// `Probes::system()` reads and sets the real limits (getrlimit/setrlimit,
// and the kernel's per-process ceiling /proc/sys/fs/nr_open).
//
// Events (target "nolufs_core::sys_limits"):
//   warn  "could not read open-file limit"                             error
//   debug "could not read /proc/sys/fs/nr_open"                         error
//   warn  "could not raise open-file limit; raise it with `ulimit -n`"  error
//   info  "raised open-file descriptor limit"                           from, to
#include <cstdint>
#include <functional>

#include "nolu/platform/fault.hpp"
#include "nolu/platform/result.hpp"
#include "nolu/platform/sys.hpp"

namespace nolu::core::sys_limits {

inline constexpr std::uint64_t kOpenFileTarget = 1'048'576;

struct Probes {
  std::function<Result<platform::sys::FileLimit, platform::Fault>()> open_file_limit;
  std::function<Result<void, platform::Fault>(std::uint64_t soft)> set_open_file_soft_limit;
  // The most files the kernel lets one process open.
  std::function<Result<std::uint64_t, platform::Fault>()> kernel_file_ceiling;

  [[nodiscard]] static Probes system();
};

// Raises the soft open-file limit to min(hard limit, kernel ceiling,
// 1,048,576) when it is below that; never lowers it. Every failure is
// logged and leaves the limit as it was. Any thread.
void raise_open_file_limit(const Probes& probes = Probes::system());

}  // namespace nolu::core::sys_limits
