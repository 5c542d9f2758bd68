#pragma once
// The error of the data layer: the failures it decides itself, failed
// service calls with the operation and resource they concerned, and faults
// (system errors and broken invariants) with the place they were raised.
#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "layout/layout_error.hpp"
#include "nolu/platform/fault.hpp"
#include "nolu/platform/result.hpp"
#include "nolu/platform/source_loc.hpp"
#include "nolu/platform/variant_error.hpp"
#include "nolu/sdk/error.hpp"
#include "nolu/vcs/ids.hpp"

namespace nolu::core {

// Which client operation failed, on what. `op` is the client method's name
// (a fixed text); `resource` is built by the caller, e.g.
// "{commit} in {org}/{repo}".
struct SdkContext {
  std::string_view op;
  std::string resource;

  // "{op} on {resource}"
  [[nodiscard]] std::string to_string() const;
  // "SdkContext { op: \"..\", resource: \"..\" }"
  [[nodiscard]] std::string debug_string() const;

  friend bool operator==(const SdkContext& a, const SdkContext& b) {
    return a.op == b.op && a.resource == b.resource;
  }
};

// A client error with its context. The client error is kept whole, so
// callers can still inspect the gRPC status inside it.
struct ErrorWithContext {
  SdkContext context;
  sdk::SdkError source;

  // "{op} on {resource}: {client error}"
  [[nodiscard]] std::string to_string() const;
  [[nodiscard]] std::string debug_string() const;

  friend bool operator==(const ErrorWithContext&, const ErrorWithContext&) = default;
};

// The cases of DataError (reached as DataError::OrgNotFound and so on).
struct DataErrorCases {
  struct OrgNotFound {
    std::string org;
    friend bool operator==(const OrgNotFound&, const OrgNotFound&) = default;
  };
  struct RepoNotFound {
    std::string org;
    std::string repo;
    friend bool operator==(const RepoNotFound&, const RepoNotFound&) = default;
  };
  struct ReadOnly {
    friend bool operator==(const ReadOnly&, const ReadOnly&) = default;
  };
  struct MountModeMismatch {
    std::string org;
    friend bool operator==(const MountModeMismatch&, const MountModeMismatch&) = default;
  };
  struct CommitHasConflicts {
    vcs::CommitOid commit;
    friend bool operator==(const CommitHasConflicts&, const CommitHasConflicts&) = default;
  };
  struct NoActiveChange {
    friend bool operator==(const NoActiveChange&, const NoActiveChange&) = default;
  };
  struct Layout {
    LayoutError error;
    friend bool operator==(const Layout&, const Layout&) = default;
  };
  using Sdk = ErrorWithContext;
  using Fault = platform::Fault;

  using Value = std::variant<OrgNotFound, RepoNotFound, ReadOnly, MountModeMismatch, CommitHasConflicts,
                             NoActiveChange, Layout, Sdk, Fault>;
};

class DataError : public DataErrorCases, public platform::VariantError<DataErrorCases::Value> {
 public:
  using VariantError::VariantError;

  // One code per variant, for callers that map the error to something else;
  // independent of the order the variants are listed in.
  enum class Code : std::uint8_t {
    OrgNotFound,
    RepoNotFound,
    ReadOnly,
    MountModeMismatch,
    CommitHasConflicts,
    NoActiveChange,
    Layout,
    Sdk,
    Fault,
  };

  // A failed system operation (e.g. a local directory that cannot be
  // created), with the caller's location. Prints "system error: {source}";
  // the location is recorded but not printed.
  [[nodiscard]] static DataError system(std::error_code source,
                                        platform::SourceLoc loc = platform::SourceLoc::current()) {
    return DataError(platform::Fault::system(source, loc));
  }
  [[nodiscard]] static DataError system(std::string source,
                                        platform::SourceLoc loc = platform::SourceLoc::current()) {
    return DataError(platform::Fault::system(std::move(source), loc));
  }
  // Any error value with a display form (`to_string()`).
  template <class E>
    requires requires(const E& e) {
      { e.to_string() } -> std::convertible_to<std::string>;
    }
  [[nodiscard]] static DataError system(const E& source, platform::SourceLoc loc = platform::SourceLoc::current()) {
    return DataError(platform::Fault::system(std::string(source.to_string()), loc));
  }

  // A state this code's own invariants exclude, with the caller's location.
  // Prints "internal nolu bug: {message} (at {file}:{line}:{column})".
  [[nodiscard]] static DataError internal(std::string message,
                                          platform::SourceLoc loc = platform::SourceLoc::current()) {
    return DataError(platform::Fault::internal(std::move(message), loc));
  }
  template <class E>
    requires requires(const E& e) {
      { e.to_string() } -> std::convertible_to<std::string>;
    }
  [[nodiscard]] static DataError internal(const E& error, platform::SourceLoc loc = platform::SourceLoc::current()) {
    return DataError(platform::Fault::internal(std::string(error.to_string()), loc));
  }

  [[nodiscard]] Code code() const noexcept;

  // The variant's message (see the .cpp for the texts).
  [[nodiscard]] std::string to_string() const;
  // The variant name with its data.
  [[nodiscard]] std::string debug_string() const;
};

// Attaches the operation and resource to a failed version-control call:
// a success passes through unchanged (and `resource` is dropped); a failure
// becomes DataError::Sdk { {op, resource}, SdkError::Vcs(error) }.
template <class T>
[[nodiscard]] Result<T, DataError> context_vcs(Result<T, sdk::VcsError>&& result, std::string_view op,
                                               std::string resource) {
  if (result) {
    if constexpr (std::is_void_v<T>) {
      return {};
    } else {
      return std::move(*result);
    }
  }
  return make_unexpected(
      DataError(ErrorWithContext{SdkContext{op, std::move(resource)}, sdk::SdkError(std::move(result).error())}));
}

}  // namespace nolu::core
