// REST response bodies come from the network: every decoder returns a value
// or a typed error for any bytes, and an error body always renders.
#include <cstdint>
#include <string_view>

#include "nolu/sdk/rest_model.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  if (auto repo = nolu::sdk::decode_repo(body); !repo) (void)repo.error().to_string();
  if (auto page = nolu::sdk::decode_repo_page(body); !page) (void)page.error().to_string();
  if (auto err = nolu::sdk::decode_error_response(body)) {
    (void)err->to_compact_json();
  } else {
    (void)err.error().to_string();
  }
  return 0;
}
