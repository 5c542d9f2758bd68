#pragma once
// Which repositories of each organisation are mounted: all of them, or an
// explicit list. The inode layer asks before presenting a repository
// directory and when listing an organisation directory.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.hpp"
#include "nolu/platform/concurrent_map.hpp"

namespace nolu::core {

// Every method is synchronous, safe from any thread, and cannot fail.
class MountList {
 public:
  MountList() = default;
  MountList(const MountList&) = delete;
  MountList& operator=(const MountList&) = delete;

  // Records the organisation's mode, replacing a previous one entirely.
  void set_mode_sync(std::string_view org, MountedRepos mode);
  // True for an organisation with no recorded mode, true in mount-all mode,
  // and in explicit mode exactly when the list has the name (byte
  // comparison; an empty list has nothing).
  [[nodiscard]] bool contains(std::string_view org, std::string_view repo) const;
  // A copy of the explicit list's names (in the list's order); none in
  // mount-all mode or without a recorded mode.
  [[nodiscard]] std::optional<std::vector<std::string>> with_explicit(std::string_view org) const;

 private:
  platform::ConcurrentMap<std::string, MountedRepos> modes_;
};

}  // namespace nolu::core
