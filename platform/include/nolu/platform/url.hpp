#pragma once
// A small URL library following the WHATWG URL standard for what this code
// base needs: parsing absolute URLs (no relative resolution), origins and
// their ASCII serialisation, path segments, form-encoded query pairs.
//
// Not covered: internationalised domain names (a host with non-ASCII
// characters is refused with `UrlError::IdnaError`), relative references,
// Windows drive-letter quirks of file URLs, and the setters of the standard
// other than appending path segments and query pairs.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "nolu/platform/result.hpp"

namespace nolu::platform {

// Why an input is not an absolute URL. Names follow the failures of the
// standard's basic URL parser.
enum class UrlError : std::uint8_t {
  EmptyHost,               // a special URL (or one with credentials or a port) without a host
  IdnaError,               // a host that would need international domain name processing
  InvalidPort,             // a port that is not a decimal number up to 65535
  InvalidIpv4Address,      // a host that ends in a number but is no valid IPv4 address
  InvalidIpv6Address,      // a bracketed host that is no valid IPv6 address
  InvalidDomainCharacter,  // a host holding a forbidden code point
  RelativeUrlWithoutBase,  // no scheme: a relative reference, and there is no base
};

// "empty host", "invalid international domain name", "invalid port number",
// "invalid IPv4 address", "invalid IPv6 address", "invalid domain character",
// "relative URL without a base".
[[nodiscard]] std::string_view url_error_message(UrlError error) noexcept;
// The enumerator's name ("EmptyHost", ...).
[[nodiscard]] std::string_view url_error_name(UrlError error) noexcept;

// The default port of a special scheme with one (ftp 21, http 80, https 443,
// ws 80, wss 443).
[[nodiscard]] std::optional<std::uint16_t> default_port(std::string_view scheme) noexcept;
// ftp, file, http, https, ws, wss.
[[nodiscard]] bool is_special_scheme(std::string_view scheme) noexcept;

// The origin of a URL: a tuple (scheme, host, port) for http(s), ws(s) and
// ftp (and blob URLs wrapping one of those), otherwise opaque.
class Origin {
 public:
  [[nodiscard]] static Origin opaque() { return Origin(); }
  [[nodiscard]] static Origin tuple(std::string scheme, std::string host, std::optional<std::uint16_t> port);

  [[nodiscard]] bool is_opaque() const noexcept { return opaque_; }
  [[nodiscard]] const std::string& scheme() const noexcept { return scheme_; }
  // The serialised host (IPv6 in brackets).
  [[nodiscard]] const std::string& host() const noexcept { return host_; }
  // The port, absent when it is the scheme's default.
  [[nodiscard]] std::optional<std::uint16_t> port() const noexcept { return port_; }

  // "scheme://host" with ":port" when a non-default port is named; "null"
  // for an opaque origin.
  [[nodiscard]] std::string ascii_serialization() const;

  // Opaque origins are never equal, as the standard defines.
  friend bool operator==(const Origin& a, const Origin& b) noexcept {
    return !a.opaque_ && !b.opaque_ && a.scheme_ == b.scheme_ && a.host_ == b.host_ && a.port_ == b.port_;
  }

 private:
  Origin() = default;
  bool opaque_ = true;
  std::string scheme_;
  std::string host_;
  std::optional<std::uint16_t> port_;
};

class Url {
 public:
  // What the host of a URL is.
  enum class HostKind : std::uint8_t { None, Domain, Ipv4, Ipv6, Opaque, Empty };

  // Parses an absolute URL. Leading and trailing C0 controls and blanks are
  // stripped and tabs and newlines removed first, as the standard does.
  [[nodiscard]] static Result<Url, UrlError> parse(std::string_view input);

  // The serialisation ("href").
  [[nodiscard]] std::string to_string() const;

  [[nodiscard]] const std::string& scheme() const noexcept { return scheme_; }
  [[nodiscard]] bool is_special() const noexcept { return is_special_scheme(scheme_); }
  // Percent-encoded as stored; empty when absent.
  [[nodiscard]] const std::string& username() const noexcept { return username_; }
  [[nodiscard]] const std::string& password() const noexcept { return password_; }
  [[nodiscard]] HostKind host_kind() const noexcept { return host_kind_; }
  // The serialised host (lower-cased for special schemes, IPv6 in
  // brackets); nullopt when the URL has no host.
  [[nodiscard]] std::optional<std::string_view> host() const noexcept;
  // The explicit port; absent when none was given or it is the default.
  [[nodiscard]] std::optional<std::uint16_t> port() const noexcept { return port_; }
  [[nodiscard]] std::optional<std::uint16_t> port_or_known_default() const noexcept;
  // The serialised path ("/a/b", or the opaque path text).
  [[nodiscard]] std::string path() const;
  // The path's segments (percent-encoded); empty for a cannot-be-a-base URL.
  [[nodiscard]] const std::vector<std::string>& path_segments() const noexcept { return segments_; }
  [[nodiscard]] const std::optional<std::string>& query() const noexcept { return query_; }
  [[nodiscard]] const std::optional<std::string>& fragment() const noexcept { return fragment_; }
  // A URL with an opaque path ("mailto:x", "localhost:8080"): it cannot
  // take path segments.
  [[nodiscard]] bool cannot_be_a_base() const noexcept { return opaque_path_.has_value(); }

  [[nodiscard]] Origin origin() const;

  // Why a path segment cannot be appended.
  enum class PushError : std::uint8_t {
    CannotBeABase,  // the URL has an opaque path
    DotSegment,     // "." or "..": every URL reader takes these (and their
                    // %2E forms) as navigation, so no encoding keeps them literal
  };
  // Appends one path segment, percent-encoded so that it stays a single
  // segment ("/" and "%" encoded). Changes nothing on failure.
  [[nodiscard]] Result<void, PushError> push_path_segment(std::string_view segment);
  // Drops a trailing empty segment ("/v1/" becomes "/v1"), so that pushing
  // segments onto a base ending in "/" gives no empty segment.
  void pop_path_if_empty() noexcept;
  // Appends "key=value" to the query, both form-encoded
  // (application/x-www-form-urlencoded), separated from earlier pairs by "&".
  void append_query_pair(std::string_view key, std::string_view value);
  void clear_query() noexcept { query_.reset(); }
  void clear_fragment() noexcept { fragment_.reset(); }

  friend bool operator==(const Url&, const Url&) = default;

 private:
  Url() = default;

  std::string scheme_;
  std::string username_;
  std::string password_;
  HostKind host_kind_ = HostKind::None;
  std::string host_;
  std::optional<std::uint16_t> port_;
  std::vector<std::string> segments_;
  std::optional<std::string> opaque_path_;
  std::optional<std::string> query_;
  std::optional<std::string> fragment_;

  friend class UrlParser;
};

// Percent-encodes one path segment with the standard's path-segment set
// (the path set plus "/" and "%"); for special schemes "\" as well.
[[nodiscard]] std::string percent_encode_path_segment(std::string_view segment, bool special_scheme = true);
// application/x-www-form-urlencoded byte serialisation: alphanumerics and
// "*-._" stay, a blank becomes "+", everything else %XX.
[[nodiscard]] std::string form_urlencode(std::string_view text);
// Decodes %XX sequences; malformed ones are kept as they are.
[[nodiscard]] std::string percent_decode(std::string_view text);

}  // namespace nolu::platform

template <>
struct fmt::formatter<nolu::platform::UrlError> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(nolu::platform::UrlError e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(nolu::platform::url_error_message(e), ctx);
  }
};

template <>
struct fmt::formatter<nolu::platform::Url> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const nolu::platform::Url& u, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(u.to_string(), ctx);
  }
};
