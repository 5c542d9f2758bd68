#include "nolu/sdk/http.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <mutex>
#include <shared_mutex>

#include <fmt/format.h>

namespace nolu::sdk {

namespace {

// The system trust store; peers are verified against it and nothing else.
constexpr const char* kCaBundle = "/etc/ssl/certs/ca-certificates.crt";
// Idle handle pairs kept for reuse (each keeps its own live connections).
constexpr std::size_t kMaxPooledHandles = 16;
// The longest an exchange that can be stopped waits on its sockets before
// looking at its stop flag again. libcurl's own progress callback comes
// only once a second while the peer is silent, too late for a caller who
// cancelled.
constexpr int kStopCheckMillis = 5;

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
  return out;
}

struct PropagatorSlot {
  std::shared_mutex mu;
  TextMapPropagator propagator;
};

PropagatorSlot& propagator_slot() {
  static PropagatorSlot* slot = new PropagatorSlot();  // lives for the process
  return *slot;
}

std::once_flag g_curl_init_once;
CURLcode g_curl_init_result = CURLE_OK;

// The body being received, never more than its limit.
struct BodySink {
  std::string* body;
  std::uint64_t limit;
  bool over = false;
};

std::size_t append_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* sink = static_cast<BodySink*>(user);
  const std::size_t n = size * count;
  if (n > sink->limit - sink->body->size()) {
    // Returning short makes libcurl end the transfer (CURLE_WRITE_ERROR).
    sink->over = true;
    return 0;
  }
  sink->body->append(data, n);
  return n;
}

long millis(std::chrono::nanoseconds d) {
  // At least 1 ms: 0 would mean "no limit" to libcurl.
  return std::max<long>(1, static_cast<long>(std::chrono::ceil<std::chrono::milliseconds>(d).count()));
}

RestClientFailure::Kind classify(CURLcode code) {
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT: return RestClientFailure::Kind::Timeout;
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SSL_CONNECT_ERROR: return RestClientFailure::Kind::Connect;
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL: return RestClientFailure::Kind::Request;
    case CURLE_ABORTED_BY_CALLBACK: return RestClientFailure::Kind::Cancelled;
    default: return RestClientFailure::Kind::Transport;
  }
}

// The header line curl expects; an empty value needs the "name;" form.
std::string header_line(std::string_view name, std::string_view value) {
  if (value.empty()) return fmt::format("{};", name);
  return fmt::format("{}: {}", name, value);
}

struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

}  // namespace

bool is_valid_header_value(std::string_view value) noexcept {
  for (char ch : value) {
    auto c = static_cast<unsigned char>(ch);
    if ((c <= 0x08) || (c >= 0x0A && c <= 0x1F) || c == 0x7F) return false;
  }
  return true;
}

bool is_valid_header_name(std::string_view name) noexcept {
  if (name.empty()) return false;
  for (char ch : name) {
    auto c = static_cast<unsigned char>(ch);
    bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!alnum && std::string_view("!#$%&'*+-.^_`|~").find(ch) == std::string_view::npos) return false;
  }
  return true;
}

void HeaderMap::insert(std::string_view name, std::string value) {
  std::string key = lower(name);
  for (auto& entry : entries_) {
    if (entry.first == key) {
      entry.second = std::move(value);
      return;
    }
  }
  entries_.emplace_back(std::move(key), std::move(value));
}

const std::string* HeaderMap::get(std::string_view name) const noexcept {
  std::string key = lower(name);
  for (const auto& entry : entries_) {
    if (entry.first == key) return &entry.second;
  }
  return nullptr;
}

void HeaderInjector::set(std::string_view key, std::string_view value) {
  if (!is_valid_header_name(key) || !is_valid_header_value(value)) return;
  headers_.insert(key, std::string(value));
}

void set_text_map_propagator(TextMapPropagator propagator) {
  auto& slot = propagator_slot();
  std::unique_lock lock(slot.mu);
  slot.propagator = std::move(propagator);
}

void OtelPropagationInit::operator()(HttpRequest& request) const {
  // Spans of this system carry no trace context of their own, so the
  // propagator sees only what it keeps itself.
  HeaderMap injected;
  {
    auto& slot = propagator_slot();
    std::shared_lock lock(slot.mu);
    if (!slot.propagator) return;
    HeaderInjector injector(injected);
    slot.propagator(injector);
  }
  for (auto& [name, value] : injected.entries()) request.headers.insert(name, value);
}

namespace {

// An easy handle and the multi handle that drives it. The multi handle keeps
// the live connections, so the pair is pooled together.
struct CurlPair {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;

  [[nodiscard]] static CurlPair make() {
    CurlPair p{curl_multi_init(), curl_easy_init()};
    if (p.multi == nullptr || p.easy == nullptr) {
      p.destroy();
      return {};
    }
    return p;
  }
  [[nodiscard]] bool valid() const { return multi != nullptr; }
  void destroy() {
    if (easy != nullptr) curl_easy_cleanup(easy);
    if (multi != nullptr) curl_multi_cleanup(multi);
    easy = nullptr;
    multi = nullptr;
  }
};

// Runs the exchange set up on `p.easy` to its end, or until `stop` is
// raised (CURLE_ABORTED_BY_CALLBACK then, as a stop from a callback gives).
// libcurl's own timeouts bound each wait; with a stop flag the wait is also
// cut to kStopCheckMillis so that a stop is seen promptly.
CURLcode perform(const CurlPair& p, const std::atomic<bool>* stop) {
  if (curl_multi_add_handle(p.multi, p.easy) != CURLM_OK) return CURLE_OUT_OF_MEMORY;
  CURLcode rc = CURLE_OK;
  for (;;) {
    int running = 0;
    if (curl_multi_perform(p.multi, &running) != CURLM_OK) {
      rc = CURLE_RECV_ERROR;
      break;
    }
    if (running == 0) {
      int queued = 0;
      CURLMsg* msg = curl_multi_info_read(p.multi, &queued);
      rc = msg != nullptr && msg->msg == CURLMSG_DONE ? msg->data.result : CURLE_RECV_ERROR;
      break;
    }
    if (stop != nullptr && stop->load(std::memory_order_relaxed)) {
      rc = CURLE_ABORTED_BY_CALLBACK;
      break;
    }
    if (curl_multi_poll(p.multi, nullptr, 0, stop != nullptr ? kStopCheckMillis : 1000, nullptr) != CURLM_OK) {
      rc = CURLE_RECV_ERROR;
      break;
    }
  }
  curl_multi_remove_handle(p.multi, p.easy);
  return rc;
}

}  // namespace

// Idle handle pairs; guarded by `mu`.
struct HttpClient::Pool {
  std::mutex mu;
  std::vector<CurlPair> idle;

  ~Pool() {
    for (CurlPair& p : idle) p.destroy();
  }
  CurlPair acquire() {
    {
      std::lock_guard lock(mu);
      if (!idle.empty()) {
        CurlPair p = idle.back();
        idle.pop_back();
        curl_easy_reset(p.easy);  // options only; live connections stay for reuse
        return p;
      }
    }
    return CurlPair::make();
  }
  void release(CurlPair p) {
    std::lock_guard lock(mu);
    if (idle.size() < kMaxPooledHandles) {
      idle.push_back(p);
      return;
    }
    p.destroy();
  }
};

HttpClient::HttpClient(HeaderMap defaults, std::optional<platform::SecretString> authorization,
                       std::unique_ptr<Pool> pool)
    : defaults_(std::move(defaults)), authorization_(std::move(authorization)), pool_(std::move(pool)) {}

HttpClient::~HttpClient() = default;

Result<std::shared_ptr<HttpClient>, std::string> HttpClient::create(
    HeaderMap defaults, std::optional<platform::SecretString> authorization) {
  std::call_once(g_curl_init_once, [] { g_curl_init_result = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (g_curl_init_result != CURLE_OK) return make_unexpected(std::string(curl_easy_strerror(g_curl_init_result)));
  auto pool = std::make_unique<Pool>();
  // Prove that handles can be made now rather than at the first request.
  CurlPair probe = CurlPair::make();
  if (!probe.valid()) return make_unexpected(std::string("cannot create an HTTP handle"));
  pool->idle.push_back(probe);
  return std::shared_ptr<HttpClient>(new HttpClient(std::move(defaults), std::move(authorization), std::move(pool)));
}

HttpRequest HttpClient::new_request(std::string url) const {
  HttpRequest request{std::move(url), {}};
  for (const auto& init : initialisers_) init(request);
  return request;
}

Result<HttpResponse, RestClientFailure> HttpClient::send(const HttpRequest& request,
                                                         const HttpSendLimits& limits) const {
  auto failure = [&](RestClientFailure::Kind kind, std::string_view detail) {
    return RestClientFailure{kind, fmt::format("error sending request for url ({}): {}", request.url, detail),
                             std::string(detail)};
  };

  curl_slist* raw = nullptr;
  auto add = [&raw](const std::string& line) -> bool {
    curl_slist* next = curl_slist_append(raw, line.c_str());
    if (next == nullptr) return false;
    raw = next;
    return true;
  };
  bool headers_ok = true;
  for (const auto& [name, value] : defaults_.entries()) {
    if (request.headers.get(name) == nullptr) headers_ok = headers_ok && add(header_line(name, value));
  }
  if (authorization_ && request.headers.get("authorization") == nullptr) {
    headers_ok = headers_ok && add(header_line("authorization", authorization_->expose_secret()));
  }
  for (const auto& [name, value] : request.headers.entries()) headers_ok = headers_ok && add(header_line(name, value));
  std::unique_ptr<curl_slist, SlistDeleter> headers(raw);
  if (!headers_ok) return make_unexpected(failure(RestClientFailure::Kind::Request, "out of memory building headers"));

  CurlPair pair = pool_->acquire();
  if (!pair.valid()) return make_unexpected(failure(RestClientFailure::Kind::Request, "cannot create an HTTP handle"));
  CURL* h = pair.easy;

  HttpResponse response;
  char error_text[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);  // never resend the key elsewhere
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_CAINFO, kCaBundle);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  BodySink sink{&response.body, limits.max_body_bytes};
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &append_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_text);
  std::chrono::nanoseconds connect_timeout = kHttpConnectTimeout;
  if (limits.timeout) {
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, millis(*limits.timeout));
    connect_timeout = std::min(connect_timeout, *limits.timeout);
  }
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, millis(connect_timeout));

  CURLcode rc = perform(pair, limits.stop);
  long status = 0;
  if (rc == CURLE_OK) curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  // The header list and error buffer die with this frame: detach them.
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
  pool_->release(pair);

  if (sink.over) {
    return make_unexpected(failure(RestClientFailure::Kind::Transport,
                                   fmt::format("response body larger than {} bytes", limits.max_body_bytes)));
  }
  if (rc != CURLE_OK) {
    std::string detail = error_text[0] != '\0' ? std::string(error_text) : std::string(curl_easy_strerror(rc));
    return make_unexpected(failure(classify(rc), detail));
  }
  response.status = static_cast<std::uint16_t>(status);
  return response;
}

std::string HttpClient::debug_string() const {
  std::string headers;
  for (const auto& [name, value] : defaults_.entries()) headers += fmt::format("{}: {}, ", name, debug_quote(value));
  if (authorization_) headers += fmt::format("authorization: {}, ", platform::SecretString::kRedacted);
  if (!headers.empty()) headers.resize(headers.size() - 2);
  return fmt::format("HttpClient {{ default_headers: {{{}}}, initialisers: {} }}", headers, initialisers_.size());
}

}  // namespace nolu::sdk
