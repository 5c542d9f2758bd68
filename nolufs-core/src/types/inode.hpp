#pragma once
// The attributes of one presented inode: what lookup and getattr hand out.
// A plain value, copied freely; a copy is a snapshot that may be out of date
// as soon as the lock it was read under is released.
#include <chrono>
#include <cstdint>
#include <optional>

#include "types/tree_entry.hpp"

namespace nolu::core {

// An inode number. The root is 1.
using Ino = std::uint64_t;

// Wall-clock times of inodes (nanoseconds since the epoch on Linux).
using WallTime = std::chrono::system_clock::time_point;

struct INode {
  std::optional<Ino> parent;  // none for the root
  WallTime crtime{};          // set when the entry is built
  WallTime mtime{};           // writes and touch_mtime move it
  Ino ino = 0;                // equal to the key the inode table holds it under
  std::uint64_t size = 0;
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
  std::uint16_t perm = 0;
  INodeType kind = INodeType::File;

  friend bool operator==(const INode&, const INode&) = default;
};

}  // namespace nolu::core
