#pragma once
// Every failure of validating or resolving a layout document.
#include <optional>
#include <string>
#include <variant>

#include "nolu/platform/variant_error.hpp"

namespace nolu::core {

// The cases, named as LayoutError::Case.
struct LayoutErrorCases {
  struct TopLevelPathNotAbsolute {
    std::string path;
    friend bool operator==(const TopLevelPathNotAbsolute&, const TopLevelPathNotAbsolute&) = default;
  };
  struct SubPathNotRelative {
    std::string path;
    friend bool operator==(const SubPathNotRelative&, const SubPathNotRelative&) = default;
  };
  struct RootEndpoint {
    friend bool operator==(const RootEndpoint&, const RootEndpoint&) = default;
  };
  struct InvalidPathComponent {
    std::string path;
    std::string component;
    friend bool operator==(const InvalidPathComponent&, const InvalidPathComponent&) = default;
  };
  struct AliasOutsideArray {
    std::string path;
    friend bool operator==(const AliasOutsideArray&, const AliasOutsideArray&) = default;
  };
  struct EmptyRepositoryName {
    friend bool operator==(const EmptyRepositoryName&, const EmptyRepositoryName&) = default;
  };
  struct InvalidExpandedName {
    std::string name;
    std::string repo;
    friend bool operator==(const InvalidExpandedName&, const InvalidExpandedName&) = default;
  };
  struct InvalidRevision {
    std::string repo;
    std::string message;
    friend bool operator==(const InvalidRevision&, const InvalidRevision&) = default;
  };
  struct DuplicateSelector {
    std::string repo;
    friend bool operator==(const DuplicateSelector&, const DuplicateSelector&) = default;
  };
  struct DuplicateRepository {
    std::string id;
    std::optional<std::string> name;
    friend bool operator==(const DuplicateRepository&, const DuplicateRepository&) = default;
  };
  // Raised by neither validation nor resolution: a mount may sit on a node
  // that also leads to deeper mounts. Kept so callers can name the case.
  struct ScaffoldEndpoint {
    std::string path;
    friend bool operator==(const ScaffoldEndpoint&, const ScaffoldEndpoint&) = default;
  };
  struct DuplicateEndpoint {
    std::string path;
    friend bool operator==(const DuplicateEndpoint&, const DuplicateEndpoint&) = default;
  };
  struct UnresolvedSelector {
    std::string repo;
    friend bool operator==(const UnresolvedSelector&, const UnresolvedSelector&) = default;
  };
  struct OrganizationMismatch {
    std::string repo;
    std::string resolved_org;
    std::string mount_org;
    friend bool operator==(const OrganizationMismatch&, const OrganizationMismatch&) = default;
  };

  using Value = std::variant<TopLevelPathNotAbsolute, SubPathNotRelative, RootEndpoint, InvalidPathComponent,
                             AliasOutsideArray, EmptyRepositoryName, InvalidExpandedName, InvalidRevision,
                             DuplicateSelector, DuplicateRepository, ScaffoldEndpoint, DuplicateEndpoint,
                             UnresolvedSelector, OrganizationMismatch>;
};

class LayoutError : public LayoutErrorCases, public platform::VariantError<LayoutErrorCases::Value> {
 public:
  using VariantError::VariantError;

  // The fixed message of the variant, e.g. "top-level path '{path}' must be absolute".
  [[nodiscard]] std::string to_string() const;
  // The variant name with its fields, e.g. "TopLevelPathNotAbsolute { path: \"a\" }".
  [[nodiscard]] std::string debug_string() const;
};

}  // namespace nolu::core
