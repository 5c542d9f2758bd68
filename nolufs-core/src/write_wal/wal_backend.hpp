#pragma once
// What the write-back buffer needs of the place contents come from and go
// to. The buffer never inspects the backend's error; it only passes it on.
//
// A backend is shared by every operation of its buffer, so its operations
// are const and must be safe to call concurrently.
//
// | operation         | relied on                                                         |
// |-------------------|-------------------------------------------------------------------|
// | load(key)         | the stored content and version of a key the buffer does not hold |
// | current_version   | the stored version alone (a vacant key truncated to 0)            |
// | pin(key)          | a value whose life keeps the key's file from being evicted; the   |
// |                   | buffer only stores and drops it, never under its bucket locks     |
// | flush(key, bytes) | publishes exactly these bytes and returns their version; `bytes` |
// |                   | stays valid until the returned task ends                          |
// | refuses(error)    | optional: true when a flush's error says these bytes can never be |
// |                   | published (refused as invalid or too large); sweeps and           |
// |                   | drains then pass the entry by until it is written again. Without  |
// |                   | it every failure is taken as passing.                             |
// | flush_once(key,   | optional: as flush, but the backend tries once and does not      |
// |   bytes)          | retry (the sweeper and the bounded drain retry on their own);     |
// |                   | without it they call flush                                        |
// | restored(key, n)  | optional: a refused write was undone; the key's content is its   |
// |                   | length n again (the stored content when the entry went). Called  |
// |                   | outside every lock of the buffer.                                 |
#include <concepts>
#include <cstdint>
#include <span>
#include <vector>

#include "nolu/platform/result.hpp"
#include "nolu/platform/task.hpp"

namespace nolu::core {

// A key's stored content with its version.
template <class V>
struct WalLoaded {
  std::vector<std::uint8_t> content;
  V version;
};

template <class B, class K, class V>
concept WalBackend = std::movable<typename B::Pin> &&
                     requires(const B& backend, const K& key, std::span<const std::uint8_t> content) {
                       typename B::Error;
                       { backend.load(key) } -> std::same_as<platform::Task<Result<WalLoaded<V>, typename B::Error>>>;
                       { backend.current_version(key) } -> std::same_as<platform::Task<Result<V, typename B::Error>>>;
                       { backend.pin(key) } -> std::same_as<typename B::Pin>;
                       { backend.flush(key, content) } -> std::same_as<platform::Task<Result<V, typename B::Error>>>;
                     };

// Whether the backend tells refusals for good from passing failures.
template <class B>
concept WalBackendWithRefusals = requires(const B& backend, const typename B::Error& error) {
  { backend.refuses(error) } -> std::same_as<bool>;
};

// Whether the backend can publish in one try (flush_once).
template <class B, class K>
concept WalBackendWithSingleTry = requires(const B& backend, const K& key, std::span<const std::uint8_t> content) {
  { backend.flush_once(key, content) } -> std::same_as<decltype(backend.flush(key, content))>;
};

// Whether the backend wants to hear of undone writes.
template <class B, class K>
concept WalBackendWithRestore = requires(const B& backend, const K& key, std::uint64_t length) {
  { backend.restored(key, length) } -> std::same_as<void>;
};

}  // namespace nolu::core
