#pragma once
// Change ids and object ids: the two identifiers that name everything the
// version-control service stores, with their text forms and parse errors.
//
// A change id (16 bytes) names a change that keeps its identity while its
// content is rewritten; an object id (20 bytes) names one immutable blob,
// tree or commit. Object ids carry their kind in the type only, so a tree id
// is never accepted where a blob id is expected.
#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "nolu/platform/result.hpp"

namespace nolu::vcs {

// The kind of a stored object. The numbering is part of the protocol.
enum class ObjectKind : std::uint8_t { Commit = 0, Tree = 1, Blob = 2, Tag = 3 };

// "Commit", "Tree", "Blob" or "Tag".
[[nodiscard]] std::string_view object_kind_name(ObjectKind kind) noexcept;

// Kind markers of ObjectOid. They take no storage.
namespace oid_kind {
struct Blob {
  static constexpr ObjectKind kind = ObjectKind::Blob;
  static constexpr std::string_view name = "Blob";
};
struct Tree {
  static constexpr ObjectKind kind = ObjectKind::Tree;
  static constexpr std::string_view name = "Tree";
};
struct Commit {
  static constexpr ObjectKind kind = ObjectKind::Commit;
  static constexpr std::string_view name = "Commit";
};
// An object id whose kind the protocol field does not fix (a tree entry's or
// a ref's target). It has no ObjectKind; convert it with `as<K>()` once the
// accompanying kind field says what it is.
struct Any {
  static constexpr std::string_view name = "Any";
};
}  // namespace oid_kind

// The error of parsing an identifier from text. Only change ids are parsed
// from text; the invalid-hex form exists for completeness of the type.
class FromHexError {
 public:
  enum class Kind : std::uint8_t { InvalidHex, InvalidCharacter, WrongLength };

  [[nodiscard]] static FromHexError invalid_hex(std::string decoder_error);
  [[nodiscard]] static FromHexError invalid_character(std::uint8_t byte);
  [[nodiscard]] static FromHexError wrong_length(std::uint64_t expected, std::uint64_t got);

  [[nodiscard]] Kind kind() const noexcept { return kind_; }
  // InvalidHex: the decoder's message.
  [[nodiscard]] const std::string& hex_error() const noexcept { return hex_error_; }
  // InvalidCharacter: the offending byte.
  [[nodiscard]] std::uint8_t character() const noexcept { return character_; }
  // WrongLength: byte counts.
  [[nodiscard]] std::uint64_t expected() const noexcept { return expected_; }
  [[nodiscard]] std::uint64_t got() const noexcept { return got_; }

  // "invalid hex: {e}", "invalid character: {c}" or "expected {n} bytes, got {m}".
  [[nodiscard]] std::string to_string() const;

  friend bool operator==(const FromHexError&, const FromHexError&) = default;

 private:
  FromHexError() = default;
  Kind kind_ = Kind::InvalidHex;
  std::string hex_error_;
  std::uint8_t character_ = 0;
  std::uint64_t expected_ = 0;
  std::uint64_t got_ = 0;
};

// A Git mode value that matches no supported mode (raised when reading a
// cached tree entry record).
struct UnsupportedGitMode {
  std::uint32_t mode = 0;
  // "unsupported Git mode value {mode}"
  [[nodiscard]] std::string to_string() const;
  friend bool operator==(const UnsupportedGitMode&, const UnsupportedGitMode&) = default;
};

struct ChangeId {
  static constexpr std::size_t kSize = 16;
  // The body of the nested protocol message that carries a change id:
  // key, length, 16 bytes.
  static constexpr std::size_t kEncodedLen = 18;

  std::array<std::uint8_t, kSize> bytes{};

  // Parses the 32-character text form (alphabet "zyxwvutsrqponmlk", high
  // nibble first). Rejects a wrong length before looking at any character.
  [[nodiscard]] static Result<ChangeId, FromHexError> from_string(std::string_view text);

  // The 32-character text form.
  [[nodiscard]] std::string to_string() const;
  // "ChangeId([b0, b1, ..., b15])" with decimal bytes.
  [[nodiscard]] std::string debug_string() const;
  [[nodiscard]] static constexpr std::size_t encoded_len() noexcept { return kEncodedLen; }

  friend auto operator<=>(const ChangeId&, const ChangeId&) = default;
  friend bool operator==(const ChangeId&, const ChangeId&) = default;
};

namespace detail {
[[nodiscard]] std::string oid_hex(const std::array<std::uint8_t, 20>& value);
[[nodiscard]] std::string oid_debug(std::string_view kind_name, const std::array<std::uint8_t, 20>& value);
}  // namespace detail

template <class K>
struct ObjectOid {
  using kind_marker = K;
  static constexpr std::size_t kSize = 20;
  // The body of the nested protocol message that carries an object id.
  static constexpr std::size_t kEncodedLen = 22;

  std::array<std::uint8_t, kSize> value{};

  // The same bytes under another kind; for ids whose kind is learnt from a
  // neighbouring field.
  template <class K2>
  [[nodiscard]] ObjectOid<K2> as() const noexcept {
    return ObjectOid<K2>{value};
  }

  // 40 lower-case hexadecimal digits.
  [[nodiscard]] std::string to_string() const { return detail::oid_hex(value); }
  // "ObjectOid { kind: Tree, value: [..] }" with decimal bytes.
  [[nodiscard]] std::string debug_string() const { return detail::oid_debug(K::name, value); }
  [[nodiscard]] static constexpr std::size_t encoded_len() noexcept { return kEncodedLen; }

  friend auto operator<=>(const ObjectOid&, const ObjectOid&) = default;
  friend bool operator==(const ObjectOid&, const ObjectOid&) = default;
};

using BlobOid = ObjectOid<oid_kind::Blob>;
using TreeOid = ObjectOid<oid_kind::Tree>;
using CommitOid = ObjectOid<oid_kind::Commit>;
using AnyOid = ObjectOid<oid_kind::Any>;

// The Git blob id of a content: SHA-1 over "blob {len}\0" followed by the
// content. Matches what the service computes for the same bytes.
[[nodiscard]] BlobOid git_blob_id(std::string_view content);
[[nodiscard]] BlobOid git_blob_id(std::span<const std::uint8_t> content);
// The Git tree id of a tree object whose body (its entries as Git writes
// them: "{mode} {name}\0" and the 20 id bytes each, in Git order) is `body`.
[[nodiscard]] TreeOid git_tree_id(std::span<const std::uint8_t> body);

// Incremental form of git_blob_id for content that arrives in pieces. The
// total size must be known up front because it is hashed first.
class GitBlobHasher {
 public:
  explicit GitBlobHasher(std::uint64_t total_size);
  ~GitBlobHasher();
  GitBlobHasher(const GitBlobHasher&) = delete;
  GitBlobHasher& operator=(const GitBlobHasher&) = delete;

  void update(std::span<const std::uint8_t> piece);
  void update(std::string_view piece);
  // The id over everything passed to update. The hasher is spent afterwards.
  [[nodiscard]] BlobOid finish();

 private:
  void* ctx_;  // EVP_MD_CTX, kept opaque so callers need no OpenSSL headers
};

}  // namespace nolu::vcs

template <>
struct std::hash<nolu::vcs::ChangeId> {
  std::size_t operator()(const nolu::vcs::ChangeId& id) const noexcept {
    return std::hash<std::string_view>{}(
        std::string_view(reinterpret_cast<const char*>(id.bytes.data()), id.bytes.size()));
  }
};

template <class K>
struct std::hash<nolu::vcs::ObjectOid<K>> {
  std::size_t operator()(const nolu::vcs::ObjectOid<K>& oid) const noexcept {
    return std::hash<std::string_view>{}(
        std::string_view(reinterpret_cast<const char*>(oid.value.data()), oid.value.size()));
  }
};

// fmt: "{}" gives the display form, "{:?}" the debug form.
namespace nolu::vcs::detail {
struct DisplayOrDebugFormatter {
  bool debug = false;
  constexpr auto parse(fmt::format_parse_context& ctx) -> decltype(ctx.begin()) {
    auto it = ctx.begin();
    if (it != ctx.end() && *it == '?') {
      debug = true;
      ++it;
    }
    if (it != ctx.end() && *it != '}') throw fmt::format_error("invalid format for an identifier");
    return it;
  }
};
}  // namespace nolu::vcs::detail

template <>
struct fmt::formatter<nolu::vcs::ChangeId> : nolu::vcs::detail::DisplayOrDebugFormatter {
  template <class Ctx>
  auto format(const nolu::vcs::ChangeId& id, Ctx& ctx) const -> decltype(ctx.out()) {
    return fmt::format_to(ctx.out(), "{}", debug ? id.debug_string() : id.to_string());
  }
};

template <class K>
struct fmt::formatter<nolu::vcs::ObjectOid<K>> : nolu::vcs::detail::DisplayOrDebugFormatter {
  template <class Ctx>
  auto format(const nolu::vcs::ObjectOid<K>& oid, Ctx& ctx) const -> decltype(ctx.out()) {
    return fmt::format_to(ctx.out(), "{}", debug ? oid.debug_string() : oid.to_string());
  }
};

template <>
struct fmt::formatter<nolu::vcs::ObjectKind> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(nolu::vcs::ObjectKind kind, Ctx& ctx) const -> decltype(ctx.out()) {
    return fmt::formatter<std::string_view>::format(nolu::vcs::object_kind_name(kind), ctx);
  }
};

template <>
struct fmt::formatter<nolu::vcs::FromHexError> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const nolu::vcs::FromHexError& e, Ctx& ctx) const -> decltype(ctx.out()) {
    return fmt::formatter<std::string_view>::format(e.to_string(), ctx);
  }
};
