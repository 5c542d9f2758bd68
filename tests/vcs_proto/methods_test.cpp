/*
 * Checks the service's method table at run time and its typed descriptors at compile time. The
 * tests walk the table for its size, unique names, paths, stream kinds and paging, then look up
 * entries by name and by path. The static_asserts need no test run: a descriptor with another
 * request type, response type or kind stops the build. Adding a method to the table breaks the
 * expected count of 23, while the static_assert list has to be extended by hand.
 */
#include "nolu/vcs/methods.hpp"

#include <gtest/gtest.h>

#include <set>

namespace nolu::vcs {
namespace {

TEST(MethodTable, TwentyThreeMethodsAtTheirPaths) {
  const auto table = method_table();
  // Fatal on mismatch, because front() and back() below would be undefined on an empty table.
  ASSERT_EQ(table.size(), 23u);
  // Duplicates collapse in the set, so a final size of 23 proves that no two entries share a name.
  std::set<std::string_view> names;
  for (const MethodInfo& m : table) {
    names.insert(m.name);
    EXPECT_EQ(m.path, "/nolu.vcs.VCSService/" + std::string(m.name));
    // The view's length leaves out the terminator, so this looks one byte past its end. The
    // comparison above would pass without a NUL there, but code that uses data() as a C string
    // would not work.
    EXPECT_EQ(m.path.data()[m.path.size()], '\0') << m.name;
  }
  EXPECT_EQ(names.size(), 23u);
  EXPECT_EQ(table.front().name, "OpenRepo");
  EXPECT_EQ(table.back().name, "ClearXattrs");
}

TEST(MethodTable, StreamKindsAndPaging) {
  for (const MethodInfo& m : method_table()) {
    // Unary is the default, so a method that is not named below fails here if it streams in either
    // direction.
    MethodKind expected = MethodKind::Unary;
    if (m.name == "GetBlob" || m.name == "WatchChangeOps" || m.name == "WatchEvoLog") {
      expected = MethodKind::ServerStreaming;
    } else if (m.name == "ApplyOps") {
      expected = MethodKind::ClientStreaming;
    }
    EXPECT_EQ(m.kind, expected) << m.name;
    EXPECT_EQ(m.paged, m.name == "ListTree" || m.name == "ListRefs" || m.name == "ListChanges") << m.name;
  }
}

// M binds to the descriptor object itself, so decltype(M) is a reference to a const type. The
// reference has to come off first, as remove_cv does nothing to a reference.
template <auto& M, class Req, class Resp, MethodKind Kind>
constexpr bool typed_as() {
  using T = std::remove_cv_t<std::remove_reference_t<decltype(M)>>;
  return std::is_same_v<typename T::request_type, Req> && std::is_same_v<typename T::response_type, Resp> &&
         T::kind == Kind;
}

// Request and response (element) types of every method.
static_assert(typed_as<methods::OpenRepo, OpenRepoRequest, OpenRepoResponse, MethodKind::Unary>());
static_assert(typed_as<methods::ListTree, ListTreeRequest, ListTreeResponse, MethodKind::Unary>());
// A server stream names its element type, BlobChunk, where a unary method names its whole
// response.
static_assert(typed_as<methods::GetBlob, GetBlobRequest, BlobChunk, MethodKind::ServerStreaming>());
static_assert(typed_as<methods::ResolvePath, ResolvePathRequest, ResolvePathResponse, MethodKind::Unary>());
static_assert(typed_as<methods::BatchStat, BatchStatRequest, BatchStatResponse, MethodKind::Unary>());
static_assert(typed_as<methods::GetChange, GetChangeRequest, GetChangeResponse, MethodKind::Unary>());
static_assert(typed_as<methods::GetCommit, GetCommitRequest, GetCommitResponse, MethodKind::Unary>());
static_assert(typed_as<methods::CreateChange, CreateChangeRequest, CreateChangeResponse, MethodKind::Unary>());
static_assert(typed_as<methods::UpdateChangeMetadata, UpdateChangeMetadataRequest, UpdateChangeMetadataResponse,
                       MethodKind::Unary>());
static_assert(typed_as<methods::SnapshotChange, SnapshotChangeRequest, SnapshotChangeResponse, MethodKind::Unary>());
static_assert(
    typed_as<methods::ResolveRevision, ResolveRevisionRequest, ResolveRevisionResponse, MethodKind::Unary>());
static_assert(typed_as<methods::ResolveRef, ResolveRefRequest, ResolveRefResponse, MethodKind::Unary>());
static_assert(typed_as<methods::CreateBookmark, CreateBookmarkRequest, CreateBookmarkResponse, MethodKind::Unary>());
static_assert(typed_as<methods::BatchMoveBookmarks, BatchMoveBookmarksRequest, BatchMoveBookmarksResponse,
                       MethodKind::Unary>());
static_assert(typed_as<methods::ListRefs, ListRefsRequest, ListRefsResponse, MethodKind::Unary>());
static_assert(typed_as<methods::ListChanges, ListChangesRequest, ListChangesResponse, MethodKind::Unary>());
// For the client stream it is the request type that is the element, and a single response answers
// the stream.
static_assert(typed_as<methods::ApplyOps, ApplyOpsRequest, ApplyOpsResponse, MethodKind::ClientStreaming>());
static_assert(typed_as<methods::GetApplyOpsPolicy, GetApplyOpsPolicyRequest, GetApplyOpsPolicyResponse,
                       MethodKind::Unary>());
static_assert(typed_as<methods::WatchChangeOps, WatchChangeOpsRequest, OpEvent, MethodKind::ServerStreaming>());
static_assert(typed_as<methods::WatchEvoLog, WatchEvoLogRequest, EvoLogEvent, MethodKind::ServerStreaming>());
static_assert(typed_as<methods::GetXattrs, GetXattrsRequest, GetXattrsResponse, MethodKind::Unary>());
static_assert(typed_as<methods::SetXattrs, SetXattrsRequest, SetXattrsResponse, MethodKind::Unary>());
static_assert(typed_as<methods::ClearXattrs, ClearXattrsRequest, ClearXattrsResponse, MethodKind::Unary>());

TEST(MethodTable, TypedDescriptorsAndLookup) {
  using GetBlob = std::remove_cv_t<decltype(methods::GetBlob)>;
  // Here decltype names the variable directly and yields no reference, so remove_cv alone is
  // enough.
  static_assert(std::is_same_v<GetBlob::request_type, GetBlobRequest>);
  static_assert(std::is_same_v<GetBlob::response_type, BlobChunk>);
  static_assert(std::remove_cv_t<decltype(methods::ApplyOps)>::kind == MethodKind::ClientStreaming);
  EXPECT_EQ(methods::ResolvePath.info.path, "/nolu.vcs.VCSService/ResolvePath");
  ASSERT_NE(find_method("GetApplyOpsPolicy"), nullptr);
  // The lookup takes the full path as well as the bare name, and the entry found still carries the
  // short name.
  EXPECT_EQ(find_method("/nolu.vcs.VCSService/WatchEvoLog")->name, "WatchEvoLog");
  // An unknown name gives a null pointer, so callers must test the result before using it.
  EXPECT_EQ(find_method("Nope"), nullptr);
  EXPECT_EQ(method_kind_name(MethodKind::ServerStreaming), "ServerStreaming");
}

}  // namespace
}  // namespace nolu::vcs
