// URL parsing: never crashes, and a parsed URL's serialisation parses back to
// the same text and origin.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "nolu/platform/url.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using nolu::platform::Url;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  auto url = Url::parse(input);
  if (!url) return 0;
  const std::string text = url->to_string();
  auto again = Url::parse(text);
  if (!again || again->to_string() != text) std::abort();
  if (again->origin().ascii_serialization() != url->origin().ascii_serialization()) std::abort();
  // Appending a segment either succeeds or is refused; it never corrupts.
  if (url->push_path_segment(input.substr(0, 16))) {
    if (!Url::parse(url->to_string())) std::abort();
  }
  return 0;
}
