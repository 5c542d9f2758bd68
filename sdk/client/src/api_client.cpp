/*
 * Builds the REST client and runs its repository requests. Construction checks the header values,
 * creates the HTTP client, then parses the base URL. A request is validated first, then its URL is
 * built from a copy of that base, and one GET-style exchange is made through the shared HTTP
 * client under the caller's limits. The answer is decoded by a function the calling method
 * supplies. Failures come back as values, BuildError while constructing and RestError per request,
 * and a request that fails validation or URL building is never sent.
 */
#include "nolu/sdk/api_client.hpp"

#include <fmt/format.h>

namespace nolu::sdk {

// The two URL kinds differ in detail: RestClient prints the parse error's message, InvalidBaseUrl
// its name, and both print "?" when no URL error is stored. InvalidHeaderValue carries no payload,
// so the text does not tell a refused user agent from a refused bearer value.
std::string BuildError::debug_string() const {
  switch (kind_) {
    case Kind::RestClient:
      return fmt::format("RestClient(parsing base url: {})", url_error_ ? url_error_message(*url_error_) : "?");
    case Kind::HttpClient: return fmt::format("HttpClient({})", debug_quote(detail_));
    case Kind::InvalidHeaderValue: return "InvalidHeaderValue";
    case Kind::InvalidEndpoint: return "InvalidEndpoint";
    case Kind::InvalidBaseUrl:
      return fmt::format("InvalidBaseUrl({})", url_error_ ? url_error_name(*url_error_) : "?");
    case Kind::Tls: return fmt::format("Tls({})", debug_quote(detail_));
    case Kind::ChannelUserAgent: return fmt::format("ChannelUserAgent({})", debug_quote(detail_));
  }
  // Reached only if kind_ holds a value outside the enumerators handled above; the switch has no
  // default.
  return "?";
}

Result<MorvaApiClient, BuildError> MorvaApiClient::with_client(std::string_view base_url,
                                                               std::shared_ptr<HttpClient> client) {
  auto url = platform::Url::parse(base_url);
  if (!url) return make_unexpected(BuildError::rest_client(url.error()));
  return MorvaApiClient(std::move(*url), std::move(client));
}

namespace {

RestError cannot_be_a_base() {
  return RestError::client(RestClientFailure::Kind::UrlNotBase, "URL cannot be a base");
}

// Appends the segments in order, each as exactly one segment. "." and ".."
// would be read as navigation by every URL reader whatever their encoding,
// so such a name is refused before any request.
Result<void, RestError> push_segments(platform::Url& url, std::initializer_list<std::pair<std::string_view, std::string_view>> segments) {
  if (url.cannot_be_a_base()) return make_unexpected(cannot_be_a_base());
  url.pop_path_if_empty();
  // A refusal midway leaves the earlier segments already in `url`, so callers pass a copy and drop
  // it on error.
  for (const auto& [member, segment] : segments) {
    auto pushed = url.push_path_segment(segment);
    if (pushed) continue;
    if (pushed.error() == platform::Url::PushError::CannotBeABase) return make_unexpected(cannot_be_a_base());
    return make_unexpected(RestError::client(
        RestClientFailure::Kind::Validation, "parameter validation",
        fmt::format("path.{}: code \"segment\", value = {} (a dot segment cannot name a resource)", member,
                    debug_quote(segment))));
  }
  return {};
}

}  // namespace

Result<platform::Url, RestError> MorvaApiClient::repo_url(std::string_view org, std::string_view repo) const {
  // The member base is shared by every request on this object, so the path is extended on a copy.
  platform::Url url = base_url_;
  NOLU_TRY_VOID(push_segments(url, {{"org", org}, {"repo", repo}}));
  return url;
}

Result<platform::Url, RestError> MorvaApiClient::repos_url(std::string_view org,
                                                           const ListReposRequestQuery& query) const {
  platform::Url url = base_url_;
  // The empty member name is harmless: it would appear only in the refusal text for a dot segment,
  // and "repos" is a constant that is not one.
  NOLU_TRY_VOID(push_segments(url, {{"org", org}, {"", "repos"}}));
  // Absent options add no pair at all. With only a limit of 50 set, the query gains just limit=50.
  if (query.cursor) url.append_query_pair("cursor", *query.cursor);
  if (query.limit) url.append_query_pair("limit", fmt::format("{}", *query.limit));
  if (query.tags) url.append_query_pair("tags", *query.tags);
  return url;
}

namespace detail {

// nullopt means only that the status is not in these two groups, not that the call succeeded: 200
// yields it, and so does an unlisted status such as 418.
std::optional<RestError> rest_status_error(const HttpResponse& response) {
  switch (response.status) {
    case 400:
    case 401:
    case 403:
    case 404:
    case 406:
    case 409:
    case 500: {
      auto body = decode_error_response(response.body);
      // For these statuses an undecodable body yields the decoder's error in place of one built
      // from the status, unlike the group below.
      if (!body) return std::move(body).error();
      return RestError::api_error(response.status, *body);
    }
    case 429:
    case 502:
    case 503:
    case 504: {
      // Not declared by the API, but they are the statuses worth retrying:
      // keep the status so the transient test can see it.
      if (auto body = decode_error_response(response.body)) return RestError::api_error(response.status, *body);
      // Covers a 503 whose body is, say, a proxy's HTML page: decoding fails, yet the error still
      // carries 503 and the raw body.
      return RestError::http(response.status, response.body);
    }
    default: return std::nullopt;
  }
}

}  // namespace detail

namespace {

// Sends once, without retrying. Only a failed send becomes a client error here; a response of
// whatever status goes on to read_rest_answer along with the decoder.
template <class T, class Decode>
Result<T, RestError> attempt(const HttpClient& client, const platform::Url& url, const HttpSendLimits& limits,
                             Decode&& decode200) {
  HttpRequest request = client.new_request(url.to_string());
  auto response = client.send(request, limits);
  if (!response) return make_unexpected(RestError::client(std::move(response).error()));
  return read_rest_answer<T>(*response, std::forward<Decode>(decode200));
}

}  // namespace

Result<Repo200ResponseRepo, RestError> MorvaApiClient::get_repo(const GetRepoRequest& request,
                                                                const HttpSendLimits& limits) const {
  NOLU_TRY_VOID(request.validate());
  platform::Url url = NOLU_TRY(repo_url(request.org, request.repo));
  return attempt<Repo200ResponseRepo>(*client_, url, limits, [](std::string_view body) { return decode_repo(body); });
}

Result<Repo200Response, RestError> MorvaApiClient::list_repos(const ListReposRequest& request,
                                                              const HttpSendLimits& limits) const {
  NOLU_TRY_VOID(request.validate());
  platform::Url url = NOLU_TRY(repos_url(request.org, request.query));
  return attempt<Repo200Response>(*client_, url, limits,
                                  [](std::string_view body) { return decode_repo_page(body); });
}

Result<MorvaApiClient, BuildError> build_api_client(std::string_view base_url,
                                                    const std::optional<platform::SecretString>& api_key,
                                                    std::string_view user_agent) {
  // Checks run in a fixed order and the first failure is returned: user agent, bearer value, HTTP
  // client, base URL. A bad URL is therefore reported only once the HTTP client exists.
  if (!is_valid_header_value(user_agent)) return make_unexpected(BuildError::of(BuildError::Kind::InvalidHeaderValue));
  HeaderMap defaults;
  defaults.insert("user-agent", std::string(user_agent));

  // Stays empty without an API key, and is handed to the HTTP client separately from the default
  // headers.
  std::optional<platform::SecretString> authorization;
  if (api_key) {
    platform::SecretString bearer(fmt::format("Bearer {}", api_key->expose_secret()));
    if (!is_valid_header_value(bearer.expose_secret())) {
      return make_unexpected(BuildError::of(BuildError::Kind::InvalidHeaderValue));
    }
    authorization = std::move(bearer);
  }

  auto client = HttpClient::create(std::move(defaults), std::move(authorization));
  if (!client) return make_unexpected(BuildError::of(BuildError::Kind::HttpClient, client.error()));
  (*client)->add_initialiser(OtelPropagationInit{});
  return MorvaApiClient::with_client(base_url, std::move(*client));
}

}  // namespace nolu::sdk
