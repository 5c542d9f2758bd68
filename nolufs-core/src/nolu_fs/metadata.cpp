// Metadata by path: the inode layer's calls on the walked inode, which stays
// counted until the call ends.
#include <fmt/format.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "nolu/sdk/vcs_client.hpp"
#include "nolu_fs/nolu_vfs.hpp"
#include "nolu_fs/to_its_end.hpp"
#include "nolu_fs/walk_afresh.hpp"

namespace nolu::core {

// Not a coroutine itself: place() runs during the call, so the read's position is fixed even if
// the task is awaited much later.
platform::Task<Result<XattrMap, VfsError>> NoluVfs::get_metadata(std::string path) {
  CallGuard call = place({{path, kClaimRead, true}});
  return walked_afresh(&NoluVfs::get_metadata_once, std::move(call), std::move(path));
}

// One try, which walked_afresh() may repeat, so it takes its own copy of the path and only borrows
// the guard.
platform::Task<Result<XattrMap, VfsError>> NoluVfs::get_metadata_once(const CallGuard& call, std::string path) {
  NOLU_CO_AWAIT_TRY(VfsEntry entry, lookup_path(std::move(path), {&call, kClaimRead}));
  NOLU_CO_AWAIT_TRY(XattrMap map, ll_->getxattrs_all(entry.addr.addr()));
  co_return map;
}

platform::Task<Result<void, VfsError>> NoluVfs::set_metadata(std::string path, MetadataEntries entries) {
  // Must come before the path is moved away below. Claiming a modify also counts the call in
  // flight, so close() waits for it.
  CallGuard call = place({{path, kClaimModify, true}});
  return set_metadata_in(std::move(path), std::move(entries), std::move(call));
}

platform::Task<Result<void, VfsError>> NoluVfs::set_metadata_in(std::string path, MetadataEntries entries,
                                                                CallGuard call) {
  // All keys are checked before the turn is awaited or anything is sent, so a map with "a" and
  // "org" fails whole and "a" is not stored. The comparison is exact.
  for (const auto& [key, value] : entries) {
    if (key == "org" || key == "repo") {
      co_return make_unexpected(
          VfsError::invalid_argument(fmt::format("'{}' is a reserved, read-only metadata key", key)));
    }
  }
  // The walk has to follow the turn; walking earlier could find what a preceding change is about
  // to replace.
  if (!call.ready()) co_await call.turn();
  NOLU_CO_AWAIT_TRY(VfsEntry entry, lookup_path(std::move(path), {&call, kClaimModify}));
  std::vector<sdk::XattrEntry> wire;
  wire.reserve(entries.size());
  for (auto& [key, value] : entries) {
    std::optional<std::string> sent;
    // An empty string and a missing value both leave `sent` unset: {a: "1", b: "", c: none} sends
    // "1" for a and no value for b and c.
    if (value && !value->empty()) sent = std::move(*value);
    wire.push_back(sdk::XattrEntry{key, std::move(sent), 0});
  }
  // The service call runs to its end even without its caller, holding the
  // path: a later call on it is ordered after this one's outcome.
  auto setting = start_to_its_end([ll = *ll_, entry = std::move(entry), wire = std::move(wire),
                                   call = call.share()]() mutable { return ll.setxattrs(entry.addr.addr(), std::move(wire)); });
  // This frame may be destroyed while waiting, which is why the closure above owns its layer
  // handle, inode reference and share of the claim.
  NOLU_CO_AWAIT_TRY_VOID(join_to_its_end(std::move(setting)));
  co_return Result<void, VfsError>{};
}

platform::Task<Result<void, VfsError>> NoluVfs::clear_metadata(std::string path) {
  CallGuard call = place({{path, kClaimModify, true}});
  return clear_metadata_in(std::move(path), std::move(call));
}

platform::Task<Result<void, VfsError>> NoluVfs::clear_metadata_in(std::string path, CallGuard call) {
  // With no keys to check, waiting for the turn is the first step.
  if (!call.ready()) co_await call.turn();
  NOLU_CO_AWAIT_TRY(VfsEntry entry, lookup_path(std::move(path), {&call, kClaimModify}));
  // The captured entry keeps the inode counted, and the shared guard keeps later calls on the path
  // waiting, until the clearing has ended.
  auto clearing = start_to_its_end([ll = *ll_, entry = std::move(entry), call = call.share()]() mutable {
    return ll.clearxattrs(entry.addr.addr());
  });
  // A failure of the clearing reaches the caller here.
  NOLU_CO_AWAIT_TRY_VOID(join_to_its_end(std::move(clearing)));
  co_return Result<void, VfsError>{};
}

}  // namespace nolu::core
