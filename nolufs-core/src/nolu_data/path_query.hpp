#pragma once
// Stored metadata of paths: the map type NoluData::get_xattrs answers with.
#include <string>
#include <unordered_map>

namespace nolu::core {

using XattrMap = std::unordered_map<std::string, std::string>;

}  // namespace nolu::core
