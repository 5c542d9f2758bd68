#pragma once
// The tokens (or cursors) a paged listing has followed so far. A service
// that hands back any of them again would have the listing walk the same
// pages for ever, whether it repeats the last one or cycles through
// several: such a token ends the listing instead.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>

namespace nolu::sdk {

class PageTokens {
 public:
  // Records `token` as followed; false when this listing followed it
  // before (the first page's empty token counts).
  [[nodiscard]] bool first_time(std::string_view token) { return seen_.emplace(token).second; }
  [[nodiscard]] bool first_time(std::span<const std::uint8_t> token) {
    return first_time(std::string_view(reinterpret_cast<const char*>(token.data()), token.size()));
  }

 private:
  std::unordered_set<std::string> seen_;
};

}  // namespace nolu::sdk
