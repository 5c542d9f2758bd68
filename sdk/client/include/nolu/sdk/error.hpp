#pragma once
// Errors of the service client: the status of a gRPC call (kept free of the
// gRPC headers so that the data layer's error can wrap it in builds without
// gRPC), the version-control client's `VcsError`, the REST client's
// `RestError`, and `SdkError`, the form in which both travel further.
//
// Every type has a display form (`to_string`, also what fmt prints) and a
// debug form (`debug_string`): the variant name with its payload.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "nolu/platform/debug_quote.hpp"

namespace nolu::sdk {

// gRPC status codes, named and numbered as the gRPC standard does.
enum class StatusCode : std::uint8_t {
  OK = 0,
  CANCELLED = 1,
  UNKNOWN = 2,
  INVALID_ARGUMENT = 3,
  DEADLINE_EXCEEDED = 4,
  NOT_FOUND = 5,
  ALREADY_EXISTS = 6,
  PERMISSION_DENIED = 7,
  RESOURCE_EXHAUSTED = 8,
  FAILED_PRECONDITION = 9,
  ABORTED = 10,
  OUT_OF_RANGE = 11,
  UNIMPLEMENTED = 12,
  INTERNAL = 13,
  UNAVAILABLE = 14,
  DATA_LOSS = 15,
  UNAUTHENTICATED = 16,
};

// "NOT_FOUND" etc.
[[nodiscard]] std::string_view status_code_name(StatusCode code) noexcept;
// The human description of a code ("Some requested entity was not found");
// this is the code's text form in status displays and retry warnings.
[[nodiscard]] std::string_view status_code_description(StatusCode code) noexcept;
// Maps a raw wire value to a code; anything outside 0..16 is UNKNOWN.
[[nodiscard]] StatusCode status_code_from_int(int value) noexcept;

// The source of the status this client's transport gives the calls of a
// connection on which a reply carried more metadata than the channel
// accepts (kMaxReceiveMetadataBytes): the call that drew it would draw it
// again, so it is retried once only (retry_grpc_if).
inline constexpr std::string_view kReplyMetadataOverLimit = "the reply's metadata exceeds the client's limit";

// The outcome of a gRPC call as the service (or the transport) reported it,
// kept unchanged: code, message, binary details, trailing metadata and, when
// the failure came from below the call (transport), a text naming its source.
struct Status {
  StatusCode code = StatusCode::OK;
  std::string message;
  std::string details;  // opaque bytes (google.rpc.Status when the service sends one)
  std::vector<std::pair<std::string, std::string>> metadata;
  std::optional<std::string> source;

  Status() = default;
  Status(StatusCode c, std::string msg) : code(c), message(std::move(msg)) {}

  [[nodiscard]] bool ok() const noexcept { return code == StatusCode::OK; }
  // "code: '{description}'" + ", message: \"{message}\"" when the message is
  // not empty + ", source: {source}" when there is one.
  [[nodiscard]] std::string to_string() const;
  [[nodiscard]] std::string debug_string() const;

  friend bool operator==(const Status&, const Status&) = default;
};

// Whether `status` is gRPC refusing a message larger than the sending or
// receiving side takes (RESOURCE_EXHAUSTED, "... message larger than max
// ..."): the same message is refused again on every try.
[[nodiscard]] bool is_message_too_large(const Status& status) noexcept;

// What a refusal for size says of one file's content, when it is about
// one: the inline bytes it would carry and the most one file may carry.
struct ContentOverLimit {
  std::uint64_t bytes = 0;
  std::uint64_t limit = 0;
  friend bool operator==(const ContentOverLimit&, const ContentOverLimit&) = default;
};

// The error of every version-control client method.
class VcsError {
 public:
  enum class Kind : std::uint8_t { Grpc, PayloadTooLarge };

  [[nodiscard]] static VcsError grpc(Status status) { return VcsError(std::move(status)); }
  [[nodiscard]] static VcsError payload_too_large(std::string message,
                                                  std::optional<ContentOverLimit> content = std::nullopt) {
    return VcsError(PayloadTooLarge{std::move(message), content});
  }

  [[nodiscard]] Kind kind() const noexcept { return value_.index() == 0 ? Kind::Grpc : Kind::PayloadTooLarge; }
  // The status of a `Grpc` error; nullptr for `PayloadTooLarge`.
  [[nodiscard]] const Status* status() const noexcept { return std::get_if<Status>(&value_); }
  // The code of a `Grpc` error; nullopt for `PayloadTooLarge`.
  [[nodiscard]] std::optional<StatusCode> code() const noexcept;
  // The text of a `PayloadTooLarge` error; empty for `Grpc`.
  [[nodiscard]] std::string_view payload_message() const noexcept;
  // The figures of a `PayloadTooLarge` error about one file's content;
  // nullopt for any other error (the service's refusals included).
  [[nodiscard]] std::optional<ContentOverLimit> content_over_limit() const noexcept;
  // Whether content was refused for its size: by this client
  // (`PayloadTooLarge`) or by the service (INVALID_ARGUMENT naming one of
  // its inline-payload limits, RESOURCE_EXHAUSTED for a message larger
  // than it takes). The same content is refused again on every try.
  [[nodiscard]] bool is_size_refusal() const noexcept;

  // Whether the service may have applied the request this error answers:
  // a change operation one of whose attempts ended where the request may
  // already have been served (a lost answer, a deadline passed while it
  // waited, a broken connection), whatever the last attempt's status says.
  // Only the change operations set it.
  [[nodiscard]] bool may_have_applied() const noexcept { return may_have_applied_; }
  [[nodiscard]] VcsError with_may_have_applied() && {
    may_have_applied_ = true;
    return std::move(*this);
  }

  // Grpc: the status's display; PayloadTooLarge:
  // "request exceeds VCS apply-ops limits: {msg}".
  [[nodiscard]] std::string to_string() const;
  // "Grpc(Status { .. })" / "PayloadTooLarge(\"...\")".
  [[nodiscard]] std::string debug_string() const;

  // Defined in the source, so a file that copies, moves or compares an error
  // does not instantiate the variant's visitation for itself.
  VcsError(const VcsError& other);
  VcsError(VcsError&& other) noexcept;
  VcsError& operator=(const VcsError& other);
  VcsError& operator=(VcsError&& other) noexcept;
  ~VcsError();
  friend bool operator==(const VcsError& a, const VcsError& b);

 private:
  struct PayloadTooLarge {
    std::string message;
    std::optional<ContentOverLimit> content;
    friend bool operator==(const PayloadTooLarge&, const PayloadTooLarge&) = default;
  };
  explicit VcsError(Status s) : value_(std::move(s)) {}
  explicit VcsError(PayloadTooLarge p) : value_(std::move(p)) {}

  std::variant<Status, PayloadTooLarge> value_;
  bool may_have_applied_ = false;
};

// A failure inside the REST client itself (before, while or after talking
// to the service): the payload of `RestError::Client`.
struct RestClientFailure {
  enum class Kind : std::uint8_t {
    Validation,  // request parameters out of range; text "parameter validation"
    UrlNotBase,  // base URL cannot take path segments; text "URL cannot be a base"
    Request,     // the HTTP request could not be built
    Timeout,     // the transport timed out (transient)
    Connect,     // no connection could be made (transient)
    Transport,   // any other transport failure
    Decode,      // a body that does not decode as the expected record
    Pagination,  // a listing that would not advance (a cursor followed before)
    Cancelled,   // the caller gave up on the exchange
  };

  Kind kind = Kind::Transport;
  std::string message;  // the display text
  std::string cause;    // the underlying detail, empty when none

  // Time-outs and connection failures; nothing else.
  [[nodiscard]] bool is_transient() const noexcept { return kind == Kind::Timeout || kind == Kind::Connect; }
  [[nodiscard]] std::string debug_string() const;

  friend bool operator==(const RestClientFailure&, const RestClientFailure&) = default;
};

struct ErrorResponse;  // the REST error body record (rest_model.hpp)

// The error of the REST operations.
class RestError {
 public:
  enum class Kind : std::uint8_t { ClientError, ServerError, UnexpectedResponse, Client };

  // `status` above 499 gives ServerError, otherwise ClientError.
  [[nodiscard]] static RestError http(std::uint16_t status, std::string body);
  // The declared error answer: the body re-serialised as compact JSON with
  // the four keys "code", "message", "details", "trace_id" inside "error".
  // Defined with the REST records (rest_model.cpp).
  [[nodiscard]] static RestError api_error(std::uint16_t status, const ErrorResponse& response);
  [[nodiscard]] static RestError unexpected_response() { return RestError(Kind::UnexpectedResponse, 0, {}, {}); }
  [[nodiscard]] static RestError client(RestClientFailure failure) {
    return RestError(Kind::Client, 0, {}, std::move(failure));
  }
  [[nodiscard]] static RestError client(RestClientFailure::Kind kind, std::string message, std::string cause = {}) {
    return client(RestClientFailure{kind, std::move(message), std::move(cause)});
  }

  [[nodiscard]] Kind kind() const noexcept { return kind_; }
  // The HTTP status of ClientError / ServerError; 0 otherwise.
  [[nodiscard]] std::uint16_t status() const noexcept { return status_; }
  // The body text of ClientError / ServerError; empty otherwise.
  [[nodiscard]] const std::string& body() const noexcept { return body_; }
  // The failure of a `Client` error; nullptr otherwise.
  [[nodiscard]] const RestClientFailure* failure() const noexcept {
    return kind_ == Kind::Client ? &failure_ : nullptr;
  }

  // "http {status}: {body}", "unexpected REST response status", or the
  // client failure's own text.
  [[nodiscard]] std::string to_string() const;
  [[nodiscard]] std::string debug_string() const;

  friend bool operator==(const RestError&, const RestError&) = default;

 private:
  RestError(Kind kind, std::uint16_t status, std::string body, RestClientFailure failure)
      : kind_(kind), status_(status), body_(std::move(body)), failure_(std::move(failure)) {}

  Kind kind_;
  std::uint16_t status_;
  std::string body_;
  RestClientFailure failure_;
};

// The transient test of REST failures: ClientError 429; ServerError 502,
// 503, 504; a Client failure that is a time-out or a connection failure.
[[nodiscard]] bool is_retryable_rest(const RestError& error) noexcept;

// The service client's common error: either client's failure.
class SdkError {
 public:
  enum class Kind : std::uint8_t { Rest, Vcs };

  SdkError(RestError e) : value_(std::move(e)) {}  // NOLINT(google-explicit-constructor): lossless wrap
  SdkError(VcsError e) : value_(std::move(e)) {}   // NOLINT(google-explicit-constructor)

  [[nodiscard]] Kind kind() const noexcept { return value_.index() == 0 ? Kind::Rest : Kind::Vcs; }
  [[nodiscard]] const RestError* rest() const noexcept { return std::get_if<RestError>(&value_); }
  [[nodiscard]] const VcsError* vcs() const noexcept { return std::get_if<VcsError>(&value_); }

  // Exactly the wrapped error's display.
  [[nodiscard]] std::string to_string() const;
  // "Rest(..)" / "Vcs(..)" with the payload's debug form.
  [[nodiscard]] std::string debug_string() const;

  // Defined in the source, as VcsError's.
  SdkError(const SdkError& other);
  SdkError(SdkError&& other) noexcept;
  SdkError& operator=(const SdkError& other);
  SdkError& operator=(SdkError&& other) noexcept;
  ~SdkError();
  friend bool operator==(const SdkError& a, const SdkError& b);

 private:
  std::variant<RestError, VcsError> value_;
};

// Rust-style quoted text (the debug forms use it).
using platform::debug_quote;

}  // namespace nolu::sdk

// fmt prints the display forms.
template <>
struct fmt::formatter<nolu::sdk::Status> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const nolu::sdk::Status& v, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(v.to_string(), ctx);
  }
};
template <>
struct fmt::formatter<nolu::sdk::VcsError> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const nolu::sdk::VcsError& v, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(v.to_string(), ctx);
  }
};
template <>
struct fmt::formatter<nolu::sdk::RestError> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const nolu::sdk::RestError& v, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(v.to_string(), ctx);
  }
};
template <>
struct fmt::formatter<nolu::sdk::SdkError> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const nolu::sdk::SdkError& v, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(v.to_string(), ctx);
  }
};
