/*
 * Checks the wording, codes and context that DataError hands to its callers. Two tables run
 * through the variants, one for the displayed text and one for the code. The other tests cover
 * errors that carry more than a message: client errors wrapped by context_vcs, and faults that
 * remember where they were raised. Texts are compared in full or by prefix, so rewording a message
 * means changing them here too. The fault test also depends on the position of its own lines.
 */
#include "nolu_data/error.hpp"

#include <gtest/gtest.h>

#include "types/tree_entry.hpp"

namespace nolu::core {
namespace {

using sdk::Status;
using sdk::StatusCode;
using sdk::VcsError;

TEST(DataErrorTexts, FixedMessages) {
  vcs::CommitOid commit;
  // Distinct byte values make the hex text reveal a swapped, dropped or unpadded byte: 0, 1, ...
  // 19 must print as "00", "01", ... "13".
  for (std::size_t i = 0; i < commit.value.size(); ++i) commit.value[i] = static_cast<std::uint8_t>(i);
  const std::pair<DataError, const char*> cases[] = {
      {DataError::OrgNotFound{"acme"}, "org 'acme' not found"},
      {DataError::RepoNotFound{"acme", "web"}, "repo 'acme/web' not found"},
      {DataError::ReadOnly{}, "repo is read-only"},
      {DataError::MountModeMismatch{"acme"}, "org 'acme' is in 'mount all' mode; explicit mode required"},
      {DataError::CommitHasConflicts{commit}, "commit '000102030405060708090a0b0c0d0e0f10111213' has conflicts"},
      {DataError::NoActiveChange{},
       "no active change on this empty repo \xE2\x80\x94 write a file or run 'nolu new' first"},
      {DataError::Layout{LayoutError::RootEndpoint{}}, "layout path '/' cannot be a mount endpoint"},
  };
  for (const auto& [error, text] : cases) EXPECT_EQ(error.to_string(), text);
  EXPECT_EQ(fmt::format("{}", DataError(DataError::ReadOnly{})), "repo is read-only");
  EXPECT_EQ(DataError(DataError::RepoNotFound{"acme", "web"}).debug_string(), "RepoNotFound(\"acme\", \"web\")");
}

TEST(DataErrorCodes, OneCodePerVariant) {
  using Code = DataError::Code;
  // Sdk and Fault are built through context_vcs and internal() rather than by naming a variant
  // struct, so those two rows also pin the code each helper yields.
  const std::pair<DataError, Code> cases[] = {
      {DataError::OrgNotFound{"acme"}, Code::OrgNotFound},
      {DataError::RepoNotFound{"acme", "web"}, Code::RepoNotFound},
      {DataError::ReadOnly{}, Code::ReadOnly},
      {DataError::MountModeMismatch{"acme"}, Code::MountModeMismatch},
      {DataError::CommitHasConflicts{}, Code::CommitHasConflicts},
      {DataError::NoActiveChange{}, Code::NoActiveChange},
      {DataError::Layout{LayoutError::RootEndpoint{}}, Code::Layout},
      {context_vcs(Result<void, VcsError>(make_unexpected(VcsError::payload_too_large("3 MiB"))), "op", "r").error(),
       Code::Sdk},
      {DataError::internal("x"), Code::Fault},
  };
  for (const auto& [error, code] : cases) EXPECT_EQ(error.code(), code) << error.debug_string();
}

TEST(DataErrorSdk, ContextVcsKeepsTheClientError) {
  // A success must pass through with its value intact; the operation and resource strings matter
  // just for failures.
  Result<int, VcsError> ok = 7;
  auto passed = context_vcs(std::move(ok), "get_commit", "unused");
  ASSERT_TRUE(passed.has_value());
  EXPECT_EQ(*passed, 7);

  const auto status = Status(StatusCode::NOT_FOUND, "no such commit");
  Result<int, VcsError> failed = make_unexpected(VcsError::grpc(status));
  auto wrapped = context_vcs(std::move(failed), "get_commit", "abc in acme/web");
  ASSERT_FALSE(wrapped.has_value());
  // get<> returns a pointer that is null when the error holds another variant, so it is asserted
  // before being dereferenced.
  const auto* sdk = wrapped.error().get<DataError::Sdk>();
  ASSERT_NE(sdk, nullptr);
  EXPECT_EQ(sdk->context.op, "get_commit");
  EXPECT_EQ(sdk->context.resource, "abc in acme/web");
  ASSERT_NE(sdk->source.vcs(), nullptr);
  EXPECT_EQ(sdk->source.vcs()->code(), StatusCode::NOT_FOUND);
  // The wrapped text is built as "<op> on <resource>: <client error text>", while the original
  // error stays reachable through source for checks on its status code.
  EXPECT_EQ(wrapped.error().to_string(), "get_commit on abc in acme/web: " + VcsError::grpc(status).to_string());
  EXPECT_EQ(sdk->context.debug_string(), "SdkContext { op: \"get_commit\", resource: \"abc in acme/web\" }");

  // Result<void> has no value to forward, so success and failure are checked again for that form.
  Result<void, VcsError> void_ok;
  EXPECT_TRUE(context_vcs(std::move(void_ok), "snapshot", "r").has_value());
  Result<void, VcsError> too_large = make_unexpected(VcsError::payload_too_large("3 MiB"));
  auto e = context_vcs(std::move(too_large), "apply_ops", "acme/web");
  ASSERT_FALSE(e.has_value());
  EXPECT_EQ(e.error().to_string(), "apply_ops on acme/web: request exceeds VCS apply-ops limits: 3 MiB");
}

TEST(DataErrorFaults, RecordTheCallersLocation) {
  const auto internal = DataError::internal("bad state");
  // Must stay directly below the internal() call: __LINE__ - 1 is the line of that call, which the
  // fault is expected to record.
  const int line = __LINE__ - 1;
  const auto* fault = internal.get<DataError::Fault>();
  ASSERT_NE(fault, nullptr);
  EXPECT_EQ(fault->location().line, static_cast<std::uint32_t>(line));
  // Just the end of the path is compared, because the directory part of a recorded file name
  // depends on how the build invokes the compiler.
  EXPECT_TRUE(std::string_view(fault->location().file).ends_with("data_error_test.cpp"));
  EXPECT_EQ(internal.to_string(), "internal nolu bug: bad state (at " + fault->location().to_string() + ")");

  const auto empty = DataError::internal("");
  // An empty message leaves its place empty, hence the two spaces between the colon and "(at".
  EXPECT_EQ(empty.to_string().rfind("internal nolu bug:  (at ", 0), 0u);

  const auto sys = DataError::system(std::make_error_code(std::errc::permission_denied));
  EXPECT_EQ(sys.to_string(), "system error: " + std::make_error_code(std::errc::permission_denied).message());
  // A system fault omits the location from its text but still stores it, as the next check shows.
  EXPECT_EQ(sys.to_string().find(" (at "), std::string::npos);
  // The offset 3 counts back to the DataError::system call, so inserting or removing a line
  // between the two breaks this check.
  EXPECT_EQ(sys.get<DataError::Fault>()->location().line, static_cast<std::uint32_t>(__LINE__ - 3));

  const TreeEntryConversionError conversion(TreeEntryConversionError::MissingTargetOid{});
  EXPECT_EQ(DataError::internal(conversion).to_string().rfind("internal nolu bug: tree entry is missing target_oid (at ",
                                                              0),
            0u);
}

}  // namespace
}  // namespace nolu::core
