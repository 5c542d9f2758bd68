#pragma once
// The HTTP client behind the REST API: default headers, request
// initialisers (the trace-context hook), and one blocking GET over libcurl
// with pooled connections. Callers on the runtime run `send` on the blocking
// pool.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "nolu/platform/result.hpp"
#include "nolu/platform/secret.hpp"
#include "nolu/sdk/error.hpp"
#include "nolu/sdk/limits.hpp"

namespace nolu::sdk {

// Whether a header value may hold these bytes: everything but 0x00-0x08,
// 0x0A-0x1F and 0x7F (tab and 0x80-0xFF are allowed).
[[nodiscard]] bool is_valid_header_value(std::string_view value) noexcept;
// Whether a header name is a non-empty HTTP token.
[[nodiscard]] bool is_valid_header_name(std::string_view name) noexcept;

// Headers by lower-cased name, in insertion order; inserting a name again
// replaces its value.
class HeaderMap {
 public:
  void insert(std::string_view name, std::string value);
  [[nodiscard]] const std::string* get(std::string_view name) const noexcept;
  [[nodiscard]] const std::vector<std::pair<std::string, std::string>>& entries() const noexcept { return entries_; }
  [[nodiscard]] bool empty() const noexcept { return entries_.empty(); }

 private:
  std::vector<std::pair<std::string, std::string>> entries_;
};

struct HttpRequest {
  std::string url;
  HeaderMap headers;  // on top of the client's defaults; a name here wins
};

struct HttpResponse {
  std::uint16_t status = 0;
  std::string body;
};

// What bounds one exchange: a deadline for all of it, a flag that ends it
// early, the largest body it accepts.
struct HttpSendLimits {
  // The whole exchange, connecting included; none = no deadline.
  std::optional<std::chrono::nanoseconds> timeout;
  // Checked while the exchange runs (every few milliseconds while it
  // waits); once true, the exchange ends with Kind::Cancelled. Must outlive
  // `send`.
  const std::atomic<bool>* stop = nullptr;
  std::uint64_t max_body_bytes = kDefaultMaxRestBodyBytes;
};

// The most a connection attempt may take, whatever is left of the deadline.
inline constexpr std::chrono::seconds kHttpConnectTimeout{10};

// The header sink handed to the trace-context propagator.
class HeaderInjector {
 public:
  explicit HeaderInjector(HeaderMap& headers) : headers_(headers) {}
  // Inserts key (lower-cased) = value when both are valid header parts;
  // silently drops the pair otherwise.
  void set(std::string_view key, std::string_view value);

 private:
  HeaderMap& headers_;
};

// The process-wide text-map propagator: injects the current trace context
// through an injector. None is installed by this system, so requests carry
// no trace-context header; tests install one to watch the hook work.
using TextMapPropagator = std::function<void(HeaderInjector&)>;
void set_text_map_propagator(TextMapPropagator propagator);

// The request initialiser run for every REST request as it is created:
// injects the propagator's headers, replacing same-named ones.
struct OtelPropagationInit {
  void operator()(HttpRequest& request) const;
};

class HttpClient {
 public:
  using Initialiser = std::function<void(HttpRequest&)>;

  // `defaults` go on every request; `authorization`, when present, is sent
  // as the "authorization" header (kept as a secret, never printed). Fails
  // with the HTTP library's text when it cannot be initialised.
  [[nodiscard]] static Result<std::shared_ptr<HttpClient>, std::string> create(
      HeaderMap defaults, std::optional<platform::SecretString> authorization);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Appends a request initialiser. Only while building the client.
  void add_initialiser(Initialiser init) { initialisers_.push_back(std::move(init)); }

  // A GET request for `url`, with the initialisers run on it.
  [[nodiscard]] HttpRequest new_request(std::string url) const;

  // Sends a GET and reads the whole answer within `limits` (connecting
  // within kHttpConnectTimeout too). Blocks: never call it on a runtime
  // worker thread. Transport failures are classified (Timeout, Connect,
  // Cancelled, Transport); a body above the limit is Transport "response
  // body larger than ...". Thread-safe.
  [[nodiscard]] Result<HttpResponse, RestClientFailure> send(const HttpRequest& request,
                                                             const HttpSendLimits& limits = {}) const;

  [[nodiscard]] const HeaderMap& default_headers() const noexcept { return defaults_; }
  [[nodiscard]] bool has_authorization() const noexcept { return authorization_.has_value(); }
  // Lists the headers with the authorization value redacted.
  [[nodiscard]] std::string debug_string() const;

 private:
  struct Pool;
  HttpClient(HeaderMap defaults, std::optional<platform::SecretString> authorization, std::unique_ptr<Pool> pool);

  HeaderMap defaults_;
  std::optional<platform::SecretString> authorization_;  // the whole "Bearer ..." value
  std::vector<Initialiser> initialisers_;
  std::unique_ptr<Pool> pool_;
};

}  // namespace nolu::sdk
