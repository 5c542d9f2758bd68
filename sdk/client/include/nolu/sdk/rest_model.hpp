#pragma once
// Records of the REST API for repository records, their JSON decoding (with
// the JSON path of the first failure), RFC 3339 date-times, and the request
// values with their validation and query form. Free of any transport.
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "nolu/platform/result.hpp"
#include "nolu/sdk/error.hpp"

namespace nolu::sdk {

// A UTC instant with nanosecond resolution (years 1678-2262).
using UtcTime = std::chrono::sys_time<std::chrono::nanoseconds>;

// Parses an RFC 3339 date-time with offset ("2024-05-01T12:00:00.5+02:00",
// "...Z") into the UTC instant it names. The error is a short reason.
[[nodiscard]] Result<UtcTime, std::string> parse_rfc3339(std::string_view text);
// "YYYY-MM-DDTHH:MM:SS[.fffffffff]Z", fraction digits only when non-zero.
[[nodiscard]] std::string format_rfc3339(UtcTime t);

// The record of one repository.
struct Repo200ResponseRepo {
  std::string id;
  std::string org;
  std::string name;
  std::string default_bookmark;
  std::string head_change_id;
  std::optional<nlohmann::json> upstream;  // any JSON value, as received; null = none
  UtcTime created_at{};
  std::map<std::string, std::string> tags;

  friend bool operator==(const Repo200ResponseRepo&, const Repo200ResponseRepo&) = default;
};

// One page of an organisation's repositories.
struct Repo200Response {
  std::optional<std::string> next_cursor;
  bool has_more = false;
  std::vector<Repo200ResponseRepo> repos;

  friend bool operator==(const Repo200Response&, const Repo200Response&) = default;
};

struct ErrorResponseItem {
  std::string code;
  std::string message;
  std::optional<nlohmann::json> details;  // a JSON object; null = none
  std::optional<std::string> trace_id;

  friend bool operator==(const ErrorResponseItem&, const ErrorResponseItem&) = default;
};

// The body of every declared REST error answer.
struct ErrorResponse {
  ErrorResponseItem error;

  // The compact four-key form: {"error":{"code":..,"message":..,"details":..,"trace_id":..}}
  // with absent values as null. nullopt when it cannot be serialised.
  [[nodiscard]] std::optional<std::string> to_compact_json() const;
  [[nodiscard]] std::string debug_string() const;

  friend bool operator==(const ErrorResponse&, const ErrorResponse&) = default;
};

// Decoders of a whole body. Unknown keys are skipped; a key given twice, a
// missing required key, and a value of the wrong kind are errors. The error
// is `RestError::Client` (kind Decode) with the text
//   "JSON deserialization error at path '{path}': {what} at line L column C"
// where path joins keys with "." and writes array indices as "[i]"; the
// whole document is ".".
[[nodiscard]] Result<Repo200ResponseRepo, RestError> decode_repo(std::string_view body);
[[nodiscard]] Result<Repo200Response, RestError> decode_repo_page(std::string_view body);
[[nodiscard]] Result<ErrorResponse, RestError> decode_error_response(std::string_view body);

// Request values. Validation happens before any request is made; a violation
// is `RestError::Client` (kind Validation) with the text "parameter
// validation" and the violations as its cause.
struct GetRepoRequest {
  std::string org;
  std::string repo;

  [[nodiscard]] Result<void, RestError> validate() const;
};

struct ListReposRequestQuery {
  std::optional<std::string> cursor;
  std::optional<std::uint32_t> limit;
  std::optional<std::string> tags;
};

struct ListReposRequest {
  std::string org;
  ListReposRequestQuery query;

  [[nodiscard]] Result<void, RestError> validate() const;
};

}  // namespace nolu::sdk
