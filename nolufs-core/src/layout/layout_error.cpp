/*
 * Renders a layout error as text in two forms: Message gives a readable sentence, Debug the case
 * name with its fields. Both are visitors run by std::visit over the same stored variant, so each
 * needs an overload that accepts every case; a new case without one stops the build. The last line
 * instantiates the shared error base for this variant.
 */
#include "layout/layout_error.hpp"

#include "nolu/platform/variant_error_impl.hpp"

#include "nolu/sdk/error.hpp"

namespace nolu::core {

namespace {

using E = LayoutError;
using sdk::debug_quote;

// Text from the document is put between plain single quotes without escaping; Debug is the form
// that passes it through debug_quote.
struct Message {
  std::string operator()(const E::TopLevelPathNotAbsolute& e) const {
    return fmt::format("top-level path '{}' must be absolute", e.path);
  }
  // One wording serves both causes: a key that starts with "/" and an empty key.
  std::string operator()(const E::SubPathNotRelative& e) const {
    return fmt::format("subPath '{}' must be a non-empty relative path", e.path);
  }
  std::string operator()(const E::RootEndpoint&) const { return "layout path '/' cannot be a mount endpoint"; }
  std::string operator()(const E::InvalidPathComponent& e) const {
    return fmt::format("path '{}' contains invalid component '{}'", e.path, e.component);
  }
  std::string operator()(const E::AliasOutsideArray& e) const {
    return fmt::format("'alias' is only valid on array elements; '{}' already names its mount", e.path);
  }
  std::string operator()(const E::EmptyRepositoryName&) const { return "repository name must not be empty"; }
  // Alias "a/b" on repository "lib" reads: expanded child name 'a/b' for repository 'lib' is not a
  // valid path component.
  std::string operator()(const E::InvalidExpandedName& e) const {
    return fmt::format("expanded child name '{}' for repository '{}' is not a valid path component", e.name, e.repo);
  }
  // The part after the colon is the revision parser's own error text, carried along as a string.
  std::string operator()(const E::InvalidRevision& e) const {
    return fmt::format("invalid revision for repository '{}': {}", e.repo, e.message);
  }
  std::string operator()(const E::DuplicateSelector& e) const {
    return fmt::format("repository '{}' is declared more than once", e.repo);
  }
  // Prefers the name and falls back to the id. PendingLayout::resolve fills in a missing name
  // before it raises this error, so its reports show the name.
  std::string operator()(const E::DuplicateRepository& e) const {
    return fmt::format("repository {} is mounted more than once", e.name ? *e.name : e.id);
  }
  std::string operator()(const E::ScaffoldEndpoint& e) const {
    return fmt::format("path '{}' is namespace scaffolding for deeper mounts", e.path);
  }
  // The path is rendered from components, not copied from the document, so a clash between "/a"
  // and "/a/" is reported as '/a'.
  std::string operator()(const E::DuplicateEndpoint& e) const {
    return fmt::format("duplicate mount endpoint '{}'", e.path);
  }
  std::string operator()(const E::UnresolvedSelector& e) const {
    return fmt::format("no resolution provided for repository '{}'", e.repo);
  }
  std::string operator()(const E::OrganizationMismatch& e) const {
    return fmt::format("repository '{}' resolved to organization '{}', not mount organization '{}'", e.repo,
                       e.resolved_org, e.mount_org);
  }
};

// The wrapper keeps a missing value apart from a present one, even when the present text is itself
// "None".
std::string opt(const std::optional<std::string>& v) {
  return v ? fmt::format("Some({})", debug_quote(*v)) : std::string("None");
}

// Doubled braces are fmt's escape for a literal brace, so "{{ path: {} }}" prints one pair around
// the field. Cases without fields print their bare name.
struct Debug {
  std::string operator()(const E::TopLevelPathNotAbsolute& e) const {
    return fmt::format("TopLevelPathNotAbsolute {{ path: {} }}", debug_quote(e.path));
  }
  std::string operator()(const E::SubPathNotRelative& e) const {
    return fmt::format("SubPathNotRelative {{ path: {} }}", debug_quote(e.path));
  }
  std::string operator()(const E::RootEndpoint&) const { return "RootEndpoint"; }
  std::string operator()(const E::InvalidPathComponent& e) const {
    return fmt::format("InvalidPathComponent {{ path: {}, component: {} }}", debug_quote(e.path),
                       debug_quote(e.component));
  }
  std::string operator()(const E::AliasOutsideArray& e) const {
    return fmt::format("AliasOutsideArray {{ path: {} }}", debug_quote(e.path));
  }
  std::string operator()(const E::EmptyRepositoryName&) const { return "EmptyRepositoryName"; }
  std::string operator()(const E::InvalidExpandedName& e) const {
    return fmt::format("InvalidExpandedName {{ name: {}, repo: {} }}", debug_quote(e.name), debug_quote(e.repo));
  }
  std::string operator()(const E::InvalidRevision& e) const {
    return fmt::format("InvalidRevision {{ repo: {}, message: {} }}", debug_quote(e.repo), debug_quote(e.message));
  }
  std::string operator()(const E::DuplicateSelector& e) const {
    return fmt::format("DuplicateSelector {{ repo: {} }}", debug_quote(e.repo));
  }
  // Shows both the id and the optional name, where Message has to choose one.
  std::string operator()(const E::DuplicateRepository& e) const {
    return fmt::format("DuplicateRepository {{ id: {}, name: {} }}", debug_quote(e.id), opt(e.name));
  }
  std::string operator()(const E::ScaffoldEndpoint& e) const {
    return fmt::format("ScaffoldEndpoint {{ path: {} }}", debug_quote(e.path));
  }
  std::string operator()(const E::DuplicateEndpoint& e) const {
    return fmt::format("DuplicateEndpoint {{ path: {} }}", debug_quote(e.path));
  }
  std::string operator()(const E::UnresolvedSelector& e) const {
    return fmt::format("UnresolvedSelector {{ repo: {} }}", debug_quote(e.repo));
  }
  std::string operator()(const E::OrganizationMismatch& e) const {
    return fmt::format("OrganizationMismatch {{ repo: {}, resolved_org: {}, mount_org: {} }}", debug_quote(e.repo),
                       debug_quote(e.resolved_org), debug_quote(e.mount_org));
  }
};

}  // namespace

std::string LayoutError::to_string() const { return std::visit(Message{}, value_); }
std::string LayoutError::debug_string() const { return std::visit(Debug{}, value_); }

}  // namespace nolu::core

// Stands at global scope because an explicit instantiation must be in a namespace that encloses
// its template, and nolu::core does not enclose nolu::platform.
template class nolu::platform::VariantError<nolu::core::LayoutErrorCases::Value>;
