#pragma once
// The plain records behind the result classes (filesystem/results.hpp),
// which tasks carry until delivery. Python-free.
#include <cstdint>
#include <string>

#include "types/inode.hpp"

namespace nolu::py {

struct FsStatRecord {
  bool is_file = false;
  bool is_directory = false;
  bool is_symbolic_link = false;
  std::uint32_t mode = 0;  // permission bits only
  std::uint64_t size = 0;
  double mtime_ms = 0;
};

[[nodiscard]] FsStatRecord fs_stat_of(const core::INode& attrs);

// A change id (32-character text) and its commit (40 hexadecimal digits).
struct ChangeInfoRecord {
  std::string change_id;
  std::string commit_oid;
};

// Two change ids, although the names end in "oid".
struct CheckpointRecord {
  std::string saved_change_oid;
  std::string active_change_oid;
};

}  // namespace nolu::py
