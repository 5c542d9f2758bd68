/*
 * Lifts the process's soft open-file limit through replaceable probes: read the current limit,
 * work out a target, then set it. A failed read or set is logged and ends the attempt, while an
 * unreadable kernel ceiling only drops that bound from the target.
 */
#include "sys_limits/sys_limits.hpp"

#include <algorithm>

#include "nolu/platform/log.hpp"

namespace nolu::core::sys_limits {

namespace {
constexpr std::string_view kTarget = "nolufs_core::sys_limits";
}

Probes Probes::system() {
  return Probes{platform::sys::open_file_limit, platform::sys::set_open_file_soft_limit, platform::sys::nr_open};
}

void raise_open_file_limit(const Probes& probes) {
  auto limit = probes.open_file_limit();
  if (!limit) {
    NOLU_WARN(kTarget, "could not read open-file limit", log::field("error", limit.error().to_string()));
    return;
  }
  std::uint64_t target = std::min(limit->hard, kOpenFileTarget);
  if (auto ceiling = probes.kernel_file_ceiling()) {
    // A ceiling of 0 is ignored, since it would pull the target to 0. With hard 4096 and ceiling
    // 1048576, the target is 4096.
    if (*ceiling > 0) target = std::min(*ceiling, target);
  } else {
    NOLU_DEBUG(kTarget, "could not read /proc/sys/fs/nr_open", log::field("error", ceiling.error().to_string()));
  }
  if (limit->soft >= target) return;
  if (auto raised = probes.set_open_file_soft_limit(target); !raised) {
    NOLU_WARN(kTarget, "could not raise open-file limit; raise it with `ulimit -n`",
              log::field("error", raised.error().to_string()));
    return;
  }
  NOLU_INFO(kTarget, "raised open-file descriptor limit", log::field("from", limit->soft), log::field("to", target));
}

}  // namespace nolu::core::sys_limits
