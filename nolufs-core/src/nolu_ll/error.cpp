/*
 * Builds inode-layer errors from lower-level ones and turns an error into a code, a user message
 * or a debug text. Each of the three outputs visits the variant with one overload per case, so a
 * new case needs a line in all three visitors. The two message functions share one renderer, which
 * differs only in whether inodes appear by number or by names the caller supplies. Debug text
 * takes no names and shows the stored fields.
 */
#include "nolu_ll/error.hpp"

#include "nolu/platform/variant_error_impl.hpp"

#include "ephemeral_heap/ephemeral_heap.hpp"
#include "mmap_heap/io_error.hpp"
#include "nolu/sdk/error.hpp"

namespace nolu::core {

using sdk::debug_quote;

// The I/O error's text and code are both copied into the fault, so nothing refers to `source`
// afterwards. `loc` is handed on, which keeps the location this call was given.
LLError LLError::system(const IoError& source, platform::SourceLoc loc) {
  return LLError(Fault::system(source.to_string(), source.code(), loc));
}

LLError LLError::from_ephemeral_heap(const EphemeralHeapError& error, platform::SourceLoc loc) {
  // An I/O cause is unwrapped so that its error code survives as a system fault. Any other heap
  // error keeps only its text, as an internal fault.
  if (const IoError* io = error.io_error()) return system(*io, loc);
  return internal(error.to_string(), loc);
}

// The payload plays no part: a Posix error yields Code::Posix whatever its errno, and a Fault
// yields Code::Fault whether it is a system or an internal one. A caller that needs the finer
// distinction has to read the case itself.
LLError::Code LLError::code() const noexcept {
  // One overload per variant: a variant without one does not compile.
  struct Visitor {
    Code operator()(const NotRepoInterior&) const { return Code::NotRepoInterior; }
    Code operator()(const OutsideRepoInterior&) const { return Code::OutsideRepoInterior; }
    Code operator()(const PathNotFound&) const { return Code::PathNotFound; }
    Code operator()(const NotEmpty&) const { return Code::NotEmpty; }
    Code operator()(const SymlinkLoop&) const { return Code::SymlinkLoop; }
    Code operator()(const IsDirectory&) const { return Code::IsDirectory; }
    Code operator()(const NotDirectory&) const { return Code::NotDirectory; }
    Code operator()(const Unsupported&) const { return Code::Unsupported; }
    Code operator()(const Posix&) const { return Code::Posix; }
    Code operator()(const NotMounted&) const { return Code::NotMounted; }
    Code operator()(const Stale&) const { return Code::Stale; }
    Code operator()(const StaleWrite&) const { return Code::StaleWrite; }
    Code operator()(const OutcomeUnknown&) const { return Code::OutcomeUnknown; }
    Code operator()(const InvalidArgument&) const { return Code::InvalidArgument; }
    Code operator()(const InvalidConfig&) const { return Code::InvalidConfig; }
    Code operator()(const LayoutAncestorNotDirectory&) const { return Code::LayoutAncestorNotDirectory; }
    Code operator()(const CrossDevice&) const { return Code::CrossDevice; }
    Code operator()(const NamespaceBusy&) const { return Code::NamespaceBusy; }
    Code operator()(const NotOnBookmark&) const { return Code::NotOnBookmark; }
    Code operator()(const CheckpointConflict&) const { return Code::CheckpointConflict; }
    Code operator()(const CheckpointCheckoutFailed&) const { return Code::CheckpointCheckoutFailed; }
    Code operator()(const Data&) const { return Code::Data; }
    Code operator()(const Fault&) const { return Code::Fault; }
  };
  return std::visit(Visitor{}, value_);
}

std::string LLError::to_string() const { return render(nullptr); }

std::string LLError::to_string_naming(const InodeNames& names) const { return render(&names); }

// With `names` null, inodes are shown by number. Otherwise the caller's names replace the numbers
// without any check that they match, so they must describe the same operation that produced the
// error. The pointer is only used during this call.
std::string LLError::render(const InodeNames* names) const {
  struct Visitor {
    const InodeNames* names;
    // An inode as the message names it: by the caller's name for it, else
    // by number.
    [[nodiscard]] std::string node(std::uint64_t ino) const {
      return names != nullptr ? std::string(names->node) : fmt::format("inode {}", ino);
    }
    // For parent 7 and name "a.txt", PathNotFound reads "'a.txt' not found in inode 7"; with
    // names->parent set to "docs" it reads "'a.txt' not found in docs". The entry's own name comes
    // from the error in both forms.
    [[nodiscard]] std::string parent(std::uint64_t ino) const {
      return names != nullptr ? std::string(names->parent) : fmt::format("inode {}", ino);
    }
    // Unlike node() and parent(), this falls back to the bare number without the word "inode",
    // because the sentence around it already says "presentation roots". Roots 3 and 9 give "roots
    // 3 and 9".
    [[nodiscard]] std::string presentation(std::uint64_t root, std::string_view name) const {
      return names != nullptr ? std::string(name) : std::to_string(root);
    }

    std::string operator()(const NotRepoInterior& e) const {
      return fmt::format("{} is not a repo child", node(e.ino));
    }
    std::string operator()(const OutsideRepoInterior& e) const {
      return fmt::format("{} is outside any repo interior", node(e.ino));
    }
    std::string operator()(const PathNotFound& e) const {
      return fmt::format("'{}' not found in {}", e.name, parent(e.parent));
    }
    std::string operator()(const NotEmpty& e) const {
      return fmt::format("'{}' in {} is not empty", e.name, parent(e.parent));
    }
    std::string operator()(const SymlinkLoop&) const { return "symlink loop"; }
    std::string operator()(const IsDirectory& e) const { return fmt::format("{} is a directory", node(e.ino)); }
    std::string operator()(const NotDirectory& e) const { return fmt::format("{} is not a directory", node(e.ino)); }
    std::string operator()(const Unsupported& e) const { return fmt::format("'{}' is not supported", e.what); }
    std::string operator()(const Posix& e) const { return fmt::format("posix errno {}", e.errno_value); }
    std::string operator()(const NotMounted& e) const {
      // The arguments are org, repo, repo, org because the command takes the repository first. For
      // org "o1" and repo "r1" the hint is `nolu repo open r1 --org o1`.
      return fmt::format("repo '{}/{}' is not mounted; run `nolu repo open {} --org {}` to mount", e.org, e.repo,
                         e.repo, e.org);
    }
    std::string operator()(const Stale& e) const { return fmt::format("{} is stale (detached)", node(e.addr)); }
    std::string operator()(const StaleWrite&) const {
      return "write is stale because the change was updated by another writer";
    }
    // Kept apart from StaleWrite, where the write lost to another writer: here the change may
    // already be in place, so the text asks for a read before anything else is tried.
    std::string operator()(const OutcomeUnknown&) const {
      return "outcome unknown: the service's answer was lost, so it may or may not have applied the change; read "
             "it back to see which";
    }
    std::string operator()(const InvalidArgument& e) const { return fmt::format("invalid argument: {}", e.what); }
    std::string operator()(const InvalidConfig& e) const { return e.to_string(); }
    std::string operator()(const LayoutAncestorNotDirectory& e) const {
      return fmt::format("custom layout path '{}' is not a directory ({})", e.path, inode_type_name(e.kind));
    }
    std::string operator()(const CrossDevice& e) const {
      // `names` is tested here as well as in presentation(), since the arguments are evaluated
      // before the call and would otherwise dereference null. The source root takes names->node
      // and the target takes names->other.
      return fmt::format("operation crosses filesystem presentation roots {} and {}",
                         presentation(e.source_presentation, names != nullptr ? names->node : ""),
                         presentation(e.target_presentation, names != nullptr ? names->other : ""));
    }
    std::string operator()(const NamespaceBusy& e) const {
      return fmt::format("namespace node '{}' in {} is busy", e.name, parent(e.parent));
    }
    std::string operator()(const NotOnBookmark&) const {
      return "checkpoint requires the current checkout to be on a bookmark";
    }
    std::string operator()(const CheckpointConflict& e) const { return fmt::format("checkpoint conflict: {}", e.detail); }
    std::string operator()(const CheckpointCheckoutFailed& e) const {
      // This reports a half-finished checkpoint: the bookmarks have already moved and only the
      // switch of the working copy failed. The bracketed text is what moved, while the command at
      // the end uses the separate recovery bookmark.
      return fmt::format(
          "checkpoint advanced bookmark(s) [{}] onto change {} but failed to switch the working copy ({}). Recover "
          "with: nolu edit {}",
          e.bookmarks, e.active_change_id.to_string(), e.detail, e.recovery_bookmark);
    }
    // Data, like InvalidConfig and Fault, renders itself, so names supplied by the caller have no
    // effect on these three.
    std::string operator()(const Data& e) const { return e.to_string(); }
    std::string operator()(const Fault& e) const { return e.to_string(); }
  };
  return std::visit(Visitor{names}, value_);
}

// Inodes stay numbers here even when the user message would name them, so the text can be matched
// against other records by number. Text fields held directly by a case go through debug_quote,
// which keeps them distinct from the surrounding field labels.
std::string LLError::debug_string() const {
  struct Visitor {
    std::string operator()(const NotRepoInterior& e) const { return fmt::format("NotRepoInterior({})", e.ino); }
    std::string operator()(const OutsideRepoInterior& e) const {
      return fmt::format("OutsideRepoInterior({})", e.ino);
    }
    std::string operator()(const PathNotFound& e) const {
      // Doubled braces are the format library's escape for a single literal brace, so the result
      // starts with "PathNotFound { parent: 7" for parent 7.
      return fmt::format("PathNotFound {{ parent: {}, name: {} }}", e.parent, debug_quote(e.name));
    }
    std::string operator()(const NotEmpty& e) const {
      return fmt::format("NotEmpty {{ parent: {}, name: {} }}", e.parent, debug_quote(e.name));
    }
    std::string operator()(const SymlinkLoop&) const { return "SymlinkLoop"; }
    std::string operator()(const IsDirectory& e) const { return fmt::format("IsDirectory({})", e.ino); }
    std::string operator()(const NotDirectory& e) const { return fmt::format("NotDirectory({})", e.ino); }
    std::string operator()(const Unsupported& e) const { return fmt::format("Unsupported({})", debug_quote(e.what)); }
    std::string operator()(const Posix& e) const { return fmt::format("Posix({})", e.errno_value); }
    std::string operator()(const NotMounted& e) const {
      return fmt::format("NotMounted {{ org: {}, repo: {} }}", debug_quote(e.org), debug_quote(e.repo));
    }
    std::string operator()(const Stale& e) const { return fmt::format("Stale {{ addr: {} }}", e.addr); }
    std::string operator()(const StaleWrite&) const { return "StaleWrite"; }
    std::string operator()(const OutcomeUnknown&) const { return "OutcomeUnknown"; }
    std::string operator()(const InvalidArgument& e) const {
      return fmt::format("InvalidArgument({})", debug_quote(e.what));
    }
    std::string operator()(const InvalidConfig& e) const { return fmt::format("InvalidConfig({})", e.debug_string()); }
    std::string operator()(const LayoutAncestorNotDirectory& e) const {
      return fmt::format("LayoutAncestorNotDirectory {{ path: {}, kind: {} }}", debug_quote(e.path),
                         inode_type_name(e.kind));
    }
    std::string operator()(const CrossDevice& e) const {
      return fmt::format("CrossDevice {{ source_presentation: {}, target_presentation: {} }}", e.source_presentation,
                         e.target_presentation);
    }
    std::string operator()(const NamespaceBusy& e) const {
      return fmt::format("NamespaceBusy {{ parent: {}, name: {} }}", e.parent, debug_quote(e.name));
    }
    std::string operator()(const NotOnBookmark&) const { return "NotOnBookmark"; }
    std::string operator()(const CheckpointConflict& e) const {
      return fmt::format("CheckpointConflict({})", debug_quote(e.detail));
    }
    std::string operator()(const CheckpointCheckoutFailed& e) const {
      return fmt::format(
          "CheckpointCheckoutFailed {{ bookmarks: {}, recovery_bookmark: {}, active_change_id: {}, detail: {} }}",
          debug_quote(e.bookmarks), debug_quote(e.recovery_bookmark), e.active_change_id.debug_string(),
          debug_quote(e.detail));
    }
    std::string operator()(const Data& e) const { return fmt::format("Data({})", e.debug_string()); }
    std::string operator()(const Fault& e) const {
      // Any kind other than System prints as Internal. The fault's code is not part of this text;
      // only the message and location are.
      return fmt::format("Fault({} {{ message: {}, location: {} }})",
                         e.kind() == Fault::Kind::System ? "System" : "Internal", debug_quote(e.message()),
                         debug_quote(e.location().to_string()));
    }
  };
  return std::visit(Visitor{}, value_);
}

}  // namespace nolu::core

// Instantiates the template's members for this list of cases in this one translation unit. It
// stands outside nolu::core because an explicit instantiation must appear in a namespace that
// encloses the template's own, nolu::platform.
template class nolu::platform::VariantError<nolu::core::LLErrorCases::Value>;
