#pragma once
// The REST API client of one organisation client: the parsed base URL and
// the HTTP client with its default headers, plus the two operations as
// single attempts (the retried forms live in rest.hpp).
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "nolu/platform/result.hpp"
#include "nolu/platform/secret.hpp"
#include "nolu/platform/url.hpp"
#include "nolu/sdk/build_error.hpp"
#include "nolu/sdk/error.hpp"
#include "nolu/sdk/http.hpp"
#include "nolu/sdk/rest_model.hpp"

namespace nolu::sdk {

class MorvaApiClient {
 public:
  // Parses the base URL; a failure is BuildError::RestClient.
  [[nodiscard]] static Result<MorvaApiClient, BuildError> with_client(std::string_view base_url,
                                                                      std::shared_ptr<HttpClient> client);

  [[nodiscard]] const platform::Url& base_url() const noexcept { return base_url_; }
  [[nodiscard]] const HttpClient& client() const noexcept { return *client_; }

  // Request URLs: the base URL with each given segment appended, each
  // percent-encoded as exactly one segment ("/" included), so no name can
  // change which resource is addressed; a name "." or ".." (which URL
  // readers take as navigation in any encoding) fails as "parameter
  // validation". A trailing "/" of the base adds no empty segment. A base
  // that cannot take segments fails with Client "URL cannot be a base".
  [[nodiscard]] Result<platform::Url, RestError> repo_url(std::string_view org, std::string_view repo) const;
  [[nodiscard]] Result<platform::Url, RestError> repos_url(std::string_view org,
                                                           const ListReposRequestQuery& query) const;

  // One attempt of each operation: validate, build the URL, create the
  // request (initialisers run), send within `limits`, read the answer by
  // status, decode. Blocking: run on the blocking pool.
  [[nodiscard]] Result<Repo200ResponseRepo, RestError> get_repo(const GetRepoRequest& request,
                                                                const HttpSendLimits& limits = {}) const;
  [[nodiscard]] Result<Repo200Response, RestError> list_repos(const ListReposRequest& request,
                                                              const HttpSendLimits& limits = {}) const;

 private:
  MorvaApiClient(platform::Url base_url, std::shared_ptr<HttpClient> client)
      : base_url_(std::move(base_url)), client_(std::move(client)) {}

  platform::Url base_url_;
  std::shared_ptr<HttpClient> client_;
};

// The answer of one REST attempt turned into its result:
//   200 -> decode200(body); 400, 401, 403, 404, 406, 409, 500 -> the body as
//   ErrorResponse -> api_error; 429, 502, 503, 504 -> ClientError/ServerError
//   with the body (compact when it is an ErrorResponse, else as sent), so
//   the transient test sees the status; anything else -> UnexpectedResponse.
// A body that does not decode is the decoding error.
template <class T, class Decode>
[[nodiscard]] Result<T, RestError> read_rest_answer(const HttpResponse& response, Decode&& decode200);

// Builds the REST client: user agent and "Bearer {key}" checked as header
// values (InvalidHeaderValue), the HTTP client with those default headers
// (HttpClient), the propagation initialiser, then the base URL (RestClient).
[[nodiscard]] Result<MorvaApiClient, BuildError> build_api_client(
    std::string_view base_url, const std::optional<platform::SecretString>& api_key, std::string_view user_agent);

// ---------------------------------------------------------------------------

namespace detail {
[[nodiscard]] std::optional<RestError> rest_status_error(const HttpResponse& response);
}

template <class T, class Decode>
Result<T, RestError> read_rest_answer(const HttpResponse& response, Decode&& decode200) {
  if (response.status == 200) return decode200(std::string_view(response.body));
  if (auto error = detail::rest_status_error(response)) return make_unexpected(std::move(*error));
  return make_unexpected(RestError::unexpected_response());
}

}  // namespace nolu::sdk
