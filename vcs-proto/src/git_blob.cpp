#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "nolu/vcs/ids.hpp"

namespace nolu::vcs {

namespace {

// SHA-1 through OpenSSL fails only when it cannot allocate its context or
// when the provider refuses SHA-1 outright; neither leaves anything sensible
// to return, so like an allocation failure it ends the process.
[[noreturn]] void digest_failed(const char* what) {
  std::fprintf(stderr, "nolu: SHA-1 digest failed in %s\n", what);
  std::abort();
}

EVP_MD_CTX* as_ctx(void* p) { return static_cast<EVP_MD_CTX*>(p); }

}  // namespace

GitBlobHasher::GitBlobHasher(std::uint64_t total_size) : ctx_(EVP_MD_CTX_new()) {
  if (ctx_ == nullptr) digest_failed("EVP_MD_CTX_new");
  if (EVP_DigestInit_ex(as_ctx(ctx_), EVP_sha1(), nullptr) != 1) digest_failed("EVP_DigestInit_ex");
  // The header includes its terminating NUL.
  std::string header = fmt::format("blob {}", total_size);
  header.push_back('\0');
  update(std::string_view(header));
}

GitBlobHasher::~GitBlobHasher() { EVP_MD_CTX_free(as_ctx(ctx_)); }

void GitBlobHasher::update(std::span<const std::uint8_t> piece) {
  if (piece.empty()) return;
  if (EVP_DigestUpdate(as_ctx(ctx_), piece.data(), piece.size()) != 1) digest_failed("EVP_DigestUpdate");
}

void GitBlobHasher::update(std::string_view piece) {
  update(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(piece.data()), piece.size()));
}

BlobOid GitBlobHasher::finish() {
  BlobOid oid;
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(as_ctx(ctx_), oid.value.data(), &len) != 1 || len != oid.value.size()) {
    digest_failed("EVP_DigestFinal_ex");
  }
  return oid;
}

BlobOid git_blob_id(std::span<const std::uint8_t> content) {
  GitBlobHasher hasher(content.size());
  hasher.update(content);
  return hasher.finish();
}

TreeOid git_tree_id(std::span<const std::uint8_t> body) {
  // The hasher's state is the object's; only its header names the kind.
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (ctx == nullptr) digest_failed("EVP_MD_CTX_new");
  std::string header = fmt::format("tree {}", body.size());
  header.push_back('\0');
  TreeOid oid;
  unsigned int len = 0;
  const bool done = EVP_DigestInit_ex(ctx, EVP_sha1(), nullptr) == 1 &&
                    EVP_DigestUpdate(ctx, header.data(), header.size()) == 1 &&
                    (body.empty() || EVP_DigestUpdate(ctx, body.data(), body.size()) == 1) &&
                    EVP_DigestFinal_ex(ctx, oid.value.data(), &len) == 1 && len == oid.value.size();
  EVP_MD_CTX_free(ctx);
  if (!done) digest_failed("git_tree_id");
  return oid;
}

BlobOid git_blob_id(std::string_view content) {
  return git_blob_id(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(content.data()), content.size()));
}

}  // namespace nolu::vcs
