#pragma once
// A span with the single field `addr` that costs nothing when nobody
// listens: its name and field are only built when the level is enabled (the
// queries that open one lie on every lookup's path).
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nolu/platform/log.hpp"
#include "types/inode.hpp"

namespace nolu::core {

class AddrSpan {
 public:
  AddrSpan(log::Level level, std::string_view target, std::string_view name, Ino addr) {
    if (log::enabled(level)) span_.emplace(level, target, std::string(name), std::vector{log::field("addr", addr)});
  }

 private:
  std::optional<log::Span> span_;
};

}  // namespace nolu::core
