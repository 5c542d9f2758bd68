/*
 * Keeps one constant table of the service's method descriptions and answers lookups from it. Both
 * the span from method_table and the pointer from find_method refer to that static storage, so
 * they stay valid while the program runs and the caller frees nothing.
 */
#include "nolu/vcs/methods.hpp"

namespace nolu::vcs {

namespace {

// The array holds copies of the info members, so compare entries by name or path and not by
// address with methods::OpenRepo.info and the like. A method missing here cannot be found by
// find_method.
constexpr std::array kMethodTable{
    methods::OpenRepo.info,        methods::ListTree.info,          methods::GetBlob.info,
    methods::ResolvePath.info,     methods::BatchStat.info,         methods::GetChange.info,
    methods::GetCommit.info,       methods::CreateChange.info,      methods::UpdateChangeMetadata.info,
    methods::SnapshotChange.info,  methods::ResolveRevision.info,   methods::ResolveRef.info,
    methods::CreateBookmark.info,  methods::BatchMoveBookmarks.info, methods::ListRefs.info,
    methods::ListChanges.info,     methods::ApplyOps.info,          methods::GetApplyOpsPolicy.info,
    methods::WatchChangeOps.info,  methods::WatchEvoLog.info,       methods::GetXattrs.info,
    methods::SetXattrs.info,       methods::ClearXattrs.info,
};

}  // namespace

std::string_view method_kind_name(MethodKind kind) noexcept {
  switch (kind) {
    case MethodKind::Unary:
      return "Unary";
    case MethodKind::ServerStreaming:
      return "ServerStreaming";
    case MethodKind::ClientStreaming:
      return "ClientStreaming";
  }
  return "Unknown";
}

std::span<const MethodInfo> method_table() noexcept { return kMethodTable; }

// Scans in table order and returns the first exact, case-sensitive match on either spelling, or
// null when there is none.
const MethodInfo* find_method(std::string_view name_or_path) noexcept {
  for (const MethodInfo& m : kMethodTable) {
    if (m.name == name_or_path || m.path == name_or_path) return &m;
  }
  return nullptr;
}

}  // namespace nolu::vcs
