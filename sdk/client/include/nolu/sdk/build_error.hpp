#pragma once
// The error of building a service client, in a header of its own so that
// the client's handle (client.hpp) does not bring in the REST layer.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "nolu/platform/url.hpp"

namespace nolu::sdk {

// Why building a client failed. No connection exists at that point, so a
// failed build leaves nothing behind.
class BuildError {
 public:
  enum class Kind : std::uint8_t {
    RestClient,          // the REST client cannot parse the base URL ("parsing base url")
    HttpClient,          // the HTTP client cannot be built
    InvalidHeaderValue,  // user agent or authorization holds a forbidden byte
    InvalidEndpoint,     // the gRPC endpoint is not a usable URI
    InvalidBaseUrl,      // the base URL does not parse when the endpoint is derived from it
    Tls,                 // the channel's TLS settings cannot be applied
    ChannelUserAgent,    // the channel refuses the user agent
  };

  [[nodiscard]] static BuildError rest_client(platform::UrlError error) {
    return BuildError(Kind::RestClient, error, {});
  }
  [[nodiscard]] static BuildError invalid_base_url(platform::UrlError error) {
    return BuildError(Kind::InvalidBaseUrl, error, {});
  }
  // HttpClient, Tls, ChannelUserAgent carry the lower layer's text; the
  // other kinds carry nothing.
  [[nodiscard]] static BuildError of(Kind kind, std::string detail = {}) {
    return BuildError(kind, std::nullopt, std::move(detail));
  }

  [[nodiscard]] Kind kind() const noexcept { return kind_; }
  [[nodiscard]] std::optional<platform::UrlError> url_error() const noexcept { return url_error_; }
  [[nodiscard]] const std::string& detail() const noexcept { return detail_; }
  // The variant name and what it carries, e.g.
  // "RestClient(parsing base url: relative URL without a base)",
  // "InvalidBaseUrl(EmptyHost)", "InvalidHeaderValue".
  [[nodiscard]] std::string debug_string() const;

  friend bool operator==(const BuildError&, const BuildError&) = default;

 private:
  BuildError(Kind kind, std::optional<platform::UrlError> url_error, std::string detail)
      : kind_(kind), url_error_(url_error), detail_(std::move(detail)) {}

  Kind kind_;
  std::optional<platform::UrlError> url_error_;
  std::string detail_;
};

}  // namespace nolu::sdk
