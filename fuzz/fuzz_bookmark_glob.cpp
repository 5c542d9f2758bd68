// Bookmark patterns: the input is a pattern, a NUL byte and a name. Every
// UTF-8 pattern is accepted and no other; the direct matcher agrees with the
// regular-expression reading on every UTF-8 name, and never crashes on
// other names.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "nolu/vcs/wire.hpp"
#include "nolu_data/write_handle/bookmark_glob.hpp"
#include "regex_glob_reference.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t nul = input.find('\0');
  const std::string_view pattern = input.substr(0, nul);
  const std::string_view name = nul == std::string_view::npos ? std::string_view() : input.substr(nul + 1);

  auto glob = nolu::core::bookmark_glob(pattern);
  if (static_cast<bool>(glob) != nolu::vcs::is_valid_utf8(pattern)) std::abort();
  if (!glob) return 0;
  const bool matches = glob->matches(name);
  if (!nolu::vcs::is_valid_utf8(name)) return 0;
  auto re = nolu::core::test::regex_glob(pattern);
  if (!re) return 0;  // beyond RE2's memory budget
  if (matches != nolu::core::test::regex_matches(*re, name)) std::abort();
  return 0;
}
