// Fuzzes the nolu.vcs codecs. The first input byte picks the message type
// (modulo the number of types, in the order of NOLU_VCS_FOR_EACH_MESSAGE
// followed by NOLU_VCS_FOR_EACH_ID); the rest is decoded as that message.
// Whatever decodes must re-encode to exactly encoded_len bytes and decode
// back to the same value, and re-encoding that must reproduce the bytes
// (maps excepted, whose order is the hash map's).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <tuple>
#include <type_traits>

#include "nolu/vcs/codec.hpp"

namespace {

using namespace nolu::vcs;

#define NOLU_FUZZ_TYPE(T) T,
using Types = std::tuple<NOLU_VCS_FOR_EACH_MESSAGE(NOLU_FUZZ_TYPE) NOLU_VCS_FOR_EACH_ID(NOLU_FUZZ_TYPE) void>;
#undef NOLU_FUZZ_TYPE
constexpr std::size_t kTypeCount = std::tuple_size_v<Types> - 1;  // the trailing void closes the list

[[noreturn]] void fail(std::string_view type, const char* what) {
  std::fprintf(stderr, "fuzz_wire: %.*s: %s\n", static_cast<int>(type.size()), type.data(), what);
  std::abort();
}

template <class M>
void check(std::span<const std::uint8_t> input) {
  auto first = decode<M>(input);
  if (!first) {
    // The description must always be printable.
    (void)first.error().to_string();
    return;
  }
  const std::string wire = encode(*first);
  if (wire.size() != encoded_len(*first)) fail(message_name<M>(), "encoded_len differs from the encoding");
  auto second = decode<M>(wire);
  if (!second) fail(message_name<M>(), "own encoding does not decode");
  if (!(*second == *first)) fail(message_name<M>(), "round trip changed the value");
  if constexpr (!std::is_same_v<M, GetXattrsResponse>) {
    if (encode(*second) != wire) fail(message_name<M>(), "re-encoding is not stable");
  }
}

template <std::size_t... I>
void dispatch(std::size_t index, std::span<const std::uint8_t> input, std::index_sequence<I...>) {
  (void)((index == I ? (check<std::tuple_element_t<I, Types>>(input), true) : false) || ...);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  dispatch(data[0] % kTypeCount, std::span<const std::uint8_t>(data + 1, size - 1),
           std::make_index_sequence<kTypeCount>{});
  return 0;
}
