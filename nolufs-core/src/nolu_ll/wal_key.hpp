#pragma once
// The keys the inode layer files per-file and per-repository state under:
// the interned repository id, the key of one presentation of one file in
// the write-back buffer and the conflict cache, and the (organisation,
// repository) name pair of the per-repository maps. Plain values; all three
// numbers of a file key are handed out by this process and mean nothing in
// another one.
#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "mmap_heap/io_error.hpp"
#include "nolu/platform/result.hpp"

namespace nolu::core {

// A repository number, interned per inode layer from its (organisation,
// repository) names; 0 outside any repository.
struct RepoId {
  std::uint64_t value = 0;

  // "RepoId(2)"
  [[nodiscard]] std::string debug_string() const;

  friend auto operator<=>(const RepoId&, const RepoId&) = default;
};

// One presentation of one file: equal keys name the same inode under the
// same path incarnation of the same repository.
struct FileWalKey {
  static constexpr std::size_t kEncodedLen = 24;

  std::uint64_t addr = 0;         // inode number
  std::uint64_t incarnation = 0;  // path incarnation id the key was taken under
  RepoId repo_id;                 // that incarnation's repository

  // "FileWalKey { addr: 5, incarnation: 7, repo_id: RepoId(2) }"
  [[nodiscard]] std::string debug_string() const;

  // The disk form: addr, incarnation, repo id, eight little-endian bytes
  // each, nothing else. Writing into fewer than 24 bytes fails with "failed
  // to write whole buffer" (whatever fitted is written); reading fewer fails
  // with "failed to fill whole buffer".
  [[nodiscard]] std::array<std::uint8_t, kEncodedLen> encode() const noexcept;
  [[nodiscard]] Result<std::size_t, IoError> encode_into(std::span<std::uint8_t> out) const;
  [[nodiscard]] static Result<FileWalKey, IoError> decode(std::span<const std::uint8_t> in);

  friend auto operator<=>(const FileWalKey&, const FileWalKey&) = default;
};

struct FileWalKeyHash {
  [[nodiscard]] std::size_t operator()(const FileWalKey& key) const noexcept;
};

// How the conflict cache turns its keys into bytes (the disk form above).
struct FileWalKeySerializer {
  [[nodiscard]] static std::array<std::uint8_t, FileWalKey::kEncodedLen> serialize(const FileWalKey& key) noexcept {
    return key.encode();
  }
};

// (organisation, repository) names, compared byte for byte: the key of the
// interned ids, the path publications and the write fences. The same
// repository reached under another pair of names is another key.
struct RepoPairKey {
  std::string org;
  std::string repo;

  friend bool operator==(const RepoPairKey&, const RepoPairKey&) = default;
};

// The names of a pair without owning them: looks a pair up in a map keyed
// by RepoPairKey without building a key.
struct RepoPairView {
  std::string_view org;
  std::string_view repo;
};

struct RepoPairKeyHash {
  using is_transparent = void;
  [[nodiscard]] std::size_t operator()(const RepoPairView& key) const noexcept;
  [[nodiscard]] std::size_t operator()(const RepoPairKey& key) const noexcept {
    return (*this)(RepoPairView{key.org, key.repo});
  }
};

struct RepoPairKeyEq {
  using is_transparent = void;
  [[nodiscard]] bool operator()(const RepoPairKey& a, const RepoPairKey& b) const noexcept { return a == b; }
  [[nodiscard]] bool operator()(const RepoPairKey& a, const RepoPairView& b) const noexcept {
    return a.org == b.org && a.repo == b.repo;
  }
  [[nodiscard]] bool operator()(const RepoPairView& a, const RepoPairKey& b) const noexcept { return (*this)(b, a); }
};

}  // namespace nolu::core
