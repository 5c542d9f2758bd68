/*
 * Classifies characters and changes their case the same way whatever locale the process runs in.
 * ASCII is answered by plain comparisons; other characters go to the C library with a C.UTF-8
 * locale that is loaded on first use. If that locale cannot be loaded, non-ASCII characters are in
 * no class and keep their case, and class_known lets callers tell this from a real answer.
 */
#include "nolu/shell/locale.hpp"

#include <locale.h>
#include <wctype.h>

#include <array>
#include <iterator>
#include <utility>

namespace nolu::shell {

namespace {

// The names double as arguments of wctype_l, so they must stay the C library's own spellings.
constexpr std::pair<const char*, CharClass> kClassNames[] = {
    {"alpha", CharClass::Alpha}, {"alnum", CharClass::Alnum}, {"upper", CharClass::Upper},
    {"lower", CharClass::Lower}, {"punct", CharClass::Punct}, {"graph", CharClass::Graph},
    {"print", CharClass::Print}, {"space", CharClass::Space}, {"blank", CharClass::Blank},
    {"cntrl", CharClass::Cntrl}, {"digit", CharClass::Digit}, {"xdigit", CharClass::XDigit}};

// C.UTF-8's LC_CTYPE, loaded once and kept for the life of the process (a
// thread may still be classifying while the process exits, so it is never
// freed), with the character type of each class.
struct Utf8Ctype {
  locale_t locale = nullptr;
  // Indexed by the value of CharClass, so those values must lie below the number of names.
  std::array<wctype_t, std::size(kClassNames)> types{};

  Utf8Ctype() {
    locale = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    if (!locale) return;
    for (const auto& [name, cls] : kClassNames)
      types[static_cast<std::size_t>(cls)] = wctype_l(name, locale);
  }
};

const Utf8Ctype& utf8_ctype() noexcept {
  // The language runs this initialisation once, even when several threads arrive together.
  static const Utf8Ctype ctype;
  return ctype;
}

// ASCII as every locale has it, without a call into the C library.
bool ascii_in_class(unsigned char a, CharClass cls) noexcept {
  switch (cls) {
    // Setting bit 0x20 folds upper case onto lower: 'A' is 0x41 and becomes 0x61.
    case CharClass::Alpha: return (a | 0x20) >= 'a' && (a | 0x20) <= 'z';
    case CharClass::Alnum: return ascii_in_class(a, CharClass::Alpha) || ascii_in_class(a, CharClass::Digit);
    case CharClass::Upper: return a >= 'A' && a <= 'Z';
    case CharClass::Lower: return a >= 'a' && a <= 'z';
    case CharClass::Punct: return a > ' ' && a < 0x7F && !ascii_in_class(a, CharClass::Alnum);
    case CharClass::Graph: return a > ' ' && a < 0x7F;
    case CharClass::Print: return a >= ' ' && a < 0x7F;
    // The range from tab to carriage return takes in newline, vertical tab and form feed.
    case CharClass::Space: return a == ' ' || (a >= '\t' && a <= '\r');
    case CharClass::Blank: return a == ' ' || a == '\t';
    case CharClass::Cntrl: return a < ' ' || a == 0x7F;
    case CharClass::Digit: return a >= '0' && a <= '9';
    case CharClass::XDigit: return ascii_in_class(a, CharClass::Digit) || ((a | 0x20) >= 'a' && (a | 0x20) <= 'f');
  }
  return false;
}

constexpr char32_t kLastChar = 0x10FFFF;

}  // namespace

// Names match exactly, case included.
std::optional<CharClass> char_class(std::string_view name) noexcept {
  for (const auto& [n, cls] : kClassNames)
    if (std::string_view(n) == name) return cls;
  return std::nullopt;
}

bool in_class(char32_t c, CharClass cls) noexcept {
  if (c < 0x80) return ascii_in_class(static_cast<unsigned char>(c), cls);
  const Utf8Ctype& ctype = utf8_ctype();
  // Values past the last code point are answered here and never reach the C library.
  if (!ctype.locale || c > kLastChar) return false;
  return iswctype_l(static_cast<wint_t>(c), ctype.types[static_cast<std::size_t>(cls)], ctype.locale) != 0;
}

bool class_known(char32_t c) noexcept { return c < 0x80 || (c <= kLastChar && utf8_ctype().locale != nullptr); }

char32_t to_upper(char32_t c) noexcept {
  if (c < 0x80) return c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c;
  const Utf8Ctype& ctype = utf8_ctype();
  if (!ctype.locale || c > kLastChar) return c;
  return static_cast<char32_t>(towupper_l(static_cast<wint_t>(c), ctype.locale));
}

char32_t to_lower(char32_t c) noexcept {
  if (c < 0x80) return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c;
  const Utf8Ctype& ctype = utf8_ctype();
  if (!ctype.locale || c > kLastChar) return c;
  return static_cast<char32_t>(towlower_l(static_cast<wint_t>(c), ctype.locale));
}

}  // namespace nolu::shell
