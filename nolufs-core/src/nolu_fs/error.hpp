#pragma once
// VfsError: the one error type of the path facade (NoluVfs). Every facade
// operation returns its result or a VfsError; nothing is thrown. Errors of
// the inode layer travel unchanged inside `Ll`, so the binding can still
// tell them apart; the facade's own cases carry the path exactly as the
// caller passed it (any bytes, not necessarily UTF-8) and print it quoted
// (quote_path).
//
// Callers that map an error to something else (the Python binding, the
// shell adapter) switch on `code()`, never on the variant's position.
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "nolu/platform/fault.hpp"
#include "nolu/platform/variant_error.hpp"
#include "nolu_ll/error.hpp"

namespace nolu::core {

// The cases of VfsError (reached as VfsError::NotFound and so on).
struct VfsErrorCases {
  // `reason` is a fixed text compiled into the caller.
  struct InvalidPath {
    std::string path;
    std::string_view reason;
    friend bool operator==(const InvalidPath&, const InvalidPath&) = default;
  };
  struct NonUtf8 {
    std::string path;
    friend bool operator==(const NonUtf8&, const NonUtf8&) = default;
  };
  struct NotFound {
    std::string path;
    friend bool operator==(const NotFound&, const NotFound&) = default;
  };
  struct AlreadyExists {
    std::string path;
    friend bool operator==(const AlreadyExists&, const AlreadyExists&) = default;
  };
  struct IsDirectory {
    std::string path;
    friend bool operator==(const IsDirectory&, const IsDirectory&) = default;
  };
  struct NotDirectory {
    std::string path;
    friend bool operator==(const NotDirectory&, const NotDirectory&) = default;
  };
  struct SymlinkLoop {
    std::string path;
    friend bool operator==(const SymlinkLoop&, const SymlinkLoop&) = default;
  };
  struct InvalidArgument {
    std::string message;
    friend bool operator==(const InvalidArgument&, const InvalidArgument&) = default;
  };
  struct NameTooLong {
    std::uint64_t len = 0;
    std::uint64_t max = 0;
    friend bool operator==(const NameTooLong&, const NameTooLong&) = default;
  };
  // Buffered changes a close could not publish within `seconds`.
  struct Unpublished {
    std::vector<std::string> paths;
    std::uint64_t seconds = 0;
    std::string last_error;
    friend bool operator==(const Unpublished&, const Unpublished&) = default;
  };
  // `operation` is a fixed text compiled into the caller.
  struct Unsupported {
    std::string_view operation;
    friend bool operator==(const Unsupported&, const Unsupported&) = default;
  };
  using Ll = LLError;
  using Fault = platform::Fault;

  using Value = std::variant<InvalidPath, NonUtf8, NotFound, AlreadyExists, IsDirectory, NotDirectory, SymlinkLoop,
                             InvalidArgument, NameTooLong, Unpublished, Unsupported, Ll, Fault>;
};

class VfsError : public VfsErrorCases, public platform::VariantError<VfsErrorCases::Value> {
 public:
  using VariantError::VariantError;

  // One code per variant, stable whatever order the variants are listed in.
  enum class Code : std::uint8_t {
    InvalidPath,
    NonUtf8,
    NotFound,
    AlreadyExists,
    IsDirectory,
    NotDirectory,
    SymlinkLoop,
    InvalidArgument,
    NameTooLong,
    Unpublished,
    Unsupported,
    Ll,
    Fault,
  };

  [[nodiscard]] static VfsError invalid_argument(std::string message) {
    return VfsError(InvalidArgument{std::move(message)});
  }

  [[nodiscard]] Code code() const noexcept;
  // The inode layer's error inside `Ll`, or nullptr.
  [[nodiscard]] const LLError* layer_error() const noexcept { return get<LLError>(); }
  // "path not found: \"/a/b\"" and so on; `Ll` prints exactly its LLError.
  [[nodiscard]] std::string to_string() const;
  // The message for the caller of an operation on `path` (and `other`, the
  // second path of a copy or move, or empty): to_string(), except that a
  // layer error naming inodes by number names the caller's paths instead,
  // quoted: the path itself for the inode the error is about, its
  // directory for a name missing from, or not empty in, a directory (of
  // `other` when `other` ends in that name and `path` does not).
  [[nodiscard]] std::string to_string_at(std::string_view path, std::string_view other = {}) const;
};

// An inode-layer error's message for the caller of an operation on `path`
// (and `other`), as VfsError::to_string_at gives it inside `Ll`.
[[nodiscard]] std::string layer_message_at(const LLError& error, std::string_view path, std::string_view other = {});

// Whether the layer refused a name because it is taken (Posix EEXIST).
[[nodiscard]] bool is_name_taken(const LLError& error) noexcept;

// A path in double quotes: '"' and '\' escaped with a backslash; NUL, tab,
// newline and carriage return as \0, \t, \n, \r; other non-printable
// characters as \u{hex}; each byte that is not part of valid UTF-8 as \xHH
// (upper-case digits).
[[nodiscard]] std::string quote_path(std::string_view path);

}  // namespace nolu::core
