#pragma once
// Encoding and decoding of nolu.vcs messages (messages.hpp) and of the two
// identifier messages, over our own wire layer (wire.hpp).
//
// Every function is defined for exactly the types listed by
// NOLU_VCS_FOR_EACH_MESSAGE and NOLU_VCS_FOR_EACH_ID; other types do not
// satisfy `ProtoMessage`.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include "nolu/platform/result.hpp"
#include "nolu/vcs/ids.hpp"
#include "nolu/vcs/messages.hpp"
#include "nolu/vcs/wire.hpp"

namespace nolu::vcs {

template <class T>
struct is_proto_message : std::false_type {};
#define NOLU_VCS_DECLARE_PROTO_MESSAGE(T) \
  template <>                             \
  struct is_proto_message<T> : std::true_type {};
NOLU_VCS_FOR_EACH_MESSAGE(NOLU_VCS_DECLARE_PROTO_MESSAGE)
NOLU_VCS_FOR_EACH_ID(NOLU_VCS_DECLARE_PROTO_MESSAGE)
#undef NOLU_VCS_DECLARE_PROTO_MESSAGE

template <class T>
concept ProtoMessage = is_proto_message<T>::value;

// The protocol name of a message type, e.g. "TreeEntry".
template <ProtoMessage M>
[[nodiscard]] std::string_view message_name() noexcept;

// The exact number of bytes that encoding `message` produces.
template <ProtoMessage M>
[[nodiscard]] std::size_t encoded_len(const M& message);

// Appends the encoding to `out`.
template <ProtoMessage M>
void encode_append(const M& message, std::string& out);

// The encoding as a byte string.
template <ProtoMessage M>
[[nodiscard]] std::string encode(const M& message);

// Writes the encoding at the start of `out` and returns the number of bytes
// written; when `out` is smaller than encoded_len, writes nothing and fails
// with the required and available sizes.
template <ProtoMessage M>
[[nodiscard]] Result<std::size_t, EncodeError> encode_into(const M& message, std::span<std::uint8_t> out);

// Decodes `bytes`, which hold exactly one encoded message, into `message`
// under the merge rules (scalars replaced, repeated fields appended, message
// fields merged). On failure `message` may be partly updated.
template <ProtoMessage M>
[[nodiscard]] Result<void, DecodeError> merge(M& message, std::span<const std::uint8_t> bytes);

// Decodes one message from `bytes`.
template <ProtoMessage M>
[[nodiscard]] Result<M, DecodeError> decode(std::span<const std::uint8_t> bytes);

template <ProtoMessage M>
[[nodiscard]] Result<M, DecodeError> decode(std::string_view bytes) {
  return decode<M>(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

// Field-level helper for callers that size repeated elements (e.g. packing
// operations into request messages): the bytes a message occupies as one
// element of a repeated field numbered below 16, i.e. 1 + varint(L) + L.
template <ProtoMessage M>
[[nodiscard]] std::size_t repeated_element_len(const M& message) {
  const std::size_t len = encoded_len(message);
  return 1 + varint_len(len) + len;
}

}  // namespace nolu::vcs
