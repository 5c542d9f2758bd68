/*
 * Encodes message structs to Protocol Buffers bytes and decodes them back by handing each call to
 * the schema-driven engine::Body templates. Encoding takes two passes, measuring the whole message
 * and then writing through a Writer that is given only a start pointer, so Body's len and write
 * must agree to the byte. Decoding merges fields until the input ends, and skip_field steps over
 * those a schema does not list. The templates are defined here and instantiated at the bottom.
 */
#include "nolu/vcs/codec.hpp"

#include <cassert>

#include "engine.hpp"
#include "schema.hpp"

namespace nolu::vcs {

namespace wire {

// Expects the key already read and r at the start of the value. Only nested groups use up depth.
Result<void, DecodeError> skip_field(Key key, Reader& r, int depth) {
  if (depth <= 0) return make_unexpected(DecodeError::recursion_limit());
  std::uint64_t len = 0;
  switch (key.type) {
    case WireType::Varint:
      // Reading the varint already consumes it, so len stays 0 and the shared advance below moves
      // nothing.
      NOLU_TRY(read_varint(r));
      break;
    case WireType::ThirtyTwoBit:
      len = 4;
      break;
    case WireType::SixtyFourBit:
      len = 8;
      break;
    case WireType::LengthDelimited:
      len = NOLU_TRY(read_varint(r));
      break;
    case WireType::StartGroup:
      // A group ends at the end marker with its own field number.
      for (;;) {
        const Key inner = NOLU_TRY(read_key(r));
        if (inner.type == WireType::EndGroup) {
          // Field 5's group closed by an end marker for field 6 is an error.
          if (inner.number != key.number) return make_unexpected(DecodeError::unexpected_end_group());
          break;
        }
        NOLU_TRY_VOID(skip_field(inner, r, depth - 1));
      }
      break;
    case WireType::EndGroup:
      return make_unexpected(DecodeError::unexpected_end_group());
  }
  // Compared before the pointer moves, since a hostile or damaged length can be any 64-bit value.
  if (len > r.remaining()) return make_unexpected(DecodeError::buffer_underflow());
  r.p += len;
  return {};
}

}  // namespace wire

std::string_view tree_entry_kind_name(TreeEntryKind kind) noexcept {
  switch (kind) {
    case TreeEntryKind::Unspecified:
      return "Unspecified";
    case TreeEntryKind::Blob:
      return "Blob";
    case TreeEntryKind::Tree:
      return "Tree";
    case TreeEntryKind::Commit:
      return "Commit";
    case TreeEntryKind::Symlink:
      return "Symlink";
  }
  // Reachable because decoding casts any int32 to the enum, listed or not.
  return "Unspecified";
}

template <ProtoMessage M>
std::string_view message_name() noexcept {
  return engine::Body<M>::name;
}

template <ProtoMessage M>
std::size_t encoded_len(const M& message) {
  return engine::Body<M>::len(message);
}

template <ProtoMessage M>
void encode_append(const M& message, std::string& out) {
  const std::size_t len = engine::Body<M>::len(message);
  // Kept as an offset because resize may reallocate; bytes already in out are preserved.
  const std::size_t start = out.size();
  out.resize(start + len);
  wire::Writer w{reinterpret_cast<std::uint8_t*>(out.data()) + start};
  engine::Body<M>::write(w, message);
  assert(w.p == reinterpret_cast<std::uint8_t*>(out.data()) + out.size());
}

template <ProtoMessage M>
std::string encode(const M& message) {
  std::string out;
  encode_append(message, out);
  return out;
}

template <ProtoMessage M>
Result<std::size_t, EncodeError> encode_into(const M& message, std::span<std::uint8_t> out) {
  const std::size_t len = engine::Body<M>::len(message);
  // Checked before the first write, so a failure leaves the buffer untouched.
  if (out.size() < len) return make_unexpected(EncodeError{len, out.size()});
  wire::Writer w{out.data()};
  engine::Body<M>::write(w, message);
  assert(w.p == out.data() + len);
  return len;
}

template <ProtoMessage M>
Result<void, DecodeError> merge(M& message, std::span<const std::uint8_t> bytes) {
  wire::Reader r{bytes.data(), bytes.data() + bytes.size()};
  // Repeated fields append and plain scalars are overwritten; after an error, message keeps
  // whatever was merged before it.
  return engine::Body<M>::merge(message, r, r.end, wire::kRecursionLimit);
}

template <ProtoMessage M>
Result<M, DecodeError> decode(std::span<const std::uint8_t> bytes) {
  M message{};
  // Empty input succeeds with the default message.
  NOLU_TRY_VOID(merge(message, bytes));
  return message;
}

#define NOLU_VCS_INSTANTIATE(T)                                                             \
  template std::string_view message_name<T>() noexcept;                                     \
  template std::size_t encoded_len<T>(const T&);                                            \
  template void encode_append<T>(const T&, std::string&);                                   \
  template std::string encode<T>(const T&);                                                 \
  template Result<std::size_t, EncodeError> encode_into<T>(const T&, std::span<std::uint8_t>); \
  template Result<void, DecodeError> merge<T>(T&, std::span<const std::uint8_t>);            \
  template Result<T, DecodeError> decode<T>(std::span<const std::uint8_t>);

NOLU_VCS_FOR_EACH_MESSAGE(NOLU_VCS_INSTANTIATE)
NOLU_VCS_FOR_EACH_ID(NOLU_VCS_INSTANTIATE)

#undef NOLU_VCS_INSTANTIATE

}  // namespace nolu::vcs
