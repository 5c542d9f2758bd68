// Cache records of tree entries and stored object ids: arbitrary bytes never
// crash the readers, and whatever reads back writes a stable encoding. A
// listing made of the entries (in whatever order and with whatever repeats
// they came) writes the same record and finds every name's first entry.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <span>

#include "types/record.hpp"
#include "types/tree_listing.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace nolu::core;
  const std::span<const std::uint8_t> in(data, size);

  if (auto entries = read_tree_entries_record(in)) {
    const auto once = tree_entries_record(*entries);
    auto back = read_tree_entries_record(once);
    if (!back || tree_entries_record(*back) != once) std::abort();
    const TreeListing listing(*entries);
    if (tree_listing_record(listing) != once) std::abort();
    for (std::size_t i = 0; i < entries->size(); ++i) {
      const std::optional<TreeEntryRef> found = listing.find((*entries)[i].name);
      if (!found) std::abort();
      std::size_t first = 0;
      while ((*entries)[first].name != (*entries)[i].name) ++first;
      if (!(found->to_entry() == (*entries)[first])) std::abort();
    }
  }
  if (auto oid = read_stored_oid_record(in)) {
    const auto once = stored_oid_record(*oid);
    auto back = read_stored_oid_record(once);
    if (!back || !(*back == *oid)) std::abort();
  }
  return 0;
}
