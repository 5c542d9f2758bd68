#pragma once
// Characters as the shell's UTF-8 locale has them: glibc's C.UTF-8, the
// locale GNU grep, sed and bash are tested against here. Classes and case
// mappings are the C library's own answers (iswctype_l, towupper_l,
// towlower_l on one locale_t made for C.UTF-8 on first use), so the
// process's global locale is neither read nor changed; every function is
// safe to call from any thread. Asio-free.
//
// Debian 12 ships C.UTF-8 with the C library (libc-bin). Where it cannot
// be loaded, characters beyond ASCII are in no class and have no case, and
// class_known says so.
#include <cstdint>
#include <optional>
#include <string_view>

namespace nolu::shell {

enum class CharClass : std::uint8_t {
  Alpha, Alnum, Upper, Lower, Punct, Graph, Print, Space, Blank, Cntrl, Digit, XDigit
};

// The class a bracket expression names ("alpha" for [:alpha:]).
[[nodiscard]] std::optional<CharClass> char_class(std::string_view name) noexcept;

// Whether `c` belongs to `cls` in C.UTF-8.
[[nodiscard]] bool in_class(char32_t c, CharClass cls) noexcept;

// Whether the classes and case of `c` are known: ASCII always, every other
// character when C.UTF-8 could be loaded.
[[nodiscard]] bool class_known(char32_t c) noexcept;

// towupper and towlower of C.UTF-8: one character to one (no "SS" for ß).
[[nodiscard]] char32_t to_upper(char32_t c) noexcept;
[[nodiscard]] char32_t to_lower(char32_t c) noexcept;

}  // namespace nolu::shell
