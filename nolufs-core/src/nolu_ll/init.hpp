#pragma once
// What only the inode layer's construction uses besides NoluLL's
// constructor (nolu_ll.hpp): private temporary directories and the service
// client of one organisation.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "mmap_heap/heap_dir.hpp"
#include "nolu/platform/result.hpp"
#include "nolu/platform/secret.hpp"
#include "nolu/sdk/client.hpp"

namespace nolu::core {

// The ephemeral heap's chunk size (a sparse reservation; storage is taken
// as files grow).
inline constexpr std::uint64_t kEphemeralHeapBytes = 2ull * 1024 * 1024 * 1024;

// A new owner-only directory "{prefix}-{pid}-{n}-XXXXXX" in the system
// temporary directory (mkdtemp: the suffix is random, so the name cannot be
// guessed), n from one process-wide counter shared by every prefix (the
// write-back buffer's private directories take theirs from it too). Held
// locked while the returned value lives and removed afterwards if empty.
[[nodiscard]] Result<HeapDir, IoError> unique_temp_dir(std::string_view prefix);

// One organisation's client: REST base "{api_base_url}/v1", the key and the
// gRPC endpoint, each call's retry budget `retry_budget` when given,
// everything else at its default. Opens no connection.
[[nodiscard]] Result<sdk::NoluClient, sdk::BuildError> build_nolu_client(
    platform::SecretString api_key, std::string_view api_base_url, std::string grpc_endpoint,
    std::optional<std::chrono::milliseconds> retry_budget = std::nullopt);

}  // namespace nolu::core
