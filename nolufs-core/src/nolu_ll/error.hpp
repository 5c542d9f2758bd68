#pragma once
// LLError: the one error type of the inode layer. Every operation of NoluLL
// returns its result or an LLError; nothing is thrown. Each variant carries
// exactly what its message prints. Data-layer and configuration failures
// travel inside unchanged (`Data`, `InvalidConfig`); operating-system
// failures and broken invariants of our own are a `Fault`.
//
// Callers that map an error to something else (the facade, the Python
// binding) switch on `code()`, never on the variant's position.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "config/config.hpp"
#include "nolu/platform/fault.hpp"
#include "nolu/platform/source_loc.hpp"
#include "nolu/platform/variant_error.hpp"
#include "nolu/vcs/ids.hpp"
#include "nolu_data/error.hpp"
#include "types/tree_entry.hpp"

namespace nolu::core {

class EphemeralHeapError;
class IoError;

// The cases of LLError (reached as LLError::NotRepoInterior and so on).
struct LLErrorCases {
  struct NotRepoInterior {
    std::uint64_t ino = 0;
    friend bool operator==(const NotRepoInterior&, const NotRepoInterior&) = default;
  };
  struct OutsideRepoInterior {
    std::uint64_t ino = 0;
    friend bool operator==(const OutsideRepoInterior&, const OutsideRepoInterior&) = default;
  };
  struct PathNotFound {
    std::uint64_t parent = 0;
    std::string name;
    friend bool operator==(const PathNotFound&, const PathNotFound&) = default;
  };
  struct NotEmpty {
    std::uint64_t parent = 0;
    std::string name;
    friend bool operator==(const NotEmpty&, const NotEmpty&) = default;
  };
  struct SymlinkLoop {
    friend bool operator==(const SymlinkLoop&, const SymlinkLoop&) = default;
  };
  struct IsDirectory {
    std::uint64_t ino = 0;
    friend bool operator==(const IsDirectory&, const IsDirectory&) = default;
  };
  struct NotDirectory {
    std::uint64_t ino = 0;
    friend bool operator==(const NotDirectory&, const NotDirectory&) = default;
  };
  // `what` is a fixed text compiled into the caller.
  struct Unsupported {
    std::string_view what;
    friend bool operator==(const Unsupported&, const Unsupported&) = default;
  };
  struct Posix {
    std::int32_t errno_value = 0;
    friend bool operator==(const Posix&, const Posix&) = default;
  };
  struct NotMounted {
    std::string org;
    std::string repo;
    friend bool operator==(const NotMounted&, const NotMounted&) = default;
  };
  struct Stale {
    std::uint64_t addr = 0;
    friend bool operator==(const Stale&, const Stale&) = default;
  };
  struct StaleWrite {
    friend bool operator==(const StaleWrite&, const StaleWrite&) = default;
  };
  // A change operation whose answer was lost or came too late: the service
  // may or may not have applied it.
  struct OutcomeUnknown {
    friend bool operator==(const OutcomeUnknown&, const OutcomeUnknown&) = default;
  };
  // `what` is a fixed text compiled into the caller.
  struct InvalidArgument {
    std::string_view what;
    friend bool operator==(const InvalidArgument&, const InvalidArgument&) = default;
  };
  using InvalidConfig = LayoutConfigError;
  struct LayoutAncestorNotDirectory {
    std::string path;
    INodeType kind = INodeType::File;
    friend bool operator==(const LayoutAncestorNotDirectory&, const LayoutAncestorNotDirectory&) = default;
  };
  struct CrossDevice {
    std::uint64_t source_presentation = 0;
    std::uint64_t target_presentation = 0;
    friend bool operator==(const CrossDevice&, const CrossDevice&) = default;
  };
  struct NamespaceBusy {
    std::uint64_t parent = 0;
    std::string name;
    friend bool operator==(const NamespaceBusy&, const NamespaceBusy&) = default;
  };
  struct NotOnBookmark {
    friend bool operator==(const NotOnBookmark&, const NotOnBookmark&) = default;
  };
  struct CheckpointConflict {
    std::string detail;
    friend bool operator==(const CheckpointConflict&, const CheckpointConflict&) = default;
  };
  struct CheckpointCheckoutFailed {
    std::string bookmarks;  // the advanced bookmarks, joined by the caller
    std::string recovery_bookmark;
    vcs::ChangeId active_change_id;
    std::string detail;
    friend bool operator==(const CheckpointCheckoutFailed&, const CheckpointCheckoutFailed&) = default;
  };
  using Data = DataError;
  using Fault = platform::Fault;

  using Value = std::variant<NotRepoInterior, OutsideRepoInterior, PathNotFound, NotEmpty, SymlinkLoop, IsDirectory,
                             NotDirectory, Unsupported, Posix, NotMounted, Stale, StaleWrite, OutcomeUnknown, InvalidArgument,
                             InvalidConfig, LayoutAncestorNotDirectory, CrossDevice, NamespaceBusy, NotOnBookmark,
                             CheckpointConflict, CheckpointCheckoutFailed, Data, Fault>;
};

class LLError : public LLErrorCases, public platform::VariantError<LLErrorCases::Value> {
 public:
  using VariantError::VariantError;

  // One code per variant, stable whatever order the variants are listed in.
  enum class Code : std::uint8_t {
    NotRepoInterior,
    OutsideRepoInterior,
    PathNotFound,
    NotEmpty,
    SymlinkLoop,
    IsDirectory,
    NotDirectory,
    Unsupported,
    Posix,
    NotMounted,
    Stale,
    StaleWrite,
    OutcomeUnknown,
    InvalidArgument,
    InvalidConfig,
    LayoutAncestorNotDirectory,
    CrossDevice,
    NamespaceBusy,
    NotOnBookmark,
    CheckpointConflict,
    CheckpointCheckoutFailed,
    Data,
    Fault,
  };

  // Every variant converts implicitly (VariantError), data-layer and
  // configuration errors included, so `co_return make_unexpected(data_error)`
  // needs no wrapping.

  // A broken invariant of the inode layer, located at the caller. Prints
  // "internal nolu bug: {message} (at {file}:{line}:{column})".
  [[nodiscard]] static LLError internal(std::string message,
                                        platform::SourceLoc loc = platform::SourceLoc::current()) {
    return LLError(Fault::internal(std::move(message), loc));
  }
  // A failed operating-system operation. Prints "system error: {source}";
  // the location is kept but not printed.
  [[nodiscard]] static LLError system(std::error_code source,
                                      platform::SourceLoc loc = platform::SourceLoc::current()) {
    return LLError(Fault::system(source, loc));
  }
  [[nodiscard]] static LLError system(const IoError& source,
                                      platform::SourceLoc loc = platform::SourceLoc::current());
  // An ephemeral-heap failure: its storage failing is a system fault whose
  // text is the I/O error's; any other heap error is an internal fault
  // carrying the heap error's text.
  [[nodiscard]] static LLError from_ephemeral_heap(const EphemeralHeapError& error,
                                                   platform::SourceLoc loc = platform::SourceLoc::current());
  // The internal error of an inode that is in use but has no entry in the
  // inode table: "itable lookup failed on active inode", located at the
  // caller.
  [[nodiscard]] static LLError missing_active_inode(platform::SourceLoc loc = platform::SourceLoc::current()) {
    return internal("itable lookup failed on active inode", loc);
  }

  [[nodiscard]] Code code() const noexcept;

  [[nodiscard]] std::string to_string() const;
  // What stands in a message for the inodes it is about, for a caller that
  // knows which paths it asked about: the layer's own messages name them by
  // number ("inode 7"), which tells a user nothing.
  struct InodeNames {
    // The inode the error is about (IsDirectory, NotDirectory, Stale,
    // NotRepoInterior, OutsideRepoInterior) and the source of a move
    // between presentations (CrossDevice).
    std::string_view node;
    // The directory holding the name the error is about (PathNotFound,
    // NotEmpty, NamespaceBusy).
    std::string_view parent;
    // The destination of a move between presentations (CrossDevice).
    std::string_view other;
  };
  // The message of to_string() with `names` in place of inode numbers;
  // every other word the same.
  [[nodiscard]] std::string to_string_naming(const InodeNames& names) const;
  // The variant's name and its fields: tuple form for unnamed fields
  // ("Posix(17)"), named form for named ones ("Stale { addr: 5 }").
  [[nodiscard]] std::string debug_string() const;

 private:
  // The message, inodes named by `names` or, when null, by number.
  [[nodiscard]] std::string render(const InodeNames* names) const;
};

}  // namespace nolu::core
