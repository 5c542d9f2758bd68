#pragma once
// The method table of the gRPC service nolu.vcs.VCSService: name, HTTP/2
// path and stream kind of each of its 23 methods, with the request and
// response message types attached at compile time.
#include <array>
#include <span>
#include <string_view>

#include "nolu/vcs/messages.hpp"

namespace nolu::vcs {

inline constexpr std::string_view kServiceName = "nolu.vcs.VCSService";

enum class MethodKind : std::uint8_t {
  Unary,            // one request, one response
  ServerStreaming,  // one request, a stream of responses
  ClientStreaming,  // a stream of requests, one response
};

// "Unary", "ServerStreaming", "ClientStreaming".
[[nodiscard]] std::string_view method_kind_name(MethodKind kind) noexcept;

struct MethodInfo {
  std::string_view name;  // e.g. "GetBlob"
  std::string_view path;  // e.g. "/nolu.vcs.VCSService/GetBlob"; NUL-terminated
  MethodKind kind;
  bool paged;  // the response carries a next_page_token
};

// A method with its message types, for typed call helpers:
//   call(methods::ListTree, request) -> ListTreeResponse
// For streaming methods, Request/Response are the element types.
template <class Request, class Response, MethodKind Kind>
struct Method {
  using request_type = Request;
  using response_type = Response;
  static constexpr MethodKind kind = Kind;
  MethodInfo info;
};

namespace methods {
#define NOLU_VCS_METHOD(Name, Req, Resp, Kind, Paged) \
  inline constexpr Method<Req, Resp, MethodKind::Kind> Name{{#Name, "/nolu.vcs.VCSService/" #Name, MethodKind::Kind, Paged}};

NOLU_VCS_METHOD(OpenRepo, OpenRepoRequest, OpenRepoResponse, Unary, false)
NOLU_VCS_METHOD(ListTree, ListTreeRequest, ListTreeResponse, Unary, true)
NOLU_VCS_METHOD(GetBlob, GetBlobRequest, BlobChunk, ServerStreaming, false)
NOLU_VCS_METHOD(ResolvePath, ResolvePathRequest, ResolvePathResponse, Unary, false)
NOLU_VCS_METHOD(BatchStat, BatchStatRequest, BatchStatResponse, Unary, false)
NOLU_VCS_METHOD(GetChange, GetChangeRequest, GetChangeResponse, Unary, false)
NOLU_VCS_METHOD(GetCommit, GetCommitRequest, GetCommitResponse, Unary, false)
NOLU_VCS_METHOD(CreateChange, CreateChangeRequest, CreateChangeResponse, Unary, false)
NOLU_VCS_METHOD(UpdateChangeMetadata, UpdateChangeMetadataRequest, UpdateChangeMetadataResponse, Unary, false)
NOLU_VCS_METHOD(SnapshotChange, SnapshotChangeRequest, SnapshotChangeResponse, Unary, false)
NOLU_VCS_METHOD(ResolveRevision, ResolveRevisionRequest, ResolveRevisionResponse, Unary, false)
NOLU_VCS_METHOD(ResolveRef, ResolveRefRequest, ResolveRefResponse, Unary, false)
NOLU_VCS_METHOD(CreateBookmark, CreateBookmarkRequest, CreateBookmarkResponse, Unary, false)
NOLU_VCS_METHOD(BatchMoveBookmarks, BatchMoveBookmarksRequest, BatchMoveBookmarksResponse, Unary, false)
NOLU_VCS_METHOD(ListRefs, ListRefsRequest, ListRefsResponse, Unary, true)
NOLU_VCS_METHOD(ListChanges, ListChangesRequest, ListChangesResponse, Unary, true)
NOLU_VCS_METHOD(ApplyOps, ApplyOpsRequest, ApplyOpsResponse, ClientStreaming, false)
NOLU_VCS_METHOD(GetApplyOpsPolicy, GetApplyOpsPolicyRequest, GetApplyOpsPolicyResponse, Unary, false)
NOLU_VCS_METHOD(WatchChangeOps, WatchChangeOpsRequest, OpEvent, ServerStreaming, false)
NOLU_VCS_METHOD(WatchEvoLog, WatchEvoLogRequest, EvoLogEvent, ServerStreaming, false)
NOLU_VCS_METHOD(GetXattrs, GetXattrsRequest, GetXattrsResponse, Unary, false)
NOLU_VCS_METHOD(SetXattrs, SetXattrsRequest, SetXattrsResponse, Unary, false)
NOLU_VCS_METHOD(ClearXattrs, ClearXattrsRequest, ClearXattrsResponse, Unary, false)

#undef NOLU_VCS_METHOD
}  // namespace methods

// All 23 methods in table order.
[[nodiscard]] std::span<const MethodInfo> method_table() noexcept;

// The method with this name (e.g. "GetBlob") or this path, or null.
[[nodiscard]] const MethodInfo* find_method(std::string_view name_or_path) noexcept;

}  // namespace nolu::vcs
