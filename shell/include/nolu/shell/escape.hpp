#pragma once
// Backslash escapes of the three flavours the shell knows: $'...' strings,
// `echo -e` (and printf %b) arguments, and printf formats. Asio-free.
#include <cstdint>
#include <string>
#include <string_view>

namespace nolu::shell {

// All three take \uHHHH and \UHHHHHHHH (the shell's locale is UTF-8).
enum class EscapeStyle : std::uint8_t {
  AnsiC,   // $'...': \n \t ... \NNN \xHH \cX \' \" \?
  Echo,    // echo -e and printf %b: \n \t ... \0NNN \xHH; \c ends the output
  Printf,  // printf formats: \n \t ... \NNN \xHH \" \'
};

// Decodes the escapes of `text`; unknown escapes stay as written, and so
// does a \u or \U without a hex digit (its letter is then appended to
// *missing_digit when given: printf warns of it). With the echo style,
// *stop is set when \c is met (the text ends there).
[[nodiscard]] std::string decode_escapes(std::string_view text, EscapeStyle style, bool* stop = nullptr,
                                         std::string* missing_digit = nullptr);

// Appends the UTF-8 form of `cp` (U+FFFD for surrogates and values beyond
// U+10FFFF).
void append_utf8(std::string& out, std::uint32_t cp);

// Appends `cp` as bash writes a \u or \U escape in a UTF-8 locale: in
// UTF-8's original form of up to six bytes, surrogates and values beyond
// U+10FFFF included; nothing beyond 0x7FFFFFFF.
void append_escaped_code_point(std::string& out, std::uint32_t cp);

}  // namespace nolu::shell
