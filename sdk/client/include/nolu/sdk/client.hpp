#pragma once
// The service client of one organisation: its builder, the process-wide
// product string that leads the user agent, and the request-header rules.
// A built client holds a lazily connecting gRPC channel and the REST API
// client; copies share both.
#include <chrono>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "nolu/platform/result.hpp"
#include "nolu/platform/secret.hpp"
#include "nolu/sdk/build_error.hpp"
#include "nolu/sdk/limits.hpp"
#include "nolu/sdk/retry.hpp"

namespace grpc {
class Channel;
}

namespace nolu::sdk {

class MorvaApiClient;  // api_client.hpp

// The REST base URL used when none is given (https, path /v1).
inline constexpr std::string_view kDefaultBaseUrl = "https://api.nolu.dev/v1";
// The client's own product token.
inline constexpr std::string_view kClientVersionProduct = "nolu-dev/0.44.1";
// Largest message the channel accepts from the service: above the biggest
// tree listing bundle and blob chunk the service's limits allow.
inline constexpr int kMaxReceiveMessageBytes = 128 * 1024 * 1024;
// Largest message the channel sends: gRPC's own bound for a message's
// length. Set on the channel, so that what a request may carry is known
// before it is built (VcsClient::check_inline_content).
inline constexpr int kMaxSendMessageBytes = std::numeric_limits<int>::max();
// Largest metadata (headers or trailers, a status message among them) the
// channel accepts in one reply. gRPC's own default, 8 KiB, is below what a
// service may say about a long path, and a reply over the limit fails
// every call of its connection, the watch streams included; a reply over
// this one still does (kReplyMetadataOverLimit).
inline constexpr int kMaxReceiveMetadataBytes = 1024 * 1024;
// The system trust store the channel verifies TLS peers against.
inline constexpr const char* kSystemCaBundle = "/etc/ssl/certs/ca-certificates.crt";

// HTTP/2 keepalive of the channel: while calls are open, a ping after each
// `interval`; a connection whose peer does not acknowledge one within
// `timeout` is closed, ending its calls with UNAVAILABLE. This is what bounds
// the watch streams, which carry neither deadline nor idle limit, when the
// connection dies under them. The defaults are what gRPC
// servers accept without complaint: one ping per 5 minutes when no data
// flows, and none while no call is open.
struct KeepaliveConfig {
  std::chrono::milliseconds interval = std::chrono::minutes(5);
  std::chrono::milliseconds timeout = std::chrono::seconds(20);
};

// CLIENT_PRODUCT: a process-wide, set-once product text that leads the user
// agent of every client built after it is set. The first value stays;
// returns whether this call stored it. Lock-free; safe from any thread.
bool set_client_product(std::string product);
// The stored product text, if any (acquire read, never blocks).
[[nodiscard]] std::optional<std::string_view> client_product() noexcept;

// Starts gRPC's library on a thread of its own and makes a first, unused
// channel there, once per process: that start (some 5 to 10 ms, thread
// starts included) is the same for every channel and would otherwise be
// paid by the first client built, after everything else the first connect
// does. A client built meanwhile waits only for what is left of it. Call it
// as early as the first connect is known; later calls do nothing.
void start_grpc_early();
// Waits for that start to end, if this process began it. Before anything
// the start uses is torn down (at exit). Never from the starting thread.
void await_grpc_start() noexcept;

// "nolu-dev/0.44.1 ({compiler}/{version})".
[[nodiscard]] std::string default_user_agent();
// The user agent a client built now sends: "{product} {default}" when the
// product text is set, else the default.
[[nodiscard]] std::string computed_user_agent();

// The header value "Bearer {key}" (an empty key gives "Bearer "), or an
// empty value when the key is absent or the formatted text holds a byte
// that gRPC metadata cannot carry (anything outside 0x20-0x7E, tab and
// 0x80-0xFF included). The value gRPC calls carry.
[[nodiscard]] platform::SecretString grpc_authorization_value(const std::optional<platform::SecretString>& api_key);

// The gRPC endpoint derived from a base URL: its origin's ASCII
// serialisation (no path; port only when not the scheme's default).
[[nodiscard]] Result<std::string, BuildError> derive_grpc_endpoint(std::string_view base_url);

// What a client can be built from, each answering why not in a few words
// (for a message that names the setting), so a setting that cannot work is
// refused before anything is built:
// - the channel's target "{host}:{port}" of a gRPC endpoint: an absolute URL
//   naming a host and a port (given, or its scheme's default);
[[nodiscard]] Result<std::string, std::string> grpc_target(std::string_view endpoint);
// - a REST base URL: an absolute URL whose scheme is http or https, the
//   only ones the HTTP client speaks;
[[nodiscard]] Result<void, std::string> check_rest_base_url(std::string_view base_url);
// - an API key that gRPC metadata can carry (visible ASCII and blank); any
//   other key would travel as no key at all (grpc_authorization_value).
[[nodiscard]] Result<void, std::string> check_api_key(std::string_view key);

// A process-wide optional traceparent for benchmarks. Empty or absent
// clears it. Nothing on any request path reads it.
void set_benchmark_traceparent_override(std::optional<std::string> value);
[[nodiscard]] std::optional<std::string> benchmark_traceparent_override();
// Runs `future` unchanged (benchmark headers are never sent).
template <class Future>
[[nodiscard]] Future without_benchmark_headers(Future future) {
  return future;
}

class NoluClient;

// Collects a client's settings; every field starts absent. `build` opens
// no connection.
class NoluClientBuilder {
 public:
  NoluClientBuilder& with_api_key(platform::SecretString key) &;
  NoluClientBuilder&& with_api_key(platform::SecretString key) &&;
  NoluClientBuilder& with_grpc_endpoint(std::string endpoint) &;
  NoluClientBuilder&& with_grpc_endpoint(std::string endpoint) &&;
  NoluClientBuilder& with_base_url(std::string base_url) &;
  NoluClientBuilder&& with_base_url(std::string base_url) &&;
  // Not set anywhere in the system; for callers that need another user
  // agent or retry policy (tests use the latter to run retries on a fake
  // clock).
  NoluClientBuilder& with_user_agent(std::string user_agent) &;
  NoluClientBuilder&& with_user_agent(std::string user_agent) &&;
  NoluClientBuilder& with_retry(RetryConfig retry) &;
  NoluClientBuilder&& with_retry(RetryConfig retry) &&;
  // Not set anywhere in the system either; tests shorten the keepalive to
  // see a dead connection detected in a moment.
  NoluClientBuilder& with_keepalive(KeepaliveConfig keepalive) &;
  NoluClientBuilder&& with_keepalive(KeepaliveConfig keepalive) &&;
  // The most a blob read of unknown size may hold before it fails
  // (kDefaultMaxBlobBytes when not set); reads of a known size or a range
  // hold exactly that.
  NoluClientBuilder& with_max_blob_bytes(std::uint64_t bytes) &;
  NoluClientBuilder&& with_max_blob_bytes(std::uint64_t bytes) &&;

  // Base URL (or the default), gRPC endpoint (given, or derived from the
  // base URL's origin), user agent, REST client, channel (TLS for https
  // endpoints, plain HTTP/2 otherwise; lazily connecting), retry policy.
  [[nodiscard]] Result<NoluClient, BuildError> build() &&;

 private:
  std::optional<std::string> base_url_;
  std::optional<std::string> user_agent_;
  std::optional<platform::SecretString> api_key_;
  std::optional<std::string> grpc_endpoint_;
  std::optional<RetryConfig> retry_;
  std::optional<KeepaliveConfig> keepalive_;
  std::optional<std::uint64_t> max_blob_bytes_;
};

// The built client of one organisation. Copies share the channel and the
// HTTP client. Safe to use from many tasks at once.
class NoluClient {
 public:
  [[nodiscard]] static NoluClientBuilder builder() { return {}; }

  [[nodiscard]] const MorvaApiClient& api() const noexcept { return *api_; }
  [[nodiscard]] const std::optional<platform::SecretString>& api_key() const noexcept { return api_key_; }
  [[nodiscard]] const std::string& base_url() const noexcept { return base_url_; }
  [[nodiscard]] const std::string& user_agent() const noexcept { return user_agent_; }
  // The gRPC endpoint URI the channel was made for.
  [[nodiscard]] const std::string& grpc_endpoint() const noexcept { return grpc_endpoint_; }
  // Whether the channel uses TLS.
  [[nodiscard]] bool uses_tls() const noexcept { return tls_; }
  [[nodiscard]] const std::shared_ptr<grpc::Channel>& channel() const noexcept { return channel_; }
  [[nodiscard]] const RetryConfig& retry() const noexcept { return retry_; }
  [[nodiscard]] std::uint64_t max_blob_bytes() const noexcept { return max_blob_bytes_; }

  // Every field, the key redacted.
  [[nodiscard]] std::string debug_string() const;

 private:
  friend class NoluClientBuilder;
  NoluClient() = default;

  std::shared_ptr<const MorvaApiClient> api_;
  std::optional<platform::SecretString> api_key_;
  std::string base_url_;
  std::string user_agent_;
  std::string grpc_endpoint_;
  bool tls_ = false;
  std::shared_ptr<grpc::Channel> channel_;
  RetryConfig retry_;
  std::uint64_t max_blob_bytes_ = kDefaultMaxBlobBytes;
};

}  // namespace nolu::sdk
