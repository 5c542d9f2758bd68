#pragma once
// Backslash escapes of the three flavours the shell knows: $'...' strings,
// `echo -e` (and printf %b) arguments, and printf formats. Asio-free.
#include <cstdint>
#include <string>
#include <string_view>

namespace nolu::shell {

enum class EscapeStyle : std::uint8_t {
  AnsiC,   // $'...': \n \t ... \NNN \xHH \uHHHH \UHHHHHHHH \cX \' \" \?
  Echo,    // echo -e: \n \t ... \0NNN \xHH; \c ends the output
  Printf,  // printf formats: \n \t ... \NNN \xHH \" \'
};

// Decodes the escapes of `text`; unknown escapes stay as written. With the
// echo style, *stop is set when \c is met (the text ends there).
[[nodiscard]] std::string decode_escapes(std::string_view text, EscapeStyle style, bool* stop = nullptr);

// Appends the UTF-8 form of `cp` (U+FFFD for surrogates and values beyond
// U+10FFFF).
void append_utf8(std::string& out, std::uint32_t cp);

}  // namespace nolu::shell
