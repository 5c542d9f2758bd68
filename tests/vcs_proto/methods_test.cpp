#include "nolu/vcs/methods.hpp"

#include <gtest/gtest.h>

#include <set>

namespace nolu::vcs {
namespace {

TEST(MethodTable, TwentyThreeMethodsAtTheirPaths) {
  const auto table = method_table();
  ASSERT_EQ(table.size(), 23u);
  std::set<std::string_view> names;
  for (const MethodInfo& m : table) {
    names.insert(m.name);
    EXPECT_EQ(m.path, "/nolu.vcs.VCSService/" + std::string(m.name));
    EXPECT_EQ(m.path.data()[m.path.size()], '\0') << m.name;
  }
  EXPECT_EQ(names.size(), 23u);
  EXPECT_EQ(table.front().name, "OpenRepo");
  EXPECT_EQ(table.back().name, "ClearXattrs");
}

TEST(MethodTable, StreamKindsAndPaging) {
  for (const MethodInfo& m : method_table()) {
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

TEST(MethodTable, TypedDescriptorsAndLookup) {
  using GetBlob = std::remove_cv_t<decltype(methods::GetBlob)>;
  static_assert(std::is_same_v<GetBlob::request_type, GetBlobRequest>);
  static_assert(std::is_same_v<GetBlob::response_type, BlobChunk>);
  static_assert(std::remove_cv_t<decltype(methods::ApplyOps)>::kind == MethodKind::ClientStreaming);
  EXPECT_EQ(methods::ResolvePath.info.path, "/nolu.vcs.VCSService/ResolvePath");
  ASSERT_NE(find_method("GetApplyOpsPolicy"), nullptr);
  EXPECT_EQ(find_method("/nolu.vcs.VCSService/WatchEvoLog")->name, "WatchEvoLog");
  EXPECT_EQ(find_method("Nope"), nullptr);
  EXPECT_EQ(method_kind_name(MethodKind::ServerStreaming), "ServerStreaming");
}

}  // namespace
}  // namespace nolu::vcs
