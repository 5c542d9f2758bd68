// Cache records of tree entries and stored object ids: arbitrary bytes never
// crash the readers, and whatever reads back writes a stable encoding.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "types/record.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace nolu::core;
  const std::span<const std::uint8_t> in(data, size);

  if (auto entries = read_tree_entries_record(in)) {
    const auto once = tree_entries_record(*entries);
    auto back = read_tree_entries_record(once);
    if (!back || tree_entries_record(*back) != once) std::abort();
  }
  if (auto oid = read_stored_oid_record(in)) {
    const auto once = stored_oid_record(*oid);
    auto back = read_stored_oid_record(once);
    if (!back || !(*back == *oid)) std::abort();
  }
  return 0;
}
