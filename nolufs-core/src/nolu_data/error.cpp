/*
 * Gives the data layer's errors their code, display text and debug text. Each of the three
 * DataError methods visits the stored variant with its own local visitor, and the cases that wrap
 * another error pass the work on to it. For a failed service call the text is nested: the context
 * prints the operation and resource, and the client error follows.
 */
#include "nolu_data/error.hpp"

#include "nolu/platform/variant_error_impl.hpp"

namespace nolu::core {

// With op "get_commit" and resource "c1 in acme/web" this gives "get_commit on c1 in acme/web".
std::string SdkContext::to_string() const { return fmt::format("{} on {}", op, resource); }

std::string SdkContext::debug_string() const {
  // Doubled braces are fmt's escape for literal ones, so the output reads like a struct with named
  // fields.
  return fmt::format("SdkContext {{ op: {}, resource: {} }}", sdk::debug_quote(op), sdk::debug_quote(resource));
}

std::string ErrorWithContext::to_string() const {
  return fmt::format("{}: {}", context.to_string(), source.to_string());
}

std::string ErrorWithContext::debug_string() const {
  return fmt::format("ErrorWithContext {{ context: {}, source: {} }}", context.debug_string(), source.debug_string());
}

// Maps by type rather than by variant index, so reordering the variant's alternatives leaves the
// codes unchanged.
DataError::Code DataError::code() const noexcept {
  // One overload per variant: a variant without one does not compile.
  struct Visitor {
    Code operator()(const OrgNotFound&) const { return Code::OrgNotFound; }
    Code operator()(const RepoNotFound&) const { return Code::RepoNotFound; }
    Code operator()(const ReadOnly&) const { return Code::ReadOnly; }
    Code operator()(const MountModeMismatch&) const { return Code::MountModeMismatch; }
    Code operator()(const CommitHasConflicts&) const { return Code::CommitHasConflicts; }
    Code operator()(const NoActiveChange&) const { return Code::NoActiveChange; }
    Code operator()(const Layout&) const { return Code::Layout; }
    // Sdk is an alias of ErrorWithContext, so this overload takes the context together with the
    // client error.
    Code operator()(const Sdk&) const { return Code::Sdk; }
    Code operator()(const Fault&) const { return Code::Fault; }
  };
  return std::visit(Visitor{}, value_);
}

// The display text names the organisation, repository or commit where the case carries one.
// Layout, Sdk and Fault return their payload's own text with no prefix, so the case name doesn't
// show.
std::string DataError::to_string() const {
  struct Visitor {
    std::string operator()(const OrgNotFound& e) const { return fmt::format("org '{}' not found", e.org); }
    std::string operator()(const RepoNotFound& e) const {
      return fmt::format("repo '{}/{}' not found", e.org, e.repo);
    }
    std::string operator()(const ReadOnly&) const { return "repo is read-only"; }
    std::string operator()(const MountModeMismatch& e) const {
      return fmt::format("org '{}' is in 'mount all' mode; explicit mode required", e.org);
    }
    std::string operator()(const CommitHasConflicts& e) const {
      return fmt::format("commit '{}' has conflicts", e.commit.to_string());
    }
    std::string operator()(const NoActiveChange&) const {
      return "no active change on this empty repo \u2014 write a file or run 'nolu new' first";
    }
    std::string operator()(const Layout& e) const { return e.error.to_string(); }
    std::string operator()(const Sdk& e) const { return e.to_string(); }
    std::string operator()(const Fault& e) const { return e.to_string(); }
  };
  return std::visit(Visitor{}, value_);
}

// Unlike the display text, this starts with the case name: a MountModeMismatch for acme prints its
// name with the quoted organisation in parentheses. Cases without data print the bare name.
std::string DataError::debug_string() const {
  struct Visitor {
    std::string operator()(const OrgNotFound& e) const {
      return fmt::format("OrgNotFound({})", sdk::debug_quote(e.org));
    }
    std::string operator()(const RepoNotFound& e) const {
      return fmt::format("RepoNotFound({}, {})", sdk::debug_quote(e.org), sdk::debug_quote(e.repo));
    }
    std::string operator()(const ReadOnly&) const { return "ReadOnly"; }
    std::string operator()(const MountModeMismatch& e) const {
      return fmt::format("MountModeMismatch({})", sdk::debug_quote(e.org));
    }
    std::string operator()(const CommitHasConflicts& e) const {
      return fmt::format("CommitHasConflicts({})", e.commit.debug_string());
    }
    std::string operator()(const NoActiveChange&) const { return "NoActiveChange"; }
    std::string operator()(const Layout& e) const { return fmt::format("Layout({})", e.error.debug_string()); }
    std::string operator()(const Sdk& e) const { return fmt::format("Sdk({})", e.debug_string()); }
    // Any kind other than System prints as Internal. The location is written for both kinds,
    // including system faults, whose display text leaves it out.
    std::string operator()(const Fault& e) const {
      return fmt::format("Fault({} {{ message: {}, location: {} }})",
                         e.kind() == platform::Fault::Kind::System ? "System" : "Internal",
                         sdk::debug_quote(e.message()), sdk::debug_quote(e.location().to_string()));
    }
  };
  return std::visit(Visitor{}, value_);
}

}  // namespace nolu::core

// Instantiates the base class's members here, from the definitions the impl header brings in. It
// has to stand outside nolu::core, because an explicit instantiation must appear in a namespace
// enclosing its template.
template class nolu::platform::VariantError<nolu::core::DataErrorCases::Value>;
