#pragma once
// The codec engine: every message is described once by a Schema (schema.hpp)
// listing its fields in wire order, and the templates below derive its
// encoded length, encoder and decoder from that list and from the C++ types
// of the members:
//
//   bool, (u)int32, (u)int64, enums  varint; implicit presence (0 not written)
//   std::string                      length-delimited, UTF-8 checked on decode
//   Bytes                            length-delimited
//   ChangeId, ObjectOid<K>           nested identifier message
//   a message with a Schema          nested message
//   std::optional<T>                 explicit presence: written when engaged
//   std::vector<T>                   repeated, one key per element, never packed
//   std::unordered_map<string,Bytes> map entries {1: key, 2: value}
//   oneof(...)                       std::optional<std::variant<...>>, member
//                                    i at the i-th listed field number
//
// A plain (non-optional) identifier or message member is always written.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "nolu/vcs/ids.hpp"
#include "nolu/vcs/messages.hpp"
#include "nolu/vcs/wire.hpp"
#include "wire_io.hpp"

namespace nolu::vcs::engine {

using wire::Key;
using wire::Reader;
using wire::Writer;
using VoidResult = Result<void, DecodeError>;

inline constexpr WireType LD = WireType::LengthDelimited;

// ---------------------------------------------------------------- schema

template <class M>
struct Schema;  // specialised per message in schema.hpp

template <class M>
concept HasSchema = requires { Schema<M>::fields; };

template <class M, class T>
struct FieldDesc {
  std::uint32_t number;
  std::string_view name;
  T M::*member;
};

template <class M, class V>
struct OneofDesc {
  std::string_view name;
  std::optional<V> M::*member;
  std::array<std::uint32_t, std::variant_size_v<V>> numbers;
};

template <class M, class T>
constexpr FieldDesc<M, T> field(std::uint32_t number, std::string_view name, T M::*member) {
  return {number, name, member};
}

template <class M, class V, class... N>
constexpr OneofDesc<M, V> oneof(std::string_view name, std::optional<V> M::*member, N... numbers) {
  static_assert(sizeof...(N) == std::variant_size_v<V>, "one field number per oneof member");
  return {name, member, {static_cast<std::uint32_t>(numbers)...}};
}

// ----------------------------------------------------------- value codecs
//
// Codec<T>: how one value of type T sits after its key.
//   wire          its wire type
//   has_default   whether a plain member holding the default is left out
//   len(v)        bytes after the key
//   write(w, v)   writes those bytes
//   merge(v,r,d)  reads them into v (the key is already read and checked)

template <class T>
struct Codec;

template <class T>
struct VarintCodec {
  static constexpr WireType wire = WireType::Varint;
  static constexpr bool has_default = true;
  static bool is_default(const T& v) { return v == T{}; }
  static std::uint64_t to_wire(T v) {
    if constexpr (std::is_same_v<T, bool>) {
      return v ? 1 : 0;
    } else if constexpr (std::is_enum_v<T>) {
      // Enumerations are int32 on the wire: sign-extended.
      return static_cast<std::uint64_t>(static_cast<std::int64_t>(static_cast<std::int32_t>(v)));
    } else if constexpr (std::is_signed_v<T>) {
      return static_cast<std::uint64_t>(static_cast<std::int64_t>(v));
    } else {
      return static_cast<std::uint64_t>(v);
    }
  }
  static T from_wire(std::uint64_t raw) {
    if constexpr (std::is_same_v<T, bool>) {
      return raw != 0;
    } else if constexpr (std::is_enum_v<T>) {
      return static_cast<T>(static_cast<std::int32_t>(static_cast<std::uint32_t>(raw)));
    } else if constexpr (sizeof(T) == 4) {
      // 32-bit fields keep the low 32 bits of the varint.
      return static_cast<T>(static_cast<std::uint32_t>(raw));
    } else {
      return static_cast<T>(raw);
    }
  }
  static std::size_t len(const T& v) { return varint_len(to_wire(v)); }
  static void write(Writer& w, const T& v) { w.varint(to_wire(v)); }
  [[nodiscard]] static VoidResult merge(T& v, Reader& r, int /*depth*/) {
    v = from_wire(NOLU_TRY(wire::read_varint(r)));
    return {};
  }
};

template <>
struct Codec<bool> : VarintCodec<bool> {};
template <>
struct Codec<std::uint32_t> : VarintCodec<std::uint32_t> {};
template <>
struct Codec<std::uint64_t> : VarintCodec<std::uint64_t> {};
template <>
struct Codec<std::int32_t> : VarintCodec<std::int32_t> {};
template <>
struct Codec<std::int64_t> : VarintCodec<std::int64_t> {};
template <class E>
  requires std::is_enum_v<E>
struct Codec<E> : VarintCodec<E> {};

// Reads a length prefix that must fit the remaining input.
[[nodiscard]] inline Result<std::size_t, DecodeError> read_length(Reader& r) {
  const std::uint64_t len = NOLU_TRY(wire::read_varint(r));
  if (len > r.remaining()) return make_unexpected(DecodeError::buffer_underflow());
  return static_cast<std::size_t>(len);
}

template <class Container, bool Utf8>
struct ByteRunCodec {
  static constexpr WireType wire = LD;
  static constexpr bool has_default = true;
  static bool is_default(const Container& v) { return v.empty(); }
  static std::size_t len(const Container& v) { return varint_len(v.size()) + v.size(); }
  static void write(Writer& w, const Container& v) {
    w.varint(v.size());
    w.raw(v.data(), v.size());
  }
  [[nodiscard]] static VoidResult merge(Container& v, Reader& r, int /*depth*/) {
    const std::size_t n = NOLU_TRY(read_length(r));
    const std::uint8_t* data = r.p;
    r.p += n;
    if constexpr (Utf8) {
      if (!is_valid_utf8(std::span<const std::uint8_t>(data, n))) {
        return make_unexpected(DecodeError::invalid_utf8());
      }
    }
    v.assign(reinterpret_cast<const typename Container::value_type*>(data),
             reinterpret_cast<const typename Container::value_type*>(data) + n);
    return {};
  }
};

template <>
struct Codec<std::string> : ByteRunCodec<std::string, true> {};
template <>
struct Codec<Bytes> : ByteRunCodec<Bytes, false> {};

// Oneof members that wrap a value only to tell two members of the same type
// apart (e.g. repo_name and repo_id) are coded as the wrapped value.
template <class W>
  requires requires { typename W::wrapped_type; }
struct Codec<W> {
  using Inner = Codec<typename W::wrapped_type>;
  static constexpr WireType wire = Inner::wire;
  static constexpr bool has_default = Inner::has_default;
  static bool is_default(const W& v) { return Inner::is_default(v.value); }
  static std::size_t len(const W& v) { return Inner::len(v.value); }
  static void write(Writer& w, const W& v) { Inner::write(w, v.value); }
  [[nodiscard]] static VoidResult merge(W& v, Reader& r, int depth) { return Inner::merge(v.value, r, depth); }
};

// ------------------------------------------------------- message bodies
//
// Body<M>: the fields of a message without its own key and length; used for
// top-level messages and, wrapped by NestedCodec, for nested ones.

template <class M>
struct Body;

// Identifier messages: field 1 holding exactly N raw bytes.
template <class Id, std::size_t N, std::array<std::uint8_t, N> Id::*Bytes_>
struct IdBody {
  static constexpr std::string_view name = "";
  static std::size_t len(const Id&) { return 2 + N; }
  static void write(Writer& w, const Id& id) {
    w.byte(0x0A);  // field 1, length-delimited
    w.byte(static_cast<std::uint8_t>(N));
    w.raw((id.*Bytes_).data(), N);
  }
  [[nodiscard]] static VoidResult merge(Id& id, Reader& r, const std::uint8_t* limit, int depth) {
    while (r.p < limit) {
      const Key key = NOLU_TRY(wire::read_key(r));
      if (key.number != 1) {
        NOLU_TRY_VOID(wire::skip_field(key, r, depth));
        continue;
      }
      if (key.type != LD) return make_unexpected(DecodeError::wire_type_mismatch(key.type, LD));
      const std::uint64_t n = NOLU_TRY(wire::read_varint(r));
      if (n != N) return make_unexpected(DecodeError::oid_length_mismatch(N, n));
      if (r.remaining() < N) return make_unexpected(DecodeError::oid_buffer_underrun());
      std::memcpy((id.*Bytes_).data(), r.p, N);
      r.p += N;
    }
    return {};
  }
};

template <>
struct Body<ChangeId> : IdBody<ChangeId, ChangeId::kSize, &ChangeId::bytes> {
  static constexpr std::string_view name = "ChangeId";
};
template <class K>
struct Body<ObjectOid<K>> : IdBody<ObjectOid<K>, ObjectOid<K>::kSize, &ObjectOid<K>::value> {
  static constexpr std::string_view name = "ObjectOid";
};

template <class M>
struct NestedCodec {
  static constexpr WireType wire = LD;
  static constexpr bool has_default = false;
  static bool is_default(const M&) { return false; }
  static std::size_t len(const M& m) {
    const std::size_t body = Body<M>::len(m);
    return varint_len(body) + body;
  }
  static void write(Writer& w, const M& m) {
    w.varint(Body<M>::len(m));
    Body<M>::write(w, m);
  }
  [[nodiscard]] static VoidResult merge(M& m, Reader& r, int depth) {
    if (depth <= 0) return make_unexpected(DecodeError::recursion_limit());
    const std::size_t n = NOLU_TRY(read_length(r));
    const std::uint8_t* limit = r.p + n;
    NOLU_TRY_VOID(Body<M>::merge(m, r, limit, depth - 1));
    // A field that ran past the declared end of the nested message.
    if (r.p != limit) return make_unexpected(DecodeError::delimited_length_exceeded());
    return {};
  }
};

template <>
struct Codec<ChangeId> : NestedCodec<ChangeId> {};
template <class K>
struct Codec<ObjectOid<K>> : NestedCodec<ObjectOid<K>> {};
template <class M>
  requires HasSchema<M>
struct Codec<M> : NestedCodec<M> {};

// ----------------------------------------------------------- field forms
//
// FieldOps<T>: a member of type T at one field number.

template <class T>
struct FieldOps {  // plain member
  using C = Codec<T>;
  static std::size_t len(std::uint32_t number, const T& v) {
    if (C::has_default && C::is_default(v)) return 0;
    return key_len(number) + C::len(v);
  }
  static void write(Writer& w, std::uint32_t number, const T& v) {
    if (C::has_default && C::is_default(v)) return;
    w.key(number, C::wire);
    C::write(w, v);
  }
  [[nodiscard]] static VoidResult merge(T& v, WireType type, Reader& r, int depth) {
    if (type != C::wire) return make_unexpected(DecodeError::wire_type_mismatch(type, C::wire));
    return C::merge(v, r, depth);
  }
};

template <class T>
struct FieldOps<std::optional<T>> {  // explicit presence
  using C = Codec<T>;
  static std::size_t len(std::uint32_t number, const std::optional<T>& v) {
    return v ? key_len(number) + C::len(*v) : 0;
  }
  static void write(Writer& w, std::uint32_t number, const std::optional<T>& v) {
    if (!v) return;
    w.key(number, C::wire);
    C::write(w, *v);
  }
  [[nodiscard]] static VoidResult merge(std::optional<T>& v, WireType type, Reader& r, int depth) {
    if (type != C::wire) return make_unexpected(DecodeError::wire_type_mismatch(type, C::wire));
    // First occurrence starts from the default (an identifier from all
    // zeroes); later ones merge into it.
    if (!v) v.emplace();
    return C::merge(*v, r, depth);
  }
};

// Checks one element of a repeated field as soon as it is decoded. A list
// whose elements nobody could use fails at the first one instead of being
// held whole: a reply of millions of empty tree entries costs a few bytes
// on the wire each and far more decoded.
template <class T>
[[nodiscard]] VoidResult check_element(const T&) {
  return {};
}
template <>
[[nodiscard]] inline VoidResult check_element(const TreeEntry& entry) {
  // The identifier's length is checked as it is decoded.
  if (!entry.target_oid) return make_unexpected(DecodeError::missing_required_field("TreeEntry", "target_oid"));
  return {};
}

template <class T>
  requires(!std::is_same_v<T, std::uint8_t>)
struct FieldOps<std::vector<T>> {  // repeated, never packed
  using C = Codec<T>;
  static_assert(C::wire == LD, "only length-delimited types are repeated in this protocol");
  static std::size_t len(std::uint32_t number, const std::vector<T>& v) {
    std::size_t n = key_len(number) * v.size();
    for (const T& e : v) n += C::len(e);
    return n;
  }
  static void write(Writer& w, std::uint32_t number, const std::vector<T>& v) {
    for (const T& e : v) {
      w.key(number, C::wire);
      C::write(w, e);
    }
  }
  [[nodiscard]] static VoidResult merge(std::vector<T>& v, WireType type, Reader& r, int depth) {
    if (type != C::wire) return make_unexpected(DecodeError::wire_type_mismatch(type, C::wire));
    if (auto merged = C::merge(v.emplace_back(), r, depth); !merged) return merged;
    return check_element(v.back());
  }
};

template <>
struct FieldOps<std::unordered_map<std::string, Bytes>> {  // map<string, bytes>
  using Map = std::unordered_map<std::string, Bytes>;
  using KeyC = Codec<std::string>;
  using ValC = Codec<Bytes>;
  // An entry is a nested message whose default key or value is left out
  // like any proto3 field.
  static std::size_t entry_len(const std::string& k, const Bytes& v) {
    return (k.empty() ? 0 : 1 + KeyC::len(k)) + (v.empty() ? 0 : 1 + ValC::len(v));
  }
  static std::size_t len(std::uint32_t number, const Map& m) {
    std::size_t n = 0;
    for (const auto& [k, v] : m) {
      const std::size_t e = entry_len(k, v);
      n += key_len(number) + varint_len(e) + e;
    }
    return n;
  }
  static void write(Writer& w, std::uint32_t number, const Map& m) {
    for (const auto& [k, v] : m) {
      w.key(number, LD);
      w.varint(entry_len(k, v));
      if (!k.empty()) {
        w.key(1, LD);
        KeyC::write(w, k);
      }
      if (!v.empty()) {
        w.key(2, LD);
        ValC::write(w, v);
      }
    }
  }
  [[nodiscard]] static VoidResult merge(Map& m, WireType type, Reader& r, int depth) {
    if (type != LD) return make_unexpected(DecodeError::wire_type_mismatch(type, LD));
    if (depth <= 0) return make_unexpected(DecodeError::recursion_limit());
    const std::size_t n = NOLU_TRY(read_length(r));
    const std::uint8_t* limit = r.p + n;
    std::string k;
    Bytes v;
    while (r.p < limit) {
      const Key key = NOLU_TRY(wire::read_key(r));
      if (key.number == 1) {
        if (key.type != LD) return make_unexpected(DecodeError::wire_type_mismatch(key.type, LD));
        NOLU_TRY_VOID(KeyC::merge(k, r, depth - 1));
      } else if (key.number == 2) {
        if (key.type != LD) return make_unexpected(DecodeError::wire_type_mismatch(key.type, LD));
        NOLU_TRY_VOID(ValC::merge(v, r, depth - 1));
      } else {
        NOLU_TRY_VOID(wire::skip_field(key, r, depth - 1));
      }
    }
    if (r.p != limit) return make_unexpected(DecodeError::delimited_length_exceeded());
    m.insert_or_assign(std::move(k), std::move(v));
    return {};
  }
};

// ------------------------------------------------------------ descriptors

template <class M, class T>
std::size_t desc_len(const M& m, const FieldDesc<M, T>& f) {
  return FieldOps<T>::len(f.number, m.*f.member);
}

template <class M, class T>
void desc_write(Writer& w, const M& m, const FieldDesc<M, T>& f) {
  FieldOps<T>::write(w, f.number, m.*f.member);
}

template <class M, class T>
bool desc_merge(M& m, const FieldDesc<M, T>& f, Key key, Reader& r, int depth, VoidResult& out) {
  if (key.number != f.number) return false;
  out = FieldOps<T>::merge(m.*f.member, key.type, r, depth);
  if (!out) out.error().push(Schema<M>::name, f.name);
  return true;
}

// A present oneof member is written even when its value is the default.
template <class M, class V>
std::size_t desc_len(const M& m, const OneofDesc<M, V>& f) {
  const auto& o = m.*f.member;
  if (!o) return 0;
  return std::visit(
      [&](const auto& alt) -> std::size_t {
        using Alt = std::decay_t<decltype(alt)>;
        return key_len(f.numbers[o->index()]) + Codec<Alt>::len(alt);
      },
      *o);
}

template <class M, class V>
void desc_write(Writer& w, const M& m, const OneofDesc<M, V>& f) {
  const auto& o = m.*f.member;
  if (!o) return;
  std::visit(
      [&](const auto& alt) {
        using Alt = std::decay_t<decltype(alt)>;
        w.key(f.numbers[o->index()], Codec<Alt>::wire);
        Codec<Alt>::write(w, alt);
      },
      *o);
}

// Decoding a member replaces another member; the same member again merges.
template <std::size_t I, class V>
[[nodiscard]] VoidResult merge_member(std::optional<V>& o, WireType type, Reader& r, int depth) {
  using Alt = std::variant_alternative_t<I, V>;
  using C = Codec<Alt>;
  if (type != C::wire) return make_unexpected(DecodeError::wire_type_mismatch(type, C::wire));
  if (o && o->index() == I) return C::merge(std::get<I>(*o), r, depth);
  Alt fresh{};
  NOLU_TRY_VOID(C::merge(fresh, r, depth));
  o.emplace(std::in_place_index<I>, std::move(fresh));
  return {};
}

template <class M, class V, std::size_t... I>
bool oneof_merge(M& m, const OneofDesc<M, V>& f, Key key, Reader& r, int depth, VoidResult& out,
                 std::index_sequence<I...>) {
  return ((key.number == f.numbers[I] ? (out = merge_member<I>(m.*f.member, key.type, r, depth), true) : false) ||
          ...);
}

template <class M, class V>
bool desc_merge(M& m, const OneofDesc<M, V>& f, Key key, Reader& r, int depth, VoidResult& out) {
  if (!oneof_merge(m, f, key, r, depth, out, std::make_index_sequence<std::variant_size_v<V>>{})) return false;
  if (!out) out.error().push(Schema<M>::name, f.name);
  return true;
}

template <class M>
  requires HasSchema<M>
struct Body<M> {
  static constexpr std::string_view name = Schema<M>::name;

  static std::size_t len(const M& m) {
    return std::apply([&](const auto&... f) { return (std::size_t{0} + ... + desc_len(m, f)); }, Schema<M>::fields);
  }
  static void write(Writer& w, const M& m) {
    std::apply([&](const auto&... f) { (desc_write(w, m, f), ...); }, Schema<M>::fields);
  }
  [[nodiscard]] static VoidResult merge(M& m, Reader& r, const std::uint8_t* limit, int depth) {
    while (r.p < limit) {
      const Key key = NOLU_TRY(wire::read_key(r));
      VoidResult out;
      const bool known =
          std::apply([&](const auto&... f) { return (desc_merge(m, f, key, r, depth, out) || ...); }, Schema<M>::fields);
      if (!known) {
        // Unknown fields are skipped and not kept; their errors carry no
        // field of this message.
        NOLU_TRY_VOID(wire::skip_field(key, r, depth));
      } else if (!out) {
        return out;
      }
    }
    return {};
  }
};

}  // namespace nolu::vcs::engine
