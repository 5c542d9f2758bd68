#include "nolu/sdk/client.hpp"

#include <grpc/grpc.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/channel_arguments.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <shared_mutex>
#include <sstream>
#include <system_error>
#include <thread>
#include <vector>

#include <absl/synchronization/mutex.h>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "nolu/platform/log.hpp"
#include "nolu/platform/thread_hook.hpp"
#include "nolu/platform/url.hpp"
#include "nolu/sdk/api_client.hpp"

namespace nolu::sdk {

namespace {

constexpr std::string_view kClientTarget = "nolu_dev::client";

std::atomic<const std::string*> g_client_product{nullptr};

struct TraceparentOverride {
  std::shared_mutex mu;
  std::optional<std::string> value;
};

TraceparentOverride& traceparent_override() {
  static TraceparentOverride* holder = new TraceparentOverride();  // lives for the process
  return *holder;
}

std::string toolchain_tag() {
#if defined(__clang__)
  return fmt::format("clang/{}.{}.{}", __clang_major__, __clang_minor__, __clang_patchlevel__);
#elif defined(__GNUC__)
  return fmt::format("gcc/{}.{}.{}", __GNUC__, __GNUC_MINOR__, __GNUC_PATCHLEVEL__);
#else
  return "unknown/0";
#endif
}

// What gRPC itself will put in a metadata value: visible ASCII and blank.
bool is_grpc_metadata_text(std::string_view text) {
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c > 0x7E) return false;
  }
  return true;
}

// The PEM text of the system trust store, read once per process.
Result<std::string, std::string> system_root_certs() {
  static std::once_flag once;
  static Result<std::string, std::string>* certs = nullptr;
  std::call_once(once, [] {
    std::ifstream in(kSystemCaBundle, std::ios::binary);
    std::ostringstream text;
    if (in) text << in.rdbuf();
    if (!in || text.str().empty()) {
      certs = new Result<std::string, std::string>(
          make_unexpected(fmt::format("cannot read the system trust store {}", kSystemCaBundle)));
    } else {
      certs = new Result<std::string, std::string>(text.str());
    }
  });
  return *certs;
}

bool is_loopback(const platform::Url& url) {
  auto host = url.host();
  if (!host) return false;
  switch (url.host_kind()) {
    case platform::Url::HostKind::Domain: return *host == "localhost" || host->ends_with(".localhost");
    case platform::Url::HostKind::Ipv4: return host->starts_with("127.");
    case platform::Url::HostKind::Ipv6: return *host == "[::1]";
    default: return false;
  }
}

// Whether an API key sent to `url` would travel in clear text to another
// machine.
bool sends_key_in_clear(std::string_view text) {
  auto url = platform::Url::parse(text);
  if (!url) return false;
  return url->scheme() != "https" && !is_loopback(*url);
}

// The distribution's abseil is built with its debug checks, so each of
// gRPC's mutex locks records the lock order in a global graph, for a
// deadlock report we never ask for: a few percent of every call's CPU.
// Turned off once, before gRPC starts.
void skip_lock_order_tracking() {
  static std::once_flag once;
  std::call_once(once, [] { absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore); });
}

struct ChannelParts {
  std::shared_ptr<grpc::Channel> channel;
  bool tls = false;
};

Result<ChannelParts, BuildError> make_channel(std::string_view endpoint, const std::string& user_agent,
                                              const KeepaliveConfig& keepalive) {
  skip_lock_order_tracking();
  auto target = grpc_target(endpoint);
  if (!target) return make_unexpected(BuildError::of(BuildError::Kind::InvalidEndpoint));
  // The target parsed: so does the endpoint.
  auto uri = platform::Url::parse(endpoint);

  if (!is_grpc_metadata_text(user_agent)) {
    return make_unexpected(
        BuildError::of(BuildError::Kind::ChannelUserAgent, "user agent holds bytes gRPC metadata cannot carry"));
  }
  grpc::ChannelArguments args;
  // Our product text first; gRPC appends its own token.
  args.SetUserAgentPrefix(user_agent);
  args.SetMaxReceiveMessageSize(kMaxReceiveMessageBytes);
  args.SetMaxSendMessageSize(kMaxSendMessageBytes);
  args.SetInt(GRPC_ARG_MAX_METADATA_SIZE, kMaxReceiveMetadataBytes);
  // No default compression: each call compresses its requests only when
  // they are large enough to gain (see kCompressRequestBytes). gzip answers
  // are accepted either way.
  // Keepalive pings while calls are open, however long no data flows
  // (gRPC would otherwise stop after two pings without data).
  args.SetInt(GRPC_ARG_KEEPALIVE_TIME_MS, static_cast<int>(keepalive.interval.count()));
  args.SetInt(GRPC_ARG_KEEPALIVE_TIMEOUT_MS, static_cast<int>(keepalive.timeout.count()));
  args.SetInt(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 0);
  args.SetInt(GRPC_ARG_HTTP2_MAX_PINGS_WITHOUT_DATA, 0);

  // Url::parse lower-cases the scheme, so this compares without case.
  const bool tls = uri->scheme() == "https";
  std::shared_ptr<grpc::ChannelCredentials> credentials;
  if (tls) {
    auto roots = system_root_certs();
    if (!roots) return make_unexpected(BuildError::of(BuildError::Kind::Tls, roots.error()));
    grpc::SslCredentialsOptions options;
    options.pem_root_certs = *roots;  // only the system's roots; no client certificate
    credentials = grpc::SslCredentials(options);
  } else {
    credentials = grpc::InsecureChannelCredentials();
  }
  if (!credentials) return make_unexpected(BuildError::of(BuildError::Kind::Tls, "cannot create channel credentials"));
  // Channels connect on their first call.
  auto channel = grpc::CreateCustomChannel(*target, credentials, args);
  if (!channel) return make_unexpected(BuildError::of(BuildError::Kind::Tls, "cannot create the channel"));
  return ChannelParts{std::move(channel), tls};
}

// The early start: the process that began it (a forked child holds a copy
// of this state without the thread) and whether it has ended. Never
// destroyed: the exit waits on it.
struct GrpcStart {
  std::mutex mu;
  std::condition_variable ended_cv;
  pid_t pid = 0;       // guarded by mu
  bool ended = false;  // guarded by mu
};

GrpcStart& grpc_start() {
  static auto* start = new GrpcStart();
  return *start;
}

}  // namespace

void start_grpc_early() {
  GrpcStart& start = grpc_start();
  std::lock_guard lock(start.mu);
  if (start.pid != 0) return;
  start.pid = ::getpid();
  try {
    std::thread([&start] {
      pthread_setname_np(pthread_self(), "nolu-grpc-init");
      platform::run_thread_start_hook();
      // The library stays started for the life of the process, as it does
      // once any client has been built; the channel goes at once (it never
      // connects: channels connect on their first call).
      skip_lock_order_tracking();
      grpc_init();
      static_cast<void>(grpc::CreateChannel("ipv4:127.0.0.1:1", grpc::InsecureChannelCredentials()));
      std::lock_guard ended(start.mu);
      start.ended = true;
      start.ended_cv.notify_all();
    }).detach();
  } catch (const std::system_error&) {
    start.ended = true;  // no thread: the first client starts gRPC itself
  }
}

void await_grpc_start() noexcept {
  GrpcStart& start = grpc_start();
  std::unique_lock lock(start.mu);
  if (start.pid != ::getpid()) return;
  start.ended_cv.wait(lock, [&] { return start.ended; });
}

bool set_client_product(std::string product) {
  auto* fresh = new std::string(std::move(product));
  const std::string* expected = nullptr;
  if (g_client_product.compare_exchange_strong(expected, fresh, std::memory_order_acq_rel,
                                               std::memory_order_acquire)) {
    return true;  // kept for the life of the process
  }
  delete fresh;
  return false;
}

std::optional<std::string_view> client_product() noexcept {
  const std::string* p = g_client_product.load(std::memory_order_acquire);
  if (p == nullptr) return std::nullopt;
  return std::string_view(*p);
}

std::string default_user_agent() { return fmt::format("{} ({})", kClientVersionProduct, toolchain_tag()); }

std::string computed_user_agent() {
  if (auto product = client_product()) return fmt::format("{} {}", *product, default_user_agent());
  return default_user_agent();
}

platform::SecretString grpc_authorization_value(const std::optional<platform::SecretString>& api_key) {
  if (!api_key) return {};
  platform::SecretString value(fmt::format("Bearer {}", api_key->expose_secret()));
  // gRPC refuses (and aborts on) a metadata value outside visible ASCII and
  // blank, so such a key travels as the empty value.
  if (!is_grpc_metadata_text(value.expose_secret())) return {};
  return value;
}

Result<std::string, std::string> grpc_target(std::string_view endpoint) {
  auto uri = platform::Url::parse(endpoint);
  if (!uri) return make_unexpected(std::string(platform::url_error_message(uri.error())));
  auto host = uri->host();
  if (!host || host->empty()) return make_unexpected(std::string("it names no host"));
  auto port = uri->port_or_known_default();
  if (!port) return make_unexpected(fmt::format("it names no port, and scheme {} has none by default", uri->scheme()));
  return fmt::format("{}:{}", *host, *port);
}

Result<void, std::string> check_rest_base_url(std::string_view base_url) {
  auto url = platform::Url::parse(base_url);
  if (!url) return make_unexpected(std::string(platform::url_error_message(url.error())));
  if (url->scheme() != "http" && url->scheme() != "https") {
    return make_unexpected(fmt::format("its scheme is {}, not http or https", url->scheme()));
  }
  return {};
}

Result<void, std::string> check_api_key(std::string_view key) {
  if (!is_grpc_metadata_text(key)) {
    return make_unexpected(std::string(
        "it holds a character a request header cannot carry (only visible ASCII characters and blanks)"));
  }
  return {};
}

Result<std::string, BuildError> derive_grpc_endpoint(std::string_view base_url) {
  auto url = platform::Url::parse(base_url);
  if (!url) return make_unexpected(BuildError::invalid_base_url(url.error()));
  return url->origin().ascii_serialization();
}

void set_benchmark_traceparent_override(std::optional<std::string> value) {
  if (value && value->empty()) value.reset();
  auto& holder = traceparent_override();
  std::unique_lock lock(holder.mu);
  holder.value = std::move(value);
}

std::optional<std::string> benchmark_traceparent_override() {
  auto& holder = traceparent_override();
  std::shared_lock lock(holder.mu);
  return holder.value;
}

#define NOLU_BUILDER_SETTER(method, field, type)                         \
  NoluClientBuilder& NoluClientBuilder::method(type value)& {            \
    field = std::move(value);                                            \
    return *this;                                                        \
  }                                                                      \
  NoluClientBuilder&& NoluClientBuilder::method(type value)&& {          \
    field = std::move(value);                                            \
    return std::move(*this);                                             \
  }

NOLU_BUILDER_SETTER(with_api_key, api_key_, platform::SecretString)
NOLU_BUILDER_SETTER(with_grpc_endpoint, grpc_endpoint_, std::string)
NOLU_BUILDER_SETTER(with_base_url, base_url_, std::string)
NOLU_BUILDER_SETTER(with_user_agent, user_agent_, std::string)
NOLU_BUILDER_SETTER(with_retry, retry_, RetryConfig)
NOLU_BUILDER_SETTER(with_keepalive, keepalive_, KeepaliveConfig)
NOLU_BUILDER_SETTER(with_max_blob_bytes, max_blob_bytes_, std::uint64_t)
#undef NOLU_BUILDER_SETTER

Result<NoluClient, BuildError> NoluClientBuilder::build() && {
  NoluClient client;
  client.base_url_ = base_url_ ? std::move(*base_url_) : std::string(kDefaultBaseUrl);
  client.grpc_endpoint_ =
      grpc_endpoint_ ? std::move(*grpc_endpoint_) : NOLU_TRY(derive_grpc_endpoint(client.base_url_));
  client.user_agent_ = user_agent_ ? std::move(*user_agent_) : computed_user_agent();

  auto api = NOLU_TRY(build_api_client(client.base_url_, api_key_, client.user_agent_));
  client.api_ = std::make_shared<const MorvaApiClient>(std::move(api));

  auto channel = NOLU_TRY(make_channel(client.grpc_endpoint_, client.user_agent_, keepalive_.value_or(KeepaliveConfig{})));
  client.channel_ = std::move(channel.channel);
  client.tls_ = channel.tls;
  client.retry_ = retry_ ? std::move(*retry_) : RetryConfig{};
  client.max_blob_bytes_ = max_blob_bytes_.value_or(kDefaultMaxBlobBytes);
  client.api_key_ = std::move(api_key_);

  if (client.api_key_ && !client.api_key_->empty()) {
    std::vector<std::string_view> exposed;
    if (!client.tls_ && sends_key_in_clear(client.grpc_endpoint_)) exposed.push_back(client.grpc_endpoint_);
    if (sends_key_in_clear(client.base_url_)) exposed.push_back(client.base_url_);
    if (!exposed.empty()) {
      NOLU_WARN(kClientTarget, "API key will be sent without TLS to a host other than this machine",
                nolu::log::field("endpoints", fmt::format("{}", fmt::join(exposed, ", "))));
    }
  }
  return client;
}

std::string NoluClient::debug_string() const {
  return fmt::format(
      "NoluClient {{ base_url: {}, grpc_endpoint: {}, tls: {}, user_agent: {}, api_key: {}, api: {} }}",
      debug_quote(base_url_), debug_quote(grpc_endpoint_), tls_, debug_quote(user_agent_),
      api_key_ ? fmt::format("Some({})", platform::SecretString::kRedacted) : std::string("None"),
      api_ ? api_->client().debug_string() : std::string("None"));
}

}  // namespace nolu::sdk
